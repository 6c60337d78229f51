// The shipped plug-in defines exactly one dynamic symbol: its entry.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

TEST(PluginSymbolTable, DefinesOnlyTheEntryFunction) {
    const std::string output = e2e::build_dir() + "/tests/e2e/plugin-symbols.txt";
    ASSERT_EQ(e2e::run_program({"/usr/bin/nm", "-D", "--defined-only", e2e::plugin_path()}, output), 0)
        << e2e::read_file(output);

    // Lines of nm: address, type letter, name.
    std::vector<std::string> defined;
    std::istringstream lines(e2e::read_file(output));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, type, name;
        if (words >> address >> type >> name) defined.push_back(type + " " + name);
    }
    EXPECT_EQ(defined, std::vector<std::string>{"T TzApiPluginInit"});
}

}  // namespace
