// The menu commands through the host simulator: every command against every
// renderer behaviour that make-sandbox offers, a quit and an unload while a
// job waits, and many render commands at once.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "devkit/validate/validate_tests.h"

namespace validate {
namespace {

namespace fs = std::filesystem;

// Start of the failure texts compared here: the message boxes of the roads and the request data
// after an unload.
const std::string import_failed = "Import failed with error: ";

// One renderer installation and what the render command must end with.
struct Road {
    // Goes into the session labels, so a failed check tells which road it belongs to.
    std::string name;
    // An empty layout means that no renderer is installed; render_roads also reads it that way
    // when it picks the textures default to expect.
    std::vector<std::string> layout;  // make-sandbox arguments
    std::string message;              // the one message box, empty for none
    // Handed to check_render_session as the number of renderers per export. With the single export
    // of a road, -1 accepts none or one.
    int renderers;                    // renderers started: 1, 0, or -1 for either
    // Decides two things in render_roads: a road that ends at once is held to the five-second
    // limit, and the others get fast_wait_options.
    bool at_once;                     // the job ends within a few seconds
};

// The table pairs each sandbox with the outcome expected of the render command. An empty message
// stands for a confirmed import. The scene_file path becomes part of a behaviour argument, so the
// file has to exist by the time that sandbox is used.
std::vector<Road> roads(const std::string& scene_file) {
    const std::string not_found = import_failed + "VANTARO INSTALLATION NOT FOUND";
    const std::string no_process = import_failed + "CREATE VANTARO PROCESS FAILED";
    const std::string failed = import_failed + "VANTARO IMPORT FAILED";
    // Builds the arguments for one plain 9 installation with a given behaviour: with("never")
    // gives --plain 9 --behaviour 9=never.
    auto with = [](const std::string& mode) {
        return std::vector<std::string>{"--plain", "9", "--behaviour", "9=" + mode};
    };
    return {
        {"no renderer", {}, not_found, 0, true},
        {"confirm", with("confirm"), "", 1, false},
        {"confirm-after:1500", with("confirm-after:1500"), "", 1, false},
        {"confirm, floating 11 beside plain 9", {"--plain", "9", "--floating", "11"}, "", 1, false},
        {"never", with("never"), failed, 1, false},
        {"scene-file", with("scene-file:" + scene_file), "", 1, false},
        {"large-scene:2:3", with("large-scene:2:3"), "", 1, false},
        {"large-scene:1:5 (below the searched levels)", with("large-scene:1:5"), failed, 1, false},
        {"large-scene:0:50000 (too deep to parse)", with("large-scene:0:50000"), failed, 1, false},
        {"unreadable-executable", with("unreadable-executable"), no_process, 0, true},
        {"exec-fails", with("exec-fails"), no_process, -1, true},
        {"exits-at-once", with("exits-at-once"), failed, -1, true},
        {"no-entry-symbol", with("no-entry-symbol"), failed, 1, false},
        {"null-entry", with("null-entry"), failed, 1, false},
        {"null-query-api", with("null-query-api"), failed, 1, false},
        {"select-false", with("select-false"), failed, 1, false},
        {"null-scene", with("null-scene"), failed, 1, false},
    };
}

// The options member is JSON held as text inside the record, so it is parsed a second time, with
// exceptions turned off. Broken text, a missing path and a path that is not a string all come back
// as "", which check_render_session treats as a failed export.
std::string exported_path(const Json& export_call) {
    const Json options = Json::parse(export_call.value("options", ""), nullptr, false);
    if (!options.is_object() || !options.contains("path") || !options["path"].is_string()) return "";
    return options["path"];
}

// The labels that the plug-in registers, in order, from a session that only
// runs the entry.
std::vector<std::string> registered_labels(TestContext& context, const Sandbox& sandbox) {
    const Session session = simulate(context, sandbox, "entry only", {});
    check_host_contract(context, session);
    return session.menu_labels();
}

// Expects a session in which the settings page was answered with an empty string, that is,
// cancelled: one window with exact arguments, two events, one values message, one close and no
// preferences written. An empty textures_default makes the expected message just "false:".
void check_settings_session(TestContext& context, const Session& session, const std::string& textures_default,
                            const std::string& home) {
    const std::string in = " (" + session.label + ")";
    check_host_contract(context, session);
    // A record without a result yields null, which is not equal to 0, so it fails the check like a
    // wrong result.
    for (const Json& run : session.records("run", "menu")) {
        context.check(run.value("result", Json()) == 0,
                      "the Settings command returned " + run.value("result", Json()).dump() + ", expected 0" + in);
    }
    const auto created = session.calls("TzApiWndHTMLCreateUrl");
    // The checks below describe the first window, so they make sense only when there is exactly
    // one.
    if (!context.check(created.size() == 1, "Settings opened " + std::to_string(created.size()) + " windows" + in)) {
        return;
    }
    const Json& window = created[0];
    // The options are compared as text, so another spacing or member order fails as well, while
    // the two sizes are compared as JSON arrays.
    context.check(window.value("page", "") == "/settings.html" && window.value("title", "") == "Vantaro Settings" &&
                      window.value("options", "") ==
                          "{\"allow_resize\": false,\"enable_maximize\": false,\"enable_minimize\": false}" &&
                      window["size"] == Json::array({660, 80}) && window["minimum_size"] == Json::array({500, 200}),
                  "the settings window was opened as " + window.dump() + in);
    // Pairs of event kind and callback id in the order of registration. A missing member becomes
    // -1, which matches neither expected pair, and the same two pairs the other way round fail
    // too.
    std::vector<std::pair<int, std::int64_t>> events;
    for (const Json& call : session.calls("TzApiWndHTMLEventRegister")) {
        events.emplace_back(call.value("event_kind", -1), call.value("callback_id", std::int64_t{-1}));
    }
    context.check(events == std::vector<std::pair<int, std::int64_t>>{{4, 0}, {2, 1}},
                  "the window's events were registered as " + Json(events).dump() + in);
    std::vector<std::string> sent;
    for (const Json& call : session.calls("TzApiWndHTMLMessageSend")) sent.push_back(call.value("text", ""));
    context.check(sent == std::vector<std::string>{"false:" + textures_default},
                  "the page got " + Json(sent).dump() + ", expected the values message " +
                      json_quoted("false:" + textures_default) + in);
    context.check(session.calls("TzApiWndHTMLClose").size() == 1, "an empty answer did not close the window" + in);
    // A folder that does not exist counts as nothing written, and so does an empty one. The
    // error_code overloads report a file system problem without throwing, which would end the
    // whole test.
    std::error_code error;
    const bool written = fs::exists(home + "/Library/Preferences", error) &&
                         !fs::is_empty(home + "/Library/Preferences", error);
    context.check(!written, "a cancelled settings window wrote into " + home + "/Library/Preferences" + in);
}

// Gives every road a sandbox of its own and runs each menu command in a separate simulator
// session: first Render, then Settings, then whatever else the plug-in registered. The expected
// results of Render come from the road, and those of Settings depend only on whether a renderer is
// installed.
void render_roads(TestContext& context) {
    const std::string scene_file = context.folder() + "/scene-with-garment.xml";
    // Written before the loop, since the scene-file road passes this path on to its sandbox.
    write_whole(scene_file,
                "<?xml version=\"1.0\"?>\n<scene><models><group name=\"studio\"><model name=\"Shirt\" "
                "modelset=\"active\"/></group></models></scene>\n");
    std::vector<std::string> labels;
    int index = 0;
    for (const Road& road : roads(scene_file)) {
        Sandbox sandbox(context, "road-" + std::to_string(++index), road.layout);
        fs::create_directories(sandbox.textures_default());
        // The labels are read in the first sandbox, the one without a renderer, and reused for the
        // later roads. If the plug-in registered nothing, the list stays empty and the next road
        // asks again.
        if (labels.empty()) {
            labels = registered_labels(context, sandbox);
            context.check(std::count(labels.begin(), labels.end(), RENDER_LABEL) == 1 &&
                              std::count(labels.begin(), labels.end(), SETTINGS_LABEL) == 1,
                          "the menu commands registered are " + Json(labels).dump());
            context.details["menu_commands"] = labels;
        }
        const bool installed = !road.layout.empty();
        const std::string textures_default = installed ? sandbox.textures_default() : "";

        std::vector<std::string> render = {"--no-reap"};
        const std::vector<std::string> fast = fast_wait_options();
        // The roads that end at once run without the extra load, because their duration is
        // measured below.
        if (!road.at_once) render.insert(render.end(), fast.begin(), fast.end());
        render.insert(render.end(), {"menu", RENDER_LABEL, "wait-jobs", std::to_string(context.seconds(120))});
        const Session rendered = simulate(context, sandbox, "Render to Vantaro, " + road.name, render, 180);
        // A job still running when the wait gave up would keep every later
        // road waiting as long: the test ends here.
        if (!check_render_session(context, rendered,
                                  road.message.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{road.message},
                                  road.renderers)) {
            return;
        }
        if (road.at_once) {
            // The 5.0 s is a fixed figure and does not go through context.seconds as the wait
            // above does.
            for (const Json& ended : rendered.observed("jobs_ended")) {
                context.check(ended.value("seconds", 0.0) <= 5.0, "the job took " + ended["seconds"].dump() +
                                                                      " s to report " + json_quoted(road.message) +
                                                                      ", not at once (" + rendered.label + ")");
            }
        }

        // The empty text after window-answer is the cancelled dialog that check_settings_session
        // expects.
        const Session settings = simulate(context, sandbox, "Settings, " + road.name,
                                          {"menu", SETTINGS_LABEL, "window-ready", "window-answer", ""}, 60);
        check_settings_session(context, settings, textures_default, sandbox.home());

        // What a further command should do is not known here, so only the general rules are
        // checked: host contract, descriptors and zombies. When just the two known labels are
        // registered, the loop runs no session.
        for (const std::string& label : labels) {
            if (label == RENDER_LABEL || label == SETTINGS_LABEL) continue;
            const Session other =
                simulate(context, sandbox, json_quoted(label) + ", " + road.name,
                         {"--no-reap", "menu", label, "wait-jobs", std::to_string(context.seconds(60))}, 90);
            check_host_contract(context, other);
            check_renderer_descriptors(context, other);
            check_no_zombies(context, other);
        }
    }
    // Reached only when no road ended the test early, so index equals the number of rows in the
    // table, 17 at present.
    context.details["roads"] = index;
}

// The identifier that the entry gave the host.
std::string given_identifier(const Session& session) {
    // Takes the first call when there are several, and gives an empty string when there is none.
    const auto given = session.calls("TzApiIdentifierSet");
    return given.empty() ? std::string() : given.front().value("identifier", "");
}

// The renderer is set never to confirm, so the job should still be waiting whenever the host
// quits. Each round picks another moment for the quit.
void quit_during_wait(TestContext& context) {
    // One quit at strictness 1 and eight at strictness 10; strictness 5 gives 1 + 7 * 4 / 9 = 4.
    const int quits = scaled(context, 1, 8);
    Sandbox sandbox(context, "quit", {"--plain", "9", "--behaviour", "9=never"});
    fs::create_directories(sandbox.textures_default());
    for (int quit = 1; quit <= quits; ++quit) {
        // Anywhere in the first polls and pauses of the wait.
        const double wait = context.random_between(2, 25) / 10.0;
        // Streaming writes a wait of 0.7 as 0.7, where std::to_string would give 0.700000 in the
        // arguments and in the session's label.
        std::ostringstream seconds;
        seconds << wait;
        const Session session = simulate(context, sandbox, "quit " + seconds.str() + " s into the wait",
                                         {"--no-reap", "menu", RENDER_LABEL, "wait-jobs", seconds.str(), "quit"}, 60);
        check_host_contract(context, session, {0, 3});
        const auto quit_records = session.observed("quit");
        // The next check reads the first record, so a round without exactly one is reported and
        // left, and the remaining rounds still run.
        if (!context.check(quit_records.size() == 1, "the host never quit (" + session.label + ")")) continue;
        // Shows that the quit really fell into the wait; with no job running, the round would have
        // proved nothing about it.
        context.check(quit_records[0].value("jobs_running", 0) >= 1,
                      "no job was waiting when the host quit, though the renderer never confirms (" + session.label +
                          ")");
    }
    context.details["quits"] = quits;
}

// The session waits twice: a short wait that the unload interrupts, then a longer one in which the
// job must end by itself although the plug-in is unloaded. The failure request and the deleted
// file are judged after that second wait.
void unload_during_wait(TestContext& context) {
    const int unloads = scaled(context, 1, 4);
    Sandbox sandbox(context, "unload", {"--plain", "9", "--behaviour", "9=never"});
    fs::create_directories(sandbox.textures_default());
    for (int unload = 1; unload <= unloads; ++unload) {
        const double wait = context.random_between(2, 25) / 10.0;
        std::ostringstream seconds;
        seconds << wait;
        std::vector<std::string> arguments = {"--no-reap"};
        const std::vector<std::string> fast = fast_wait_options();
        arguments.insert(arguments.end(), fast.begin(), fast.end());
        // The job ends at its processor-time limit within seconds; a thread
        // still running at the end of this wait is named, and the test ends.
        arguments.insert(arguments.end(), {"menu", RENDER_LABEL, "wait-jobs", seconds.str(), "unload", "wait-jobs",
                                           std::to_string(context.seconds(30))});
        const Session session =
            simulate(context, sandbox, "unload " + seconds.str() + " s into the wait", arguments, 180);
        const std::string in = " (" + session.label + ")";
        check_host_contract(context, session, {0, 3});
        check_renderer_descriptors(context, session);
        check_no_zombies(context, session);
        // The number of failures before and after tells whether the thread check found something,
        // as its outcome is not returned to this loop. Earlier failures of the round do not count,
        // so they alone do not end the test.
        const std::size_t failures = context.failures().size();
        check_threads_ended(context, session);
        if (context.failures().size() > failures) break;
        const auto unloaded = session.observed("unloaded");
        // The size is tested first, so the record is read only when there is one. A missing result
        // becomes -1 and counts as a failed unload.
        if (!context.check(unloaded.size() == 1 && unloaded[0].value("result", -1) == 0,
                           "the plug-in could not be unloaded" + in)) {
            continue;
        }
        context.check(unloaded[0].value("jobs_running", 0) >= 1, "no job was waiting at the unload" + in);
        const auto requests = session.calls("TzApiUpdateSessionFunctionRequest_v2");
        const std::string identifier = given_identifier(session);
        // Exactly one request is allowed, and it must carry the identifier that the entry gave the
        // host. A second request fails the check even if both are correct.
        const bool right = requests.size() == 1 && requests[0].value("identifier", "") == identifier &&
                           requests[0].value("callback_id", -1) == 1 &&
                           requests[0].value("data", "") == import_failed + "VANTARO IMPORT FAILED";
        // Each request is put after a space so that the list can follow the word "was" directly;
        // an empty list is written as " none".
        std::string made;
        for (const Json& request : requests) made += " " + request.dump();
        context.check(right, "after the unload the job's failure request was" + (made.empty() ? " none" : made) +
                                 ", expected identifier " + json_quoted(identifier) +
                                 ", callback id 1 and \"Import failed with error: VANTARO IMPORT FAILED\"" + in);
        // The last report of the file, after the second wait.
        const auto files = session.observed("export_file");
        // A record without an exists member is taken as a file still there, so incomplete data
        // fails and does not pass.
        context.check(!files.empty() && !files.back().value("exists", true),
                      "the exported file was left behind after the unload" + in);
    }
    context.details["unloads"] = unloads;
}

// All 32 commands are issued in one session before its only wait, so their jobs can overlap. No
// message box is expected, which means that every import has to be confirmed.
void concurrent_renders(TestContext& context) {
    constexpr int commands = 32;
    Sandbox sandbox(context, "concurrent", {"--plain", "9"});
    fs::create_directories(sandbox.textures_default());
    // Names as a host gives them (UTF-8), with what needs escaping in the
    // options text, in XML or in a path.
    static const char* const odd[] = {"", " shirt", " Caf\xc3\xa9", " x&y<z>", " \"quoted\"", " tab\there", " .."};
    std::vector<std::string> arguments = {"--no-reap"};
    // The two-digit number keeps the names apart when the random endings repeat: G01 shirt and G02
    // shirt are different garments.
    for (int command = 1; command <= commands; ++command) {
        const std::string number = (command < 10 ? "0" : "") + std::to_string(command);
        // The bounds 0 and 6 cover the seven endings above; a change to that list needs a change
        // here.
        const std::string name = "G" + number + odd[context.random_between(0, 6)];
        arguments.insert(arguments.end(), {"garment", name, "menu", RENDER_LABEL});
    }
    arguments.insert(arguments.end(), {"wait-jobs", std::to_string(context.seconds(180))});
    const Session session = simulate(context, sandbox, "32 render commands at once", arguments, 240);
    check_render_session(context, session, {}, 1);
    // check_render_session measures everything against the exports it finds, so a command that
    // exported nothing would not show there. This count catches it.
    context.check(session.calls("TzApiRenderExport3DObject").size() == commands,
                  std::to_string(session.calls("TzApiRenderExport3DObject").size()) + " of " +
                      std::to_string(commands) + " render commands exported their garment");
    context.details["render_commands"] = commands;
}

}  // namespace

// Returns whether the session reported its jobs as ended, not whether the checks passed; failures
// are collected in the context. A session without an export gives true after its failed check, so
// render_roads goes on to the next road.
bool check_render_session(TestContext& context, const Session& session, const std::vector<std::string>& messages,
                          int renderers_per_export) {
    const std::string in = " (" + session.label + ")";
    check_host_contract(context, session);
    check_renderer_descriptors(context, session);
    check_no_zombies(context, session);
    for (const Json& run : session.records("run", "menu")) {
        if (run.value("label", "") != RENDER_LABEL) continue;
        context.check(run.value("result", Json()) == 0, "the render command returned " +
                                                            run.value("result", Json()).dump() +
                                                            ", expected 0 (exported, job started)" + in);
    }
    const auto exports = session.calls("TzApiRenderExport3DObject");
    // A set drops repeated paths, so two exports to one path show as a difference in size: 32
    // calls with one path used twice leave 31. The empty string stands for an export whose path
    // could not be read.
    std::set<std::string> paths;
    for (const Json& call : exports) paths.insert(exported_path(call));
    if (!context.check(!exports.empty(), "the render command never called the host's exporter" + in)) return true;
    context.check(paths.size() == exports.size() && !paths.count(""),
                  "the exports did not each get a path of their own: " + Json(paths).dump() + in);
    for (const Json& file : session.observed("export_file")) {
        context.check(!file.value("exists", true),
                      "the exported file " + file.value("path", "") + " was left behind" + in);
    }
    // Kept for the return value only, so the checks below are still made when a job has not ended.
    const bool ended = !session.observed("jobs_ended").empty();
    check_threads_ended(context, session);
    // Number, order and text of the boxes all have to match, so a second box with the right text
    // is a failure.
    context.check(session.message_boxes() == messages, "the message boxes shown were " +
                                                           Json(session.message_boxes()).dump() + ", expected " +
                                                           Json(messages).dump() + in);
    const auto started = session.observed("renderer_started");
    // A negative number means that none up to one per export is accepted. It has to be told apart
    // before the cast, which would turn -1 into a huge unsigned value. Otherwise the count is
    // exact: 32 exports at 1 each need 32 renderers, and 0 allows none.
    if (renderers_per_export >= 0) {
        context.check(started.size() == exports.size() * static_cast<std::size_t>(renderers_per_export),
                      std::to_string(started.size()) + " renderers were started for " + std::to_string(exports.size()) +
                          " exports, expected " +
                          std::to_string(exports.size() * static_cast<std::size_t>(renderers_per_export)) + in);
    } else {
        context.check(started.size() <= exports.size(), std::to_string(started.size()) +
                                                            " renderers were started for " +
                                                            std::to_string(exports.size()) + " exports" + in);
    }
    for (const Json& renderer : started) {
        const Json& line = renderer["command_line"];
        // The array and size tests come first because the rest indexes three elements. The rfind
        // at position 0 asks whether the executable starts with that folder, and the last test
        // ties the renderer to a file exported in this same session.
        const bool shaped = line.is_array() && line.size() == 3 && line[1] == "-import" &&
                            line[0].get<std::string>().rfind("/Applications/Vantaro", 0) == 0 &&
                            paths.count(line[2].get<std::string>()) == 1;
        context.check(shaped, "a renderer was started as " + line.dump() +
                                  ", not as <installed executable> -import <exported file>" + in);
        // A record that does not say whether the file existed counts as a failure.
        context.check(renderer.value("file_exists", false),
                      "the renderer was started before its file existed: " + line.dump() + in);
    }
    return ended;
}

// Extra load for sessions whose job may wait until its processor-time limit. render_roads and
// unload_during_wait add it ahead of the menu action; the quit and concurrent tests do without.
std::vector<std::string> fast_wait_options() { return {"--busy-threads", "8"}; }

// The numbers after the suite are the level and the time limit in seconds, which run_test
// multiplies by timeout_scale: 600 at a scale of 2 allows 1200 s. The limit covers the whole body
// with all its sessions, so a road or round added to a test uses up part of it.
void add_road_tests(std::vector<TestCase>& tests) {
    tests.push_back({"render-roads",
                     "both menu commands with and without a renderer, for every renderer behaviour: message, file "
                     "deleted, jobs ended, no zombie, no descriptor leaked, the settings window as opened",
                     Suite::VANTARO, 1, 600, render_roads});
    tests.push_back({"quit-during-wait", "the host quits with exit() while a job waits for the renderer",
                     Suite::VANTARO, 3, 240, quit_during_wait});
    tests.push_back({"unload-during-wait",
                     "the host unloads the plug-in while a job waits: no crash, the job ends with the right request",
                     Suite::VANTARO, 3, 300, unload_during_wait});
    tests.push_back({"concurrent-renders", "32 render commands at once, each confirmed, every file deleted",
                     Suite::VANTARO, 5, 300, concurrent_renders});
}

}  // namespace validate
