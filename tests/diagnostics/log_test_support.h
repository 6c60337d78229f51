// A renderer installation with its support folder, for tests that write
// the log.
#pragma once

#include <regex>
#include <string>

#include "diagnostics/file_log.h"
#include "tests/renderer/renderer_test_support.h"

namespace log_test {

// "HH:MM:SS.mmm" in the POSIX locale that tests run in.
inline const std::string time_pattern = R"(\d\d:\d\d:\d\d\.\d\d\d)";

class InstalledLogTest : public renderer_test::RootedTest {
protected:
    void SetUp() override {
        RootedTest::SetUp();
        root.install("9");
        renderer_test::fs::create_directories(support_folder());
    }

    std::string support_folder() const { return root.under("/Library/Application Support/Vantaro9/"); }
    std::string log_path() const { return join_path(support_folder(), "sceneapi.log"); }
    std::string log_text() const { return renderer_test::read_file(log_path()); }
};

}  // namespace log_test
