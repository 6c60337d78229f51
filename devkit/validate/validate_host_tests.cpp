// The host contract that every plug-in of this host must keep, whatever its
// name, menu commands and windows: each command it registers, run with its
// own settings absent and present, and the host quitting or unloading it
// while whatever a command started goes on. Every session is also judged by
// check_host_contract: the process state left alone, the main thread given
// back in time, the host used rightly, nothing left behind.
#include <algorithm>
#include <unistd.h>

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

// What the runs of a command leave behind, summed over many runs: what the
// host held once the first run's jobs had ended, and once the last one's had.
void check_growth(TestContext& context, const Session& session, const std::string& label, int runs) {
    const std::vector<Json> waits = session.observed("jobs_ended");
    if (waits.size() < 2) return;
    const Json first = waits.front().value("holdings", Json::object());
    const Json last = waits.back().value("holdings", Json::object());
    const std::string between = " between the end of the first run of " + json_quoted(label) + " and the end of run " +
                                std::to_string(runs) + " (" + session.label + ")";
    const std::pair<const char*, const char*> counted[] = {{"descriptors", "open descriptors"},
                                                           {"threads", "threads"},
                                                           {"forks", "child processes that run no program"},
                                                           {"home_files", "files under the home folder"}};
    for (const auto& [key, what] : counted) {
        const long before = first.value(key, 0L);
        const long after = last.value(key, 0L);
        context.check(after <= before, std::string(what) + " grew from " + std::to_string(before) + " to " +
                                           std::to_string(after) + between);
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed memory back and keeps shadows and stacks of
    // its own: resident memory says nothing here.
    context.details["resident_memory"] = "not judged in a build with the address sanitizer";
#else
    // Allocator caches settle in the first runs; a command that keeps
    // megabytes each time does not.
    constexpr long allowed_kib = 8 * 1024;
    const long growth = last.value("resident_kib", 0L) - first.value("resident_kib", 0L);
    context.check(growth <= allowed_kib, "resident memory grew by " + std::to_string(growth / 1024) + " MiB (" +
                                             std::to_string(growth) + " KiB)" + between +
                                             "; allowed: " + std::to_string(allowed_kib / 1024) + " MiB");
#endif
}

// Each command again and again in one host process, with its window's
// exchange when it opens one: one run and a wait for what it started, then
// the other runs back to back and a wait for all of theirs.
bool repeat_commands(TestContext& context, const Sandbox& sandbox, const std::vector<std::string>& labels,
                     const std::set<std::string>& with_windows, double wait) {
    const int runs = std::max(10, scaled(context, 8, 20));
    context.details["runs_of_each_command"] = runs;
    for (const std::string& label : labels) {
        std::vector<std::string> arguments = {"--no-reap"};
        for (int run = 1; run <= runs; ++run) {
            arguments.insert(arguments.end(), {"menu", label});
            if (with_windows.count(label) != 0)
                arguments.insert(arguments.end(), {"window-ready", "window-answer", ""});
            // The last wait is for the jobs of all the other runs at once.
            if (run == 1) arguments.insert(arguments.end(), {"wait-jobs", seconds_word(wait)});
            if (run == runs) arguments.insert(arguments.end(), {"wait-jobs", seconds_word(wait * runs)});
        }
        const Session session = simulate(context, sandbox,
                                         json_quoted(label) + " run " + std::to_string(runs) + " times in one host",
                                         arguments, 60 + 2 * wait * runs);
        if (!check_command_session(context, session)) return false;
        check_growth(context, session, label, runs);
    }
    return true;
}

void menu_commands(TestContext& context) {
    Sandbox sandbox = host_sandbox(context, "commands");
    const std::vector<std::string> labels = registered_labels(context, sandbox);
    const std::string wait = seconds_word(context.seconds(threads_may_run_seconds));
    int sessions = 0;
    std::set<std::string> with_windows;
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
            with_windows.insert(label);
            // A window: the page says it is ready and then sends an empty text.
            const Session window =
                simulate(context, sandbox, about + ", its window's page ready and an empty answer",
                         {"--no-reap", "menu", label, "window-ready", "window-answer", "", "wait-jobs", wait}, 120);
            ++sessions;
            if (!check_command_session(context, window)) return;
        }
    }
    context.details["command_sessions"] = sessions;
    // From the third level on, faults that show only on a later run.
    if (context.strictness() >= 3) {
        repeat_commands(context, sandbox, labels, with_windows, context.seconds(threads_may_run_seconds));
    }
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

// The C library's checking allocator, where there is one: it finds a
// write past a block's end or a block freed twice when the block is freed.
const char* const checking_allocator = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";

void heap_checks(TestContext& context) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's own allocator checks each access already; the
    // C library's would not even be asked.
    const std::vector<std::string> environment;
#else
    if (access(checking_allocator, R_OK) != 0)
        throw Skipped{std::string("no checking allocator at ") + checking_allocator};
    const std::vector<std::string> environment = {std::string("LD_PRELOAD=") + checking_allocator, "MALLOC_CHECK_=3"};
#endif
    Sandbox sandbox = host_sandbox(context, "heap");
    const std::string wait = seconds_word(context.seconds(threads_may_run_seconds));
    for (const std::string& label : registered_labels(context, sandbox)) {
        const Session session = simulate(context, sandbox, json_quoted(label) + " with the heap checked",
                                         {"--no-reap", "menu", label, "wait-jobs", wait}, 120, environment);
        if (!check_command_session(context, session)) return;
    }
}

}  // namespace

void add_host_tests(std::vector<TestCase>& tests) {
    tests.push_back({"menu-commands",
                     "every registered menu command, with the plug-in's own settings absent and present, and its "
                     "window's first exchange, and from level 3 each one again and again in one host: nothing left "
                     "running or growing, no zombie, the process state left alone",
                     Suite::HOST, 1, 600, menu_commands});
    tests.push_back({"heap-checks",
                     "every registered menu command with the C library's checking allocator: no write past a "
                     "block, no block freed twice, the C library's words in the report",
                     Suite::HOST, 3, 300, heap_checks});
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
