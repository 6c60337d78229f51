// The "Settings" window of the shipped plug-in, driven headless through the
// simulator's window actions inside the sandbox.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/plugin_identity.h"
#include "tests/e2e/e2e_support.h"

namespace {

using e2e::file_exists;
using e2e::Json;
using namespace sim_records;
using e2e::read_file;
using e2e::Session;
using e2e::write_file;

// Compared whole against the recorded message box text, so it has to match the plug-in's string
// letter for letter.
constexpr const char* NOT_A_FOLDER_MESSAGE = "Textures directory must be an exisiting directory";

// Shared base of the tests here. A test first lays out the sandbox, then runs a scripted session
// with simulate(), and finally reads the recorded host calls and the files left under root.
class SettingsE2eTest : public e2e::SandboxTest {
protected:
    // Renderer 9, whose own settings give the default folder <root>/docs/Tessiva
    // (not created: the default is accepted whether or not it exists).
    void lay_out_renderer() {
        lay_out({"--plain", "9", "--renderer-settings", renderer_settings_with_textures_default(root + "/docs")});
    }

    // The plug-in appends /Tessiva to the renderer's textures_default: with <root>/docs in the
    // settings file, the window is expected to offer <root>/docs/Tessiva.
    std::string default_folder() const { return root + "/docs/Tessiva"; }
    // The file name is joined to the path by literal concatenation, so the macro has to expand to
    // a string literal.
    std::string preferences_path() const { return root + "/home/Library/Preferences/" VT_PREFERENCES_FILE_NAME; }

    // The window events' runs, in order: event kind and result.
    static std::vector<std::pair<int, int>> event_runs(const Session& session) {
        // Pairs keep the transcript's order, so a comparison with an expected list checks the
        // number of runs and their sequence as well as their results.
        std::vector<std::pair<int, int>> runs;
        for (const Json& record : session.transcript) {
            // The empty default lets records that have no run field be skipped like those of
            // another kind.
            if (record.value(field::run, "") != "window_event") continue;
            // A non-fatal check is needed here: the ASSERT macros return without a value and
            // cannot be used in a function that returns a vector.
            EXPECT_TRUE(record[field::main_thread].get<bool>());
            runs.emplace_back(record[field::event_kind].get<int>(), record[field::result].get<int>());
        }
        return runs;
    }

    // Gives the texts in call order. An empty vector means that no box was shown, which the tests
    // use as proof that nothing was refused or asked.
    static std::vector<std::string> message_box_texts(const Session& session) {
        std::vector<std::string> texts;
        for (const Json& call : session.calls(host_call::TzApiWndMessageBox)) texts.push_back(call[field::text]);
        return texts;
    }
};

TEST_F(SettingsE2eTest, OpeningCreatesTheWindowAndRegistersBothEvents) {
    lay_out_renderer();
    // The arguments are a script played in order. "menu" and "window-answer" each take the next
    // argument as their value, while "window-ready" stands alone.
    const Session session = simulate({"menu", "Settings"});
    ASSERT_EQ(session.exit_status, 0) << session.account;

    const auto created = session.calls(host_call::TzApiWndHTMLCreateUrl);
    // Fatal, because the lines below index created[0], which would be out of range if no window
    // had been created.
    ASSERT_EQ(created.size(), 1u) << session.account;
    EXPECT_EQ(created[0][field::page], "/settings.html");
    EXPECT_EQ(created[0][field::title], "Vantaro Settings");
    // The options are compared as text, not as parsed JSON, so a change in spacing or key order
    // fails here too.
    EXPECT_EQ(created[0][field::options],
              R"({"allow_resize": false,"enable_maximize": false,"enable_minimize": false})");
    EXPECT_EQ(created[0][field::size], Json::array({660, 80}));
    EXPECT_EQ(created[0][field::minimum_size], Json::array({500, 200}));

    const auto registered = session.calls(host_call::TzApiWndHTMLEventRegister);
    ASSERT_EQ(registered.size(), 2u) << session.account;
    // Kind 4 goes with callback 0 and kind 2 with callback 1. In the sessions below,
    // "window-ready" leads to the kind 4 run and "window-answer" to the kind 2 run.
    EXPECT_EQ(registered[0][field::event_kind], 4);
    EXPECT_EQ(registered[0][field::callback_id], 0);
    EXPECT_EQ(registered[1][field::event_kind], 2);
    EXPECT_EQ(registered[1][field::callback_id], 1);
    // Both registrations must name the window just created, otherwise its events would not reach
    // the callbacks.
    for (const Json& registration : registered) EXPECT_EQ(registration[field::window_id], created[0][field::window_id]);
}

// The renderer's own settings file of hundreds of entries, or of megabytes,
// gives the window its default folder as a small one does.
struct RendererSettingsCase {
    const char* name;
    // A function pointer rather than a string, so the text, 22 MB in one case, is built when the
    // test runs and not when the cases are registered. Lambdas without captures convert to it.
    std::string (*filler)();
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const RendererSettingsCase& c, std::ostream* out) { *out << c.name; }
};

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t copy = 0; copy < count; ++copy) text += piece;
    return text;
}

