// The end of a plug-in's life as hosts bring it about: quit by exit() and
// unload by dlclose while its jobs still run, children that the host leaves
// unreaped, and the descriptors that a started renderer inherited.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "sim_test_support.h"

namespace sim_test {
namespace {

// What the fixture's static object wrote when it was destroyed.
std::string destructor_witness(const TempFolder& folder) { return read_file(folder / "static-destructors.txt"); }

// The fixture's destructor appends one such line each time it runs, so comparing the whole file
// with this text proves one destruction, on the main thread: a second run would leave two lines,
// and another thread would leave different words.
const std::string destroyed_on_main_thread = "destroyed on the main thread\n";

// One way for a session to end. The witness is the whole expected text of the destructor's file,
// empty where the static destructors must not run; quits tells whether the transcript must hold a
// quit record at all.
struct EndCase {
    const char* name;
    std::vector<std::string> actions;
    int status;
    std::string witness;
    bool quits;
};

// Adds nothing to the base class; it ties the parameter type to a suite name, which the
// instantiation below needs.
class SessionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEnd, RunsTheStaticDestructorsOnlyOnAnExitOfTheHosts) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture(GetParam().actions));
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_EQ(destructor_witness(folder), GetParam().witness);
    // A search that finds nothing gives -1. The ASSERT_GE below has to come before the index is
    // cast to std::size_t, where -1 would turn into a huge subscript.
    const int quit = position_of(result.transcript, {{field::observed, observed::quit}});
    if (!GetParam().quits) {
        EXPECT_EQ(quit, -1);
        return;
    }
    ASSERT_GE(quit, 0) << result.out;
    const Json& record = result.transcript[static_cast<std::size_t>(quit)];
    // The status recorded at the quit must be the one the process really ended with, checked above
    // against the same parameter.
    EXPECT_EQ(record[field::exit_status], GetParam().status);
    // The endless job is a single detached thread that never returns, so exactly one job is
    // running at the moment of quitting.
    EXPECT_EQ(record[field::jobs_running], 1);
    EXPECT_EQ(record[field::main_thread], true);
    EXPECT_NE(result.out.find("the host quits: exit(" + std::to_string(GetParam().status) +
                              ") on the main thread with 1 background job running"),
              std::string::npos)
        << result.out;
}

// The status tells how the wait went. In the second case wait-jobs gives up after 0.3 s on a job
// that never ends, so the status is 3 and the later quit exits with it; at one tick each 50 ms the
// job has by then called the host about five times. In the third case _exit skips the static
// destructors, hence the empty witness. The last case has no job and no quit: the process ends
// normally, so the destructors run without a quit record.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEnd,
    ::testing::Values(EndCase{"quit_during_a_job", {"menu", "Endless job", "quit"}, 0, destroyed_on_main_thread, true},
                      // The job ticks through the host while the process exits.
                      EndCase{"quit_while_the_job_calls_the_host",
                              {"menu", "Endless job", "wait-jobs", "0.3", "quit"},
                              3,
                              destroyed_on_main_thread,
                              true},
                      // Without quit, a session with jobs still going ends by _exit.
                      EndCase{"end_with_a_job_running", {"menu", "Endless job"}, 0, "", false},
                      EndCase{"end_without_jobs", {"menu", "Ask"}, 0, destroyed_on_main_thread, false}),
    [](const ::testing::TestParamInfo<EndCase>& param_info) { return std::string(param_info.param.name); });

TEST(Unload, ClosesTheLibraryAndTheHostForgetsWhatItRegistered) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture({"menu", "Window", "unload"}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const int unloaded = position_of(result.transcript, {{field::observed, observed::unloaded}});
    ASSERT_GE(unloaded, 0) << result.out;
    const Json& record = result.transcript[static_cast<std::size_t>(unloaded)];
    EXPECT_EQ(record[field::result], 0);
    EXPECT_EQ(record[field::still_mapped], false);
    // The Window command opens one window and nothing in this session closes it, so the unload has
    // exactly one left to close.
    EXPECT_EQ(record[field::windows_closed], Json::array({1}));
    EXPECT_EQ(record[field::jobs_running], 0);
    EXPECT_FALSE(record.contains(field::error));
    // dlclose destroyed the statics, once.
    EXPECT_EQ(destructor_witness(folder), destroyed_on_main_thread);
    EXPECT_NE(result.out.find("plug-in unloaded: dlclose returned 0, the library is unmapped"), std::string::npos)
        << result.out;
}

