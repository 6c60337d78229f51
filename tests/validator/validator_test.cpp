// tessiva-validate as a program: it passes a correct plug-in of another
// vendor on the host suite, catches each fault of the fixture plug-ins in
// the test made for it with words that name the fault, names the seed that
// repeats a run, writes its reports, refuses bad usage, ends at once for a
// plug-in that cannot be loaded, and leaves nothing behind when it ends or
// is interrupted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_files::read_file;
using test_programs::run_program;

// What one finished run of the validator left for a test to judge. The report is a discarded JSON
// value when no readable report was written, so tests assert is_object() before they index into
// it.
struct Validation {
    int exit_status;
    std::string output;
    Json report;
    std::string work;  // the run's TMPDIR
};

// The work folder of a run: failed runs would keep theirs only with --keep.
std::string work_folder(const std::string& name) {
    // The folder is emptied before the run, so a later check that it is empty or not judges this
    // run alone. Using a name twice therefore wipes what the first run kept, which is why tests
    // that need leftovers start the second run without this helper.
    const std::string work = std::string(OUTPUT_DIR) + "/work-" + name;
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

// Runs the validator with a JSON report of its own unless the arguments
// name one.
Validation validate(const std::string& name, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {}) {
    // The name is the stem of everything the run writes: for "keep" that is keep.txt, keep.json
    // and work-keep. Two calls with one name overwrite each other, so each call needs a name of
    // its own.
    const std::string output = std::string(OUTPUT_DIR) + "/" + name + ".txt";
    std::string report = std::string(OUTPUT_DIR) + "/" + name + ".json";
    // A report of an earlier test run must not be taken for this one's: without the removal, a
    // validator that wrote nothing would be judged by old results.
    std::remove(report.c_str());
    const std::string work = work_folder(name);
    std::vector<std::string> command = {VALIDATOR};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Only an argument that is exactly --json counts as naming a report. The caller's file is then
    // not read back: report still points at the default path, which was just removed, and the
    // parsed value comes out as discarded.
    if (std::find(arguments.begin(), arguments.end(), "--json") == arguments.end()) {
        command.insert(command.end(), {"--json", report});
    }
    Validation validation;
    // TMPDIR leads the validator to the emptied work folder, which is how a test can tell what the
    // run left behind. The caller's variables are added after it.
    std::vector<std::string> variables = {"TMPDIR=" + work};
    variables.insert(variables.end(), environment.begin(), environment.end());
    validation.exit_status = run_program(command, output, variables);
    validation.output = read_file(output);
    // The third argument turns exceptions off, so a missing, empty or broken report gives a
    // discarded value that a test can report together with the output, where a throw would hide
    // that output.
    validation.report = Json::parse(read_file(report), nullptr, false);
    validation.work = work;
    return validation;
}

// Joins a test's reasons into one text, each ended by a newline, so one search covers them all. A
// result without the field, such as a passed one, gives an empty string.
std::string reasons_of(const Json& result) {
    std::string reasons;
    for (const auto& reason : result.value("reasons", Json::array())) reasons += reason.get<std::string>() + "\n";
    return reasons;
}

// One fault and how the validator has to report it. The same plug-in may stand in several cases,
// as FAULT_EXIT_HANDLER does, when more than one of the validator's tests must catch it.
struct FaultCase {
    // Used both as the stem of the run's files and as the GoogleTest parameter name, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    const char* plugin;
    const char* test;          // the validator's test that must catch the fault
    const char* status;        // "failed" or "crashed"
    // Pieces stop before whatever varies between runs: "for 3." matches a three-second block
    // whatever its further digits, and "leads to 0x" leaves the address open.
    const char* reason_holds;  // a piece of the reason
    // Zero for a fault that is reported as failed; the checks of the signal and of the host's last
    // lines are then left out.
    int signal;                // crashed: the signal
};

class CaughtFault : public ::testing::TestWithParam<FaultCase> {};

// The validator quotes a path for the shell only where it has to (a build
// folder whose name holds a blank, say).
std::string as_shell_word(const std::string& path) {
    // The path /b/x.so comes back as it is, and /my b/x.so comes back as '/my b/x.so'. The
    // expected repeat line is built with this, so it has to follow the validator's own choice of
    // when to quote.
    return path.find_first_of(" '\"\\$`") == std::string::npos ? path : "'" + path + "'";
}

TEST_P(CaughtFault, InTheTestMadeForIt) {
    const FaultCase& fault = GetParam();
    // rfind with position 0 asks whether the name starts with the text. It matches memory_per_run
    // and memory_per_cycle, so a new case about resident memory should keep that prefix to be
    // skipped as well.
    if (SANITIZED_BUILD && std::string(fault.name).rfind("memory_per_", 0) == 0) {
        GTEST_SKIP() << "resident memory is not judged in a build with the address sanitizer";
    }
    // A fixed seed makes the report's seed and the repeat line predictable, and naming a single
    // test means the report must hold exactly one result.
    const Validation validation = validate(fault.name, {fault.plugin, "--only", fault.test, "--seed", "4711"});
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    // This has to stop the test on failure, because the next line takes element 0.
    ASSERT_EQ(validation.report["tests"].size(), 1u) << validation.output;
    const Json& result = validation.report["tests"][0];
    EXPECT_EQ(result["name"], fault.test);
    EXPECT_EQ(result["status"], fault.status) << validation.output;
    EXPECT_EQ(result["seed"], 4711);
    const std::string reasons = reasons_of(result);
    EXPECT_NE(reasons.find(fault.reason_holds), std::string::npos) << reasons;
    // A crash must carry its signal number and also the last lines of the host, which are what a
    // reader has to go on when the process is gone.
    if (fault.signal != 0) {
        EXPECT_EQ(result.value("signal", 0), fault.signal);
        EXPECT_FALSE(result.value("last_lines", Json::array()).empty()) << validation.output;
    }
    // The summary counts results by status under the same words, so a crashed case must show 1
    // under "crashed" and not under "failed". The repeat line checked next spells out --strictness
    // 5 although the call gave none: that is the default.
    EXPECT_EQ(validation.report["summary"][fault.status], 1);
    // The line that repeats the run.
    EXPECT_NE(validation.output.find(std::string("seed 4711: tessiva-validate ") + as_shell_word(fault.plugin) +
                                     " --strictness 5 --seed 4711 --only " + fault.test),
              std::string::npos)
        << validation.output;
    // A failed run removes its sandboxes all the same.
    EXPECT_TRUE(fs::is_empty(validation.work)) << validation.work;
}

// The expected words depend on the fixtures' own numbers. MXCSR goes from 0x1f80 to 0x9fc0 because
// the fixture ors in 0x8040. The home folder holds 2 files after run 1 (options.txt and one log)
// and 14 after run 13. Commands first run in cycle 456, so exit(0) strikes there, while the abort
// waits for cycle 457: the count command pins the library, and its run counter survives the
// unload. Changing a fixture or the number of cycles means changing these texts too.
INSTANTIATE_TEST_SUITE_P(
    FixturePlugins, CaughtFault,
    ::testing::Values(
        FaultCase{"exports_more", FIXTURE_EXPORTS_MORE, "exports-only-entry", "failed",
                  "exports more than TzApiPluginInit: TzApiPluginDebugDump", 0},
        FaultCase{"leaky_start", FIXTURE_LEAKY_START, "concurrent-renders", "failed",
                  "inherited descriptors of the host beyond standard input", 0},
        FaultCase{"throwing_callback", FIXTURE_THROWING_CALLBACK, "settings-exchange", "failed",
                  "an exception escaped into the host", 0},
        FaultCase{"unload_crash", FIXTURE_UNLOAD_CRASH, "load-unload-cycles", "crashed", "load/init/unload cycles", 11},
        FaultCase{"changed_folder", FAULT_CHANGED_FOLDER, "menu-commands", "failed",
                  "changed the host's process state in the menu command \"Count Pieces\": the working folder "
                  "changed from",
                  0},
        FaultCase{"umask", FAULT_UMASK, "menu-commands", "failed",
                  "in TzApiPluginInit: the file-creation mask (umask) changed from 0022 to 0000", 0},
        FaultCase{"numeric_locale", FAULT_NUMERIC_LOCALE, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the locale's LC_NUMERIC changed", 0},
        FaultCase{"environment", FAULT_ENVIRONMENT, "menu-commands", "failed",
                  "in TzApiPluginInit: the environment variable PIECE_COUNTER_ACTIVE was set to \"1\"", 0},
        FaultCase{"sigchld_handler", FAULT_SIGCHLD_HANDLER, "unload-during-commands", "failed",
                  "a signal handler was left behind by the unload: SIGCHLD's handler", 0},
        FaultCase{"inherited_descriptor", FAULT_INHERITED_DESCRIPTOR, "menu-commands", "failed",
                  "(/dev/null) was opened without close-on-exec", 0},
        FaultCase{"blocked_main_thread", FAULT_BLOCKED_MAIN_THREAD, "menu-commands", "failed",
                  "the menu command \"Count Pieces\" held the host's main thread for 3.", 0},
        FaultCase{"stdout_lines", FAULT_STDOUT_LINES, "menu-commands", "failed",
                  "bytes were written to the host's standard output, starting \"piece counter: poll 1", 0},
        FaultCase{"thread_left_running", FAULT_THREAD_LEFT_RUNNING, "unload-during-commands", "failed",
                  "1 thread of the plug-in still ran 10.00 s after the unload", 0},
        FaultCase{"child_outlives_host", FAULT_CHILD_OUTLIVES_HOST, "quit-during-commands", "failed",
                  "[\"/bin/sleep\",\"300\"] outlived the host", 0},
        FaultCase{"handle_released_twice", FAULT_HANDLE_RELEASED_TWICE, "init-host-texts", "failed",
                  "the plug-in misused the host: host string #2 was released twice (TzApiStringRelease)", 0},
        FaultCase{"exit_in_command", FAULT_EXIT_IN_COMMAND, "menu-commands", "failed",
                  "the plug-in ended the host: it called exit(0) in the menu command \"Count Pieces\"", 0},
        FaultCase{"text_after_release", FAULT_TEXT_AFTER_RELEASE, "menu-commands", "crashed",
                  "the plug-in ended the host with SIGSEGV in the menu command \"Count Pieces\": host string #3's "
                  "text was read after its release",
                  11},
        // The process state beyond the working folder, locale and signals.
        FaultCase{"interval_timer", FAULT_INTERVAL_TIMER, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the interval timer ITIMER_REAL (setitimer, alarm) changed "
                  "from not armed to armed once",
                  0},
        FaultCase{"file_limit", FAULT_FILE_LIMIT, "init-host-texts", "failed",
                  "in TzApiPluginInit (with 11 of 19 host texts): the resource limit RLIMIT_NOFILE (soft / hard) "
                  "changed from ",
                  0},
        FaultCase{"flush_to_zero", FAULT_FLUSH_TO_ZERO, "menu-commands", "failed",
                  "in loading the library (its static constructors): the SSE control register MXCSR changed from "
                  "0x1f80 to 0x9fc0 (flush-to-zero) (denormals-are-zero)",
                  0},
        FaultCase{"rounding_mode", FAULT_ROUNDING_MODE, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the floating-point rounding mode (fesetround) changed from "
                  "round to nearest to round upward",
                  0},
        FaultCase{"thread_name", FAULT_THREAD_NAME, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the main thread's name changed from \"tessiva-sim\" to "
                  "\"piece-counter\"",
                  0},
        FaultCase{"nice", FAULT_NICE, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the main thread's priority (nice) changed from ", 0},
        FaultCase{"affinity", FAULT_AFFINITY, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the main thread's processor affinity changed from ", 0},
        FaultCase{"thread_locale", FAULT_THREAD_LOCALE, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": the main thread's locale (uselocale) changed from the global "
                  "locale to a locale of its own",
                  0},
        FaultCase{"nonblocking_stdout", FAULT_NONBLOCKING_STDOUT, "init-host-texts", "failed",
                  "in TzApiPluginInit (with 1 of 19 host texts): the flags of standard output's descriptor changed "
                  "from none to O_NONBLOCK",
                  0},
        FaultCase{"stdout_buffer", FAULT_STDOUT_BUFFER, "unload-during-commands", "failed",
                  "the unload left something behind: standard output's stdio buffer (setvbuf) leads to 0x", 0},
        FaultCase{"signal_stack", FAULT_SIGNAL_STACK, "load-unload-cycles", "failed",
                  "after the unload of cycle 1 something was left behind: the main thread's alternate signal stack "
                  "(sigaltstack) leads to 0x",
                  0},
        FaultCase{"terminate_handler", FAULT_TERMINATE_HANDLER, "unload-during-commands", "failed",
                  "the unload left something behind: the C++ terminate handler (std::set_terminate) leads to 0x", 0},
        FaultCase{"environment_entry", FAULT_ENVIRONMENT_ENTRY, "unload-during-commands", "failed",
                  "the unload left something behind: the environment entry PIECE_COUNTER_HOME (putenv of a text of "
                  "libvalidator_fault_environment_entry.so) leads to 0x",
                  0},
        FaultCase{"exit_handler", FAULT_EXIT_HANDLER, "unload-during-commands", "failed",
                  "the unload left something behind: an exit handler (on_exit) at 0x", 0},
        FaultCase{"exit_handler_in_cycles", FAULT_EXIT_HANDLER, "load-unload-cycles", "failed",
                  "after the unload of cycle 1 something was left behind: an exit handler (on_exit) at 0x", 0},
        FaultCase{"cout_format", FAULT_COUT_FORMAT, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": std::cout's format state changed from flags 0x1002", 0},
        FaultCase{"fork_handler", FAULT_FORK_HANDLER, "init-host-texts", "failed",
                  "what becomes of a process the host forks (fork handlers) changed from it ends as the host tells it "
                  "to it is killed by SIGKILL before it runs a line of the host",
                  0},
        FaultCase{"thread_local_pin", FAULT_THREAD_LOCAL_PIN, "load-unload-cycles", "failed",
                  "the library stays mapped after its dlclose: it has a thread_local with a destructor", 0},
        FaultCase{"sigpipe_ignored", FAULT_SIGPIPE_IGNORED, "menu-commands", "failed",
                  "in the menu command \"Count Pieces\": SIGPIPE's disposition changed from the default to ignored", 0},
        // Faults that show only when a command runs again in the same host.
        FaultCase{"abort_on_second_run", FAULT_ABORT_ON_SECOND_RUN, "menu-commands", "crashed",
                  "the plug-in ended the host with SIGABRT in the menu command \"Count Pieces\" (its run 2)", 6},
        FaultCase{"memory_per_run", FAULT_MEMORY_PER_RUN, "menu-commands", "failed",
                  "KiB) between the end of the first run of \"Count Pieces\" and the end of run 13", 0},
        FaultCase{"file_per_run", FAULT_FILE_PER_RUN, "menu-commands", "failed",
                  "files under the home folder grew from 2 to 14 between the end of the first run of \"Count "
                  "Pieces\" and the end of run 13",
                  0},
        FaultCase{"slow_tenth_run", FAULT_SLOW_TENTH_RUN, "menu-commands", "failed",
                  "the menu command \"Count Pieces\" (its run 10) held the host's main thread for 0.3", 0},
        // Faults that show only when the cycles run the commands before the
        // unload (455 cycles without them at the default strictness, and
        // Piece Counter's count pins the library for its job).
        FaultCase{"thread_local_in_command", FAULT_THREAD_LOCAL_IN_COMMAND, "load-unload-cycles", "failed",
                  "after its menu commands ran, the library stays mapped after its dlclose: it has a thread_local "
                  "with a destructor",
                  0},
        FaultCase{"memory_per_cycle", FAULT_MEMORY_PER_RUN, "load-unload-cycles", "failed",
                  "KiB between cycle 456 and cycle 460 (with the menu commands) (allowed: 8192 KiB)", 0},
        FaultCase{"exit_in_cycles", FAULT_EXIT_IN_COMMAND, "load-unload-cycles", "failed",
                  "the plug-in ended the host with exit status 0 (cycle 456: the menu command \"Count Pieces\")", 0},
        FaultCase{"abort_in_cycles", FAULT_ABORT_ON_SECOND_RUN, "load-unload-cycles", "crashed",
                  "the probe host died during load/init/unload cycles (cycle 457: the menu command \"Count "
                  "Pieces\")",
                  6}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// A write past the end of a block: in a plain build the C library's
// checking allocator finds it and its words reach the report every time; a
// sanitizer build finds it with its own allocator.
TEST(HeapCorruption, IsNamedWithTheCLibrarysWordsEveryTime) {
    // The fixture's loop runs from 0 up to and including 24, so it writes 25 bytes into a block of
    // 24 and then frees it. Three repeats show that the finding does not depend on luck.
    const Validation validation =
        validate("heap_overrun", {FAULT_HEAP_OVERRUN, "--only", "heap-checks", "--repeat", "3", "--seed", "1"});
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    ASSERT_EQ(validation.report["tests"].size(), 3u) << validation.output;
    for (const Json& result : validation.report["tests"]) {
        const std::string reasons = reasons_of(result);
        // The two builds differ in status as well as in words: the sanitizer's finding counts as
        // failed, while the C library aborts the host, which counts as crashed with SIGABRT.
        if (SANITIZED_BUILD) {
            EXPECT_EQ(result["status"], "failed") << reasons;
            EXPECT_NE(reasons.find("AddressSanitizer: heap-buffer-overflow"), std::string::npos) << reasons;
            continue;
        }
        EXPECT_EQ(result["status"], "crashed") << reasons;
        EXPECT_EQ(result.value("signal", 0), SIGABRT);
        EXPECT_NE(reasons.find("the plug-in ended the host with SIGABRT in the menu command \"Count Pieces\": the C "
                               "library said \"free(): invalid pointer\""),
                  std::string::npos)
            << reasons;
    }
}

// A finding that every host text makes is one line with the count, not one
// line per text.
TEST(Findings, ThatRepeatAreGroupedIntoOneLine) {
    // The fault sits in the plug-in's entry, which is called once for each host text. Piece
    // Counter returns before it registers anything unless the text names Tessiva as the
    // application, so only some of the 19 texts can show the fault.
    const Validation validation = validate("label_twice", {FAULT_LABEL_TWICE, "--only", "init-host-texts"});
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    const Json reasons = validation.report["tests"][0].value("reasons", Json::array());
    // The list itself must have one element; eleven separate reasons would fail here before any
    // wording is looked at.
    ASSERT_EQ(reasons.size(), 1u) << reasons.dump(1);
    const std::string reason = reasons[0];
    // The line must begin with the count: 11 is also the number of host texts with which the
    // file_limit case sees the entry hook run. A new host text that names Tessiva changes both
    // numbers.
    EXPECT_EQ(reason.rfind("11 times: host text ", 0), 0u) << reason;
    EXPECT_NE(reason.find(": the menu command \"Count Pieces\" was registered twice | host text "), std::string::npos)
        << reason;
    // The line ends in the six characters " | ...", which shows that the texts are listed only in
    // part and the rest are covered by the count.
    EXPECT_EQ(reason.substr(reason.size() - 6), " | ...") << reason;
}

// The plug-in of another vendor has a name, menu commands, a window, messages
// and a preferences file of its own: the host suite judges none of them.
TEST(OtherVendor, PassesTheHostSuite) {
    // No --only and no --strictness, so the suite and the strictness are the validator's defaults;
    // the report must then call the suite "host".
    const Validation validation = validate("piece-counter", {PIECE_COUNTER});
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    EXPECT_EQ(validation.report["suite"], "host");
    // A lower bound, so that new tests in the suite do not break this one while a suite that lost
    // tests does.
    EXPECT_GE(validation.report["tests"].size(), 7u);
    for (const Json& result : validation.report["tests"]) {
        EXPECT_EQ(result["status"], "passed") << result["name"] << ": " << reasons_of(result);
        EXPECT_EQ(result["suite"], "host");
    }
    // Its commands ran with its preferences file absent and present.
    for (const Json& result : validation.report["tests"]) {
        if (result["name"] != "menu-commands") continue;
        // The labels are expected in the order in which TzApiPluginInit registers them.
        EXPECT_EQ(result["details"]["menu_commands"],
                  Json::array({"Count Pieces", "Piece Counter Options", "About Piece Counter"}));
        // The path is given without the home folder that preferences_path puts in front of it, so
        // the expectation does not depend on where the sandbox lies.
        EXPECT_EQ(result["details"]["settings_files"],
                  Json::array({"/Library/Application Support/Piece Counter/options.txt"}));
        // An exact number, unlike the bound on the tests above: a change to how many sessions
        // menu-commands makes at the default strictness has to be followed here.
        EXPECT_EQ(result["details"]["command_sessions"], 8);
    }
}

// The lowest and the highest strictness (the default is above): more runs,
// more cycles and tighter bounds find nothing in a correct plug-in either.
class OtherVendorAt : public ::testing::TestWithParam<int> {};

// The strictness is part of the run's name, so the files of piece-counter-1 and piece-counter-10
// stay apart from those of the default run.
TEST_P(OtherVendorAt, PassesTheHostSuiteAtThatStrictness) {
    const std::string strictness = std::to_string(GetParam());
    const Validation validation = validate("piece-counter-" + strictness, {PIECE_COUNTER, "--strictness", strictness});
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    // Without this, an empty list of results would pass, since the loop below would have nothing
    // to check.
    EXPECT_FALSE(validation.report["tests"].empty());
    for (const Json& result : validation.report["tests"]) {
        EXPECT_EQ(result["status"], "passed") << result["name"] << ": " << reasons_of(result);
    }
}

// 1 and 10 are the ends of the accepted range; the usage cases below check that 0 and 11 are
// refused.
INSTANTIATE_TEST_SUITE_P(Strictness, OtherVendorAt, ::testing::Values(1, 10));

// The shipped plug-in passes the same tests that catch the fixtures' faults.
TEST(ShippedPlugin, PassesWhereTheFixturesFail) {
    // These are the four tests that catch the fixtures built from the shipped plug-in's logic: one
    // export too many, inherited descriptors, an escaping exception and a thread left after the
    // unload. Passing them here shows that the fixture's fault, and not the shared logic, is what
    // those tests find.
    for (const char* test : {"exports-only-entry", "concurrent-renders", "settings-exchange", "load-unload-cycles"}) {
        const Validation validation = validate(std::string("shipped-") + test, {SHIPPED_PLUGIN, "--only", test});
        EXPECT_EQ(validation.exit_status, 0) << validation.output;
        ASSERT_TRUE(validation.report.is_object()) << validation.output;
        EXPECT_EQ(validation.report["tests"][0]["status"], "passed") << validation.output;
    }
}

TEST(Seed, RepeatsTheRandomInputsOfARun) {
    // Two runs with seed 99 and one with 100, each under its own name so that all three reports
    // exist side by side.
    const Validation first = validate("seed-first", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "99"});
    const Validation second = validate("seed-second", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "99"});
    const Validation other = validate("seed-other", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "100"});
    ASSERT_TRUE(first.report.is_object() && second.report.is_object() && other.report.is_object());
    const Json& details = first.report["tests"][0]["details"];
    // The whole details object is compared, so whatever settings-exchange records there has to
    // depend on the seed alone. A duration or a process number in it would break this test.
    EXPECT_EQ(details, second.report["tests"][0]["details"]);
    // The counter-check: if the seed never reached the inputs, the equality above would hold for
    // any two runs and prove nothing.
    EXPECT_NE(details, other.report["tests"][0]["details"]);
}

TEST(Repeat, RunsEachTestAgainWithTheNextSeed) {
    // Three rounds from seed 10 use 10, 11 and 12, so any single round can be repeated alone by
    // giving its seed.
    const Validation validation =
        validate("repeat", {SHIPPED_PLUGIN, "--only", "exports-only-entry", "--seed", "10", "--repeat", "3"});
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object());
    std::vector<int> seeds;
    for (const Json& result : validation.report["tests"]) seeds.push_back(result["seed"]);
    EXPECT_EQ(seeds, (std::vector<int>{10, 11, 12}));
    // The summary counts results, not different tests: one test in three rounds is 3 passed.
    EXPECT_NE(validation.output.find("summary: 3 passed, 0 failed, 0 crashed, 0 skipped"), std::string::npos)
        << validation.output;
}

TEST(Selection, TakesListsOfTestsToRunAndToLeaveOut) {
    // Several --only options add up and --skip is taken from their sum: {exports-only-entry,
    // init-host-texts} plus {load-unload-cycles} less {init-host-texts} leaves two tests.
    const Validation validation = validate("selection", {PIECE_COUNTER, "--only", "exports-only-entry,init-host-texts",
                                                         "--only", "load-unload-cycles", "--skip", "init-host-texts"});
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    std::vector<std::string> names;
    for (const Json& result : validation.report["tests"]) names.push_back(result["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"exports-only-entry", "load-unload-cycles"}));
    // The report names what was left out, so a reader can tell a skipped test from one that does
    // not exist.
    EXPECT_EQ(validation.report["skip"], Json::array({"init-host-texts"}));
}

TEST(Reports, CarryTheirSchemaAndTheToolsVersionAndGoToJUnitToo) {
    const std::string junit = std::string(OUTPUT_DIR) + "/reports.xml";
    // As with the JSON report in validate, an old file must not pass for this run's.
    std::remove(junit.c_str());
    const Validation validation =
        validate("reports", {FIXTURE_EXPORTS_MORE, "--only", "exports-only-entry,init-host-texts", "--junit", junit});
    // One failed test is enough for status 1. The other one passes, which gives the tests="2"
    // failures="1" expected below.
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    // An exact number: whoever changes the schema version has to change this line with it.
    EXPECT_EQ(validation.report["schema_version"], 2);
    EXPECT_FALSE(validation.report.value("tool_version", "").empty());
    EXPECT_EQ(validation.report["suite"], "host");
    const std::string xml = read_file(junit);
    // rfind with position 0 pins the very start of the file, so nothing may come before the XML
    // declaration. The text stops after the skipped count, and further attributes may follow.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tessiva-validate\" tests=\"2\" "
                        "failures=\"1\" errors=\"0\" skipped=\"0\"",
                        0),
              0u)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"tessiva-validate.host\" tests=\"2\" failures=\"1\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"exports-only-entry\" classname=\"tessiva-validate.host\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"the library exports more than TzApiPluginInit: TzApiPluginDebugDump\""),
              std::string::npos)
        << xml;
    // The text ends at the opening quote of time, because the duration differs from run to run.
    EXPECT_NE(xml.find("<testcase name=\"init-host-texts\" classname=\"tessiva-validate.host\" time=\""),
              std::string::npos)
        << xml;
    // The closing tag with its newline is 14 characters long; finding it at the very end shows
    // that the file was written to completion.
    EXPECT_EQ(xml.substr(xml.size() - 14), "</testsuites>\n") << xml;
}

