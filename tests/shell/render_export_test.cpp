// The menu dispatch and the "Render to Vantaro" command up to the start of
// the import job.
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/durable_file.h"
#include "shell/import_job.h"
#include "shell/plugin_entry.h"
#include "shell/render_export.h"
#include "tests/shell/shell_test_support.h"

namespace {

using shell_test::call_names;
using shell_test::calls_named;
using shell_test::file_exists;
namespace fs = shell_test::fs;
using shell_test::Json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;
using shell_test::ShellEnvironment;

TzApiGarmentId const garment_id = reinterpret_cast<TzApiGarmentId>(0x5eed);

// The line is compared as text and not as parsed JSON, so key order, spacing and the unquoted true
// all count.
TEST(ExportOptionsText, IsTheExporterLineForAnOrdinaryPath) {
    EXPECT_EQ(export_options_text("/Users/a/Textures/Shirt.fbx", "true"),
              "{\"include_avatar\":true,\"layout\":{\"layout_type\":\"layout_uv\",\"piece\":\"per_piece_square\","
              "\"dpi\":300},\"export_inside\":true,\"scale\":1,\"up_axis\":\"z\",\"use_pattern_pieces_names\":true,"
              "\"3d_format\":\"autodesk_fbx\",\"path\":\"/Users/a/Textures/Shirt.fbx\",\"version\":\"FBX201800\","
              "\"type\":\"binary\"}");
}

TEST(ExportOptionsText, WritesTheLiteralTrueOnlyForExactlyTrue) {
    // The stored text is compared with "true" and not copied into the options. Copied, the case
    // with "scale" inside it would add a second scale entry.
    const struct {
        std::string stored;
        bool include;
    } cases[] = {
        {"true", true}, {"false", false}, {"", false}, {"TRUE", false}, {" true", false}, {"true,\"scale\":9", false},
        {"1", false},   {"null", false},
    };
    for (const auto& avatar : cases) {
        const Json options = Json::parse(export_options_text("/a/Shirt.fbx", avatar.stored));
        EXPECT_EQ(options["include_avatar"], avatar.include) << avatar.stored;
        EXPECT_EQ(options["scale"], 1) << avatar.stored;
        // Ten counts the top-level keys; the three inside "layout" are not among them.
        EXPECT_EQ(options.size(), 10u) << avatar.stored;
    }
}

TEST(ExportOptionsText, EscapesThePathAsAJsonStringBody) {
    const struct {
        std::string path;
        std::string written;
    } cases[] = {
        {"/Users/a/Textures/Shirt.fbx", "/Users/a/Textures/Shirt.fbx"},
        {"/a/say \"hi\".fbx", "/a/say \\\"hi\\\".fbx"},
        {"/a/back\\slash.fbx", "/a/back\\\\slash.fbx"},
        {"/a/line\nfeed\ttab.fbx", "/a/line\\nfeed\\ttab.fbx"},
        {std::string("/a/\x01\x1f.fbx"), "/a/\\u0001\\u001f.fbx"},
        {"/a/Kle\xc3\xaf\x64/\x7f.fbx", "/a/Kle\xc3\xaf\x64/\x7f.fbx"},
    };
    for (const auto& escape : cases) {
        const std::string options = export_options_text(escape.path, "false");
        // The search covers the written form with its quotes and comma, which a parser would hide;
        // the parse below then shows that the original path comes back.
        EXPECT_NE(options.find("\"path\":\"" + escape.written + "\","), std::string::npos) << options;
        EXPECT_EQ(Json::parse(options)[field::path], escape.path);
    }
}

TEST(ExportErrorText, GivesEveryCodeOfTheTableAndUnknownElsewhere) {
    // The order is the code table: code -1 is the first entry and -27 the last, so the index is
    // -code - 1. Code -26, for example, gives index 25, the missing snapshot.
    const char* const reasons[] = {
        "UNDEFINED",
        "INTERNAL ERROR",
        "PARAMS INVALID",
        "INVALID GARMENT",
        "GARMENT ID MISMATCH",
        "GARMENT SIZE",
        "OBJECT CREATION FAILED",
        "OBJECT DELETION FAILED",
        "EDGE POINTS METHOD",
        "PARAMETER NOT FOUND",
        "SIZE MISMATCH",
        "SYMMETRY",
        "RENAMING FAILED",
        "POINT CREATION FAILED",
        "USER DATA KEY INVALID",
        "OBJECT NOT FOUND",
        "WRONG POINT TYPE",
        "INVALID CONTEXT",
        "SHAPE INCOMPLETE",
        "INVALID IDENTIFIER",
        "DEPRECATED FUNCTION",
        "SET MATERIAL WRONG TYPE",
        "UNKNOWN",
        "MATERIAL TYPE IS GROUP MATERIAL",
        "USER ACTION ONLY",
        "NO SNAPSHOT AVAILABLE. THE AVATAR MUST BE DRESSED BEFORE THE GARMENT CAN BE TRANSFERED TO VANTARO",
        "API NOT SUPPORTED",
    };
    for (int code = -1; code >= -27; --code) {
        EXPECT_EQ(export_error_text(code), std::string("Export failed with error: ") + reasons[-code - 1]) << code;
    }
    // Code -23 is inside the table but its own text is UNKNOWN. INT_MIN has no positive
    // counterpart in an int, so a lookup must check the range before it negates the code.
    for (const int code : {-23, -28, -100, INT_MIN, 0, 1, 5, INT_MAX}) {
        EXPECT_EQ(export_error_text(code), "Export failed with error: UNKNOWN") << code;
    }
}

// Each slash becomes one underscore, so "a//b" keeps two. Dots and backslashes stay, because
// without a slash ".." is just part of a file name.
TEST(ExportFileName, ReplacesEverySlashOfTheGarmentName) {
    EXPECT_EQ(export_file_name("Shirt"), "Shirt.fbx");
    EXPECT_EQ(export_file_name("../escape"), ".._escape.fbx");
    EXPECT_EQ(export_file_name("/etc/passwd"), "_etc_passwd.fbx");
    EXPECT_EQ(export_file_name("a//b"), "a__b.fbx");
    EXPECT_EQ(export_file_name("Shirt \\ v2.1"), "Shirt \\ v2.1.fbx");
}

class RenderExportTest : public shell_test::ShellTest {
protected:
    // The job's failure request: with the version 7 installation no
    // renderer is found, so every started job asks for a message. Empty
    // when none came within the generous wait.
    std::vector<host_standin::UpdateRequest> wait_for_job_requests(std::size_t count) {
        std::vector<host_standin::UpdateRequest> taken;
        // The steady clock is used because a change of the system time cannot move this deadline.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken.size() < count && std::chrono::steady_clock::now() < give_up) {
            // A whole batch is appended, so the result can hold more than count requests, and
            // after the deadline fewer. Callers therefore assert the size before they index.
            for (auto& request : host_standin::take_update_requests(std::chrono::milliseconds(500))) {
                taken.push_back(request);
            }
        }
        return taken;
    }

