// The process state that the simulator watches for the host: each change a
// plug-in makes is recorded once, naming where it happened; what a child
// process writes to the host's streams is passed on but not counted; the
// time a callback holds the main thread is recorded; a handler left behind
// by an unload is named and put back to the default.
#include <csignal>

#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace sim_test {
namespace {

// Runs the simulator as a separate process with the state fixture plug-in and judges it by its
// transcript, its exit status and its two output streams. Each test makes a folder of its own,
// passes a list of action words through with_fixture to run_simulator, and picks the records it
// needs from the transcript with having. StateChange covers plug-ins that alter the process and
// let it live on; Ending covers those that end it, where the last record counts. The tables hold
// the expected wording, so a changed message in the simulator must be changed here too.
const std::string state_plugin = FIXTURE_STATE_PLUGIN;

std::vector<Json> state_changes(const SimResult& result) {
    return having(result.transcript, field::observed, observed::state_changed);
}

struct StateCase {
    const char* name;
    std::vector<std::string> actions;
    const char* where;  // empty: no change may be recorded
    // Looked for anywhere in the text of the single change, so that a case can leave out what
    // varies, such as a folder's path; where must match as a whole.
    const char* change;
};

// GoogleTest finds this by the argument's namespace and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const StateCase& state, std::ostream* out) { *out << state.name; }

class StateChange : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateChange, IsRecordedOnceWhereItHappened) {
    const StateCase& state = GetParam();
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture(state.actions, state_plugin));
    // Checked first, so that a session that broke off early does not pass as one without changes.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<Json> changes = state_changes(result);
    if (std::string(state.where).empty()) {
        EXPECT_TRUE(changes.empty()) << Json(changes).dump();
        return;
    }
    // One record for the whole session: change_folder runs another command and an unload after the
    // change, and a record repeated at either would make the count 2. The assertion also guards
    // the index below.
    ASSERT_EQ(changes.size(), 1u) << Json(changes).dump();
    EXPECT_EQ(changes[0][field::where], state.where);
    ASSERT_EQ(changes[0][field::changes].size(), 1u) << changes[0].dump();
    EXPECT_NE(changes[0][field::changes][0].get<std::string>().find(state.change), std::string::npos)
        << changes[0].dump();
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores. In print, "printed by the plug-in" is 22 characters and the newline makes 23 bytes;
// the record shows that newline as a backslash and an n. The thread's case idles for half a second
// so that the late output falls into the main loop and not into the command that started it.
// child_prints and keep_a_close_on_exec_descriptor are the counterparts that must leave no record.
INSTANTIATE_TEST_SUITE_P(
    Commands, StateChange,
    ::testing::Values(
        StateCase{"print",
                  {"menu", "Print"},
                  "the menu command \"Print\"",
                  "23 bytes were written to the host's standard output, starting \"printed by the plug-in\\n\""},
        StateCase{"print_an_error",
                  {"menu", "Print an error"},
                  "the menu command \"Print an error\"",
                  "bytes were written to the host's standard error, starting \"complained by the plug-in"},
        StateCase{"print_from_a_thread",
                  {"menu", "Print later", "idle", "0.5"},
                  "the main loop during the action idle",
                  "written to the host's standard output, starting \"printed by a thread"},
        StateCase{"child_prints", {"menu", "Child prints"}, "", ""},
        StateCase{"keep_a_descriptor",
                  {"menu", "Keep a descriptor"},
                  "the menu command \"Keep a descriptor\"",
                  "(/dev/null) was opened without close-on-exec"},
        StateCase{"keep_a_close_on_exec_descriptor", {"menu", "Keep a close-on-exec descriptor"}, "", ""},
        StateCase{"change_folder",
                  {"menu", "Change folder", "menu", "Keep a close-on-exec descriptor", "unload"},
                  "the menu command \"Change folder\"",
                  "the working folder changed from"},
        StateCase{"block_a_signal",
                  {"menu", "Block SIGUSR2"},
                  "the menu command \"Block SIGUSR2\"",
                  "the main thread's signal mask now blocks SIGUSR2"}),
    [](const ::testing::TestParamInfo<StateCase>& state) { return std::string(state.param.name); });

// The other half of child_prints, which only shows that nothing is recorded. This can be a plain
// TEST because the parameterized tests run under the name Commands/StateChange, a different suite.
TEST(StateChange, ThatAChildPrintsStillReachesTheHostsOutput) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture({"menu", "Child prints"}, state_plugin));
    EXPECT_NE(result.out.find("printed by the child\n"), std::string::npos) << result.out;
}

