// A fresh root folder per test, used as the file-system root of the
// installed renderer layout, with helpers that lay out bundles by hand.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/installation_layout.h"
#include "tests/support/test_cases.h"
#include "tests/support/test_files.h"

namespace renderer_test {

namespace fs = std::filesystem;

using test_files::lines_of;
using test_files::read_file;
using test_files::write_file;

// "HH:MM:SS.mmm", the log's time text in the POSIX locale that tests run in.
inline bool is_time_text(const std::string& text) {
    const std::string shape = "00:00:00.000";
    if (text.size() != shape.size()) return false;
    for (std::size_t index = 0; index < shape.size(); ++index) {
        const bool digit = text[index] >= '0' && text[index] <= '9';
        if (shape[index] == '0' ? !digit : text[index] != shape[index]) return false;
    }
    return true;
}

// The fields of a log line "<source>:<line> - <time> <LEVEL>:  <message>".
struct LogLineParts {
    std::string source, line_number, time, level, message;
};

inline bool parse_log_line(const std::string& line, LogLineParts& parts) {
    const std::size_t colon = line.find(':');
    const std::size_t dash = line.find(" - ", colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || dash == std::string::npos) return false;
    const std::size_t time_start = dash + 3;
    const std::size_t level_start = time_start + 13;
    const std::size_t level_end = line.find(":  ", level_start);
    if (level_end == std::string::npos || line.size() < level_start || line[level_start - 1] != ' ') return false;
    parts = {line.substr(0, colon), line.substr(colon + 1, dash - colon - 1), line.substr(time_start, 12),
             line.substr(level_start, level_end - level_start), line.substr(level_end + 3)};
    return !parts.line_number.empty() && parts.line_number.find_first_not_of("0123456789") == std::string::npos &&
           is_time_text(parts.time);
}

// The line in the log's form with these fields (any line number when
// line_number is empty).
inline ::testing::AssertionResult is_log_line(const std::string& line, const std::string& source,
                                              const std::string& line_number, const std::string& level,
                                              const std::string& message) {
    LogLineParts parts;
    if (!parse_log_line(line, parts)) return ::testing::AssertionFailure() << "not a log line: " << line;
    if (parts.source != source || (!line_number.empty() && parts.line_number != line_number) || parts.level != level ||
        parts.message != message) {
        return ::testing::AssertionFailure()
               << "log line: " << line << "\nexpected: " << source << ":" << (line_number.empty() ? "<n>" : line_number)
               << " - <time> " << level << ":  " << message;
    }
    return ::testing::AssertionSuccess();
}

using test_cases::CaseName;

// A fresh folder used as the file-system root; its path is empty when it
// could not be made.
class TemporaryRoot {
public:
    const std::string& path() const { return folder_.path(); }

    // "9" or "11_floating": the bundle's program folder as a directory.
    // "file:9": a regular file where Contents/MacOS should be.
    // "link:9": Contents/MacOS as a link to a directory elsewhere.
    void install(const std::string& bundle) {
        std::string kind;
        std::string version_text = bundle;
        if (const auto colon = bundle.find(':'); colon != std::string::npos) {
            kind = bundle.substr(0, colon);
            version_text = bundle.substr(colon + 1);
        }
        const bool floating = version_text.find("_floating") != std::string::npos;
        const int version = std::stoi(version_text);
        std::string folder = vantaro_program_folder(floating ? BundleVariant::FLOATING : BundleVariant::PLAIN, version);
        folder.pop_back();  // no trailing "/"
        fs::create_directories(fs::path(folder).parent_path());
        if (kind == "file") {
            write_file(folder, "not a folder");
        } else if (kind == "link") {
            const std::string target = path() + "/elsewhere/" + version_text;
            fs::create_directories(target);
            fs::create_directory_symlink(target, folder);
        } else {
            fs::create_directories(folder);
        }
    }

    // The installed layout's absolute path under this root.
    std::string under(const std::string& installed_path) const { return path() + installed_path; }

private:
    test_files::TemporaryFolder folder_;
};

// Points the installed layout at a fresh root for the test's lifetime.
class RootedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        set_filesystem_root_prefix(root.path());
    }
    void TearDown() override { set_filesystem_root_prefix(""); }

    TemporaryRoot root;
};

}  // namespace renderer_test
