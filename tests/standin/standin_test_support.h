// Helpers for the renderer stand-in's tests: running the devkit scripts,
// laying out sandbox roots, starting stand-in renderers and reading what
// they publish. The scripts and the built stand-ins are found through paths
// that CMake compiles in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "tests/support/test_cases.h"
#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace standin_test {

namespace fs = std::filesystem;

const std::string make_sandbox_script = STANDIN_MAKE_SANDBOX;
const std::string sandbox_run_script = STANDIN_SANDBOX_RUN;
const std::string build_folder = STANDIN_BUILD_DIR;
const std::string built_executable = STANDIN_EXECUTABLE;
const std::string built_live_library = STANDIN_LIVE_LIBRARY;
const std::string built_live_library_without_entry = STANDIN_LIVE_LIBRARY_WITHOUT_ENTRY;

// How long a test waits for something that should happen at once before it
// gives up: a guard against hanging, not a measured time.
constexpr auto patience = std::chrono::seconds(30);

using test_files::read_file;
using test_files::write_file;

inline bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

inline mode_t permission_bits(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : static_cast<mode_t>(-1);
}

// Polls `condition` until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

using test_files::TemporaryFolder;
using test_programs::ProgramOutput;
using test_programs::run_capturing;
using test_programs::shell_quoted;
using test_programs::start_program;
using test_programs::Streams;

inline ProgramOutput run_shell(const std::string& script, const std::vector<std::string>& environment_additions = {}) {
    return run_capturing({"/bin/sh", "-c", script}, environment_additions);
}

inline ProgramOutput make_sandbox(const std::string& root, std::vector<std::string> options) {
    std::vector<std::string> argv = {make_sandbox_script, root};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--build");
    argv.push_back(build_folder);
    return run_capturing(argv);
}

inline ProgramOutput sandbox_run(const std::string& root, const std::string& script,
                                 const std::vector<std::string>& environment_additions = {}) {
    return run_capturing({sandbox_run_script, root, "--", "/bin/sh", "-c", script}, environment_additions);
}

// "9" or "11_floating".
inline std::string program_folder(const std::string& root, const std::string& bundle) {
    return root + "/Applications/Vantaro" + bundle + ".app/Contents/MacOS/";
}

inline std::string executable_path(const std::string& root, const std::string& bundle) {
    const bool floating = bundle.find("_floating") != std::string::npos;
    const int version = std::stoi(bundle);
    std::string name = version >= 7 ? "vantaro" : "vantaro" + std::to_string(version);
    if (floating) name += "_floating";
    return program_folder(root, bundle) + name;
}

inline std::string library_path(const std::string& root, const std::string& bundle) {
    return program_folder(root, bundle) + (std::stoi(bundle) > 5 ? "zelvantarolive6.so" : "zelvantarolive.so");
}

inline std::string scene_path(const std::string& root, pid_t renderer) {
    return root + "/Library/Caches/VantaroStandIn/scenes/" + std::to_string(renderer) + ".xml";
}

// The placeholder file that the host stand-in exports for a garment.
inline void write_placeholder(const std::string& path, const std::string& garment) {
    std::string escaped;
    for (const char c : garment) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    write_file(path, "{\"format\":\"tessiva-standin-export\",\"garment\":\"" + escaped + "\"}\n");
}

// Depth below the root of the first element whose "name" is `garment` and
// whose "modelset" is absent or "active", looking no deeper than max_depth;
// -1 when there is none.
inline int model_set_depth(const TiXmlElement* element, const std::string& garment, int depth, int max_depth) {
    if (element == nullptr || depth > max_depth) return -1;
    const char* modelset = element->Attribute("modelset");
    if (modelset != nullptr && std::string(modelset) != "active") return -1;
    const char* name = element->Attribute("name");
    if (name != nullptr && garment == name) return depth;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
        const int found = model_set_depth(child, garment, depth + 1, max_depth);
        if (found >= 0) return found;
    }
    return -1;
}

inline int model_set_depth(const std::string& scene, const std::string& garment, int max_depth = 64) {
    TiXmlDocument document;
    document.Parse(scene.c_str());
    return model_set_depth(document.FirstChildElement(), garment, 0, max_depth);
}

// Whether any element of the scene carries a "name" attribute.
inline bool any_element_named(const TiXmlElement* element) {
    if (element == nullptr) return false;
    if (element->Attribute("name") != nullptr) return true;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
        if (any_element_named(child)) return true;
    }
    return false;
}

inline bool any_element_named(const std::string& scene) {
    TiXmlDocument document;
    document.Parse(scene.c_str());
    return document.FirstChildElement() != nullptr && any_element_named(document.FirstChildElement());
}

// Stand-in renderers started by a test. The test process is made a child
// subreaper, so a renderer whose starter ended is handed to it and can be
// waited for; whatever is still running at the end is stopped and reaped.
class RendererFixture : public ::testing::Test {
protected:
    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    void TearDown() override {
        for (const pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // EXECUTABLE -import PLACEHOLDER, started by the test itself.
    pid_t start_renderer(const std::string& executable, const std::string& placeholder,
                         const std::string& lifetime_ms = "120000") {
        const pid_t pid =
            start_program({executable, "-import", placeholder}, {"VANTARO_STANDIN_LIFETIME_MS=" + lifetime_ms});
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    // The renderer is started by a shell that lives until end_starter().
    pid_t start_renderer_through_starter(const std::string& executable, const std::string& placeholder) {
        int to_starter[2], from_starter[2];
        if (pipe2(to_starter, O_CLOEXEC) != 0 || pipe2(from_starter, O_CLOEXEC) != 0) return -1;
        starter_ =
            start_program({"/bin/sh", "-c", "\"$0\" -import \"$1\" </dev/null >/dev/null 2>&1 & echo $!; read line",
                           executable, placeholder},
                          {"VANTARO_STANDIN_LIFETIME_MS=120000"},
                          Streams{to_starter[0], from_starter[1], from_starter[1]});
        close(to_starter[0]);
        close(from_starter[1]);
        starter_input_ = to_starter[1];
        std::string line;
        char c;
        while (read(from_starter[0], &c, 1) == 1 && c != '\n') line += c;
        close(from_starter[0]);
        if (starter_ > 0) started_.push_back(starter_);
        const pid_t renderer = line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
        if (renderer > 0) started_.push_back(renderer);
        return renderer;
    }

    // Ends the shell that started the renderer (its stdin closes).
    void end_starter() {
        close(starter_input_);
        waitpid(starter_, nullptr, 0);
        forget(starter_);
    }

    // Waits until the child (or adopted orphan) ends; false when it did not.
    bool ended(pid_t pid) {
        int status = 0;
        const bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (done) {
            forget(pid);
            last_status_ = test_programs::exit_code(status);
        }
        return done;
    }

    int last_status_ = -1;

private:
    void forget(pid_t pid) {
        for (auto it = started_.begin(); it != started_.end(); ++it) {
            if (*it == pid) {
                started_.erase(it);
                return;
            }
        }
    }

    std::vector<pid_t> started_;
    pid_t starter_ = -1;
    int starter_input_ = -1;
};

using test_cases::CaseName;

}  // namespace standin_test
