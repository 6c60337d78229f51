// The executable and live-library searches, and the newest version and
// support folder they share a layout with, over bundles laid out by hand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/installation_layout.h"
#include "renderer/renderer_search.h"
#include "tests/renderer/renderer_test_support.h"

using namespace renderer_test;

namespace {

// The folder constants end in a slash because the found folder is compared as a whole string.
const char* const plain_folder_9 = "/Applications/Vantaro9.app/Contents/MacOS/";
const char* const floating_folder_11 = "/Applications/Vantaro11_floating.app/Contents/MacOS/";

// One layout of bundles with the answers expected from all the searches over it. The executable
// and library searches have their own bounds, since the same layout can satisfy one and not the
// other: plain 10 is found as an executable in 8 to 20 but gives no library in 8 to 9.
struct InstallationCase {
    std::string name;
    // A bare number is a plain bundle and the suffix _floating marks the other kind. The prefix
    // file: puts a regular file where the program folder belongs, which must not count, and link:
    // puts a link there, which must.
    std::vector<std::string> bundles;
    int executable_lower, executable_upper;
    std::string expected_executable;  // under the root; "" for none
    // These bounds limit plain bundles only. A floating bundle is found outside them, as
    // 5_floating is with 8 to 9, and even when the upper bound is below the lower; yet 4_floating
    // and 21_floating are not found.
    int library_lower, library_upper;
    std::string expected_library_folder;  // under the root; "" for none
    // Goes with the folder: -1 whenever the folder is empty.
    int expected_library_version;
    // Can differ from the library version. With plain 9 and floating 11 the library comes from 11,
    // while the newest version stays 9 because a plain bundle is present.
    int expected_newest_version;  // newest_vantaro_version(5, 20)
};

// For the executable the highest version in range wins, and plain wins a tie: 13 beats
// 12_floating, 11_floating beats 9, and 9 beats 9_floating. Only version 6 carries its number in
// the executable's name; 5 has no executable case here.
const InstallationCase installation_cases[] = {
    {"PlainNineFloatingEleven",
     {"9", "11_floating"},
     8,
     20,
     "/Applications/Vantaro11_floating.app/Contents/MacOS/vantaro_floating",
     8,
     9,
     floating_folder_11,
     11,
     9},
    {"PlainAndFloatingOfOneVersion",
     {"9", "9_floating"},
     8,
     20,
     "/Applications/Vantaro9.app/Contents/MacOS/vantaro",
     8,
     9,
     plain_folder_9,
     9,
     9},
    {"OnlyPlainTen", {"10"}, 8, 20, "/Applications/Vantaro10.app/Contents/MacOS/vantaro", 8, 9, "", -1, 10},
    {"PlainSixCarriesItsNumber",
     {"6"},
     5,
     20,
     "/Applications/Vantaro6.app/Contents/MacOS/vantaro6",
     5,
     9,
     "/Applications/Vantaro6.app/Contents/MacOS/",
     6,
     6},
    {"FloatingSixCarriesItsNumber",
     {"6_floating"},
     5,
     20,
     "/Applications/Vantaro6_floating.app/Contents/MacOS/vantaro6_floating",
     8,
     9,
     "/Applications/Vantaro6_floating.app/Contents/MacOS/",
     6,
     6},
    {"PlainSevenHasNoNumber",
     {"7"},
     5,
     20,
     "/Applications/Vantaro7.app/Contents/MacOS/vantaro",
     5,
     9,
     "/Applications/Vantaro7.app/Contents/MacOS/",
     7,
     7},
    {"FloatingFiveBelowTheLibraryRange",
     {"5_floating"},
     8,
     20,
     "",
     8,
     9,
     "/Applications/Vantaro5_floating.app/Contents/MacOS/",
     5,
     5},
    {"NothingInstalled", {}, 8, 20, "", 8, 9, "", -1, -1},
    {"UpperBelowLowerWithPlainOnly", {"9"}, 9, 8, "", 9, 8, "", -1, 9},
    {"UpperBelowLowerStillMakesTheFloatingPass", {"9", "11_floating"}, 9, 8, "", 9, 8, floating_folder_11, 11, 9},
    {"RegularFileInsteadOfProgramFolder",
     {"file:9", "8_floating"},
     8,
     20,
     "/Applications/Vantaro8_floating.app/Contents/MacOS/vantaro_floating",
     8,
     9,
     "/Applications/Vantaro8_floating.app/Contents/MacOS/",
     8,
     8},
    {"LinkedProgramFolderCounts",
     {"link:9"},
     8,
     20,
     "/Applications/Vantaro9.app/Contents/MacOS/vantaro",
     8,
     9,
     plain_folder_9,
     9,
     9},
    {"FloatingNotAbovePlainIsPassedOver",
     {"9", "9_floating", "7_floating"},
     8,
     20,
     "/Applications/Vantaro9.app/Contents/MacOS/vantaro",
     8,
     9,
     plain_folder_9,
     9,
     9},
    {"HighestFloatingAbovePlainWins",
     {"9", "8_floating", "12_floating", "14_floating"},
     8,
     20,
     "/Applications/Vantaro14_floating.app/Contents/MacOS/vantaro_floating",
     8,
     9,
     "/Applications/Vantaro14_floating.app/Contents/MacOS/",
     14,
     9},
    {"HighestVersionWinsForTheExecutable",
     {"8", "13", "12_floating"},
     8,
     20,
     "/Applications/Vantaro13.app/Contents/MacOS/vantaro",
     8,
     9,
     "/Applications/Vantaro12_floating.app/Contents/MacOS/",
     12,
     13},
    {"OutsideEveryRange", {"21", "4", "21_floating", "4_floating"}, 8, 20, "", 8, 9, "", -1, -1},
};

// Lets a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const InstallationCase& test_case, std::ostream* out) { *out << test_case.name; }

class InstallationSearch : public RootedTest, public ::testing::WithParamInterface<InstallationCase> {};

TEST_P(InstallationSearch, FindsTheExpectedBundles) {
    const InstallationCase& test_case = GetParam();
    for (const std::string& bundle : test_case.bundles) root.install(bundle);

    // An empty expectation stays empty and is not put under the root, because a search without a
    // result returns an empty string.
    const std::string expected_executable =
        test_case.expected_executable.empty() ? "" : root.under(test_case.expected_executable);
    EXPECT_EQ(find_vantaro_executable(test_case.executable_lower, test_case.executable_upper), expected_executable);

    const std::string expected_folder =
        test_case.expected_library_folder.empty() ? "" : root.under(test_case.expected_library_folder);
    const LiveLibraryFolder found = find_live_library_folder(test_case.library_lower, test_case.library_upper);
    EXPECT_EQ(found.folder, expected_folder);
    EXPECT_EQ(found.version, test_case.expected_library_version);

    EXPECT_EQ(newest_vantaro_version(5, 20), test_case.expected_newest_version);
    // With nothing installed the version is -1 and goes into the path unchanged, so the expected
    // folder ends in Vantaro-1/.
    EXPECT_EQ(vantaro_support_folder(), root.under("/Library/Application Support/Vantaro" +
                                                   std::to_string(test_case.expected_newest_version) + "/"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallationSearch, ::testing::ValuesIn(installation_cases), CaseName());

using NewestVersion = RootedTest;

TEST_F(NewestVersion, UpperBelowLowerGivesNone) {
    root.install("9");
    EXPECT_EQ(newest_vantaro_version(9, 8), -1);
    // Shows that the bundle is there and that both bounds are inclusive, so the -1 above comes
    // from the empty range alone.
    EXPECT_EQ(newest_vantaro_version(9, 9), 9);
}

// Any plain bundle in range wins over a higher floating one.
TEST_F(NewestVersion, PlainBundleWinsOverHigherFloating) {
    root.install("8");
    root.install("20_floating");
    EXPECT_EQ(newest_vantaro_version(5, 20), 8);
    // The lower bound of 9 shuts out plain 8, and only then does the floating bundle count; 20 is
    // still inside the range.
    EXPECT_EQ(newest_vantaro_version(9, 20), 20);
}

}  // namespace
