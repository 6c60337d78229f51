// The devkit as another vendor gets it: installed on its own into a home
// folder's ~/tessiva-devkit, its manual's build line run word for word on a
// plug-in of that vendor (my_plugin.cpp), and the result validated with the
// manual's own command; the installed programs stripped, their debug
// information beside them, and the manual's links resolving.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

namespace fs = std::filesystem;
using test_files::lines_of;
using test_files::read_file;
using test_programs::run_program;

// The manual's commands name ~/tessiva-devkit, so this folder stands in as HOME when they run;
// devkit and manual are built from it and must stay below it, as these constants are initialised
// in order.
const std::string home = BUILD_DIR "/tests/builds/devkit-home";
const std::string devkit = home + "/tessiva-devkit";
const std::string manual = devkit + "/share/doc/tessiva-devkit/devkit.md";
// Joined from two parts because a hex escape takes every hex digit after it: in "\x7fELF" the E
// would become part of the number.
const std::string elf_magic = std::string(1, '\x7f') + "ELF";

// The manual's line that starts with prefix, between its backticks.
std::string manual_command(const std::string& prefix) {
    for (const std::string& line : lines_of(read_file(manual))) {
        const std::size_t open = line.find("`" + prefix);
        if (open == std::string::npos) continue;
        const std::size_t close = line.find('`', open + 1);
        // For "`c++ -x`" open is 0 and close is 7, so six characters from position 1 are returned.
        // A backtick not closed on the same line sends the search on to the next line.
        if (close != std::string::npos) return line.substr(open + 1, close - open - 1);
    }
    return "";
}

// A command line run by the shell in home, with HOME there.
int run_in_home(const std::string& command, const std::string& output) {
    return run_program({"/bin/sh", "-c", "cd \"$HOME\" && " + command}, output, {"HOME=" + home});
}

std::set<std::string> sections_of(const std::string& file) {
    std::set<std::string> sections;
    const std::string output = home + "/sections.txt";
    run_program({"readelf", "--section-headers", "--wide", file}, output);
    // Anchored on the closing bracket, since readelf pads the number: "[ 1] .interp" and "[12]
    // .text" both give the name.
    const std::regex section("\\]\\s+(\\S+)");
    for (const std::string& line : lines_of(read_file(output))) {
        std::smatch match;
        if (line.find('[') != std::string::npos && std::regex_search(line, match, section)) sections.insert(match[1]);
    }
    return sections;
}

// Installs the devkit once for the whole suite. The outcome is kept in static members and asserted
// in SetUp, so after a failed install each test stops before its body and shows the installer's
// output.
class InstalledDevkit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::error_code error;
        // Starts from an empty folder, so that files of an earlier install cannot satisfy the
        // tests.
        fs::remove_all(home, error);
        fs::create_directories(home);
        const std::string output = home + "/install.txt";
        install_status =
            run_program({CMAKE_PROGRAM, "--install", BUILD_DIR, "--component", "devkit", "--prefix", devkit}, output);
        install_output = read_file(output);
    }
    void SetUp() override { ASSERT_EQ(install_status, 0) << install_output; }

    static int install_status;
    static std::string install_output;
};
// Not 0, so the tests fail unless the install has really run and stored its status.
int InstalledDevkit::install_status = -1;
std::string InstalledDevkit::install_output;

TEST_F(InstalledDevkit, ManualsBuildLineMakesAPluginThatValidates) {
    fs::copy_file(SOURCE_DIR "/tests/builds/my_plugin.cpp", home + "/my_plugin.cpp",
                  fs::copy_options::overwrite_existing);
    const std::string build = manual_command("c++ ");
    // Also catches the empty string that manual_command returns when it finds no such line.
    ASSERT_NE(build.find("my_plugin.cpp"), std::string::npos) << build;
    const std::string build_output = home + "/build.txt";
    ASSERT_EQ(run_in_home(build, build_output), 0) << build << "\n" << read_file(build_output);

    // The whole command serves as the prefix, so the comparison below fails if the manual adds
    // anything before the closing backtick.
    const std::string validate = manual_command("~/tessiva-devkit/bin/tessiva-validate ./libmy_plugin.so");
    ASSERT_EQ(validate, "~/tessiva-devkit/bin/tessiva-validate ./libmy_plugin.so");
    const std::string validate_output = home + "/validate.txt";
    EXPECT_EQ(run_in_home(validate, validate_output), 0) << read_file(validate_output);
    // The leading blank matters: without it "10 failed" would match too.
    EXPECT_NE(read_file(validate_output).find(" 0 failed, 0 crashed"), std::string::npos) << read_file(validate_output);
}

TEST_F(InstalledDevkit, ProgramsAreStrippedWithTheirDebugInformationBeside) {
    int binaries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(devkit)) {
        const fs::path path = entry.path();
        // The separate debug files are ELF as well and would fail the checks for stripped
        // programs.
        if (!entry.is_regular_file() || path.parent_path().filename() == ".debug") continue;
        if (read_file(path.string()).compare(0, 4, elf_magic) != 0) continue;
        ++binaries;
        const std::set<std::string> sections = sections_of(path.string());
        EXPECT_EQ(sections.count(".debug_info"), 0u) << path;
        EXPECT_EQ(sections.count(".symtab"), 0u) << path;
        // The two zero counts above would also pass on an empty set; this one shows that sections
        // were read.
        EXPECT_EQ(sections.count(".gnu_debuglink"), 1u) << path;
        // For example, bin/tessiva-validate has bin/.debug/tessiva-validate.debug.
        const std::string debug = (path.parent_path() / ".debug" / path.filename()).string() + ".debug";
        EXPECT_EQ(sections_of(debug).count(".debug_info"), 1u) << debug;
    }
    // Adding or removing an installed binary means changing this number.
    EXPECT_EQ(binaries, 8);
}

TEST_F(InstalledDevkit, ManualsLinksResolve) {
    const fs::path folder = fs::path(manual).parent_path();
    // "](devkit.md#build)" gives "devkit.md", the anchor left out; "](#build)" does not match, as
    // the target needs at least one character before the #.
    const std::regex link("\\]\\(([^)#]+)(#[^)]*)?\\)");
    int links = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".md") continue;
        // Needs to be a named string: the regex iterator keeps pointing into it throughout the
        // loop.
        const std::string text = read_file(entry.path().string());
        for (std::sregex_iterator match(text.begin(), text.end(), link), end; match != end; ++match) {
            const std::string target = (*match)[1];
            if (target.find("://") != std::string::npos) continue;
            ++links;
            EXPECT_TRUE(fs::exists(folder / target)) << entry.path().filename() << " links to " << target;
        }
    }
    // Without this the test would pass if the pattern matched nothing.
    EXPECT_GT(links, 0);
}

}  // namespace
