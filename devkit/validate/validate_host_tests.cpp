// The host contract that every plug-in of this host must keep, whatever its
// name, menu commands and windows: each command it registers, run with its
// own settings absent and present, and the host quitting or unloading it
// while whatever a command started goes on. Every session is also judged by
// check_host_contract: the process state left alone, the main thread given
// back in time, the host used rightly, nothing left behind.
#include <filesystem>
#include <set>

#include "devkit/validate/validate_tests.h"

namespace validate {
namespace {

namespace fs = std::filesystem;

// How long what a command started may go on after the command returned,
// and how long the host lets it run before it quits or unloads the plug-in.
constexpr double threads_may_run_seconds = 10;
constexpr double before_the_end_seconds = 0.3;

std::string seconds_word(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// A sandbox with a renderer installed: the host's machine as this host's
// users have it; a plug-in that does not look for the renderer is not
// bothered by it.
Sandbox host_sandbox(TestContext& context, const std::string& name) {
    Sandbox sandbox(context, name, {"--plain", "9"});
    fs::create_directories(sandbox.textures_default());
    return sandbox;
}

// The labels that the plug-in registers, from a session that only runs the
// entry.
std::vector<std::string> registered_labels(TestContext& context, const Sandbox& sandbox) {
    const Session session = simulate(context, sandbox, "the entry", {"--no-reap"});
    check_host_contract(context, session);
    const std::vector<std::string> labels = session.menu_labels();
    context.details["menu_commands"] = labels;
    return labels;
}

// The files under the home folder, relative to it.
std::vector<std::string> files_under(const std::string& home) {
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(home, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->is_regular_file(error)) files.push_back(entry->path().string().substr(home.size()));
    }
    return files;
}

// The checks of a session that ran a command and waited for what it
// started; false when threads were left running (the test then ends: the
// next sessions would only wait as long again). A wait that gave up ends
// the simulator with status 3.
bool check_command_session(TestContext& context, const Session& session) {
    check_host_contract(context, session, {0, 3});
    check_renderer_descriptors(context, session);
    check_no_zombies(context, session);
    const std::size_t failures = context.failures().size();
    check_threads_ended(context, session);
    return context.failures().size() == failures;
}

void menu_commands(TestContext& context) {
    Sandbox sandbox = host_sandbox(context, "commands");
    const std::vector<std::string> labels = registered_labels(context, sandbox);
    const std::string wait = seconds_word(context.seconds(threads_may_run_seconds));
    int sessions = 0;
    for (const char* settings : {"absent", "present"}) {
        if (std::string(settings) == "present") {
            // Whatever the plug-in wrote under HOME in the first round is its
            // own settings; a plug-in that wrote none has no second round.
            const std::vector<std::string> written = files_under(sandbox.home());
            context.details["settings_files"] = written;
            if (written.empty()) break;
        }
        for (const std::string& label : labels) {
            const std::string about = json_quoted(label) + ", its settings " + settings;
            const Session session =
                simulate(context, sandbox, about, {"--no-reap", "menu", label, "wait-jobs", wait}, 120);
            ++sessions;
            if (!check_command_session(context, session)) return;
            if (session.calls("TzApiWndHTMLCreateUrl").empty()) continue;
            // A window: the page says it is ready and then sends an empty text.
            const Session window =
                simulate(context, sandbox, about + ", its window's page ready and an empty answer",
                         {"--no-reap", "menu", label, "window-ready", "window-answer", "", "wait-jobs", wait}, 120);
            ++sessions;
            if (!check_command_session(context, window)) return;
        }
    }
    context.details["command_sessions"] = sessions;
}

void quit_during_commands(TestContext& context) {
    Sandbox sandbox = host_sandbox(context, "quit");
    for (const std::string& label : registered_labels(context, sandbox)) {
        const Session session =
            simulate(context, sandbox,
                     "quit " + seconds_word(before_the_end_seconds) + " s after " + json_quoted(label),
                     {"--no-reap", "menu", label, "wait-jobs", seconds_word(before_the_end_seconds), "quit"}, 60);
        check_host_contract(context, session, {0, 3});
        context.check(session.observed("quit").size() == 1, "the host never quit (" + session.label + ")");
    }
}

void unload_during_commands(TestContext& context) {
    no_leak_check_after_unloads();
    Sandbox sandbox = host_sandbox(context, "unload");
    for (const std::string& label : registered_labels(context, sandbox)) {
        const Session session =
            simulate(context, sandbox,
                     "unload " + seconds_word(before_the_end_seconds) + " s after " + json_quoted(label),
                     {"--no-reap", "menu", label, "wait-jobs", seconds_word(before_the_end_seconds), "unload",
                      "wait-jobs", seconds_word(context.seconds(threads_may_run_seconds))},
                     120);
        const auto unloaded = session.observed("unloaded");
        context.check(unloaded.size() == 1 && unloaded[0].value("result", -1) == 0,
                      "the plug-in could not be unloaded (" + session.label + ")");
        if (!check_command_session(context, session)) return;
    }
}

}  // namespace

void add_host_tests(std::vector<TestCase>& tests) {
    tests.push_back({"menu-commands",
                     "every registered menu command, with the plug-in's own settings absent and present, and its "
                     "window's first exchange: nothing left running, no zombie, the process state left alone",
                     Suite::HOST, 1, 600, menu_commands});
    tests.push_back({"quit-during-commands",
                     "the host quits with exit() while whatever a command started goes on: no crash, no process "
                     "outlives the host",
                     Suite::HOST, 2, 300, quit_during_commands});
    tests.push_back({"unload-during-commands",
                     "the host unloads the plug-in while whatever a command started goes on: no crash, no handler "
                     "left behind, no thread left running",
                     Suite::HOST, 2, 300, unload_during_commands});
}

}  // namespace validate
