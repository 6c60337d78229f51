// The settings window against the host stand-in. Each case runs in its own
// process, so the settings object is built afresh from the case's HOME and
// renderer installation at the first instance() call.
#include "settings/settings_window.h"

#include <stdexcept>

#include "devkit/host/host_standin.h"
#include "settings/plugin_settings.h"
#include "shell/host_callback.h"
#include "tests/settings/settings_test_support.h"

namespace {

using namespace settings_test;
using host_standin::Json;

// The settings object appends "/Tessiva" to the renderer's textures_default, so "/Users/a/Docs" in
// the renderer's file gives "/Users/a/Docs/Tessiva" as the default folder. The two constants must
// change together. The cases also count on that folder not existing on the machine, because some
// of them tell the default apart from a folder that passes for being there.
const char* const default_folder_base = "/Users/a/Docs";
const char* const default_folder = "/Users/a/Docs/Tessiva";

// A case first calls start_plugin, then opens the window, raises page events on it and compares
// the host's records, the window's state and the preferences file with what it expects. Files that
// the settings object reads while it is being built must be in place before start_plugin; the
// preferences file can be written afterwards.
class SettingsWindow : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        host_standin::reset();
    }

    // Builds the settings object now, with the renderer's default folder
    // (none when empty).
    void start_plugin(const std::string& textures_default = default_folder_base) {
        // Must come before the instance() call below, which builds the object and reads the
        // renderer's file just once. An empty argument installs no renderer at all.
        if (!textures_default.empty()) install_renderer_with_textures_default(textures_default);
        // rfind(home, 0) is 0 only when the path begins with the sandbox's home, so this stops a
        // setup that would write to the preferences of the user running the tests. A failed ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_EQ(PluginSettings::instance().preferences_path().rfind(home, 0), 0u);
        fs::create_directories(preferences_folder());
    }

    std::string preferences_path() const { return PluginSettings::instance().preferences_path(); }

    // Raises the window's event of that kind the way the host does: on the
    // callback object and with the callback id that were registered for it.
    int raise(const host_standin::HtmlWindow& window, int event_kind, const std::string& text = "") {
        // The first event of the kind wins. Its callback gets the id it was registered with, not
        // the event kind: kind 4 arrives as id 0 and kind 2 as id 1.
        for (const auto& [kind, event] : window.events) {
            if (kind == event_kind) return event.callback->run(nullptr, event.callback_id, text.c_str());
        }
        ADD_FAILURE() << "no event of kind " << event_kind << " registered for window " << window.id;
        // Differs from the 0 and 1 that the cases expect of the callback, so a missing
        // registration can't pass for a result.
        return -1;
    }

    // Returns a copy taken just after opening. Its id and events stay usable, but messages and the
    // open flag don't follow later events, so the cases ask host_standin::windows() again for
    // those.
    host_standin::HtmlWindow open_window() {
        EXPECT_EQ(open_settings_window(), 0);
        return host_standin::windows().back();
    }

    // Records of host calls of that name, from the record numbered first on.
    std::vector<Json> calls_named(const std::string& name, std::size_t first = 0) const {
        // Passing the number of records made so far as first leaves out the calls that opening the
        // window made.
        const auto records = host_standin::records();
        std::vector<Json> found;
        for (std::size_t i = first; i < records.size(); ++i) {
            if (records[i].value("call", "") == name) found.push_back(records[i]);
        }
        return found;
    }

    bool window_open(TzApiWindowId id) const {
        for (const auto& window : host_standin::windows()) {
            if (window.id == id) return window.open;
        }
        // An id that the host doesn't know reads as closed too.
        return false;
    }
};

TEST_F(SettingsWindow, OpensThePageAndRegistersBothEventsInOrder) {
    start_plugin();
    EXPECT_EQ(open_settings_window(), 0);
    const auto records = host_standin::records();
    // Fatal, because the lines below index records 0 to 2.
    ASSERT_EQ(records.size(), 3u);
    const Json& create = records[0];
    EXPECT_EQ(create["call"], "TzApiWndHTMLCreateUrl");
    EXPECT_EQ(create["page"], "/settings.html");
    EXPECT_EQ(create["title"], "Vantaro Settings");
    EXPECT_EQ(create["options"], "{\"allow_resize\": false,\"enable_maximize\": false,\"enable_minimize\": false}");
    EXPECT_EQ(create["size"], Json::array({660, 80}));
    EXPECT_EQ(create["minimum_size"], Json::array({500, 200}));
    EXPECT_TRUE(create["main_thread"].get<bool>());
    const auto window_id = create["window_id"].get<TzApiWindowId>();
    EXPECT_EQ(settings_callback.window_id(), window_id);

    // The host is given a pointer to the callback's base class, whose address can differ from that
    // of the whole object, hence the static_cast before the number is taken.
    const auto callback = reinterpret_cast<std::uintptr_t>(static_cast<TzApiCallbackBase*>(&settings_callback));
    // Kind 4 is the event answered with the stored values, kind 2 the one that brings the page's
    // answer. The order of the rows is the order in which they must be registered.
    const struct {
        int event_kind;
        int callback_id;
    } registrations[] = {{4, 0}, {2, 1}};
    for (int i = 0; i < 2; ++i) {
        const Json& record = records[1 + i];
        EXPECT_EQ(record["call"], "TzApiWndHTMLEventRegister");
        EXPECT_EQ(record["window_id"], window_id);
        EXPECT_EQ(record["event_kind"], registrations[i].event_kind);
        EXPECT_EQ(record["callback"], callback);
        EXPECT_EQ(record["callback_id"], registrations[i].callback_id);
    }
}

