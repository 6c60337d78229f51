#include "devkit/validate/validate_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace validate {

namespace fs = std::filesystem;

const Devkit& devkit() {
    static const Devkit paths{VALIDATE_SIMULATOR, VALIDATE_PROBE, VALIDATE_SOURCE_DIR, VALIDATE_BUILD_DIR};
    return paths;
}

TestContext::TestContext(std::string plugin, int strictness, std::uint64_t seed, std::string folder)
    : plugin_(std::move(plugin)), strictness_(strictness), seed_(seed), folder_(std::move(folder)), random_(seed) {}

int TestContext::random_between(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
}

void TestContext::fail(const std::string& reason) { failures_.push_back(reason); }

bool TestContext::check(bool ok, const std::string& reason) {
    if (!ok) fail(reason);
    return ok;
}

std::vector<std::string> ProgramRun::sanitizer_reports() const {
    static const char* const markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                          "runtime error:", "ERROR: UndefinedBehaviorSanitizer"};
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const char* marker : markers) {
            if (line.find(marker) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> ProgramRun::last_lines(std::size_t count) const {
    std::vector<std::string> lines;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

namespace {

// A sanitizer catches a deadly signal, reports it and exits with a status of
// its own ("ERROR: AddressSanitizer: SEGV on unknown address ..."): that is
// still a crash with that signal.
int signal_caught_by_sanitizer(const std::string& output) {
    static const std::pair<const char*, int> caught[] = {
        {"Sanitizer: SEGV on", SIGSEGV}, {"Sanitizer: BUS on", SIGBUS}, {"Sanitizer: FPE on", SIGFPE},
        {"Sanitizer: ILL on", SIGILL}, {"Sanitizer: ABRT on", SIGABRT}};
    for (const auto& [marker, signal] : caught) {
        if (output.find(marker) != std::string::npos) return signal;
    }
    return 0;
}

}  // namespace

bool wait_for_group(pid_t leader, std::chrono::steady_clock::time_point start, double time_limit_seconds,
                    int& status) {
    bool timed_out = false;
    for (;;) {
        const pid_t waited = waitpid(leader, &status, WNOHANG);
        if (waited == leader) break;
        if (waited < 0 && errno != EINTR) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= time_limit_seconds) {
            timed_out = true;
            kill(-leader, SIGKILL);
            waitpid(leader, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever the group still holds (a renderer that outlives its starter).
    kill(-leader, SIGKILL);
    return timed_out;
}

ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       double time_limit_seconds, bool sandboxed) {
    ProgramRun run;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a time-out ends the program's children too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        run.output = "cannot start " + arguments[0];
        return run;
    }
    int status = 0;
    run.timed_out = wait_for_group(child, start, time_limit_seconds, status);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.output = read_whole(output_path);
    if (run.timed_out) return run;
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
        if (sandboxed && run.exit_status > 128 && run.exit_status <= 128 + 64) {
            run.signal = run.exit_status - 128;
            run.exit_status = -1;
        }
        if (run.exit_status != 0) {
            const int caught = signal_caught_by_sanitizer(run.output);
            if (caught != 0) {
                run.signal = caught;
                run.exit_status = -1;
            }
        }
    }
    return run;
}

Sandbox::Sandbox(TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
                 bool with_renderer_settings) {
    root_ = context.folder() + "/" + name;
    std::error_code error;
    fs::remove_all(root_, error);
    fs::create_directories(root_ + "/plugin");
    fs::create_directories(root_ + "/Documents");

    std::vector<std::string> command = {devkit().source_dir + "/devkit/make-sandbox", root_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (with_renderer_settings) {
        const std::string settings = root_ + "/VT9Settings.xml";
        write_whole(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><folders><textures_default>" +
                                  root_ + "/Documents</textures_default></folders></settings>\n");
        command.insert(command.end(), {"--renderer-settings", settings});
    }
    command.insert(command.end(), {"--build", devkit().build_dir});
    const ProgramRun made = run_program(command, root_ + "/make-sandbox.txt", 120);
    if (made.exit_status != 0) {
        throw std::runtime_error("make-sandbox failed for " + name + ": " + made.output);
    }
    plugin_ = root_ + "/plugin/" + fs::path(context.plugin()).filename().string();
    fs::copy_file(context.plugin(), plugin_, fs::copy_options::overwrite_existing);
}

ProgramRun Sandbox::run(const std::vector<std::string>& command, const std::string& output_name,
                        double time_limit_seconds) const {
    std::vector<std::string> arguments = {devkit().source_dir + "/devkit/sandbox-run", root_, "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_program(arguments, root_ + "/" + output_name, time_limit_seconds, true);
}

std::vector<Json> Session::records(const std::string& key, const std::string& value) const {
    std::vector<Json> found;
    for (const Json& record : transcript) {
        if (record.contains(key) && record[key].is_string() && record[key] == value) found.push_back(record);
    }
    return found;
}

std::vector<Json> Session::calls(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& record : records("call", name)) {
        if (!record.contains("observed")) found.push_back(record);
    }
    return found;
}

std::vector<std::string> Session::message_boxes() const {
    std::vector<std::string> texts;
    for (const Json& record : calls("TzApiWndMessageBox")) texts.push_back(record.value("text", ""));
    return texts;
}

const Json* Session::entry() const {
    for (const Json& record : transcript) {
        if (record.contains("entry")) return &record;
    }
    return nullptr;
}

Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds) {
    static int sessions = 0;
    const std::string name = "session-" + std::to_string(++sessions);
    const std::string transcript_path = sandbox.root() + "/" + name + ".jsonl";
    std::vector<std::string> command = {devkit().simulator, "--plugin", sandbox.plugin(), "--transcript",
                                        transcript_path};
    command.insert(command.end(), arguments.begin(), arguments.end());

    Session session;
    session.label = label;
    session.run = sandbox.run(command, name + ".txt", time_limit_seconds);
    std::istringstream lines(read_whole(transcript_path));
    for (std::string line; std::getline(lines, line);) {
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_discarded()) session.transcript.push_back(record);
    }
    if (session.run.signal != 0) {
        throw Crashed{session.run.signal, "the host (tessiva-sim) died in the session " + label,
                      session.run.last_lines()};
    }
    context.details["sessions"] = context.details.value("sessions", 0) + 1;
    return session;
}

void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits) {
    const std::string in = " (" + session.label + ")";
    if (session.run.timed_out) {
        context.fail("the host did not get its main thread back: the session was still running after " +
                     std::to_string(static_cast<int>(session.run.seconds)) + " s" + in);
        return;
    }
    bool accepted = false;
    for (int status : accepted_exits) accepted = accepted || session.run.exit_status == status;
    if (!accepted) {
        std::string tail;
        for (const auto& line : session.run.last_lines(4)) tail += "\n      " + line;
        context.fail("the session ended with exit status " + std::to_string(session.run.exit_status) + in + tail);
    }
    for (const auto& line : session.run.sanitizer_reports()) context.fail("sanitizer: " + line + in);
    for (const Json& record : session.transcript) {
        if (record.contains("exception")) {
            context.fail("an exception escaped into the host from " + record.value("run", std::string("a callback")) +
                         " callback id " + record.value("callback_id", Json()).dump() + ": " +
                         record["exception"].dump() + in);
        }
        if (record.value("observed", "") == "misbehaviour") {
            context.fail("the plug-in misused the host: " + record.value("what", std::string("?")) + in);
        }
    }
    if (session.entry() == nullptr) context.fail("the host never got TzApiPluginInit's result" + in);
}

