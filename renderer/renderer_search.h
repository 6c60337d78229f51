// The two searches over the installed bundles: the executable that an import
// starts, and the bundle folder that the live library is loaded from.
#pragma once

#include <string>

// Full path of the executable of the newest installed version in
// lower..upper; within one version the plain bundle wins. Empty when none.
std::string find_vantaro_executable(int lower, int upper);

// The bundle to load the live library from: its program folder and version,
// or an empty folder and -1.
struct LiveLibraryFolder {
    std::string folder;
    int version = -1;
};

// The plain bundle of the newest version in lower..upper, replaced by the
// newest floating bundle of all installed versions when that one is
// strictly newer.
LiveLibraryFolder find_live_library_folder(int lower, int upper);