TEST_F(SettingsWindow, PageReadySendsTheStoredValues) {
    start_plugin();
    // Written after the settings object was built, so the values sent must come from a read at the
    // event. The folder holds a colon itself, which goes out unescaped after the one that
    // separates the two values.
    write_file(preferences_path(),
               "<vantaro_tessiva_settings><IncludeAvatar>true</IncludeAvatar>"
               "<TexturesDir>/Users/a/Out:x</TexturesDir></vantaro_tessiva_settings>");
    const auto window = open_window();
    EXPECT_EQ(raise(window, 4), 0);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"true:/Users/a/Out:x"});
}

TEST_F(SettingsWindow, PageReadyWithoutPreferencesSendsFalseAndTheDefault) {
    start_plugin();
    const auto window = open_window();
    raise(window, 4);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"false:/Users/a/Docs/Tessiva"});
}

TEST_F(SettingsWindow, PageReadyWithoutAnyDefaultSendsAnEmptyFolder) {
    // With no renderer installed there is no default folder; the message keeps its colon with
    // nothing behind it.
    start_plugin("");
    const auto window = open_window();
    raise(window, 4);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"false:"});
}

// An answer and what it does. "{out}" in texts stands for an existing folder.
struct AnswerCase {
    const char* name;
    const char* textures_default;  // of the renderer installation
    const char* answer;
    // What the callback returns: 1 when the folder is rejected, which also calls for one message
    // box, else 0.
    int result;
    bool saved;  // otherwise the file is untouched
    // This and saved_folder are compared only when saved is true; the other cases leave them
    // empty.
    const char* saved_include_avatar;
    const char* saved_folder;
    bool closed;
    // Makes GoogleTest print the case's name instead of the bytes of the struct.
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class WindowAnswer : public SettingsWindow, public ::testing::WithParamInterface<AnswerCase> {
protected:
    // Needs out to be set first. With out at "/t/out", "false:{out}/a:b" becomes
    // "false:/t/out/a:b". Each search starts again from the front, so out must not contain the
    // marker itself.
    std::string expand(std::string text) const {
        const std::string marker = "{out}";
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker))
            text.replace(at, marker.size(), out);
        return text;
    }
    std::string out;
};

TEST_P(WindowAnswer, ChecksTheFolderSavesAndCloses) {
    const AnswerCase& c = GetParam();
    start_plugin(c.textures_default);
    out = make_folder("out");
    // The existing folder for the case whose path has a colon of its own.
    make_folder("out/a:b");
    // The Other element is unknown to the window; it shows whether a save changes the document in
    // place or writes a new one.
    const std::string before =
        "<vantaro_tessiva_settings><IncludeAvatar>false</IncludeAvatar>"
        "<TexturesDir>/before</TexturesDir><Other>kept</Other></vantaro_tessiva_settings>";
    write_file(preferences_path(), before);

    const auto window = open_window();
    // Counted after opening, so that only calls caused by the answer are checked below.
    const std::size_t answer_calls = host_standin::records().size();
    EXPECT_EQ(raise(window, 2, expand(c.answer)), c.result);

    const auto boxes = calls_named("TzApiWndMessageBox", answer_calls);
    if (c.result == 1) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]["text"], "Textures directory must be an exisiting directory");
        EXPECT_EQ(boxes[0]["style"], 0);
    } else {
        EXPECT_TRUE(boxes.empty());
    }
    if (c.saved) {
        const auto& settings = PluginSettings::instance();
        EXPECT_EQ(settings.read_value("IncludeAvatar"), expand(c.saved_include_avatar));
        EXPECT_EQ(settings.read_value("TexturesDir"), expand(c.saved_folder));
        EXPECT_EQ(settings.read_value("Other"), "kept");
    } else {
        EXPECT_EQ(read_file(preferences_path()), before);
    }
    // The preferences file must be the only entry, whether or not the answer was saved: no
    // temporary file may stay beside it.
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{fs::path(preferences_path()).filename()});
    const auto closes = calls_named("TzApiWndHTMLClose", answer_calls);
    EXPECT_EQ(closes.size(), c.closed ? 1u : 0u);
    for (const auto& close : closes) EXPECT_EQ(close["window_id"], window.id);
    EXPECT_EQ(window_open(window.id), !c.closed);
    EXPECT_TRUE(calls_named("TzApiWndHTMLMessageSend", answer_calls).empty());
}

