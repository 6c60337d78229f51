// The simulator's command line, the loading of the plug-in and its entry.
#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace sim_test {
namespace {

// One command line that the simulator must refuse. The name becomes the end of the test's name
// through the generator below, so it has to be unique and made of letters, digits and underscores,
// as GoogleTest demands.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;  // "{plugin}" is the fixture, "{text}" a file that is no library
};

class RefusedUsage : public ::testing::TestWithParam<UsageCase> {};

// A refusal is checked from three sides: the exit status, the error output, and the transcript,
// where an entry record would show that the plug-in had been started before the command line was
// found wrong.
TEST_P(RefusedUsage, EndsWithStatusTwoAndOneLineReason) {
    TempFolder folder;
    // This file exists and can be read, so the "{text}" case fails on its content. A path that
    // leads nowhere is the business of the missing_library case.
    write_file(folder / "not-a-library.so", "plain text\n");
    std::vector<std::string> arguments;
    // Placeholders are replaced here because the table of cases is built before any test has a
    // folder. Words other than the two placeholders pass through unchanged.
    for (const auto& word : GetParam().arguments) {
        arguments.push_back(word == "{plugin}" ? fixture_plugin
                            : word == "{text}" ? folder / "not-a-library.so"
                                               : word);
    }
    const SimResult result = run_simulator(folder, arguments);
    EXPECT_EQ(result.status, 2);
    const auto reason = lines_of(result.err);
    // An assertion that stops the test, since the next check reads reason[0], which does not exist
    // when nothing was written.
    ASSERT_EQ(reason.size(), 1u) << result.err;
    // rfind with start 0 can match only at index 0, so this asks for a prefix. The same words
    // later in the line would give npos and fail.
    EXPECT_EQ(reason[0].rfind("tessiva-sim: ", 0), 0u) << reason[0];
    // The plug-in never ran.
    EXPECT_EQ(position_of(result.transcript, {{field::entry, entry::TzApiPluginInit}}), -1);
}

// The cases cover libraries that cannot be loaded or lack the entry, actions with a missing or
// wrong argument, and options with bad values. One bad name spoils a whole signal list, as in
// "TERM,NOPE". KILL and STOP are real signals, but POSIX lets no process block or ignore them, so
// asking for it is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUsage,
    ::testing::Values(UsageCase{"no_plugin", {"menu", "Ask"}},
                      UsageCase{"missing_library", {"--plugin", "/nonexistent/libplugin.so"}},
                      UsageCase{"file_that_is_no_library", {"--plugin", "{text}"}},
                      UsageCase{"library_without_entry", {"--plugin", plugin_without_entry}},
                      UsageCase{"unknown_action", {"--plugin", "{plugin}", "menu", "Ask", "dance"}},
                      UsageCase{"menu_without_label", {"--plugin", "{plugin}", "menu"}},
                      UsageCase{"window_answer_without_text", {"--plugin", "{plugin}", "window-answer"}},
                      UsageCase{"action_after_quit", {"--plugin", "{plugin}", "quit", "menu", "Ask"}},
                      UsageCase{"unknown_option", {"--plugin", "{plugin}", "--colour", "red"}},
                      UsageCase{"answer_not_a_number", {"--plugin", "{plugin}", "--answer", "yes"}},
                      UsageCase{"host_text_and_version",
                                {"--plugin", "{plugin}", "--host-text", "x", "--host-version", "9.1"}},
                      UsageCase{"negative_busy_threads", {"--plugin", "{plugin}", "--busy-threads", "-1"}},
                      UsageCase{"idle_without_seconds", {"--plugin", "{plugin}", "idle"}},
                      UsageCase{"idle_with_a_word", {"--plugin", "{plugin}", "idle", "long"}},
                      UsageCase{"block_no_signal", {"--plugin", "{plugin}", "--block-signals", "TERM,NOPE"}},
                      UsageCase{"ignore_no_signal", {"--plugin", "{plugin}", "--ignore-signals", "99"}},
                      UsageCase{"block_kill", {"--plugin", "{plugin}", "--block-signals", "KILL"}},
                      UsageCase{"ignore_stop", {"--plugin", "{plugin}", "--ignore-signals", "SIGSTOP"}}),
    [](const ::testing::TestParamInfo<UsageCase>& param_info) { return std::string(param_info.param.name); });