TEST(Sandboxes, OfAFailedRunAreKeptOnlyWhenAskedFor) {
    const Validation validation = validate("keep", {FIXTURE_EXPORTS_MORE, "--only", "exports-only-entry", "--keep"});
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    // The work folder was empty when the run began, so anything in it now is what --keep left.
    ASSERT_FALSE(fs::is_empty(validation.work));
    EXPECT_NE(validation.output.find("kept in " + validation.work + "/tessiva-validate."), std::string::npos)
        << validation.output;
    // A later run in the same folder takes away only what killed runs left.
    const std::string next = std::string(OUTPUT_DIR) + "/keep-next.txt";
    // Started through run_program and not validate, because validate would empty the work folder
    // first and there would be nothing left for the new run to spare.
    EXPECT_EQ(
        run_program({VALIDATOR, PIECE_COUNTER, "--only", "exports-only-entry"}, next, {"TMPDIR=" + validation.work}), 0)
        << read_file(next);
    EXPECT_FALSE(fs::is_empty(validation.work)) << read_file(next);
}

TEST(Help, SaysWhatTheToolDoes) {
    // validate adds --json here as well, so --help has to win over the other options and still end
    // with status 0.
    const Validation validation = validate("help", {"--help"});
    EXPECT_EQ(validation.exit_status, 0);
    // One piece from each part of the help text. The statuses are 128 plus the signal number:
    // SIGINT 2 gives 130, SIGTERM 15 gives 143 and SIGHUP 1 gives 129.
    for (const char* said : {"checks a plug-in library of the Tessiva host", "Suites: \"host\" (the default)",
                             "Tests of the suite vantaro:", "S+1, ... where S is --seed",
                             "130, 143 or 129 interrupted by SIGINT, SIGTERM or SIGHUP"}) {
        EXPECT_NE(validation.output.find(said), std::string::npos) << said << "\n" << validation.output;
    }
}

