// The background import job with its clock, pause, executable search and
// renderer link replaced, so that the processor-time limit runs in no time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/import_job.h"
#include "shell/plugin_entry.h"
#include "shell/renderer_process.h"
#include "tests/shell/shell_test_support.h"
#include "tests/support/test_programs.h"

namespace {

using shell_test::calls_named;
using shell_test::file_exists;
namespace fs = shell_test::fs;
using shell_test::Json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;

// A processor clock that moves only when the job pauses (or when readings
// are scripted), a renderer that answers from a list, and a log of what the
// job did, in order.
class FakeJobSystem : public ImportJobSystem {
public:
    std::string executable;
    std::clock_t now = 5 * CLOCKS_PER_SEC;  // the host has already used some time
    std::clock_t advance_per_pause = CLOCKS_PER_SEC;
    std::deque<std::clock_t> scripted_readings;  // used first, when given
    std::deque<bool> answers;                    // false once they run out
    unsigned real_pause_microseconds = 0;        // a real process gets time to end

    std::vector<std::string> events;
    std::vector<std::pair<int, int>> searched_ranges;
    std::vector<std::pair<std::string, int>> polls;

    std::string find_executable(int lower, int upper) override {
        searched_ranges.emplace_back(lower, upper);
        return executable;
    }
    std::clock_t processor_clock() override {
        events.push_back("clock");
        if (!scripted_readings.empty()) {
            now = scripted_readings.front();
            scripted_readings.pop_front();
        }
        return now;
    }
    void pause(unsigned microseconds) override {
        events.push_back("pause " + std::to_string(microseconds));
        now += advance_per_pause;
        if (real_pause_microseconds > 0) usleep(real_pause_microseconds);
    }
    bool confirm_import(const std::string& garment_name, int process_id, SceneMemory&) override {
        events.push_back("poll");
        polls.emplace_back(garment_name, process_id);
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }

    int poll_count() const { return static_cast<int>(polls.size()); }
};

// The state letter of a process in /proc (R, S, Z, ...); 0 when there is no
// such process.
char renderer_state(int process_id) {
    std::ifstream status("/proc/" + std::to_string(process_id) + "/stat");
    std::string pid, name;
    char state = 0;
    if (!(status >> pid >> name >> state)) return 0;
    return state;
}

class ImportJobTest : public shell_test::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        fbx_path = work() + "/Shirt.fbx";
        shell_test::write_file(fbx_path, "exported");
    }

    // A copy of the argument recorder in the test's folder: a real
    // executable that the job can start. A staying one keeps running, as a
    // renderer does, until the test ends it.
    std::string install_recorder(const std::string& name = "vantaro", bool staying = true) {
        const std::string path = work() + "/" + name;
        fs::copy_file(ARGUMENT_RECORDER_PATH, path, fs::copy_options::overwrite_existing);
        if (staying) shell_test::write_file(path + ".stay", "");
        return path;
    }

    // Waits until the recorder has written its records (it may still run).
    void wait_for_records(const std::string& executable) {
        for (int attempt = 0; attempt < 500 && !file_exists(executable + ".arguments"); ++attempt) usleep(10000);
    }

    // The lines of one of the recorder's records.
    std::vector<std::string> recorded_lines(const std::string& executable, const std::string& record) {
        wait_for_records(executable);
        std::vector<std::string> lines;
        std::string text = shell_test::read_file(executable + record);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Ends every renderer that a job started and left running; its waiter
    // (or this wait, whichever comes first) collects it.
    void TearDown() override {
        for (const auto& poll : system.polls) {
            kill(poll.second, SIGKILL);
            waitpid(poll.second, nullptr, 0);
        }
        ShellTest::TearDown();
    }

    FakeJobSystem system;
    std::string fbx_path;
};

TEST_F(ImportJobTest, NoInstalledRendererEndsBeforeAnyWait) {
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();
    EXPECT_EQ(job.status(), INSTALLATION_NOT_FOUND);
    EXPECT_EQ(system.searched_ranges, (std::vector<std::pair<int, int>>{{8, 20}}));
    EXPECT_TRUE(system.events.empty());
    EXPECT_EQ(job.status_text(), "Import failed with error: VANTARO INSTALLATION NOT FOUND");
}

