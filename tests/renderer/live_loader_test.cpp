// The live loader against the renderer stand-in's library in sandboxes laid
// out by devkit/make-sandbox. Every case runs in a process of its own, so
// each starts without a loader record and with the log closed.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/vantarolive_loader.h"
#include "tests/renderer/standin_sandbox.h"

using namespace renderer_test;

namespace {

// Handles closed by the code under test. The stand-in library cannot be
// seen to unload (it holds unique symbols, which keep it mapped), so the
// closing itself is counted.
std::vector<void*> closed_handles;

}  // namespace

extern "C" int dlclose(void* handle) {
    closed_handles.push_back(handle);
    using Close = int (*)(void*);
    static const Close system_close = [] {
        void* symbol = dlsym(RTLD_NEXT, "dlclose");
        Close close = nullptr;
        std::memcpy(&close, &symbol, sizeof close);
        return close;
    }();
    return system_close(handle);
}

namespace {

const std::string null_pointer_text = [] {
    std::ostringstream text;
    text << static_cast<const void*>(nullptr);
    return text.str();
}();

std::string pointer_text(const void* pointer) {
    std::ostringstream text;
    text << pointer;
    return text.str();
}

class LiveLoaderTest : public StandinSandboxTest {
protected:
    void TearDown() override {
        if (!original_folder.empty()) {
            EXPECT_EQ(chdir(original_folder.c_str()), 0);
        }
        StandinSandboxTest::TearDown();
    }

    static ::testing::AssertionResult is_request_line(const std::string& line, const std::string& pointer) {
        return is_loader_line(line, "DEBUG4", "zel_get_query_api -> vantaro_live_loader: ", pointer);
    }
    static ::testing::AssertionResult is_open_line(const std::string& line, const std::string& path) {
        return is_loader_line(line, "DEBUG", "shared_library_open: ", path);
    }
    static ::testing::AssertionResult is_live_line(const std::string& line, const std::string& pointer) {
        return is_loader_line(line, "DEBUG4", "Vantaro live: ", pointer);
    }
    static ::testing::AssertionResult is_no_handle_line(const std::string& line) {
        return is_loader_line(line, "WARNING", "NO shared handle", "");
    }

    // The handle of an already loaded library file, null when not loaded.
    static void* loaded_handle(const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
            closed_handles.pop_back();
        }
        return handle;
    }

    void change_folder(const std::string& folder) {
        original_folder = std::filesystem::current_path().string();
        ASSERT_EQ(chdir(folder.c_str()), 0);
    }

    std::string original_folder;
};

TEST_F(LiveLoaderTest, FirstRequestLoadsFromThePlainBundleAndLaterOnesOnlyAsk) {
    make_sandbox("--plain 9");
    QueryApi* query_api = zel_get_query_api(8, 9);
    ASSERT_NE(query_api, nullptr);
    ASSERT_NE(vantaro_live_loader, nullptr);
    ASSERT_NE(vantaro_live_loader->live, nullptr);
    EXPECT_EQ(query_api, vantaro_live_loader->live->get_query_api());

    const std::string library = program_folder("9") + "/zelvantarolive6.so";
    EXPECT_EQ(library, sandbox.path() + "/Applications/Vantaro9.app/Contents/MacOS//zelvantarolive6.so");
    auto lines = log_lines(9);
    ASSERT_EQ(lines.size(), 3u) << read_file(log_path(9));
    EXPECT_TRUE(is_request_line(lines[0], null_pointer_text));
    EXPECT_TRUE(is_open_line(lines[1], library));
    EXPECT_TRUE(is_live_line(lines[2], pointer_text(vantaro_live_loader->live)));
    EXPECT_EQ(loaded_handle(library), vantaro_live_loader->library);
    EXPECT_TRUE(closed_handles.empty());

    // Other bounds, even ones without any bundle, get the same interface
    // without a search or an open.
    const LiveLoader* record = vantaro_live_loader;
    EXPECT_EQ(zel_get_query_api(12, 20), query_api);
    EXPECT_EQ(zel_get_query_api(9, 8), query_api);
    EXPECT_EQ(vantaro_live_loader, record);
    lines = log_lines(9);
    ASSERT_EQ(lines.size(), 5u) << read_file(log_path(9));
    EXPECT_TRUE(is_request_line(lines[3], pointer_text(record)));
    EXPECT_TRUE(is_request_line(lines[4], pointer_text(record)));
}

// Which bundle the library comes from, under which name; the log stays in
// the support folder of the newest installed version.
struct LibrarySourceCase {
    const char* name;
    const char* installation;
    int log_version;
    const char* bundle;
    const char* library;
};

void PrintTo(const LibrarySourceCase& source, std::ostream* out) { *out << source.name; }

class LiveLoaderSourceTest : public LiveLoaderTest, public ::testing::WithParamInterface<LibrarySourceCase> {};

TEST_P(LiveLoaderSourceTest, OpensTheLibraryOfTheChosenBundle) {
    const LibrarySourceCase& source = GetParam();
    make_sandbox(source.installation);
    ASSERT_NE(zel_get_query_api(8, 9), nullptr);
    const auto lines = log_lines(source.log_version);
    ASSERT_EQ(lines.size(), 3u) << read_file(log_path(source.log_version));
    EXPECT_TRUE(is_open_line(lines[1], program_folder(source.bundle) + "/" + source.library));
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, LiveLoaderSourceTest,
    ::testing::Values(
        // A strictly newer floating bundle wins over the plain one.
        LibrarySourceCase{"NewerFloatingBundle", "--plain 9 --floating 11", 9, "11_floating", "zelvantarolive6.so"},
        // Found below the lower bound, and named without the 6 at version 5.
        LibrarySourceCase{"FloatingFiveOldName", "--floating 5", 5, "5_floating", "zelvantarolive.so"}),
    [](const ::testing::TestParamInfo<LibrarySourceCase>& source) { return std::string(source.param.name); });