TEST(Load, OfAPlugInThatCannotBeLoadedEndsTheRunAtOnce) {
    const std::string not_a_library = std::string(OUTPUT_DIR) + "/not-a-library.so";
    // The content is 103 bytes long on purpose: the loader calls a file shorter than an ELF header
    // (64 bytes for a 64-bit library) too short, and only a longer one with the wrong first bytes
    // gets "invalid ELF header".
    test_files::write_file(not_a_library,
                           std::string(40, '-') + " not a shared library " + std::string(40, '-') + "\n");
    const Validation validation = validate("not-loaded", {not_a_library});
    // Status 1, not 2: the file is there and readable, so this is a verdict on the plug-in. A path
    // that does not exist is a usage error, as the missing_plugin case below shows.
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    EXPECT_NE(validation.output.find("the plug-in cannot be loaded, so no test can run: " + not_a_library + ": "),
              std::string::npos)
        << validation.output;
    EXPECT_NE(validation.output.find("invalid ELF header"), std::string::npos) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    // A report is written even though no test ran, with an empty list and the loader's words under
    // "error", so a reader of the JSON does not mistake the run for one without findings.
    EXPECT_TRUE(validation.report["tests"].empty());
    EXPECT_NE(validation.report.value("error", "").find("invalid ELF header"), std::string::npos);
    EXPECT_EQ(validation.report["summary"]["errors"], 1) << validation.report.dump();
}

