// The two searches over the installed bundles: the executable that an import
// starts, and the bundle folder that the live library is loaded from.
#pragma once

#include <string>

// Full path of the executable of the newest installed version in
// lower..upper; within one version the plain bundle wins. Empty when none.
std::string find_vantaro_executable(int lower, int upper);

// Program folder of the bundle to load the live library from, or empty. The
// caller sets version to -1; on success it receives the bundle's version.
std::string find_live_library_folder(int lower, int upper, int& version);
