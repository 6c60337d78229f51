// What a test works with: the run's settings, its seed and folder, the
// failures it records, and the ways it ends other than by failing
// (crashed, skipped); small helpers for files and texts.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace validate {

using Json = nlohmann::json;

// A process that a test ran died: the test ends as crashed.
struct Crashed {
    int signal;
    std::string what;               // which program, doing what
    std::vector<std::string> tail;  // its last lines of output
};

// The test cannot run here: it ends as skipped.
struct Skipped {
    std::string why;
};

// How a run is set up, the same for every test.
struct RunSettings {
    int strictness = 5;
    double timeout_scale = 1;  // every time limit and bounded wait is multiplied by it
};

// What a test body works with; it lives in the test's own process.
class TestContext {
public:
    TestContext(std::string plugin, RunSettings settings, std::uint64_t seed, std::string folder);

    const std::string& plugin() const { return plugin_; }
    int strictness() const { return settings_.strictness; }
    // A time limit or a bounded wait, scaled for a slow machine.
    double seconds(double base) const { return base * settings_.timeout_scale; }
    // The longest a callback, the entry or the unload may hold the host's
    // main thread: a quarter of a second at the default strictness.
    double main_thread_bound() const { return 0.25 * 5 / settings_.strictness; }
    std::uint64_t seed() const { return seed_; }
    // A private folder for this test's sandboxes.
    const std::string& folder() const { return folder_; }
    std::mt19937_64& random() { return random_; }
    // A whole number in [low, high].
    int random_between(int low, int high);

    // Records a failure; the test goes on and ends as failed.
    void fail(const std::string& reason);
    // Records a failure when ok is false; gives ok.
    bool check(bool ok, const std::string& reason);
    const std::vector<std::string>& failures() const { return failures_; }

    // Figures the test reports (counts, times), kept in the JSON report.
    Json details = Json::object();

private:
    std::string plugin_;
    RunSettings settings_;
    std::uint64_t seed_;
    std::string folder_;
    std::mt19937_64 random_;
    std::vector<std::string> failures_;
};

// Files.
std::string read_whole(const std::string& path);
void write_whole(const std::string& path, const std::string& content);
bool is_folder(const std::string& path);
// A text quoted as JSON, for failure messages (bytes that are not UTF-8 replaced).
std::string json_quoted(const std::string& text);
// A number of seconds for people: "0.25", "3.01".
std::string seconds_text(double seconds);

}  // namespace validate
