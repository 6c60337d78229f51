// The validator's reports for people and for CI: the JSON report and a JUnit
// XML file, both written at the end of a run to paths checked at its start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devkit/validate/validate_runner.h"

namespace validate {

// The JSON report's format; raised whenever a member changes meaning or
// goes away.
constexpr int REPORT_SCHEMA_VERSION = 2;

struct RunReport {
    std::string plugin;
    bool plugin_is_macho = false;  // the macOS build, loaded by the Mach-O runner
    std::string suite;
    RunSettings settings;
    std::uint64_t seed = 0;
    int repeat = 1;
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::vector<TestResult> results;
    double seconds = 0;
    std::string error;        // why the run ended before its tests (the plug-in cannot be loaded)
    int interrupted_by = 0;   // the signal that ended the run early
    std::string containment;  // how its processes were kept together (containment_name)
};

// How many results have each status.
struct Counts {
    int passed = 0, failed = 0, crashed = 0, skipped = 0;
};
Counts count(const std::vector<TestResult>& results);

Json json_report(const RunReport& report);
std::string junit_report(const RunReport& report);

// Whether a report can be written at path; reason says why not. The file is
// created when it does not exist, and an existing one is left as it is
// until the report is written.
bool can_write(const std::string& path, std::string& reason);
bool write_text(const std::string& path, const std::string& text);

}  // namespace validate