TEST_F(ImportJobTest, ExecutableThatCannotBeStartedEndsBeforeAnyWait) {
    system.executable = work() + "/Vantaro.app/Contents/MacOS/vantaro";
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();
    EXPECT_EQ(job.status(), CREATE_PROCESS_FAILED);
    EXPECT_TRUE(system.events.empty());
    EXPECT_EQ(job.status_text(), "Import failed with error: CREATE VANTARO PROCESS FAILED");
}

TEST_F(ImportJobTest, ConfirmationAtTheFirstPollStillPausesOnce) {
    system.executable = install_recorder();
    system.answers = {true};
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();

    EXPECT_EQ(job.status(), IMPORT_OK);
    EXPECT_EQ(system.events, (std::vector<std::string>{"clock", "poll", "clock", "pause 1000000"}));
    ASSERT_EQ(system.poll_count(), 1);
    EXPECT_EQ(system.polls[0].first, "Shirt");
    EXPECT_GT(system.polls[0].second, 0);
    EXPECT_EQ(recorded_lines(system.executable, ".arguments"),
              (std::vector<std::string>{system.executable, "-import", fbx_path}));
}

TEST_F(ImportJobTest, PollsComeBeforePausesUntilTheConfirmation) {
    system.executable = install_recorder();
    system.answers = {false, false, true};
    ImportJob job("../escape", fbx_path, system);
    job.start_and_wait();

    EXPECT_EQ(job.status(), IMPORT_OK);
    const std::vector<std::string> pass = {"poll", "clock", "pause 1000000"};
    std::vector<std::string> expected = {"clock"};
    for (int round = 0; round < 3; ++round) expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(system.events, expected);
    // The renderer is asked about the garment's own name, not the file's.
    for (const auto& poll : system.polls) EXPECT_EQ(poll.first, "../escape");
}

// The wait against the processor clock: the limit, whole seconds, a busy
// host and a success on the pass that reaches the limit.
struct WaitCase {
    const char* what;
    std::deque<std::clock_t> readings;  // scripted processor clock; else one second per pause
    std::clock_t advance_per_pause;
    std::deque<bool> answers;
    ImportStatus status;
    int polls;
};

void PrintTo(const WaitCase& wait, std::ostream* out) { *out << wait.what; }

constexpr std::clock_t second = CLOCKS_PER_SEC;

std::deque<bool> confirmed_at_pass(int pass) {
    std::deque<bool> answers(pass - 1, false);
    answers.push_back(true);
    return answers;
}

class ImportWaitTest : public ImportJobTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ImportWaitTest, EndsOnConfirmationOrAtTheProcessorTimeLimit) {
    const WaitCase& wait = GetParam();
    system.executable = install_recorder();
    system.scripted_readings = wait.readings;
    system.advance_per_pause = wait.advance_per_pause;
    system.answers = wait.answers;
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();

    EXPECT_EQ(job.status(), wait.status);
    EXPECT_EQ(system.poll_count(), wait.polls);
    // Every pass ends with its pause, also the last one.
    EXPECT_EQ(system.events.back(), "pause 1000000");
}

INSTANTIATE_TEST_SUITE_P(Clocks, ImportWaitTest,
                         ::testing::Values(
                             // The pass that reads 20 seconds is the 21st.
                             WaitCase{"NeverConfirmed", {}, second, {}, IMPORT_FAILED, 21},
                             WaitCase{"ConfirmedAtTheLastPass", {}, second, confirmed_at_pass(21), IMPORT_OK, 21},
                             WaitCase{"ConfirmedAtTheThirdPass", {}, second, confirmed_at_pass(3), IMPORT_OK, 3},
                             WaitCase{"OnlyWholeSecondsCount",
                                      {3 * second + 17, 23 * second + 16, 23 * second + 17},
                                      second,
                                      {},
                                      IMPORT_FAILED,
                                      2},
                             WaitCase{"SuccessCoincidingWithTheLimitCounts", {0, 20 * second}, 0, {true}, IMPORT_OK, 1},
                             WaitCase{"BusyHostNeedsFewerPasses", {}, 7 * second, {}, IMPORT_FAILED, 4}),
                         [](const ::testing::TestParamInfo<WaitCase>& wait) { return wait.param.what; });

