// The entry and its host-version gate.
#include <cctype>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/plugin_entry.h"
#include "tests/shell/shell_test_support.h"

namespace {

using shell_test::call_names;
using shell_test::calls_named;
using shell_test::Json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;

struct GateCase {
    const char* what;
    std::string host_text;
    float version;
    bool accepted;
};

std::string text_with_version(const std::string& version) { return host_standin::default_host_text(version); }

// A text that yields no number reads as 8.0, which lies below the accepted range, so a missing
// key, "beta", "nan" and an empty text are refused like a real 8.0 host.
std::vector<GateCase> gate_cases() {
    // One digit after the dot is kept: "9.09" reads as 9.0 and is refused, while "2019.10.3" reads
    // as 2019.1. The value starts three characters after the word version, so a text that ends
    // before that point has no number. Both bounds belong to the range: 9.1 and the largest finite
    // float pass, the infinity from "1e39" does not.
    return {
        {"the usual host", text_with_version("2019.1.4"), 2019.1f, true},
        {"exactly the lowest bound", text_with_version("9.1"), 9.1f, true},
        {"two parts", text_with_version("2019.1"), 2019.1f, true},
        {"just below the range", text_with_version("9.0"), 9.0f, false},
        {"the old host", text_with_version("8.0"), 8.0f, false},
        {"one digit after the dot counts", text_with_version("9.09"), 9.0f, false},
        {"two digits after the dot read as one", text_with_version("2019.10.3"), 2019.1f, true},
        {"no dot: the leading number of the rest", text_with_version("2020"), 2020.0f, true},
        {"the largest finite value", text_with_version("340282346638528859811704183484516925440"), 3.40282347e38f,
         true},
        {"too large to be finite", text_with_version("1e39"), HUGE_VALF, false},
        {"leading white space skipped", "{\"version\":\" 9.1\"}", 9.1f, true},
        {"no version key", "{\"application\":\"Tessiva\",\"build\":\"2019.1.4\"}", 8.0f, false},
        {"only the first key counts (refused)", "{\"version\":\"9.0\",\"x\":{\"version\":\"2019.1.4\"}}", 9.0f, false},
        {"only the first key counts (accepted)", "{\"version\":\"2019.1.4\",\"x\":{\"version\":\"8.0\"}}", 2019.1f,
         true},
        {"key inside a longer name counts", "{\"app_version\":\"2019.1.4\"}", 2019.1f, true},
        {"key is case-sensitive", "{\"Version\":\"2019.1.4\"}", 8.0f, false},
        {"key at the very end", "{\"application\":\"Tessiva\",\"version", 8.0f, false},
        {"key and its three characters at the end", "{\"version\":\"", 8.0f, false},
        {"value cut by the end of the text", "{\"version\":\"9.1", 9.1f, true},
        {"dot as the last character", "{\"version\":\"9.", 9.0f, false},
        {"no number after the key", text_with_version("beta"), 8.0f, false},
        {"nan is no version", text_with_version("nan"), 8.0f, false},
        {"empty host text", "", 8.0f, false},
    };
}

// GoogleTest finds this overload by argument lookup and prints the row's description in a failure
// instead of its raw bytes.
void PrintTo(const GateCase& gate, std::ostream* out) { *out << gate.what << ": " << gate.host_text; }

class GateTest : public shell_test::ShellTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, ReadsTheVersionAndAppliesTheRange) {
    const GateCase& gate = GetParam();
    // The comparison is exact, because a result one float step below 9.1f would already fall out
    // of the range.
    EXPECT_EQ(host_version_from_text(gate.host_text), gate.version);

