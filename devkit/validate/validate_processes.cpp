#include "devkit/validate/validate_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devkit/host/process_list.h"
#include "devkit/validate/validate_context.h"

namespace validate {

volatile std::sig_atomic_t interrupting_signal = 0;
volatile pid_t running_test_group = 0;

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

bool wait_for_leader(pid_t leader, std::chrono::steady_clock::time_point start, double time_limit_seconds,
                     int& status) {
    for (;;) {
        const pid_t waited = waitpid(leader, &status, WNOHANG);
        if (waited == leader) return false;
        if (waited < 0 && errno != EINTR) return false;
        const bool late = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                          time_limit_seconds;
        if (late || interrupting_signal != 0) {
            kill(-leader, SIGKILL);
            while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

using process_list::ProcessEntry;
using process_list::all_processes;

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
        if (process.group == group || process.parent == self) found.push_back(process.pid);
    }
    return found;
}

void kill_all(const std::vector<pid_t>& processes) {
    for (const pid_t pid : processes) kill(pid, SIGKILL);
}

// A sanitizer catches a deadly signal, reports it and exits with a status of
// its own ("ERROR: AddressSanitizer: SEGV on unknown address ..."): that is
// still a crash with that signal.
int signal_caught_by_sanitizer(const std::string& output) {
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
    const std::string all = std::string(given ? given : "") + (given && *given ? ":" : "") + options;
    setenv("ASAN_OPTIONS", all.c_str(), 1);
#else
    (void)options;
#endif
}

void no_leak_check_after_unloads() { add_address_sanitizer_options("detect_leaks=0"); }

namespace {

pid_t run_inside = 0;

void pass_on(int signal) {
    if (run_inside > 0) kill(run_inside, signal);
}

bool write_proc(const std::string& path, const std::string& text) {
    const int file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return written;
}

// The 22nd field of /proc/PID/stat: when the process started, which tells
// it apart from a later process with the same id.
std::string start_time_of(pid_t pid) {
    const std::string text = process_list::proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return "";
    std::istringstream rest(text.substr(name_end + 2));
    std::string field;
    for (int index = 3; index <= 22 && rest >> field; ++index) {
    }
    return field;
}

constexpr const char* owner_file = "owner";

}  // namespace

namespace {

// The started process's side once the run goes on in inside: it passes the
// interruptions on and exits as the run did.
[[noreturn]] void stay_outside(pid_t inside) {
    run_inside = inside;
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    int status = 0;
    while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    std::fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

bool enter_run_namespace() {
    const uid_t user = getuid();
    const gid_t group = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
    // The same user and group inside, so that files and sandboxes are as
    // they were.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1")) {
        return false;  // (the namespaces are half made; the run goes on in them without harm)
    }
    std::fflush(nullptr);
    const pid_t inside = fork();
    if (inside < 0) return false;
    if (inside == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != 0) _exit(1);  // the starter is gone already (it is outside: 0 while it lives)
        // A /proc of this namespace, so that process ids read there are the
        // ones getpid and fork give.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(1);
        return true;
    }
    stay_outside(inside);
}

// Without a namespace: the run goes on in a child that adopts every orphan
// of the run and learns of the started process's death (a CI's SIGKILL) by
// SIGTERM, which ends the run as an interruption does, killing every
// process below it.
bool enter_run_subreaper() {
    const pid_t outside = getpid();
    std::fflush(nullptr);
    const pid_t inside = fork();
    if (inside < 0) return false;
    if (inside == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != outside) _exit(1);  // the starter is gone already
        return true;
    }
    stay_outside(inside);
}

}  // namespace

Containment contain_run() {
    const char* asked = std::getenv("TESSIVA_VALIDATE_CONTAINMENT");
    const bool namespace_refused = asked != nullptr && std::string(asked) == "subreaper";
    Containment containment = Containment::NONE;
    if (!namespace_refused && enter_run_namespace()) {
        containment = Containment::PID_NAMESPACE;
    } else if (enter_run_subreaper()) {
        containment = Containment::SUBREAPER;
    }
    // Every process the tests start stays below this one, whatever it does.
    adopt_orphans();
    return containment;
}

const char* containment_name(Containment containment) {
    switch (containment) {
        case Containment::PID_NAMESPACE: return "pid-namespace";
        case Containment::SUBREAPER: return "subreaper";
        case Containment::NONE: return "none";
    }
    return "none";
}

void mark_as_owner(const std::string& folder) {
    std::ofstream(folder + "/" + owner_file) << getpid() << " " << start_time_of(getpid()) << "\n";
}

void release_ownership(const std::string& folder) { std::remove((folder + "/" + owner_file).c_str()); }

void remove_folders_of_ended_runs(const std::string& parent, const std::string& prefix) {
    DIR* listing = opendir(parent.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> ended;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream owner(parent + "/" + name + "/" + owner_file);
        long pid = 0;
        std::string started;
        if (!(owner >> pid >> started) || pid <= 0) continue;  // not a run's folder, or one being made
        if (start_time_of(static_cast<pid_t>(pid)) != started) ended.push_back(parent + "/" + name);
    }
    closedir(listing);
    for (const std::string& folder : ended) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
}

void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void kill_descendants() {
    const pid_t self = getpid();
    for (int round = 0; round < 50; ++round) {
        const std::vector<pid_t> descendants = process_list::descendants_of(self);
        reap_adopted();
        if (descendants.empty()) return;
        kill_all(descendants);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       double time_limit_seconds, bool sandboxed, double timeout_scale) {
    ProgramRun run;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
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
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execvp(argv[0], argv.data());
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
        for (const pid_t pid : left) run.survivors.push_back({pid, process_list::command_line(pid)});
    }
    kill(-child, SIGKILL);
    kill_all(left);
    for (int round = 0; round < 100 && !left_by(child).empty(); ++round) {
        reap_adopted();
        kill_all(left_by(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reap_adopted();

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

}  // namespace validate