    std::string exported_path() {
        const auto exports = calls_named(host_call::TzApiRenderExport3DObject);
        // An empty path makes the caller's comparison fail cleanly, where back() on an empty list
        // would be undefined.
        if (exports.empty()) return "";
        // The options were recorded as a string that itself holds JSON, hence the second parse.
        return Json::parse(exports.back()[field::options].get<std::string>())[field::path];
    }

    std::string make_folder(const std::string& name) {
        const std::string path = work() + "/" + name;
        // An existing folder is no error here, so a loop can ask for the same one in each round.
        fs::create_directories(path);
        return path;
    }
};

TEST_F(RenderExportTest, ExistingConfiguredFolderIsUsedWithoutQuestionAndJobStarts) {
    // With or without a trailing slash in the setting, the exported path must be folder plus
    // "/Shirt.fbx", with no doubled slash.
    for (const std::string suffix : {"", "/"}) {
        reset_host();
        const std::string folder = make_folder("textures");
        store_settings("true", folder + suffix);

        EXPECT_EQ(render_export(garment_id), 0);
        // The name's string handle is released last, after the export and after the error handler
        // is registered.
        const std::vector<std::string> expected = {
            host_call::TzApiStringCreate,
            host_call::TzApiGarmentNameGet,
            host_call::TzApiStringGet,
            host_call::TzApiRenderExport3DObject,
            host_call::TzApiUpdateSessionFunctionSet_v2,
            host_call::TzApiStringRelease,
        };
        // The job's own request may come at any moment on its thread.
        EXPECT_EQ(call_names(true), expected);
        EXPECT_EQ(current_garment_name, "Shirt");
        EXPECT_EQ(exported_path(), folder + "/Shirt.fbx");
        const Json export_call = calls_named(host_call::TzApiRenderExport3DObject).at(0);
        EXPECT_EQ(export_call[field::garment_id], reinterpret_cast<std::uintptr_t>(garment_id));
        EXPECT_EQ(Json::parse(export_call[field::options].get<std::string>())["include_avatar"], true);
        // The address is compared, so the host must hold this very handler object when the job
        // later asks for callback 1.
        EXPECT_EQ(calls_named(host_call::TzApiUpdateSessionFunctionSet_v2).at(0)[field::callback],
                  reinterpret_cast<std::uintptr_t>(&import_error_handler));
        EXPECT_TRUE(calls_named(host_call::TzApiWndMessageBox).empty());

        // The job runs on its own thread; without a renderer in its range it
        // deletes the file and asks for the message.
        const auto requests = wait_for_job_requests(1);
        // The file check below relies on this wait: before the request arrives, the job may not
        // have deleted the file yet.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].identifier, PluginSettings::instance().identifier());
        EXPECT_EQ(requests[0].callback_id, 1);
        EXPECT_EQ(requests[0].data, "Import failed with error: VANTARO INSTALLATION NOT FOUND");
        EXPECT_FALSE(file_exists(folder + "/Shirt.fbx"));
        EXPECT_FALSE(
            calls_named(host_call::TzApiUpdateSessionFunctionRequest_v2).at(0)[field::main_thread].get<bool>());
        EXPECT_EQ(host_standin::open_string_handles(), 0);
    }
}

