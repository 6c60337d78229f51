// The settings files and the settings window: odd things where the two
// settings files belong, and the window's whole exchange with answers from
// the seed, checked against what the host expects of it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "devkit/validate/validate_tests.h"

namespace validate {
namespace {

namespace fs = std::filesystem;

// settings_exchange compares this text, spelling included, with the message box in the transcript.
// It must stay exactly what the plug-in shows, or each refused answer counts as a mismatch.
const std::string folder_refused = "Textures directory must be an exisiting directory";

// The files under the home folder.
std::vector<std::string> files_under(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing: the walk just
    // ends and the list holds what was found so far. Only regular files count, so a bare folder
    // under HOME does not look like a saved file.
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->is_regular_file(error)) files.push_back(entry->path().string());
    }
    return files;
}

// Where the plug-in keeps its preferences: the one file that a save writes
// into an empty home folder. Empty when it wrote none.
std::string find_preferences_path(TestContext& context) {
    Sandbox sandbox(context, "find-preferences", {"--plain", "9"});
    // The answer has the form include:folder. It names Documents because the Sandbox constructor
    // has already created that folder, so the save is not refused for a missing one.
    const Session session =
        simulate(context, sandbox, "a first save of the settings",
                 {"menu", SETTINGS_LABEL, "window-ready", "window-answer", "false:" + sandbox.root() + "/Documents"},
                 60);
    check_host_contract(context, session);
    const std::vector<std::string> files = files_under(sandbox.home());
    // Zero files and two files both fail here, since either leaves no single path to put the odd
    // things at. The empty return makes odd_settings_files leave out its preferences rounds.
    if (!context.check(files.size() == 1, "a save of the settings wrote " + Json(files).dump() +
                                              " under HOME, expected one preferences file")) {
        return "";
    }
    // Only the part below HOME is kept, because each later session has a sandbox of its own and
    // appends this to that sandbox's home.
    const std::string relative = files[0].substr(sandbox.home().size());
    context.details["preferences_file"] = "HOME" + relative;
    return relative;
}

// FOLDER and FIFO put something other than a regular file at the path, while DEEP and BINARY are
// regular files with unusable content. The checks after a save differ along this line.
enum class Odd { FOLDER, FIFO, DEEP, BINARY };

// These texts become part of the session label and so of the failure messages. The one for DEEP
// repeats the number of levels in place_odd, so the two have to change together.
const char* odd_name(Odd odd) {
    switch (odd) {
        case Odd::FOLDER: return "a folder";
        case Odd::FIFO: return "a FIFO";
        case Odd::DEEP: return "a file nested 200000 levels deep";
        case Odd::BINARY: return "a binary file";
    }
    return "";
}

// Clears the path first, whatever is there, and then makes the parent folders, since mkfifo does
// not create them. A failure to clear is ignored, but a failure to create the parents throws.
void place_odd(TestContext& context, Odd odd, const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    fs::create_directories(fs::path(path).parent_path());
    switch (odd) {
        // The inner folder keeps the outer one from being empty, so a plain remove of it fails.
        // odd_settings_files looks for it after the save to see that the folder was left alone.
        case Odd::FOLDER: fs::create_directories(path + "/inside"); break;
        case Odd::FIFO:
            if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed for " + path);
            break;
        case Odd::DEEP: {
            constexpr int levels = 200000;
            std::string text = "<?xml version=\"1.0\"?>\n";
            // Each level takes 3 bytes for the opening tag and 4 for the closing one, so 200000
            // levels make 1400000 bytes. The extra 64 cover the XML line in front.
            text.reserve(levels * 7 + 64);
            for (int level = 0; level < levels; ++level) text += "<a>";
            for (int level = 0; level < levels; ++level) text += "</a>";
            write_whole(path, text);
            break;
        }
        case Odd::BINARY: {
            std::string bytes;
            // The 65536 bytes come from the test's own random source, so the same seed writes the
            // same file again.
            for (int index = 0; index < 64 * 1024; ++index) bytes += static_cast<char>(context.random_between(0, 255));
            write_whole(path, bytes);
            break;
        }
    }
}

