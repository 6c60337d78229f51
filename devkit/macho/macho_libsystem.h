// libSystem for Mach-O images on Linux: each function an image may import
// from /usr/lib/libSystem.B.dylib, with the meaning macOS gives it
// (macOS's errno values, flags, signal numbers and structure layouts,
// translated to and from Linux's). A function that is not in the table is
// not given, and an image that imports it is refused.
#pragma once

#include <string>
#include <vector>

#include "devkit/macho/macho_image.h"

namespace macho {

constexpr const char* libsystem_name = "/usr/lib/libSystem.B.dylib";
constexpr const char* host_library_name = "@executable_path/libTzPluginAPI.dylib";

// The address of a libSystem symbol (the Mach-O name, with its underscore).
bool libsystem_symbol(const std::string& symbol, void*& address);
// Every symbol the runner's libSystem gives.
std::vector<std::string> libsystem_symbols();

// The resolver of the runner: libSystem from the table above, the host's
// functions from the Linux host library loaded in this process
// (libTzPluginAPI.so), other Mach-O libraries refused.
Resolver runner_resolver();

// Loads a Mach-O image with the runner's resolver (what dlopen of a Mach-O file does).
Image* load_image(const std::string& path, std::string& error);

}  // namespace macho
