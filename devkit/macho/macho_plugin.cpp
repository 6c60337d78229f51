/*
 * Sends each dl-style call to the Mach-O runner or to the system's loader: plugin_dlopen chooses
 * by what looks_like_macho says of the path, the later calls by whether image_with_handle knows
 * the handle. The open, symbol and close calls first clear error_is_ours and refuse sets it, so
 * plugin_dlerror can tell whose text to return.
 */
#include "devkit/macho/macho_plugin.h"

#include <dlfcn.h>

#include "devkit/macho/macho_image.h"
#include "devkit/macho/macho_libsystem.h"

namespace macho {

namespace {

// What the last Mach-O call of this thread could not do; dlerror's otherwise.
thread_local std::string last_error;
thread_local bool error_is_ours = false;

void* refuse(const std::string& error) {
    last_error = error;
    error_is_ours = true;
    return nullptr;
}

}  // namespace

bool is_macho_plugin(const std::string& path) { return looks_like_macho(path); }

void* plugin_dlopen(const char* path, int flags) {
    error_is_ours = false;
    if (!path || !looks_like_macho(path)) return dlopen(path, flags);
    if (Image* loaded = image_with_path(path)) {
        loaded->retain();
        return loaded;
    }
    if (flags & RTLD_NOLOAD) return nullptr;
    std::string error;
    Image* image = load_image(path, error);
    return image ? image : refuse(error);
}

void* plugin_dlsym(void* handle, const char* name) {
    error_is_ours = false;
    if (Image* image = image_with_handle(handle)) {
        void* found = image->symbol(name);
        return found ? found : refuse(image->path() + ": no exported symbol _" + name);
    }
    return dlsym(handle, name);
}

int plugin_dlclose(void* handle) {
    error_is_ours = false;
    if (Image* image = image_with_handle(handle)) {
        Image::unload(image);
        return 0;
    }
    return dlclose(handle);
}

const char* plugin_dlerror() {
    if (!error_is_ours) return dlerror();
    error_is_ours = false;
    // The text stays in last_error, so the pointer holds until this thread's next refusal.
    return last_error.c_str();
}

}  // namespace macho