// The endless job's code lies in the library, so its thread can only go on after dlclose because
// the pinned library stays mapped. The status is 3 because the wait of 0.5 s runs out while the
// job still ticks.
TEST(Unload, APinnedLibraryStaysMappedAndItsJobGoesOnWithoutCallbacks) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, with_fixture({"menu", "Endless job", "unload", "wait-jobs", "0.5"},
                                                                pinned_fixture_plugin));
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    const auto& records = result.transcript;
    const int unloaded = position_of(records, {{field::observed, observed::unloaded}});
    ASSERT_GE(unloaded, 0) << result.out;
    EXPECT_EQ(records[static_cast<std::size_t>(unloaded)][field::still_mapped], true);
    EXPECT_EQ(records[static_cast<std::size_t>(unloaded)][field::jobs_running], 1);
    // The job's later requests find no callback: the host forgot it.
    const int request =
        position_of(records, {{field::call, host_call::TzApiUpdateSessionFunctionRequest_v2}}, unloaded);
    // Searches that start at the unload record leave out ticks from before it. With a tick each 50
    // ms, the wait of 0.5 s leaves room for several requests after it.
    ASSERT_GT(request, unloaded) << result.out;
    EXPECT_GT(position_of(records, {{field::observed, observed::no_update_session_callback}}, unloaded), unloaded);
    // The callback may have run before the unload, which is allowed; what must not appear is a run
    // after it.
    EXPECT_EQ(position_of(records, {{field::run, run::update_session}}, unloaded), -1);
    const int gave_up = position_of(records, {{field::observed, observed::wait_gave_up}}, unloaded);
    ASSERT_GT(gave_up, unloaded);
    EXPECT_EQ(records[static_cast<std::size_t>(gave_up)][field::jobs_running], 1);
    // A pinned library's statics outlive dlclose, and the session ends by _exit.
    EXPECT_EQ(destructor_witness(folder), "");
}

// One child and what the host should make of it. The last flag is compared only where a zombie is
// expected, since the test returns earlier for the other cases.
struct ReapCase {
    const char* name;
    bool no_reap;
    std::string label;
    Json exit_statuses;  // the exit status the renderer_exited record may carry
    bool zombie;
    bool ran_a_program;
};

class Reaping : public ::testing::TestWithParam<ReapCase> {};

TEST_P(Reaping, LeavesChildrenZombiesOnlyWhenAskedAndReportsThemAtTheEnd) {
    const ReapCase& reap_case = GetParam();
    TempFolder folder;
    std::vector<std::string> arguments{"menu", reap_case.label, "wait-jobs", "30"};
    // The option goes ahead of the actions, so the list reads --no-reap, menu, label, wait-jobs,
    // 30.
    if (reap_case.no_reap) arguments.insert(arguments.begin(), "--no-reap");
    const SimResult result = run_simulator(folder, with_fixture(arguments));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto& records = result.transcript;

    // However the child is reaped, its end must be recorded exactly once, even when the plug-in's
    // own waitpid takes it.
    const auto exits = having(records, field::observed, observed::renderer_exited);
    ASSERT_EQ(exits.size(), 1u) << result.out;
    const Json pid = exits[0][field::pid];
    // One match among the allowed statuses is enough. A null entry stands for an exit whose status
    // the host did not get to see.
    bool expected_status = false;
    for (const auto& status : reap_case.exit_statuses)
        expected_status = expected_status || exits[0][field::exit_status] == status;
    EXPECT_TRUE(expected_status) << exits[0].dump();

    const auto zombies = having(records, field::observed, observed::zombie);
    if (!reap_case.zombie) {
        EXPECT_TRUE(zombies.empty()) << result.out;
        return;
    }
    ASSERT_EQ(zombies.size(), 1u) << result.out;
    EXPECT_EQ(zombies[0][field::pid], pid);
    EXPECT_EQ(zombies[0][field::command_line], exits[0][field::command_line]);
    // After a failed execv the child never became another program, so its record carries no
    // argument list; a child that reached /bin/sh has one, and stays comparable with the exit
    // record above.
    EXPECT_EQ(zombies[0][field::command_line].is_array(), reap_case.ran_a_program);
    // Reported at the end, after the wait.
    EXPECT_GT(position_of(records, {{field::observed, observed::zombie}}),
              position_of(records, {{field::observed, observed::jobs_ended}}));
    EXPECT_NE(result.out.find("renderer process " + pid.dump() + " is left a zombie"), std::string::npos) << result.out;
}

