// The renderer's VT9Settings.xml, read by the pass that stops once the
// default textures folder is decided: what TinyXML's tree gives in every
// corner of its reading, at any size, in any window of the reading.
#include "settings/renderer_settings_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include "settings/plugin_settings.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/fresh_settings.h"

namespace {

using namespace settings_test;

// TinyXML's own answer for a file's text (no CR, no NUL), parsed from a
// buffer that ends in four more NULs, as the loader's buffer would hold a
// character cut off at the end.
std::string tinyxml_folder(const std::string& text) {
    TiXmlDocument document;
    document.Parse((text + std::string(4, '\0')).c_str());
    return default_textures_folder_in(document);
}

const std::string tail = "</textures_default></folders></s>";

struct FolderCase {
    const char* name;
    std::string text;
    std::string expected;
    friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

const FolderCase folder_cases[] = {
    {"textures_default", "<s><folders><textures_default>/t" + tail, "/t/Tessiva"},
    {"resource_root_folder", "<s><folders><resource_root_folder>/r</resource_root_folder></folders></s>",
     "/r/Textures/Tessiva"},
    {"textures_default_after_resource_root",
     "<s><folders><resource_root_folder>/r</resource_root_folder><x/><textures_default>/t" + tail, "/t/Tessiva"},
    {"first_resource_root_counts",
     "<s><folders><resource_root_folder/><resource_root_folder>/r</resource_root_folder></folders></s>", ""},
    {"empty_textures_default_hides_resource_root",
     "<s><folders><textures_default></textures_default><resource_root_folder>/r</resource_root_folder>"
     "</folders></s>",
     ""},
    // folders is the first child node of that name, whatever its kind.
    {"folders_as_text_first", "<s> folders <folders><textures_default>/t" + tail, ""},
    {"folders_as_comment_first", "<s><!--folders--><folders><textures_default>/t" + tail, ""},
    {"folders_as_cdata_first", "<s><![CDATA[folders]]><folders><textures_default>/t" + tail, ""},
    {"folders_by_reference_first", "<s>&#102;olders<folders><textures_default>/t" + tail, ""},
    {"folders_cut_by_a_nul_reference", "<s>folders&#0;more<folders><textures_default>/t" + tail, ""},
    {"longer_text_is_no_folders", "<s>folders x<folders><textures_default>/t" + tail, "/t/Tessiva"},
    {"comment_with_more_is_no_folders", "<s><!--folders---><folders><textures_default>/t" + tail, "/t/Tessiva"},
    {"unknown_node_is_no_folders", "<s><!folders><folders><textures_default>/t" + tail, "/t/Tessiva"},
    {"empty_folders_first", "<s><folders/><folders><textures_default>/t" + tail, ""},
    {"folders_below_another_child", "<s><x><folders><textures_default>/t" + tail + "</x></s>", ""},
    // The first child node's Value, whatever its kind.
    {"first_child_an_element", "<s><folders><textures_default><sub/>/t" + tail, "sub/Tessiva"},
    {"first_child_a_comment", "<s><folders><textures_default><!-- c -->/t" + tail, " c /Tessiva"},
    {"first_child_cdata_kept_as_is", "<s><folders><textures_default><![CDATA[  /a  b ]]>" + tail, "  /a  b /Tessiva"},
    {"first_child_a_declaration", "<s><folders><textures_default><?xml version='1.0'?>/t" + tail, "/Tessiva"},
    {"first_child_an_unknown_node", "<s><folders><textures_default><!x y>/t" + tail, "!x y/Tessiva"},
    {"blank_text_is_no_child", "<s><folders><textures_default>&#32;&#9;<sub/>" + tail, "sub/Tessiva"},
    {"white_space_condensed", "<s><folders><textures_default>  /a   b \n\t c  " + tail, "/a b c/Tessiva"},
    {"references_decoded", "<s><folders><textures_default>/a&amp;b&lt;&#x41;&#66;" + tail, "/a&b<AB/Tessiva"},
    {"unknown_reference_loses_its_ampersand", "<s><folders><textures_default>/a&bogus;b" + tail, "/abogus;b/Tessiva"},
    {"nul_reference_cuts_the_value", "<s><folders><textures_default>/a&#0;b" + tail, "/a/Tessiva"},
    // An error later never takes back what TinyXML built before it.
    {"error_after_the_folder", "<s><folders><textures_default>/t" + tail + "&#xZZ;", "/t/Tessiva"},
    {"broken_reference_ends_the_text", "<s><folders><textures_default>/a&#xZZ;b" + tail, "/a/Tessiva"},
    {"text_running_to_the_end", "<s><folders><textures_default>/t", "/t/Tessiva"},
    {"resource_root_before_an_error",
     "<s><folders><resource_root_folder>/r</resource_root_folder><x a='1' a='2'><textures_default>/t" + tail,
     "/r/Textures/Tessiva"},
    {"start_tag_cut_by_the_end", "<s><folders><textures_default", ""},
    {"repeated_attribute_on_the_root", "<s a='1' a='2'><folders><textures_default>/t" + tail, ""},
    {"root_closed_before_folders", "<s/><folders><textures_default>/t" + tail, ""},
    {"no_root", "<!-- only a comment -->", ""},
    // Read as UTF-8 after a byte-order mark: TinyXML skips one before an
    // element's name too, and steps over a character cut off at the end.
    {"utf8_mark_before_a_name",
     "\xEF\xBB\xBF<s><\xEF\xBB\xBF"
     "folders><textures_default>/t" +
         tail,
     "/t/Tessiva"},
    {"utf8_value", "\xEF\xBB\xBF<s><folders><textures_default>/\xC3\x9C" + tail, "/\xC3\x9C/Tessiva"},
    {"utf8_lead_byte_at_the_end", "\xEF\xBB\xBF<s><folders><textures_default>/a\xF0", "/a\xF0/Tessiva"},
    {"legacy_mark_before_a_name",
     "<s><\xEF\xBB\xBF"
     "folders><textures_default>/t" +
         tail,
     ""},
};

class RendererFolderCases : public SandboxTest, public ::testing::WithParamInterface<FolderCase> {
protected:
    std::string settings_path() const { return support_folder(9) + "/VT9Settings.xml"; }
};

// Each case is TinyXML's answer (checked here too), from the settings object
// and read in windows of a few bytes, whose ends fall everywhere in it.
TEST_P(RendererFolderCases, AreWhatTinyXmlBuilds) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(tinyxml_folder(c.text), c.expected) << "the case's own expectation";
    install_renderer(9, c.text);
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), c.expected);
    for (const std::size_t window : {1, 2, 3, 5, 8, 13, 17}) {
        for (const std::size_t growth : {2, 3}) {
            EXPECT_EQ(default_textures_folder_of_file(settings_path(), {window, growth, 1 << 20}), c.expected)
                << "windows from " << window << " growing " << growth << "-fold";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererFolderCases, ::testing::ValuesIn(folder_cases), CaseName());

class RendererSettingsText : public SandboxTest {
protected:
    std::string settings_path() const { return support_folder(9) + "/VT9Settings.xml"; }
    std::string folder_of(const std::string& text) {
        install_renderer(9, text);
        return fresh_plugin_settings().default_textures_folder();
    }
};

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t copy = 0; copy < count; ++copy) text += piece;
    return text;
}