// Arguments the validator must refuse and a piece of what it has to say about them. The name
// becomes part of the files' names and of the test's name, so it must be unique and free of blanks
// and hyphens.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* said;
};

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, EndsWithStatusTwo) {
    const UsageCase& usage = GetParam();
    const std::string report = std::string(OUTPUT_DIR) + "/usage-" + usage.name + ".json";
    std::remove(report.c_str());
    const Validation validation = validate(std::string("usage-") + usage.name, usage.arguments);
    // Status 2 sets a wrong command line apart from status 1, a plug-in that was judged and did
    // not pass.
    EXPECT_EQ(validation.exit_status, 2) << validation.output;
    EXPECT_NE(validation.output.find(usage.said), std::string::npos) << validation.output;
    EXPECT_TRUE(validation.report.is_discarded() || validation.report.is_null()) << "no report is written";
    // An empty work folder shows that the refusal comes before any sandbox is made.
    EXPECT_TRUE(fs::is_empty(validation.work)) << "no test ran";
}

// The folder is missing, so creating the report fails for root as well; a folder that was merely
// write-protected would not stop a test run as root.
const std::string unwritable = "/nonexistent-folder/report";

// The seed cases sit at the edges: 18446744073709551616 is 2 to the 64th, one more than the
// largest seed, and 12x must not be read as 12. The negative seed is joined with an equals sign so
// that -1 cannot be taken for an option of its own. Even no_plugin is given --json by validate, so
// the missing plug-in is what has to be named.
INSTANTIATE_TEST_SUITE_P(
    Options, BadUsage,
    ::testing::Values(UsageCase{"no_plugin", {}, "PLUGIN is required"},
                      UsageCase{"missing_plugin", {"/no/such/plugin.so"}, "not a readable file"},
                      UsageCase{"unknown_test", {SHIPPED_PLUGIN, "--only", "no-such-test"}, "no test is called"},
                      UsageCase{"unknown_test_in_a_list",
                                {SHIPPED_PLUGIN, "--only", "init-host-texts,no-such-test"},
                                "no test is called no-such-test"},
                      UsageCase{
                          "unknown_skipped_test", {SHIPPED_PLUGIN, "--skip", "no-such-test"}, "no test is called"},
                      UsageCase{"nothing_left",
                                {SHIPPED_PLUGIN, "--only", "init-host-texts", "--skip", "init-host-texts"},
                                "no test is left"},
                      UsageCase{"unknown_suite", {SHIPPED_PLUGIN, "--suite", "other"}, "--suite"},
                      UsageCase{"strictness_zero", {SHIPPED_PLUGIN, "--strictness", "0"}, "--strictness"},
                      UsageCase{"strictness_eleven", {SHIPPED_PLUGIN, "--strictness", "11"}, "--strictness"},
                      UsageCase{"repeat_zero",
                                {SHIPPED_PLUGIN, "--repeat", "0"},
                                "tessiva-validate: --repeat must be at least 1 (it runs each test that many times), "
                                "not 0"},
                      UsageCase{"timeout_scale_zero", {SHIPPED_PLUGIN, "--timeout-scale", "0"}, "--timeout-scale"},
                      UsageCase{"negative_seed", {SHIPPED_PLUGIN, "--seed=-1"}, "--seed must be a whole number"},
                      UsageCase{"seed_past_two_to_the_64",
                                {SHIPPED_PLUGIN, "--seed", "18446744073709551616"},
                                "--seed must be a whole number from 0 to 18446744073709551615"},
                      UsageCase{"seed_with_a_letter", {SHIPPED_PLUGIN, "--seed", "12x"}, "--seed must be"},
                      UsageCase{"unwritable_json",
                                {SHIPPED_PLUGIN, "--json", unwritable + ".json"},
                                "--json: cannot write /nonexistent-folder/report.json"},
                      UsageCase{"unwritable_junit",
                                {SHIPPED_PLUGIN, "--junit", unwritable + ".xml"},
                                "--junit: cannot write /nonexistent-folder/report.xml"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

// Every file below folder that holds text, byte for byte.
std::vector<std::string> files_holding(const std::string& folder, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Each file is read whole and searched as bytes, so a path inside a program or library is
        // found just as one in a text file is.
        if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The devkit installed on its own, then moved: it names neither this source
// folder nor this build folder, and its validator runs from where it lies.
TEST(InstalledDevkit, RunsFromWhereverItIsMoved) {
    const std::string installed = std::string(OUTPUT_DIR) + "/installed-devkit";
    const std::string moved = std::string(OUTPUT_DIR) + "/moved-devkit";
    // Both folders have to go: files of an earlier install could make a missing part look present,
    // and a rename onto a folder that is not empty fails.
    fs::remove_all(installed);
    fs::remove_all(moved);
    const std::string install_output = std::string(OUTPUT_DIR) + "/installed-devkit.txt";
    // This installs from the build folder as it stands, so the devkit's programs must be built
    // before the test runs.
    ASSERT_EQ(run_program({CMAKE_PROGRAM, "--install", BUILD_DIR, "--component", "devkit", "--prefix", installed},
                          install_output),
              0)
        << read_file(install_output);
    // After the move nothing lies at the install prefix any more, so a tool that remembered that
    // path would fail in the run below.
    fs::rename(installed, moved);
    for (const char* part : {"bin/tessiva-validate", "bin/tessiva-sim", "bin/tessiva-macho-check", "bin/make-sandbox",
                             "bin/sandbox-run", "lib/libTzPluginAPI.so", "lib/tessiva-devkit/tessiva-validate-probe",
                             "lib/tessiva-devkit/vantaro-standin", "lib/tessiva-devkit/zelvantarolive-standin.so",
                             "include/tessiva/host_api.h", "share/doc/tessiva-devkit/devkit.md"}) {
        EXPECT_TRUE(fs::is_regular_file(moved + "/" + part)) << part;
    }
    if (!SANITIZED_BUILD) {
        // (A sanitizer build keeps each source file's own path in its
        // instrumentation of globals.)
        EXPECT_EQ(files_holding(moved, SOURCE_DIR), std::vector<std::string>());
        // Comparing with an empty list, not asking whether the list is empty, makes a failure
        // print the files that hold the path.
        EXPECT_EQ(files_holding(moved, BUILD_DIR), std::vector<std::string>());
    }
    // Nothing of the plug-in's own install came along.
    EXPECT_FALSE(fs::exists(moved + "/settings.html"));

    const std::string output = std::string(OUTPUT_DIR) + "/moved-devkit-run.txt";
    const std::string work = work_folder("moved-devkit");
    // validate always starts the validator of the build folder, so the moved one is started
    // directly. The three tests make it find its probe, its simulated host and the host library in
    // the moved folder.
    EXPECT_EQ(run_program({moved + "/bin/tessiva-validate", PIECE_COUNTER, "--only",
                           "exports-only-entry,init-host-texts,menu-commands"},
                          output, {"TMPDIR=" + work}),
              0)
        << read_file(output);
    EXPECT_NE(read_file(output).find("summary: 3 passed, 0 failed"), std::string::npos) << read_file(output);
}

// A file of /proc, empty when the process it describes is gone (also
// while it is read).
std::string proc_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    char bytes[4096];
    // Read until the end because files in /proc report no useful size. A text of 5000 bytes takes
    // a full read of 4096, then one that fails but still delivers 904, and the next delivers 0 and
    // ends the loop.
    while (file.read(bytes, sizeof bytes) || file.gcount() > 0)
        text.append(bytes, static_cast<std::size_t>(file.gcount()));
    return text;
}

// The processes whose command line names folder, other than this one.
std::vector<std::string> processes_naming(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only folders with purely numeric names are processes. This test program is left out
        // because it is not part of a run.
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
        std::string command_line = proc_text(entry.path() / "cmdline");
        // The kernel separates arguments with NUL bytes. As blanks they let a caller search across
        // two arguments, as host_runs does with "tessiva-sim --plugin", and make the list readable
        // in a failure message.
        for (char& c : command_line) c = c == '\0' ? ' ' : c;
        if (command_line.find(folder) != std::string::npos) found.push_back(name + ": " + command_line);
    }
    return found;
}

// One signal sent in the middle of a run and the status it must end with, which is 128 plus the
// signal number.
struct InterruptCase {
    // Has to be the signal's real name, because the test looks for it in the words of the JUnit
    // report.
    const char* name;
    int signal;
    int exit_status;
    bool subreaper;  // the run held by a subreaper instead of a pid namespace
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

// A session whose plug-in keeps a thread running takes ten seconds to give
// up waiting; the signal comes in the middle of it.
TEST_P(Interrupted, KillsEveryProcessOfTheRunAndRemovesItsSandboxes) {
    const InterruptCase& interrupt = GetParam();
    // No folder's name begins another's: the check below finds processes by it.
    const std::string label = std::string(interrupt.subreaper ? "subreaper-" : "namespace-") + interrupt.name;
    // Processes are found by looking for this path in their command lines. Were one folder named
    // SIGINT and another SIGINT-subreaper, a search for the first would also match processes of
    // the second.
    const std::string work = work_folder("interrupted-" + label);
    const std::string output = std::string(OUTPUT_DIR) + "/interrupted-" + label + ".txt";
    const test_programs::OpenedFile written(output, true);
    const std::string junit = std::string(OUTPUT_DIR) + "/interrupted-" + label + ".xml";
    std::remove(junit.c_str());
    std::vector<std::string> environment = {"TMPDIR=" + work};
    if (interrupt.subreaper) environment.push_back("TESSIVA_VALIDATE_CONTAINMENT=subreaper");
    // Started without waiting for its end, since the signal has to arrive while it runs. validate
    // would come back only when the run was over.
    test_programs::StartedProgram validator({VALIDATOR, FAULT_THREAD_LEFT_RUNNING, "--only", "menu-commands", "--junit",
                                             junit},
                                            environment, {-1, written.fd(), written.fd()});
    ASSERT_GT(validator.pid(), 0);
    // Until the session's host runs.
    const auto host_runs = [&] {
        for (const std::string& process : processes_naming(work)) {
            if (process.find("tessiva-sim --plugin") != std::string::npos) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The limit of 60 seconds turns a host that never appears into a failure at the assertion
    // below instead of a test that hangs.
    while (!host_runs() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more second takes the signal well into the ten-second wait. The host is then looked for
    // again, so the test cannot pass by interrupting a session that has already ended.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(host_runs()) << read_file(output);
    const auto signalled = std::chrono::steady_clock::now();
    kill(validator.pid(), interrupt.signal);
    EXPECT_EQ(validator.wait(std::chrono::seconds(30)), interrupt.exit_status) << read_file(output);
    // Five seconds is half the session's own wait, so a validator that sat out the session before
    // it reacted is caught. The 30 seconds above only bound how long the test itself waits.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    // Checked right after the validator's end with no grace period: its processes must be gone
    // before it exits, not some time later.
    EXPECT_EQ(processes_naming(work), std::vector<std::string>()) << read_file(output);
    EXPECT_TRUE(fs::is_empty(work)) << read_file(output);
    EXPECT_NE(read_file(output).find("interrupted by "), std::string::npos) << read_file(output);
    if (interrupt.subreaper) {
        EXPECT_NE(read_file(output).find("a subreaper holds its processes"), std::string::npos) << read_file(output);
    }
    // CI sees the interruption as an error of the run.
    const std::string xml = read_file(junit);
    EXPECT_NE(xml.find("errors=\"1\""), std::string::npos) << xml;
    // The only selected test was still running, so the count of finished tests is 0.
    EXPECT_NE(xml.find("<error message=\"interrupted by " + std::string(interrupt.name) + " after 0 tests\""),
              std::string::npos)
        << xml;
}

const InterruptCase interrupt_cases[] = {
    {"SIGINT", SIGINT, 130, false}, {"SIGTERM", SIGTERM, 143, false}, {"SIGHUP", SIGHUP, 129, false},
    {"SIGINT", SIGINT, 130, true},  {"SIGTERM", SIGTERM, 143, true},
};

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(interrupt_cases),
                         [](const ::testing::TestParamInfo<InterruptCase>& param) {
                             // SIGINT and SIGTERM each appear twice in the list. The suffix keeps
                             // the test names unique, which GoogleTest requires.
                             return std::string(param.param.name) + (param.param.subreaper ? "_subreaper" : "");
                         });

// The process's parent, from /proc/PID/stat; 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one. In "123 (my app) S 45", the state S is 2 characters
    // after it and the parent 45 starts 4 after it.
    const auto name_end = text.rfind(')');
    // A process in state Z has ended and only waits to be collected, so it counts as gone.
    if (name_end == std::string::npos || name_end + 4 >= text.size() || text[name_end + 2] == 'Z') return 0;
    return static_cast<pid_t>(std::atol(text.c_str() + name_end + 4));
}

// Processes below ancestor running program.
std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        // The NUL after the program makes the whole first argument match: /bin/sleep is found, but
        // a program whose path merely begins that way is not. A process that ended meanwhile reads
        // as empty and drops out here.
        if (proc_text(entry.path() / "cmdline").rfind(program + '\0', 0) != 0) continue;
        // Climbs from the parent upwards, so the ancestor itself is never in the list. The climb
        // ends at process 1, or at 0 when a process on the way is gone.
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up != ancestor) continue;
            found.push_back(pid);
            break;
        }
    }
    return found;
}

