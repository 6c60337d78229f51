// Runs tessiva-sim as a black box: with the fixture plug-ins, in a folder of
// its own, and reads what it printed and its transcript.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"
#include "tests/support/test_records.h"

namespace sim_test {

using Json = nlohmann::json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;
namespace entry = sim_records::entry;
namespace observed = sim_records::observed;
namespace run = sim_records::run;

const std::string simulator = TESSIVA_SIM;
const std::string fixture_plugin = FIXTURE_PLUGIN;
const std::string pinned_fixture_plugin = FIXTURE_PINNED_PLUGIN;
const std::string plugin_without_entry = FIXTURE_WITHOUT_ENTRY;
const std::string standin_renderer = STANDIN_RENDERER;

// A guard against hanging, not a measured time.
constexpr auto patience = std::chrono::seconds(60);

// A folder of the test's own; throws when none can be made, so that no
// session writes beside the root folder.
class TempFolder : public test_files::TemporaryFolder {
public:
    TempFolder();
};

using test_files::write_file;
using test_files::read_file;
using test_files::file_exists;
using test_files::lines_of;
// The transcript's records; a line that is not JSON throws.
std::vector<Json> read_transcript(const std::string& path);

struct SimResult {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<Json> transcript;
};

// Runs the simulator with the arguments (the transcript goes into the
// folder) and the extra environment entries ("NAME=value"); FIXTURE_FOLDER
// is the folder.
SimResult run_simulator(const TempFolder& folder, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {});

// "--plugin" with the fixture plug-in, then the arguments.
std::vector<std::string> with_fixture(const std::vector<std::string>& arguments,
                                      const std::string& plugin = fixture_plugin);

// A simulator that keeps running while the test talks to it.
class RunningSimulator {
public:
    RunningSimulator(const TempFolder& folder, const std::vector<std::string>& arguments);
    RunningSimulator(const RunningSimulator&) = delete;
    RunningSimulator& operator=(const RunningSimulator&) = delete;
    ~RunningSimulator();

    // Reads standard output up to a line that starts with prefix; empty when
    // the output ends first.
    std::string line_starting_with(const std::string& prefix);
    // Waits for the end and gives the exit status; the rest of the output
    // is then in output().
    int wait();
    const std::string& output() const { return output_; }

private:
    bool read_more();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::string::size_type scanned_ = 0;
    int status_ = -1;
};

// A copy of the renderer stand-in laid out as version 9 under
// FOLDER/root/Applications, where it publishes under FOLDER/root/Library;
// gives the environment entry that names it to the fixture's launches.
std::string lay_out_renderer(const TempFolder& folder);

using test_records::having;
using test_records::position_of;
// Waits until the transcript holds a record with all members of pattern.
bool transcript_gets(const std::string& path, const Json& pattern);

}  // namespace sim_test
