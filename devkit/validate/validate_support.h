// What the validator's tests share: the context a test runs in, running
// programs with a time limit, the sandbox layouts, and simulator sessions
// with their transcripts and the host contract they are judged by.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace validate {

using Json = nlohmann::json;

// The devkit this validator belongs to, found beside its own executable:
// installed (PREFIX/bin/tessiva-validate) or in the build folder
// (BUILD/devkit/validate/tessiva-validate). No path is built in, so a copied
// or installed devkit runs wherever it lies.
struct Devkit {
    std::string simulator;     // tessiva-sim
    std::string probe;         // tessiva-validate-probe
    std::string make_sandbox;  // the sandbox commands
    std::string sandbox_run;
    std::string standins;  // the folder of the renderer stand-ins
};
const Devkit& devkit();
// Empty when every part of the devkit is there, else what is missing.
std::string devkit_missing();

// A process that a test ran died: the test ends as crashed.
struct Crashed {
    int signal;
    std::string what;               // which program, doing what
    std::vector<std::string> tail;  // its last lines of output
};

// The test cannot run here: it ends as skipped.
struct Skipped {
    std::string why;
};

// How a run is set up, the same for every test.
struct RunSettings {
    int strictness = 5;
    double timeout_scale = 1;  // every time limit and bounded wait is multiplied by it
};

// What a test body works with; it lives in the test's own process.
class TestContext {
public:
    TestContext(std::string plugin, RunSettings settings, std::uint64_t seed, std::string folder);

    const std::string& plugin() const { return plugin_; }
    int strictness() const { return settings_.strictness; }
    // A time limit or a bounded wait, scaled for a slow machine.
    double seconds(double base) const { return base * settings_.timeout_scale; }
    // The longest a callback, the entry or the unload may hold the host's
    // main thread: a quarter of a second at the default strictness.
    double main_thread_bound() const { return 0.25 * 5 / settings_.strictness; }
    std::uint64_t seed() const { return seed_; }
    // A private folder for this test's sandboxes.
    const std::string& folder() const { return folder_; }
    std::mt19937_64& random() { return random_; }
    // A whole number in [low, high].
    int random_between(int low, int high);

    // Records a failure; the test goes on and ends as failed.
    void fail(const std::string& reason);
    // Records a failure when ok is false; gives ok.
    bool check(bool ok, const std::string& reason);
    const std::vector<std::string>& failures() const { return failures_; }

    // Figures the test reports (counts, times), kept in the JSON report.
    Json details = Json::object();

private:
    std::string plugin_;
    RunSettings settings_;
    std::uint64_t seed_;
    std::string folder_;
    std::mt19937_64 random_;
    std::vector<std::string> failures_;
};

// A process that was still running after the program that started it (or
// its starter) had ended.
struct Survivor {
    pid_t pid;
    std::vector<std::string> command_line;
};

// How a program ran.
struct ProgramRun {
    int exit_status = -1;    // when it exited
    int signal = 0;          // when a signal ended it (also 128+N from sandbox-run, or a sanitizer's report of one)
    bool timed_out = false;  // killed at the time limit
    double seconds = 0;
    std::string output;               // standard output and error together
    std::vector<Survivor> survivors;  // processes it left running (then killed)
    double survivor_grace = 0;        // how long they were given to end

    // Lines that sanitizers print when they find a fault.
    std::vector<std::string> sanitizer_reports() const;
    std::vector<std::string> last_lines(std::size_t count = 12) const;
};

// Set by the validator's handler of SIGINT and SIGTERM: every wait ends at
// once, killing what it waited for.
extern volatile std::sig_atomic_t interrupting_signal;
// The process group of the test that runs now (0 between tests), for that
// handler to kill.
extern volatile pid_t running_test_group;

// Waits for the leader of a process group until the time limit after start,
// then kills the group. True when the limit was reached (or the validator
// was interrupted).
bool wait_for_leader(pid_t leader, std::chrono::steady_clock::time_point start, double time_limit_seconds, int& status);