// Files far beyond any size that TinyXML's work would have to be guarded
// against give their folder, wherever it stands.
TEST_F(RendererSettingsText, OfAnySizeGiveTheirFolder) {
    const std::string folders = "<folders><textures_default>/t</textures_default></folders>";
    const std::string entry = "<entry key=\"renderer.some.setting\" value=\"some value\"/>";
    const std::string long_value = "/" + std::string(70000, 'v');
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"1100_elements", "<s>" + repeated("<e/>", 1100) + folders + "</s>", "/t/Tessiva"},
        {"400_entries_before_folders", "<s>" + repeated(entry, 400) + folders + "</s>", "/t/Tessiva"},
        {"300_KiB_in_7_elements", "<s><a>" + std::string(300 * 1024, 'x') + "</a>" + folders + "</s>", "/t/Tessiva"},
        {"400000_entries_after_folders", "<s>" + folders + repeated(entry, 400000) + "</s>", "/t/Tessiva"},
        {"400000_elements_before_folders", "<s>" + repeated("<e/>", 400000) + folders + "</s>", "/t/Tessiva"},
        {"folders_after_200000_levels", "<s>" + nested_elements(200000) + folders + "</s>", "/t/Tessiva"},
        {"200000_unclosed_levels_after_folders", "<s>" + folders + nested_elements(200000).substr(0, 600000),
         "/t/Tessiva"},
        {"value_across_the_first_window",
         "<s><folders><textures_default>" + long_value + "</textures_default></folders></s>", long_value + "/Tessiva"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_of(c.text), c.expected);
    }
}

