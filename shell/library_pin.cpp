#include "shell/library_pin.h"

#include <dlfcn.h>

namespace {

// An address inside this library, for dladdr.
const char library_anchor = 0;

bool pin_library_of(const void* address) {
    Dl_info information{};
    if (dladdr(address, &information) == 0 || information.dli_fname == nullptr) return false;
    // RTLD_NOLOAD: only the library already loaded. The handle is never
    // closed, and RTLD_NODELETE keeps the library mapped through every other
    // dlclose.
    return dlopen(information.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace

bool pin_plugin_library() {
    static const bool pinned = pin_library_of(&library_anchor);
    return pinned;
}
