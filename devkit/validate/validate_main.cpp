// tessiva-validate: validates a plug-in for the Tessiva host. Each test runs
// in a child process of its own with a time limit and drives the plug-in
// through the devkit's host stand-ins inside sandbox layouts that it makes
// itself; one line per test and a summary, optionally a JSON report.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <CLI/CLI.hpp>

#include "devkit/validate/validate_runner.h"

namespace {

using validate::Json;
using validate::TestResult;
using validate::TestStatus;

constexpr int EXIT_ALL_PASSED = 0;
constexpr int EXIT_SOMETHING_FAILED = 1;
constexpr int EXIT_BAD_USAGE = 2;

std::string signal_name(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string shell_quoted(const std::string& text) {
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=") ==
        std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    for (const char character : text) quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    return quoted + "'";
}

void print_result(const TestResult& result, std::size_t name_width, const std::string& plugin, int strictness) {
    std::string name = result.name;
    name.resize(std::max(name_width, name.size()), ' ');
    std::printf("%-8s %s  level %-2d %7s s  %s\n", validate::status_name(result.status), name.c_str(), result.level,
                fixed(result.seconds, 1).c_str(), result.description.c_str());
    if (result.status == TestStatus::SKIPPED) std::printf("         skipped: %s\n", result.skipped_because.c_str());
    if (result.status != TestStatus::FAILED && result.status != TestStatus::CRASHED) return;
    if (result.status == TestStatus::CRASHED) std::printf("         %s\n", signal_name(result.signal).c_str());
    for (const auto& reason : result.reasons) std::printf("         - %s\n", reason.c_str());
    for (const auto& line : result.last_lines) std::printf("         | %s\n", line.c_str());
    std::printf("         seed %llu: tessiva-validate %s --strictness %d --seed %llu --only %s\n",
                static_cast<unsigned long long>(result.seed), shell_quoted(plugin).c_str(), strictness,
                static_cast<unsigned long long>(result.seed), result.name.c_str());
}

Json machine() {
    Json about = Json::object();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) about["hostname"] = host;
    utsname system{};
    if (uname(&system) == 0) {
        about["system"] = std::string(system.sysname) + " " + system.release + " " + system.machine;
    }
    about["processors"] = sysconf(_SC_NPROCESSORS_ONLN);
    return about;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin;
    int strictness = 5;
    std::uint64_t seed = 0;
    int repeat = 1;
    std::string only;
    std::string json_path;

    CLI::App app{"Validates a plug-in for the Tessiva host: each test in a process of its own.", "tessiva-validate"};
    app.add_option("PLUGIN", plugin, "the plug-in library")->required();
    app.add_option("--strictness", strictness, "1 to 10: which tests run and how hard (default 5)")
        ->check(CLI::Range(1, 10));
    auto* seed_option = app.add_option("--seed", seed, "seed of the random inputs (default: a fresh one)");
    app.add_option("--repeat", repeat, "run each test N times, with seeds N, N+1, ... (default 1)")
        ->check(CLI::PositiveNumber);
    app.add_option("--only", only, "run only the test of this name, whatever its level");
    app.add_option("--json", json_path, "write the results as a JSON report to FILE");
    std::string names;
    for (const auto& test : validate::all_tests()) {
        names += std::string("\n  ") + test.name + " (level " + std::to_string(test.level) + "): " + test.description;
    }
    app.footer("Tests:" + names + "\nExit status: 0 nothing failed or crashed; 1 something did; 2 bad usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return EXIT_ALL_PASSED;
    } catch (const CLI::ParseError& failure) {
        std::fprintf(stderr, "tessiva-validate: %s\n", failure.what());
        return EXIT_BAD_USAGE;
    }

    std::error_code error;
    if (!std::filesystem::is_regular_file(plugin, error) || access(plugin.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tessiva-validate: not a readable file: %s\n", plugin.c_str());
        return EXIT_BAD_USAGE;
    }
    plugin = std::filesystem::absolute(plugin).lexically_normal().string();
    std::vector<const validate::TestCase*> selected;
    for (const auto& test : validate::all_tests()) {
        if (only.empty() ? test.level <= strictness : only == test.name) selected.push_back(&test);
    }
    if (!only.empty() && selected.empty()) {
        std::fprintf(stderr, "tessiva-validate: no test is called %s; the tests are:%s\n", only.c_str(), names.c_str());
        return EXIT_BAD_USAGE;
    }
    if (!seed_option->count()) seed = std::random_device()() % 1000000;

    const char* temporary = std::getenv("TMPDIR");
    std::string work = std::string(temporary && *temporary ? temporary : "/tmp") + "/tessiva-validate.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
        std::fprintf(stderr, "tessiva-validate: cannot make a work folder in %s\n", temporary ? temporary : "/tmp");
        return EXIT_BAD_USAGE;
    }

    std::size_t name_width = 0;
    for (const auto* test : selected) name_width = std::max(name_width, std::strlen(test->name));
    std::printf("tessiva-validate: %s\n  strictness %d, seed %llu, %zu test%s%s\n", plugin.c_str(), strictness,
                static_cast<unsigned long long>(seed), selected.size(), selected.size() == 1 ? "" : "s",
                repeat > 1 ? (", each " + std::to_string(repeat) + " times").c_str() : "");
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    std::vector<TestResult> results;
    int passed = 0, failed = 0, crashed = 0, skipped = 0;
    for (int round = 0; round < repeat; ++round) {
        for (const auto* test : selected) {
            const std::uint64_t round_seed = seed + static_cast<std::uint64_t>(round);
            TestResult result = validate::run_test(*test, plugin, strictness, round_seed,
                                                   work + "/" + test->name + "-" + std::to_string(round));
            print_result(result, name_width, plugin, strictness);
            std::fflush(stdout);
            switch (result.status) {
                case TestStatus::PASSED: ++passed; break;
                case TestStatus::FAILED: ++failed; break;
                case TestStatus::CRASHED: ++crashed; break;
                case TestStatus::SKIPPED: ++skipped; break;
            }
            results.push_back(std::move(result));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool clean = failed == 0 && crashed == 0;
    std::printf("summary: %d passed, %d failed, %d crashed, %d skipped in %s s (strictness %d, seed %llu)\n", passed,
                failed, crashed, skipped, fixed(seconds, 1).c_str(), strictness,
                static_cast<unsigned long long>(seed));
    if (clean) {
        std::filesystem::remove_all(work, error);
    } else {
        std::printf("the sandboxes and outputs of the tests are kept in %s\n", work.c_str());
    }

    if (!json_path.empty()) {
        Json report{{"tool", "tessiva-validate"},
                    {"plugin", plugin},
                    {"strictness", strictness},
                    {"seed", seed},
                    {"repeat", repeat},
                    {"machine", machine()},
                    {"tests", Json::array()},
                    {"summary",
                     {{"passed", passed},
                      {"failed", failed},
                      {"crashed", crashed},
                      {"skipped", skipped},
                      {"seconds", static_cast<double>(static_cast<long long>(seconds * 10)) / 10}}}};
        if (!only.empty()) report["only"] = only;
        for (const auto& result : results) report["tests"].push_back(validate::to_json(result));
        std::ofstream file(json_path, std::ios::trunc);
        file << report.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        if (!file) {
            std::fprintf(stderr, "tessiva-validate: cannot write %s\n", json_path.c_str());
            return EXIT_SOMETHING_FAILED;
        }
    }
    return clean ? EXIT_ALL_PASSED : EXIT_SOMETHING_FAILED;
}
