/*
 * Starts programs and host sessions for the tests, and turns what they did into failures on a
 * TestContext. A Sandbox prepares a private folder with its own copy of the plug-in; simulate runs
 * the host there by way of Sandbox::run and run_program, and reads the transcript, one JSON record
 * per line, into a Session. The check functions then walk that Session and add a failure for each
 * broken rule. Programs have to run one at a time, because after each run every remaining child of
 * this process is taken for a leftover and killed. A process that calls adopt_orphans beforehand
 * also finds leftovers that moved to another process group.
 */
#include "devkit/validate/validate_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace validate {

namespace fs = std::filesystem;

// Once this is not zero, wait_for_leader kills the program it waits for and reports it as timed
// out. The type is one that a signal handler may write.
volatile std::sig_atomic_t interrupting_signal = 0;
volatile pid_t running_test_group = 0;

namespace {

// readlink does not end the text with a zero byte, so the string is built from the returned
// length. When the link cannot be read, the current folder stands in.
std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    return fs::path(std::string(path, static_cast<std::size_t>(length))).parent_path().string();
}

// Picks the installed layout only when both the simulator and the probe are found there. For
// commands in /opt/kit/bin the helpers are looked for in /opt/kit/lib/tessiva-devkit. Otherwise
// the build layout is returned without a look at the disk, and devkit_missing tells whether its
// files exist.
Devkit find_devkit() {
    const fs::path here = own_folder();
    // Installed: PREFIX/bin holds the commands, PREFIX/lib/tessiva-devkit the
    // programs that only the devkit runs.
    const fs::path helpers = here.parent_path() / "lib" / "tessiva-devkit";
    if (fs::exists(here / "tessiva-sim") && fs::exists(helpers / "tessiva-validate-probe")) {
        return {here / "tessiva-sim", helpers / "tessiva-validate-probe", here / "make-sandbox", here / "sandbox-run",
                helpers};
    }
    // The build folder: BUILD/devkit/validate beside BUILD/devkit/host and
    // BUILD/devkit/renderer, with copies of the sandbox commands in BUILD/devkit.
    const fs::path folder = here.parent_path();
    return {folder / "host" / "tessiva-sim", here / "tessiva-validate-probe", folder / "make-sandbox",
            folder / "sandbox-run", folder / "renderer"};
}

}  // namespace

// The search runs once, at the first call, and all later callers share the result. The reference
// stays valid until the program ends.
const Devkit& devkit() {
    static const Devkit paths = find_devkit();
    return paths;
}

