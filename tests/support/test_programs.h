// Running a program from a test, without a shell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_programs {

// A signal state for what a program started from this thread inherits:
// the signals blocked in this thread's mask and those set to be ignored,
// both put back when the object goes.
class ScopedSignalState {
public:
    ScopedSignalState(std::initializer_list<int> blocked, std::initializer_list<int> ignored) {
        sigset_t mask;
        sigemptyset(&mask);
        for (const int number : blocked) sigaddset(&mask, number);
        set_ = pthread_sigmask(SIG_BLOCK, &mask, &previous_mask_) == 0;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const int number : ignored) {
            struct sigaction previous {};
            set_ = sigaction(number, &ignore, &previous) == 0 && set_;
            previous_actions_.push_back({number, previous});
        }
    }
    ~ScopedSignalState() {
        for (const auto& [number, previous] : previous_actions_) sigaction(number, &previous, nullptr);
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    ScopedSignalState(const ScopedSignalState&) = delete;
    ScopedSignalState& operator=(const ScopedSignalState&) = delete;

    bool set() const { return set_; }

private:
    bool set_ = false;
    sigset_t previous_mask_;
    std::vector<std::pair<int, struct sigaction>> previous_actions_;
};

// This process's environment with NAME=VALUE entries added.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra_environment) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    entries.insert(entries.end(), extra_environment.begin(), extra_environment.end());
    return entries;
}

// The standard descriptors of a started program: descriptors of the test's
// own, dup'ed into place; -1 leaves the test's own.
struct Streams {
    int input = -1;
    int output = -1;
    int error = -1;
};

// Starts a program (found through PATH when the name has no "/") with the
// extra NAME=VALUE environment entries and the streams; its process id, or
// -1 when it could not be started.
inline pid_t start_program(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extra_environment = {}, const Streams& streams = {}) {
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = environment_with(extra_environment);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.input >= 0) posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
    if (streams.output >= 0) posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
    if (streams.error >= 0) posix_spawn_file_actions_adddup2(&actions, streams.error, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : -1;
}

// A descriptor of a file opened for a started program, closed with this.
class OpenedFile {
public:
    // For reading (writing false) or created afresh for writing.
    OpenedFile(const std::string& path, bool writing)
        : fd_(open(path.c_str(), writing ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644)) {}
    ~OpenedFile() {
        if (fd_ >= 0) close(fd_);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The exit status in a wait status, or 128 + the signal that ended the process.
inline int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for the child, killing it once it runs past patience (a guard
// against hanging): its exit_code, -2 when it was killed for running too
// long, -1 when it cannot be waited for.
inline int wait_for_exit(pid_t child, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child) return exit_code(status);
        if (waited < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A program started by a test, killed and reaped when the test is done with
// it (unless it was waited for).
class StartedProgram {
public:
    explicit StartedProgram(const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extra_environment = {}, const Streams& streams = {})
        : pid_(start_program(arguments, extra_environment, streams)) {}
    ~StartedProgram() {
        if (pid_ <= 0 || waited_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // -1 when it could not be started.
    pid_t pid() const { return pid_; }
    // See wait_for_exit.
    int wait(std::chrono::milliseconds patience) {
        if (pid_ <= 0) return -1;
        waited_ = true;
        return wait_for_exit(pid_, patience);
    }

private:
    pid_t pid_;
    bool waited_ = false;
};

// Runs a program (found through PATH when the name has no "/") with the
// output of both streams in output_path and standard input from /dev/null;
// extra_environment adds NAME=VALUE entries. The exit status, or -1 when it
// could not be run or did not exit.
inline int run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       const std::vector<std::string>& extra_environment = {}) {
    const OpenedFile input("/dev/null", false);
    const OpenedFile output(output_path, true);
    if (input.fd() < 0 || output.fd() < 0) return -1;
    const pid_t child = start_program(arguments, extra_environment, {input.fd(), output.fd(), output.fd()});
    if (child <= 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct ProgramOutput {
    int exit_status = -1;  // see exit_code; -1 when it could not be run
    std::string output;    // standard output and standard error together
};

// Runs a program with both output streams read back; standard input is the
// test's own.
inline ProgramOutput run_capturing(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& extra_environment = {}) {
    ProgramOutput result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    const pid_t child = start_program(arguments, extra_environment, {-1, pipe_fds[1], pipe_fds[1]});
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t count;
    while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, count);
    close(pipe_fds[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) result.exit_status = exit_code(status);
    return result;
}

// The text single-quoted for sh.
inline std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace test_programs