// The answer splits at its first colon: "false:{out}/a:b" gives "false" and "{out}/a:b". Without a
// colon the whole text serves as both values, and it saves because it names an existing folder.
// The default is compared as text and accepted without existing, so the same path with a slash
// added is rejected as a missing folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowAnswer,
    ::testing::Values(
        AnswerCase{"empty_answer_closes_without_saving", default_folder_base, "", 0, false, "", "", true},
        AnswerCase{"existing_folder_saved", default_folder_base, "true:{out}", 0, true, "true", "{out}", true},
        AnswerCase{"missing_folder_rejected", default_folder_base, "false:/no/such/folder", 1, false, "", "", false},
        AnswerCase{"default_folder_saved_though_missing", default_folder_base, "true:/Users/a/Docs/Tessiva", 0, true,
                   "true", default_folder, true},
        AnswerCase{"default_with_trailing_slash_is_not_the_default", default_folder_base, "true:/Users/a/Docs/Tessiva/",
                   1, false, "", "", false},
        AnswerCase{"empty_folder_is_the_empty_default", "", "true:", 0, true, "true", "", true},
        AnswerCase{"empty_folder_rejected_when_a_default_exists", default_folder_base, "true:", 1, false, "", "",
                   false},
        AnswerCase{"only_the_first_colon_splits", default_folder_base, "false:{out}/a:b", 0, true, "false", "{out}/a:b",
                   true},
        AnswerCase{"no_colon_uses_the_whole_text_for_both", default_folder_base, "{out}", 0, true, "{out}", "{out}",
                   true},
        AnswerCase{"include_avatar_text_stored_unchecked", default_folder_base, "maybe:{out}", 0, true, "maybe",
                   "{out}", true}),
    CaseName());

TEST_F(SettingsWindow, RejectedFolderKeepsTheWindowOpenUntilACorrectedOneSaves) {
    start_plugin();
    const std::string out = make_folder("out");
    host_standin::Settings host;
    host.answers = {2};  // the box's answer does not matter
    host_standin::reset(host);
    const auto window = open_window();
    EXPECT_EQ(raise(window, 2, "true:" + out + "/missing"), 1);
    EXPECT_TRUE(window_open(window.id));
    // start_plugin makes only the folder around the file, so a rejected answer must not have
    // created the file.
    EXPECT_FALSE(fs::exists(preferences_path()));
    EXPECT_EQ(raise(window, 2, "true:" + out), 0);
    EXPECT_FALSE(window_open(window.id));
    EXPECT_EQ(PluginSettings::instance().textures_folder(), out);
    EXPECT_EQ(PluginSettings::instance().include_avatar(), "true");
}

TEST_F(SettingsWindow, SavedValuesAreSentAtTheNextOpening) {
    start_plugin();
    const std::string out = make_folder("out");
    raise(open_window(), 2, "true:" + out);
    const auto second = open_window();
    raise(second, 4);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"true:" + out});
}

// One callback object serves both windows and remembers one window id, which the second opening
// replaces.
TEST_F(SettingsWindow, OpeningTwiceActsOnTheSecondWindowOnly) {
    start_plugin();
    const auto first = open_window();
    const auto second = open_window();
    ASSERT_NE(first.id, second.id);
    raise(first, 4);  // the first window's event still goes to the one object
    // The empty answer comes from the first window, yet closes the second, whose id the object
    // holds.
    raise(first, 2, "");
    const auto windows = host_standin::windows();
    EXPECT_TRUE(windows[0].messages.empty());
    EXPECT_EQ(windows[1].messages, std::vector<std::string>{"false:/Users/a/Docs/Tessiva"});
    EXPECT_TRUE(windows[0].open);
    EXPECT_FALSE(windows[1].open);
}

TEST_F(SettingsWindow, OtherCallbackIdsDoNothing) {
    start_plugin();
    open_window();
    const std::size_t before = host_standin::records().size();
    // 2 and 4 are event kinds, so mixing up kind and id would show here. Taken for an answer,
    // "true:/x" would return 1 or add host calls.
    for (std::int64_t callback_id : {2, -1, 4}) EXPECT_EQ(settings_callback.run(nullptr, callback_id, "true:/x"), 0);
    EXPECT_EQ(host_standin::records().size(), before);
    EXPECT_FALSE(fs::exists(preferences_path()));
}