// Executables that pass the read test but cannot be run: the launch itself
// fails at once, with no wait and no process left behind.
struct UnrunnableCase {
    const char* what;
    const char* content;
    fs::perms permissions;
};

void PrintTo(const UnrunnableCase& unrunnable, std::ostream* out) { *out << unrunnable.what; }

class UnrunnableExecutableTest : public ImportJobTest, public ::testing::WithParamInterface<UnrunnableCase> {};

TEST_P(UnrunnableExecutableTest, IsALaunchFailureAtOnce) {
    system.executable = work() + "/vantaro";
    shell_test::write_file(system.executable, GetParam().content);
    fs::permissions(system.executable, GetParam().permissions);
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();

    EXPECT_EQ(job.status(), CREATE_PROCESS_FAILED);
    EXPECT_EQ(system.poll_count(), 0);
    EXPECT_TRUE(system.events.empty());
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(
    Executables, UnrunnableExecutableTest,
    ::testing::Values(UnrunnableCase{"NotExecutable", "#!/bin/sh\nexit 0\n",
                                     fs::perms::owner_read | fs::perms::owner_write},
                      UnrunnableCase{"NoProgramFormat", "not a program", fs::perms::owner_all},
                      UnrunnableCase{"MissingInterpreter", "#!/no/such/interpreter\n", fs::perms::owner_all}),
    [](const ::testing::TestParamInfo<UnrunnableCase>& unrunnable) { return unrunnable.param.what; });

// A renderer that ends before it confirms never will: the job stops at that
// poll, without waiting out the limit, and leaves no zombie.
TEST_F(ImportJobTest, RendererThatEndsBeforeConfirmingEndsTheWaitAtOnce) {
    system.executable = install_recorder("vantaro", false);
    system.real_pause_microseconds = 200000;
    ImportJob job("Shirt", fbx_path, system);
    // The recorder ends right after writing its records; the poll that
    // finds it ended is the last.
    job.start_and_wait();

    EXPECT_EQ(job.status(), IMPORT_FAILED);
    EXPECT_GE(system.poll_count(), 1);
    EXPECT_LT(system.poll_count(), 21);
    const int process_id = system.polls.at(0).second;
    EXPECT_EQ(waitpid(process_id, nullptr, WNOHANG), -1) << "the job collected the renderer";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(renderers_running(), 0);
}

// Waits until the process is gone altogether (no zombie either); false
// after five seconds.
bool process_gone(int process_id) {
    for (int attempt = 0; attempt < 500 && renderer_state(process_id) != 0; ++attempt) usleep(10000);
    return renderer_state(process_id) == 0;
}

// A renderer that outlives its job is collected as soon as it ends, with no
// poll or render command to wait for, so a host that never reaps keeps no
// zombie. The host's own children are left to the host.
TEST_F(ImportJobTest, RendererThatOutlivesItsJobIsCollectedWhenItEnds) {
    const pid_t hosts_own = fork();
    if (hosts_own == 0) {
        usleep(300000);
        _exit(7);
    }
    ASSERT_GT(hosts_own, 0);
    system.executable = install_recorder();
    system.answers = {true};
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();
    ASSERT_EQ(job.status(), IMPORT_OK);
    const int process_id = system.polls.at(0).second;
    EXPECT_EQ(renderers_running(), 1);
    EXPECT_FALSE(renderer_has_ended(process_id));

    kill(process_id, SIGKILL);
    EXPECT_TRUE(process_gone(process_id)) << "state " << renderer_state(process_id);
    EXPECT_EQ(renderers_running(), 0);
    EXPECT_TRUE(renderer_has_ended(process_id));

    int status = 0;
    ASSERT_EQ(waitpid(hosts_own, &status, 0), hosts_own) << "the host's own child was taken";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// A host that reaps its children itself (or ignores SIGCHLD) takes the
// renderer's end away from the plug-in: waitpid says ECHILD, which the job
// reads as an ended renderer.
TEST_F(ImportJobTest, HostThatReapsChildrenItselfIsHandled) {
    struct sigaction ignore_children {};
    ignore_children.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore_children, &previous), 0);
    system.executable = install_recorder("vantaro", false);
    system.real_pause_microseconds = 200000;
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();
    sigaction(SIGCHLD, &previous, nullptr);

    EXPECT_EQ(job.status(), IMPORT_FAILED);
    EXPECT_LT(system.poll_count(), 21);
    EXPECT_EQ(renderers_running(), 0);
}