TEST_F(RenderExportTest, MissingDefaultFolderAsConfiguredFolderIsTriedWithoutQuestion) {
    // Nothing stored: the configured folder is the default one, which does not exist.
    EXPECT_EQ(render_export(garment_id), -2);
    // The question would offer the default folder in place of the configured one. Here both are
    // the same, so the export is simply tried, and its result -2 selects the second table entry,
    // INTERNAL ERROR.
    EXPECT_EQ(exported_path(), ShellEnvironment::default_folder() + "/Shirt.fbx");
    const auto boxes = calls_named(host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0][field::text], "Export failed with error: INTERNAL ERROR");
    EXPECT_EQ(boxes[0][field::style], 0);
    EXPECT_TRUE(calls_named(host_call::TzApiUpdateSessionFunctionSet_v2).empty());
    EXPECT_EQ(host_standin::open_string_handles(), 0);
}

TEST_F(RenderExportTest, DecliningTheFolderQuestionEndsTheCommand) {
    const std::string missing = work() + "/gone";
    store_settings("false", missing);
    host_standin::Settings settings;
    // Answer 2 declines the question and answer 1, used in the next test, accepts it.
    settings.answers = {2};
    reset_host(settings);

    EXPECT_EQ(render_export(garment_id), 1);
    const auto boxes = calls_named(host_call::TzApiWndMessageBox);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0][field::text], "The path " + missing + " is invalid so the path " +
                                         ShellEnvironment::default_folder() + " will be used instead");
    // Style 1 marks the box that asks something; the plain failure messages use style 0.
    EXPECT_EQ(boxes[0][field::style], 1);
    // The box comes after the name was fetched and before an export call, so declining still has a
    // handle to release.
    const std::vector<std::string> expected = {host_call::TzApiStringCreate, host_call::TzApiGarmentNameGet,
                                               host_call::TzApiStringGet, host_call::TzApiWndMessageBox,
                                               host_call::TzApiStringRelease};
    EXPECT_EQ(call_names(), expected);
    EXPECT_FALSE(file_exists(ShellEnvironment::default_folder() + "/Shirt.fbx"));
    EXPECT_EQ(host_standin::open_string_handles(), 0);
}

