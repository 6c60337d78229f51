// The validator's tests: each a name, a line saying what it shows, its
// suite, the lowest strictness that runs it, its time limit and its body.
#pragma once

#include <vector>

#include "devkit/validate/validate_support.h"

namespace validate {

// HOST: the contract every plug-in of this host must keep, whatever its
// name and menus. VANTARO: this plug-in's own acceptance tests; the suite
// "vantaro" runs both.
enum class Suite { HOST, VANTARO };
const char* suite_name(Suite suite);

struct TestCase {
    const char* name;
    const char* description;
    Suite suite;
    int level;
    double time_limit_seconds;
    void (*body)(TestContext&);
};

// In the order they run.
const std::vector<TestCase>& all_tests();

// Each file of tests adds its own.
void add_entry_tests(std::vector<TestCase>& tests);
void add_host_tests(std::vector<TestCase>& tests);
void add_road_tests(std::vector<TestCase>& tests);
void add_settings_tests(std::vector<TestCase>& tests);

// How many of something a test does at the context's strictness: base at
// level 1, growing with the level, top at level 10.
int scaled(const TestContext& context, int base, int top);

// Options of the sessions whose jobs wait for a renderer that never
// confirms: busy threads make the processor-time limit pass in seconds.
std::vector<std::string> fast_wait_options();

// What every finished render session must show: the exported files gone,
// the jobs ended, renderers_per_export renderers started with each file
// (-1: at most one), no descriptor leaked and no zombie left, and exactly
// these message boxes. False when the jobs were still running at the end of
// the wait (a test then stops rather than wait as long again).
bool check_render_session(TestContext& context, const Session& session, const std::vector<std::string>& messages,
                          int renderers_per_export);

constexpr const char* RENDER_LABEL = "Render to Vantaro";
constexpr const char* SETTINGS_LABEL = "Settings";

}  // namespace validate