// The renderer gets standard input, output and error and nothing else of
// the host's, close-on-exec or not.
TEST_F(ImportJobTest, RendererInheritsOnlyTheStandardDescriptors) {
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const int close_on_exec = open("/dev/null", O_RDONLY | O_CLOEXEC);
    system.executable = install_recorder();
    system.answers = {true};
    ImportJob job("Shirt", fbx_path, system);
    job.start_and_wait();
    close(inheritable);
    close(close_on_exec);

    EXPECT_EQ(recorded_lines(system.executable, ".arguments").size(), 3u);
    EXPECT_EQ(recorded_lines(system.executable, ".descriptors"), std::vector<std::string>{});
}

// Whatever the host blocks or ignores, and whatever its standard input is,
// the renderer starts with an empty signal mask, every signal at its default
// action and /dev/null as its input: a blocked SIGTERM would make it
// outlive a kill.
TEST_F(ImportJobTest, RendererStartsWithACleanSignalStateAndNoInput) {
    system.executable = install_recorder();
    system.answers = {true};
    ImportJob job("Shirt", fbx_path, system);
    {
        const test_programs::ScopedSignalState hosts_signals({SIGTERM, SIGINT}, {SIGHUP, SIGUSR2});
        ASSERT_TRUE(hosts_signals.set());
        int host_input[2];
        ASSERT_EQ(pipe(host_input), 0);
        const int saved_input = dup(STDIN_FILENO);
        dup2(host_input[0], STDIN_FILENO);
        job.start_and_wait();
        dup2(saved_input, STDIN_FILENO);
        close(saved_input);
        close(host_input[0]);
        close(host_input[1]);
    }

    ASSERT_EQ(job.status(), IMPORT_OK);
    EXPECT_EQ(recorded_lines(system.executable, ".signals"), std::vector<std::string>{});
    EXPECT_EQ(recorded_lines(system.executable, ".input"), std::vector<std::string>{"/dev/null"});
    // SIGTERM reaches it and ends it.
    const int process_id = system.polls.at(0).second;
    kill(process_id, SIGTERM);
    bool ended = false;
    for (int attempt = 0; attempt < 500 && !(ended = renderer_has_ended(process_id)); ++attempt) usleep(10000);
    EXPECT_TRUE(ended);
}

TEST_F(ImportJobTest, UnreadableExecutableStartsNoProcess) {
    system.executable = install_recorder();
    fs::permissions(system.executable, fs::perms::none);
    fs::permissions(work(), fs::perms::all);
    const int outcome = shell_test::run_unprivileged([&] {
        ImportJob job("Shirt", fbx_path, system);
        if (job.launch_renderer(system.executable) != -1) return 10;
        job.start_and_wait();
        if (job.status() != CREATE_PROCESS_FAILED) return 11;
        if (!system.polls.empty()) return 12;
        // No child of any kind was created.
        if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 13;
        return 0;
    });
    if (outcome < 0) GTEST_SKIP() << "cannot run without privileges here";
    EXPECT_EQ(outcome, 0);
    EXPECT_FALSE(file_exists(system.executable + ".arguments"));
}

TEST_F(ImportJobTest, LaunchOfAMissingExecutableCreatesNoProcess) {
    ImportJob job("Shirt", fbx_path, system);
    EXPECT_EQ(job.launch_renderer(work() + "/missing"), -1);
    EXPECT_EQ(job.launch_renderer(""), -1);
}

