// The host's way to load a plug-in, for either kind of file: an ELF library
// through the system's dlopen, a Mach-O one (the macOS build) through the
// runner. The same calls as dlopen, dlsym, dlclose and dlerror, so that a
// host program changes only their names.
#pragma once

#include <string>

namespace macho {

// Whether path is a Mach-O file, which plugin_dlopen loads through the runner.
bool is_macho_plugin(const std::string& path);

void* plugin_dlopen(const char* path, int flags);
void* plugin_dlsym(void* handle, const char* name);
int plugin_dlclose(void* handle);
const char* plugin_dlerror();

}  // namespace macho