TEST_F(RenderExportTest, AcceptingTheFolderQuestionExportsIntoTheDefaultFolder) {
    store_settings("false", work() + "/gone");
    // The default folder has to exist first, otherwise the export would fail with -2 as it does in
    // the test for the missing default folder.
    fs::create_directories(ShellEnvironment::default_folder());
    host_standin::Settings settings;
    settings.answers = {1};
    reset_host(settings);

    EXPECT_EQ(render_export(garment_id), 0);
    EXPECT_EQ(calls_named(host_call::TzApiWndMessageBox).at(0)[field::style], 1);
    EXPECT_EQ(exported_path(), ShellEnvironment::default_folder() + "/Shirt.fbx");
    ASSERT_EQ(wait_for_job_requests(1).size(), 1u);
    EXPECT_FALSE(file_exists(ShellEnvironment::default_folder() + "/Shirt.fbx"));
}

TEST_F(RenderExportTest, RefusedExportShowsTheReasonAndStartsNoJob) {
    const std::string folder = make_folder("textures");
    store_settings("false", folder);
    // These are a code with its own text, the code whose table text is UNKNOWN, and a positive one
    // outside the table. A result other than zero is a refusal, whatever its sign, and is returned
    // unchanged.
    for (const int code : {-26, -23, 5}) {
        host_standin::Settings settings;
        settings.export_result = code;
        reset_host(settings);
        EXPECT_EQ(render_export(garment_id), code);
        const auto boxes = calls_named(host_call::TzApiWndMessageBox);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0][field::text], export_error_text(code));
        EXPECT_EQ(boxes[0][field::style], 0);
        // No handler registration means that the command stopped before the step that prepares the
        // job.
        EXPECT_TRUE(calls_named(host_call::TzApiUpdateSessionFunctionSet_v2).empty());
        EXPECT_EQ(call_names().back(), host_call::TzApiStringRelease);
        EXPECT_FALSE(file_exists(folder + "/Shirt.fbx"));
        EXPECT_EQ(host_standin::open_string_handles(), 0);
    }
}

TEST_F(RenderExportTest, GarmentNameCannotLeaveTheOutputFolder) {
    // The nested folder keeps the place that "../escape" would point to, work() + "/textures",
    // inside the test's own folder, where it can be checked.
    const std::string folder = make_folder("textures/inner");
    store_settings("false", folder);
    host_standin::Settings settings;
    settings.garment_name = "../escape";
    reset_host(settings);

    EXPECT_EQ(render_export(garment_id), 0);
    // The garment keeps its real name for the later question to the renderer; just the file name
    // has its slash replaced.
    EXPECT_EQ(current_garment_name, "../escape");
    EXPECT_EQ(exported_path(), folder + "/.._escape.fbx");
    EXPECT_FALSE(file_exists(work() + "/textures/escape.fbx"));
    ASSERT_EQ(wait_for_job_requests(1).size(), 1u);
    EXPECT_FALSE(file_exists(folder + "/.._escape.fbx"));
}

