/*
 * Turns the results of a run into JSON and JUnit XML text, and writes text to a file. Both reports
 * tally the same results with count and add run_errors for whatever ended the run early; the JSON
 * summary keeps crashes and run errors apart, while the XML adds them into one errors figure. Text
 * that comes from the run goes through xml_text before it enters the XML, and through the JSON
 * library's own quoting otherwise. can_write leaves an existing report intact, so it suits a check
 * before the tests; write_text replaces the content.
 */
#include "devkit/validate/validate_report.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace validate {
namespace {

// Halves go away from zero, so 12.34 gives 12.3 and 0.04 gives 0.
double tenths(double seconds) { return std::round(seconds * 10) / 10; }

// A call that fails leaves its member out, so readers must not count on hostname or system being
// there.
Json machine() {
    Json about = Json::object();
    // The zeroed buffer and the length one short of its size keep a final zero byte even when the
    // host name is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) about["hostname"] = host;
    utsname system{};
    if (uname(&system) == 0) {
        about["system"] = std::string(system.sysname) + " " + system.release + " " + system.machine;
    }
    about["processors"] = sysconf(_SC_NPROCESSORS_ONLN);
    return about;
}

// Text for an XML attribute or element: valid UTF-8 (other bytes become
// U+FFFD), the five special characters escaped, and the control characters
// that XML 1.0 cannot hold left out.
std::string xml_text(const std::string& raw) {
    // The round trip through JSON does the repair: dump replaces malformed bytes, and parse undoes
    // the quotes and escapes that dump added, so valid text comes back unchanged. With dump's
    // default error handler a malformed byte would throw instead.
    const std::string text =
        Json::parse(Json(raw).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
    std::string escaped;
    escaped.reserve(text.size());
    // Going byte by byte is enough, because the bytes of a multi-byte UTF-8 character are 0x80 or
    // higher and cannot match a case below.
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default:
                // Without the cast, a signed char from 0x80 up would be negative, compare as less
                // than 0x20 and lose all non-ASCII text. The break leaves the switch before the
                // character is added.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                escaped += c;
        }
    }
    return escaped;
}