// Runs one session for each pair of target and odd thing, eight in all, or four when the
// preferences path is unknown. Each session opens the window, saves, opens it again to read the
// values back, and then renders, so that both reading and writing meet the odd file.
void odd_settings_files(TestContext& context) {
    const std::string preferences = find_preferences_path(context);
    struct Target {
        const char* name;
        bool renderer_settings;
    };
    const Target targets[] = {{"the preferences file", false}, {"the renderer's settings file", true}};
    int sessions = 0;
    for (const Target& target : targets) {
        if (!target.renderer_settings && preferences.empty()) continue;
        for (const Odd odd : {Odd::FOLDER, Odd::FIFO, Odd::DEEP, Odd::BINARY}) {
            Sandbox sandbox(context, "odd-" + std::to_string(++sessions), {"--plain", "9"});
            fs::create_directories(sandbox.textures_default());
            const std::string out = sandbox.root() + "/out";
            fs::create_directories(out);
            const std::string path = target.renderer_settings
                                         ? sandbox.root() + "/Library/Application Support/Vantaro9/VT9Settings.xml"
                                         : sandbox.home() + preferences;
            place_odd(context, odd, path);
            const std::string label = std::string(odd_name(odd)) + " at " + target.name;
            // The saved include value is "true" because the value without anything stored is
            // "false": the second opening then shows whether the save was kept. The empty answer
            // closes the second window without saving.
            const Session session =
                simulate(context, sandbox, label,
                         {"--no-reap", "menu", SETTINGS_LABEL, "window-ready", "window-answer", "true:" + out, "menu",
                          SETTINGS_LABEL, "window-ready", "window-answer", "", "menu", RENDER_LABEL, "wait-jobs", "60"},
                         60);
            const std::string in = " (" + label + ")";
            // Opening a FIFO for reading blocks until a writer comes, so a hang is a likely way to
            // fail here. The transcript of such a session is incomplete, so the other checks are
            // left out and the next odd thing is tried.
            if (session.run.timed_out) {
                context.fail("the host hung: the session did not end within 60 s" + in);
                continue;
            }
            // A false result ends the whole test and not just this round, so the later
            // combinations do not run and odd_files is not recorded.
            if (!check_render_session(context, session, {}, 1)) return;
            const Json* entry = session.entry();
            context.check(entry && entry->value("result", -1) == 1, "TzApiPluginInit did not accept the host" + in);

            // When the renderer's own file is the odd one, no default folder can be read from it,
            // so the page is expected to get "false:" with nothing after it. With an odd
            // preferences file the sandbox's default folder still applies.
            const std::string textures_default = target.renderer_settings ? "" : sandbox.textures_default();
            std::vector<std::string> sent;
            for (const Json& call : session.calls("TzApiWndHTMLMessageSend")) sent.push_back(call.value("text", ""));
            // One message is expected for each of the two window openings. The check also guards
            // the uses of sent[0] and sent[1] below.
            if (!context.check(sent.size() == 2, "the page got " + Json(sent).dump() + in)) continue;
            context.check(sent[0] == "false:" + textures_default,
                          "the values message was " + json_quoted(sent[0]) + ", expected " +
                              json_quoted("false:" + textures_default) + " (nothing readable stored)" + in);
            const std::string saved = "true:" + out;
            // The save has to hold in these cases: either the preferences path is untouched and
            // only the renderer's file is odd, or the path holds a regular file that a save can
            // overwrite.
            if (target.renderer_settings || odd == Odd::DEEP || odd == Odd::BINARY) {
                context.check(sent[1] == saved, "after a save the values message was " + json_quoted(sent[1]) +
                                                    ", expected " + json_quoted(saved) + in);
            } else if (odd == Odd::FOLDER) {
                // A folder cannot be overwritten by a file, so the second opening has to show the
                // same values as the first.
                context.check(sent[1] == sent[0],
                              "a save onto a folder changed the values to " + json_quoted(sent[1]) + in);
                context.check(is_folder(path + "/inside"), "a save onto a folder harmed the folder" + in);
            } else {
                // Both outcomes are accepted for a FIFO: the save may be lost or may replace it.
                // Any third value fails.
                context.check(sent[1] == sent[0] || sent[1] == saved,
                              "after a save onto a FIFO the values message was " + json_quoted(sent[1]) + in);
            }
        }
    }
    context.details["odd_files"] = sessions;
}

