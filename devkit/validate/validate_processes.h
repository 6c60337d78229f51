// Running programs with a time limit, in process groups of their own, and
// finding and killing whatever they leave running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace validate {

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

// How the processes of a run are kept together, so that none outlives it.
enum class Containment {
    // The run's own pid namespace: the kernel kills every process of the
    // run when the run ends, however it ends (SIGKILL too).
    PID_NAMESPACE,
    // Where the system allows no user namespaces (or the environment has
    // TESSIVA_VALIDATE_CONTAINMENT=subreaper, for the tests): a process that
    // adopts every orphan of the run and kills them all at the end, and
    // when the started process dies (a SIGKILL too) it gets SIGTERM and ends
    // the run as an interruption does.
    SUBREAPER,
    // Not even a process could be started for it: the run goes on in the
    // started process, which adopts the orphans.
    NONE,
};
// Contains the run: the caller's process stays outside, passes SIGINT,
// SIGTERM and SIGHUP on and exits as the run did; only the process inside
// returns, and it adopts every orphan of the run.
Containment contain_run();
// "pid-namespace", "subreaper" or "none", as the reports name it.
const char* containment_name(Containment containment);

// The work folders of runs are named PREFIX.XXXXXX in a folder and hold a
// file naming the process they belong to. Marks folder as this process's.
void mark_as_owner(const std::string& folder);
// A folder kept on purpose (--keep) is no run's any more: no later run
// removes it.
void release_ownership(const std::string& folder);
// Removes the folders below parent whose name starts with prefix and whose
// process is gone (a run killed before it could clear up).
void remove_folders_of_ended_runs(const std::string& parent, const std::string& prefix);

// Makes the calling process adopt the orphans of its descendants, so that
// none of them escapes the validator's count and clean-up.
void adopt_orphans();
// Kills every descendant of this process and reaps what it can.
void kill_descendants();

}  // namespace validate
