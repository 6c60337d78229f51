#include "devkit/validate/validate_devkit.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace validate {

namespace fs = std::filesystem;

namespace {

std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    return fs::path(std::string(path, static_cast<std::size_t>(length))).parent_path().string();
}

Devkit find_devkit() {
    const fs::path here = own_folder();
    // Installed: PREFIX/bin holds the commands, PREFIX/lib/tessiva-devkit the
    // programs that only the devkit runs.
    const fs::path helpers = here.parent_path() / "lib" / "tessiva-devkit";
    if (fs::exists(here / "tessiva-sim") && fs::exists(helpers / "tessiva-validate-probe")) {
        return {here / "tessiva-sim", helpers / "tessiva-validate-probe", here / "make-sandbox", here / "sandbox-run",
                helpers};
    }
    // The build folder: BUILD/devkit/validate beside BUILD/devkit/host and
    // BUILD/devkit/renderer, with copies of the sandbox commands in BUILD/devkit.
    const fs::path folder = here.parent_path();
    return {folder / "host" / "tessiva-sim", here / "tessiva-validate-probe", folder / "make-sandbox",
            folder / "sandbox-run", folder / "renderer"};
}

}  // namespace

const Devkit& devkit() {
    static const Devkit paths = find_devkit();
    return paths;
}

std::string devkit_missing() {
    const Devkit& kit = devkit();
    std::string missing;
    for (const std::string& path :
         {kit.simulator, kit.probe, kit.make_sandbox, kit.sandbox_run, kit.standins + "/vantaro-standin"}) {
        if (access(path.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + path;
    }
    return missing;
}

}  // namespace validate
