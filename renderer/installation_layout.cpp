/*
 * Builds the paths of installed renderers from version numbers and probes the disk for them. The
 * version search formats one candidate folder at a time, tests it with stat and stops at the first
 * hit; the support folder is named after that result. These paths start with one shared root
 * prefix, read again on each call.
 */
#include "renderer/installation_layout.h"
#include "renderer/renderer_versions.h"

#include <sys/stat.h>

#include <cstdio>

const char* const vantaro_program_folder_templates[2] = {
    "/Applications/Vantaro%d.app/Contents/MacOS/",
    "/Applications/Vantaro%d_floating.app/Contents/MacOS/",
};

namespace {

const char* const support_folder_prefix = "/Library/Application Support/Vantaro";

// Never destroyed: a job may still search the installation while the host
// quits.
std::string& root_prefix() {
    static std::string& prefix = *new std::string;
    return prefix;
}

}  // namespace

void set_filesystem_root_prefix(const std::string& prefix) { root_prefix() = prefix; }

std::string vantaro_program_folder(BundleVariant variant, int version) {
    // The longer template with the longest int takes 61 characters, so nothing is cut off.
    char folder[128];
    std::snprintf(folder, sizeof folder, vantaro_program_folder_templates[static_cast<int>(variant)], version);
    return root_prefix() + folder;
}

bool is_existing_directory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    return (status.st_mode & S_IFDIR) != 0;
}

int newest_vantaro_version(int lower, int upper) {
    if (upper < lower) return -1;
    for (BundleVariant variant : {BundleVariant::PLAIN, BundleVariant::FLOATING}) {
        // With plain 9 and floating 11 installed, the plain pass runs first and 9 is returned.
        for (int version = upper; version >= lower; --version) {
            if (is_directory(vantaro_program_folder(variant, version))) return version;
        }
    }
    return -1;
}

std::string vantaro_support_folder() {
    // When no version is found, -1 becomes part of the name: ".../Vantaro-1/".
    return root_prefix() + support_folder_prefix +
           std::to_string(newest_vantaro_version(INSTALLED_LOWEST_RENDERER_VERSION,
                                                 INSTALLED_HIGHEST_RENDERER_VERSION)) +
           "/";
}