void check_renderer_descriptors(TestContext& context, const Session& session) {
    const auto listed = session.observed("renderer_descriptors");
    std::map<int, std::string> leaked;  // descriptor -> what it pointed to, in the first renderer that got it
    std::size_t renderers = 0;
    for (const Json& record : listed) {
        bool leaky = false;
        for (const Json& descriptor : record.value("descriptors", Json::array())) {
            const int number = descriptor.value("fd", -1);
            if (number >= 0 && number <= 2) continue;
            leaky = true;
            leaked.emplace(number, descriptor.value("target", ""));
        }
        if (leaky) ++renderers;
    }
    if (leaked.empty()) return;
    std::string shown;
    for (const auto& [number, target] : leaked) {
        shown += (shown.empty() ? "" : ", ") + std::to_string(number) + " (" + target + ")";
    }
    context.fail(std::to_string(renderers) + " of " + std::to_string(listed.size()) +
                 " renderers inherited descriptors of the host beyond standard input, output and error: " + shown +
                 " (" + session.label + ")");
}

void check_no_zombies(TestContext& context, const Session& session) {
    for (const Json& record : session.observed("zombie")) {
        context.fail("renderer process " + record.value("pid", Json()).dump() + " " +
                     record.value("command_line", Json()).dump() + " was left a zombie (" + session.label + ")");
    }
}

std::string read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

bool is_folder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string json_quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace validate