TEST_F(SettingsWindow, ANullTextReadsAsEmpty) {
    start_plugin();
    // The root element has another name than the one in the cases above and its value is still
    // found; the absent TexturesDir falls back to the default.
    const std::string before = "<r><IncludeAvatar>true</IncludeAvatar></r>";
    write_file(preferences_path(), before);
    const auto window = open_window();
    // Calls the callback directly, since raise passes the text of a std::string, which is never
    // null.
    EXPECT_EQ(settings_callback.run(nullptr, SETTINGS_VALUES_REQUEST_CALLBACK_ID, nullptr), 0);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"true:/Users/a/Docs/Tessiva"});
    // The empty answer: close without saving.
    EXPECT_EQ(settings_callback.run(nullptr, SETTINGS_PAGE_ANSWER_CALLBACK_ID, nullptr), 0);
    EXPECT_FALSE(window_open(window.id));
    EXPECT_EQ(read_file(preferences_path()), before);
}

// Whatever is thrown inside the callback (here by host functions that
// throw) stays there; the callback returns as after a successful event.
TEST_F(SettingsWindow, NothingThrownInsideTheCallbackEscapesIt) {
    start_plugin();
    const std::string out = make_folder("out");
    const auto window = open_window();
    // Set only once the window is open, so that the exceptions hit the page events and not the
    // opening.
    host_standin::set_record_listener([](const Json& record) {
        const std::string call = record.value("call", "");
        if (call == "TzApiWndHTMLMessageSend" || call == "TzApiWndHTMLClose") throw std::runtime_error(call);
    });
    int result = -1;
    EXPECT_NO_THROW(result = raise(window, 4));
    EXPECT_EQ(result, 0);
    EXPECT_NO_THROW(result = raise(window, 2, "true:" + out));
    EXPECT_EQ(result, 0);
    host_standin::set_record_listener(nullptr);
    // The save came before the close that threw.
    EXPECT_EQ(PluginSettings::instance().textures_folder(), out);
}

// The parameter here is a plain enum without the name member that CaseName reads.
std::string kind_name(const ::testing::TestParamInfo<NotAFile>& info) { return name_of(info.param); }

// A folder, a FIFO or a device at the preferences path: the page gets the
// fallbacks at once, and its answer closes the window without touching
// what is there.
class WindowOverNotAFile : public SettingsWindow, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(WindowOverNotAFile, SendsTheFallbacksAndSavesNothing) {
    start_plugin();
    const std::string out = make_folder("out");
    // A device node, where one can be made, goes into top, so the preferences folder gains only
    // the entry at the file's own path.
    make_not_a_file(GetParam(), preferences_path(), top);
    const auto entries_before = folder_entries(preferences_folder());
    const BlockingGuard guard;
    const auto window = open_window();
    int result = -1;
    EXPECT_NO_THROW(result = raise(window, 4));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"false:/Users/a/Docs/Tessiva"});
    // The folder exists, so the answer passes the check and gets as far as the save. That nothing
    // can be saved there shows neither in the result nor in the window, which closes as usual.
    EXPECT_NO_THROW(result = raise(window, 2, "true:" + out));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(window_open(window.id));
    EXPECT_TRUE(still_not_a_file(GetParam(), preferences_path()));
    EXPECT_EQ(folder_entries(preferences_folder()), entries_before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowOverNotAFile,
                         ::testing::Values(NotAFile::FOLDER, NotAFile::FIFO, NotAFile::DEVICE), kind_name);

// The same at the renderer's settings file, read when the plug-in starts:
// there is no default folder then.
class WindowWithRendererSettingsNotAFile : public SettingsWindow, public ::testing::WithParamInterface<NotAFile> {};

TEST_P(WindowWithRendererSettingsNotAFile, SendsAnEmptyDefault) {
    // The same bundle folder that install_renderer makes, so only the kind of the settings file
    // differs from a normal installation.
    fs::create_directories(root + "/Applications/Vantaro9.app/Contents/MacOS");
    make_not_a_file(GetParam(), support_folder(9) + "/VT9Settings.xml", top);
    // Starts before start_plugin, because the renderer's file is read while the settings object is
    // built, and a FIFO without a writer could block there.
    const BlockingGuard guard;
    // The empty argument keeps start_plugin from writing a regular settings file to the path just
    // filled.
    start_plugin("");
    raise(open_window(), 4);
    EXPECT_EQ(host_standin::windows().back().messages, std::vector<std::string>{"false:"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowWithRendererSettingsNotAFile,
                         ::testing::Values(NotAFile::FOLDER, NotAFile::FIFO, NotAFile::DEVICE), kind_name);

}  // namespace
