// tessiva-sim: plays the host for a plug-in library. It loads the library,
// calls TzApiPluginInit, runs the actions given on the command line and
// tells, on standard output and in a JSON Lines transcript, what the plug-in
// did.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <sstream>

#include <pthread.h>

#include <CLI/CLI.hpp>

#include "devkit/host/host_standin.h"
#include "devkit/host/sim_session.h"
#include "devkit/renderer/standin_common.h"

namespace {

// Printed by --help below the options. parse_actions() and run_session() do what it describes, so
// a new action or exit status has to be added here as well.
const char* const actions_help = R"(Actions, run in order after the plug-in's entry:
  menu LABEL           pick the registered menu command with that label
  garment NAME         the open garment is called NAME from now on
  wait-jobs [SECONDS]  run the main loop until the plug-in's background jobs
                       have ended, at most SECONDS (default 60)
  idle SECONDS         run the main loop for SECONDS, whatever runs
  window-ready         raise the page-ready event (kind 4) on the newest open
                       window
  window-answer TEXT   raise the page-message event (kind 2) with TEXT there
  unload               dlclose the plug-in (the host forgets its menu commands,
                       callbacks and windows); the session goes on
  quit                 the host's normal quit: exit() on the main thread, its
                       static destructors run while the jobs go on; last action
Exit status: 0 the session ran; 2 bad usage, a plug-in that cannot be loaded
or has no TzApiPluginInit, a menu label that is not registered or a window
action with no window open (the session ends there); 3 a wait gave up; the
plug-in's own status or signal when it ended the process.)";

// The signals of a comma-separated list of names ("TERM,INT", "SIGHUP") or
// numbers; false with a reason for a name that is no signal or a signal
// that cannot be blocked or ignored.
bool read_signal_list(const std::string& list, std::vector<int>& signals, std::string& error) {
    // An empty list, which is what an option left out gives, holds no names and succeeds. Names
    // are not trimmed: "TERM, INT" yields "TERM" and " INT". Signals read before a bad name stay
    // in the vector, so the result counts only when this returns true.
    std::istringstream names(list);
    std::string name;
    while (std::getline(names, name, ',')) {
        const int number = vantaro_standin::signal_number(name);
        if (number == 0) {
            error = "not a signal: \"" + name + "\"";
            return false;
        }
        // Refused here because the system calls would not both do so: pthread_sigmask leaves these
        // two out without an error, whereas sigaction fails.
        if (number == SIGKILL || number == SIGSTOP) {
            error = name + " cannot be blocked or ignored";
            return false;
        }
        signals.push_back(number);
    }
    return true;
}

// The host's signal state before it loads the plug-in, set on the main
// thread before any other thread starts, so that every thread has it.
bool set_host_signal_state(const std::vector<int>& blocked, const std::vector<int>& ignored) {
    sigset_t mask;
    sigemptyset(&mask);
    for (const int number : blocked) sigaddset(&mask, number);
    // Adds to the mask the process was started with, so an empty list changes nothing and an
    // inherited block stays. Both the mask and an ignored disposition survive fork and exec, so
    // programs started later inherit them unless they are reset.
    if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int number : ignored) {
        // A failure stops here with the mask and the earlier signals already changed; main() then
        // ends the program.
        if (sigaction(number, &ignore, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace

// Fills SessionOptions from the command line, resolves what the parser does not check (action
// words, signal lists, the default host text), then sets the locale and signal state and hands
// over to run_session(). Errors in the words and lists are found before locale or signals change.
int main(int argc, char** argv) {
    tessiva_sim::SessionOptions options;
    std::string host_version;
    std::vector<std::string> action_words;
    std::string blocked_list;
    std::string ignored_list;

    CLI::App app{"Plays the Tessiva host for a plug-in library.", "tessiva-sim"};
    app.footer(actions_help);
    app.add_option("--plugin", options.plugin_path, "the plug-in library to load")->required();
    auto* host_text = app.add_option("--host-text", options.host_text, "the text that TzApiHostApplicationGet gives");
    // excludes makes giving both host options a parse error, so there is no order of precedence
    // between them.
    app.add_option("--host-version", host_version, "the default host text with this version")->excludes(host_text);
    app.add_option("--garment", options.garment_name, "name of the open garment (default Shirt)");
    // Each --answer takes exactly one value. A repeatable option would otherwise take the words
    // after it too: in --answer 2 idle 5 the words idle and 5 must stay actions.
    app.add_option("--answer", options.answers, "answer of the next message box (repeatable; 1 when none is left)")
        ->allow_extra_args(false);
    app.add_option("--export-result", options.export_result, "what TzApiRenderExport3DObject returns (default 0)");
    app.add_option("--transcript", options.transcript_path, "JSON Lines record of the session");
    app.add_option("--busy-threads", options.busy_threads, "threads that burn processor time all session")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--serve-window", options.serve_window, "serve the plug-in's HTML window to a browser");
    app.add_option("--pages", options.pages_folder, "folder of settings.html (default: the plug-in's folder)");
    app.add_flag("--bridge-first", options.bridge_first, "load the bridge at the start of <head>");
    app.add_option("--serve-seconds", options.serve_seconds, "longest time to serve one window (default 300)")
        ->check(CLI::PositiveNumber);
    app.add_option("--bridge-poll-seconds", options.bridge_poll_seconds,
                   "how long /bridge/next waits for a text (default 15)")
        ->check(CLI::PositiveNumber);
    app.add_option("--renderer-logs", options.renderer_logs, "glob pattern of the log files to follow");
    app.add_flag("--no-reap", options.no_reap,
                 "leave child processes unreaped, as many hosts do; the zombies are reported at the end");
    app.add_option("--block-signals", blocked_list,
                   "signals the host blocks before it loads the plug-in (comma-separated, e.g. TERM,INT)");
    app.add_option("--ignore-signals", ignored_list,
                   "signals the host ignores before it loads the plug-in (comma-separated)");
    // Positional: collects the words that belong to no option, in their order, for
    // parse_actions().
    app.add_option("action", action_words, "actions (see below)");

    try {
        // CallForHelp derives from ParseError in CLI11, so its handler has to come first;
        // otherwise --help would end as bad usage.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return tessiva_sim::EXIT_SESSION_RAN;
    } catch (const CLI::ParseError& failure) {
        std::fprintf(stderr, "tessiva-sim: %s\n", failure.what());
        return tessiva_sim::EXIT_BAD_USAGE;
    }
    std::string error;
    std::vector<int> blocked_signals;
    std::vector<int> ignored_signals;
    // Evaluated left to right up to the first failure, so error holds that one's reason.
    if (!tessiva_sim::parse_actions(action_words, options.actions, error) ||
        !read_signal_list(blocked_list, blocked_signals, error) ||
        !read_signal_list(ignored_list, ignored_signals, error)) {
        std::fprintf(stderr, "tessiva-sim: %s\n", error.c_str());
        return tessiva_sim::EXIT_BAD_USAGE;
    }
    // count() tells an option left out from --host-text "": an empty text given on purpose is
    // kept, and only a missing one gets the default.
    if (options.host_text.empty() && !app.count("--host-text")) {
        options.host_text = host_version.empty() ? host_standin::default_host_text()
                                                 : host_standin::default_host_text(host_version);
    }

    // Like a desktop host: the locale comes from the environment.
    std::setlocale(LC_ALL, "");
    if (!set_host_signal_state(blocked_signals, ignored_signals)) {
        std::fprintf(stderr, "tessiva-sim: cannot set the signal state asked for\n");
        return tessiva_sim::EXIT_BAD_USAGE;
    }
    // The session's result becomes the exit status; locale and signal state are in place before it
    // begins.
    return tessiva_sim::run_session(options);
}