// The settings window's exchange, as the host sees it: one text per event,
// in order.
std::vector<std::string> window_events(const Session& session) {
    // Transcript order is kept, and records of other calls and runs add nothing. The texts must
    // match word for word those that settings_exchange builds, so a change of wording here needs
    // the same change there.
    std::vector<std::string> events;
    for (const Json& record : session.transcript) {
        const std::string call = record.value("call", "");
        const std::string run = record.value("run", "");
        if (call == "TzApiWndHTMLCreateUrl") events.push_back("window opened");
        if (call == "TzApiWndHTMLMessageSend") events.push_back("page got " + json_quoted(record.value("text", "")));
        if (call == "TzApiWndMessageBox") events.push_back("message box " + json_quoted(record.value("text", "")));
        if (call == "TzApiWndHTMLClose") events.push_back("window closed");
        if (run == "window_event") {
            events.push_back((record.value("event_kind", 0) == 4 ? "page ready returned " : "answer returned ") +
                             record.value("result", Json()).dump());
        }
    }
    return events;
}

// Builds two lists side by side: the actions for the host and the events they should cause, worked
// out from a small model made of open, stored_include and stored_folder. Only then does one
// session play all the actions, and the two event lists are compared.
void settings_exchange(TestContext& context) {
    Sandbox sandbox(context, "exchange", {"--plain", "9"});
    // The default folder is not created: it is accepted all the same.
    const std::string textures_default = sandbox.textures_default();
    const std::string root = sandbox.root();
    const std::vector<std::string> folders = {root + "/out-1", root + "/out:colon", root + "/out-2/deeper",
                                              root + "/with space"};
    for (const auto& folder : folders) fs::create_directories(folder);
    const std::vector<std::string> includes = {"true", "false", "", "yes", "a&b<c>\"d'"};

    const int steps = scaled(context, 12, 150);
    std::vector<std::string> actions;
    std::vector<std::string> expected;
    bool open = false;
    std::string stored_include, stored_folder;
    bool stored = false;
    // What the page should get in the model's present state. An empty include part reads back as
    // "false": after the answer ":R/out-1" the page gets "false:R/out-1".
    auto values = [&] {
        return (stored_include.empty() ? std::string("false") : stored_include) + ":" +
               (stored_folder.empty() ? textures_default : stored_folder);
    };
    auto pick = [&](const std::vector<std::string>& from) {
        return from[static_cast<std::size_t>(context.random_between(0, static_cast<int>(from.size()) - 1))];
    };
    for (int step = 0; step < steps; ++step) {
        // Answers make sense only for an open window, so a step that finds it closed does nothing
        // but open it. The values shown then prove what the previous answers stored.
        if (!open) {
            actions.insert(actions.end(), {"menu", SETTINGS_LABEL, "window-ready"});
            expected.insert(expected.end(),
                            {"window opened", "page got " + json_quoted(values()), "page ready returned 0"});
            open = true;
            continue;
        }
        const int kind = context.random_between(0, 9);
        // A second ready event in an open window sends the values again and changes nothing in the
        // model.
        if (kind == 9) {
            actions.push_back("window-ready");
            expected.insert(expected.end(), {"page got " + json_quoted(values()), "page ready returned 0"});
            continue;
        }
        std::string answer;
        bool accepted = true;
        switch (kind) {
            case 0: answer = ""; break;
            case 1: answer = pick(includes) + ":" + pick(folders); break;
            case 2:
                // The step number gives a name that is never created, so the folder is missing and
                // the answer has to be refused.
                answer = pick(includes) + ":" + root + "/missing-" + std::to_string(step);
                accepted = false;
                break;
            case 3: answer = pick(includes) + ":" + textures_default; break;
            case 4: answer = root + "/out-1"; break;  // no ":": both parts are the whole text
            case 5: {
                answer = "\x01";
                for (int length = context.random_between(1, 40); length > 0; --length) {
                    // Zero is left out because the answer travels as a command-line argument,
                    // which ends at the first zero byte.
                    int byte = context.random_between(1, 255);
                    if (byte == '/') byte = 'x';
                    answer += static_cast<char>(byte);
                }
                // The folder part never exists: it holds no "/" and starts with \x01 after any ":".
                const std::size_t colon = answer.find(':');
                // For example "\x01ab:cd" becomes "\x01ab:\x01cd". Without this the part after the
                // colon could be empty or an ordinary name.
                if (colon != std::string::npos) answer.insert(colon + 1, "\x01");
                accepted = false;
                break;
            }
            case 6:
                answer = pick(includes) + ":";
                accepted = false;  // an empty folder, and the default is not empty
                break;
            case 7: answer = pick(includes) + ":" + pick(folders) + "/"; break;
            default: answer = pick(includes) + ":" + root + "/out:colon"; break;
        }
        actions.insert(actions.end(), {"window-answer", answer});
        if (answer.empty()) {
            expected.insert(expected.end(), {"window closed", "answer returned 0"});
            open = false;
        } else if (!accepted) {
            // A refusal keeps the window open and the stored values as they were, so neither open
            // nor the model changes here.
            expected.insert(expected.end(), {"message box " + json_quoted(folder_refused), "answer returned 1"});
        } else {
            // Only the first colon separates the parts: "true:R/out:colon" stores "true" and
            // "R/out:colon". An answer without a colon is stored as both parts, so "R/out-1" reads
            // back as "R/out-1:R/out-1".
            const std::size_t colon = answer.find(':');
            stored_include = colon == std::string::npos ? answer : answer.substr(0, colon);
            stored_folder = colon == std::string::npos ? answer : answer.substr(colon + 1);
            stored = true;
            expected.insert(expected.end(), {"window closed", "answer returned 0"});
            open = false;
        }
    }
    // The values as they were stored last, read back once more.
    if (open) {
        // The window has to be closed before the final opening, and the empty answer does it
        // without storing anything.
        actions.insert(actions.end(), {"window-answer", ""});
        expected.insert(expected.end(), {"window closed", "answer returned 0"});
    }
    actions.insert(actions.end(), {"menu", SETTINGS_LABEL, "window-ready", "window-answer", ""});
    expected.insert(expected.end(), {"window opened", "page got " + json_quoted(values()), "page ready returned 0",
                                     "window closed", "answer returned 0"});

    const Session session = simulate(context, sandbox, "the settings window's exchange", actions, 120);
    check_host_contract(context, session);
    const std::vector<std::string> got = window_events(session);
    std::size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same]) ++same;
    // same is the index of the first difference, or the shorter length when one list is the start
    // of the other. With same at 5 the message speaks of event 6 and shows events 3 to 5 before
    // it.
    if (same < got.size() || same < expected.size()) {
        std::string around;
        for (std::size_t index = same >= 3 ? same - 3 : 0; index < same; ++index) around += "\n      " + got[index];
        context.fail("event " + std::to_string(same + 1) + " of the exchange was " +
                     (same < got.size() ? got[same] : std::string("missing")) + ", expected " +
                     (same < expected.size() ? expected[same] : std::string("nothing more")) + "; before it:" + around);
        return;
    }
    // Looks only at whether a file exists, in both directions. What was stored has already been
    // compared through the last opening of the window.
    context.check(stored == !files_under(sandbox.home()).empty(),
                  stored ? "values were saved, but no preferences file exists"
                         : "nothing was saved, but a preferences file was written");
    context.details["steps"] = steps;
    context.details["window_events"] = got.size();
    context.details["answers"] = std::count(actions.begin(), actions.end(), "window-answer");
}

}  // namespace

// By the runner's header a test's seed comes from the run's seed and the test's name, so renaming
// a test changes the bytes and answers it draws.
void add_settings_tests(std::vector<TestCase>& tests) {
    tests.push_back({"odd-settings-files",
                     "a folder, a FIFO, a deep file and a binary file at each settings file's path", Suite::VANTARO, 4,
                     400, odd_settings_files});
    tests.push_back({"settings-exchange", "the settings window's whole exchange with random answers from the seed",
                     Suite::VANTARO, 4, 240, settings_exchange});
}

}  // namespace validate
