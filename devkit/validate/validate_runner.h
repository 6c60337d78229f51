// Runs one test in a child process of its own with a time limit, so that a
// crash or a hang is a result and not the end of the validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devkit/validate/validate_tests.h"

namespace validate {

// How a test ended; written and read as "passed", "failed", "crashed" and
// "skipped".
enum class TestStatus { PASSED, FAILED, CRASHED, SKIPPED };
const char* status_name(TestStatus status);
// FAILED for a text that names no status.
TestStatus status_from_name(const std::string& name);

struct TestResult {
    std::string name;
    std::string description;
    std::string suite;  // "host" or "vantaro"
    int level = 0;
    TestStatus status = TestStatus::FAILED;
    double seconds = 0;
    std::uint64_t seed = 0;               // the run's seed that repeats this result
    std::vector<std::string> reasons;     // failed: what went wrong; crashed: what died
    int signal = 0;                       // crashed: the signal
    std::vector<std::string> last_lines;  // crashed or timed out: the last lines of output
    std::string skipped_because;
    Json details = Json::object();
};

// The test's own seed: from the run's seed and the test's name, so that
// --only repeats a test of a whole run.
std::uint64_t test_seed(std::uint64_t run_seed, const std::string& name);

// folder: the test's private work folder (created here). The test's time
// limit is scaled by the settings' time-out scale.
TestResult run_test(const TestCase& test, const std::string& plugin, const RunSettings& settings,
                    std::uint64_t run_seed, const std::string& folder);

Json to_json(const TestResult& result);

// The same finding made again and again (about other texts, commands or
// figures) as one line: the count and the first three texts.
std::vector<std::string> grouped_reasons(const std::vector<std::string>& reasons);

}  // namespace validate