class RendererSettingsE2eTest : public SettingsE2eTest, public ::testing::WithParamInterface<RendererSettingsCase> {};

TEST_P(RendererSettingsE2eTest, GiveTheWindowItsDefaultFolder) {
    const std::string settings = root + "/VT9Settings.xml";
    const std::string folders = "<folders><textures_default>" + root + "/docs</textures_default></folders>";
    // The size of the filler alone decides where the folder goes: above 1,048,576 bytes it comes
    // first, otherwise last. The 300 KiB case, about 307,200 bytes, therefore still has it last.
    const std::string filler = GetParam().filler();
    // The folder first in the largest file, last in the others.
    write_file(settings, filler.size() > (1u << 20) ? "<settings>" + folders + filler + "</settings>"
                                                    : "<settings>" + filler + folders + "</settings>");
    // Lays out the sandbox directly instead of through lay_out_renderer(), because the renderer
    // must be given the settings file written above.
    lay_out({"--plain", "9", "--renderer-settings", settings});
    const Session session = simulate({"menu", "Settings", "window-ready"});
    ASSERT_EQ(session.exit_status, 0) << session.account;
    const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
    ASSERT_EQ(sent.size(), 1u) << session.account;
    // The message is the avatar flag, a colon and the folder. No preferences were stored, so the
    // flag is "false" and the folder comes from the renderer's settings.
    EXPECT_EQ(sent[0][field::text], "false:" + default_folder());
}

// The last argument turns each case's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, RendererSettingsE2eTest,
    ::testing::Values(
        RendererSettingsCase{"1100_elements", [] { return repeated("<e/>", 1100); }},
        RendererSettingsCase{"400_entries",
                             [] { return repeated("<entry key=\"some.key\" value=\"a value\"/>", 400); }},
        RendererSettingsCase{"300_KiB_in_7_elements", [] { return "<a>" + std::string(300 * 1024, 'x') + "</a>"; }},
        RendererSettingsCase{"400000_elements_in_22_MB",
                             [] {
                                 // One entry is 55 characters, so 400,000 of them make 22,000,000
                                 // bytes. This is the one case beyond the limit that puts the
                                 // folder first.
                                 return repeated("<entry key=\"renderer.some.setting\" value=\"some value\"/>", 400000);
                             }}),
    [](const ::testing::TestParamInfo<RendererSettingsCase>& file) { return std::string(file.param.name); });

// One answer to the window after its values were sent.
struct AnswerCase {
    const char* name;
    // Takes root because the sandbox's path is not known when the cases are registered.
    std::string (*answer)(const std::string& root);
    // What the kind 2 run returns: 0 when the window closes, 1 when the folder is refused and the
    // window stays open.
    int result;
    bool saved;  // the preferences file holds the answer's values
    const char* saved_avatar;
    // May be null when saved is false, since the test calls it only for a saved answer.
    std::string (*saved_folder)(const std::string& root);
};

void PrintTo(const AnswerCase& answer_case, std::ostream* out) { *out << answer_case.name; }

class SettingsAnswerE2eTest : public SettingsE2eTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SettingsAnswerE2eTest, ChecksTheFolderThenSavesAndClosesOrKeepsTheWindowOpen) {
    const AnswerCase& answer_case = GetParam();
    lay_out_renderer();
    // The file inside is there to make the folder exist; its content does not matter.
    write_file(root + "/existing/.keep", "");
    const std::string answer = answer_case.answer(root);
    const Session session = simulate({"menu", "Settings", "window-ready", "window-answer", answer});
    ASSERT_EQ(session.exit_status, 0) << session.account;

    // Nothing stored yet: the page is told "false" and the default folder.
    const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
    ASSERT_EQ(sent.size(), 1u) << session.account;
    EXPECT_EQ(sent[0][field::text], "false:" + default_folder());

    // For the missing folder this is {4, 0} then {2, 1}: the page is served normally and the
    // answer is refused.
    const std::vector<std::pair<int, int>> expected_runs = {{4, 0}, {2, answer_case.result}};
    EXPECT_EQ(event_runs(session), expected_runs) << session.account;

