#include "shell/renderer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

// Kept renderers, shared by all jobs. Never destroyed: a job may still be
// polling while the host quits and runs the library's destructors.
std::mutex& kept_renderers_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}
std::vector<pid_t>& kept_renderers() {
    static std::vector<pid_t>& renderers = *new std::vector<pid_t>;
    return renderers;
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
    const bool spawned = pass_only_standard_descriptors(actions) && start_with_clean_signal_state(attributes) &&
                         posix_spawn(&child, executable.c_str(), &actions, &attributes, arguments, environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned ? static_cast<int>(child) : -1;
}

bool renderer_has_ended(int process_id) {
    int status = 0;
    const pid_t result = waitpid(static_cast<pid_t>(process_id), &status, WNOHANG);
    if (result == static_cast<pid_t>(process_id)) return true;
    // Not a child any more: the host collected it already (or ignores SIGCHLD).
    return result < 0 && errno == ECHILD;
}

void collect_renderer_later(int process_id) {
    if (renderer_has_ended(process_id)) return;
    const std::lock_guard<std::mutex> lock(kept_renderers_mutex());
    kept_renderers().push_back(static_cast<pid_t>(process_id));
}

void collect_ended_renderers() {
    const std::lock_guard<std::mutex> lock(kept_renderers_mutex());
    std::vector<pid_t>& renderers = kept_renderers();
    renderers.erase(std::remove_if(renderers.begin(), renderers.end(),
                                   [](pid_t renderer) { return renderer_has_ended(static_cast<int>(renderer)); }),
                    renderers.end());
}

int renderers_kept_for_collection() {
    const std::lock_guard<std::mutex> lock(kept_renderers_mutex());
    return static_cast<int>(kept_renderers().size());
}
