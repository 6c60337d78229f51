// Shared ground of the shell tests: one folder per test program holding the
// home folder and the renderer installation (the settings object fixes both
// at its first use), the host stand-in reset per test, and helpers for
// files, records and running a piece of a test without root's privileges.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "tests/support/test_records.h"
#include "tests/support/test_users.h"

namespace shell_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test_files::file_exists;
using test_files::read_file;
using test_files::write_file;

namespace field = sim_records::field;
namespace host_call = sim_records::host_call;

// The records of host functions with the given name, in order.
inline std::vector<Json> calls_named(const std::string& name) {
    return test_records::having(host_standin::records(), field::call, name);
}

// The names of the recorded host calls, in order; only those made on the
// host's main thread when main_thread_only.
inline std::vector<std::string> call_names(bool main_thread_only = false) {
    return test_records::call_names(host_standin::records(), main_thread_only);
}

// The folder of this test program. Its renderer installation (a plain
// version 7 bundle, outside the range the import job searches, whose
// settings file names top/docs as the textures default) gives the default
// textures folder top/docs/Tessiva.
class ShellEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        top_ = test_files::make_temporary_folder();
        ASSERT_FALSE(top_.empty());
        fs::permissions(top_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(home());
        fs::create_directories(root() + "/Applications/Vantaro7.app/Contents/MacOS");
        write_file(root() + "/Library/Application Support/Vantaro7/VT9Settings.xml",
                   "<settings><folders><textures_default>" + top_ + "/docs</textures_default></folders></settings>");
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

    void reset_host(const host_standin::Settings& settings = host_standin::Settings()) {
        host_standin::reset(settings);
    }

    void store_settings(const std::string& include_avatar, const std::string& textures_folder) {
        PluginSettings::instance().save_values(include_avatar, textures_folder);
    }

    static std::string work() { return ShellEnvironment::top() + "/work"; }
};

// Runs body in a child process without root's privileges.
using test_users::run_unprivileged;

}  // namespace shell_test
