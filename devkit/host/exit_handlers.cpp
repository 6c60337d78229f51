#include "devkit/host/exit_handlers.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace exit_handlers {
namespace {

template <typename Function>
Function real(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof found, "function and object pointers differ in size");
    std::memcpy(&function, &found, sizeof function);
    return function;
}

// The exit handlers registered while watched, with the library their
// function lay in then and the dso handle they were registered with.
struct Handler {
    std::uintptr_t function;
    const void* dso;
    std::string owner;
    const char* how;
};
std::mutex handlers_mutex;
std::vector<Handler>* handlers = nullptr;  // null until watched

std::string object_of(std::uintptr_t address) {
    Dl_info information{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &information) == 0 || !information.dli_fname) {
        return "";
    }
    return information.dli_fname;
}

// A handler that the C library runs at the dlclose of its library (one
// registered with that library's own dso handle) is no danger, nor one of
// the executable itself. A library loaded again and again registers the
// same handlers again: each is kept once.
void note(const char* how, std::uintptr_t function, const void* dso) {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (handlers == nullptr) return;
    const std::string owner = object_of(function);
    if (owner.empty() || owner == object_of(reinterpret_cast<std::uintptr_t>(&note))) return;
    if (dso != nullptr && object_of(reinterpret_cast<std::uintptr_t>(dso)) == owner) return;
    for (const Handler& handler : *handlers) {
        if (handler.function == function && handler.dso == dso && handler.owner == owner) return;
    }
    handlers->push_back({function, dso, owner, how});
}

}  // namespace

void watch() {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (handlers == nullptr) handlers = new std::vector<Handler>;
}

std::vector<std::string> in_unmapped_code() {
    std::vector<std::string> found;
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (handlers == nullptr) return found;
    std::vector<Handler> kept;
    for (Handler& handler : *handlers) {
        // The C library ran (and forgot) it at its dso's dlclose.
        if (handler.dso != nullptr && object_of(reinterpret_cast<std::uintptr_t>(handler.dso)).empty()) continue;
        if (object_of(handler.function).empty()) {
            char address[32];
            std::snprintf(address, sizeof address, "0x%jx", static_cast<std::uintmax_t>(handler.function));
            const auto slash = handler.owner.rfind('/');
            found.push_back(std::string("an exit handler (") + handler.how + ") at " + address + " in " +
                            handler.owner.substr(slash == std::string::npos ? 0 : slash + 1) +
                            ", which is unloaded: the host crashes when it exits");
        }
        kept.push_back(std::move(handler));
    }
    handlers->swap(kept);
    return found;
}

}  // namespace exit_handlers

// As the plug-in finds them: the executable's own come first in the
// process's symbol lookup.
extern "C" {

__attribute__((visibility("default"))) int on_exit(void (*function)(int, void*), void* argument) noexcept {
    exit_handlers::note("on_exit", reinterpret_cast<std::uintptr_t>(function), nullptr);
    return exit_handlers::real<int (*)(void (*)(int, void*), void*)>("on_exit")(function, argument);
}

__attribute__((visibility("default"))) int __cxa_atexit(void (*function)(void*), void* argument, void* dso) noexcept {
    exit_handlers::note("__cxa_atexit", reinterpret_cast<std::uintptr_t>(function), dso);
    return exit_handlers::real<int (*)(void (*)(void*), void*, void*)>("__cxa_atexit")(function, argument, dso);
}

}  // extern "C"
