// The entry and its version gate on the shipped plug-in, and the default
// textures folder that the entry fixes, as the simulator shows them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Json;
using namespace sim_records;
using e2e::Session;

// Accepted and refused sessions both begin with these four calls. The lists are compared whole and
// in order, so the release of the string is required in either case.
const std::vector<std::string> version_question = {host_call::TzApiStringCreate, host_call::TzApiHostApplicationGet,
                                                   host_call::TzApiStringGet, host_call::TzApiStringRelease};

// The version question's four calls plus five more make nine; the menu function is added twice,
// once for each command.
std::vector<std::string> registration() {
    std::vector<std::string> calls = version_question;
    calls.insert(calls.end(),
                 {host_call::TzApiIdentifierSet, host_call::TzApiPluginNameSet, host_call::TzApiMenuFunctionAdd,
                  host_call::TzApiMenuFunctionAdd, host_call::TzApiMenuFunctionReloadAdd});
    return calls;
}

// The checks that assert come before the lines that rely on them: the entry before it is
// dereferenced, the counts before the records are indexed.
void expect_registered(const Session& session) {
    ASSERT_NE(session.entry(), nullptr) << session.account;
    EXPECT_EQ((*session.entry())[field::result], 1) << session.account;
    EXPECT_EQ(session.call_names(), registration()) << session.account;
    const auto names = session.calls(host_call::TzApiPluginNameSet);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0][field::name], "Vantaro");
    const auto identifiers = session.calls(host_call::TzApiIdentifierSet);
    ASSERT_EQ(identifiers.size(), 1u);
    EXPECT_FALSE(identifiers[0][field::identifier].get<std::string>().empty());
    const auto commands = session.calls(host_call::TzApiMenuFunctionAdd);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0][field::label], "Render to Vantaro");
    EXPECT_EQ(commands[0][field::callback_id], 0);
    EXPECT_EQ(commands[1][field::label], "Settings");
    EXPECT_EQ(commands[1][field::callback_id], 1);
    // Both commands share one callback, so only the ids 0 and 1 tell them apart when the host runs
    // it.
    EXPECT_EQ(commands[0][field::callback], commands[1][field::callback]);
    for (const Json& record : session.transcript) {
        if (record.contains(field::call)) {
            // The default is false, so a call record that lacks the main-thread mark fails just as
            // one marked false does.
            EXPECT_TRUE(record.value(field::main_thread, false)) << record.dump();
        }
    }
}

void expect_refused(const Session& session) {
    ASSERT_NE(session.entry(), nullptr) << session.account;
    EXPECT_EQ((*session.entry())[field::result], 0) << session.account;
    // Equality with the four opening calls also proves that nothing was registered: an identifier,
    // name or menu call after them would make the lists differ.
    EXPECT_EQ(session.call_names(), version_question) << session.account;
}

// The text in what names the case in the test's name as well as in messages, so it must be unique
// and hold only letters, digits and underscores, hence 2019_1_4 for 2019.1.4.
struct GateRoad {
    const char* what;
    std::vector<std::string> arguments;
    bool accepted;
};

// GoogleTest finds this by the argument's namespace, so it has to stay in the same one as
// GateRoad.
void PrintTo(const GateRoad& road, std::ostream* out) { *out << road.what; }

class GateE2eTest : public e2e::SandboxTest, public ::testing::WithParamInterface<GateRoad> {};

TEST_P(GateE2eTest, RegistersOnlyWithinTheBuildsHostVersions) {
    const GateRoad& road = GetParam();
    lay_out({});
    const Session session = simulate(road.arguments);
    // A refusal is the entry's result of 0 and not a failed session, so the simulator must exit
    // with 0 on both roads.
    EXPECT_EQ(session.exit_status, 0) << session.account;
    if (road.accepted) {
        expect_registered(session);
    } else {
        expect_refused(session);
    }
}

// The pair 9.0 and 9.1 sets a refused version right beside an accepted one. The case without a
// version still gives a build of 2019.1, which must not be enough to pass.
INSTANTIATE_TEST_SUITE_P(
    HostVersions, GateE2eTest,
    ::testing::Values(
        GateRoad{"Refused_9_0", {"--host-version", "9.0"}, false},
        GateRoad{"Refused_NoVersion", {"--host-text", "{\"application\":\"Tessiva\",\"build\":\"2019.1\"}"}, false},
        GateRoad{"Accepted_2019_1_4", {"--host-version", "2019.1.4"}, true},
        GateRoad{"Accepted_9_1", {"--host-version", "9.1"}, true},
        GateRoad{"Accepted_2019_10_3", {"--host-version", "2019.10.3"}, true}),
    [](const ::testing::TestParamInfo<GateRoad>& road) { return road.param.what; });

using LocaleE2eTest = e2e::SandboxTest;

// The simulator takes its locale from the environment, as a desktop host
// does; a decimal comma there must not change how 9.1 reads.
TEST_F(LocaleE2eTest, AcceptsNinePointOneUnderACommaDecimalLocale) {
    // The locale is kept in the build folder, outside the sandbox that each set-up empties, so
    // later runs can reuse it.
    const std::string locales = e2e::build_dir() + "/tests/e2e/locales";
    const std::string output = root + "/localedef.txt";
    if (!e2e::file_exists(locales + "/de_DE.UTF-8/LC_NUMERIC")) {
        std::filesystem::create_directories(locales);
        // A nonzero exit alone does not skip the test, because localedef can report warnings and
        // still write the locale. Only a missing LC_NUMERIC file as well means that it could not
        // be built.
        if (e2e::run_program({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, output) !=
                0 &&
            !e2e::file_exists(locales + "/de_DE.UTF-8/LC_NUMERIC")) {
            GTEST_SKIP() << "no de_DE locale can be built here: " << e2e::read_file(output);
        }
    }
    lay_out({});
    // LOCPATH makes the C library look in the folder built above, and LC_ALL overrides the other
    // locale variables. Number parsing bound to this locale would stop at the point and read 9.1
    // as 9, which the gate would refuse like 9.0.
    const Session session = simulate({"--host-version", "9.1"}, {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"});
    EXPECT_EQ(session.exit_status, 0) << session.account;
    expect_registered(session);
}

using DefaultTexturesFolderE2eTest = e2e::SandboxTest;

// The default textures folder comes from the renderer's settings file; with
// nothing stored it is the folder the export goes to.
TEST_F(DefaultTexturesFolderE2eTest, ComesFromTheNewestRenderersSettingsFile) {
    const std::string settings = renderer_settings_with_textures_default("/Users/a/Docs");
    lay_out({"--plain", "9", "--floating", "11", "--renderer-settings", settings});
    const Session session = simulate({"--export-result", "-26", "menu", e2e::RENDER_COMMAND});
    EXPECT_EQ(session.exit_status, 0) << session.account;
    // The path is read from the options passed with the export call, so this checks what the
    // plug-in asked for. The configured folder /Users/a/Docs gains Tessiva and then the file name.
    EXPECT_EQ(session.exported_path(), "/Users/a/Docs/Tessiva/Shirt.fbx") << session.account;
}

TEST_F(DefaultTexturesFolderE2eTest, IsEmptyWithNothingInstalled) {
    // Without renderer arguments or a settings file, the sandbox offers no folder to take as the
    // default.
    lay_out({});
    const Session session = simulate({"--export-result", "-26", "menu", e2e::RENDER_COMMAND});
    EXPECT_EQ(session.exit_status, 0) << session.account;
    // The empty folder becomes "/".
    EXPECT_EQ(session.exported_path(), "/Shirt.fbx") << session.account;
}

}  // namespace
