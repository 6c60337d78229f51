#include "sim_test_support.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sim_test {
namespace {

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawn(std::vector<std::string> words, std::vector<std::string> environment,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv = pointers_to(words);
    std::vector<char*> envp = pointers_to(environment);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + words[0]);
    }
    return pid;
}

// Waits for the process, killing it when it runs past patience.
int wait_for(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) break;
        if (waited < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool has_members(const Json& record, const Json& pattern) {
    for (auto member = pattern.begin(); member != pattern.end(); ++member) {
        const auto found = record.find(member.key());
        if (found == record.end() || *found != member.value()) return false;
    }
    return true;
}

std::vector<std::string> simulator_words(const TempFolder& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{simulator, "--transcript", folder / "transcript.jsonl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessiva-sim-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<Json> read_transcript(const std::string& path) {
    std::vector<Json> records;
    for (const auto& line : lines_of(read_file(path))) {
        if (line.empty()) continue;
        // A line that is not JSON fails the test that reads it.
        records.push_back(Json::parse(line));
    }
    return records;
}

SimResult run_simulator(const TempFolder& folder, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) {
    const std::string out_path = folder / "stdout.txt";
    const std::string err_path = folder / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> extra{"FIXTURE_FOLDER=" + folder.path()};
    extra.insert(extra.end(), environment.begin(), environment.end());
    const pid_t pid = spawn(simulator_words(folder, arguments), environment_with(extra), &actions);
    posix_spawn_file_actions_destroy(&actions);

    SimResult result;
    result.status = wait_for(pid);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.transcript = read_transcript(folder / "transcript.jsonl");
    return result;
}

std::vector<std::string> with_fixture(const std::vector<std::string>& arguments, const std::string& plugin) {
    std::vector<std::string> words{"--plugin", plugin};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

RunningSimulator::RunningSimulator(const TempFolder& folder, const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    pid_ = spawn(simulator_words(folder, arguments), environment_with({"FIXTURE_FOLDER=" + folder.path()}),
                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    out_ = pipe_ends[0];
}

RunningSimulator::~RunningSimulator() {
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool RunningSimulator::read_more() {
    pollfd readable{out_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
    if (poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t count = read(out_, buffer, sizeof buffer);
    if (count <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
}

std::string RunningSimulator::line_starting_with(const std::string& prefix) {
    for (;;) {
        for (auto end = output_.find('\n', scanned_); end != std::string::npos; end = output_.find('\n', scanned_)) {
            const std::string line = output_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        }
        if (!read_more()) return {};
    }
}

int RunningSimulator::wait() {
    while (read_more()) {
    }
    status_ = wait_for(pid_);
    return status_;
}

std::string lay_out_renderer(const TempFolder& folder) {
    const std::string executable = folder / "root/Applications/Vantaro9.app/Contents/MacOS/vantaro";
    std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
    std::filesystem::copy_file(standin_renderer, executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    return "FIXTURE_RENDERER=" + executable;
}

std::vector<Json> having(const std::vector<Json>& records, const std::string& key, const Json& value) {
    std::vector<Json> found;
    for (const auto& record : records) {
        if (record.contains(key) && record[key] == value) found.push_back(record);
    }
    return found;
}

int position_of(const std::vector<Json>& records, const Json& pattern, int from) {
    for (int i = from; i < static_cast<int>(records.size()); ++i) {
        if (has_members(records[static_cast<std::size_t>(i)], pattern)) return i;
    }
    return -1;
}

bool transcript_gets(const std::string& path, const Json& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // The last line may be half written; only whole lines count.
        for (const auto& line : lines_of(read_file(path))) {
            const Json record = Json::parse(line, nullptr, false);
            if (!record.is_discarded() && has_members(record, pattern)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace sim_test
