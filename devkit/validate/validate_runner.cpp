/*
 * Runs a test in a forked process and turns what happened to it into a TestResult. run_test
 * empties the test's folder, forks and waits; in the child, run_body sends output to output.txt,
 * calls the body and writes the verdict to result.json, which the parent reads after killing
 * whatever is left. A time-out, a deadly signal or an unreadable result file is judged by the
 * parent alone. The rest supplies the test list, the seeds, the grouping of similar reasons and
 * the JSON form of a result.
 */
#include "devkit/validate/validate_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

namespace validate {

namespace fs = std::filesystem;

// The list is built on the first call and kept for the process's life, so references into it stay
// valid.
const std::vector<TestCase>& all_tests() {
    static const std::vector<TestCase> tests = [] {
        std::vector<TestCase> list;
        add_entry_tests(list);
        add_host_tests(list);
        add_road_tests(list);
        add_settings_tests(list);
        return list;
    }();
    return tests;
}

const char* suite_name(Suite suite) { return suite == Suite::HOST ? "host" : "vantaro"; }

// Linear from base at strictness 1 to top at 10. With base 10 and top 20, strictness 5 gives 10 +
// 10 * 4 / 9 = 14. Multiplying comes first because 4 / 9 alone would be 0 in integers; the product
// must fit an int.
int scaled(const TestContext& context, int base, int top) {
    return base + (top - base) * (context.strictness() - 1) / 9;
}

// The seed depends on nothing but the run's seed and the name, so a test gets the same one whether
// it runs alone or among others. Renaming a test changes it.
std::uint64_t test_seed(std::uint64_t run_seed, const std::string& name) {
    // FNV-1a of the name, mixed with the run's seed.
    std::uint64_t hash = 1469598103934665603ull;
    // Reading bytes as unsigned keeps the hash the same where char is signed.
    for (const unsigned char byte : name) hash = (hash ^ byte) * 1099511628211ull;
    std::uint64_t mixed = run_seed ^ hash;
    mixed = (mixed ^ (mixed >> 33)) * 0xff51afd7ed558ccdull;
    return mixed ^ (mixed >> 33);
}

// These names are also what the child writes to result.json, and status_from_name must be able to
// read them back.
const char* status_name(TestStatus status) {
    switch (status) {
        case TestStatus::PASSED: return "passed";
        case TestStatus::FAILED: return "failed";
        case TestStatus::CRASHED: return "crashed";
        case TestStatus::SKIPPED: return "skipped";
    }
    return "failed";
}

// A missing or unknown name counts as failed, so a damaged result cannot pass. FAILED needs no
// place in the loop, but a new status would.
TestStatus status_from_name(const std::string& name) {
    for (const TestStatus status : {TestStatus::PASSED, TestStatus::CRASHED, TestStatus::SKIPPED}) {
        if (name == status_name(status)) return status;
    }
    return TestStatus::FAILED;
}

namespace {

// Where the quoted text that starts at at ends (its closing quote).
std::size_t quote_end(const std::string& text, std::size_t at) {
    // A backslash is skipped together with the character after it, so an escaped quote does not
    // end the text. Without a closing quote the result is size(), or size() + 1 after a trailing
    // backslash, so callers must check it before indexing.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    return end;
}

// The shape of a reason: its quoted texts, remarks in parentheses and
// numbers left out, so that the same finding about other texts, commands or
// figures looks the same.
std::string shape_of(const std::string& reason) {
    // For example, '"a" took 12.5 ms (limit 10)' becomes '"" took # ms ()'.
    std::string shape;
    for (std::size_t at = 0; at < reason.size(); ++at) {
        const char c = reason[at];
        if (c == '"') {
            // at now stands on the closing quote, and the loop's own step moves past it.
            at = quote_end(reason, at);
            shape += "\"\"";
        } else if (c == '(') {
            // depth follows nested parentheses, and quoted texts inside are jumped over so that a
            // parenthesis in them does not count. An unclosed one swallows the rest of the reason.
            int depth = 1;
            while (depth > 0 && ++at < reason.size()) {
                if (reason[at] == '"') at = quote_end(reason, at);
                // quote_end may have gone past the end, hence the check.
                if (at < reason.size()) depth += reason[at] == '(' ? 1 : reason[at] == ')' ? -1 : 0;
            }
            shape += "()";
        } else if (c == '0' && at + 1 < reason.size() && reason[at + 1] == 'x') {
            // Hexadecimal must be tried before plain digits, or 0x1f would become "#x#f" instead
            // of "#".
            ++at;
            while (at + 1 < reason.size() && std::isxdigit(static_cast<unsigned char>(reason[at + 1]))) ++at;
            shape += '#';
        } else if (c >= '0' && c <= '9') {
            // Dots belong to the number, so 12.5 is a single "#"; a full stop right after a number
            // goes with it.
            while (at + 1 < reason.size() &&
                   ((reason[at + 1] >= '0' && reason[at + 1] <= '9') || reason[at + 1] == '.')) {
                ++at;
            }
            shape += '#';
        } else {
            shape += c;
        }
    }
    return shape;
}

}  // namespace

// Five reasons of one shape become "5 times: a | b | c | ...", and a reason alone in its shape
// stays as it is. Lines follow the order in which shapes first appear.
std::vector<std::string> grouped_reasons(const std::vector<std::string>& reasons) {
    constexpr std::size_t shown = 3;
    std::vector<std::string> shapes;
    // groups runs parallel to shapes, with the same index for both. It points into the caller's
    // reasons, so the original wording is shown and not the shape.
    std::vector<std::vector<const std::string*>> groups;
    for (const std::string& reason : reasons) {
        const std::string shape = shape_of(reason);
        const auto known = std::find(shapes.begin(), shapes.end(), shape);
        if (known == shapes.end()) {
            shapes.push_back(shape);
            groups.push_back({&reason});
        } else {
            groups[static_cast<std::size_t>(known - shapes.begin())].push_back(&reason);
        }
    }
    std::vector<std::string> lines;
    for (const auto& group : groups) {
        if (group.size() == 1) {
            lines.push_back(*group.front());
            continue;
        }
        std::string line = std::to_string(group.size()) + " times: " + *group.front();
        // The first text is in the line already, so this adds at most two more.
        for (std::size_t index = 1; index < group.size() && index < shown; ++index) line += " | " + *group[index];
        if (group.size() > shown) line += " | ...";
        lines.push_back(line);
    }
    return lines;
}

namespace {

// The child's side: the body with every outcome written as JSON.
[[noreturn]] void run_body(const TestCase& test, const std::string& plugin, const RunSettings& settings,
                           std::uint64_t seed, const std::string& folder, pid_t validator) {
    // A group of its own, gone with the validator, and home to every orphan
    // that its programs leave.
    setpgid(0, 0);
    // The parent-death signal is not inherited through fork, so it is set here. The check of the
    // parent must follow it: a validator that died before the prctl call would send no signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != validator) _exit(1);
    adopt_orphans();
    // fork copied the validator's handlers; with the default actions these signals end this
    // process.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &default_action, nullptr);
    const int output = open((folder + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If the file cannot be opened, the test still runs and prints to the inherited streams. The
    // copies made by dup2 lack the close-on-exec flag, so programs started later keep them.
    if (output >= 0) {
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        close(output);
    }
    Json result{{"status", status_name(TestStatus::PASSED)}};
    // Declared outside the try block so that the handlers can still read the failures and details
    // gathered before an exception.
    TestContext context(plugin, settings, seed, folder);
    try {
        test.body(context);
        if (!context.failures().empty()) {
            result["status"] = status_name(TestStatus::FAILED);
            result["reasons"] = grouped_reasons(context.failures());
        }
    } catch (const Crashed& crash) {
        result["status"] = status_name(TestStatus::CRASHED);
        // Failures noted before the crash come first, and the crash itself goes last.
        result["reasons"] = grouped_reasons(context.failures());
        result["reasons"].push_back(crash.what);
        result["signal"] = crash.signal;
        result["last_lines"] = crash.tail;
    } catch (const Skipped& skip) {
        result["status"] = status_name(TestStatus::SKIPPED);
        result["skipped_because"] = skip.why;
    } catch (const std::exception& failure) {
        result["status"] = status_name(TestStatus::FAILED);
        result["reasons"] = grouped_reasons(context.failures());
        result["reasons"].push_back(std::string("the validator could not run the test: ") + failure.what());
    }
    result["details"] = context.details;
    // Replacing malformed bytes matters because reasons and output lines may hold any bytes, and
    // dump would otherwise throw and lose the result.
    write_whole(folder + "/result.json", result.dump(-1, ' ', false, Json::error_handler_t::replace));
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors copied from the validator, and does not
    // flush stdio, hence the fflush before it. The status is 0 even for a failed test, as the
    // verdict is in the file.
    _exit(0);
}

// Borrows ProgramRun for its last_lines, which keeps 12 lines by default.
std::vector<std::string> last_lines_of(const std::string& path) {
    ProgramRun run;
    run.output = read_whole(path);
    return run.last_lines();
}

}  // namespace

// Tests must run one at a time: running_test_group holds a single group, and kill_descendants ends
// every descendant of the validator, including those of another test.
TestResult run_test(const TestCase& test, const std::string& plugin, const RunSettings& settings,
                    std::uint64_t run_seed, const std::string& folder) {
    TestResult result;
    result.name = test.name;
    result.description = test.description;
    result.suite = suite_name(test.suite);
    result.level = test.level;
    result.seed = run_seed;
    std::error_code error;
    // A result.json left from an earlier run could otherwise be taken for this test's verdict.
    fs::remove_all(folder, error);
    fs::create_directories(folder);

    const auto start = std::chrono::steady_clock::now();
    // Text still buffered at the fork would be in both processes and be printed twice.
    std::fflush(nullptr);
    const pid_t validator = getpid();
    const pid_t child = fork();
    if (child < 0) {
        result.status = TestStatus::FAILED;
        result.reasons.push_back("cannot start the test's process");
        return result;
    }
    if (child == 0) run_body(test, plugin, settings, test_seed(run_seed, test.name), folder, validator);
    // The child makes the same call. Whichever side runs first, the group exists before anything
    // here tries to kill it.
    setpgid(child, child);
    running_test_group = child;

    int status = 0;
    const double limit = test.time_limit_seconds * settings.timeout_scale;
    const bool timed_out = wait_for_leader(child, start, limit, status);
    // Cleared once the leader is gone, so that the signal handler does not aim at the group of a
    // finished test.
    running_test_group = 0;
    // Whatever the test's process left (orphans it adopted die with it too).
    kill(-child, SIGKILL);
    // Reaches processes that moved to another group, which the kill above misses.
    kill_descendants();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // This comes before the look at status: a child killed at the limit died of SIGKILL and would
    // otherwise be taken for a crash.
    if (timed_out) {
        result.status = TestStatus::FAILED;
        // wait_for_leader returns true for an interruption too, and the flag tells which it was.
        // The limit is cut to whole seconds, so 7.5 reads "7 s".
        result.reasons.push_back(interrupting_signal != 0
                                     ? std::string("interrupted")
                                     : "timed out after " + std::to_string(static_cast<int>(limit)) + " s");
        result.last_lines = last_lines_of(folder + "/output.txt");
        return result;
    }
    // Here the test's own process was killed; the crash of a program it started arrives as a
    // Crashed exception through result.json.
    if (WIFSIGNALED(status)) {
        result.status = TestStatus::CRASHED;
        result.signal = WTERMSIG(status);
        result.reasons.push_back("the test's own process died");
        result.last_lines = last_lines_of(folder + "/output.txt");
        return result;
    }
    // With exceptions turned off, an empty or half-written file gives a discarded value, which is
    // not an object and falls into the branch below.
    const Json written = Json::parse(read_whole(folder + "/result.json"), nullptr, false);
    if (!written.is_object()) {
        result.status = TestStatus::FAILED;
        result.reasons.push_back("the test's process ended without a result (exit status " +
                                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
        result.last_lines = last_lines_of(folder + "/output.txt");
        return result;
    }
    // Each member has a default, since the child writes only those that fit its outcome.
    result.status = status_from_name(written.value("status", ""));
    for (const auto& reason : written.value("reasons", Json::array())) result.reasons.push_back(reason);
    result.signal = written.value("signal", 0);
    for (const auto& line : written.value("last_lines", Json::array())) result.last_lines.push_back(line);
    result.skipped_because = written.value("skipped_because", "");
    result.details = written.value("details", Json::object());
    return result;
}

// Seconds are cut, not rounded, to milliseconds: 1.2399 becomes 1.239. The signal and the reason
// for skipping depend on the status, while reasons and last lines appear when there are some.
Json to_json(const TestResult& result) {
    Json json{{"name", result.name},
              {"description", result.description},
              {"suite", result.suite},
              {"level", result.level},
              {"status", status_name(result.status)},
              {"seconds", static_cast<double>(static_cast<long long>(result.seconds * 1000)) / 1000},
              {"seed", result.seed},
              {"details", result.details}};
    if (!result.reasons.empty()) json["reasons"] = result.reasons;
    if (result.status == TestStatus::CRASHED) json["signal"] = result.signal;
    if (!result.last_lines.empty()) json["last_lines"] = result.last_lines;
    if (result.status == TestStatus::SKIPPED) json["skipped_because"] = result.skipped_because;
    return json;
}

}  // namespace validate
