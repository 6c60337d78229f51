// Background jobs: waiting for them, their update-session requests, the busy
// threads, the renderer processes they start and the log lines they write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include "sim_test_support.h"

namespace sim_test {
namespace {

// Follows one request through the whole path: the job asks from its own thread, the waiting main
// loop runs the callback on the main thread, and the wait ends once no job is left. The 30 seconds
// are an upper limit, not a duration.
TEST(WaitJobs, DeliversRequestsOnTheMainThreadUntilTheJobsEnd) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Job", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& records = result.transcript;
    const int request = position_of(records, {{field::call, host_call::TzApiUpdateSessionFunctionRequest_v2}});
    ASSERT_GE(request, 0);
    // The request comes from the job's thread. The two main_thread checks below show that the work
    // then moved to the main thread.
    EXPECT_EQ(records[static_cast<std::size_t>(request)][field::main_thread], false);
    EXPECT_EQ(records[static_cast<std::size_t>(request)][field::identifier], "org.example.fixture");

    // The callback shows this box while it runs, and the run record carries the callback's result,
    // so the box is expected between the request and the run record.
    const int box =
        position_of(records, {{field::call, host_call::TzApiWndMessageBox}, {field::text, "job done for Shirt"}});
    const int delivered = position_of(records, {{field::run, run::update_session}});
    const int ended = position_of(records, {{field::observed, observed::jobs_ended}});
    ASSERT_GT(box, request);
    EXPECT_EQ(records[static_cast<std::size_t>(box)][field::main_thread], true);
    ASSERT_GT(delivered, box);
    EXPECT_EQ(records[static_cast<std::size_t>(delivered)][field::main_thread], true);
    // The record names the callback that was run and the data it was given, which is the same text
    // that the box showed.
    EXPECT_EQ(records[static_cast<std::size_t>(delivered)][field::callback_id], 1);
    EXPECT_EQ(records[static_cast<std::size_t>(delivered)][field::data], "job done for Shirt");
    EXPECT_EQ(records[static_cast<std::size_t>(delivered)][field::result], 1);
    EXPECT_GT(ended, delivered);
    // Reaching the limit would have left this record, so its absence shows that the wait ended
    // because the jobs did.
    EXPECT_EQ(position_of(records, {{field::observed, observed::wait_gave_up}}), -1);
    EXPECT_NE(result.out.find("background jobs: all ended"), std::string::npos) << result.out;
}

// Two waits in one session: the first is too short for the slow job, the second has time enough.
// This shows that giving up is noted and remembered but stops nothing.
TEST(WaitJobs, GivesUpGoesOnAndEndsWithStatusThree) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Slow job", "wait-jobs", "0.3",
                                                    "menu", "Ask", "wait-jobs", "30"});
    // Status 3 stays although the second wait succeeds, so one wait that gave up marks the whole
    // session.
    EXPECT_EQ(result.status, 3) << result.err;
    const auto& records = result.transcript;
    const int gave_up = position_of(records, {{field::observed, observed::wait_gave_up}});
    ASSERT_GE(gave_up, 0);
    EXPECT_EQ(records[static_cast<std::size_t>(gave_up)][field::jobs_running], 1);
    EXPECT_EQ(records[static_cast<std::size_t>(gave_up)][field::seconds], 0.3);
    // The next actions still run, and the later wait gets the job's request.
    const int asked = position_of(records, {{field::run, run::menu}, {field::label, "Ask"}}, gave_up);
    // The search began at gave_up, so an earlier record cannot be taken for this one. A record
    // that is not found gives -1 and fails the comparison.
    EXPECT_GT(asked, gave_up);
    const int delivered =
        position_of(records, {{field::run, run::update_session}, {field::data, "slow job done"}}, asked);
    EXPECT_GT(delivered, asked);
    // The later wait ends properly: its record follows the delivery, again searched from the
    // record before it.
    EXPECT_GT(position_of(records, {{field::observed, observed::jobs_ended}}, delivered), delivered);
    EXPECT_NE(result.out.find("gave up waiting after 0.3 s, 1 still running"), std::string::npos) << result.out;
}

// The busy threads and the window server go on for as long as the session does. If they were
// counted as jobs, the wait would give up after 10 seconds and the status would be 3.
TEST(WaitJobs, TheSimulatorsOwnThreadsAreNoJobs) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", "<html><body></body></html>");
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "--busy-threads", "2", "--serve-window",
                                                    "--pages", folder / "pages", "wait-jobs", "10"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_GE(position_of(result.transcript, {{field::observed, observed::jobs_ended}}), 0);
}

// The job sends a request although no update-session callback was registered. The host notes it
// with its data and carries on, and the session still counts as successful.
TEST(WaitJobs, ARequestWithoutCallbackIsReportedNotDelivered) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Unregistered job", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_GE(position_of(result.transcript,
                          {{field::observed, observed::no_update_session_callback}, {field::data, "nobody listens"}}),
              0);
    EXPECT_EQ(position_of(result.transcript, {{field::run, run::update_session}}), -1);
}

