// The "Render to Vantaro" road on the shipped plug-in: export, renderer
// start, confirmation, clean-up and every failure's message, against the
// renderer stand-in in a sandbox.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::Json;
using namespace sim_records;
using e2e::RENDER_COMMAND;
using e2e::Session;

const char* const plain_9_executable = "/Applications/Vantaro9.app/Contents/MacOS/vantaro";

class RenderE2eTest : public e2e::SandboxTest {
protected:
    // A plain version 9 renderer (with extra make-sandbox arguments) whose
    // settings file makes ROOT/docs/Tessiva, which exists, the default
    // textures folder; nothing is stored, so the export goes there.
    void lay_out_renderer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> arguments = {"--plain", "9", "--renderer-settings",
                                              renderer_settings_with_textures_default(root + "/docs")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        lay_out(arguments);
        std::filesystem::create_directories(default_folder());
    }

    std::string default_folder() const { return root + "/docs/Tessiva"; }

    static std::vector<std::string> render_and_wait(std::vector<std::string> before = {}) {
        before.insert(before.end(), {"menu", RENDER_COMMAND, "wait-jobs", "120"});
        return before;
    }

    // The menu pick's own record: its result.
    static Json menu_run(const Session& session) {
        for (const Json& record : session.transcript) {
            if (record.value(field::run, "") == "menu") return record;
        }
        return Json();
    }

    // One renderer per file; jobs run side by side, so in any order.
    static void expect_renderer_started_with(const Session& session, const std::vector<std::string>& files) {
        const auto started = session.observed(observed::renderer_started);
        ASSERT_EQ(started.size(), files.size()) << session.account;
        std::multiset<std::vector<std::string>> expected;
        std::multiset<std::vector<std::string>> seen;
        for (std::size_t index = 0; index < files.size(); ++index) {
            expected.insert({plain_9_executable, "-import", files[index]});
            seen.insert(started[index][field::command_line].get<std::vector<std::string>>());
            EXPECT_TRUE(started[index][field::file_exists].get<bool>()) << session.account;
        }
        EXPECT_EQ(seen, expected) << session.account;
    }

    static void expect_files_gone(const Session& session, const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            EXPECT_FALSE(e2e::file_exists(file)) << file;
            bool reported = false;
            for (const Json& seen : session.observed(observed::export_file)) {
                if (seen[field::path] != file) continue;
                reported = true;
                EXPECT_FALSE(seen[field::exists].get<bool>()) << file;
            }
            EXPECT_TRUE(reported) << "the simulator did not report " << file << "\n" << session.account;
        }
    }

    static void expect_no_failure_message(const Session& session) {
        EXPECT_TRUE(session.calls(host_call::TzApiUpdateSessionFunctionRequest_v2).empty()) << session.account;
        EXPECT_TRUE(session.calls(host_call::TzApiWndMessageBox).empty()) << session.account;
    }

    // The job asked for the message from its own thread with the plug-in's
    // identifier and callback id 1; the host then showed it on its main
    // thread through the registered handler.
    static void expect_failure_shown(const Session& session, const std::string& message) {
        const auto requests = session.calls(host_call::TzApiUpdateSessionFunctionRequest_v2);
        ASSERT_EQ(requests.size(), 1u) << session.account;
        EXPECT_EQ(requests[0][field::identifier],
                  session.calls(host_call::TzApiIdentifierSet).at(0)[field::identifier]);
        EXPECT_EQ(requests[0][field::callback_id], 1);
        EXPECT_EQ(requests[0][field::data], message);
        EXPECT_FALSE(requests[0][field::main_thread].get<bool>());

        const auto boxes = session.calls(host_call::TzApiWndMessageBox);
        ASSERT_EQ(boxes.size(), 1u) << session.account;
        EXPECT_EQ(boxes[0][field::text], message);
        EXPECT_EQ(boxes[0][field::style], 0);
        EXPECT_TRUE(boxes[0][field::main_thread].get<bool>());

        bool delivered = false;
        for (const Json& record : session.transcript) {
            if (record.value(field::run, "") != "update_session") continue;
            delivered = true;
            EXPECT_EQ(record[field::data], message);
            EXPECT_EQ(record[field::callback_id], 1);
            EXPECT_EQ(record[field::result], 1);
        }
        EXPECT_TRUE(delivered) << session.account;
    }

    static void expect_jobs_ended(const Session& session) {
        EXPECT_EQ(session.exit_status, 0) << session.account;
        EXPECT_EQ(session.observed(observed::jobs_ended).size(), 1u) << session.account;
    }
};

