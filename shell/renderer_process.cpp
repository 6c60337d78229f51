#include "shell/renderer_process.h"

#ifdef __APPLE__
#include <crt_externs.h>
#endif
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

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

// Only standard input, output and error reach the child; every other
// descriptor of the host (open files, sockets, the plug-in's own log) stays
// behind, close-on-exec or not.
bool close_all_but_standard_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
#ifdef __APPLE__
    if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT) != 0) return false;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (posix_spawn_file_actions_addinherit_np(&actions, descriptor) != 0) return false;
    }
    return true;
#else
    (void)attributes;
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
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
        close_all_but_standard_descriptors(actions, attributes) &&
        posix_spawn(&child, executable.c_str(), &actions, &attributes, arguments, host_environment()) == 0;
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