// How a run keeps its processes together: its own pid namespace where the
// system allows user namespaces, else a subreaper (the environment variable
// asks for it, as on a system without them).
struct ContainmentCase {
    const char* name;
    std::vector<std::string> environment;
    bool forced;  // the fallback whatever the system allows
};

const ContainmentCase containment_cases[] = {
    {"default", {}, false},
    {"subreaper", {"TESSIVA_VALIDATE_CONTAINMENT=subreaper"}, true},
};

class Containment : public ::testing::TestWithParam<ContainmentCase> {};

TEST_P(Containment, IsNamedInTheReportAndTheOutput) {
    const ContainmentCase& containment = GetParam();
    const Validation validation = validate(std::string("containment-") + containment.name,
                                           {PIECE_COUNTER, "--only", "exports-only-entry"}, containment.environment);
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    // A report without the field gives an empty text, which fails the check for the two known
    // names below.
    const std::string kept_by = validation.report.value("containment", "");
    // The default case may end in either way, depending on what the system allows; only the forced
    // one has a single right answer.
    if (containment.forced) {
        EXPECT_EQ(kept_by, "subreaper");
    }
    EXPECT_TRUE(kept_by == "pid-namespace" || kept_by == "subreaper") << kept_by;
    const bool noted = validation.output.find(
                           "note: the run has no pid namespace of its own: a subreaper holds its "
                           "processes") != std::string::npos;
    // Checked in both directions: the note must appear with a subreaper and must not appear when
    // the run has a pid namespace of its own.
    EXPECT_EQ(noted, kept_by == "subreaper") << validation.output;
}

