// The Mach-O runner on small macOS libraries built by the cross compiler:
// it maps them, binds what they import to its libSystem with macOS's
// meaning, runs their initializers and terminators, and refuses what it
// cannot run with words that name the cause.
#include <fcntl.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/macho/macho_image.h"
#include "devkit/macho/macho_libsystem.h"
#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

namespace fs = std::filesystem;
using test_files::read_file;

const std::string fixtures = FIXTURE_DIR;
const std::string scratch = BUILD_DIR "/scratch";

// A fresh folder for one case.
std::string folder_for(const std::string& name) {
    const std::string folder = scratch + "/" + name;
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder);
    return folder;
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

template <typename F>
F function(const macho::Image* image, const char* name) {
    return reinterpret_cast<F>(image->symbol(name));
}

// One image of the runner fixture for the cases that do not unload it.
class RunnerImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image = macho::load_image(fixtures + "/runner.dylib", load_error); }
    void SetUp() override { ASSERT_NE(image, nullptr) << load_error; }

    static macho::Image* image;
    static std::string load_error;
};
macho::Image* RunnerImage::image = nullptr;
std::string RunnerImage::load_error;

TEST_F(RunnerImage, RunsItsInitializerOnceAndFindsItsExports) {
    EXPECT_EQ(function<int (*)()>(image, "fixture_initializer_runs")(), 1);
    EXPECT_EQ(image->symbol("fixture_not_there"), nullptr);
    EXPECT_EQ(image->symbol("_fixture_length"), nullptr);  // dlsym's name, without the underscore
}

TEST_F(RunnerImage, BindsLazyPointersAtLoad) {
    EXPECT_EQ(function<long (*)(const char*)>(image, "fixture_length")("abcd"), 4);
}

TEST_F(RunnerImage, GivesErrnoAsMacOSNumbersIt) {
    const std::string folder = folder_for("errno");
    write_file(folder + "/file", "x");
    ASSERT_EQ(symlink("file", (folder + "/link").c_str()), 0);
    struct Case {
        std::string path;
        int no_follow;
        int mac_errno;
    };
    const std::vector<Case> cases = {
        {folder + "/missing", 0, 2},  // ENOENT
        {folder + "/link", 1, 62},    // ELOOP: 40 on Linux
        {folder + "/link", 0, 0},
        {folder + "/file/below", 0, 20},  // ENOTDIR
    };
    const auto open_errno = function<int (*)(const char*, int)>(image, "fixture_open_errno");
    for (const Case& item : cases) {
        EXPECT_EQ(open_errno(item.path.c_str(), item.no_follow), item.mac_errno) << item.path;
    }
}

TEST_F(RunnerImage, StatFillsMacOSLayout) {
    const std::string folder = folder_for("stat");
    const std::string file = folder + "/file";
    write_file(file, std::string(1234, 'x'));
    const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto stat_of = function<long long (*)(const char*, long*, int*)>(image, "fixture_stat");
    long modified = 0;
    int regular = -1;
    EXPECT_EQ(stat_of(file.c_str(), &modified, &regular), 1234);
    EXPECT_EQ(modified, 1234567890);
    EXPECT_EQ(regular, 1);
    EXPECT_GE(stat_of(folder.c_str(), &modified, &regular), 0);
    EXPECT_EQ(regular, 0);
    EXPECT_EQ(stat_of((folder + "/missing").c_str(), &modified, &regular), -2);
}

TEST_F(RunnerImage, ThreadsWithStaticMutexConditionKeyAndOnce) {
    EXPECT_EQ(function<long (*)(long)>(image, "fixture_thread")(21), 42);
    EXPECT_EQ(function<int (*)()>(image, "fixture_thread_key")(), 1);
    EXPECT_EQ(function<int (*)()>(image, "fixture_timed_wait")(), 60);  // ETIMEDOUT: 110 on Linux
}

// The child gets the inherited descriptor and no other: another one, open
// without close-on-exec, is closed by POSIX_SPAWN_CLOEXEC_DEFAULT.
TEST_F(RunnerImage, SpawnsWithOnlyTheInheritedDescriptor) {
    int inherited[2];
    int other[2];
    ASSERT_EQ(pipe2(inherited, O_CLOEXEC), 0);
    ASSERT_EQ(pipe(other), 0);
    const std::string script = "echo inherited >&" + std::to_string(inherited[1]) + " && { echo leaked >&" +
                               std::to_string(other[1]) + "; } 2>/dev/null; exit 7";
    const auto spawn = function<int (*)(const char*, const char*, int)>(image, "fixture_spawn");
    EXPECT_EQ(spawn("/bin/sh", script.c_str(), inherited[1]), 7);
    close(inherited[1]);
    close(other[1]);
    char buffer[64] = {};
    EXPECT_EQ(read(inherited[0], buffer, sizeof buffer - 1), 10);
    EXPECT_STREQ(buffer, "inherited\n");
    EXPECT_EQ(read(other[0], buffer, sizeof buffer), 0);
    close(inherited[0]);
    close(other[0]);
    // A child ended by SIGUSR1: macOS's number, 30 (10 on Linux).
    EXPECT_EQ(spawn("/bin/sh", "kill -USR1 $$", 2), -30);
}

