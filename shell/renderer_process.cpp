#include "shell/renderer_process.h"

#ifdef __APPLE__
#include <crt_externs.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#ifndef __APPLE__
extern char** environ;
#endif

namespace {

// The host's environment, handed on to the renderer. On macOS environ is the
// variable of the program being linked; a library reads the process's
// environment through _NSGetEnviron, as environ(7) asks.
char** host_environment() {
#ifdef __APPLE__
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

// What is known of each started renderer's end, shared by the jobs and the
// waiters. Never destroyed: a waiter or a job may still reach it while the
// host quits and runs the library's destructors.
struct RendererWatch {
    std::uint64_t number;    // tells a reused process id's watch from an older one
    bool ended = false;      // its waiter saw it end
    bool forgotten = false;  // its job asks no more
};

struct Renderers {
    std::mutex mutex;
    std::map<pid_t, RendererWatch> watched;
    std::uint64_t started = 0;
};

Renderers& renderers() {
    static Renderers& kept = *new Renderers;
    return kept;
}

struct WaiterArgument {
    pid_t renderer;
    std::uint64_t number;
};

// One waiter per renderer, blocked in waitpid until the renderer ends.
// Every signal is blocked in it from its start, so the wait is never
// interrupted and never repeated, and no handler of the host runs here. It
// returns either the renderer's status (collected) or ECHILD: the host
// reaped it first, or ignores SIGCHLD. Either way the pid is not ours any
// more and is never waited on again. (Linux's wait holds the process
// itself, not its number; elsewhere a number reused by another child of the
// host could only be taken in the moment between the host's reap and this
// wait's wake-up.)
void* wait_for_renderer(void* argument) {
    const WaiterArgument waited = *static_cast<WaiterArgument*>(argument);
    delete static_cast<WaiterArgument*>(argument);
    int status = 0;
    waitpid(waited.renderer, &status, 0);
    Renderers& kept = renderers();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    const auto watch = kept.watched.find(waited.renderer);
    if (watch == kept.watched.end() || watch->second.number != waited.number) return nullptr;
    if (watch->second.forgotten) {
        kept.watched.erase(watch);
    } else {
        watch->second.ended = true;
    }
    return nullptr;
}

// Room for waitpid and the bookkeeping, also under the sanitizers.
constexpr std::size_t waiter_stack_bytes = 256 * 1024;

// Starts the waiter of a renderer just started; false when the system
// refuses the thread. The thread is created with every signal blocked and
// inherits that mask from its first instruction on.
bool start_waiter(pid_t renderer, std::uint64_t number) {
    WaiterArgument* argument = new (std::nothrow) WaiterArgument{renderer, number};
    if (argument == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete argument;
        return false;
    }
    sigset_t all_signals, previous_mask;
    sigfillset(&all_signals);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask) == 0;
    pthread_t thread;
    const bool started = masked && pthread_attr_setstacksize(&attributes, waiter_stack_bytes) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, wait_for_renderer, argument) == 0;
    if (masked) pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) delete argument;
    return started;
}

// Standard input reads /dev/null; standard output and error are the host's;
// every other descriptor of the host (open files, sockets, the plug-in's
// own log) stays behind, close-on-exec or not.
bool pass_only_standard_descriptors(posix_spawn_file_actions_t& actions) {
    if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0) return false;
#ifdef __APPLE__
    // With POSIX_SPAWN_CLOEXEC_DEFAULT only the descriptors named here pass.
    for (int descriptor = STDOUT_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (posix_spawn_file_actions_addinherit_np(&actions, descriptor) != 0) return false;
    }
    return true;
#else
    return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
#endif
}

// The renderer starts with an empty signal mask and every signal at its
// default action, whatever the host blocks or ignores: a host that blocks
// SIGTERM would otherwise hand the renderer a SIGTERM that never arrives.
bool start_with_clean_signal_state(posix_spawnattr_t& attributes) {
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    return posix_spawnattr_setflags(&attributes, flags) == 0 &&
           posix_spawnattr_setsigmask(&attributes, &no_signals) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &all_signals) == 0;
}

// Keeps the new renderer's watch and starts its waiter. Without a waiter (a
// process at its thread limit) the renderer is left to the host: its end is
// still seen, but nothing reaps it.
void watch_renderer(pid_t renderer) {
    Renderers& kept = renderers();
    std::uint64_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(kept.mutex);
        number = ++kept.started;
        kept.watched[renderer] = RendererWatch{number};
    }
    if (start_waiter(renderer, number)) return;
    const std::lock_guard<std::mutex> lock(kept.mutex);
    const auto watch = kept.watched.find(renderer);
    if (watch != kept.watched.end() && watch->second.number == number) kept.watched.erase(watch);
}

}  // namespace

int spawn_renderer(const std::string& executable, const std::string& fbx_path) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    static const char import_switch[] = "-import";
    char* const arguments[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(import_switch),
                               const_cast<char*>(fbx_path.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn reports a failed exec as its own failure, and starts the
    // child without copying the host's page tables.
    const bool spawned =
        pass_only_standard_descriptors(actions) && start_with_clean_signal_state(attributes) &&
        posix_spawn(&child, executable.c_str(), &actions, &attributes, arguments, host_environment()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return -1;
    watch_renderer(child);
    return static_cast<int>(child);
}

bool renderer_has_ended(int process_id) {
    const pid_t renderer = static_cast<pid_t>(process_id);
    {
        Renderers& kept = renderers();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        const auto watch = kept.watched.find(renderer);
        if (watch != kept.watched.end()) return watch->second.ended;
    }
    // No waiter: a look at its end that leaves it for whoever reaps it.
    // Not a child any more means the host collected it already.
    siginfo_t information{};
    if (waitid(P_PID, static_cast<id_t>(renderer), &information, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return information.si_pid == renderer;
}

void forget_renderer(int process_id) {
    Renderers& kept = renderers();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    const auto watch = kept.watched.find(static_cast<pid_t>(process_id));
    if (watch == kept.watched.end()) return;
    if (watch->second.ended) {
        kept.watched.erase(watch);
    } else {
        watch->second.forgotten = true;
    }
}

int renderers_running() {
    Renderers& kept = renderers();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    int running = 0;
    for (const auto& [renderer, watch] : kept.watched) running += watch.ended ? 0 : 1;
    return running;
}