TEST(MainThread, TheTimeACallbackHoldsItIsRecorded) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, with_fixture({"menu", "Hold the main thread", "menu", "Print"}, state_plugin));
    const auto runs = having(result.transcript, field::run, run::menu);
    ASSERT_EQ(runs.size(), 2u) << result.out;
    EXPECT_GE(runs[0][field::seconds].get<double>(), 0.3);
    // The second command runs in the same session, so a time summed over callbacks instead of
    // taken for each one would fail here.
    EXPECT_LT(runs[1][field::seconds].get<double>(), 0.3);
    const int entry_at = position_of(result.transcript, {{field::entry, entry::TzApiPluginInit}});
    // A negative position means no such record; cast to size_t below, it would become a huge
    // index.
    ASSERT_GE(entry_at, 0);
    EXPECT_TRUE(result.transcript[static_cast<std::size_t>(entry_at)][field::seconds].is_number());
}

TEST(Unload, NamesAHandlerLeftPointingIntoTheLibraryAndPutsBackTheDefault) {
    TempFolder folder;
    // No SIGUSR1 is raised: the records say what the host found and did.
    const SimResult result = run_simulator(folder, with_fixture({"menu", "Handle SIGUSR1", "unload"}, state_plugin));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto left = having(result.transcript, field::observed, observed::handler_left_behind);
    ASSERT_EQ(left.size(), 1u) << result.out;
    EXPECT_EQ(left[0][field::signal], "SIGUSR1");
    // The address can no longer be traced to a library, which shows that it was looked up after
    // the plug-in's code had gone.
    EXPECT_NE(left[0][field::handler].get<std::string>().find("in no loaded object"), std::string::npos);
    const std::vector<Json> changes = state_changes(result);
    // Further records are allowed here, unlike in StateChange; only the first, made by the menu
    // command, is judged. The text looked for ends at 0x because the address differs between
    // loads.
    ASSERT_GE(changes.size(), 1u);
    EXPECT_EQ(changes[0][field::where], "the menu command \"Handle SIGUSR1\"");
    EXPECT_NE(changes[0][field::changes][0].get<std::string>().find(
                  "SIGUSR1's disposition changed from the default to a handler at 0x"),
              std::string::npos)
        << changes[0].dump();
}

// The plug-in ends the host's process: the status is the plug-in's, the
// transcript holds every record made before and one that names the ending
// and the plug-in code, and what the plug-in wrote last to standard error
// reaches the host's standard error.
struct EndingCase {
    const char* name;
    const char* label;
    int status;
    // Members that the last record must have with these values; other members of the record are
    // not compared.
    Json ending;
    const char* where_starts;
    const char* last_words;
};

void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }

class Ending : public ::testing::TestWithParam<EndingCase> {};

// The status is only expected, not asserted, so that a wrong one still lets the transcript be
// examined. The 13 menu registrations are those of the fixture plug-in: a command added there
// changes the number.
TEST_P(Ending, IsRecordedBeforeTheProcessGoes) {
    const EndingCase& ending = GetParam();
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture({"menu", ending.label}, state_plugin));
    EXPECT_EQ(result.status, ending.status) << result.out << result.err;
    ASSERT_FALSE(result.transcript.empty()) << result.out;
    // Nothing of what came before is lost: the registrations, the entry.
    EXPECT_EQ(having(result.transcript, field::call, host_call::TzApiMenuFunctionAdd).size(), 13u);
    ASSERT_EQ(having(result.transcript, field::entry, entry::TzApiPluginInit).size(), 1u);
    const Json& last = result.transcript.back();
    // A member missing from the record reads as null and fails the comparison, with the record
    // printed, instead of throwing.
    for (const auto& [key, value] : ending.ending.items()) EXPECT_EQ(last.value(key, Json()), value) << last.dump();
    // rfind from position 0 can match only at the start, so this tests a prefix; the thread's case
    // stops after the bracket because what follows varies.
    EXPECT_EQ(last.value("where", "").rfind(ending.where_starts, 0), 0u) << last.dump();
    EXPECT_NE(result.err.find(ending.last_words), std::string::npos) << result.err;
}

// An exit gives the plug-in's own number, while a signal gives 128 plus the signal's: with SIGABRT
// as 6, the abort case expects 134. The call member tells exit from _exit, which ends the process
// without running exit handlers.
INSTANTIATE_TEST_SUITE_P(
    Endings, Ending,
    ::testing::Values(EndingCase{"exit",
                                 "Exit",
                                 3,
                                 {{"observed", "host_ended"}, {"how", "exit"}, {"call", "exit"}, {"exit_status", 3}},
                                 "the menu command \"Exit\"",
                                 "leaving with 3\n"},
                      EndingCase{"abort",
                                 "Abort",
                                 128 + SIGABRT,
                                 {{"observed", "host_ended"}, {"how", "signal"}, {"signal", "SIGABRT"}},
                                 "the menu command \"Abort\"",
                                 "last words before the abort"},
                      EndingCase{"exit_from_a_thread",
                                 "Exit from a thread",
                                 4,
                                 {{"observed", "host_ended"}, {"how", "exit"}, {"call", "_exit"}, {"exit_status", 4}},
                                 "a thread of the plug-in (",
                                 ""}),
    [](const ::testing::TestParamInfo<EndingCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sim_test