TEST_F(RenderE2eTest, SuccessStartsTheRendererAndDeletesTheFileAfterTheConfirmation) {
    lay_out_renderer();
    const Session session = simulate(render_and_wait());
    expect_jobs_ended(session);

    const std::string file = default_folder() + "/Shirt.fbx";
    EXPECT_EQ(session.exported_path(), file);
    EXPECT_EQ(menu_run(session)[field::result], 0);
    EXPECT_EQ(session.calls(host_call::TzApiUpdateSessionFunctionSet_v2).size(), 1u);
    expect_renderer_started_with(session, {file});
    expect_files_gone(session, {file});
    expect_no_failure_message(session);
    // The job still pauses one second after the confirming poll.
    EXPECT_GE(session.observed(observed::jobs_ended).at(0)[field::seconds].get<double>(), 1.0);
}

TEST_F(RenderE2eTest, NoRendererInstalledDeletesTheFileAndShowsTheMessage) {
    lay_out({});
    const std::string folder = root + "/textures";
    std::filesystem::create_directories(folder);
    store_settings("false", folder);
    const Session session = simulate(render_and_wait());
    expect_jobs_ended(session);

    EXPECT_EQ(session.exported_path(), folder + "/Shirt.fbx");
    EXPECT_TRUE(session.observed(observed::renderer_started).empty());
    expect_files_gone(session, {folder + "/Shirt.fbx"});
    expect_failure_shown(session, "Import failed with error: VANTARO INSTALLATION NOT FOUND");
}

TEST_F(RenderE2eTest, UnreadableExecutableStartsNoProcess) {
    lay_out_renderer({"--behaviour", "9=unreadable-executable"});
    const Session session = simulate(render_and_wait());
    expect_jobs_ended(session);

    EXPECT_TRUE(session.observed(observed::renderer_started).empty()) << session.account;
    expect_files_gone(session, {default_folder() + "/Shirt.fbx"});
    expect_failure_shown(session, "Import failed with error: CREATE VANTARO PROCESS FAILED");
}

TEST_F(RenderE2eTest, RendererThatNeverConfirmsEndsAtTheProcessorTimeLimit) {
    lay_out_renderer({"--behaviour", "9=never"});
    // Busy threads make the host's processor clock run several times faster
    // than the wall clock.
    const Session session = simulate(render_and_wait({"--busy-threads", "8"}));
    expect_jobs_ended(session);

    const std::string file = default_folder() + "/Shirt.fbx";
    expect_renderer_started_with(session, {file});
    expect_files_gone(session, {file});
    expect_failure_shown(session, "Import failed with error: VANTARO IMPORT FAILED");
}

// The renderer gets standard input, output and error and nothing else of
// the host's: not the plug-in's log, not the host's own files.
TEST_F(RenderE2eTest, RendererInheritsOnlyTheStandardDescriptors) {
    lay_out_renderer();
    const Session session = simulate(render_and_wait());
    expect_jobs_ended(session);

    const auto listed = session.observed(observed::renderer_descriptors);
    ASSERT_EQ(listed.size(), 1u) << session.account;
    for (const Json& descriptor : listed[0][field::descriptors]) {
        EXPECT_LE(descriptor[field::fd].get<int>(), 2) << descriptor.dump();
    }
}

// A FIFO where the log would be holds up no job: the log reads as one that
// cannot be opened, and the render goes its whole way.
TEST_F(RenderE2eTest, AFifoAtTheLogsPathHoldsUpNoJob) {
    lay_out_renderer();
    const std::string log = root + "/Library/Application Support/Vantaro9/sceneapi.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    const Session session = simulate(render_and_wait());
    expect_jobs_ended(session);

    const std::string file = default_folder() + "/Shirt.fbx";
    expect_files_gone(session, {file});
    expect_no_failure_message(session);
    EXPECT_NE(session.account.find("could not open log file:\nopening log: No such device or address\n"),
              std::string::npos)
        << session.account;
}