    // Refusal is read from the expected result, so one number in the case drives both the message
    // box check and the close check.
    const bool rejected = answer_case.result == 1;
    EXPECT_EQ(message_box_texts(session),
              rejected ? std::vector<std::string>{NOT_A_FOLDER_MESSAGE} : std::vector<std::string>{});
    EXPECT_EQ(session.calls(host_call::TzApiWndHTMLClose).size(), rejected ? 0u : 1u) << session.account;

    // Checked in both directions: an empty or refused answer must not leave a preferences file
    // behind, as none existed before the session.
    EXPECT_EQ(file_exists(preferences_path()), answer_case.saved);
    if (answer_case.saved) {
        const std::string stored = read_file(preferences_path());
        EXPECT_NE(stored.find(std::string("<IncludeAvatar>") + answer_case.saved_avatar + "</IncludeAvatar>"),
                  std::string::npos)
            << stored;
        EXPECT_NE(stored.find("<TexturesDir>" + answer_case.saved_folder(root) + "</TexturesDir>"), std::string::npos)
            << stored;
    }
}

// The last two cases differ in why a folder that does not exist matters: /no/such/folder is
// refused, while <root>/docs/Tessiva is accepted because it equals the default.
INSTANTIATE_TEST_SUITE_P(
    Answers, SettingsAnswerE2eTest,
    ::testing::Values(
        AnswerCase{"empty_answer_closes_without_saving", [](const std::string&) { return std::string(); }, 0, false, "",
                   nullptr},
        AnswerCase{"existing_folder_is_saved", [](const std::string& root) { return "true:" + root + "/existing"; }, 0,
                   true, "true", [](const std::string& root) { return root + "/existing"; }},
        AnswerCase{"missing_folder_is_refused", [](const std::string&) { return std::string("false:/no/such/folder"); },
                   1, false, "", nullptr},
        AnswerCase{"default_folder_is_saved_though_missing",
                   [](const std::string& root) { return "false:" + root + "/docs/Tessiva"; }, 0, true, "false",
                   [](const std::string& root) { return root + "/docs/Tessiva"; }}),
    [](const ::testing::TestParamInfo<AnswerCase>& answer) { return std::string(answer.param.name); });

TEST_F(SettingsE2eTest, ACorrectedFolderSavesAfterARefusal) {
    lay_out_renderer();
    write_file(root + "/existing/.keep", "");
    // The second answer follows without another "menu" or "window-ready", so it goes to the window
    // that the refusal left open.
    const Session session = simulate({"menu", "Settings", "window-ready", "window-answer", "true:/no/such/folder",
                                      "window-answer", "true:" + root + "/existing"});
    ASSERT_EQ(session.exit_status, 0) << session.account;
    // One page-ready run, then the refusal (1), then the accepted answer (0).
    const std::vector<std::pair<int, int>> expected_runs = {{4, 0}, {2, 1}, {2, 0}};
    EXPECT_EQ(event_runs(session), expected_runs) << session.account;
    // The single close belongs to the accepted answer; a second one would mean that the refusal
    // had closed the window too.
    EXPECT_EQ(session.calls(host_call::TzApiWndHTMLClose).size(), 1u);
    EXPECT_NE(read_file(preferences_path()).find("<TexturesDir>" + root + "/existing</TexturesDir>"),
              std::string::npos);
}

// A folder whose name has blanks that TinyXML's reading would condense (two
// in a row, one at the start, one at the end) is saved through the window,
// shown again as it was, and the next render exports into it without any
// question.
TEST_F(SettingsE2eTest, AFolderWithBlankRunsComesBackAsItWasSaved) {
    lay_out_renderer();
    // The rounds share one sandbox, so preferences saved in one round are there in the next. That
    // makes the first message of a session depend on the round, and only the second is checked
    // below.
    for (const std::string name : {"My  Textures", " leading", "trailing "}) {
        SCOPED_TRACE(name);
        const std::string folder = root + "/" + name;
        write_file(folder + "/.keep", "");
        // Saves the folder, reopens the window to see what was stored, closes it with an empty
        // answer that saves nothing, then renders.
        const Session session =
            simulate({"menu", "Settings", "window-ready", "window-answer", "true:" + folder, "menu", "Settings",
                      "window-ready", "window-answer", "", "menu", e2e::RENDER_COMMAND});
        ASSERT_EQ(session.exit_status, 0) << session.account;
        const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
        ASSERT_EQ(sent.size(), 2u) << session.account;
        // sent[1] comes from the second opening, so it shows the folder after a full trip through
        // the preferences file, blanks included.
        EXPECT_EQ(sent[1][field::text], "true:" + folder);
        // Covers the whole session: neither the window nor the render may have shown a box.
        EXPECT_TRUE(message_box_texts(session).empty()) << session.account;
        EXPECT_EQ(session.exported_path(), folder + "/Shirt.fbx");
    }
}