// A render of a path whose earlier job still runs: the render's own job
// ends (no renderer here) and leaves the file to the earlier one, which
// deletes it when it ends. A refused export deletes nothing of its own.
TEST_F(RenderExportTest, AJobOfAnEarlierRenderKeepsItsFile) {
    const std::string folder = make_folder("textures");
    store_settings("false", folder);
    const std::string file = folder + "/Shirt.fbx";
    const ExportClaim running = claim_export_file(file);

    EXPECT_EQ(render_export(garment_id), 0);
    ASSERT_EQ(wait_for_job_requests(1).size(), 1u);
    EXPECT_TRUE(file_exists(file));

    host_standin::Settings refusing;
    refusing.export_result = -2;
    reset_host(refusing);
    EXPECT_EQ(render_export(garment_id), -2);
    EXPECT_TRUE(file_exists(file));

    EXPECT_TRUE(end_export_claim(file, running));
    EXPECT_FALSE(file_exists(file));
}

TEST_F(RenderExportTest, RefusedThreadDeletesTheFileAndShowsTheFailure) {
    // No process may be created in the child: the system refuses the
    // job's thread the way it does when the process limit is reached.
    const std::string folder = make_folder("shared");
    fs::permissions(folder, fs::perms::all);
    fs::permissions(work(), fs::perms::all);
    store_settings("false", folder);
    // The save's flush thread ends before the fork: the child starts as the
    // only thread.
    wait_for_saves_on_disk();
    // The stored folder must stay readable once the privileges are gone.
    for (fs::path path = PluginSettings::instance().preferences_path(); path != ShellEnvironment::home();
         path = path.parent_path()) {
        fs::permissions(path, fs::perms::all);
    }

    const int outcome = shell_test::run_unprivileged([&] {
        const rlimit no_processes = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &no_processes) != 0) return 10;
        const int result = render_export(garment_id);
        if (result != CREATE_PROCESS_FAILED) {
            for (const Json& record : host_standin::records()) std::fprintf(stderr, "%s\n", record.dump().c_str());
            return 11;
        }
        if (calls_named(host_call::TzApiRenderExport3DObject).size() != 1) return 12;
        const auto boxes = calls_named(host_call::TzApiWndMessageBox);
        if (boxes.size() != 1 || boxes[0][field::text] != "Import failed with error: CREATE VANTARO PROCESS FAILED" ||
            boxes[0][field::style] != 0 || !boxes[0][field::main_thread].get<bool>()) {
            return 13;
        }
        if (file_exists(folder + "/Shirt.fbx")) return 14;
        if (host_standin::open_string_handles() != 0) return 15;
        return 0;
    });
    if (outcome < 0) GTEST_SKIP() << "cannot run without privileges here";
    EXPECT_EQ(outcome, 0);
}

using MenuTest = RenderExportTest;

TEST_F(MenuTest, DispatchesByCallbackId) {
    host_standin::Settings settings;
    // A refused export starts no job, and its unusual result coming back through the callback
    // shows that id 0 reached the export command.
    settings.export_result = -26;
    reset_host(settings);
    EXPECT_EQ(menu_callback.run(garment_id, 0, ""), -26);
    EXPECT_EQ(calls_named(host_call::TzApiRenderExport3DObject).size(), 1u);

    reset_host();
    // The settings command gets a null data pointer here and must work without reading it.
    EXPECT_EQ(menu_callback.run(garment_id, 1, nullptr), 0);
    EXPECT_EQ(host_standin::windows().size(), 1u);
    EXPECT_TRUE(calls_named(host_call::TzApiRenderExport3DObject).empty());

    // The id must be compared in its full 64 bits: 1 << 40 cut down to 32 bits is 0 and would
    // start an export.
    for (const std::int64_t other : {std::int64_t{2}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        reset_host();
        EXPECT_EQ(menu_callback.run(garment_id, other, ""), 1) << other;
        EXPECT_TRUE(host_standin::records().empty()) << other;
    }
}

}  // namespace
