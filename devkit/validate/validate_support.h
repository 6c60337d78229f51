// What the validator's tests share: the context a test runs in, running
// programs with a time limit, the sandbox layouts, and simulator sessions
// with their transcripts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace validate {

using Json = nlohmann::json;

// Paths of the devkit this validator was built with.
struct Devkit {
    std::string simulator;    // tessiva-sim
    std::string probe;        // tessiva-validate-probe
    std::string source_dir;   // holds devkit/make-sandbox and devkit/sandbox-run
    std::string build_dir;    // holds the renderer stand-ins
};
const Devkit& devkit();

// A process that a test ran died: the test ends as crashed.
struct Crashed {
    int signal;
    std::string what;                // which program, doing what
    std::vector<std::string> tail;   // its last lines of output
};

// The test cannot run here: it ends as skipped.
struct Skipped {
    std::string why;
};

// What a test body works with; it lives in the test's own process.
class TestContext {
public:
    TestContext(std::string plugin, int strictness, std::uint64_t seed, std::string folder);

    const std::string& plugin() const { return plugin_; }
    int strictness() const { return strictness_; }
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
    int strictness_;
    std::uint64_t seed_;
    std::string folder_;
    std::mt19937_64 random_;
    std::vector<std::string> failures_;
};

// How a program ran.
struct ProgramRun {
    int exit_status = -1;   // when it exited
    int signal = 0;         // when a signal ended it (also 128+N from sandbox-run, or a sanitizer's report of one)
    bool timed_out = false; // killed at the time limit
    double seconds = 0;
    std::string output;     // standard output and error together

    // Lines that sanitizers print when they find a fault.
    std::vector<std::string> sanitizer_reports() const;
    std::vector<std::string> last_lines(std::size_t count = 12) const;
};

// Waits for the leader of a process group until the time limit after start,
// then kills the whole group (also when the leader ended first: what it left
// running goes too). True when the limit was reached.
bool wait_for_group(pid_t leader, std::chrono::steady_clock::time_point start, double time_limit_seconds,
                    int& status);

// Runs a program in a process group of its own with both output streams in
// output_path; at the time limit the whole group is killed. sandboxed: an
// exit status 128+N counts as signal N (bwrap passes the signal on so).
ProgramRun run_program(const std::vector<std::string>& arguments, const std::string& output_path,
                       double time_limit_seconds, bool sandboxed = false);

// One sandbox: a renderer installation made by make-sandbox, a home folder,
// a textures folder the renderer's own settings name, and a copy of the
// plug-in (so that it is reachable inside wherever it lay).
class Sandbox {
public:
    // make-sandbox ROOT ARGUMENTS...; with_renderer_settings: every version
    // asked for gets a VT9Settings.xml naming ROOT/Documents.
    Sandbox(TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
            bool with_renderer_settings = true);

    const std::string& root() const { return root_; }
    const std::string& plugin() const { return plugin_; }
    // What the plug-in derives from that file: ROOT/Documents/Tessiva.
    std::string textures_default() const { return root_ + "/Documents/Tessiva"; }
    std::string home() const { return root_ + "/home"; }
    // Runs COMMAND inside sandbox-run ROOT.
    ProgramRun run(const std::vector<std::string>& command, const std::string& output_name,
                   double time_limit_seconds) const;

private:
    std::string root_;
    std::string plugin_;
};

// One simulator session on the sandbox's plug-in copy.
struct Session {
    ProgramRun run;
    std::vector<Json> transcript;
    std::string label;   // names the session in failures

    std::vector<Json> records(const std::string& key, const std::string& value) const;
    // Calls the host carried out (a refused call is an "observed" record).
    std::vector<Json> calls(const std::string& name) const;
    std::vector<Json> observed(const std::string& what) const { return records("observed", what); }
    // Texts of the message boxes shown, in order.
    std::vector<std::string> message_boxes() const;
    const Json* entry() const;
};

// tessiva-sim --plugin <copy> --transcript ... OPTIONS_AND_ACTIONS inside the
// sandbox. A simulator that died ends the test as crashed.
Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds = 120);

// What every session must show whatever it did: it ran to its end, no
// exception reached the host, no sanitizer spoke, and host functions other
// than the update-session request ran on the main thread. accepted_exits:
// the simulator's exit statuses that count as ran.
void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits = {0});

// Renderers that got a descriptor beyond standard input, output and error;
// one failure per descriptor.
void check_renderer_descriptors(TestContext& context, const Session& session);
// No child left unreaped (the session must run with --no-reap).
void check_no_zombies(TestContext& context, const Session& session);

// Files.
std::string read_whole(const std::string& path);
void write_whole(const std::string& path, const std::string& content);
bool is_folder(const std::string& path);
// A text quoted as JSON, for failure messages (bytes that are not UTF-8 replaced).
std::string json_quoted(const std::string& text);

}  // namespace validate