    host_standin::Settings settings;
    settings.host_text = gate.host_text;
    // The gate asks the host for the text itself, so the row's text has to be in place before
    // check_host_version runs.
    reset_host(settings);
    EXPECT_EQ(check_host_version(), gate.accepted);
    // Refused rows are checked as well: the string handle must be given back whatever the verdict
    // is.
    EXPECT_EQ(host_standin::open_string_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostTexts, GateTest, ::testing::ValuesIn(gate_cases()),
                         [](const ::testing::TestParamInfo<GateCase>& gate) {
                             // GoogleTest accepts letters, digits and underscores in a test name,
                             // so "no dot: the" becomes "no_dot__the". Two descriptions that
                             // differ just in punctuation would collide.
                             std::string name;
                             for (const char character : std::string(gate.param.what)) {
                                 // The cast matters for bytes above 127, since isalnum is
                                 // undefined for negative values.
                                 name += std::isalnum(static_cast<unsigned char>(character)) ? character : '_';
                             }
                             return name;
                         });

TEST(HostVersionRanges, HoldTheTwoBuildsOfThePlugin) {
    const auto ranges = host_version_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    // FLT_MIN is the smallest positive normal float, not the most negative one, so zero lies
    // outside this range. Versions between 8.0 and 9.1, such as 9.0, belong to neither build.
    EXPECT_EQ(ranges.at("8_0"), HostVersionRange(FLT_MIN, 8.0f));
    EXPECT_EQ(ranges.at("2019_1"), HostVersionRange(9.1f, FLT_MAX));
    EXPECT_STREQ(plugin_build_key, "2019_1");
}

using EntryTest = shell_test::ShellTest;

TEST_F(EntryTest, AcceptedHostGetsIdentifierNameAndBothCommandsInOrder) {
    EXPECT_EQ(TzApiPluginInit(), 1);
    // The first four calls fetch the host text and release its handle; registration starts after
    // the version has been accepted.
    const std::vector<std::string> expected = {
        host_call::TzApiStringCreate,    host_call::TzApiHostApplicationGet, host_call::TzApiStringGet,
        host_call::TzApiStringRelease,   host_call::TzApiIdentifierSet,      host_call::TzApiPluginNameSet,
        host_call::TzApiMenuFunctionAdd, host_call::TzApiMenuFunctionAdd,    host_call::TzApiMenuFunctionReloadAdd,
    };
    EXPECT_EQ(call_names(), expected);
    EXPECT_EQ(calls_named(host_call::TzApiIdentifierSet).at(0)[field::identifier],
              PluginSettings::instance().identifier());
    EXPECT_EQ(calls_named(host_call::TzApiPluginNameSet).at(0)[field::name], "Vantaro");

    const auto commands = host_standin::menu_commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].label, "Render to Vantaro");
    // Both commands share one callback object, so the id is what tells them apart when the menu is
    // dispatched.
    EXPECT_EQ(commands[0].callback_id, 0);
    EXPECT_EQ(commands[0].callback, &menu_callback);
    EXPECT_EQ(commands[1].label, "Settings");
    EXPECT_EQ(commands[1].callback_id, 1);
    EXPECT_EQ(commands[1].callback, &menu_callback);
    EXPECT_EQ(host_standin::open_string_handles(), 0);
}

TEST_F(EntryTest, RefusedHostGetsNothingButTheVersionQuestion) {
    // One text holds a version below the range, the other has no version key and falls back to
    // 8.0.
    for (const std::string& host_text : {text_with_version("9.0"), std::string("{\"application\":\"Tessiva\"}")}) {
        host_standin::Settings settings;
        settings.host_text = host_text;
        reset_host(settings);
        EXPECT_EQ(TzApiPluginInit(), 0) << host_text;
        // The release belongs to the refused path too; no identifier, name or menu call may follow
        // it.
        const std::vector<std::string> expected = {host_call::TzApiStringCreate, host_call::TzApiHostApplicationGet,
                                                   host_call::TzApiStringGet, host_call::TzApiStringRelease};
        EXPECT_EQ(call_names(), expected) << host_text;
        EXPECT_TRUE(host_standin::menu_commands().empty());
    }
}

// A locale whose decimal mark is a comma: an installed one, else one built
// into the test's own folder from the system's locale sources. Empty when
// neither is possible.
std::string comma_decimal_locale() {
    const auto has_comma = [](const char* name) {
        if (!std::setlocale(LC_NUMERIC, name)) return false;
        // The comparison is finished before the next setlocale call, which may overwrite what
        // localeconv points to.
        const bool comma = std::string(std::localeconv()->decimal_point) == ",";
        std::setlocale(LC_NUMERIC, "C");
        return comma;
    };
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "es_ES.UTF-8"}) {
        if (has_comma(name)) return name;
    }
    const std::string folder = shell_test::ShellEnvironment::top() + "/locales";
    const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    shell_test::fs::create_directories(folder);
    // A non-zero exit of localedef is not enough to give up: the locale still counts when its
    // LC_NUMERIC file was written.
    if (std::system(command.c_str()) != 0 && !shell_test::file_exists(folder + "/de_DE.UTF-8/LC_NUMERIC")) return "";
    // LOCPATH must be set before the probe and stays set on success, because the caller's own
    // setlocale needs it to find the built locale.
    setenv("LOCPATH", folder.c_str(), 1);
    if (has_comma("de_DE.UTF-8")) return "de_DE.UTF-8";
    unsetenv("LOCPATH");
    return "";
}

TEST_F(EntryTest, ReadsTheVersionWithADotUnderACommaDecimalLocale) {
    const std::string locale = comma_decimal_locale();
    if (locale.empty()) GTEST_SKIP() << "no locale with a decimal comma can be installed here";
    ASSERT_TRUE(std::setlocale(LC_ALL, locale.c_str()));
    // Under this locale the C library itself stops at the dot.
    EXPECT_EQ(std::strtof("9.1", nullptr), 9.0f);

    EXPECT_EQ(host_version_from_text(text_with_version("9.1")), 9.1f);
    // The comma ends the number even where the locale uses it as the decimal mark, so "9,5" gives
    // 9.0 and not 9.5.
    EXPECT_EQ(host_version_from_text(text_with_version("9,5")), 9.0f);
    host_standin::Settings settings;
    settings.host_text = text_with_version("9.1");
    reset_host(settings);
    EXPECT_EQ(TzApiPluginInit(), 1);
    // The checks above do not end the test when they fail, so the locale is still restored for
    // later tests.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