// Processor time over wall time that the fixture measured across one second.
double clock_ratio(const SimResult& result) {
    // The fixture reports its measurement as the text of a message box. With no box, or more than
    // one, there is no clear measurement, and -1 says so to the callers.
    const auto boxes = having(result.transcript, field::call, host_call::TzApiWndMessageBox);
    if (boxes.size() != 1) return -1;
    double processor = 0;
    double wall = 0;
    // sscanf returns how many values it converted, so anything but 2 means that the text has
    // another form.
    if (std::sscanf(boxes[0][field::text].get<std::string>().c_str(), "processor %lf wall %lf", &processor, &wall) !=
        2) {
        return -1;
    }
    // A wall time of zero would make the division meaningless, so it too gives -1. As an example,
    // 1.8 s of processor time over 1.0 s of wall time gives 1.8.
    return wall > 0 ? processor / wall : -1;
}

// The processor clock adds up the time of all threads in the process. Two threads that spin can
// therefore push it past the wall clock, provided at least two cores run them at the same time.
TEST(BusyThreads, MakeTheProcessorClockRunFasterThanTheWallClock) {
    TempFolder folder;
    const SimResult idle = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Measure clock"});
    ASSERT_EQ(idle.status, 0) << idle.err;
    const double idle_ratio = clock_ratio(idle);
    // This comes before the upper bound because -1, the sign of a failed measurement, would pass
    // as less than 1.0.
    ASSERT_GE(idle_ratio, 0) << idle.out;
    EXPECT_LT(idle_ratio, 1.0);

    const SimResult busy =
        run_simulator(folder, {"--plugin", fixture_plugin, "--busy-threads", "2", "menu", "Measure clock"});
    ASSERT_EQ(busy.status, 0) << busy.err;
    // Two spinning threads could bring the ratio to about 2. The bound of 1.3 leaves room for a
    // loaded machine and is still out of reach for a single thread. A failed measurement, -1,
    // fails here as well.
    EXPECT_GT(clock_ratio(busy), 1.3) << busy.out;
}

// The garment is changed between two renders, so the two export files have different names and
// each renderer can be told from the other by its file.
TEST(Renderers, AreShownWithCommandLineFileAndExitAndTheFileAfterTheJobs) {
    TempFolder folder;
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Render", "garment", "Coat",
                                                    "menu", "Render", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto& records = result.transcript;
    const auto started = having(records, field::observed, observed::renderer_started);
    ASSERT_EQ(started.size(), 2u) << result.out;
    std::vector<std::string> files;
    for (const auto& renderer : started) {
        const auto words = renderer[field::command_line];
        // Words 3 and 4 are read below, so the count has to be right first. The last word is the
        // export file that the record also gives on its own.
        ASSERT_EQ(words.size(), 5u);
        EXPECT_EQ(words[0], "/bin/sh");
        EXPECT_EQ(words[3], "-import");
        EXPECT_EQ(renderer[field::file], words[4]);
        // Noted when the renderer was seen to start; by the end of the wait the file is gone, as
        // the later loop checks.
        EXPECT_EQ(renderer[field::file_exists], true);
        files.push_back(words[4]);
        // The pid ties a start to its exit. The two renderers may overlap, so the order of the
        // records alone would not show which exit belongs to which start.
        const int start =
            position_of(records, {{field::observed, observed::renderer_started}, {field::pid, renderer[field::pid]}});
        const int exit =
            position_of(records, {{field::observed, observed::renderer_exited}, {field::pid, renderer[field::pid]}});
        ASSERT_GT(exit, start);
        EXPECT_EQ(records[static_cast<std::size_t>(exit)][field::exit_status], 3);
        // The exit record still carries the command line, though an ended process no longer has
        // one to read.
        EXPECT_EQ(records[static_cast<std::size_t>(exit)][field::command_line], words);
    }
    // Sorted because the order in which the two renderers are noticed is not part of the test.
    // "Coat.fbx" then comes before "Shirt.fbx".
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{folder / "Coat.fbx", folder / "Shirt.fbx"}));
    EXPECT_NE(started[0][field::pid], started[1][field::pid]);

    // After the jobs: each file once, and the jobs deleted them.
    const int ended = position_of(records, {{field::observed, observed::jobs_ended}});
    ASSERT_GE(ended, 0);
    const auto reported = having(records, field::observed, observed::export_file);
    ASSERT_EQ(reported.size(), 2u);
    for (const auto& file : reported) {
        EXPECT_EQ(file[field::exists], false);
        // A search from the start finds the first record for this path, so no report of it may
        // come before the jobs ended.
        EXPECT_GT(position_of(records, {{field::observed, observed::export_file}, {field::path, file[field::path]}}),
                  ended);
    }
    EXPECT_NE(result.out.find("renderer process " + started[0][field::pid].dump() + " started: \"/bin/sh\""),
              std::string::npos)
        << result.out;
}

// The child ends before it executes anything. There is no start to show, but its exit must not go
// unnoticed.
TEST(Renderers, AChildThatNeverRunsAProgramIsShownWithItsExit) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Failing launch", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(position_of(result.transcript, {{field::observed, observed::renderer_started}}), -1);
    const int exit = position_of(result.transcript, {{field::observed, observed::renderer_exited}});
    ASSERT_GE(exit, 0) << result.out;
    EXPECT_EQ(result.transcript[static_cast<std::size_t>(exit)][field::exit_status], 255);
    // No program was ever run, so the record has null where other exits have an array of words.
    EXPECT_TRUE(result.transcript[static_cast<std::size_t>(exit)][field::command_line].is_null());
}