// The text is what TinyXML's loader makes of the bytes: CR LF and a lone CR
// read as LF (CDATA keeps them as they are), a NUL ends it; read a byte at a
// time, a CR LF is split between two reads.
TEST_F(RendererSettingsText, IsTheFileLoadersText) {
    std::string line_ends;
    std::string read_as;
    for (int line = 0; line < 100; ++line) {
        line_ends += line % 3 == 0 ? "\r" : "\r\n";
        read_as += '\n';
    }
    install_renderer(9, "<s>\r\n<folders>\r<textures_default><![CDATA[/a" + line_ends + "b]]>" + tail);
    const std::string expected = "/a" + read_as + "b/Tessiva";
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), expected);
    for (const std::size_t window : {1, 2, 3}) {
        EXPECT_EQ(default_textures_folder_of_file(settings_path(), {window, 2, 1 << 20}), expected);
    }
    install_renderer(9, std::string("<s><folders><textures_default>/a\0b", 34) + tail);
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), "/a/Tessiva");
}

// With TinyXML's white-space condensing turned off the reader cannot follow
// it, and TinyXML may parse only a text whose cost the same reader counts
// within the settings bounds: the file reads as absent.
TEST_F(RendererSettingsText, WhereTheReaderCannotFollowTinyXmlItReadsAsAbsent) {
    install_renderer(9, "<s><folders><textures_default>  /a  b  " + tail);
    TiXmlBase::SetCondenseWhiteSpace(false);
    const std::string folder = fresh_plugin_settings().default_textures_folder();
    TiXmlBase::SetCondenseWhiteSpace(true);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), "/a b/Tessiva");
}

// A sparse file ends, as TinyXML's loader reads it, at the first byte of
// its hole: the reading stops there.
TEST_F(RendererSettingsText, SparseGigabyteFileEndsAtItsHole) {
    install_renderer(9, "<s><folders><resource_root_folder>/r</resource_root_folder></folders>");
    fs::resize_file(settings_path(), std::uintmax_t{1} << 30);
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), "/r/Textures/Tessiva");
}

// Past the limit a file reads as if it ended there; within it, the folder
// at its end counts.
TEST_F(RendererSettingsText, PastTheLimitReadsAsItsStart) {
    const std::string start = "<s><folders><resource_root_folder>/r</resource_root_folder>";
    const std::string textures = "<textures_default>/t</textures_default></folders></s>";
    const std::size_t limit = 4096;
    const std::string filler = "<!--" + std::string(limit - start.size() - 7, 'x') + "-->";
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"textures_default_past_the_limit", start + filler + textures, "/r/Textures/Tessiva"},
        {"textures_default_cut_by_the_limit", start + filler.substr(0, filler.size() - 1) + textures,
         "/r/Textures/Tessiva"},
        {"textures_default_within_the_limit", start + "<!---->" + textures + std::string(limit, ' '), "/t/Tessiva"},
        {"whole_file_within_the_limit", start + textures, "/t/Tessiva"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(settings_path(), c.text);
        EXPECT_EQ(default_textures_folder_of_file(settings_path(), {64, 4, limit}), c.expected);
    }
}

}  // namespace