// Runs a program in a process group of its own with both output streams in
// output_path. It dies with the test (a parent-death signal). At the time
// limit the group is killed; after the program ended, whatever it left
// running is given a grace of a second (times the scale) to end and then
// listed and killed (the test's process adopts orphans, so a process that
// left the group is found too). sandboxed: an exit status 128+N counts as
// signal N (bwrap passes the signal on so).
ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       double time_limit_seconds, bool sandboxed = false, double timeout_scale = 1);

// Options for the address sanitizer of the programs that this test starts
// from now on ("name=value:..."), when the validator is built with it (the
// devkit and the plug-in are then too); nothing otherwise.
void add_address_sanitizer_options(const std::string& options);
// Objects that a plug-in keeps for the process's life are lost to the leak
// check once it is unloaded: the programs this test starts from now on do
// not check for leaks.
void no_leak_check_after_unloads();

// Makes the calling process adopt the orphans of its descendants, so that
// none of them escapes the validator's count and clean-up.
void adopt_orphans();
// Kills every descendant of this process and reaps what it can.
void kill_descendants();

// One sandbox: a renderer installation made by make-sandbox, a home folder,
// a textures folder the renderer's own settings name, and a copy of the
// plug-in (so that it is reachable inside wherever it lay).
class Sandbox {
public:
    // make-sandbox ROOT ARGUMENTS...; with_renderer_settings: every version
    // asked for gets a VT9Settings.xml naming ROOT/Documents.
    Sandbox(const TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
            bool with_renderer_settings = true);

    const std::string& root() const { return root_; }
    const std::string& plugin() const { return plugin_; }
    // What the plug-in derives from that file: ROOT/Documents/Tessiva.
    std::string textures_default() const { return root_ + "/Documents/Tessiva"; }
    std::string home() const { return root_ + "/home"; }
    // Runs COMMAND inside sandbox-run ROOT; the limit is scaled.
    ProgramRun run(const std::vector<std::string>& command, const std::string& output_name,
                   double time_limit_seconds) const;

private:
    std::string root_;
    std::string plugin_;
    double timeout_scale_;
};

// One simulator session on the sandbox's plug-in copy.
struct Session {
    ProgramRun run;
    std::vector<Json> transcript;
    std::string label;  // names the session in failures

    std::vector<Json> records(const std::string& key, const std::string& value) const;
    // Calls the host carried out (a refused call is an "observed" record).
    std::vector<Json> calls(const std::string& name) const;
    std::vector<Json> observed(const std::string& what) const { return records("observed", what); }
    // Texts of the message boxes shown, in order.
    std::vector<std::string> message_boxes() const;
    const Json* entry() const;
    // The labels of the menu commands registered, in order.
    std::vector<std::string> menu_labels() const;
};

// tessiva-sim --plugin <copy> --transcript ... OPTIONS_AND_ACTIONS inside the
// sandbox. A simulator that died ends the test as crashed.
Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds = 120);

// What every session must show whatever it did: it ran to its end, no
// exception reached the host, no sanitizer spoke, the host was used rightly,
// the process state was left alone, no callback held the main thread past
// the bound, no handler was left behind and no process outlived the host.
// accepted_exits: the simulator's exit statuses that count as ran.
void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits = {0});

// After its last wait the session's plug-in threads had all ended: a wait
// that gave up names the threads still running, after the unload when there
// was one.
void check_threads_ended(TestContext& context, const Session& session);

// Renderers that got a descriptor beyond standard input, output and error;
// one failure per descriptor.
void check_renderer_descriptors(TestContext& context, const Session& session);
// No child left unreaped (the session must run with --no-reap).
void check_no_zombies(TestContext& context, const Session& session);

// A simulator record's list of threads, for failures: 12 "job", 13 "poll".
std::string threads_text(const Json& threads);

// Files.
std::string read_whole(const std::string& path);
void write_whole(const std::string& path, const std::string& content);
bool is_folder(const std::string& path);
// A text quoted as JSON, for failure messages (bytes that are not UTF-8 replaced).
std::string json_quoted(const std::string& text);
// A number of seconds for people: "0.25", "3.01".
std::string seconds_text(double seconds);

}  // namespace validate
