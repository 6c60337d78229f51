#include "renderer/renderer_search.h"

#include "renderer/installation_layout.h"
#include "renderer/renderer_versions.h"

#include <cstdio>
#include <vector>

namespace {

// Executable names, indexed by [version above 6][variant]; "%s" is the
// program folder, "%d" the major version.
const char* const executable_name_templates[2][2] = {
    {"%svantaro%d", "%svantaro%d_floating"},
    {"%svantaro", "%svantaro_floating"},
};

std::string executable_path(const std::string& folder, BundleVariant variant, int version) {
    const char* name_template =
        executable_name_templates[version > LAST_NUMBERED_EXECUTABLE_VERSION ? 1 : 0][static_cast<int>(variant)];
    const int length = std::snprintf(nullptr, 0, name_template, folder.c_str(), version);
    if (length < 0) return "";
    std::vector<char> path(static_cast<std::size_t>(length) + 1);
    std::snprintf(path.data(), path.size(), name_template, folder.c_str(), version);
    return std::string(path.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::string find_vantaro_executable(int lower, int upper) {
    if (upper < lower) return "";
    for (int version = upper; version >= lower; --version) {
        for (BundleVariant variant : {BundleVariant::PLAIN, BundleVariant::FLOATING}) {
            // A directory, or a link to one.
            const std::string folder = vantaro_program_folder(variant, version);
            if (is_existing_directory(folder)) return executable_path(folder, variant, version);
        }
    }
    return "";
}

LiveLibraryFolder find_live_library_folder(int lower, int upper) {
    LiveLibraryFolder found;
    for (int candidate = upper; candidate >= lower; --candidate) {
        const std::string plain = vantaro_program_folder(BundleVariant::PLAIN, candidate);
        if (is_directory(plain)) {
            found = {plain, candidate};
            break;
        }
    }
    // The floating pass always covers 5..20, whatever the caller's range, and
    // replaces the plain hit only with a strictly newer version.
    for (int candidate = INSTALLED_HIGHEST_RENDERER_VERSION; candidate >= INSTALLED_LOWEST_RENDERER_VERSION;
         --candidate) {
        const std::string floating = vantaro_program_folder(BundleVariant::FLOATING, candidate);
        if (candidate > found.version && is_directory(floating)) {
            found = {floating, candidate};
            break;
        }
    }
    return found;
}
