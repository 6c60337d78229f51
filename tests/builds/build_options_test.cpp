// The build-time identity: configuring with an identifier or a preferences
// file name that is not of its reverse-domain form stops with a message that
// names the variable; a value of that form reaches the generated header.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_programs::run_program;

// One configure run with a single variable set. The what text serves both as the test's name and
// as its build folder, so it must be unique and hold only letters, digits and underscores, as
// GoogleTest asks of parameter names. The accepted flag picks which half of the test applies.
struct IdentityCase {
    const char* what;
    const char* variable;
    const char* value;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and shows, say,
// VT_PLUGIN_IDENTIFIER=org.example for a failed case instead of the struct's raw bytes.
void PrintTo(const IdentityCase& identity, std::ostream* out) { *out << identity.variable << "=" << identity.value; }

class BuildIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// Runs a real CMake configure of the whole project in a folder of its own and judges it by exit
// status, printed messages and generated header. Nothing is built.
TEST_P(BuildIdentityTest, ConfigureTakesOnlyReverseDomainNames) {
    const IdentityCase& identity = GetParam();
    const std::string build = BUILD_DIR "/tests/builds/configure/" + std::string(identity.what);
    std::error_code error;
    // A CMakeCache.txt left by an earlier run would carry its values into this one. A folder that
    // does not exist is no error here.
    fs::remove_all(build, error);
    fs::create_directories(build);
    const std::string output = build + "/configure.txt";
    // An empty value still gives "-DVT_PLUGIN_IDENTIFIER=", which sets the variable to the empty
    // string rather than leaving it unset, so that case tests an explicit empty name.
    const int status =
        run_program({CMAKE_PROGRAM, "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                     "-DCMAKE_C_COMPILER=" C_COMPILER, "-DVT_TINYXML_SOURCE_DIR=" TINYXML_SOURCE_DIR,
                     "-DBUILD_TESTING=OFF", "-D" + std::string(identity.variable) + "=" + identity.value},
                    output);
    const std::string messages = read_file(output);
    if (!identity.accepted) {
        EXPECT_NE(status, 0) << messages;
        // The status alone would also be non-zero for an unrelated configure failure, such as a
        // broken compiler. The message must therefore quote the variable and its value, as in
        // VT_PLUGIN_IDENTIFIER is "org.example".
        EXPECT_NE(messages.find(std::string(identity.variable) + " is \"" + identity.value + "\""), std::string::npos)
            << messages;
        // The build folder of a refused value stays on disk until the next run clears it.
        return;
    }
    // Stops here on failure, since the header is only worth reading after a configure that
    // succeeded; the folder is then left for a look at it.
    ASSERT_EQ(status, 0) << messages;
    const std::string header = read_file(build + "/generated/settings/plugin_identity.h");
    // The macro carries the CMake variable's own name, so the line looked for is, for example,
    // #define VT_PLUGIN_IDENTIFIER "com.studio-2.render3d".
    EXPECT_NE(header.find("#define " + std::string(identity.variable) + " \"" + identity.value + "\""),
              std::string::npos)
        << header;
    fs::remove_all(build, error);
}

// The accepted rows show the form: three labels for an identifier, four labels and then .plist for
// a file name, with digits and inner hyphens allowed. The refused rows depart from it in label
// count, case, characters or ending. The last argument names each test after its what text.
INSTANTIATE_TEST_SUITE_P(
    Values, BuildIdentityTest,
    ::testing::Values(
        IdentityCase{"identifier_with_digits_and_hyphens", "VT_PLUGIN_IDENTIFIER", "com.studio-2.render3d", true},
        IdentityCase{"identifier_of_two_labels", "VT_PLUGIN_IDENTIFIER", "org.example", false},
        IdentityCase{"identifier_of_four_labels", "VT_PLUGIN_IDENTIFIER", "org.example.vantaro.tessiva", false},
        IdentityCase{"identifier_in_upper_case", "VT_PLUGIN_IDENTIFIER", "org.Example.vantaro", false},
        IdentityCase{"identifier_with_an_empty_label", "VT_PLUGIN_IDENTIFIER", "org..vantaro", false},
        IdentityCase{"identifier_with_a_trailing_dot", "VT_PLUGIN_IDENTIFIER", "org.example.vantaro.", false},
        IdentityCase{"identifier_label_starting_with_a_hyphen", "VT_PLUGIN_IDENTIFIER", "org.-example.vantaro", false},
        IdentityCase{"identifier_with_an_underscore", "VT_PLUGIN_IDENTIFIER", "org.example.my_plugin", false},
        IdentityCase{"identifier_with_a_quote", "VT_PLUGIN_IDENTIFIER", "org.ex\"ample.vantaro", false},
        IdentityCase{"identifier_empty", "VT_PLUGIN_IDENTIFIER", "", false},
        IdentityCase{"file_name_with_digits_and_hyphens", "VT_PREFERENCES_FILE_NAME",
                     "com.studio-2.render3d.tessiva.plist", true},
        IdentityCase{"file_name_without_plist", "VT_PREFERENCES_FILE_NAME", "org.example.vantaro.tessiva", false},
        IdentityCase{"file_name_of_three_labels", "VT_PREFERENCES_FILE_NAME", "org.example.vantaro.plist", false},
        IdentityCase{"file_name_of_five_labels", "VT_PREFERENCES_FILE_NAME", "org.example.vantaro.tessiva.app.plist",
                     false},
        IdentityCase{"file_name_in_upper_case", "VT_PREFERENCES_FILE_NAME", "org.example.Vantaro.tessiva.plist", false},
        IdentityCase{"file_name_with_upper_case_extension", "VT_PREFERENCES_FILE_NAME",
                     "org.example.vantaro.tessiva.PLIST", false},
        IdentityCase{"file_name_with_a_folder", "VT_PREFERENCES_FILE_NAME", "org/example.vantaro.tessiva.plist", false},
        IdentityCase{"file_name_after_plist", "VT_PREFERENCES_FILE_NAME", "org.example.vantaro.tessiva.plist.old",
                     false}),
    [](const ::testing::TestParamInfo<IdentityCase>& identity) { return identity.param.what; });

// A release build (VT_RELEASE, as the release presets set it) warns at
// configure while either name is the example one, and only then.
struct ReleaseCase {
    // Also the build folder's name, under the same parent folder as the identity cases, so it must
    // differ from theirs as well.
    const char* what;
    const char* identifier;
    const char* file_name;
    bool release;
    // Whether the warning text is expected; the configure has to succeed either way.
    bool warned;
};

void PrintTo(const ReleaseCase& release, std::ostream* out) { *out << release.what; }

class ReleaseIdentityTest : public ::testing::TestWithParam<ReleaseCase> {};

// Both names are passed in every case, so the outcome does not rest on the project's defaults.
TEST_P(ReleaseIdentityTest, ConfigureWarnsWhileTheIdentityIsTheExampleOne) {
    const ReleaseCase& release = GetParam();
    const std::string build = BUILD_DIR "/tests/builds/configure/" + std::string(release.what);
    std::error_code error;
    fs::remove_all(build, error);
    fs::create_directories(build);
    const std::string output = build + "/configure.txt";
    const int status = run_program(
        {CMAKE_PROGRAM, "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
         "-DCMAKE_C_COMPILER=" C_COMPILER, "-DVT_TINYXML_SOURCE_DIR=" TINYXML_SOURCE_DIR, "-DBUILD_TESTING=OFF",
         "-DVT_BUILD_DEVKIT=ON", std::string("-DVT_RELEASE=") + (release.release ? "ON" : "OFF"),
         std::string("-DVT_PLUGIN_IDENTIFIER=") + release.identifier,
         std::string("-DVT_PREFERENCES_FILE_NAME=") + release.file_name},
        output);
    const std::string messages = read_file(output);
    // Without this stop, a configure that broke off early would print no warning and pass for a
    // case that expects none.
    ASSERT_EQ(status, 0) << messages;
    // Comparing the two booleans checks both directions at once: a missing warning fails, and so
    // does one that should not be there.
    EXPECT_EQ(messages.find("NOT FOR RELEASE") != std::string::npos, release.warned) << messages;
    fs::remove_all(build, error);
}

// The second row shows that one example name is enough, as its identifier is already its own. The
// last two rows are the ways to get no warning: own names in a release, or example names with
// VT_RELEASE off.
INSTANTIATE_TEST_SUITE_P(Values, ReleaseIdentityTest,
                         ::testing::Values(ReleaseCase{"release_with_the_example_identity", "org.example.vantaro",
                                                       "org.example.vantaro.tessiva.plist", true, true},
                                           ReleaseCase{"release_with_the_example_file_name", "com.studio.render",
                                                       "org.example.vantaro.tessiva.plist", true, true},
                                           ReleaseCase{"release_with_its_own_identity", "com.studio.render",
                                                       "com.studio.render.tessiva.plist", true, false},
                                           ReleaseCase{"trial_with_the_example_identity", "org.example.vantaro",
                                                       "org.example.vantaro.tessiva.plist", false, false}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& release) { return release.param.what; });

}  // namespace
