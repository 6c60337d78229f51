// Shared ground of the shell tests: one folder per test program holding the
// home folder and the renderer installation (the settings object fixes both
// at its first use), the host stand-in reset per test, and helpers for
// files, records and running a piece of a test without root's privileges.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devkit/host/host_standin.h"
#include "renderer/installation_layout.h"
#include "settings/plugin_settings.h"
#include "tests/support/test_files.h"

namespace shell_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test_files::file_exists;
using test_files::read_file;
using test_files::write_file;

// The records of host functions with the given name, in order.
inline std::vector<Json> calls_named(const std::string& name) {
    std::vector<Json> found;
    for (const Json& record : host_standin::records()) {
        if (record.value("call", "") == name) found.push_back(record);
    }
    return found;
}

// The names of the recorded host calls, in order; only those made on the
// host's main thread when main_thread_only.
inline std::vector<std::string> call_names(bool main_thread_only = false) {
    std::vector<std::string> names;
    for (const Json& record : host_standin::records()) {
        if (!record.contains("call")) continue;
        if (main_thread_only && !record.value("main_thread", false)) continue;
        names.push_back(record["call"]);
    }
    return names;
}

// The folder of this test program. Its renderer installation (a plain
// version 7 bundle, outside the range the import job searches, whose
// settings file names top/docs as the textures default) gives the default
// textures folder top/docs/Tessiva.
class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vantaro-shell-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        fs::permissions(top_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(home());
        fs::create_directories(root() + "/Applications/Vantaro7.app/Contents/MacOS");
        write_file(root() + "/Library/Application Support/Vantaro7/VT9Settings.xml",
                   "<settings><folders><textures_default>" + top_ +
                       "/docs</textures_default></folders></settings>");
        setenv("HOME", home().c_str(), 1);
        set_filesystem_root_prefix(root());
    }

    void TearDown() override {
        std::error_code error;
        fs::remove_all(top_, error);
    }

    static const std::string& top() { return top_; }
    static std::string home() { return top_ + "/home"; }
    static std::string root() { return top_ + "/root"; }
    static std::string default_folder() { return top_ + "/docs/Tessiva"; }

private:
    static inline std::string top_;
};

// A fresh host stand-in, no stored preferences and no default textures
// folder on disk; work() is a folder of the test's own.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code error;
        fs::remove(PluginSettings::instance().preferences_path(), error);
        fs::remove_all(ShellEnvironment::top() + "/docs", error);
        fs::remove_all(work(), error);
        fs::create_directories(work());
        reset_host();
    }

    void reset_host(const host_standin::Settings& settings = host_standin::Settings()) { host_standin::reset(settings); }

    void store_settings(const std::string& include_avatar, const std::string& textures_folder) {
        PluginSettings::instance().save_values(include_avatar, textures_folder);
    }

    static std::string work() { return ShellEnvironment::top() + "/work"; }
};

// Runs body in a child process without root's privileges (as "nobody" when
// the test runs as root) and gives the child's exit status, or -1 when the
// privileges cannot be dropped. The child ends with _exit, so nothing of the
// test program's own clean-up runs there.
inline int run_unprivileged(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (geteuid() == 0) {
            const uid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(100);
            if (setuid(0) == 0) _exit(100);  // privileges not really dropped
        }
        // Nothing may unwind into the test program's own machinery here.
        try {
            _exit(body());
        } catch (...) {
            _exit(101);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

}  // namespace shell_test
