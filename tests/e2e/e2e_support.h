// Drives the shipped plug-in through tessiva-sim inside devkit/sandbox-run,
// against a renderer installation that devkit/make-sandbox lays out, and
// reads back the session's transcript.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"
#include "tests/support/test_records.h"

namespace e2e {

using Json = nlohmann::json;

using test_programs::run_program;

using test_files::file_exists;
using test_files::read_file;
using test_files::write_file;

namespace field = sim_records::field;
namespace host_call = sim_records::host_call;
namespace entry = sim_records::entry;
namespace observed = sim_records::observed;
namespace run = sim_records::run;

// What one simulator session left behind.
struct Session {
    int exit_status = -1;
    std::string account;           // the simulator's standard output
    std::vector<Json> transcript;  // in order

    std::vector<Json> calls(const std::string& name) const;
    std::vector<Json> observed(const std::string& what) const;
    // Names of the host functions called, in order.
    std::vector<std::string> call_names() const;
    const Json* entry() const;
    // The FBX path of the latest export call, from its options.
    std::string exported_path() const;
};

// Paths of this build, set by CMake.
std::string plugin_path();
std::string simulator_path();
std::string source_dir();
std::string build_dir();

// One sandbox folder per test, fresh each time: ROOT with the renderer
// installation, its home folder, and the session's transcript.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;

    // devkit/make-sandbox ROOT ARGUMENTS... --build <this build>.
    void lay_out(const std::vector<std::string>& arguments);
    // A VT9Settings.xml whose textures_default is folder, for --renderer-settings.
    std::string renderer_settings_with_textures_default(const std::string& folder);
    // Stores the two user settings in the sandbox's preferences file, as the
    // settings window would.
    void store_settings(const std::string& include_avatar, const std::string& textures_folder);
    // tessiva-sim --plugin <plugin> --transcript ... ARGUMENTS inside
    // devkit/sandbox-run ROOT.
    Session simulate(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment = {});

    std::string root;
    // The plug-in that simulate loads: this build's shipped one unless a test
    // names another build's.
    std::string plugin = plugin_path();
};

constexpr const char* RENDER_COMMAND = "Render to Vantaro";

}  // namespace e2e
