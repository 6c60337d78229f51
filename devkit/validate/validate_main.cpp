// tessiva-validate: validates a plug-in library of the Tessiva host. Each
// test runs in a child process of its own with a time limit and drives the
// plug-in through the devkit's host stand-ins inside sandbox layouts that it
// makes itself; one line per test and a summary, optionally a JSON report
// and a JUnit XML file.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "devkit/macho/macho_plugin.h"
#include "devkit/validate/validate_report.h"

namespace {

using validate::Json;
using validate::TestResult;
using validate::TestStatus;

// A report path refused before the first test ends in EXIT_BAD_USAGE, while a report that fails to
// be written at the end turns a passing run into EXIT_SOMETHING_FAILED. An interrupted run returns
// 128 plus the signal number instead.
constexpr int EXIT_ALL_PASSED = 0;
constexpr int EXIT_SOMETHING_FAILED = 1;
constexpr int EXIT_BAD_USAGE = 2;

// The head of --help only; the list of tests is built in main from all_tests() and goes into the
// footer.
const char* const description =
    "tessiva-validate checks a plug-in library of the Tessiva host. It loads the plug-in into the devkit's "
    "stand-in of the host, one process per test, inside sandboxes it lays out and removes itself, and says for "
    "each test whether the plug-in kept the host's rules: no crash and no exception into the host, the host's "
    "functions used rightly and on the right thread, the host's process state (working folder, umask, locale, "
    "environment, signals, descriptors, standard output and error) left as it was, the main thread given back "
    "within a bound, and nothing left running after an unload or a quit.\n\n"
    "Suites: \"host\" (the default) is the contract that any plug-in of this host must keep, whatever its name, "
    "menu commands and windows; \"vantaro\" adds the acceptance tests of the Vantaro plug-in (its gate, labels, "
    "messages, render roads and settings window).";

// sigabbrev_np gives the name without its prefix and null for a number it has no name for: 9
// becomes "SIGKILL", a real-time signal such as 40 becomes "signal 40".
std::string signal_name(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Text made only of characters that no shell treats specially comes back as it is, so that
// ordinary paths stay readable in the repeat line.
std::string shell_quoted(const std::string& text) {
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=") ==
        std::string::npos) {
        return text;
    }
    std::string quoted = "'";
    // Between single quotes the shell takes everything literally but the quote itself, so each
    // quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (const char character : text) quoted += character == '\'' ? std::string("'\\''") : std::string(1, character);
    return quoted + "'";
}

// The words of --only and --skip: each given once or more, each a
// comma-separated list.
std::vector<std::string> list_words(const std::vector<std::string>& given) {
    // Empty items are dropped, so "a,,b" gives a and b, and "--only ," counts as no --only at all.
    // Spaces are kept: "a, b" gives " b", which main then refuses as an unknown test.
    std::vector<std::string> words;
    for (const std::string& list : given) {
        std::istringstream items(list);
        for (std::string item; std::getline(items, item, ',');) {
            if (!item.empty()) words.push_back(item);
        }
    }
    return words;
}

// A seed: decimal digits only, from 0 to 2^64-1.
bool read_seed(const std::string& text, std::uint64_t& seed) {
    // strtoull alone would take leading spaces and a sign, and turn "-1" into 2^64-1, hence the
    // test for digits first. The largest seed, 18446744073709551615, has 20 digits; a longer text
    // is refused even when it only has leading zeros.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good seed. The length test lets 99999999999999999999 through; ERANGE is what stops
    // it.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    seed = value;
    return true;
}

void print_result(const TestResult& result, std::size_t name_width, const std::string& repeat_line) {
    std::string name = result.name;
    // The width is at least the name's own length, so resize only pads and does not cut.
    name.resize(std::max(name_width, name.size()), ' ');
    std::printf("%-8s %s  level %-2d %7s s  %s\n", validate::status_name(result.status), name.c_str(), result.level,
                fixed(result.seconds, 1).c_str(), result.description.c_str());
    if (result.status == TestStatus::SKIPPED) std::printf("         skipped: %s\n", result.skipped_because.c_str());
    // Passed and skipped tests end here; the reasons, the last lines of output and the command
    // that repeats the test are for failed and crashed ones.
    if (result.status != TestStatus::FAILED && result.status != TestStatus::CRASHED) return;
    if (result.status == TestStatus::CRASHED) std::printf("         %s\n", signal_name(result.signal).c_str());
    for (const auto& reason : result.reasons) std::printf("         - %s\n", reason.c_str());
    for (const auto& line : result.last_lines) std::printf("         | %s\n", line.c_str());
    std::printf("         seed %llu: %s\n", static_cast<unsigned long long>(result.seed), repeat_line.c_str());
}

// SIGINT and SIGTERM end the run: the running test's process group is
// killed at once, the rest (sandboxes, orphans) is cleared by the main loop.
void on_interrupt(int signal) {
    // This runs inside a signal handler, so it may only do what is async-signal-safe: store the
    // number and call kill(). The group must be above 0, because kill(0, SIGKILL) would hit this
    // program's own process group.
    validate::interrupting_signal = signal;
    if (validate::running_test_group > 0) kill(-validate::running_test_group, SIGKILL);
}

void handle_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking system call that a signal breaks into can return with EINTR
    // instead of going on. The handler also stays installed after the first signal, so a second
    // Ctrl-C does not end the program in the middle of its clean-up.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Loads the plug-in in the probe, inside a sandbox, without calling its
// entry; empty when it loads, else the loader's reason.
std::string load_error(const std::string& plugin, const validate::RunSettings& settings, const std::string& work) {
    validate::TestContext context(plugin, settings, 0, work + "/load");
    const validate::Sandbox sandbox(context, "load", {});
    const validate::ProgramRun run = sandbox.run({validate::devkit().probe, sandbox.plugin(), "load"}, "probe.txt", 60);
    if (run.signal != 0) return "loading it killed the probe host with " + signal_name(run.signal);
    if (run.timed_out) return "loading it did not end within 60 s";
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
        // object. Whatever else gets printed while the library loads is thus passed over.
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        if (record.value("loaded", false)) return "";
        if (!record.contains("error")) continue;
        // The loader names the copy in the sandbox: the user knows the original.
        std::string reason = record["error"].get<std::string>();
        // The search goes on behind the inserted path. Were it to start again at the same place,
        // an original path that contains the sandbox's path would be replaced without end.
        for (auto at = reason.find(sandbox.plugin()); at != std::string::npos; at = reason.find(sandbox.plugin(), at)) {
            reason.replace(at, sandbox.plugin().size(), plugin);
            at += plugin.size();
        }
        return reason;
    }
    // Reached when no line carried a true "loaded" or an "error"; the first 400 bytes of the
    // output have to serve as the reason.
    return "the probe host said nothing: " + run.output.substr(0, 400);
}

}  // namespace