// Whatever signals the host blocks or ignores, the renderer starts with an
// empty mask and every signal at its default action (the simulator itself
// ignores SIGPIPE), and reads its input from /dev/null.
TEST_F(RenderE2eTest, RendererStartsWithACleanSignalState) {
    lay_out_renderer();
    const Session session =
        simulate(render_and_wait({"--block-signals", "TERM,INT,USR1", "--ignore-signals", "HUP,QUIT"}));
    expect_jobs_ended(session);

    const auto signals = session.observed(observed::renderer_signals);
    ASSERT_EQ(signals.size(), 1u) << session.account;
    EXPECT_EQ(signals[0][field::blocked], Json::array()) << session.account;
    EXPECT_EQ(signals[0][field::ignored], Json::array()) << session.account;
    const auto listed = session.observed(observed::renderer_descriptors);
    ASSERT_EQ(listed.size(), 1u) << session.account;
    EXPECT_EQ(listed[0][field::descriptors].at(0), (Json{{field::fd, 0}, {field::target, "/dev/null"}}));
}

// A renderer that the user quits after its job ends is collected while the
// host goes on, although the host never reaps its children: no zombie is
// left when the session ends.
TEST_F(RenderE2eTest, RendererThatEndsAfterItsJobIsNoZombieOfAHostThatNeverReaps) {
    lay_out_renderer({"--behaviour", "9=confirm-then-exit:3000"});
    // The job ends about a second after the confirmation, before the
    // renderer; the host then idles with nothing to render.
    const Session idle = simulate({"--no-reap", "menu", RENDER_COMMAND, "wait-jobs", "120", "idle", "4"});
    expect_jobs_ended(idle);
    expect_no_failure_message(idle);
    const auto exits = idle.observed(observed::renderer_exited);
    ASSERT_EQ(exits.size(), 1u) << idle.account;
    EXPECT_GT(test_records::position_of(idle.transcript, {{field::observed, observed::renderer_exited}}),
              test_records::position_of(idle.transcript, {{field::observed, observed::jobs_ended}}))
        << idle.account;
    EXPECT_TRUE(idle.observed(observed::zombie).empty()) << idle.account;
}

// A host that quits or unloads the plug-in while a job waits: the session
// goes on or ends cleanly, with no crash.
struct HostEnd {
    const char* what;
    std::vector<std::string> actions;
    const char* record;
};

void PrintTo(const HostEnd& end, std::ostream* out) { *out << end.what; }

class HostEndE2eTest : public RenderE2eTest, public ::testing::WithParamInterface<HostEnd> {};

TEST_P(HostEndE2eTest, DuringAWaitIsNoCrash) {
    lay_out_renderer({"--behaviour", "9=never"});
    std::vector<std::string> actions = {"menu", RENDER_COMMAND};
    actions.insert(actions.end(), GetParam().actions.begin(), GetParam().actions.end());
    const Session session = simulate(actions);
    // The wait before gives up on the running job (status 3); the session
    // itself exits normally, with no signal.
    EXPECT_EQ(session.exit_status, 3) << session.account;
    EXPECT_EQ(session.observed(GetParam().record).size(), 1u) << session.account;
    EXPECT_EQ(session.account.find("runtime error"), std::string::npos) << session.account;
    EXPECT_EQ(session.account.find("Sanitizer"), std::string::npos) << session.account;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HostEndE2eTest,
    ::testing::Values(HostEnd{"Quit", {"wait-jobs", "2", "quit"}, "quit"},
                      HostEnd{"Unload", {"wait-jobs", "2", "unload", "wait-jobs", "2"}, "unloaded"}),
    [](const ::testing::TestParamInfo<HostEnd>& end) { return std::string(end.param.what); });

