// tessiva-validate as a program: it catches each fault of the fixture
// plug-ins in the test made for it, names the seed that repeats a run, and
// refuses bad usage.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_files.h"
#include "tests/support/test_programs.h"

namespace {

using Json = nlohmann::json;
using test_files::read_file;
using test_programs::run_program;

struct Validation {
    int exit_status;
    std::string output;
    Json report;
};

Validation validate(const std::string& name, const std::vector<std::string>& arguments) {
    const std::string output = std::string(OUTPUT_DIR) + "/" + name + ".txt";
    const std::string report = std::string(OUTPUT_DIR) + "/" + name + ".json";
    std::remove(report.c_str());
    // Work folders of failed runs are kept: here, not in /tmp.
    const std::string work = std::string(OUTPUT_DIR) + "/work-" + name;
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::vector<std::string> command = {VALIDATOR};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--json", report});
    Validation validation;
    validation.exit_status = run_program(command, output, {"TMPDIR=" + work});
    validation.output = read_file(output);
    validation.report = Json::parse(read_file(report), nullptr, false);
    return validation;
}

struct FaultCase {
    const char* name;
    const char* plugin;
    const char* test;           // the validator's test that must catch the fault
    const char* status;         // "failed" or "crashed"
    const char* reason_holds;   // a piece of the reason
    int signal;                 // crashed: the signal
};

class CaughtFault : public ::testing::TestWithParam<FaultCase> {};

// The validator quotes a path for the shell only where it has to (a build
// folder whose name holds a blank, say).
std::string as_shell_word(const std::string& path) {
    return path.find_first_of(" '\"\\$`") == std::string::npos ? path : "'" + path + "'";
}

TEST_P(CaughtFault, InTheTestMadeForIt) {
    const FaultCase& fault = GetParam();
    const Validation validation = validate(fault.name, {fault.plugin, "--only", fault.test, "--seed", "4711"});
    EXPECT_EQ(validation.exit_status, 1) << validation.output;
    ASSERT_TRUE(validation.report.is_object()) << validation.output;
    ASSERT_EQ(validation.report["tests"].size(), 1u) << validation.output;
    const Json& result = validation.report["tests"][0];
    EXPECT_EQ(result["name"], fault.test);
    EXPECT_EQ(result["status"], fault.status) << validation.output;
    EXPECT_EQ(result["seed"], 4711);
    std::string reasons;
    for (const auto& reason : result.value("reasons", Json::array())) reasons += reason.get<std::string>() + "\n";
    EXPECT_NE(reasons.find(fault.reason_holds), std::string::npos) << reasons;
    if (fault.signal != 0) {
        EXPECT_EQ(result.value("signal", 0), fault.signal);
        EXPECT_FALSE(result.value("last_lines", Json::array()).empty()) << validation.output;
    }
    EXPECT_EQ(validation.report["summary"][fault.status], 1);
    // The line that repeats the run.
    EXPECT_NE(validation.output.find(std::string("seed 4711: tessiva-validate ") + as_shell_word(fault.plugin) +
                                     " --strictness 5 --seed 4711 --only " + fault.test),
              std::string::npos)
        << validation.output;
}

INSTANTIATE_TEST_SUITE_P(
    FixturePlugins, CaughtFault,
    ::testing::Values(
        FaultCase{"exports_more", FIXTURE_EXPORTS_MORE, "exports-only-entry", "failed",
                  "exports more than TzApiPluginInit: TzApiPluginDebugDump", 0},
        FaultCase{"leaky_start", FIXTURE_LEAKY_START, "concurrent-renders", "failed", "inherited descriptors of the host beyond standard input", 0},
        FaultCase{"throwing_callback", FIXTURE_THROWING_CALLBACK, "settings-exchange", "failed",
                  "an exception escaped into the host", 0},
        FaultCase{"unload_crash", FIXTURE_UNLOAD_CRASH, "load-unload-cycles", "crashed", "load/init/unload cycles",
                  11}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// The shipped plug-in passes the same tests that catch the fixtures' faults.
TEST(ShippedPlugin, PassesWhereTheFixturesFail) {
    for (const char* test : {"exports-only-entry", "concurrent-renders", "settings-exchange", "load-unload-cycles"}) {
        const Validation validation = validate(std::string("shipped-") + test, {SHIPPED_PLUGIN, "--only", test});
        EXPECT_EQ(validation.exit_status, 0) << validation.output;
        ASSERT_TRUE(validation.report.is_object()) << validation.output;
        EXPECT_EQ(validation.report["tests"][0]["status"], "passed") << validation.output;
    }
}

TEST(Seed, RepeatsTheRandomInputsOfARun) {
    const Validation first = validate("seed-first", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "99"});
    const Validation second = validate("seed-second", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "99"});
    const Validation other = validate("seed-other", {SHIPPED_PLUGIN, "--only", "settings-exchange", "--seed", "100"});
    ASSERT_TRUE(first.report.is_object() && second.report.is_object() && other.report.is_object());
    const Json& details = first.report["tests"][0]["details"];
    EXPECT_EQ(details, second.report["tests"][0]["details"]);
    EXPECT_NE(details, other.report["tests"][0]["details"]);
}

TEST(Repeat, RunsEachTestAgainWithTheNextSeed) {
    const Validation validation =
        validate("repeat", {SHIPPED_PLUGIN, "--only", "exports-only-entry", "--seed", "10", "--repeat", "3"});
    EXPECT_EQ(validation.exit_status, 0) << validation.output;
    ASSERT_TRUE(validation.report.is_object());
    std::vector<int> seeds;
    for (const Json& result : validation.report["tests"]) seeds.push_back(result["seed"]);
    EXPECT_EQ(seeds, (std::vector<int>{10, 11, 12}));
    EXPECT_NE(validation.output.find("summary: 3 passed, 0 failed, 0 crashed, 0 skipped"), std::string::npos)
        << validation.output;
}

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* said;
};

class BadUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BadUsage, EndsWithStatusTwo) {
    const UsageCase& usage = GetParam();
    const Validation validation = validate(std::string("usage-") + usage.name, usage.arguments);
    EXPECT_EQ(validation.exit_status, 2) << validation.output;
    EXPECT_NE(validation.output.find(usage.said), std::string::npos) << validation.output;
    EXPECT_TRUE(validation.report.is_discarded()) << "no report is written";
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadUsage,
    ::testing::Values(UsageCase{"no_plugin", {}, "PLUGIN is required"},
                      UsageCase{"missing_plugin", {"/no/such/plugin.so"}, "not a readable file"},
                      UsageCase{"unknown_test", {SHIPPED_PLUGIN, "--only", "no-such-test"}, "no test is called"},
                      UsageCase{"strictness_zero", {SHIPPED_PLUGIN, "--strictness", "0"}, "--strictness"},
                      UsageCase{"strictness_eleven", {SHIPPED_PLUGIN, "--strictness", "11"}, "--strictness"},
                      UsageCase{"repeat_zero", {SHIPPED_PLUGIN, "--repeat", "0"}, "--repeat"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

}  // namespace
