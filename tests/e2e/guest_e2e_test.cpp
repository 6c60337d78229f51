// The shipped plug-in in a host that quits or unloads it while an import job
// waits: no crash, no sanitizer report, and the job's failure request still
// carries the plug-in's own identifier.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Json;
using namespace sim_records;

struct GuestCase {
    const char* mode;
};

void PrintTo(const GuestCase& guest, std::ostream* out) { *out << guest.mode; }

class GuestHostTest : public e2e::SandboxTest, public ::testing::WithParamInterface<GuestCase> {};

TEST_P(GuestHostTest, JobThatOutlivesItsHostsHoldOnTheLibraryEndsCleanly) {
    // The renderer is set never to confirm, so the import job is still waiting when the host quits
    // or unloads the library.
    lay_out({"--plain", "9", "--behaviour", "9=never"});
    const std::string output_path = root + "/guest-host.txt";
    const int status = e2e::run_program({e2e::source_dir() + "/devkit/sandbox-run", root, "--", GUEST_HOST_PATH,
                                         e2e::plugin_path(), GetParam().mode},
                                        output_path);
    const std::string output = e2e::read_file(output_path);
    ASSERT_EQ(status, 0) << output;
    // A sanitizer can print a report and let the program go on to exit with 0, so the output is
    // searched as well as the status.
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;

    Json report;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Other output may surround the report. Lines that are not JSON parse to a discarded value
        // and are passed over; if no report is found, the variable stays null and the assertion
        // after the loop fails.
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("requests")) report = parsed;
    }
    ASSERT_TRUE(report.is_object()) << output;
    ASSERT_EQ(report["requests"].size(), 1u) << output;
    const Json& request = report["requests"][0];
    // The guest host leaves this empty when it saw no identifier being set, and two empty strings
    // would pass the comparison that follows.
    EXPECT_FALSE(report["given_identifier"].get<std::string>().empty());
    EXPECT_EQ(request[field::identifier], report["given_identifier"]);
    EXPECT_EQ(request[field::callback_id], 1);
    EXPECT_EQ(request[field::data], "Import failed with error: VANTARO IMPORT FAILED");
    // This is true only when the guest host learned an export path and no file exists there any
    // more, so an unknown path fails too.
    EXPECT_TRUE(report["export_deleted"].get<bool>()) << output;
}

INSTANTIATE_TEST_SUITE_P(Hosts, GuestHostTest, ::testing::Values(GuestCase{"quit"}, GuestCase{"unload"}),
                         [](const ::testing::TestParamInfo<GuestCase>& guest) {
                             return std::string(guest.param.mode);
                         });

}  // namespace