// A renderer that cannot be run, or that ends before it confirms, fails the
// job at once instead of a wait for the processor-time limit; the job
// collects the renderer, so a host that never reaps is left no zombie. (A
// renderer that ends at once may be collected before the host sees it
// start, so only the outcome is checked.)
struct EarlyEnd {
    const char* what;
    std::string behaviour;
    std::string message;
};

void PrintTo(const EarlyEnd& early, std::ostream* out) { *out << early.what; }

class EarlyEndE2eTest : public RenderE2eTest, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(EarlyEndE2eTest, FailsAtOnceAndLeavesNoZombie) {
    const EarlyEnd& early = GetParam();
    lay_out_renderer({"--behaviour", "9=" + early.behaviour});
    const Session session = simulate(render_and_wait({"--no-reap"}));
    expect_jobs_ended(session);

    expect_files_gone(session, {default_folder() + "/Shirt.fbx"});
    expect_failure_shown(session, early.message);
    EXPECT_LT(session.observed(observed::jobs_ended).at(0)[field::seconds].get<double>(), 5.0) << session.account;
    EXPECT_TRUE(session.observed(observed::zombie).empty()) << session.account;
}

INSTANTIATE_TEST_SUITE_P(Renderers, EarlyEndE2eTest,
                         ::testing::Values(EarlyEnd{"ExecutableThatCannotRun", "exec-fails",
                                                    "Import failed with error: CREATE VANTARO PROCESS FAILED"},
                                           EarlyEnd{"RendererThatEndsBeforeConfirming", "exits-at-once",
                                                    "Import failed with error: VANTARO IMPORT FAILED"}),
                         [](const ::testing::TestParamInfo<EarlyEnd>& early) { return std::string(early.param.what); });

struct RefusedExport {
    const char* what;
    int code;
    std::string message;
};

void PrintTo(const RefusedExport& refused, std::ostream* out) { *out << refused.what; }

class RefusedExportE2eTest : public RenderE2eTest, public ::testing::WithParamInterface<RefusedExport> {};

TEST_P(RefusedExportE2eTest, ShowsTheReasonAndStartsNoJob) {
    const RefusedExport& refused = GetParam();
    lay_out_renderer();
    const Session session = simulate(render_and_wait({"--export-result", std::to_string(refused.code)}));
    expect_jobs_ended(session);

    EXPECT_EQ(menu_run(session)[field::result], refused.code);
    const auto boxes = session.calls(host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 1u) << session.account;
    EXPECT_EQ(boxes[0][field::text], refused.message);
    EXPECT_EQ(boxes[0][field::style], 0);
    EXPECT_TRUE(session.calls(host_call::TzApiUpdateSessionFunctionSet_v2).empty());
    EXPECT_TRUE(session.calls(host_call::TzApiUpdateSessionFunctionRequest_v2).empty());
    EXPECT_TRUE(session.observed(observed::renderer_started).empty());
    EXPECT_FALSE(e2e::file_exists(default_folder() + "/Shirt.fbx"));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedExportE2eTest,
    ::testing::Values(RefusedExport{"NoSnapshot", -26,
                                    "Export failed with error: NO SNAPSHOT AVAILABLE. THE AVATAR MUST BE DRESSED "
                                    "BEFORE THE GARMENT CAN BE TRANSFERED TO VANTARO"},
                      RefusedExport{"CodeWithoutText", -23, "Export failed with error: UNKNOWN"},
                      RefusedExport{"Positive", 5, "Export failed with error: UNKNOWN"}),
    [](const ::testing::TestParamInfo<RefusedExport>& refused) { return refused.param.what; });

