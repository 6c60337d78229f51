// The macOS build under the runner: C++ exceptions through the image's own
// libc++abi and the runner's unwinder, and the plug-in of the ZIP package,
// unmodified, on the simulator's roads and in the validator's Vantaro suite.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devkit/macho/macho_image.h"
#include "devkit/macho/macho_libsystem.h"
#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_files::lines_of;
using test_files::read_file;
using test_programs::run_program;

// An export of the image; a test that finds none fails here, not in a call.
template <typename F>
F function(const macho::Image* image, const char* name) {
    void* found = image->symbol(name);
    if (!found) {
        // ASSERT macros need a function that returns void, so the failure is recorded by hand, and
        // the abort keeps a null pointer from being called.
        ADD_FAILURE() << "no export " << name;
        std::abort();
    }
    // Nothing checks the type: F must match the C signature of the export exactly, or the call
    // passes and reads the wrong registers.
    return reinterpret_cast<F>(found);
}

// The image is loaded once and shared by the tests of this suite, so whatever one test changes in
// its data the next one sees.
class MachOExceptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image = macho::load_image(FIXTURE_DIR "/exception.dylib", error); }
    // A failed load leaves the image null; checking before each test reports the loader's reason
    // instead of crashing in the first lookup.
    void SetUp() override { ASSERT_NE(image, nullptr) << error; }
    static macho::Image* image;
    static std::string error;
};
macho::Image* MachOExceptions::image = nullptr;
std::string MachOExceptions::error;

TEST_F(MachOExceptions, AStaticInitializerOfACppObjectRuns) {
    // The fixture joins this text from two pieces at run time, so the whole text appears only if
    // the loader ran the image's initializers.
    EXPECT_STREQ(function<const char* (*)()>(image, "fixture_greeting")(), "hello from the image");
}

TEST_F(MachOExceptions, AThrowInsideTheImageIsCaughtWhereTheImageCatchesIt) {
    const auto caught = function<int (*)(int)>(image, "fixture_catch");
    // The fixture returns the length of the caught text: "thrown " has 7 characters, so 42 gives 7
    // + 2 = 9 and 12345 gives 7 + 5 = 12. For 0 nothing is thrown and it returns -1.
    EXPECT_EQ(caught(42), 9);  // "thrown 42"
    EXPECT_EQ(caught(0), -1);
    EXPECT_EQ(function<int (*)()>(image, "fixture_thread_catch")(), 12);  // "thrown 12345", on a std::thread
}

TEST_F(MachOExceptions, TheFramesOnTheWayCleanUp) {
    // inner and middle each hold one Counter, so the sum is 2 * 100 + 7. A result of 107 would
    // mean that one frame was skipped, and 7 that neither cleaned up.
    EXPECT_EQ(function<int (*)()>(image, "fixture_cleanups")(), 207);  // two destructors, then 7
}

// A sandbox of make-sandbox, with renderer version 9 or none.
struct Sandbox {
    std::string root;
    std::string textures;
};

// Builds the sandbox afresh under BUILD_DIR/roads. The name must differ between tests, since the
// folder of that name is deleted first. With renderer set, a settings file is written and handed
// to make-sandbox; without it, the sandbox gets no renderer.
Sandbox make_sandbox(const std::string& name, bool renderer) {
    Sandbox sandbox{BUILD_DIR "/roads/" + name, ""};
    std::error_code error;
    // The error_code form does not throw; a folder that does not exist yet is no error.
    fs::remove_all(sandbox.root, error);
    // Must come before the settings file and make-sandbox's output are written, as both go into
    // the root.
    fs::create_directories(sandbox.root + "/Documents/Tessiva");
    sandbox.textures = sandbox.root + "/Documents/Tessiva";
    std::vector<std::string> command = {SOURCE_DIR "/devkit/make-sandbox", sandbox.root};
    if (renderer) {
        const std::string settings = sandbox.root + "/VT9Settings.xml";
        // The file names Documents, while the export is expected one level down, in
        // Documents/Tessiva, which is what textures holds.
        test_files::write_file(settings,
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><folders><textures_default>" +
                                   sandbox.root + "/Documents</textures_default></folders></settings>\n");
        command.insert(command.end(), {"--plain", "9", "--renderer-settings", settings});
    }
    command.insert(command.end(), {"--build", PROJECT_BUILD_DIR});
    // A failure is recorded but does not stop the test, because a function that returns a value
    // cannot use ASSERT.
    EXPECT_EQ(run_program(command, sandbox.root + "/make-sandbox.txt"), 0)
        << read_file(sandbox.root + "/make-sandbox.txt");
    return sandbox;
}