// The statuses come from the fixture: Render runs a shell that ends with exit 3 after 0.5 s, while
// its job lasts 1.5 s and so outlives the child. Failing launch names a program that does not
// exist, so execv returns and the child leaves by _exit(255). Reaped child ends with 5, but the
// plug-in polls waitpid every 5 ms and may collect it before the host looks, which gives null.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reaping,
    ::testing::Values(ReapCase{"reaped_by_default", false, "Render", Json::array({3}), false, true},
                      ReapCase{"left_unreaped", true, "Render", Json::array({3}), true, true},
                      ReapCase{"left_unreaped_before_exec", true, "Failing launch", Json::array({255}), true, false},
                      // Whoever looks first sees the status; nothing is left either way.
                      ReapCase{"reaped_by_the_plugin", true, "Reaped child", Json::array({5, nullptr}), false, true}),
    [](const ::testing::TestParamInfo<ReapCase>& param_info) { return std::string(param_info.param.name); });

struct DescriptorCase {
    const char* name;
    std::string label;
    bool leaks;
};

class RendererDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(RendererDescriptors, AreReportedWithTheRenderersStart) {
    TempFolder folder;
    const std::string renderer = lay_out_renderer(folder);
    // The 30 s are a limit, not a delay. The launch thread polls for the renderer's scene at most
    // 2000 times with 10 ms between, about 20 s, and then sleeps 0.3 s, so even a renderer that
    // never publishes lets the job end within the wait.
    const SimResult result =
        run_simulator(folder, with_fixture({"menu", GetParam().label, "wait-jobs", "30"}), {renderer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto& records = result.transcript;
    const int started = position_of(records, {{field::observed, observed::renderer_started}});
    ASSERT_GE(started, 0) << result.out;
    const Json pid = records[static_cast<std::size_t>(started)][field::pid];
    // Matching the pid as well ties the list to this renderer, and the search from its start
    // record fixes the order: first started, then descriptors.
    const int listed = position_of(records, {{field::observed, observed::renderer_descriptors}, {field::pid, pid}});
    ASSERT_GT(listed, started) << result.out;
    const Json& record = records[static_cast<std::size_t>(listed)];

    // Keyed by descriptor number, so a number listed twice would collapse into one entry; the size
    // comparison below would then fail.
    std::map<int, std::string> targets;
    for (const auto& descriptor : record[field::descriptors])
        targets[descriptor[field::fd]] = descriptor[field::target];
    EXPECT_EQ(record[field::count], record[field::descriptors].size());
    EXPECT_EQ(targets.size(), record[field::descriptors].size());
    for (const int standard : {0, 1, 2}) EXPECT_EQ(targets.count(standard), 1u) << standard;
    bool leaked = false;
    // The leaky launch opens this file without O_CLOEXEC and uses fork and execv, so the
    // descriptor survives into the renderer. The clean launch closes everything from 3 upwards in
    // the spawned child.
    for (const auto& [fd, target] : targets) leaked = leaked || target == folder / "leaked.txt";
    EXPECT_EQ(leaked, GetParam().leaks) << record.dump();
    // Nothing but the standard three when the launch passed on no more; the
    // descriptor that listed them is not among them.
    if (!GetParam().leaks) {
        // An exact count is asked only here: fork and execv also pass on whatever else the host
        // holds open without close-on-exec, so the leaky case may list more than the one file.
        EXPECT_EQ(targets.size(), 3u) << record.dump();
    }
    EXPECT_NE(result.out.find("renderer process " + pid.dump() + " inherited " + record[field::count].dump() +
                              " descriptors: 0 "),
              std::string::npos)
        << result.out;

    // The renderer ends with the simulator and takes its list with it.
    const std::string list = folder / "root/Library/Caches/VantaroStandIn/scenes/" + pid.dump() + ".descriptors.json";
    // The renderer may take a moment to end after the simulator has returned, so the file is
    // polled every 20 ms up to a deadline; the check after the loop decides, not the loop.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (file_exists(list) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(file_exists(list));
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererDescriptors,
                         ::testing::Values(DescriptorCase{"leaked_by_the_launch", "Leaky launch", true},
                                           DescriptorCase{"standard_three_only", "Clean launch", false}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The host's signal state, as --block-signals and --ignore-signals set it
// before the plug-in loads, reaches a renderer that the fixture spawns
// without resetting it; the renderer stand-in reports what it started with.
// SIGPIPE is ignored only when the host is told to.
struct SignalCase {
    // Both lists are compared as JSON arrays, so the order of the names counts; account is the
    // same state as the printed text words it.
    const char* name;
    std::vector<std::string> options;
    Json blocked;
    Json ignored;
    std::string account;
};

class RendererSignals : public ::testing::TestWithParam<SignalCase> {};

// The mask reaches the renderer in two steps: the launch thread inherits it from the thread that
// creates it, and posix_spawn, called without attributes, hands it on. Ignored signals stay
// ignored across exec, while handled ones would fall back to their defaults.
TEST_P(RendererSignals, AreReportedAsTheRendererStartedWithThem) {
    TempFolder folder;
    const std::string renderer = lay_out_renderer(folder);
    std::vector<std::string> arguments = GetParam().options;
    arguments.insert(arguments.end(), {"menu", "Clean launch", "wait-jobs", "30"});
    const SimResult result = run_simulator(folder, with_fixture(arguments), {renderer});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto reported = having(result.transcript, field::observed, observed::renderer_signals);
    ASSERT_EQ(reported.size(), 1u) << result.out;
    const auto started = having(result.transcript, field::observed, observed::renderer_started);
    ASSERT_EQ(started.size(), 1u) << result.out;
    // With one report and one start in the transcript, equal pids show that the report belongs to
    // the renderer just launched.
    EXPECT_EQ(reported[0][field::pid], started[0][field::pid]);
    EXPECT_EQ(reported[0][field::blocked], GetParam().blocked);
    EXPECT_EQ(reported[0][field::ignored], GetParam().ignored);
    EXPECT_NE(result.out.find("renderer process " + started[0][field::pid].dump() + " started with " +
                              GetParam().account),
              std::string::npos)
        << result.out;
}

// The options accept names with or without SIG and plain numbers, while the report uses short
// names in the order of the signal numbers: TERM,SIGUSR1 comes back as USR1, TERM, and the 2 in
// HUP,2,PIPE as INT.
INSTANTIATE_TEST_SUITE_P(
    Cases, RendererSignals,
    ::testing::Values(
        SignalCase{"host_default", {}, Json::array(), Json::array(), "signals blocked: none; ignored: none"},
        SignalCase{"blocked_and_ignored",
                   {"--block-signals", "TERM,SIGUSR1", "--ignore-signals", "HUP,2,PIPE"},
                   Json::array({"USR1", "TERM"}),
                   Json::array({"HUP", "INT", "PIPE"}),
                   "signals blocked: USR1, TERM; ignored: HUP, INT, PIPE"}),
    [](const ::testing::TestParamInfo<SignalCase>& param_info) { return std::string(param_info.param.name); });

// idle runs the main loop without waiting for anything: the logs are still
// followed, and jobs that are still going are left to go on.
TEST(Idle, RunsTheMainLoopForItsTime) {
    TempFolder folder;
    // The log must be in place before the fixture appends to it, because std::ofstream creates a
    // missing file but not a missing folder.
    write_file(folder / "Vantaro9/sceneapi.log", "");
    const SimResult result = run_simulator(folder, with_fixture({"--renderer-logs", folder / "Vantaro*/sceneapi.log",
                                                                 "menu", "Write log", "idle", "1.5"}));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto lines = having(result.transcript, field::observed, observed::log_line);
    // The job writes at about 0, 0.3 and 0.6 s, well inside the 1.5 s. Its third line has no line
    // end, so the test requires only the two complete ones and leaves open whether the third is
    // reported.
    ASSERT_GE(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0][field::line], "poll 1");
    EXPECT_EQ(lines[1][field::line], "poll 2");
    // The log job ends after about 0.9 s, yet no jobs_ended record may appear: that belongs to
    // waiting for jobs, which idle does not do.
    EXPECT_EQ(position_of(result.transcript, {{field::observed, observed::jobs_ended}}), -1);
    EXPECT_NE(result.out.find("idling for 1.5 s"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace sim_test