TEST_F(RenderE2eTest, DecliningTheQuestionAboutAMissingFolderEndsTheCommand) {
    lay_out_renderer();
    const std::string missing = root + "/missing";
    store_settings("false", missing);
    const Session session = simulate(render_and_wait({"--answer", "2"}));
    expect_jobs_ended(session);

    EXPECT_EQ(menu_run(session)[field::result], 1);
    const auto boxes = session.calls(host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 1u) << session.account;
    EXPECT_EQ(boxes[0][field::text],
              "The path " + missing + " is invalid so the path " + default_folder() + " will be used instead");
    EXPECT_EQ(boxes[0][field::style], 1);
    EXPECT_EQ(boxes[0][field::answer], 2);
    std::vector<std::string> after_entry;
    bool entered = false;
    for (const Json& record : session.transcript) {
        if (record.contains(field::entry)) entered = true;
        if (entered && record.contains(field::call)) after_entry.push_back(record[field::call]);
    }
    const std::vector<std::string> expected = {host_call::TzApiStringCreate, host_call::TzApiGarmentNameGet,
                                               host_call::TzApiStringGet, host_call::TzApiWndMessageBox,
                                               host_call::TzApiStringRelease};
    EXPECT_EQ(after_entry, expected) << session.account;
    EXPECT_TRUE(session.observed(observed::renderer_started).empty());
}

TEST_F(RenderE2eTest, AcceptingTheQuestionAboutAMissingFolderExportsIntoTheDefaultFolder) {
    lay_out_renderer();
    store_settings("false", root + "/missing");
    const Session session = simulate(render_and_wait({"--answer", "1"}));
    expect_jobs_ended(session);

    EXPECT_EQ(session.calls(host_call::TzApiWndMessageBox).at(0)[field::style], 1);
    const std::string file = default_folder() + "/Shirt.fbx";
    EXPECT_EQ(session.exported_path(), file);
    EXPECT_EQ(menu_run(session)[field::result], 0);
    expect_renderer_started_with(session, {file});
    expect_files_gone(session, {file});
    EXPECT_TRUE(session.calls(host_call::TzApiUpdateSessionFunctionRequest_v2).empty());
    EXPECT_FALSE(e2e::file_exists(root + "/missing"));
}

TEST_F(RenderE2eTest, TwoCommandsInQuickSuccessionRunTwoJobsEachWithItsOwnFile) {
    lay_out_renderer();
    const Session session =
        simulate({"menu", RENDER_COMMAND, "garment", "Trousers", "menu", RENDER_COMMAND, "wait-jobs", "120"});
    expect_jobs_ended(session);

    const std::vector<std::string> files = {default_folder() + "/Shirt.fbx", default_folder() + "/Trousers.fbx"};
    // Each renderer found its own file, read it and confirmed its garment:
    // no job removed the other's file early.
    expect_renderer_started_with(session, files);
    EXPECT_NE(session.observed(observed::renderer_started).at(0)[field::pid],
              session.observed(observed::renderer_started).at(1)[field::pid]);
    expect_files_gone(session, files);
    expect_no_failure_message(session);
}

// The same garment rendered twice, 2 s apart, by renderers that read the
// file 1.5 s after their start: the first job ends (about 3 s in) after the
// second export has written the file again, and leaves it to the second
// job, whose renderer reads it later; the second job deletes it.
TEST_F(RenderE2eTest, TwoRendersOfOneGarmentShareTheFileUntilTheLastJobEnds) {
    lay_out_renderer({"--behaviour", "9=import-after:1500"});
    const Session session = simulate({"menu", RENDER_COMMAND, "idle", "2", "menu", RENDER_COMMAND, "wait-jobs", "120"});
    expect_jobs_ended(session);

    const std::string file = default_folder() + "/Shirt.fbx";
    expect_renderer_started_with(session, {file, file});
    EXPECT_FALSE(e2e::file_exists(file));
    expect_no_failure_message(session);
}

TEST_F(RenderE2eTest, GarmentNameWithAPathStaysInsideTheOutputFolder) {
    lay_out_renderer();
    const Session session = simulate(render_and_wait({"--garment", "../escape"}));
    expect_jobs_ended(session);

    const std::string file = default_folder() + "/.._escape.fbx";
    EXPECT_EQ(session.exported_path(), file);
    expect_renderer_started_with(session, {file});
    EXPECT_FALSE(e2e::file_exists(root + "/docs/escape.fbx"));
    expect_files_gone(session, {file});
    // The renderer was asked about the garment's own name and confirmed it.
    expect_no_failure_message(session);
}

}  // namespace