struct Session {
    int status = -1;
    std::string output;
    std::vector<json> records;
    std::vector<json> observed(const std::string& kind) const {
        std::vector<json> found;
        for (const json& record : records) {
            // A record without the member reads as empty text and is passed over, so records of
            // other kinds can stand in the same list.
            if (record.value("observed", "") == kind) found.push_back(record);
        }
        return found;
    }
    std::vector<json> calls(const std::string& name) const {
        std::vector<json> found;
        for (const json& record : records) {
            if (record.value("call", "") == name) found.push_back(record);
        }
        return found;
    }
};

// Runs the simulator inside the sandbox: what follows "--" is the command that sandbox-run starts.
// The actions come last, in the order given. The session holds the exit status, the printed output
// and one record for each transcript line that is not empty.
Session simulate(const Sandbox& sandbox, const std::string& plugin, const std::vector<std::string>& actions) {
    const std::string transcript = sandbox.root + "/transcript.jsonl";
    std::vector<std::string> command = {SOURCE_DIR "/devkit/sandbox-run",
                                        sandbox.root,
                                        "--",
                                        SIMULATOR,
                                        "--plugin",
                                        plugin,
                                        "--transcript",
                                        transcript};
    command.insert(command.end(), actions.begin(), actions.end());
    Session session;
    session.status = run_program(command, sandbox.root + "/simulator.txt");
    session.output = read_file(sandbox.root + "/simulator.txt");
    for (const std::string& line : lines_of(read_file(transcript))) {
        // A line that is not JSON does not throw here but is kept as a discarded value; observed
        // and calls throw when they reach it, which fails the test.
        if (!line.empty()) session.records.push_back(json::parse(line, nullptr, false));
    }
    return session;
}

TEST(MachOProduct, TheDemoRoadRendersThroughTheRenderer) {
    const Sandbox sandbox = make_sandbox("demo", true);
    const Session session = simulate(sandbox, PRODUCT, {"menu", "Render to Vantaro", "wait-jobs", "60"});
    ASSERT_EQ(session.status, 0) << session.output;
    EXPECT_NE(session.output.find("(a Mach-O file: loaded by the Mach-O runner)"), std::string::npos) << session.output;
    ASSERT_EQ(session.observed("macho_runner").size(), 1u);
    ASSERT_EQ(session.observed("renderer_started").size(), 1u) << session.output;
    // Copied, because observed returns a temporary list and a reference into it would dangle after
    // this line.
    const json started = session.observed("renderer_started")[0];
    // The path as macOS has it, without the sandbox's root in front.
    EXPECT_EQ(started["command_line"][0], "/Applications/Vantaro9.app/Contents/MacOS/vantaro") << started.dump();
    // Only standard input, output and error reach the renderer.
    ASSERT_EQ(session.observed("renderer_descriptors").size(), 1u);
    EXPECT_EQ(session.observed("renderer_descriptors")[0]["count"], 3) << session.output;
    ASSERT_EQ(session.observed("jobs_ended").size(), 1u) << session.output;
    EXPECT_TRUE(session.calls("TzApiWndMessageBox").empty()) << session.output;  // confirmed: no message
    const std::string exported = sandbox.textures + "/Shirt.fbx";
    EXPECT_FALSE(fs::exists(exported)) << "the job deletes the export once the renderer has it";
    EXPECT_TRUE(session.observed("misbehaviour").empty()) << session.output;
}

