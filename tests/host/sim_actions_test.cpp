// Actions on the main thread: menu picks, message-box answers, the garment's
// name and the headless settings window.
#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace sim_test {
namespace {

// Each Ask opens two message boxes, so two picks need four answers. Three are given, one of them
// between the picks, and the fourth box falls back to 1.
TEST(Answers, AreGivenInOrderAndThenOne) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "--answer", "5", "--answer", "2",
                                                    "menu", "Ask", "--answer", "3", "menu", "Ask"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto boxes = having(result.transcript, field::call, host_call::TzApiWndMessageBox);
    // The loop below indexes four boxes, so a wrong count has to end the test here.
    ASSERT_EQ(boxes.size(), 4u);
    const int answers[] = {5, 2, 3, 1};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(boxes[i][field::answer], answers[i]) << i;
        EXPECT_EQ(boxes[i][field::main_thread], true) << i;
    }
    // The fixture passes style 1 with its first question and 0 with its second, whose text repeats
    // the answer it got to the first.
    EXPECT_EQ(boxes[0][field::style], 1);
    EXPECT_EQ(boxes[1][field::text], "Second question after 5");

    const auto runs = having(result.transcript, field::run, run::menu);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][field::label], "Ask");
    EXPECT_EQ(runs[0][field::callback_id], 0);
    // The fixture returns ten times the first answer plus the second: 5 * 10 + 2 = 52 here, and 3
    // * 10 + 1 = 31 for the second pick.
    EXPECT_EQ(runs[0][field::result], 52);
    EXPECT_EQ(runs[0][field::main_thread], true);
    EXPECT_EQ(runs[1][field::result], 31);
    // A run's record follows the host calls made inside it.
    const int first_run = position_of(result.transcript, {{field::run, run::menu}});
    EXPECT_GT(first_run, position_of(result.transcript, {{field::text, "Second question after 5"}}));
    // The answer 3 went to the first box of the second pick, so the first run's record has to
    // stand before it.
    EXPECT_LT(first_run, position_of(result.transcript, {{field::answer, 3}}));
    EXPECT_NE(result.out.find("message box, style 1: \"First question\", answered 5"), std::string::npos) << result.out;
}

// One session that must be refused. The reason is compared with the whole of standard error, so a
// second line there fails the case too.
struct RefusedActionCase {
    const char* name;
    std::vector<std::string> arguments;  // after --plugin with the fixture
    std::string reason;                  // the line on standard error
    Json record;                         // what the transcript holds about it; null for nothing
};

class RefusedAction : public ::testing::TestWithParam<RefusedActionCase> {};

// A menu label that is not registered and a window action with no window
// open end the session at once with status 2.
TEST_P(RefusedAction, EndsTheSessionWithStatusTwoAndOneLineReason) {
    const RefusedActionCase& refused = GetParam();
    TempFolder folder;
    std::vector<std::string> arguments = with_fixture(refused.arguments);
    // One more action goes behind the refused one. Had the session gone on, it would have left a
    // garment_changed record; the -1 expected below says that none was found.
    arguments.insert(arguments.end(), {"garment", "Never"});
    const SimResult result = run_simulator(folder, arguments);
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{refused.reason}) << result.err;
    EXPECT_EQ(position_of(result.transcript, {{field::observed, observed::garment_changed}}), -1);
    // Only unload_twice has a null record: for it, the status and the line on standard error are
    // all that is checked.
    if (!refused.record.is_null()) {
        EXPECT_GE(position_of(result.transcript, refused.record), 0) << result.out;
    }
}

