// A faulty plug-in for the validator's tests: the shipped plug-in's logic,
// but its renderer is started with none of the host's descriptors closed,
// and the plug-in holds a file of its own that is not close-on-exec. The
// definition here takes the place of the C library's for the logic linked
// into this library.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>

extern "C" int posix_spawn(pid_t* process, const char* path, const posix_spawn_file_actions_t* /*actions*/,
                           const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]) {
    static const int own_file = open("/dev/null", O_RDONLY);  // the fault: no O_CLOEXEC
    (void)own_file;
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    void* symbol = dlsym(RTLD_NEXT, "posix_spawn");
    if (symbol == nullptr) return ENOSYS;
    Spawn spawn = nullptr;
    std::memcpy(&spawn, &symbol, sizeof spawn);
    // The fault: no file actions, so every descriptor without close-on-exec
    // reaches the renderer.
    return spawn(process, path, nullptr, attributes, arguments, environment);
}
