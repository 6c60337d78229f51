// What devkit/make-sandbox lays out: bundles with the stand-ins under the
// names the plug-in looks for, support folders, the home folder, and the
// per-bundle behaviours.
#include <unistd.h>

#include "tests/standin/standin_test_support.h"

namespace standin_test {
namespace {

// Each test gets its own temporary folder and lays out its sandbox in a subfolder, so a test can
// run the script several times against one root and still share nothing with other tests.
class MakeSandboxTest : public ::testing::Test {
protected:
    TemporaryFolder folder_;
    // Initialised from folder_, so it has to stay declared after it: members are initialised in
    // declaration order. The subfolder also leaves room beside the root for source files, such as
    // a scene, that must not be part of the sandbox.
    const std::string root_ = folder_.path() + "/root";
};

// One expected bundle. The bundle string is the script's own key, the version with "_floating"
// added for that variant, and program_folder takes the same key.
struct BundleCase {
    std::string bundle;
    std::string executable_name;
    std::string library_name;
};

// Asks for eight bundles in one run and compares each program folder with the table below.
// Versions 7 and later share the executable name "vantaro", while 5 and 6 carry their number in
// it; version 5 alone has the library name without the 6.
TEST_F(MakeSandboxTest, NamesTheExecutableAndLibraryPerVersionAndVariant) {
    const ProgramOutput made =
        make_sandbox(root_, {"--plain", "9", "--floating", "11", "--plain", "7", "--floating", "7", "--plain", "6",
                             "--floating", "6", "--plain", "5", "--floating", "5"});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    const BundleCase cases[] = {
        {"9", "vantaro", "zelvantarolive6.so"},  {"11_floating", "vantaro_floating", "zelvantarolive6.so"},
        {"7", "vantaro", "zelvantarolive6.so"},  {"7_floating", "vantaro_floating", "zelvantarolive6.so"},
        {"6", "vantaro6", "zelvantarolive6.so"}, {"6_floating", "vantaro6_floating", "zelvantarolive6.so"},
        {"5", "vantaro5", "zelvantarolive.so"},  {"5_floating", "vantaro5_floating", "zelvantarolive.so"},
    };
    // Read once up front, as every bundle is expected to hold byte-for-byte copies of these two
    // built files.
    const std::string executable = read_file(built_executable);
    const std::string library = read_file(built_live_library);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        const std::string folder = program_folder(root_, c.bundle);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        // Compares the whole set of names, so a stray extra file in the bundle fails the test just
        // as a missing one does.
        EXPECT_EQ(names, (std::set<std::string>{c.executable_name, "standin-behaviour", c.library_name}));
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both binaries
        // in full on a mismatch.
        EXPECT_TRUE(read_file(folder + c.executable_name) == executable);
        EXPECT_EQ(permission_bits(folder + c.executable_name), 0755u);
        EXPECT_TRUE(read_file(folder + c.library_name) == library);
        // With no --behaviour option a new bundle gets "confirm", and the file ends in a newline.
        EXPECT_EQ(read_file(folder + "standin-behaviour"), "confirm\n");
        // stoi stops at the underscore, so "11_floating" gives 11 and the folder checked is
        // Vantaro11. The plain and floating variants of one version thus share a support folder.
        EXPECT_TRUE(fs::is_directory(root_ + "/Library/Application Support/Vantaro" +
                                     std::to_string(std::stoi(c.bundle))));
    }
    EXPECT_TRUE(fs::is_directory(root_ + "/home/Library/Preferences"));
    EXPECT_TRUE(fs::is_directory(root_ + "/Library/Caches/VantaroStandIn/scenes"));
    // Only what was asked for.
    EXPECT_FALSE(exists(program_folder(root_, "9_floating")));
    // Version 11 was asked for as floating only and 9 as plain only, so neither may bring its
    // other variant along. Version 10 lies between two requested ones and must not appear either.
    EXPECT_FALSE(exists(program_folder(root_, "11")));
    EXPECT_FALSE(exists(root_ + "/Library/Application Support/Vantaro10"));
}

// One source file serves all versions named in the same run. The source has a different file name
// on purpose: the copy must be called VT9Settings.xml whatever the original is called, for version
// 11 as much as for 9.
TEST_F(MakeSandboxTest, CopiesTheRendererSettingsIntoEachVersionsSupportFolder) {
    const std::string settings = folder_.path() + "/VT9Settings-source.xml";
    write_file(settings, "<settings><textures_default>/Users/a/Docs</textures_default></settings>\n");
    const ProgramOutput made =
        make_sandbox(root_, {"--plain", "9", "--floating", "11", "--renderer-settings", settings});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    for (const char* version : {"9", "11"}) {
        EXPECT_EQ(read_file(root_ + "/Library/Application Support/Vantaro" + version + "/VT9Settings.xml"),
                  read_file(settings))
            << version;
    }
    // A later run without the option adds a version without settings and
    // leaves the others' files alone.
    ASSERT_EQ(make_sandbox(root_, {"--plain", "8"}).exit_status, 0);
    // Version 8 is new in this second run, so settings found here could only have been carried
    // over from the first run.
    EXPECT_FALSE(exists(root_ + "/Library/Application Support/Vantaro8/VT9Settings.xml"));
    EXPECT_TRUE(exists(root_ + "/Library/Application Support/Vantaro9/VT9Settings.xml"));
}

// An empty option list is a valid request, not a usage error: the script exits with 0 and prepares
// a home folder without any renderer.
TEST_F(MakeSandboxTest, WithoutVersionsLaysOutOnlyTheHomeFolder) {
    const ProgramOutput made = make_sandbox(root_, {});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    EXPECT_TRUE(fs::is_directory(root_ + "/home/Library/Preferences"));
    EXPECT_FALSE(exists(root_ + "/Applications"));
    EXPECT_FALSE(exists(root_ + "/Library/Application Support"));
}

// One behaviour and its visible effects on a bundle. The name uses underscores where the mode has
// dashes, because gtest accepts only letters, digits and underscores in parameter names; the mode
// is the text that follows "9=" on the command line.
struct BehaviourCase {
    std::string name;
    std::string mode;
    std::string stored;  // the behaviour file's line
    mode_t executable_permissions;
    // Selects the reference library for the comparison: the build without the entry symbol when
    // true, the ordinary one when false.
    bool library_without_entry;
};

// Adds the parameter to the plain fixture instead of replacing it, so TEST_F and TEST_P tests
// share the same folder setup and each parameter starts from an empty root.
class MakeSandboxBehaviourTest : public MakeSandboxTest, public ::testing::WithParamInterface<BehaviourCase> {};

// Lays out both variants of version 9 but gives the behaviour to the plain one. The floating
// bundle acts as the control: it must keep the default file, mode 0755 and the ordinary library.
TEST_P(MakeSandboxBehaviourTest, InstallsTheBehaviourIntoItsBundleOnly) {
    const BehaviourCase& c = GetParam();
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9", "--floating", "9", "--behaviour", "9=" + c.mode}).exit_status, 0);
    const std::string folder = program_folder(root_, "9");
    EXPECT_EQ(read_file(folder + "standin-behaviour"), c.stored + "\n");
    // Reads the mode bits instead of trying to open the file, so the result is the same whether or
    // not the tests run as root.
    EXPECT_EQ(permission_bits(executable_path(root_, "9")), c.executable_permissions);
    EXPECT_TRUE(read_file(library_path(root_, "9")) ==
                read_file(c.library_without_entry ? built_live_library_without_entry : built_live_library));
    // The other bundle of the same version keeps the default.
    EXPECT_EQ(read_file(program_folder(root_, "9_floating") + "standin-behaviour"), "confirm\n");
    EXPECT_EQ(permission_bits(executable_path(root_, "9_floating")), 0755u);
    EXPECT_TRUE(read_file(library_path(root_, "9_floating")) == read_file(built_live_library));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MakeSandboxBehaviourTest,
    ::testing::Values(BehaviourCase{"confirm", "confirm", "confirm", 0755, false},
                      BehaviourCase{"confirm_after", "confirm-after:250", "confirm-after:250", 0755, false},
                      BehaviourCase{"confirm_then_exit", "confirm-then-exit:500", "confirm-then-exit:500", 0755, false},
                      BehaviourCase{"import_after", "import-after:1500", "import-after:1500", 0755, false},
                      BehaviourCase{"never", "never", "never", 0755, false},
                      BehaviourCase{"large_scene", "large-scene:1.5:7", "large-scene:1.5:7", 0755, false},
                      BehaviourCase{"changing_scene", "changing-scene:64:5", "changing-scene:64:5", 0755, false},
                      BehaviourCase{"unreadable_executable", "unreadable-executable", "unreadable-executable", 0,
                                    false},
                      BehaviourCase{"exec_fails", "exec-fails", "exec-fails", 0644, false},
                      BehaviourCase{"exits_at_once", "exits-at-once", "exits-at-once", 0755, false},
                      BehaviourCase{"no_entry_symbol", "no-entry-symbol", "no-entry-symbol", 0755, true},
                      BehaviourCase{"null_entry", "null-entry", "null-entry", 0755, false},
                      BehaviourCase{"null_query_api", "null-query-api", "null-query-api", 0755, false},
                      BehaviourCase{"select_false", "select-false", "select-false", 0755, false},
                      BehaviourCase{"null_scene", "null-scene", "null-scene", 0755, false}),
    CaseName());

// Checks the two halves of exec-fails separately, since a file that is merely unreadable or
// missing would also fail to run.
TEST_F(MakeSandboxTest, ExecFailsLeavesAReadableFileThatCannotBeExecuted) {
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9", "--behaviour", "9=exec-fails"}).exit_status, 0);
    const std::string executable = executable_path(root_, "9");
    EXPECT_EQ(access(executable.c_str(), R_OK), 0);
    // Even root cannot execute a file without any execute bit.
    const ProgramOutput run = run_capturing({executable, "-import", "/nonexistent"});
    EXPECT_NE(run.exit_status, 0);
}

// Follows one scene file through four runs: installed, source deleted, bundle laid out again, then
// behaviour replaced.
TEST_F(MakeSandboxTest, SceneFileIsCopiedIntoTheBundle) {
    const std::string source = folder_.path() + "/my-scene.xml";
    write_file(source, "<scene><model name=\"Coat\"/></scene>\n");
    ASSERT_EQ(make_sandbox(root_, {"--plain", "10", "--behaviour", "10=scene-file:" + source}).exit_status, 0);
    const std::string folder = program_folder(root_, "10");
    // The stored line holds a fixed name local to the bundle instead of the path given on the
    // command line, which is why the bundle can outlive the source.
    EXPECT_EQ(read_file(folder + "standin-behaviour"), "scene-file:standin-scene.xml\n");
    EXPECT_EQ(read_file(folder + "standin-scene.xml"), read_file(source));
    // Reachable without the source: the copy is the bundle's own.
    fs::remove(source);
    // Names no behaviour, so the script has to keep the stored one. It must not go looking for the
    // source again, which was deleted just above.
    ASSERT_EQ(make_sandbox(root_, {"--plain", "10"}).exit_status, 0);
    EXPECT_EQ(read_file(folder + "standin-behaviour"), "scene-file:standin-scene.xml\n");
    EXPECT_EQ(read_file(folder + "standin-scene.xml"), "<scene><model name=\"Coat\"/></scene>\n");
    // Another behaviour takes the copy away.
    ASSERT_EQ(make_sandbox(root_, {"--behaviour", "10=never"}).exit_status, 0);
    // The earlier run used the same folder, so this checks that changing behaviour also clears
    // files that belonged to the old one.
    EXPECT_FALSE(exists(folder + "standin-scene.xml"));
}

// Runs the script four times on one root, to show that bundles accumulate and that a behaviour
// changes only when an option names its bundle.
TEST_F(MakeSandboxTest, RerunningAddsBundlesAndKeepsOrChangesBehaviours) {
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9", "--behaviour", "9=unreadable-executable"}).exit_status, 0);
    ASSERT_EQ(make_sandbox(root_, {"--floating", "11", "--behaviour", "11_floating=no-entry-symbol"}).exit_status, 0);
    EXPECT_EQ(read_file(program_folder(root_, "9") + "standin-behaviour"), "unreadable-executable\n");
    // The second run concerned 11_floating alone, so the mode 0 set on version 9 by the first run
    // must still be there.
    EXPECT_EQ(permission_bits(executable_path(root_, "9")), 0u);
    EXPECT_EQ(read_file(program_folder(root_, "11_floating") + "standin-behaviour"), "no-entry-symbol\n");

    // Laying out 9 again keeps its behaviour; naming another one replaces it
    // and undoes what the old one did to the files.
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0);
    // Keeping a behaviour means keeping its file permissions too: a fresh copy left at 0755 would
    // contradict the stored line.
    EXPECT_EQ(permission_bits(executable_path(root_, "9")), 0u);
    // No --plain or --floating is needed here, because both bundles already exist from earlier
    // runs. One run may also change several bundles.
    ASSERT_EQ(make_sandbox(root_, {"--behaviour", "9=confirm", "--behaviour", "11_floating=null-entry"}).exit_status,
              0);
    EXPECT_EQ(read_file(program_folder(root_, "9") + "standin-behaviour"), "confirm\n");
    EXPECT_EQ(permission_bits(executable_path(root_, "9")), 0755u);
    // Shows the undo for the library: no-entry-symbol had installed the variant without the entry,
    // and null-entry needs the ordinary one back.
    EXPECT_TRUE(read_file(library_path(root_, "11_floating")) == read_file(built_live_library));
    EXPECT_EQ(read_file(program_folder(root_, "11_floating") + "standin-behaviour"), "null-entry\n");
}