// Joins the paths that cannot be executed with ", ", and returns an empty text when nothing is
// missing. A file that exists but lacks the execute permission counts as missing.
std::string devkit_missing() {
    const Devkit& kit = devkit();
    std::string missing;
    for (const std::string& path :
         {kit.simulator, kit.probe, kit.make_sandbox, kit.sandbox_run, kit.standins + "/vantaro-standin"}) {
        if (access(path.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + path;
    }
    return missing;
}

TestContext::TestContext(std::string plugin, RunSettings settings, std::uint64_t seed, std::string folder)
    : plugin_(std::move(plugin)), settings_(settings), seed_(seed), folder_(std::move(folder)), random_(seed) {}

// Both ends are included, and low must not be above high. Each call draws from the one generator,
// so adding a draw to a test shifts all its later random values for the same seed.
int TestContext::random_between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

// Only notes the reason; the test runs on and can collect several failures.
void TestContext::fail(const std::string& reason) { failures_.push_back(reason); }

// Hands the condition back so that a caller can stop where later steps depend on it.
bool TestContext::check(bool ok, const std::string& reason) {
    if (!ok) fail(reason);
    return ok;
}

// A line is listed once even when it holds two markers, because the search stops at the first
// match.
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

// Returns true when it had to kill the program, at the time limit or on an interrupting signal,
// and false when the wait ended by itself. It polls every 5 ms, since a blocking wait would notice
// neither. The program's end is looked at before the clock, so one that has already ended is not
// called late.
bool wait_for_leader(pid_t leader, std::chrono::steady_clock::time_point start, double time_limit_seconds,
                     int& status) {
    for (;;) {
        const pid_t waited = waitpid(leader, &status, WNOHANG);
        if (waited == leader) return false;
        if (waited < 0 && errno != EINTR) return false;
        const bool late = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                          time_limit_seconds;
        if (late || interrupting_signal != 0) {
            // The negative number addresses the whole process group, so the leader must head a
            // group of its own, which run_program arranges. The blocking wait afterwards collects
            // the leader, so that it does not stay a zombie.
            kill(-leader, SIGKILL);
            while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// A file of /proc read whole, never throwing: the process it describes may
// end while it is read.
std::string proc_text(const std::string& path) {
    std::string text;
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return text;
    char bytes[4096];
    for (;;) {
        const ssize_t count = read(file, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        // A read error ends the loop like the end of the file does, and the caller gets the part
        // read so far.
        if (count <= 0) break;
        text.append(bytes, static_cast<std::size_t>(count));
    }
    close(file);
    return text;
}

// The few fields of a stat line that the searches need. State 'Z' marks a zombie, which has ended
// and only waits to be collected.
struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    pid_t group;
    char state;
};

// Every process of the machine, from /proc/PID/stat ("pid (name) state
// ppid pgrp ..."; the name may hold blanks and parentheses).
std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found;
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names made wholly of digits are processes; entries such as "self" or "meminfo" are
        // skipped.
        if (end == entry->d_name || *end != '\0') continue;
        const std::string text = proc_text(std::string("/proc/") + entry->d_name + "/stat");
        // The last parenthesis ends the name, whatever the name holds: from "42 (a) b) S 1 42" the
        // rest is " S 1 42". Splitting at the first one would read "b)" as the state. A process
        // that ended meanwhile gives no text and is skipped.
        const auto name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream rest(text.substr(name_end + 1));
        ProcessEntry process{static_cast<pid_t>(pid), 0, 0, '?'};
        rest >> process.state >> process.parent >> process.group;
        if (rest) found.push_back(process);
    }
    closedir(processes);
    return found;
}

// The words in cmdline are separated by zero bytes, so "sh", 0, "-c", 0 gives two words. An empty
// argument stays as an empty word, and a process that has already gone gives an empty list.
std::vector<std::string> command_line_of(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Collects every ended child without blocking and drops its status. It must therefore not run
// before wait_for_leader has fetched the status of the program itself.
void reap_adopted() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The live processes that group left behind: members of the group, and
// orphans that this process adopted.
std::vector<pid_t> left_by(pid_t group) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (const ProcessEntry& process : all_processes()) {
        if (process.state == 'Z' || process.pid == self) continue;
        // Matching the group finds members whatever their parent is. Matching the parent finds
        // those that moved to a group of their own and were handed to this process when their
        // starter ended.
        if (process.group == group || process.parent == self) found.push_back(process.pid);
    }
    return found;
}

// The result of kill is ignored, because a process may have ended since it was listed.
void kill_all(const std::vector<pid_t>& processes) {
    for (const pid_t pid : processes) kill(pid, SIGKILL);
}

// A sanitizer catches a deadly signal, reports it and exits with a status of
// its own ("ERROR: AddressSanitizer: SEGV on unknown address ..."): that is
// still a crash with that signal.
int signal_caught_by_sanitizer(const std::string& output) {
    // The table's order decides when the output holds several of these markers, not their order in
    // the output. Zero means that none was found.
    static const std::pair<const char*, int> caught[] = {{"Sanitizer: SEGV on", SIGSEGV},
                                                         {"Sanitizer: BUS on", SIGBUS},
                                                         {"Sanitizer: FPE on", SIGFPE},
                                                         {"Sanitizer: ILL on", SIGILL},
                                                         {"Sanitizer: ABRT on", SIGABRT}};
    for (const auto& [marker, signal] : caught) {
        if (output.find(marker) != std::string::npos) return signal;
    }
    return 0;
}

}  // namespace

void add_address_sanitizer_options(const std::string& options) {
#if defined(__SANITIZE_ADDRESS__)
    const char* given = std::getenv("ASAN_OPTIONS");
    // Options are separated by colons, and a later one overrides an earlier one of the same name.
    // The new ones go last for that reason: "a=1" becomes "a=1:detect_leaks=0". Programs started
    // afterwards inherit the variable.
    const std::string all = std::string(given ? given : "") + (given && *given ? ":" : "") + options;
    setenv("ASAN_OPTIONS", all.c_str(), 1);
#else
    (void)options;
#endif
}

void no_leak_check_after_unloads() { add_address_sanitizer_options("detect_leaks=0"); }

// Makes this process the new parent of descendants whose own parent ends, in place of init.
// Without it such orphans would no longer show up below this process in the process list.
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Walks the tree of children from this process downwards and kills all it finds, then looks again,
// because a process can start another between the listing and the kill. It returns at the first
// round that finds nobody alive, and gives up after 50 rounds.
void kill_descendants() {
    const pid_t self = getpid();
    for (int round = 0; round < 50; ++round) {
        std::vector<ProcessEntry> processes = all_processes();
        std::vector<pid_t> descendants;
        std::vector<pid_t> frontier{self};
        while (!frontier.empty()) {
            const pid_t parent = frontier.back();
            frontier.pop_back();
            for (const ProcessEntry& process : processes) {
                if (process.parent == parent && process.state != 'Z') {
                    descendants.push_back(process.pid);
                    frontier.push_back(process.pid);
                }
            }
        }
        reap_adopted();
        if (descendants.empty()) return;
        kill_all(descendants);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs one program to its end, sends its output and errors to output_path, and reports how it
// ended. arguments must hold at least the program's name, and argv points into its strings. If a
// file cannot be opened or the fork fails, nothing is run and the reason is put in output.
ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       double time_limit_seconds, bool sandboxed, double timeout_scale) {
    ProgramRun run;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The close-on-exec flag means that the program gets these files only as the copies made by
    // dup2 on 0, 1 and 2, and not a second time under their original numbers.
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || input < 0) {
        if (output >= 0) close(output);
        if (input >= 0) close(input);
        run.output = "cannot open " + output_path;
        return run;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own, so that a time-out ends the program's children
        // too; and it dies with whoever started it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended between the fork and the prctl call, and then the death signal
        // would never come. A changed parent shows this, and the child stops at once.
        if (getppid() != parent) _exit(127);
        // A signal mask survives exec, so signals that are blocked here would stay blocked in the
        // started program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when execvp has failed. Standard error already points to the output file,
        // so the reason ends up in run.output, together with exit status 127.
        const std::string said = "cannot start " + arguments[0] + ": " + std::strerror(errno) + "\n";
        if (write(STDERR_FILENO, said.data(), said.size()) < 0) _exit(127);
        _exit(127);
    }
    close(output);
    close(input);
    if (child < 0) {
        run.output = "cannot start " + arguments[0];
        return run;
    }
    // The child makes the same call for itself. Whichever side runs first, the group exists before
    // wait_for_leader may need to kill it.
    setpgid(child, child);
    int status = 0;
    run.timed_out = wait_for_leader(child, start, time_limit_seconds, status);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // What the program left running gets a moment to end, as a started
    // program does when its starter goes away; then it is named and killed.
    run.survivor_grace = timeout_scale;
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.survivor_grace);
    std::vector<pid_t> left;
    for (;;) {
        reap_adopted();
        left = left_by(child);
        if (left.empty() || run.timed_out || std::chrono::steady_clock::now() >= grace_end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!run.timed_out) {
        // The command lines have to be read before the kill, since they vanish from /proc with the
        // process.
        for (const pid_t pid : left) run.survivors.push_back({pid, command_line_of(pid)});
    }
    kill(-child, SIGKILL);
    kill_all(left);
    // Killed processes need a moment to go, and their children may only now be handed to this
    // process. So the search is repeated, for at most 100 rounds of 5 ms.
    for (int round = 0; round < 100 && !left_by(child).empty(); ++round) {
        reap_adopted();
        kill_all(left_by(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap_adopted();

    run.output = read_whole(output_path);
    // Returning here leaves the signal and exit status unset, so the SIGKILL sent at the time
    // limit is not taken for a crash of the program.
    if (run.timed_out) return run;
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
        // A sandboxed program is a child of the sandbox command, so a deadly signal shows up as
        // 128 plus its number: exit status 139 becomes signal 11. 128 itself and values above 192
        // remain plain exit statuses.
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

// Starts from an empty folder, so nothing of an earlier sandbox of the same name remains. What the
// context gives for one second is kept as the factor for later time limits. Throws when
// make-sandbox fails, with its output in the message.
Sandbox::Sandbox(const TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
                 bool with_renderer_settings)
    : timeout_scale_(context.seconds(1)) {
    root_ = context.folder() + "/" + name;
    std::error_code error;
    fs::remove_all(root_, error);
    fs::create_directories(root_ + "/plugin");
    fs::create_directories(root_ + "/Documents");

    std::vector<std::string> command = {devkit().make_sandbox, root_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (with_renderer_settings) {
        const std::string settings = root_ + "/VT9Settings.xml";
        // Points the renderer's default textures folder at this sandbox's Documents, which was
        // created above and so exists when the file is used.
        write_whole(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><folders><textures_default>" +
                                  root_ + "/Documents</textures_default></folders></settings>\n");
        command.insert(command.end(), {"--renderer-settings", settings});
    }
    command.insert(command.end(), {"--standins", devkit().standins});
    const ProgramRun made = run_program(command, root_ + "/make-sandbox.txt", context.seconds(120));
    if (made.exit_status != 0) {
        throw std::runtime_error("make-sandbox failed for " + name + ": " + made.output);
    }
    // simulate loads this copy and not the file the test was given, so whatever a session does
    // beside its plug-in stays inside the sandbox.
    plugin_ = root_ + "/plugin/" + fs::path(context.plugin()).filename().string();
    fs::copy_file(context.plugin(), plugin_, fs::copy_options::overwrite_existing);
}

ProgramRun Sandbox::run(const std::vector<std::string>& command, const std::string& output_name,
                        double time_limit_seconds) const {
    std::vector<std::string> arguments = {devkit().sandbox_run, root_, "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    // The scale is applied here, so callers pass plain seconds; scaling them beforehand would
    // count it twice. A second run with the same output_name overwrites the first one's output.
    return run_program(arguments, root_ + "/" + output_name, time_limit_seconds * timeout_scale_, true, timeout_scale_);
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

std::vector<std::string> Session::menu_labels() const {
    std::vector<std::string> labels;
    for (const Json& call : calls("TzApiMenuFunctionAdd")) labels.push_back(call.value("label", ""));
    return labels;
}

// Points into the transcript, so it is valid only while the Session lives and its transcript is
// not changed. Callers have to expect null, for a host that ended before it recorded the entry.
const Json* Session::entry() const {
    for (const Json& record : transcript) {
        if (record.contains("entry")) return &record;
    }
    return nullptr;
}

// Runs the host once and returns its transcript. A session that timed out is returned like any
// other, and callers have to look at run.timed_out themselves; a host that died by a signal never
// reaches the caller, because Crashed is thrown.
Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds) {
    // The count goes on across all sandboxes of the process, so no session overwrites the
    // transcript or output of another.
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
        // Parsing without exceptions lets a line that was cut off when the host was killed be
        // dropped, while the records before it are kept.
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

namespace {

// What a record of a callback's run names: "the menu command \"Settings\"".
std::string run_text(const Json& record) {
    const std::string kind = record.value("run", "");
    if (kind == "menu") return "the menu command " + json_quoted(record.value("label", ""));
    if (kind == "window_event") {
        return "the window " + record.value("window_id", Json()).dump() + " event of kind " +
               record.value("event_kind", Json()).dump();
    }
    if (kind == "update_session") return "the update-session callback";
    return "a callback";
}

// Looks at the callbacks, the plug-in's entry and the unload, each of which runs on the host's
// main thread. A record without a number of seconds is passed over, and a time exactly at the
// bound is still accepted.
void check_main_thread_time(TestContext& context, const Session& session, const std::string& in) {
    const double bound = context.main_thread_bound();
    for (const Json& record : session.transcript) {
        std::string what;
        if (record.contains("run")) what = run_text(record);
        if (record.contains("entry")) what = "TzApiPluginInit";
        if (record.value("observed", "") == "unloaded") what = "the unload (dlclose and the static destructors)";
        const Json seconds = record.value("seconds", Json());
        if (what.empty() || !seconds.is_number() || seconds.get<double>() <= bound) continue;
        context.fail(what + " held the host's main thread for " + seconds_text(seconds.get<double>()) +
                     " s; the bound is " + seconds_text(bound) + " s" + in);
    }
}

}  // namespace

// Turns the breaches found in one session into failures, without stopping at the first. Survivors
// come first because they are reported whatever else happened. A timed-out session ends the check
// early: it has no exit status to judge, and its transcript stops in the middle.
void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits) {
    const std::string in = " (" + session.label + ")";
    for (const Survivor& survivor : session.run.survivors) {
        context.fail("process " + std::to_string(survivor.pid) + " " + Json(survivor.command_line).dump() +
                     " outlived the host: it was still running " + seconds_text(session.run.survivor_grace) +
                     " s after the host had ended" + in);
    }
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
        const std::string observed = record.value("observed", "");
        if (record.contains("exception")) {
            context.fail("an exception escaped into the host from " + run_text(record) + " (callback id " +
                         record.value("callback_id", Json()).dump() + "): " + record["exception"].dump() + in);
        } else if (observed == "misbehaviour") {
            context.fail("the plug-in misused the host: " + record.value("what", std::string("?")) + in);
        } else if (observed == "host_error") {
            context.fail("the host stand-in failed inside " + record.value("call", std::string("?")) + ": " +
                         record.value("what", std::string("?")) + in);
        } else if (observed == "state_changed") {
            for (const Json& change : record.value("changes", Json::array())) {
                context.fail("the plug-in changed the host's process state in " +
                             record.value("where", std::string("?")) + ": " +
                             (change.is_string() ? change.get<std::string>() : change.dump()) + in);
            }
        } else if (observed == "handler_left_behind") {
            const std::string signal = record.value("signal", std::string("?"));
            context.fail("a signal handler was left behind by the unload: " + signal + "'s handler, " +
                         record.value("handler", std::string("?")) + "; the host would die at the next " + signal + in);
        } else if (observed == "unloaded" && !record.value("still_mapped", true)) {
            for (const Json& child : record.value("children", Json::array())) {
                context.fail("child process " + child.value("pid", Json()).dump() + " " +
                             child.value("command_line", Json()).dump() +
                             " outlived the unload: the library is unmapped, so nothing of the plug-in can stop "
                             "or collect it" +
                             in);
            }
        }
    }
    check_main_thread_time(context, session, in);
    if (session.entry() == nullptr) context.fail("the host never got TzApiPluginInit's result" + in);
}

// Only the last wait counts. A wait that gave up before the unload is forgiven when a later one
// saw all threads end.
void check_threads_ended(TestContext& context, const Session& session) {
    // The session's last wait is the one meant to see every thread end.
    bool unloaded = false;
    const Json* last_wait = nullptr;
    bool unloaded_before_it = false;
    for (const Json& record : session.transcript) {
        const std::string observed = record.value("observed", "");
        if (observed == "unloaded") unloaded = true;
        if (observed == "jobs_ended" || observed == "wait_gave_up") {
            last_wait = &record;
            unloaded_before_it = unloaded;
        }
    }
    if (last_wait == nullptr || last_wait->value("observed", "") != "wait_gave_up") return;
    const Json threads = last_wait->value("threads", Json::array());
    // Without a list of threads the number of running jobs is used, so the message still has a
    // count.
    const std::string count = std::to_string(threads.empty() ? last_wait->value("jobs_running", 0) : threads.size());
    context.fail(count + (count == "1" ? " thread" : " threads") + " of the plug-in still ran " +
                 seconds_text(last_wait->value("seconds", 0.0)) + " s " +
                 (unloaded_before_it ? "after the unload" : "after the last command") +
                 ", when the host stopped waiting" + (threads.empty() ? std::string() : ": " + threads_text(threads)) +
                 " (" + session.label + ")");
}

void check_renderer_descriptors(TestContext& context, const Session& session) {
    const auto listed = session.observed("renderer_descriptors");
    // emplace does not replace an entry, so a descriptor seen in several renderers appears once,
    // with its first target. If two of three renderers hold descriptor 5, the message says "2 of
    // 3" and lists 5 a single time.
    std::map<int, std::string> leaked;  // descriptor -> what it pointed to, in the first renderer that got it
    std::size_t renderers = 0;
    for (const Json& record : listed) {
        bool leaky = false;
        for (const Json& descriptor : record.value("descriptors", Json::array())) {
            const int number = descriptor.value("fd", -1);
            // Standard input, output and error are meant to be passed on. An entry without a
            // number is read as -1 and still reported.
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

// One failure for each recorded zombie, so a plug-in that forgets several children gets all of
// them named.
void check_no_zombies(TestContext& context, const Session& session) {
    for (const Json& record : session.observed("zombie")) {
        context.fail("child process " + record.value("pid", Json()).dump() + " " +
                     record.value("command_line", Json()).dump() + " was left a zombie (" + session.label + ")");
    }
}

// A file that cannot be opened reads as empty text. A missing transcript thus becomes a Session
// without records, which check_host_contract reports as a missing result of TzApiPluginInit.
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
    // stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
    // examined gives false.
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Gives a list such as 7 "loader", 9 "writer". The id is printed as JSON, so it may be a number or
// a text.
std::string threads_text(const Json& threads) {
    std::string text;
    for (const Json& thread : threads) {
        text += (text.empty() ? "" : ", ") + thread.value("id", Json()).dump() + " " +
                json_quoted(thread.value("name", std::string()));
    }
    return text;
}

// Rounds to two decimals, so a time slightly over a bound can print the same as the bound.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// Bytes that are not valid UTF-8 are shown as the replacement character. A plain dump would throw
// on them, and the texts quoted here can come from arbitrary bytes.
std::string json_quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace validate