// finish_import_job: the file goes on every path, and only a failure asks
// the host for a message.
struct FinishCase {
    const char* what;
    bool installed;
    bool readable;
    bool confirms;
    ImportStatus status;
};

void PrintTo(const FinishCase& road, std::ostream* out) { *out << road.what; }

class FinishImportJobTest : public ImportJobTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishImportJobTest, DeletesTheFileAndRequestsTheMessageOnFailure) {
    const FinishCase& road = GetParam();
    ASSERT_EQ(TzApiPluginInit(), 1);
    const std::string identifier = calls_named(host_call::TzApiIdentifierSet).at(0)[field::identifier];
    reset_host();

    if (road.installed) system.executable = road.readable ? install_recorder() : work() + "/no-such-renderer";
    if (road.confirms) system.answers = {false, true};
    ImportJob job("Shirt", fbx_path, system);
    finish_import_job(job, identifier);

    EXPECT_EQ(job.status(), road.status);
    EXPECT_FALSE(file_exists(fbx_path));
    const auto requests = calls_named(host_call::TzApiUpdateSessionFunctionRequest_v2);
    if (road.status == IMPORT_OK) {
        EXPECT_TRUE(requests.empty());
    } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0][field::identifier], identifier);
        EXPECT_EQ(requests[0][field::callback_id], 1);
        EXPECT_EQ(requests[0][field::data], import_failure_message(road.status));
    }
    EXPECT_TRUE(calls_named(host_call::TzApiWndMessageBox).empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, FinishImportJobTest,
                         ::testing::Values(FinishCase{"NotInstalled", false, false, false, INSTALLATION_NOT_FOUND},
                                           FinishCase{"NotStartable", true, false, false, CREATE_PROCESS_FAILED},
                                           FinishCase{"NeverConfirms", true, true, false, IMPORT_FAILED},
                                           FinishCase{"Confirmed", true, true, true, IMPORT_OK}),
                         [](const ::testing::TestParamInfo<FinishCase>& road) { return road.param.what; });

// ---------------------------------------------------------------------------
// The claims on an exported file: renders of one path share its file, and
// it goes with the last of their jobs.

struct ClaimStep {
    char action;   // 'c' claims, 'e' ends a claim whose job is done, 'f' ends one whose export failed
    int claim;     // which claim: its place among the claims made so far
    bool deleted;  // what the end answers
    bool exists;   // whether the file is there after the step
};

struct ClaimRoad {
    const char* what;
    std::vector<ClaimStep> steps;
};

void PrintTo(const ClaimRoad& road, std::ostream* out) { *out << road.what; }

class ExportClaimTest : public ImportJobTest, public ::testing::WithParamInterface<ClaimRoad> {};

TEST_P(ExportClaimTest, TheFileGoesWithTheLastJobOfItsPath) {
    std::vector<ExportClaim> claims;
    int step_number = 0;
    for (const ClaimStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++step_number));
        if (step.action == 'c') {
            claims.push_back(claim_export_file(fbx_path));
            EXPECT_NE(claims.back(), 0u);
        } else {
            EXPECT_EQ(end_export_claim(fbx_path, claims.at(static_cast<std::size_t>(step.claim)), step.action == 'e'),
                      step.deleted);
        }
        EXPECT_EQ(file_exists(fbx_path), step.exists);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ExportClaimTest,
    ::testing::Values(
        ClaimRoad{"OneJob", {{'c', 0, false, true}, {'e', 0, true, false}}},
        ClaimRoad{"EarlierJobEndsFirst",
                  {{'c', 0, false, true}, {'c', 1, false, true}, {'e', 0, false, true}, {'e', 1, true, false}}},
        ClaimRoad{"LaterJobEndsFirst",
                  {{'c', 0, false, true}, {'c', 1, false, true}, {'e', 1, false, true}, {'e', 0, true, false}}},
        ClaimRoad{"FailedExportAloneDeletesNothing", {{'c', 0, false, true}, {'f', 0, false, true}}},
        ClaimRoad{"FailedExportAfterAnEndedJobDeletesItsFile",
                  {{'c', 0, false, true}, {'c', 1, false, true}, {'e', 0, false, true}, {'f', 1, true, false}}},
        ClaimRoad{"FailedExportWhileAJobRuns",
                  {{'c', 0, false, true}, {'c', 1, false, true}, {'f', 1, false, true}, {'e', 0, true, false}}},
        ClaimRoad{"AClaimEndsOnce",
                  {{'c', 0, false, true},
                   {'c', 1, false, true},
                   {'e', 0, false, true},
                   {'e', 0, false, true},
                   {'e', 1, true, false},
                   {'e', 1, false, false}}}),
    [](const ::testing::TestParamInfo<ClaimRoad>& road) { return road.param.what; });