// The options follow the root on the command line. The message is searched for as a substring, so
// the script may print more around it.
struct RefusalCase {
    std::string name;
    std::vector<std::string> options;
    std::string message;  // part of the one-line reason
};

class MakeSandboxRefusalTest : public MakeSandboxTest, public ::testing::WithParamInterface<RefusalCase> {};

// Most cases pair a valid "--plain 9" with one bad option. That no Applications folder exists
// afterwards shows the script checks all its options before it creates any bundle, so a refusal
// leaves no half-built one.
TEST_P(MakeSandboxRefusalTest, RefusesWithAReasonAndLaysOutNoBundle) {
    const RefusalCase& c = GetParam();
    const ProgramOutput made = make_sandbox(root_, c.options);
    EXPECT_EQ(made.exit_status, 2);
    EXPECT_NE(made.output.find(c.message), std::string::npos) << made.output;
    EXPECT_FALSE(exists(root_ + "/Applications"));
}

// The argument cases cover a word instead of a number ("soon"), an empty value
// ("confirm-then-exit:"), a missing second part ("large-scene:4") and an empty one
// ("changing-scene:4:"). "10=never" is well formed and is refused only because no bundle 10 exists
// in this root.
INSTANTIATE_TEST_SUITE_P(
    BadUsage, MakeSandboxRefusalTest,
    ::testing::Values(
        RefusalCase{"unknown_mode", {"--plain", "9", "--behaviour", "9=sometimes"}, "unknown behaviour: sometimes"},
        RefusalCase{"confirm_after_without_time",
                    {"--plain", "9", "--behaviour", "9=confirm-after:soon"},
                    "confirm-after needs milliseconds"},
        RefusalCase{"confirm_then_exit_without_time",
                    {"--plain", "9", "--behaviour", "9=confirm-then-exit:"},
                    "confirm-then-exit needs milliseconds"},
        RefusalCase{"large_scene_without_depth",
                    {"--plain", "9", "--behaviour", "9=large-scene:4"},
                    "large-scene needs MB:DEPTH"},
        RefusalCase{"changing_scene_without_steps",
                    {"--plain", "9", "--behaviour", "9=changing-scene:4:"},
                    "changing-scene needs MB:STEPS"},
        RefusalCase{"missing_scene_file",
                    {"--plain", "9", "--behaviour", "9=scene-file:/nonexistent/scene.xml"},
                    "scene file not readable"},
        RefusalCase{"bundle_not_laid_out", {"--plain", "9", "--behaviour", "10=never"}, "no bundle 10"},
        RefusalCase{"bad_bundle", {"--plain", "9", "--behaviour", "9_float=never"}, "not a bundle"},
        RefusalCase{"bad_version", {"--plain", "nine"}, "not a version: nine"},
        RefusalCase{"missing_settings",
                    {"--plain", "9", "--renderer-settings", "/nonexistent.xml"},
                    "settings file not readable"},
        RefusalCase{"unknown_option", {"--plain", "9", "--frobnicate", "x"}, "usage: make-sandbox ROOT"}),
    CaseName());

// Calls the script directly in order to pass its own --build folder, which does not exist. The
// message must contain that path, so the reader learns where the script looked.
TEST_F(MakeSandboxTest, NamesTheMissingStandinsWhenTheBuildFolderLacksThem) {
    const ProgramOutput made =
        run_capturing({make_sandbox_script, root_, "--plain", "9", "--build", folder_.path() + "/no-build"});
    EXPECT_EQ(made.exit_status, 2);
    EXPECT_NE(made.output.find("renderer stand-in missing: " + folder_.path() + "/no-build/devkit/renderer/"),
              std::string::npos)
        << made.output;
    EXPECT_FALSE(exists(program_folder(root_, "9")));
}

TEST_F(MakeSandboxTest, TakesTheBuildFolderFromTheEnvironment) {
    const ProgramOutput made =
        run_capturing({make_sandbox_script, root_, "--plain", "9"}, {"VT_BUILD_DIR=" + build_folder});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    EXPECT_TRUE(read_file(executable_path(root_, "9")) == read_file(built_executable));
}

}  // namespace
}  // namespace standin_test