// Three decimals, so 1.23456 becomes 1.235.
std::string seconds_attribute(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The prefix tells the blocks apart when two lists share one element: reasons get "- " and output
// lines "| ". An empty list adds nothing.
std::string joined_lines(const std::vector<std::string>& lines, const char* prefix) {
    std::string text;
    for (const auto& line : lines) text += prefix + line + "\n";
    return text;
}

// Signal 11 on Linux gives SIGSEGV. A number without an abbreviation yields null and is written
// out, as in "signal 40".
std::string signal_text(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// What ended the run before its tests were done: a plug-in that cannot be
// loaded, an interruption.
int run_errors(const RunReport& report) {
    // The result is 0, 1 or 2. junit_report writes one extra test case for each of these, under
    // the same two conditions, so its totals hold only while both places agree.
    return (report.error.empty() ? 0 : 1) + (report.interrupted_by != 0 ? 1 : 0);
}

}  // namespace

// Each status has its own counter, so the four add up to the number of results. junit_report also
// calls this for the results of a single suite.
Counts count(const std::vector<TestResult>& results) {
    Counts counts;
    for (const auto& result : results) {
        switch (result.status) {
            case TestStatus::PASSED: ++counts.passed; break;
            case TestStatus::FAILED: ++counts.failed; break;
            case TestStatus::CRASHED: ++counts.crashed; break;
            case TestStatus::SKIPPED: ++counts.skipped; break;
        }
    }
    return counts;
}

Json json_report(const RunReport& report) {
    const Counts counts = count(report.results);
    // The JSON library makes an object of a braced list only when each element is a pair starting
    // with a string; one entry of another shape would turn the whole list into an array.
    Json json{{"schema_version", REPORT_SCHEMA_VERSION},
              {"tool", "tessiva-validate"},
              {"tool_version", VALIDATE_TOOL_VERSION},
              {"plugin", report.plugin},
              {"plugin_loader", report.plugin_is_macho ? "mach-o runner" : "dlopen"},
              {"suite", report.suite},
              {"strictness", report.settings.strictness},
              {"timeout_scale", report.settings.timeout_scale},
              {"seed", report.seed},
              {"repeat", report.repeat},
              {"machine", machine()},
              {"containment", report.containment},
              {"tests", Json::array()},
              {"summary",
               {{"passed", counts.passed},
                {"failed", counts.failed},
                {"crashed", counts.crashed},
                {"skipped", counts.skipped},
                {"errors", run_errors(report)},
                {"seconds", tenths(report.seconds)}}}};
    // From here on, members appear only when they have something to say, so their absence means no
    // filter, no error or no interruption.
    if (!report.only.empty()) json["only"] = report.only;
    if (!report.skip.empty()) json["skip"] = report.skip;
    if (!report.error.empty()) json["error"] = report.error;
    if (report.interrupted_by != 0) json["interrupted_by"] = signal_text(report.interrupted_by);
    for (const auto& result : report.results) json["tests"].push_back(to_json(result));
    return json;
}

std::string junit_report(const RunReport& report) {
    // One <testsuite> per suite the tests belong to, in the order first met.
    std::vector<std::string> suites;
    // The map sorts by name, which is why suites keeps the order separately. The pointers refer to
    // report.results, which stays unchanged during the call.
    std::map<std::string, std::vector<const TestResult*>> by_suite;
    for (const auto& result : report.results) {
        // This test must come before the next line, where operator[] creates the key; the other
        // way round, suites would stay empty.
        if (by_suite.count(result.suite) == 0) suites.push_back(result.suite);
        by_suite[result.suite].push_back(&result);
    }
    const Counts all = count(report.results);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Ten results with one crash, in a run that was then interrupted, give tests="11" and
    // errors="2".
    xml += "<testsuites name=\"tessiva-validate\" tests=\"" +
           std::to_string(report.results.size() + static_cast<std::size_t>(run_errors(report))) + "\" failures=\"" +
           std::to_string(all.failed) + "\" errors=\"" + std::to_string(all.crashed + run_errors(report)) +
           "\" skipped=\"" + std::to_string(all.skipped) + "\" time=\"" + seconds_attribute(report.seconds) + "\">\n";
    if (!report.error.empty()) {
        // A run that ended before its tests still tells CI why.
        xml += "  <testsuite name=\"tessiva-validate." + xml_text(report.suite) +
               "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n"
               "    <testcase name=\"load\" classname=\"tessiva-validate\" time=\"0\">\n"
               "      <error message=\"" +
               xml_text(report.error) +
               "\" type=\"not loaded\"/>\n"
               "    </testcase>\n  </testsuite>\n";
    }
    if (report.interrupted_by != 0) {
        // A run cut short says so, not only by the tests it is missing.
        const std::string what = "interrupted by " + signal_text(report.interrupted_by) + " after " +
                                 std::to_string(report.results.size()) + " tests";
        // The one test and one error here are those that run_errors added to the totals at the
        // top.
        xml += "  <testsuite name=\"tessiva-validate." + xml_text(report.suite) +
               "\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n"
               "    <testcase name=\"interrupted\" classname=\"tessiva-validate\" time=\"0\">\n"
               "      <error message=\"" +
               xml_text(what) +
               "\" type=\"interrupted\"/>\n"
               "    </testcase>\n  </testsuite>\n";
    }
    for (const std::string& suite : suites) {
        // count takes a vector of results, so the suite's results are copied out from behind their
        // pointers.
        std::vector<TestResult> results;
        double seconds = 0;
        for (const TestResult* result : by_suite[suite]) {
            results.push_back(*result);
            // A suite's time is the sum of its tests, whereas the root element carries the run's
            // own seconds; the two need not match.
            seconds += result->seconds;
        }
        const Counts counts = count(results);
        // Escaped once here and then inserted as it is; escaping it again would turn "&amp;" into
        // "&amp;amp;".
        const std::string classname = "tessiva-validate." + xml_text(suite);
        xml += "  <testsuite name=\"" + classname + "\" tests=\"" + std::to_string(results.size()) + "\" failures=\"" +
               std::to_string(counts.failed) + "\" errors=\"" + std::to_string(counts.crashed) + "\" skipped=\"" +
               std::to_string(counts.skipped) + "\" time=\"" + seconds_attribute(seconds) + "\">\n";
        xml +=
            "    <properties>\n"
            "      <property name=\"plugin\" value=\"" +
            xml_text(report.plugin) +
            "\"/>\n"
            "      <property name=\"strictness\" value=\"" +
            std::to_string(report.settings.strictness) +
            "\"/>\n"
            "      <property name=\"seed\" value=\"" +
            std::to_string(report.seed) +
            "\"/>\n"
            "    </properties>\n";
        for (const TestResult& result : results) {
            xml += "    <testcase name=\"" + xml_text(result.name) + "\" classname=\"" + classname + "\" time=\"" +
                   seconds_attribute(result.seconds) + "\"";
            // The list of reasons may be empty, and front() on an empty vector is undefined.
            const std::string first = result.reasons.empty() ? std::string() : result.reasons.front();
            switch (result.status) {
                // This continue belongs to the for loop: the element is closed already, so the
                // system-out and closing tag after the switch must be skipped. The other cases
                // leave their element open and break to reach them.
                case TestStatus::PASSED: xml += "/>\n"; continue;
                case TestStatus::SKIPPED:
                    xml += ">\n      <skipped message=\"" + xml_text(result.skipped_because) + "\"/>\n";
                    break;
                case TestStatus::FAILED:
                    // The message holds just the first reason; the element's text lists them all,
                    // followed by the last output lines.
                    xml += ">\n      <failure message=\"" + xml_text(first) + "\" type=\"failed\">" +
                           xml_text(joined_lines(result.reasons, "- ") + joined_lines(result.last_lines, "| ")) +
                           "</failure>\n";
                    break;
                case TestStatus::CRASHED:
                    // The signal leads the message, as in "SIGSEGV: the test's own process died".
                    xml += ">\n      <error message=\"" + xml_text(signal_text(result.signal) + ": " + first) +
                           "\" type=\"crashed\">" +
                           xml_text(joined_lines(result.reasons, "- ") + joined_lines(result.last_lines, "| ")) +
                           "</error>\n";
                    break;
            }
            // This is the seed of the whole run, as run_test stores it, not the one derived for
            // the test.
            xml += "      <system-out>" + xml_text("seed " + std::to_string(result.seed) + "\n") + "</system-out>\n";
            xml += "    </testcase>\n";
        }
        xml += "  </testsuite>\n";
    }
    xml += "</testsuites>\n";
    return xml;
}

bool can_write(const std::string& path, std::string& reason) {
    // There is no O_TRUNC here, since a run that stops before writing would otherwise have emptied
    // the previous report.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        // errno is read at once, before another call can change it. On success reason keeps its
        // old value.
        reason = std::strerror(errno);
        return false;
    }
    close(descriptor);
    return true;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so an error such as a full disk may show only now; the state is
    // therefore tested after it. A failed open also leaves the stream in a failed state.
    file.close();
    return static_cast<bool>(file);
}

}  // namespace validate