TEST_F(ImportJobTest, ClaimsOfOtherPathsAreApart) {
    const std::string other_path = work() + "/Trousers.fbx";
    shell_test::write_file(other_path, "exported");
    const ExportClaim claim = claim_export_file(fbx_path);
    const ExportClaim other = claim_export_file(other_path);
    EXPECT_TRUE(end_export_claim(other_path, other));
    EXPECT_TRUE(file_exists(fbx_path));
    EXPECT_FALSE(end_export_claim(other_path, claim));
    EXPECT_TRUE(end_export_claim(fbx_path, claim));
    EXPECT_FALSE(file_exists(fbx_path));
}

// Two renders of one garment: the first job's end leaves the file to the
// second, whose renderer still has to read it; the second's end deletes it.
TEST_F(ImportJobTest, AJobLeavesItsFileToALaterRenderOfThePath) {
    system.executable = install_recorder();
    system.answers = {true, true};
    const ExportClaim first_claim = claim_export_file(fbx_path);
    const ExportClaim second_claim = claim_export_file(fbx_path);
    ImportJob earlier("Shirt", fbx_path, system, first_claim);
    finish_import_job(earlier, "org.example.vantaro");
    EXPECT_EQ(earlier.status(), IMPORT_OK);
    EXPECT_TRUE(file_exists(fbx_path));

    ImportJob later("Shirt", fbx_path, system, second_claim);
    finish_import_job(later, "org.example.vantaro");
    EXPECT_EQ(later.status(), IMPORT_OK);
    EXPECT_FALSE(file_exists(fbx_path));
}

// Jobs of one path end on threads of their own, all at once: exactly one
// of them deletes the file.
TEST_F(ImportJobTest, JobsEndingAtOnceDeleteTheirFileOnce) {
    constexpr int jobs = 16;
    std::vector<ExportClaim> claims;
    for (int job = 0; job < jobs; ++job) claims.push_back(claim_export_file(fbx_path));
    std::atomic<int> deletions{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const ExportClaim claim : claims) {
        threads.emplace_back([&, claim] {
            while (!go.load()) std::this_thread::yield();
            if (end_export_claim(fbx_path, claim)) ++deletions;
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_FALSE(file_exists(fbx_path));
}

TEST(ImportFailureMessage, NamesEveryFailureAndNothingForSuccess) {
    EXPECT_EQ(import_failure_message(IMPORT_OK), "");
    EXPECT_EQ(import_failure_message(INSTALLATION_NOT_FOUND),
              "Import failed with error: VANTARO INSTALLATION NOT FOUND");
    EXPECT_EQ(import_failure_message(CREATE_PROCESS_FAILED), "Import failed with error: CREATE VANTARO PROCESS FAILED");
    EXPECT_EQ(import_failure_message(IMPORT_FAILED), "Import failed with error: VANTARO IMPORT FAILED");
}

using ImportErrorHandlerTest = shell_test::ShellTest;

TEST_F(ImportErrorHandlerTest, ShowsTheRequestedTextInAPlainMessageBox) {
    const std::string text = "Import failed with error: VANTARO IMPORT FAILED";
    EXPECT_EQ(import_error_handler.run(reinterpret_cast<TzApiGarmentId>(0x1), 1, text.c_str()), 1);
    const auto boxes = calls_named(host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0][field::text], text);
    EXPECT_EQ(boxes[0][field::style], 0);
    EXPECT_EQ(host_standin::records().size(), 1u);
}

}  // namespace