// A failed exec is posix_spawn's own error, in macOS's numbers, and leaves no child.
TEST_F(RunnerImage, SpawnReportsAFailedExec) {
    const std::string folder = folder_for("spawn-fails");
    write_file(folder + "/not-executable", "#!/bin/sh\n");
    const auto spawn = function<int (*)(const char*, const char*, int)>(image, "fixture_spawn");
    EXPECT_EQ(spawn((folder + "/not-executable").c_str(), "", 2), 1000 + 13);  // EACCES
    EXPECT_EQ(spawn((folder + "/missing").c_str(), "", 2), 1000 + 2);          // ENOENT
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// macOS's numbers for the limits (RLIMIT_NOFILE is 7 on Linux, 8 on macOS),
// and its RLIM_INFINITY.
TEST_F(RunnerImage, GetrlimitTranslatesTheResourceAndInfinity) {
    const auto soft_limit = function<long long (*)(int)>(image, "fixture_soft_limit");
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(soft_limit(8), static_cast<long long>(std::min<rlim_t>(files.rlim_cur, INT64_MAX)));
    rlimit size{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &size), 0);
    EXPECT_EQ(soft_limit(1), size.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<long long>(size.rlim_cur));
    EXPECT_EQ(soft_limit(99), -1);
}

// The thread's locale and its category's name, as the recognizer's tables
// key on them: the global locale's name, then a locale the thread took.
TEST_F(RunnerImage, UselocaleAndQuerylocaleTellTheThreadsLocale) {
    const auto thread_ctype = function<const char* (*)(locale_t)>(image, "fixture_thread_ctype");
    const char* global = thread_ctype(nullptr);
    ASSERT_NE(global, nullptr);
    EXPECT_STREQ(global, setlocale(LC_CTYPE, nullptr));
    const locale_t c_utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(c_utf8, nullptr);
    const char* taken = thread_ctype(c_utf8);
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken, "C.UTF-8");
    EXPECT_EQ(uselocale(nullptr), LC_GLOBAL_LOCALE);
    freelocale(c_utf8);
}

TEST_F(RunnerImage, DladdrNamesTheImageAndTheFunction) {
    const char* name = function<const char* (*)()>(image, "fixture_own_name")();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "fixture_own_name");
}

// Each case loads its own copy: dlopen finds an image by its path.
std::string copy_of_runner(const std::string& name, const std::string& fixture = "runner") {
    const std::string path = folder_for(name) + "/runner.dylib";
    fs::copy_file(fixtures + "/" + fixture + ".dylib", path);
    return path;
}

// The destructor as __cxa_atexit registers it, and from __mod_term_func.
class MachOUnload : public ::testing::TestWithParam<const char*> {};

