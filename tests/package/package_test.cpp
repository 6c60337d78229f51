// The plug-in as it ships: "cmake --install" of this build into a staging
// folder gives exactly the plug-in, its page and the licence; the plug-in
// exports only its entry, needs only the host library and the C and C++
// runtime, carries no library search path and no path of the build machine,
// and is stripped, its debug information kept beside the build.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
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

const std::string stage = BUILD_DIR "/tests/package/stage";

// The output of a program that must succeed.
std::string output_of(const std::vector<std::string>& arguments) {
    const std::string output = BUILD_DIR "/tests/package/" + fs::path(arguments[0]).filename().string() + ".txt";
    const int status = run_program(arguments, output);
    EXPECT_EQ(status, 0) << arguments[0] << ": " << read_file(output);
    return read_file(output);
}

class StagedInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::error_code error;
        fs::remove_all(stage, error);
        fs::create_directories(fs::path(stage).parent_path());
        const std::string output = BUILD_DIR "/tests/package/install.txt";
        install_status = run_program({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", stage}, output);
        install_output = read_file(output);
    }
    void SetUp() override { ASSERT_EQ(install_status, 0) << install_output; }

    static std::string staged_plugin() { return stage + "/" PLUGIN_FILE_NAME; }

    static int install_status;
    static std::string install_output;
};
int StagedInstall::install_status = -1;
std::string StagedInstall::install_output;

TEST_F(StagedInstall, HoldsExactlyThePluginThePageAndTheLicence) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(stage)) {
        entries.insert(fs::relative(entry.path(), stage).string());
        EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
    }
    EXPECT_EQ(entries, (std::set<std::string>{PLUGIN_FILE_NAME, "settings.html", "LICENSE"}));
    EXPECT_EQ(read_file(stage + "/settings.html"), read_file(SOURCE_DIR "/settings/settings.html"));
    const std::string licence = read_file(stage + "/LICENSE");
    EXPECT_EQ(licence, read_file(SOURCE_DIR "/LICENSE"));
    EXPECT_NE(licence.find("TinyXML"), std::string::npos);
}

// The names of a file's sections.
std::set<std::string> sections_of(const std::string& file) {
    std::set<std::string> sections;
    for (const std::string& line : lines_of(output_of({"readelf", "--section-headers", "--wide", file}))) {
        const auto open = line.find(']');
        if (line.find('[') == std::string::npos || open == std::string::npos) continue;
        std::istringstream words(line.substr(open + 1));
        std::string name;
        if (words >> name) sections.insert(name);
    }
    return sections;
}

// Stripped of its symbol table and debug information, which the .debug file
// beside the built library holds; the installed library names that file for
// the debugger.
TEST_F(StagedInstall, PluginIsStrippedAndNamesItsDebugFileBesideTheBuild) {
    const std::set<std::string> shipped = sections_of(staged_plugin());
    EXPECT_EQ(shipped.count(".symtab"), 0u);
    EXPECT_EQ(shipped.count(".debug_info"), 0u);
    ASSERT_EQ(shipped.count(".gnu_debuglink"), 1u);
    const std::string link = output_of({"readelf", "--string-dump=.gnu_debuglink", staged_plugin()});
    EXPECT_NE(link.find(PLUGIN_FILE_NAME ".debug"), std::string::npos) << link;

    const std::set<std::string> debug = sections_of(PLUGIN_PATH ".debug");
    EXPECT_EQ(debug.count(".debug_info"), 1u);
    EXPECT_EQ(debug.count(".symtab"), 1u);
}

TEST_F(StagedInstall, PluginDefinesOnlyTheEntryFunction) {
    std::vector<std::string> defined;
    for (const std::string& line : lines_of(output_of({"nm", "-D", "--defined-only", staged_plugin()}))) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name) defined.push_back(type + " " + name);
    }
    EXPECT_EQ(defined, std::vector<std::string>{"T TzApiPluginInit"});
}

TEST_F(StagedInstall, PluginCarriesNoPathOfTheBuildMachine) {
    if (SANITIZED_BUILD) {
        GTEST_SKIP()
            << "the sanitizers' own tables name the source files by their full paths; such a build never ships";
    }
    const std::string bytes = read_file(staged_plugin());
    ASSERT_FALSE(bytes.empty());
    for (const char* path : {SOURCE_DIR, BUILD_DIR}) {
        EXPECT_EQ(bytes.find(path), std::string::npos) << path;
    }
}