TEST_F(SettingsE2eTest, OpeningTwiceSendsAndClosesThroughTheSecondWindowOnly) {
    lay_out_renderer();
    // Stored values make the expected message start with "true:", unlike the "false:" sent when
    // nothing is stored.
    store_settings("true", default_folder());
    // Both windows are opened before the one "window-ready", so the events arrive while two
    // windows have been created.
    const Session session = simulate({"menu", "Settings", "menu", "Settings", "window-ready", "window-answer", ""});
    ASSERT_EQ(session.exit_status, 0) << session.account;

    const auto created = session.calls(host_call::TzApiWndHTMLCreateUrl);
    ASSERT_EQ(created.size(), 2u) << session.account;
    const Json second = created[1][field::window_id];
    // If the two ids were equal, the checks below could not tell which window was used.
    ASSERT_NE(created[0][field::window_id], second);

    const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
    ASSERT_EQ(sent.size(), 1u) << session.account;
    EXPECT_EQ(sent[0][field::window_id], second);
    EXPECT_EQ(sent[0][field::text], "true:" + default_folder());
    const auto closed = session.calls(host_call::TzApiWndHTMLClose);
    ASSERT_EQ(closed.size(), 1u) << session.account;
    EXPECT_EQ(closed[0][field::window_id], second);
}

}  // namespace

// The shipped plug-in with a preferences file of many other children of its
// root (2,000 entries): the window shows the stored values, and its save
// keeps every entry; one element of 30,000 attributes (beyond what TinyXML
// may take on the host's thread) reads as nothing stored, and the save keeps
// it aside and starts afresh.
TEST_F(SettingsE2eTest, AFileOfManyEntriesIsShownAndSavedWhole) {
    lay_out_renderer();
    // Two different folders, so the value shown from the file cannot be confused with the one
    // saved by the answer.
    write_file(root + "/stored/.keep", "");
    write_file(root + "/existing/.keep", "");
    std::string entries;
    for (int entry = 0; entry < 2000; ++entry) entries += "<entry key='k" + std::to_string(entry) + "' value='v'/>";
    write_file(preferences_path(), "<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>" + root +
                                       "/stored</TexturesDir>" + entries + "</r>");
    const Session session =
        simulate({"menu", "Settings", "window-ready", "window-answer", "false:" + root + "/existing"});
    ASSERT_EQ(session.exit_status, 0) << session.account;
    const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
    ASSERT_EQ(sent.size(), 1u) << session.account;
    EXPECT_EQ(sent[0][field::text], "true:" + root + "/stored");
    const std::string stored = read_file(preferences_path());
    EXPECT_NE(stored.find("<TexturesDir>" + root + "/existing</TexturesDir>"), std::string::npos) << stored;
    std::size_t kept = 0;
    // The search text stops before the quote mark, so entries count whether the saved file uses
    // single or double quotes. Starting again at at + 1 moves past the match just counted.
    for (auto at = stored.find("<entry key="); at != std::string::npos; at = stored.find("<entry key=", at + 1)) ++kept;
    EXPECT_EQ(kept, 2000u);
    // The file was readable, so it must be updated in place and not set aside as in the next test.
    EXPECT_FALSE(file_exists(preferences_path() + ".unreadable"));
}

TEST_F(SettingsE2eTest, OneElementOfThirtyThousandAttributesReadsAsNothingStored) {
    lay_out_renderer();
    write_file(root + "/existing/.keep", "");
    std::string element = "<e";
    // Each attribute gets its own name, a0 to a29999, so the element has no duplicates and its
    // size is what sets it apart.
    for (int attribute = 0; attribute < 30000; ++attribute) element += " a" + std::to_string(attribute) + "=''";
    // The stored flag is true, so the "false:" expected below shows that nothing of this file was
    // used.
    const std::string bytes = "<r><IncludeAvatar>true</IncludeAvatar>" + element + "/></r>";
    write_file(preferences_path(), bytes);
    const Session session =
        simulate({"menu", "Settings", "window-ready", "window-answer", "true:" + root + "/existing"});
    ASSERT_EQ(session.exit_status, 0) << session.account;
    const auto sent = session.calls(host_call::TzApiWndHTMLMessageSend);
    ASSERT_EQ(sent.size(), 1u) << session.account;
    EXPECT_EQ(sent[0][field::text], "false:" + default_folder());
    // The copy set aside must equal the original byte for byte. Comparing inside EXPECT_TRUE keeps
    // a failure from printing both texts, each of nearly 290,000 characters.
    EXPECT_TRUE(read_file(preferences_path() + ".unreadable") == bytes);
    EXPECT_NE(read_file(preferences_path()).find("<TexturesDir>" + root + "/existing</TexturesDir>"),
              std::string::npos);
}