TEST_P(MachOUnload, RunsTheImagesTerminatorsAndUnmapsIt) {
    const std::string path = copy_of_runner(std::string("unload-") + GetParam(), GetParam());
    std::string error;
    macho::Image* image = macho::load_image(path, error);
    ASSERT_NE(image, nullptr) << error;
    const std::string goodbye = fs::path(path).parent_path() / "goodbye";
    function<void (*)(const char*)>(image, "fixture_say_goodbye_to")(goodbye.c_str());
    const uintptr_t header = image->header();
    EXPECT_EQ(macho::image_containing(header), image);
    EXPECT_EQ(read_file(goodbye), "");
    EXPECT_TRUE(macho::Image::unload(image));
    EXPECT_EQ(read_file(goodbye), "unloaded\n");
    EXPECT_EQ(macho::image_containing(header), nullptr);
    EXPECT_EQ(macho::image_with_path(path), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Terminators, MachOUnload, ::testing::Values("runner", "runner_term"));

TEST(MachOPinned, KeepsAnImageThatPinnedItself) {
    const std::string path = copy_of_runner("pinned");
    std::string error;
    macho::Image* image = macho::load_image(path, error);
    ASSERT_NE(image, nullptr) << error;
    const std::string goodbye = fs::path(path).parent_path() / "goodbye";
    function<void (*)(const char*)>(image, "fixture_say_goodbye_to")(goodbye.c_str());
    ASSERT_EQ(function<int (*)()>(image, "fixture_pin")(), 1);
    EXPECT_TRUE(image->pinned());
    EXPECT_FALSE(macho::Image::unload(image));  // the reference the pin took
    EXPECT_FALSE(macho::Image::unload(image));  // the load's own: pinned, it stays
    EXPECT_EQ(read_file(goodbye), "");
    EXPECT_EQ(function<long (*)(const char*)>(image, "fixture_length")("ab"), 2);
    EXPECT_EQ(macho::image_with_path(path), image);
}

// What the runner refuses, and the words it names the cause with.
struct Refusal {
    std::string name;
    std::string file;  // in the fixtures, or "scratch:" and one the case writes
    std::string cause;
};

class MachORefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(MachORefusal, IsRefusedAtLoadAndByTheCheckWithItsCause) {
    const std::string folder = folder_for("refusal-" + GetParam().name);
    write_file(folder + "/text.dylib", "not a library at all, just text");
    write_file(folder + "/truncated.dylib", read_file(fixtures + "/runner.dylib").substr(0, 2000));
    const std::string& file = GetParam().file;
    const std::string path = file.rfind("scratch:", 0) == 0 ? folder + "/" + file.substr(8) : fixtures + "/" + file;
    std::string error;
    EXPECT_EQ(macho::load_image(path, error), nullptr);
    EXPECT_NE(error.find(GetParam().cause), std::string::npos) << error;

    const std::string output = folder + "/check.txt";
    EXPECT_EQ(test_programs::run_program({MACHO_CHECK, path}, output), 2);
    EXPECT_NE(read_file(output).find("can run: no"), std::string::npos) << read_file(output);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, MachORefusal,
    ::testing::Values(
        Refusal{"ImportNotGiven", "missing_import.dylib", "_xpc_connection_create (/usr/lib/libSystem.B.dylib)"},
        Refusal{"NewerMacOS", "small_macos13.dylib", "needs macOS 13.0, and the runner plays macOS 10.15"},
        Refusal{"OtherCpu", "small_arm64.dylib", "another CPU type (arm64"},
        Refusal{"OtherLibrary", "other_library.dylib",
                "needs the library @rpath/small.dylib, which the runner cannot provide"},
        Refusal{"ThreadLocalDestructors", "thread_local_atexit.dylib", "thread-local destructors (_tlv_atexit)"},
        Refusal{"NotMachO", "scratch:text.dylib", "not a Mach-O file"},
        Refusal{"Truncated", "scratch:truncated.dylib", "outside the file"}),
    [](const ::testing::TestParamInfo<Refusal>& test) { return test.param.name; });

TEST(MachOCheck, NamesTheImportThatCannotBeGiven) {
    const std::string output = folder_for("check") + "/check.txt";
    EXPECT_EQ(test_programs::run_program({MACHO_CHECK, fixtures + "/missing_import.dylib"}, output), 2);
    EXPECT_NE(read_file(output).find("_xpc_connection_create  /usr/lib/libSystem.B.dylib  lazy  (not given)"),
              std::string::npos)
        << read_file(output);
}

TEST(MachOCheck, ListsWhatTheLoaderSeesInARunnableLibrary) {
    const std::string output = folder_for("check-runner") + "/check.txt";
    EXPECT_EQ(test_programs::run_program({MACHO_CHECK, fixtures + "/runner.dylib"}, output), 0);
    const std::string text = read_file(output);
    for (const char* expected :
         {"minimum macOS: 10.15", "  /usr/lib/libSystem.B.dylib\n", "  _strlen  /usr/lib/libSystem.B.dylib  lazy\n",
          "  _posix_spawn_file_actions_addinherit_np  ", "  _fixture_spawn\n", "can run: yes"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

// Thread-local variables: each thread gets its own block from the image's
// template, through the runner's thunk.
struct ThreadLocalFunctions {
    explicit ThreadLocalFunctions(const macho::Image* image)
        : counter(function<int (*)()>(image, "fixture_tlv_counter")),
          set(function<void (*)(int)>(image, "fixture_tlv_set")),
          address(function<int* (*)()>(image, "fixture_tlv_address")),
          label(function<const char* (*)()>(image, "fixture_tlv_label")),
          zero_fill(function<long (*)(long)>(image, "fixture_tlv_zero_fill")),
          mix(function<long (*)(long, long, long, long, long, long)>(image, "fixture_tlv_mix")) {}
    int (*counter)();
    void (*set)(int);
    int* (*address)();
    const char* (*label)();
    long (*zero_fill)(long);
    long (*mix)(long, long, long, long, long, long);
};

void wait_for(const std::atomic<int>& value, int wanted) {
    while (value.load() < wanted) std::this_thread::yield();
}

TEST(MachOThreadLocal, EachThreadHasItsOwnFromTheTemplate) {
    std::string error;
    macho::Image* image = macho::load_image(copy_of_runner("thread-local", "thread_local"), error);
    ASSERT_NE(image, nullptr) << error;
    const ThreadLocalFunctions tlv(image);
    struct Seen {
        long mix = 0;
        int first = 0, after = 0;
        long zero = -1, zero_again = -1;
        std::string label;
        int* address = nullptr;
    };
    std::atomic<int> written{0};
    auto run = [&](int value, Seen& seen) {
        // The first access allocates the block: the values in rsi..r10 survive it.
        seen.mix = tlv.mix(1, 2, 3, 4, 5, 6);
        seen.first = tlv.counter();
        tlv.set(value);
        seen.zero = tlv.zero_fill(value);
        ++written;
        wait_for(written, 2);  // both threads have written their own
        seen.zero_again = tlv.zero_fill(0);
        seen.label = tlv.label();
        seen.address = tlv.address();
        seen.after = tlv.counter();
    };
    Seen seen[2];
    std::thread first(run, 100, std::ref(seen[0]));
    std::thread second(run, 200, std::ref(seen[1]));
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].mix, 1 + 4 + 9 + 16 + 25 + 36 + 8) << i;
        EXPECT_EQ(seen[i].first, 8) << i;  // the template's 7, plus the one of mix
        EXPECT_EQ(seen[i].zero, 0) << i;
        EXPECT_EQ(seen[i].zero_again, 100 * (i + 1)) << i;
        EXPECT_EQ(seen[i].label, "template") << i;
        EXPECT_EQ(seen[i].after, 100 * (i + 1)) << i;
    }
    EXPECT_NE(seen[0].address, seen[1].address);
    EXPECT_EQ(tlv.counter(), 7);  // this thread's, untouched by the others
    EXPECT_NE(tlv.address(), seen[0].address);
    EXPECT_TRUE(macho::Image::unload(image));

    const std::string output = folder_for("check-thread-local") + "/check.txt";
    EXPECT_EQ(test_programs::run_program({MACHO_CHECK, fixtures + "/thread_local.dylib"}, output), 0);
    EXPECT_NE(read_file(output).find("thread-local variables: 3\n"), std::string::npos) << read_file(output);
}

// A thread that used the variables ends after the image is gone: its end
// calls nothing of the image, and a new load starts from the template.
TEST(MachOThreadLocal, UnloadsWhileAThreadThatUsedThemRuns) {
    const std::string path = copy_of_runner("thread-local-unload", "thread_local");
    std::string error;
    macho::Image* image = macho::load_image(path, error);
    ASSERT_NE(image, nullptr) << error;
    const ThreadLocalFunctions tlv(image);
    std::atomic<int> step{0};
    std::thread user([&] {
        tlv.set(5);
        ++step;
        wait_for(step, 2);  // the image is unloaded
    });
    wait_for(step, 1);
    tlv.set(3);
    EXPECT_TRUE(macho::Image::unload(image));
    ++step;
    user.join();

    image = macho::load_image(path, error);
    ASSERT_NE(image, nullptr) << error;
    const ThreadLocalFunctions again(image);
    EXPECT_EQ(again.counter(), 7);
    int seen = 0;
    std::thread([&] { seen = again.counter(); }).join();
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(macho::Image::unload(image));
}

// A weakly linked library may be missing: its imports stay null.
TEST(MachOWeakLibrary, LoadsWithoutItAndItsImportsStayNull) {
    std::string error;
    macho::Image* image = macho::load_image(fixtures + "/weak_library.dylib", error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(function<int (*)()>(image, "fixture_has_answer")(), 0);
    EXPECT_TRUE(macho::Image::unload(image));
}

TEST(MachOFat, LoadsTheX86_64Slice) {
    std::string error;
    macho::Image* image = macho::load_image(fixtures + "/small_fat.dylib", error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_GT(image->info().slice_offset, 0u);
    EXPECT_EQ(function<int (*)()>(image, "fixture_answer")(), 42);
    EXPECT_TRUE(macho::Image::unload(image));
}

// Every byte of the header and load commands changed in turn: the reader
// answers, and never reads outside the file (the sanitizer passes watch).
TEST(MachOHostileFile, ReadingAChangedFileNeverFaults) {
    const std::string original = read_file(fixtures + "/runner.dylib");
    ASSERT_GT(original.size(), 4096u);
    const std::string path = folder_for("hostile") + "/changed.dylib";
    size_t refused = 0;
    for (size_t at = 0; at < 2048; ++at) {
        for (const unsigned char value : {0x00, 0xff, 0x80}) {
            std::string changed = original;
            changed[at] = static_cast<char>(value);
            write_file(path, changed);
            macho::FileInfo info;
            std::string error;
            if (!macho::read_file_info(path, info, error)) {
                ++refused;
                EXPECT_FALSE(error.empty());
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

}  // namespace