// Bad usage is refused before the work folder is made, so those exits return directly. Once the
// folder exists, every return must go through finish(), which kills what still runs, removes or
// keeps the folder and writes the reports.
int main(int argc, char** argv) {
    std::string plugin;
    std::string suite = "host";
    validate::RunSettings settings;
    std::string seed_text;
    int repeat = 1;
    std::vector<std::string> only_given;
    std::vector<std::string> skip_given;
    std::string json_path;
    std::string junit_path;
    bool keep = false;

    CLI::App app{description, "tessiva-validate"};
    app.add_option("PLUGIN", plugin, "the plug-in library")->required();
    app.add_option("--suite", suite, "host (default): the host contract; vantaro: also the Vantaro plug-in's own tests")
        ->check(CLI::IsMember({"host", "vantaro"}));
    app.add_option("--strictness", settings.strictness, "1 to 10: which tests run and how hard (default 5)")
        ->check(CLI::Range(1, 10));
    app.add_option("--seed", seed_text, "seed of the random inputs, 0 to 2^64-1 (default: a fresh one)");
    app.add_option("--repeat", repeat,
                   "run each test N times: with the seed S, then S+1, ... where S is --seed (default 1)");
    app.add_option("--only", only_given,
                   "run only these tests (comma-separated, repeatable), whatever their suite and level");
    app.add_option("--skip", skip_given, "leave out these tests (comma-separated, repeatable)");
    app.add_option("--timeout-scale", settings.timeout_scale,
                   "multiply every time limit and bounded wait by X, for a slow machine (default 1)")
        ->check(CLI::Range(0.1, 100.0));
    app.add_option("--json", json_path, "write the results as a JSON report to FILE");
    app.add_option("--junit", junit_path, "write the results as JUnit XML to FILE");
    app.add_flag("--keep", keep, "keep the sandboxes and outputs of the tests (they are removed otherwise)");
    // Built before parsing because --help needs it; the message about an unknown test name prints
    // it again.
    std::string names;
    for (const char* listed_suite : {"host", "vantaro"}) {
        names += std::string("\nTests of the suite ") + listed_suite + ":";
        for (const auto& test : validate::all_tests()) {
            if (validate::suite_name(test.suite) != std::string(listed_suite)) continue;
            names += std::string("\n  ") + test.name + " (level " + std::to_string(test.level) +
                     "): " + test.description;
        }
    }
    app.footer(
        names +
        "\nExit status: 0 nothing failed or crashed; 1 something did, or the plug-in cannot be loaded; 2 bad "
        "usage (also a report that cannot be written); 130, 143 or 129 interrupted by SIGINT, SIGTERM or SIGHUP.");
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would be
    // reported as bad usage with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return EXIT_ALL_PASSED;
    } catch (const CLI::ParseError& failure) {
        std::fprintf(stderr, "tessiva-validate: %s\n", failure.what());
        return EXIT_BAD_USAGE;
    }

    // With 0 the loop over the rounds would run nothing and the summary would count no failure,
    // which would pass for success.
    if (repeat < 1) {
        std::fprintf(stderr,
                     "tessiva-validate: --repeat must be at least 1 (it runs each test that many times), not %d\n",
                     repeat);
        return EXIT_BAD_USAGE;
    }
    std::uint64_t seed = 0;
    if (!seed_text.empty() && !read_seed(seed_text, seed)) {
        std::fprintf(stderr, "tessiva-validate: --seed must be a whole number from 0 to 18446744073709551615, not %s\n",
                     seed_text.c_str());
        return EXIT_BAD_USAGE;
    }
    // The text is tested, not the number, so that an explicit --seed 0 is kept. A fresh seed lies
    // between 0 and 999999 and is printed with the run, which makes the run repeatable.
    if (seed_text.empty()) seed = std::random_device()() % 1000000;
    std::error_code error;
    if (!std::filesystem::is_regular_file(plugin, error) || access(plugin.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tessiva-validate: not a readable file: %s\n", plugin.c_str());
        return EXIT_BAD_USAGE;
    }
    // An absolute path stays valid whatever folder a process works in, and the printed repeat
    // command can be pasted anywhere. The normalizing is on the text alone: /w/a/../x.so becomes
    // /w/x.so without a look at symbolic links.
    plugin = std::filesystem::absolute(plugin).lexically_normal().string();

    const std::vector<std::string> only = list_words(only_given);
    const std::vector<std::string> skip = list_words(skip_given);
    // A misspelt name is an error in both lists: in --skip it would otherwise go unnoticed and the
    // test would run after all.
    std::set<std::string> known;
    for (const auto& test : validate::all_tests()) known.insert(test.name);
    for (const auto* list : {&only, &skip}) {
        for (const std::string& name : *list) {
            if (known.count(name) != 0) continue;
            std::fprintf(stderr, "tessiva-validate: no test is called %s;%s\n", name.c_str(), names.c_str());
            return EXIT_BAD_USAGE;
        }
    }
    // These pointers are used until the last round, so all_tests() must hand out the same lasting
    // objects at each call.
    std::vector<const validate::TestCase*> selected;
    for (const auto& test : validate::all_tests()) {
        // At strictness 5 a host test of level 3 is chosen and one of level 6 is not. Names in
        // --only override suite and level, and --skip overrides --only. Tests run in the order of
        // all_tests(), and a name given twice still runs once.
        const bool in_suite = suite == "vantaro" || test.suite == validate::Suite::HOST;
        const bool chosen = only.empty() ? in_suite && test.level <= settings.strictness
                                         : std::find(only.begin(), only.end(), test.name) != only.end();
        if (chosen && std::find(skip.begin(), skip.end(), test.name) == skip.end()) selected.push_back(&test);
    }
    if (selected.empty()) {
        std::fprintf(stderr, "tessiva-validate: no test is left to run\n");
        return EXIT_BAD_USAGE;
    }
    const std::string missing = validate::devkit_missing();
    if (!missing.empty()) {
        std::fprintf(stderr, "tessiva-validate: the devkit beside this program is incomplete, missing: %s\n",
                     missing.c_str());
        return EXIT_BAD_USAGE;
    }
    // The reports are written at the end: a path that cannot take them is
    // found before the first test.
    for (const auto& [option, path] : {std::pair<const char*, std::string>{"--json", json_path},
                                       std::pair<const char*, std::string>{"--junit", junit_path}}) {
        std::string reason;
        if (!path.empty() && !validate::can_write(path, reason)) {
            std::fprintf(stderr, "tessiva-validate: %s: cannot write %s: %s\n", option, path.c_str(), reason.c_str());
            return EXIT_BAD_USAGE;
        }
    }

    // An empty TMPDIR counts as unset; taken as it is, it would put the work folder directly under
    // the root.
    const char* temporary = std::getenv("TMPDIR");
    const std::string temporary_folder = temporary && *temporary ? temporary : "/tmp";
    // What runs that were killed left behind goes first.
    validate::remove_folders_of_ended_runs(temporary_folder, "tessiva-validate.");
    // mkdtemp writes the chosen name over the six X in place, so the string cannot be const. The
    // name must keep the prefix that remove_folders_of_ended_runs is given above, or a later run
    // would not find the folder of a killed one.
    std::string work = temporary_folder + "/tessiva-validate.XXXXXX";
    if (mkdtemp(work.data()) == nullptr) {
        std::fprintf(stderr, "tessiva-validate: cannot make a work folder in %s\n", temporary_folder.c_str());
        return EXIT_BAD_USAGE;
    }
    // Owned by the process that whoever started the run knows (and may
    // kill): the one outside the run's namespace or subreaper.
    validate::mark_as_owner(work);
    const validate::Containment containment = validate::contain_run();
    // From here on these signals no longer end the program by themselves: the loops below have to
    // look at interrupting_signal, and finish() does the clean-up.
    handle_interrupts();

    validate::RunReport report;
    report.plugin = plugin;
    report.suite = suite;
    report.settings = settings;
    report.seed = seed;
    report.repeat = repeat;
    report.only = only;
    report.skip = skip;
    report.containment = validate::containment_name(containment);
    // Everything is captured by reference, so the reports show what the report holds at the time
    // of the call. Processes are killed before the folder is removed, since a live one could still
    // create files in it.
    auto finish = [&](int status) {
        validate::kill_descendants();
        if (keep) {
            validate::release_ownership(work);
            std::printf("the sandboxes and outputs of the tests are kept in %s\n", work.c_str());
        } else {
            std::filesystem::remove_all(work, error);
        }
        bool written = true;
        if (!json_path.empty()) {
            // Output of a plug-in may hold bytes that are not UTF-8, on which dump() throws by
            // default; with replace they become the replacement character.
            written = validate::write_text(
                          json_path,
                          validate::json_report(report).dump(2, ' ', false, Json::error_handler_t::replace) + "\n") &&
                      written;
        }
        // The call stands before "&& written" so that the JUnit file is attempted even when the
        // JSON report failed.
        if (!junit_path.empty()) written = validate::write_text(junit_path, validate::junit_report(report)) && written;
        if (!written) std::fprintf(stderr, "tessiva-validate: a report could not be written\n");
        std::fflush(stdout);
        // An interrupt outranks both the status and a failed report: SIGINT gives 128 + 2 = 130,
        // SIGTERM 143, SIGHUP 129.
        if (validate::interrupting_signal != 0) return 128 + static_cast<int>(validate::interrupting_signal);
        return written ? status : EXIT_SOMETHING_FAILED;
    };

    std::size_t name_width = 0;
    for (const auto* test : selected) name_width = std::max(name_width, std::strlen(test->name));
    std::printf("tessiva-validate %s: %s\n  suite %s, strictness %d, seed %llu, %zu test%s%s\n", VALIDATE_TOOL_VERSION,
                plugin.c_str(), suite.c_str(), settings.strictness, static_cast<unsigned long long>(seed),
                selected.size(), selected.size() == 1 ? "" : "s",
                repeat > 1 ? (", each " + std::to_string(repeat) + " times").c_str() : "");
    if (containment != validate::Containment::PID_NAMESPACE) {
        std::printf("  note: the run has no pid namespace of its own: %s\n",
                    containment == validate::Containment::SUBREAPER
                        ? "a subreaper holds its processes and kills them when the run ends or is killed"
                        : "its processes are killed when it ends, but a SIGKILL may leave some behind");
    }
    report.plugin_is_macho = macho::is_macho_plugin(plugin);
    if (report.plugin_is_macho) std::printf("  a Mach-O file (the macOS build): the Mach-O runner loads it\n");
    // Into a pipe or file, stdout is buffered in blocks. Flushing shows the heading before the
    // first wait and leaves nothing in the buffer that a forked child could print a second time.
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    report.error = load_error(plugin, settings, work);
    // An interrupt can cut the probe short, and its error then says nothing about the plug-in. It
    // is cleared below, no round starts, and the run ends as interrupted.
    if (!report.error.empty() && validate::interrupting_signal == 0) {
        std::printf("the plug-in cannot be loaded, so no test can run: %s\n", report.error.c_str());
        return finish(EXIT_SOMETHING_FAILED);
    }
    report.error.clear();

    std::string scale;
    // Json writes the shortest text that reads back as the same number, so 2.5 stays 2.5 in the
    // repeat command.
    if (settings.timeout_scale != 1) scale = " --timeout-scale " + Json(settings.timeout_scale).dump();
    // Each round runs all selected tests with one seed: --seed 7 --repeat 3 gives 7, 8 and 9. The
    // sum is unsigned, so after 2^64-1 comes 0.
    for (int round = 0; round < repeat && validate::interrupting_signal == 0; ++round) {
        for (const auto* test : selected) {
            if (validate::interrupting_signal != 0) break;
            const std::uint64_t round_seed = seed + static_cast<std::uint64_t>(round);
            TestResult result = validate::run_test(*test, plugin, settings, round_seed,
                                                   work + "/" + test->name + "-" + std::to_string(round));
            // The handler kills the running test, so its result would look like a crash of the
            // plug-in; it is dropped and not counted.
            if (validate::interrupting_signal != 0) break;
            // The seed is that of this round and --repeat is left out, so a failure in the third
            // round is repeated alone. --suite is not needed because --only ignores it, but
            // strictness also decides how hard a test runs and must be given.
            const std::string repeat_line = "tessiva-validate " + shell_quoted(plugin) + " --strictness " +
                                            std::to_string(settings.strictness) + scale + " --seed " +
                                            std::to_string(round_seed) + " --only " + result.name;
            print_result(result, name_width, repeat_line);
            std::fflush(stdout);
            report.results.push_back(std::move(result));
        }
    }
    // The time includes the loading probe, as the clock was started before it.
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (validate::interrupting_signal != 0) {
        report.interrupted_by = validate::interrupting_signal;
        std::printf("interrupted by %s after %zu of %zu tests; the running test's processes are killed\n",
                    signal_name(validate::interrupting_signal).c_str(), report.results.size(),
                    selected.size() * static_cast<std::size_t>(repeat));
    }
    const validate::Counts counts = validate::count(report.results);
    std::printf("summary: %d passed, %d failed, %d crashed, %d skipped in %s s (suite %s, strictness %d, seed %llu)\n",
                counts.passed, counts.failed, counts.crashed, counts.skipped, fixed(report.seconds, 1).c_str(),
                suite.c_str(), settings.strictness, static_cast<unsigned long long>(seed));
    // Skipped tests do not count against the run: one in which every test was skipped still
    // returns 0.
    const bool clean = counts.failed == 0 && counts.crashed == 0;
    return finish(clean ? EXIT_ALL_PASSED : EXIT_SOMETHING_FAILED);
}
