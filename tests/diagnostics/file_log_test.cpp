// The file log: line format, time text, opening with the size rule, failed
// opens and the level filter. Every case runs in a process of its own, so
// the process-wide log stream starts closed in each.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/file_log.h"
#include "tests/diagnostics/log_test_support.h"
#include "tests/support/test_files.h"

using namespace log_test;
using renderer_test::CaseName;
namespace fs = std::filesystem;

namespace {

using LogLine = InstalledLogTest;

TEST_F(LogLine, MatchesTheWorkedExample) {
    FILELog().begin_line(LOG_LEVEL_WARNING, "/work/src/live/loader_main", 57) << "link refused";
    const auto lines = whole_lines(log_text());
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_TRUE(is_log_line(lines[0], "loader_main", "57", "WARNING", "link refused"));
    // The fixed parts, byte for byte: "loader_main:57 - 14:03:27.045 WARNING:  link refused".
    EXPECT_EQ(lines[0].substr(0, 17), "loader_main:57 - ");
    EXPECT_EQ(lines[0].substr(29), " WARNING:  link refused");
}

// The statement names its own file and line, and streams texts, integers
// and pointers in order; its log is "<support folder>/" + "/sceneapi.log".
TEST_F(LogLine, StatementNamesItsSourceFileAndLine) {
    int value = 0;
    const int statement_line = __LINE__ + 1;
    FILE_LOG(LOG_LEVEL_DEBUG4) << "pieces " << 42 << " " << static_cast<void*>(&value);
    std::ostringstream pointer_text;
    pointer_text << static_cast<void*>(&value);

    EXPECT_EQ(log_path(), root.under("/Library/Application Support/Vantaro9//sceneapi.log"));
    const auto lines = whole_lines(log_text());
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_TRUE(is_log_line(lines[0], "file_log_test.cpp", std::to_string(statement_line), "DEBUG4",
                            "pieces 42 " + pointer_text.str()));
}

TEST_F(LogLine, EveryLevelHasItsName) {
    for (int level = LOG_LEVEL_ERROR; level <= LOG_LEVEL_DEBUG4; ++level)
        FILELog().begin_line(static_cast<LogLevel>(level), "a/b", level);
    const auto lines = whole_lines(log_text());
    const char* const names[] = {"ERROR", "WARNING", "INFO", "DEBUG", "DEBUG1", "DEBUG2", "DEBUG3", "DEBUG4"};
    ASSERT_EQ(lines.size(), 8u);
    for (int level = LOG_LEVEL_ERROR; level <= LOG_LEVEL_DEBUG4; ++level) {
        EXPECT_TRUE(is_log_line(lines[level], "b", std::to_string(level), names[level], ""));
    }
    EXPECT_STREQ(log_level_names[LOG_LEVEL_NONE], "NONE");
}

struct SourceNameCase {
    std::string name;
    const char* source_path;
    std::string expected_source;
};

const SourceNameCase source_name_cases[] = {
    {"SlashPath", "/work/src/live/loader_main", "loader_main"},
    {"BackslashPath", "C:\\work\\live\\loader_main", "loader_main"},
    {"MixedSeparatorsTakeTheLast", "work\\live/loader_main", "loader_main"},
    {"SlashAfterBackslash", "work/live\\loader_main", "loader_main"},
    {"NoSeparator", "loader_main", "loader_main"},
    {"EndsInSeparator", "/work/src/live/", ""},
    {"EndsInBackslash", "C:\\live\\", ""},
    {"Empty", "", ""},
};

void PrintTo(const SourceNameCase& test_case, std::ostream* out) { *out << test_case.name; }

class SourceName : public InstalledLogTest, public ::testing::WithParamInterface<SourceNameCase> {};

TEST_P(SourceName, IsThePartAfterTheLastSeparator) {
    FILELog().begin_line(LOG_LEVEL_INFO, GetParam().source_path, 3) << "x";
    const auto lines = whole_lines(log_text());
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_TRUE(is_log_line(lines[0], GetParam().expected_source, "3", "INFO", "x"));
    EXPECT_EQ(lines[0].rfind(GetParam().expected_source + ":3 - ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Paths, SourceName, ::testing::ValuesIn(source_name_cases), CaseName());

struct TimeTextCase {
    std::string name;
    long microseconds;
    std::string expected;
};

const TimeTextCase time_text_cases[] = {
    {"WorkedExample", 45123, "14:03:27.045"},
    {"SingleDigit", 7999, "14:03:27.007"},
    {"Zero", 0, "14:03:27.000"},
    {"BelowOneMillisecond", 999, "14:03:27.000"},
    {"LastMillisecond", 999999, "14:03:27.999"},
    {"ThreeDigits", 100000, "14:03:27.100"},
};

void PrintTo(const TimeTextCase& test_case, std::ostream* out) { *out << test_case.name; }

class TimeText : public ::testing::TestWithParam<TimeTextCase> {};

TEST_P(TimeText, JoinsClockAndZeroPaddedMilliseconds) {
    EXPECT_EQ(log_time_text("14:03:27", GetParam().microseconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, TimeText, ::testing::ValuesIn(time_text_cases), CaseName());

std::tm afternoon() {
    std::tm time{};
    time.tm_hour = 14;
    time.tm_min = 3;
    time.tm_sec = 27;
    time.tm_mday = 5;
    time.tm_mon = 2;
    time.tm_year = 126;
    return time;
}

struct ClockTextCase {
    std::string name;
    const char* format;
    std::string expected;
};

// Ten characters fit; eleven make strftime give 0, and the 24-hour form
// is used instead of the unusable buffer.
const ClockTextCase clock_text_cases[] = {
    {"PosixLocaleForm", "%X", "14:03:27"},
    {"TenCharactersFit", "%X<>", "14:03:27<>"},
    {"ElevenCharactersFallBack", "%X<->", "14:03:27"},
    {"TwelveHourFormFallsBack", "%I:%M:%S %p", "14:03:27"},
    {"LongDateFallsBack", "%A %d %B %Y", "14:03:27"},
};

void PrintTo(const ClockTextCase& test_case, std::ostream* out) { *out << test_case.name; }

class ClockText : public ::testing::TestWithParam<ClockTextCase> {};

TEST_P(ClockText, FallsBackToTwentyFourHourFormWhenTooLong) {
    EXPECT_EQ(log_clock_text(afternoon(), GetParam().format), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, ClockText, ::testing::ValuesIn(clock_text_cases), CaseName());

struct SizeRuleCase {
    std::string name;
    bool existing;
    std::uintmax_t size;
    bool appended;
};

const SizeRuleCase size_rule_cases[] = {
    {"NoFileYet", false, 0, false},
    {"EmptyFile", true, 0, true},
    {"OneByteShortIsAppended", true, 20971519, true},
    {"AtTheLimitIsRestarted", true, 20971520, false},
    {"AboveTheLimitIsRestarted", true, 20971521 + 4096, false},
};

void PrintTo(const SizeRuleCase& test_case, std::ostream* out) { *out << test_case.name; }

class LogOpen : public InstalledLogTest, public ::testing::WithParamInterface<SizeRuleCase> {};

TEST_P(LogOpen, ChoosesAppendOrRestartBySize) {
    const SizeRuleCase& test_case = GetParam();
    if (test_case.existing) {
        renderer_test::write_file(log_path(), "");
        fs::resize_file(log_path(), test_case.size);  // sparse
    }
    FILELog().begin_line(LOG_LEVEL_DEBUG, "x/first", 1) << "first";
    FILELog().begin_line(LOG_LEVEL_DEBUG, "x/second", 2) << "second";

    std::ifstream file(log_path(), std::ios::binary);
    const std::uintmax_t kept = test_case.appended ? test_case.size : 0;
    file.seekg(static_cast<std::streamoff>(kept));
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto lines = whole_lines(written);
    ASSERT_EQ(lines.size(), 2u) << written.substr(0, 200);
    EXPECT_TRUE(is_log_line(lines[0], "first", "1", "DEBUG", "first"));
    EXPECT_TRUE(is_log_line(lines[1], "second", "2", "DEBUG", "second"));
    EXPECT_EQ(fs::file_size(log_path()), kept + written.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogOpen, ::testing::ValuesIn(size_rule_cases), CaseName());

// The size rule applies once, when the process opens the file: growing past
// the limit afterwards neither truncates nor reopens it.
TEST_F(LogLine, SizeIsCheckedOnlyAtTheOpen) {
    FILELog().begin_line(LOG_LEVEL_DEBUG, "x/first", 1) << "first";
    fs::resize_file(log_path(), 20971520 + 10);
    FILELog().begin_line(LOG_LEVEL_DEBUG, "x/second", 2) << "second";
    EXPECT_GT(fs::file_size(log_path()), 20971520u + 10u);
}

const std::string open_failure_report = "could not open log file:\nopening log: No such file or directory\n";

class LogWithoutSupportFolder : public renderer_test::RootedTest {
protected:
    void SetUp() override {
        RootedTest::SetUp();
        set_log_folder_source(vantaro_support_folder);
    }
};

// Nothing installed: the "-1" support folder does not exist. Each statement
// reports the failure again; once the folder appears, the next one opens it.
TEST_F(LogWithoutSupportFolder, ReportsEveryFailedOpenAndOpensOnceTheFolderAppears) {
    int evaluated = 0;
    auto piece = [&evaluated] { return ++evaluated; };

    ::testing::internal::CaptureStderr();
    FILE_LOG(LOG_LEVEL_WARNING) << "lost " << piece();
    FILE_LOG(LOG_LEVEL_DEBUG4) << "lost " << piece();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), open_failure_report + open_failure_report);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(Output2FILE::log_file().load(), nullptr);

    const std::string folder = root.under("/Library/Application Support/Vantaro-1/");
    fs::create_directories(folder);
    ::testing::internal::CaptureStderr();
    FILE_LOG(LOG_LEVEL_WARNING) << "kept " << piece();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(evaluated, 1);
    const auto lines = whole_lines(renderer_test::read_file(folder + "/sceneapi.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_log_line(lines[0], "file_log_test.cpp", "", "WARNING", "kept 1"));
}

// write_line opens the file itself, and drops the text without one.
TEST_F(LogWithoutSupportFolder, WriteLineDropsTextWithoutAFile) {
    ::testing::internal::CaptureStderr();
    Output2FILE::write_line("dropped\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), open_failure_report);
    fs::create_directories(root.under("/Library/Application Support/Vantaro-1/"));
    Output2FILE::write_line("kept\n");
    EXPECT_EQ(renderer_test::read_file(root.under("/Library/Application Support/Vantaro-1//sceneapi.log")), "kept\n");
}

// Something that is not a log of its own at the log's path: nothing waits
// for it, nothing is written through it, and it reads as a file that cannot
// be opened (the two lines on standard error). A file of someone else's,
// linked there, keeps every byte.
struct OddLogCase {
    std::string name;
    // Makes the odd thing at log_path; gives the path of a file that it
    // leads to (empty when none), which must stay as it was.
    std::function<std::string(const std::string& log_path, const std::string& elsewhere)> make;
    std::string reason;  // the error text on standard error
};

// 25 MiB, above the size at which the log starts afresh, sparse but for
// its first bytes.
std::string users_large_file(const std::string& elsewhere) {
    const std::string path = elsewhere + "/thesis.pdf";
    renderer_test::write_file(path, "%PDF-1.7 the user's own bytes");
    fs::resize_file(path, 25u << 20);
    return path;
}

// Read ends held open for the FIFO case with a reader.
std::vector<int> fifo_readers;

const OddLogCase odd_log_cases[] = {
    {"FifoWithoutReader",
     [](const std::string& log, const std::string&) {
         mkfifo(log.c_str(), 0600);
         return std::string();
     },
     "No such device or address"},
    {"FifoWithAReader",
     [](const std::string& log, const std::string&) {
         mkfifo(log.c_str(), 0600);
         fifo_readers.push_back(open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         return std::string();
     },
     "Invalid argument"},
    {"LinkToALargeFile",
     [](const std::string& log, const std::string& elsewhere) {
         const std::string target = users_large_file(elsewhere);
         fs::create_symlink(target, log);
         return target;
     },
     "Too many levels of symbolic links"},
    {"LinkToASmallFile",
     [](const std::string& log, const std::string& elsewhere) {
         const std::string target = elsewhere + "/notes.txt";
         renderer_test::write_file(target, "the user's notes\n");
         fs::create_symlink(target, log);
         return target;
     },
     "Too many levels of symbolic links"},
    {"LinkToNothingYet",
     [](const std::string& log, const std::string& elsewhere) {
         fs::create_symlink(elsewhere + "/created-through-the-link", log);
         return std::string();
     },
     "Too many levels of symbolic links"},
    {"HardLinkToALargeFile",
     [](const std::string& log, const std::string& elsewhere) {
         const std::string target = users_large_file(elsewhere);
         fs::create_hard_link(target, log);
         return target;
     },
     "Too many links"},
    {"Folder",
     [](const std::string& log, const std::string&) {
         fs::create_directory(log);
         return std::string();
     },
     "Is a directory"},
    {"Socket",
     [](const std::string& log, const std::string&) {
         test_files::make_socket_file(log);
         return std::string();
     },
     "No such device or address"},
};

void PrintTo(const OddLogCase& test_case, std::ostream* out) { *out << test_case.name; }

class OddFileAtTheLogsPath : public InstalledLogTest, public ::testing::WithParamInterface<OddLogCase> {};

TEST_P(OddFileAtTheLogsPath, IsNeitherWaitedForNorWrittenThrough) {
    const std::string elsewhere = root.under("/Users/a/Documents");
    fs::create_directories(elsewhere);
    const std::string victim = GetParam().make(log_path(), elsewhere);
    ASSERT_TRUE(fs::exists(fs::symlink_status(log_path()))) << "nothing was made at the log's path";
    const std::string victim_before = victim.empty() ? "" : renderer_test::read_file(victim);

    ::testing::internal::CaptureStderr();
    FILE_LOG(LOG_LEVEL_WARNING) << "lost";
    Output2FILE::write_line("lost too\n");
    const std::string report = "could not open log file:\nopening log: " + GetParam().reason + "\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), report + report);
    EXPECT_EQ(Output2FILE::log_file().load(), nullptr);

    if (!victim.empty()) {
        EXPECT_TRUE(renderer_test::read_file(victim) == victim_before) << victim;
    }
    EXPECT_FALSE(fs::exists(elsewhere + "/created-through-the-link"));
    for (const int reader : fifo_readers) {
        char byte = 0;
        EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
        close(reader);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFileAtTheLogsPath, ::testing::ValuesIn(odd_log_cases), CaseName());

// A host under a file-size limit: a line past the limit fails like any
// failed write, and the host goes on (no SIGXFSZ ends it, none is left
// pending, its mask is as before). Run in a child process, which takes the
// limit.
TEST_F(LogLine, WritePastTheFileSizeLimitFailsWithoutEndingTheHost) {
    const pid_t host = fork();
    if (host == 0) {
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        for (int line = 0; line < 200; ++line) {
            FILE_LOG(LOG_LEVEL_DEBUG4) << "line " << line << " of the host";
        }
        struct stat status;
        if (stat(log_path().c_str(), &status) != 0 || status.st_size > 4096 || status.st_size < 1024) _exit(11);
        sigset_t pending, mask;
        if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1) _exit(12);
        if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGXFSZ) == 1) _exit(13);
        _exit(0);
    }
    ASSERT_GT(host, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class LevelFilter : public InstalledLogTest {
protected:
    void TearDown() override {
        reporting_level = LOG_LEVEL_DEBUG4;
        InstalledLogTest::TearDown();
    }
};

// Above the reporting level the pieces are not evaluated and the file is
// not even opened.
TEST_F(LevelFilter, StatementAboveTheLevelDoesNothing) {
    reporting_level = LOG_LEVEL_INFO;
    int evaluated = 0;
    auto piece = [&evaluated] { return ++evaluated; };
    FILE_LOG(LOG_LEVEL_DEBUG) << "skipped " << piece();
    FILE_LOG(LOG_LEVEL_DEBUG4) << "skipped " << piece();
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(fs::exists(log_path()));

    FILE_LOG(LOG_LEVEL_INFO) << "written " << piece();
    FILE_LOG(LOG_LEVEL_WARNING) << "written " << piece();
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(whole_lines(log_text()).size(), 2u);
}

TEST(ReportingLevel, StartsAtDebug4) { EXPECT_EQ(reporting_level, 7); }

// An if without braces keeps its else with the macro inside.
TEST_F(LogLine, MacroKeepsAnOuterElse) {
    bool else_taken = false;
    const bool condition = false;
    if (condition) {
        FILE_LOG(LOG_LEVEL_INFO) << "not written";
    } else {
        else_taken = true;
    }
    EXPECT_TRUE(else_taken);
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST(JoinPath, AlwaysInsertsOneSlash) {
    EXPECT_EQ(join_path("/a/b/", "c.log"), "/a/b//c.log");
    EXPECT_EQ(join_path("/a/b", "c.log"), "/a/b/c.log");
    EXPECT_EQ(join_path(".", "x.so"), "./x.so");
    EXPECT_EQ(join_path("", "x"), "/x");
}

}  // namespace