// One version in three places: project(... VERSION ...), the changelog's
// top entry ("## 1.1.0 - date" or "- unreleased") and the text that the
// installed library carries for "strings" (and macOS's "what").
TEST_F(StagedInstall, PluginCarriesTheVersionOfTheChangelogsTopEntry) {
    std::string top;
    for (const std::string& line : lines_of(read_file(SOURCE_DIR "/CHANGELOG.md"))) {
        if (line.rfind("## ", 0) == 0) {
            top = line;
            break;
        }
    }
    std::istringstream words(top.substr(std::min<std::size_t>(3, top.size())));
    std::string version, dash;
    words >> version >> dash;
    EXPECT_EQ(version, PROJECT_VERSION) << top;
    EXPECT_EQ(dash, "-") << top;

    const std::string bytes = read_file(staged_plugin());
    const std::string text = std::string("@(#)vantaro-tessiva-plugin ") + PROJECT_VERSION + '\0';
    const std::size_t at = bytes.find(text);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find("@(#)", at + 1), std::string::npos);
}

// No code of the plug-in runs when a thread ends, after the host may have
// unloaded it: no pthread key of its own (whose destructor would lie in the
// plug-in). libstdc++ keeps each thread's exception state in its own
// thread-local data, and glibc keeps a library loaded while a thread_local
// destructor of it is still due (__cxa_thread_atexit_impl).
TEST_F(StagedInstall, PluginLeavesNoKeyDestructorForAThreadsExit) {
    for (const std::string& line : lines_of(output_of({"nm", "-D", "--undefined-only", staged_plugin()}))) {
        EXPECT_EQ(line.find("pthread_key_create"), std::string::npos) << line;
    }
}

// The libraries that a plug-in may need: the host's, and the platform's C
// and C++ runtime (libpthread and libdl are separate on older C libraries).
bool allowed_library(const std::string& name) {
    static const std::set<std::string> runtime = {HOST_LIBRARY_NAME, "libc.so.6",           "libm.so.6",
                                                  "libstdc++.so.6",  "libgcc_s.so.1",       "libpthread.so.0",
                                                  "libdl.so.2",      "ld-linux-x86-64.so.2"};
    if (runtime.count(name) != 0) return true;
    // A sanitizer build needs its sanitizer's runtime too.
    std::istringstream sanitizers(SANITIZER_RUNTIMES);
    for (std::string prefix; std::getline(sanitizers, prefix, ',');) {
        if (!prefix.empty() && name.rfind(prefix + ".", 0) == 0) return true;
    }
    return false;
}

struct DynamicSection {
    std::vector<std::string> needed;
    std::vector<std::string> search_paths;  // RPATH and RUNPATH entries
};

DynamicSection dynamic_section(const std::string& library) {
    DynamicSection section;
    for (const std::string& line : lines_of(output_of({"readelf", "--dynamic", "--wide", library}))) {
        const auto open = line.find('[');
        const auto close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string value = line.substr(open + 1, close - open - 1);
        if (line.find("(NEEDED)") != std::string::npos) section.needed.push_back(value);
        if (line.find("(RPATH)") != std::string::npos || line.find("(RUNPATH)") != std::string::npos) {
            section.search_paths.push_back(value);
        }
    }
    return section;
}

void expect_shippable_dynamic_section(const std::string& library) {
    const DynamicSection section = dynamic_section(library);
    EXPECT_EQ(section.search_paths, std::vector<std::string>{});
    for (const std::string& name : section.needed) EXPECT_TRUE(allowed_library(name)) << "needs " << name;
    const auto needs = [&section](const std::string& name) {
        return std::find(section.needed.begin(), section.needed.end(), name) != section.needed.end();
    };
    EXPECT_TRUE(needs(HOST_LIBRARY_NAME));
    EXPECT_TRUE(needs("libc.so.6"));
}

TEST_F(StagedInstall, PluginNeedsOnlyTheHostLibraryAndTheRuntime) { expect_shippable_dynamic_section(staged_plugin()); }

TEST(BuiltPlugin, NeedsOnlyTheHostLibraryAndTheRuntime) { expect_shippable_dynamic_section(PLUGIN_PATH); }

}  // namespace
