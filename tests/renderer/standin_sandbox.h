// Sandboxes laid out by devkit/make-sandbox with the renderer stand-in, and
// stand-in processes started from them, for the loader and confirmation
// tests. The installed layout's root prefix points at the sandbox.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/file_log.h"
#include "renderer/installation_layout.h"
#include "tests/renderer/renderer_test_support.h"
#include "tests/support/test_programs.h"

namespace renderer_test {

using test_programs::shell_quoted;
using test_programs::StartedProgram;

class StandinSandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(sandbox.path().empty());
        // A stand-in left behind by a crashed test ends by itself.
        setenv("VANTARO_STANDIN_LIFETIME_MS", "60000", 1);
        set_filesystem_root_prefix(sandbox.path());
    }
    void TearDown() override {
        renderers.clear();
        set_filesystem_root_prefix("");
    }

    // devkit/make-sandbox on this test's root with the given options.
    void make_sandbox(const std::string& options) {
        const std::string command = shell_quoted(std::string(VT_SOURCE_DIR) + "/devkit/make-sandbox") + " " +
                                    shell_quoted(sandbox.path()) + " " + options + " --build " +
                                    shell_quoted(VT_BUILD_DIR) + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string program_folder(const std::string& bundle) const {
        return sandbox.under("/Applications/Vantaro" + bundle + ".app/Contents/MacOS/");
    }
    std::string log_path(int version) const {
        return sandbox.under("/Library/Application Support/Vantaro" + std::to_string(version) + "//sceneapi.log");
    }
    std::vector<std::string> log_lines(int version) const { return lines_of(read_file(log_path(version))); }

    // Starts the bundle's executable on a placeholder export of the garment
    // and waits (bounded) until it has published its scene.
    pid_t start_renderer(const std::string& executable, const std::string& garment) {
        const std::string import_file = sandbox.under("/import-" + std::to_string(renderers.size()) + ".fbx");
        write_file(import_file, "{\"format\":\"tessiva-standin-export\",\"garment\":\"" + garment + "\"}");
        // Killed and reaped when the test ends.
        renderers.emplace_back(std::make_unique<StartedProgram>(std::vector<std::string>{executable, "-import",
                                                                                         import_file}));
        const pid_t pid = renderers.back()->pid();
        EXPECT_GT(pid, 0);
        return pid;
    }

    bool wait_for_scene(pid_t pid) const {
        const std::string scene =
            sandbox.under("/Library/Caches/VantaroStandIn/scenes/" + std::to_string(pid) + ".xml");
        struct stat status;
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (stat(scene.c_str(), &status) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TemporaryRoot sandbox;
    std::vector<std::unique_ptr<StartedProgram>> renderers;
};

// The line number of the first statement in the loader's source that
// writes the text, as the log prints it.
inline int loader_statement_line(const std::string& text) {
    std::ifstream source(std::string(VT_SOURCE_DIR) + "/renderer/vantarolive_loader.cpp");
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find("FILE_LOG") != std::string::npos && line.find("\"" + text) != std::string::npos) return number;
    }
    return -1;
}

// A line of the loader's statement that writes text, followed by rest.
inline ::testing::AssertionResult is_loader_line(const std::string& line, const std::string& level,
                                                 const std::string& text, const std::string& rest) {
    return is_log_line(line, "vantarolive_loader.cpp", std::to_string(loader_statement_line(text)), level, text + rest);
}

}  // namespace renderer_test