// The labels stand in the order in which the fixture registers them, so a command added there must
// be added to both the reason and the record here. A host text containing "refuse" makes the
// fixture's entry function return 0 before it registers anything, hence "none". The window cases
// tell two reasons apart: the plug-in has opened no window so far, or the one it opened is gone.
// The empty window-answer makes the fixture close its window, so "late" finds none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAction,
    ::testing::Values(
        RefusedActionCase{"menu_label_not_registered",
                          {"menu", "Ask", "menu", "Bake"},
                          "tessiva-sim: menu: no command \"Bake\" is registered (registered: \"Ask\", \"Job\", "
                          "\"Slow job\", \"Unregistered job\", \"Render\", \"Failing launch\", \"Write log\", "
                          "\"Window\", \"Measure clock\", \"Endless job\", \"Reaped child\", \"Leaky launch\", "
                          "\"Clean launch\", \"Child swarm\", \"Child waiter\")",
                          {{field::observed, observed::menu_not_found},
                           {field::label, "Bake"},
                           {field::registered,
                            {"Ask", "Job", "Slow job", "Unregistered job", "Render", "Failing launch", "Write log",
                             "Window", "Measure clock", "Endless job", "Reaped child", "Leaky launch", "Clean launch",
                             "Child swarm", "Child waiter"}}}},
        RefusedActionCase{
            "menu_after_a_refusing_entry",
            {"--host-text", "please refuse", "menu", "Ask"},
            "tessiva-sim: menu: no command \"Ask\" is registered (registered: none)",
            {{field::observed, observed::menu_not_found}, {field::label, "Ask"}, {field::registered, Json::array()}}},
        RefusedActionCase{"menu_after_unload",
                          {"unload", "menu", "Ask"},
                          "tessiva-sim: menu: no command \"Ask\" is registered (registered: none)",
                          {{field::observed, observed::menu_not_found}, {field::label, "Ask"}}},
        RefusedActionCase{"window_action_before_any_window",
                          {"window-ready", "menu", "Window"},
                          "tessiva-sim: window-ready: the plug-in opened no window",
                          {{field::observed, observed::no_window}, {field::action, "window-ready"}}},
        RefusedActionCase{"window_action_after_the_plugin_closed_it",
                          {"menu", "Window", "window-answer", "", "window-answer", "late"},
                          "tessiva-sim: window-answer: no window is open",
                          {{field::observed, observed::no_window},
                           {field::action, "window-answer"},
                           {field::reason, "no window is open"}}},
        RefusedActionCase{"window_action_after_unload",
                          {"menu", "Window", "unload", "window-ready"},
                          "tessiva-sim: window-ready: no window is open",
                          {{field::observed, observed::no_window}, {field::action, "window-ready"}}},
        RefusedActionCase{
            "unload_twice", {"unload", "unload"}, "tessiva-sim: unload: the plug-in is not loaded", nullptr}),
    [](const ::testing::TestParamInfo<RefusedActionCase>& param_info) { return std::string(param_info.param.name); });

// Looks at standard output, where the cases above check standard error: the account must carry the
// same reason and then the exit status.
TEST(Menu, TheAccountNamesTheRegisteredLabelsOfAnUnknownOne) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Bake"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find("menu: no command \"Bake\" is registered (registered: \"Ask\", \"Job\""),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("session ended, exit status 2"), std::string::npos) << result.out;
}

// The fixture reads the garment's name while the command runs, and its thread asks for the message
// box 200 ms later. The first job therefore keeps "Skirt" although the garment may have changed by
// then, and wait-jobs keeps the session going until both boxes have been shown.
TEST(Garment, ChangesTheNameForLaterActionsAndKeepsTheGarmentId) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "--garment", "Skirt", "menu", "Job",
                                                    "garment", "Coat", "menu", "Job", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto names = having(result.transcript, field::call, host_call::TzApiGarmentNameGet);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0][field::name], "Skirt");
    EXPECT_EQ(names[1][field::name], "Coat");
    const int changed =
        position_of(result.transcript, {{field::observed, observed::garment_changed}, {field::name, "Coat"}});
    EXPECT_GT(changed, position_of(result.transcript, {{field::name, "Skirt"}}));
    // The call field is needed here: the name "Coat" alone would also match the garment_changed
    // record itself, and the comparison would be of a position with itself.
    EXPECT_LT(changed,
              position_of(result.transcript, {{field::name, "Coat"}, {field::call, host_call::TzApiGarmentNameGet}}));

    // One fixed, non-null garment id everywhere, shown on the account.
    const Json garment_id = names[0][field::garment_id];
    // Checked before the number is read as unsigned 64-bit, which would raise an error for a value
    // that is no number.
    ASSERT_TRUE(garment_id.is_number_unsigned());
    EXPECT_NE(garment_id.get<std::uint64_t>(), 0u);
    EXPECT_EQ(names[1][field::garment_id], garment_id);
    for (const auto& run : having(result.transcript, field::run, run::menu))
        EXPECT_EQ(run[field::garment_id], garment_id);
    char shown[40];
    // The transcript holds the id as a number and the account shows it in hexadecimal. The longest
    // text is 14 characters of prefix, 16 digits and the final null, 31 bytes, so 40 are enough.
    std::snprintf(shown, sizeof shown, "garment id: 0x%llx",
                  static_cast<unsigned long long>(garment_id.get<std::uint64_t>()));
    EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;

    const auto boxes = having(result.transcript, field::call, host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 2u);
    std::vector<std::string> texts{boxes[0][field::text], boxes[1][field::text]};
    // Each job asks from a thread of its own, so the order of the two boxes is not fixed. Sorting
    // puts "Coat" before "Skirt" either way.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"job done for Coat", "job done for Skirt"}));
}