TEST_F(LiveLoaderTest, LibraryInTheWorkingFolderIsTheSecondCandidate) {
    make_sandbox("--plain 9");
    const std::string bundle_library = program_folder("9") + "/zelvantarolive6.so";
    const std::string working_folder = sandbox.under("/host-folder");
    std::filesystem::create_directories(working_folder);
    std::filesystem::rename(bundle_library, working_folder + "/zelvantarolive6.so");
    change_folder(working_folder);

    ASSERT_NE(zel_get_query_api(8, 9), nullptr);
    const auto lines = log_lines(9);
    ASSERT_EQ(lines.size(), 4u) << read_file(log_path(9));
    EXPECT_TRUE(is_open_line(lines[1], bundle_library));
    EXPECT_TRUE(is_open_line(lines[2], "./zelvantarolive6.so"));
    EXPECT_TRUE(is_live_line(lines[3], pointer_text(vantaro_live_loader->live)));
}

// Every failed request starts over: search, both opens, the warning.
TEST_F(LiveLoaderTest, NoLibraryFileWarnsAtEveryRequest) {
    make_sandbox("--plain 9");
    const std::string bundle_library = program_folder("9") + "/zelvantarolive6.so";
    std::filesystem::remove(bundle_library);
    change_folder(sandbox.path());

    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    EXPECT_EQ(vantaro_live_loader, nullptr);
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    const auto lines = log_lines(9);
    ASSERT_EQ(lines.size(), 8u) << read_file(log_path(9));
    for (std::size_t request = 0; request < 2; ++request) {
        EXPECT_TRUE(is_request_line(lines[4 * request], null_pointer_text));
        EXPECT_TRUE(is_open_line(lines[4 * request + 1], bundle_library));
        EXPECT_TRUE(is_open_line(lines[4 * request + 2], "./zelvantarolive6.so"));
        EXPECT_TRUE(is_no_handle_line(lines[4 * request + 3]));
    }
}

TEST_F(LiveLoaderTest, NoBundleLogsOnlyTheRequest) {
    make_sandbox("--plain 12");  // outside 8..9, and no floating bundle
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    EXPECT_EQ(vantaro_live_loader, nullptr);
    const auto lines = log_lines(12);
    ASSERT_EQ(lines.size(), 1u) << read_file(log_path(12));
    EXPECT_TRUE(is_request_line(lines[0], null_pointer_text));
}

struct FailedLoadCase {
    std::string name;
    std::string behaviour;
};

const FailedLoadCase failed_load_cases[] = {
    {"LibraryWithoutEntrySymbol", "no-entry-symbol"},
    {"EntryReturnsNull", "null-entry"},
};

void PrintTo(const FailedLoadCase& test_case, std::ostream* out) { *out << test_case.name; }

class FailedLoad : public LiveLoaderTest, public ::testing::WithParamInterface<FailedLoadCase> {};

// The library opens but gives no live object: it is closed, the record is
// freed, and the next request opens it again.
TEST_P(FailedLoad, ClosesTheLibraryAndOpensItAgainNextTime) {
    make_sandbox("--plain 9 --behaviour 9=" + GetParam().behaviour);
    const std::string library = program_folder("9") + "/zelvantarolive6.so";
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    EXPECT_EQ(vantaro_live_loader, nullptr);
    void* handle = loaded_handle(library);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(closed_handles, std::vector<void*>{handle});
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    EXPECT_EQ(closed_handles, (std::vector<void*>{handle, handle}));

    const auto lines = log_lines(9);
    ASSERT_EQ(lines.size(), 6u) << read_file(log_path(9));
    for (std::size_t request = 0; request < 2; ++request) {
        EXPECT_TRUE(is_request_line(lines[3 * request], null_pointer_text));
        EXPECT_TRUE(is_open_line(lines[3 * request + 1], library));
        EXPECT_TRUE(is_live_line(lines[3 * request + 2], null_pointer_text));
    }
}

INSTANTIATE_TEST_SUITE_P(Libraries, FailedLoad, ::testing::ValuesIn(failed_load_cases), CaseName());

// A null query interface is not a failed load: the library stays.
TEST_F(LiveLoaderTest, NullQueryInterfaceKeepsTheLoadedLibrary) {
    make_sandbox("--plain 9 --behaviour 9=null-query-api");
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    ASSERT_NE(vantaro_live_loader, nullptr);
    EXPECT_EQ(zel_get_query_api(8, 9), nullptr);
    EXPECT_TRUE(closed_handles.empty());
    const auto lines = log_lines(9);
    ASSERT_EQ(lines.size(), 4u) << read_file(log_path(9));
    EXPECT_TRUE(is_request_line(lines[3], pointer_text(vantaro_live_loader)));
}

TEST(SharedLibraryOpen, MissingFileGivesNull) {
    EXPECT_EQ(shared_library_open("/nonexistent/zelvantarolive6.so"), nullptr);
}

}  // namespace
