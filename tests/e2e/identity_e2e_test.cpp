// The plug-in built with another identifier and preferences file name (a
// build folder of its own, made by the fixture of tests/e2e), driven by
// this build's simulator: the host is handed that identifier, at the entry
// and in a job's request, and the settings are saved under that file name.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings/plugin_identity.h"
#include "tests/e2e/e2e_support.h"

namespace {

using e2e::file_exists;
using e2e::read_file;
using e2e::Session;
using namespace sim_records;

const std::string other_identifier = OTHER_IDENTIFIER;

class OtherIdentityE2eTest : public e2e::SandboxTest {};

TEST_F(OtherIdentityE2eTest, HandsItsIdentifierToTheHostAndSavesUnderItsFileName) {
    ASSERT_STRNE(OTHER_IDENTIFIER, VT_PLUGIN_IDENTIFIER);
    ASSERT_STRNE(OTHER_PREFERENCES_FILE_NAME, VT_PREFERENCES_FILE_NAME);
    plugin = OTHER_PLUGIN_PATH;
    // A renderer whose executable cannot be started, so the job fails at
    // once and asks the host to show its message.
    lay_out({"--plain", "9", "--behaviour", "9=unreadable-executable", "--renderer-settings",
             renderer_settings_with_textures_default(root + "/docs")});
    const std::string folder = root + "/docs/Tessiva";
    std::filesystem::create_directories(folder);
    const Session session = simulate({"menu", "Settings", "window-ready", "window-answer", "true:" + folder, "menu",
                                      e2e::RENDER_COMMAND, "wait-jobs", "120"});
    ASSERT_EQ(session.exit_status, 0) << session.account;

    const auto identifiers = session.calls(host_call::TzApiIdentifierSet);
    ASSERT_EQ(identifiers.size(), 1u) << session.account;
    EXPECT_EQ(identifiers[0][field::identifier], other_identifier);
    const auto requests = session.calls(host_call::TzApiUpdateSessionFunctionRequest_v2);
    ASSERT_EQ(requests.size(), 1u) << session.account;
    EXPECT_EQ(requests[0][field::identifier], other_identifier);

    const std::string preferences = root + "/home/Library/Preferences/";
    EXPECT_NE(read_file(preferences + OTHER_PREFERENCES_FILE_NAME).find("<TexturesDir>" + folder + "</TexturesDir>"),
              std::string::npos);
    EXPECT_FALSE(file_exists(preferences + VT_PREFERENCES_FILE_NAME));
}

}  // namespace