// A CI's hard time-out: SIGKILL, which no handler sees. The plug-in's child
// dies with the run all the same, and the next run clears the sandboxes
// that the killed one left.
TEST_P(Containment, OfAKilledRunLeavesNoProcessAndItsSandboxesGoWithTheNextRun) {
    const ContainmentCase& containment = GetParam();
    const std::string work = work_folder(std::string("killed-") + containment.name);
    const std::string output = std::string(OUTPUT_DIR) + "/killed-" + containment.name + ".txt";
    const test_programs::OpenedFile written(output, true);
    std::vector<std::string> environment = {"TMPDIR=" + work};
    environment.insert(environment.end(), containment.environment.begin(), containment.environment.end());
    test_programs::StartedProgram validator({VALIDATOR, FAULT_CHILD_OUTLIVES_HOST, "--only", "quit-during-commands"},
                                            environment, {-1, written.fd(), written.fd()});
    ASSERT_GT(validator.pid(), 0);
    std::vector<pid_t> helpers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (helpers.empty() && std::chrono::steady_clock::now() < deadline) {
        // Looks for the helper that the fixture starts as /bin/sleep 300. Searching only below
        // this validator keeps a sleep started by something else on the machine out of the result.
        // The numbers come from this test's own /proc, so they can be used here even if the run
        // has its own pid namespace.
        helpers = descendants_running(validator.pid(), "/bin/sleep");
        if (helpers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one helper must have been seen before the kill; with none, the check that it is gone
    // would say nothing.
    ASSERT_EQ(helpers.size(), 1u) << read_file(output);
    kill(validator.pid(), SIGKILL);
    // The status is of no interest here. The wait makes sure that the validator has ended before
    // the helper's end is timed.
    validator.wait(std::chrono::seconds(30));
    // The command line reads as empty once the process has ended, even while nobody has collected
    // it yet, so such a remainder does not count as a survivor.
    const auto gone = [&] { return proc_text("/proc/" + std::to_string(helpers[0]) + "/cmdline").empty(); };
    // At most 500 rounds of 10 ms, about 5 seconds. That is far below the helper's 300, so a
    // helper that is gone was ended with the run and did not finish by itself.
    for (int round = 0; round < 500 && !gone(); ++round) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone()) << "the plug-in's child " << helpers[0] << " outlived the killed run";
    EXPECT_EQ(processes_naming(work), std::vector<std::string>()) << read_file(output);

    const std::string next = std::string(OUTPUT_DIR) + "/killed-next-" + containment.name + ".txt";
    // Started with the killed run's environment and so in the same work folder. validate would
    // clear that folder itself and hide whether the new run does it.
    EXPECT_EQ(run_program({VALIDATOR, PIECE_COUNTER, "--only", "exports-only-entry"}, next, environment), 0)
        << read_file(next);
    EXPECT_TRUE(fs::is_empty(work)) << read_file(next);
}

INSTANTIATE_TEST_SUITE_P(Runs, Containment, ::testing::ValuesIn(containment_cases),
                         [](const ::testing::TestParamInfo<ContainmentCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
