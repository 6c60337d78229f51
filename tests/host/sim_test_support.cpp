/*
 * Runs the simulator in one of two ways and hands its results to the tests. run_simulator waits
 * for the end and then collects the exit status, both output streams and the transcript from files
 * in the test's folder. RunningSimulator instead reads standard output through a pipe while the
 * process lives, so a test can wait for a line, act, and then call wait(). Both build their
 * command line in simulator_words, which fixes where the transcript goes, and transcript_gets can
 * watch that file during a run.
 */
#include "sim_test_support.h"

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
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_programs.h"

namespace sim_test {
namespace {

using test_programs::OpenedFile;
using test_programs::start_program;

// Hands a good pid straight back, so that a call to start_program can be wrapped in it.
pid_t started(pid_t pid, const std::string& program) {
    if (pid <= 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

std::vector<std::string> simulator_words(const TempFolder& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{simulator, "--transcript", folder / "transcript.jsonl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace

TempFolder::TempFolder() {
    if (path().empty()) throw std::runtime_error("cannot make a temporary folder");
}

std::vector<Json> read_transcript(const std::string& path) { return test_records::transcript_records(read_file(path)); }

SimResult run_simulator(const TempFolder& folder, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) {
    // Files and not pipes: nothing reads the output until the process has ended, and a full pipe
    // would block it for good.
    const std::string out_path = folder / "stdout.txt";
    const std::string err_path = folder / "stderr.txt";
    std::vector<std::string> extra{"FIXTURE_FOLDER=" + folder.path()};
    extra.insert(extra.end(), environment.begin(), environment.end());
    pid_t pid = -1;
    {
        const OpenedFile out(out_path, true);
        const OpenedFile err(err_path, true);
        pid = started(start_program(simulator_words(folder, arguments), extra, {-1, out.fd(), err.fd()}), simulator);
    }

    SimResult result;
    // The files are read only after this, when the simulator has finished writing them.
    result.status = test_programs::wait_for_exit(pid, patience);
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
    // Close-on-exec keeps other programs started meanwhile from inheriting the write end; one more
    // writer would hide the end of the output from the reader.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    pid_ =
        start_program(simulator_words(folder, arguments), {"FIXTURE_FOLDER=" + folder.path()}, {-1, pipe_ends[1], -1});
    // The parent's copy has to go, or read would not report the end of the output when the
    // simulator exits.
    close(pipe_ends[1]);
    // A constructor that throws gets no destructor call, so the read end is closed by hand before
    // started() throws.
    if (pid_ <= 0) {
        close(pipe_ends[0]);
        started(pid_, simulator);
    }
    out_ = pipe_ends[0];
}

RunningSimulator::~RunningSimulator() {
    // The status stays negative until wait() has stored one. A process already waited for must not
    // be signalled, as its pid may belong to another by then.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

// False stands for the end of the output, an error, or 60 seconds of silence alike. The time
// starts anew with each call, so it limits a pause and not the whole run.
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

// Lines passed over are used up, matching or not, so ask for lines in the order they are printed.
// With "a\nready 1\n" and the prefix "ready", scanned_ goes to 2, then to 10 as "ready 1" is
// returned. A last line without a newline is not returned.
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
    // Emptying the pipe comes first: a simulator blocked on a full pipe could not exit.
    while (read_more()) {
    }
    status_ = test_programs::wait_for_exit(pid_, patience);
    return status_;
}

std::string lay_out_renderer(const TempFolder& folder) {
    const std::string executable = folder / "root/Applications/Vantaro9.app/Contents/MacOS/vantaro";
    std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
    // Throws when the copy already exists, so call this once per folder.
    std::filesystem::copy_file(standin_renderer, executable);
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
    return "FIXTURE_RENDERER=" + executable;
}

bool transcript_gets(const std::string& path, const Json& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // The last line may be half written; only whole lines count.
        for (const auto& line : lines_of(read_file(path))) {
            // With exceptions turned off, a broken line gives a discarded value and is tried again
            // when the file is next read.
            const Json record = Json::parse(line, nullptr, false);
            if (!record.is_discarded() && test_records::has_members(record, pattern)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace sim_test
