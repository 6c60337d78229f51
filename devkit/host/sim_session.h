// One session of the host simulator: load the plug-in, call its entry, run
// the actions in order and play the host's main loop while waiting.
#pragma once

#include <string>
#include <vector>

namespace tessiva_sim {

constexpr int EXIT_SESSION_RAN = 0;
// Also: the plug-in cannot be loaded or has no entry, a menu label that is
// not registered, a window action with no window open.
constexpr int EXIT_BAD_USAGE = 2;
constexpr int EXIT_GAVE_UP_WAITING = 3;

struct Action {
    enum class Kind { MENU, GARMENT, WAIT_JOBS, IDLE, WINDOW_READY, WINDOW_ANSWER, QUIT, UNLOAD };
    Kind kind;
    std::string text;     // menu label, garment name or page text
    double seconds = 60;  // the longest wait of wait-jobs, the time of idle
};

// Reads the action words ("menu LABEL", "garment NAME", "wait-jobs [SECONDS]",
// "idle SECONDS", "window-ready", "window-answer TEXT", "unload", "quit");
// false with a reason when they do not form actions (nothing may follow
// "quit").
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions, std::string& error);

struct SessionOptions {
    std::string plugin_path;
    std::string host_text;
    std::string garment_name = "Shirt";
    std::vector<int> answers;
    int export_result = 0;
    std::string transcript_path;
    int busy_threads = 0;
    bool serve_window = false;
    std::string pages_folder;  // empty: the plug-in library's folder
    bool bridge_first = false;
    double serve_seconds = 300;
    double bridge_poll_seconds = 15;
    std::string renderer_logs = "/Library/Application Support/Vantaro*/sceneapi.log";
    bool no_reap = false;  // leave the children unreaped and report the zombies at the end
    std::vector<Action> actions;
};

// Runs the session and gives the exit status; the reason for status 2 is a
// line on standard error.
int run_session(const SessionOptions& options);

}  // namespace tessiva_sim