// The sandbox has no renderer and so no settings file: the folder can reach the export only
// through the answer given to the settings window. The render command follows in the same session
// and must already use it.
TEST(MachOProduct, TheSettingsRoadStoresTheFolderAndRendersWithIt) {
    const Sandbox sandbox = make_sandbox("settings", false);
    const Session session = simulate(sandbox, PRODUCT,
                                     {"menu", "Settings", "window-ready", "window-answer", "false:" + sandbox.textures,
                                      "menu", "Render to Vantaro", "wait-jobs", "60"});
    ASSERT_EQ(session.status, 0) << session.output;
    const std::string preferences = sandbox.root + "/home/Library/Preferences/org.example.vantaro.tessiva.plist";
    EXPECT_NE(read_file(preferences).find(sandbox.textures), std::string::npos) << preferences;
    // No renderer installed: the export went to the stored folder, and the
    // job said so in the message that the host shows.
    bool exported_there = false;
    // One call that names the file is enough. The whole record is searched as text, so the test
    // does not depend on which member holds the path.
    for (const json& call : session.calls("TzApiRenderExport3DObject")) {
        exported_there = exported_there || call.dump().find(sandbox.textures + "/Shirt.fbx") != std::string::npos;
    }
    EXPECT_TRUE(exported_there) << session.output;
    EXPECT_TRUE(session.observed("renderer_started").empty());
    EXPECT_TRUE(session.observed("misbehaviour").empty()) << session.output;
}

// No actions are given, since the load itself must fail. The underscore in front of the name is
// the one that macOS puts before C symbols; the message must also name the library the import was
// expected from.
TEST(MachOProduct, AnImportTheRunnerCannotGiveIsRefusedAtLoadWithStatus2) {
    const Sandbox sandbox = make_sandbox("refused", false);
    const Session session = simulate(sandbox, FIXTURE_DIR "/missing_import.dylib", {});
    EXPECT_EQ(session.status, 2) << session.output;
    EXPECT_NE(session.output.find("_xpc_connection_create (/usr/lib/libSystem.B.dylib)"), std::string::npos)
        << session.output;
}

// The Vantaro suite holds the host suite's tests and the plug-in's own.
TEST(MachOProduct, PassesTheValidatorsVantaroSuite) {
    const std::string folder = BUILD_DIR "/validate";
    fs::create_directories(folder);
    const std::string report = folder + "/report.json";
    const int status =
        run_program({VALIDATOR, PRODUCT, "--suite", "vantaro", "--json", report}, folder + "/validate.txt");
    const std::string output = read_file(folder + "/validate.txt");
    // Not asserted, so that the report is still read and its count of failures shown.
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("a Mach-O file (the macOS build): the Mach-O runner loads it"), std::string::npos) << output;
    const json parsed = json::parse(read_file(report), nullptr, false);
    EXPECT_EQ(parsed.value("plugin_loader", ""), "mach-o runner");
    // The default of -1 makes a summary without the count fail instead of passing as 0.
    EXPECT_EQ(parsed["summary"].value("failed", -1), 0) << output;
}

// Another vendor's plug-in, built for macOS, is judged as its Linux build
// is: the correct one passes the host suite, the faulty one fails the test
// made for its fault with the words that name it.
TEST(MachOOtherVendor, ACorrectPluginPassesTheHostSuite) {
    // Output goes to a file directly in BUILD_DIR, with a name of its own for each of the two
    // tests, so that neither overwrites the other's.
    const std::string output = BUILD_DIR "/piece-counter-host.txt";
    EXPECT_EQ(run_program({VALIDATOR, FIXTURE_DIR "/piece_counter.dylib", "--suite", "host"}, output), 0)
        << read_file(output);
    EXPECT_NE(read_file(output).find("the Mach-O runner loads it"), std::string::npos) << read_file(output);
}

// Only the menu-commands test is run, and the status must be exactly 1, so a validator that ends
// with another error does not count as having found the fault. The words are the ones the
// simulator's own tests expect for a descriptor kept open.
TEST(MachOOtherVendor, AFaultyPluginFailsWithWordsThatNameTheFault) {
    const std::string output = BUILD_DIR "/piece-counter-fault.txt";
    EXPECT_EQ(run_program({VALIDATOR, FIXTURE_DIR "/piece_counter_inherited_descriptor.dylib", "--only",
                           "menu-commands"},
                          output),
              1)
        << read_file(output);
    EXPECT_NE(read_file(output).find("(/dev/null) was opened without close-on-exec"), std::string::npos)
        << read_file(output);
}

}  // namespace