// Without any action the transcript holds just what loading and entering the plug-in caused, so
// fixed indexes can be used below.
TEST(Entry, RecordsTheRegistrationInOrderAndThenTheEntryResult) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> calls_expected{
        host_call::TzApiStringCreate,    host_call::TzApiHostApplicationGet, host_call::TzApiStringGet,
        host_call::TzApiStringRelease,   host_call::TzApiIdentifierSet,      host_call::TzApiPluginNameSet,
        host_call::TzApiMenuFunctionAdd,
    };
    // The extra one is for the entry's own record. With seven expected calls this guarantees at
    // least eight records, which covers the fixed indexes and the size() - 2 further down.
    ASSERT_GE(result.transcript.size(), calls_expected.size() + 1);
    for (std::size_t i = 0; i < calls_expected.size(); ++i) {
        // The default "" makes a record that is no call show up as a mismatch at index i.
        EXPECT_EQ(result.transcript[i].value(field::call, ""), calls_expected[i]) << i;
        EXPECT_EQ(result.transcript[i].value(field::main_thread, false), true) << i;
    }
    // Indexes 4 and 5 are the places of TzApiIdentifierSet and TzApiPluginNameSet in
    // calls_expected, so they move when that list changes.
    EXPECT_EQ(result.transcript[4][field::identifier], "org.example.fixture");
    EXPECT_EQ(result.transcript[5][field::name], "Fixture");
    const auto menus = having(result.transcript, field::call, host_call::TzApiMenuFunctionAdd);
    // An exact count: a menu command added to the fixture has to be counted here too.
    ASSERT_EQ(menus.size(), 15u);
    EXPECT_EQ(menus[0][field::label], "Ask");
    EXPECT_EQ(menus[4][field::label], "Render");
    // "Render" is the fifth command registered, at index 4, and its callback id is 4 as well.
    EXPECT_EQ(menus[4][field::callback_id], 4);
    // The entry's own record comes last, after everything it called.
    const Json& last = result.transcript.back();
    EXPECT_EQ(last[field::entry], "TzApiPluginInit");
    EXPECT_EQ(last[field::result], 1);
    EXPECT_EQ(result.transcript[result.transcript.size() - 2][field::call], host_call::TzApiMenuFunctionReloadAdd);

    EXPECT_NE(result.out.find("TzApiPluginInit returned 1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("identifier: \"org.example.fixture\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("menu command registered: \"Render\", callback id 4"), std::string::npos) << result.out;
}

// A plug-in that declines to start is no usage error: the entry returns 0, the session goes on and
// the simulator still ends with status 0.
TEST(Entry, AnEntryThatRefusesLeavesStatusZero) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "--host-text", "please refuse", "garment", "Coat"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Index 4 leaves four records before the entry's, as many as the calls that come ahead of
    // TzApiIdentifierSet in the test above.
    EXPECT_EQ(position_of(result.transcript, {{field::entry, entry::TzApiPluginInit}, {field::result, 0}}), 4);
    EXPECT_EQ(position_of(result.transcript, {{field::call, host_call::TzApiIdentifierSet}}), -1);
    // The garment action still runs, and its record follows directly on the entry's.
    EXPECT_EQ(position_of(result.transcript, {{field::observed, observed::garment_changed}}), 5);
    EXPECT_NE(result.out.find("TzApiPluginInit returned 0"), std::string::npos) << result.out;
}

struct HostTextCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string text;  // what TzApiHostApplicationGet gives
};

class HostText : public ::testing::TestWithParam<HostTextCase> {};

// The first TzApiStringGet of the session shows the text as the plug-in received it, whatever the
// options made of it.
TEST_P(HostText, IsWhatThePluginReads) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture(GetParam().arguments));
    ASSERT_EQ(result.status, 0) << result.err;
    const auto reads = having(result.transcript, field::call, host_call::TzApiStringGet);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0][field::result], GetParam().text);
}

// --host-version changes only the version inside the default JSON text, while --host-text replaces
// the whole text, which need not be JSON. An empty --host-text counts as given: the plug-in reads
// "" and not the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostText,
    ::testing::Values(
        HostTextCase{
            "default", {}, R"({"application":"Tessiva","version":"2019.1.4","build":"standin","platform":"devkit"})"},
        HostTextCase{"version",
                     {"--host-version", "9.0"},
                     R"({"application":"Tessiva","version":"9.0","build":"standin","platform":"devkit"})"},
        HostTextCase{field::text, {"--host-text", "no version here"}, "no version here"},
        HostTextCase{"empty_text", {"--host-text", ""}, ""}),
    [](const ::testing::TestParamInfo<HostTextCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace sim_test