// The log already holds a line when the simulator starts. Following begins behind that line, so
// only what the fixture writes during the session may show.
TEST(RendererLogs, NewLinesAreShownWhileWaitingAndOldOnesAreNot) {
    TempFolder folder;
    const std::string log = folder / "Vantaro9/sceneapi.log";
    write_file(log, "from an earlier session\n");
    // The option takes a pattern with a wildcard, while each record names the actual file that
    // matched it.
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "--renderer-logs", folder / "Vantaro*/sceneapi.log", "menu",
                               "Write log", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Collected in transcript order and compared as a whole, so a missing, repeated or swapped
    // line fails, and so does the old one.
    std::vector<std::string> lines;
    for (const auto& record : having(result.transcript, field::observed, observed::log_line)) {
        EXPECT_EQ(record[field::file], log);
        lines.push_back(record[field::line]);
    }
    // The last line has no line break; it still shows when the wait ends.
    EXPECT_EQ(lines, (std::vector<std::string>{"poll 1", "poll 2", "poll 3"}));
    EXPECT_NE(result.out.find("log " + log + ": poll 2"), std::string::npos) << result.out;
}

// A thread of the plug-in that only waits for a child to end is no running
// job: the wait ends with the job, and the child's end is still seen (the
// plug-in reaps it, so its status may be unknown to the host).
TEST(WaitJobs, DoesNotWaitForAThreadThatOnlyWaitsForAChild) {
    TempFolder folder;
    // The idle action keeps the session going after the wait, so that there is still a host to see
    // the child end.
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Child waiter", "wait-jobs", "30", "idle", "3"});
    ASSERT_EQ(result.status, 0) << result.err;
    const int ended = position_of(result.transcript, {{field::observed, observed::jobs_ended}});
    ASSERT_GE(ended, 0) << result.out;
    const int exited = position_of(result.transcript, {{field::observed, observed::renderer_exited}});
    ASSERT_GT(exited, ended) << result.out;
    const Json status = result.transcript[static_cast<std::size_t>(exited)][field::exit_status];
    // The value is 4 if the host could read the status before the plug-in reaped the child, and
    // null if it came too late. Which of them wins is a matter of timing.
    EXPECT_TRUE(status == 4 || status.is_null()) << status;
}

// Something other than a regular file where a followed log would be: the
// simulator skips it and goes on following the real log.
struct OddLogCase {
    const char* name;
    // Puts the odd thing at the given path and tells whether that worked. The test stops on false,
    // as it would otherwise pass without having met the odd file.
    std::function<bool(const std::string& path)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const OddLogCase& odd, std::ostream* out) { *out << odd.name; }

class OddLogFile : public ::testing::TestWithParam<OddLogCase> {};

TEST_P(OddLogFile, IsSkippedWhileTheRealLogIsFollowed) {
    TempFolder folder;
    write_file(folder / "Vantaro9/sceneapi.log", "from an earlier session\n");
    const std::string odd = folder / "Vantaro8/sceneapi.log";
    // Only the parent folder is made here. The last part of the path has to stay free, because
    // make creates it.
    std::filesystem::create_directories(folder / "Vantaro8");
    ASSERT_TRUE(GetParam().make(odd));
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "--renderer-logs", folder / "Vantaro*/sceneapi.log", "menu",
                               "Write log", "wait-jobs", "30"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> lines;
    for (const auto& record : having(result.transcript, field::observed, observed::log_line)) {
        // Both folders match the pattern, so this check is what shows that nothing was read from
        // the odd one.
        EXPECT_EQ(record[field::file], folder / "Vantaro9/sceneapi.log");
        lines.push_back(record[field::line]);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"poll 1", "poll 2", "poll 3"}));
}

// Each kind fails in its own way if treated as a log. Opening a FIFO for reading blocks until
// somebody writes to it, a folder can be opened but not read, and a socket file cannot be opened
// at all.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OddLogFile,
    ::testing::Values(OddLogCase{"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
                      OddLogCase{"folder",
                                 [](const std::string& path) { return std::filesystem::create_directory(path); }},
                      OddLogCase{"socket", test_files::make_socket_file}),
    [](const ::testing::TestParamInfo<OddLogCase>& param_info) { return std::string(param_info.param.name); });

// Children that end and are reaped by the plug-in while the simulator looks
// at them (their /proc entries go between the open and the read) never end
// the session.
TEST(Children, ThatVanishWhileLookedAtDoNotEndTheSession) {
    TempFolder folder;
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "menu", "Child swarm", "wait-jobs", "60"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GE(position_of(result.transcript, {{field::observed, observed::jobs_ended}}), 0) << result.out;
    // The C++ runtime prints "terminate called" when an exception is not caught, so this word
    // would betray an error that escaped while a vanished child was being read.
    EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace sim_test
