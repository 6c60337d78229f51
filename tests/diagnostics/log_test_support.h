// A renderer installation with its support folder, for tests that write
// the log.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/file_log.h"
#include "diagnostics/join_path.h"
#include "renderer/installation_layout.h"
#include "tests/renderer/renderer_test_support.h"

namespace log_test {

using renderer_test::is_log_line;
using renderer_test::lines_of;

// The text is exactly these lines, each ended by a line feed.
inline std::vector<std::string> whole_lines(const std::string& text) {
    if (!text.empty() && text.back() != '\n') return {"<text without a final line feed>"};
    return lines_of(text);
}

class InstalledLogTest : public renderer_test::RootedTest {
protected:
    void SetUp() override {
        RootedTest::SetUp();
        set_log_folder_source(vantaro_support_folder);
        root.install("9");
        renderer_test::fs::create_directories(support_folder());
    }

    std::string support_folder() const { return root.under("/Library/Application Support/Vantaro9/"); }
    std::string log_path() const { return join_path(support_folder(), "sceneapi.log"); }
    std::string log_text() const { return renderer_test::read_file(log_path()); }
};

}  // namespace log_test