// The garment's name holds a lone 0xff byte, which no UTF-8 text can contain. The fixture puts the
// name into the export path, so the byte reaches the transcript twice, through the name and
// through the options.
TEST(Transcript, StaysJsonWhenThePluginsTextsAreNotUtf8) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "--garment", "Sh\xffirt", "menu", "Render"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto names = having(result.transcript, field::call, host_call::TzApiGarmentNameGet);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0][field::name], "Sh\xef\xbf\xbdirt");  // U+FFFD in place of the stray byte
    // Options holding that byte are no JSON text, so the stand-in's exporter refuses them.
    const auto exports = having(result.transcript, field::call, host_call::TzApiRenderExport3DObject);
    ASSERT_EQ(exports.size(), 1u);
    // On any result but 0 the fixture's render returns at once, so this session starts no child
    // and leaves no job behind.
    EXPECT_EQ(exports[0][field::result], -3);
    // The plug-in passed the raw byte; only the transcript's copy of the options shows the
    // replacement character.
    EXPECT_EQ(exports[0][field::options], "{\"path\":\"" + folder.path() + "/Sh\xef\xbf\xbdirt.fbx\"}");
}

// The fixture registers one callback object for both events of its window: callback id 0 for the
// page being ready, event kind 4, and id 1 for a message from the page, kind 2. It answers
// readiness with the garment's name, a text with "got:" and that text, and an empty text by
// closing the window.
TEST(HeadlessWindow, ReadyAndAnswersReachTheNewestWindowsRegistrations) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Window", "window-ready",
                                                    "window-answer", "hello", "window-answer", ""});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& records = result.transcript;
    const int created = position_of(records, {{field::call, host_call::TzApiWndHTMLCreateUrl}});
    ASSERT_GE(created, 0);
    EXPECT_EQ(records[static_cast<std::size_t>(created)][field::page], "/settings.html");
    EXPECT_EQ(records[static_cast<std::size_t>(created)][field::size], Json::array({660, 80}));
    // Taken from the record, so the test does not assume which id the window was given.
    const Json window_id = records[static_cast<std::size_t>(created)][field::window_id];

    // Each search starts at the record found before it, so the positions also prove the order of
    // the events.
    const int ready = position_of(records, {{field::run, run::window_event}, {field::event_kind, 4}}, created);
    ASSERT_GT(ready, created);
    EXPECT_EQ(records[static_cast<std::size_t>(ready)][field::callback_id], 0);
    EXPECT_EQ(records[static_cast<std::size_t>(ready)][field::window_id], window_id);
    EXPECT_EQ(records[static_cast<std::size_t>(ready)][field::main_thread], true);
    // A run is recorded once it has returned, so the host call made inside it stands directly
    // before it. Taking one off is in range because ready is greater than created, which is at
    // least 0. The name is "Shirt" because no --garment was given.
    EXPECT_EQ(records[static_cast<std::size_t>(ready) - 1][field::text], "values:Shirt");

    const int hello =
        position_of(records, {{field::run, run::window_event}, {field::event_kind, 2}, {field::data, "hello"}}, ready);
    ASSERT_GT(hello, ready);
    EXPECT_EQ(records[static_cast<std::size_t>(hello)][field::callback_id], 1);
    // The fixture returns 7 only for a text that is not empty, which shows that the callback's own
    // result reaches the record.
    EXPECT_EQ(records[static_cast<std::size_t>(hello)][field::result], 7);
    EXPECT_EQ(records[static_cast<std::size_t>(hello) - 1][field::text], "got:hello");

    const int closing =
        position_of(records, {{field::run, run::window_event}, {field::event_kind, 2}, {field::data, ""}}, hello);
    ASSERT_GT(closing, hello);
    // For an empty text the fixture sends no message, so the call just before the run's record is
    // the one that closes the window.
    EXPECT_EQ(records[static_cast<std::size_t>(closing) - 1][field::call], host_call::TzApiWndHTMLClose);
}

// The fixture has a single place for its window id, and the second pick overwrites 1 with 2. The
// empty answer goes to the newest window and closes number 2, so window-ready has to fall back to
// number 1.
TEST(HeadlessWindow, ActionsGoToTheNewestWindowThatIsStillOpen) {
    TempFolder folder;
    // The fixture closes the window it opened last; the first stays open.
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Window", "menu", "Window",
                                                    "window-answer", "", "window-ready"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto& records = result.transcript;
    const int closed =
        position_of(records, {{field::call, host_call::TzApiWndHTMLClose}, {field::window_id, 2}, {field::result, 0}});
    ASSERT_GE(closed, 0) << result.out;
    // Searched from the closing onwards, so only a ready event that came after window 2 was gone
    // can count.
    const int ready = position_of(records, {{field::run, run::window_event}, {field::event_kind, 4}}, closed);
    ASSERT_GT(ready, closed) << result.out;
    EXPECT_EQ(records[static_cast<std::size_t>(ready)][field::window_id], 1);
}

}  // namespace
}  // namespace sim_test
