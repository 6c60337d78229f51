// The nesting measure taken before a scene is parsed: exact on the usual
// constructs, never below the tree that TinyXML builds from the same text.
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/import_confirmation.h"
#include "renderer/xml_nesting_depth.h"
#include "tests/renderer/renderer_test_support.h"

namespace {

// Depth of the element tree that TinyXML builds (the outermost element
// counting 1), walked without recursion.
int parsed_element_depth(const std::string& text) {
    std::string padded_text = text;
    padded_text.append(4, '\0');
    TiXmlDocument document;
    document.Parse(padded_text.c_str());
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        pending.emplace_back(node, 1);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->ToElement() == nullptr) continue;
        if (depth > deepest) deepest = depth;
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

std::string nested(int depth, const std::string& inner = "") {
    std::string text;
    for (int level = 0; level < depth; ++level) text += "<e>";
    text += inner;
    for (int level = 0; level < depth; ++level) text += "</e>";
    return text;
}

struct DepthCase {
    std::string name;
    std::string text;
    int depth;
};

const DepthCase depth_cases[] = {
    {"Empty", "", 0},
    {"TextOnly", "plain words", 0},
    {"OneEmptyElement", "<a/>", 1},
    {"SelfClosingWithSpace", "<a><b /></a>", 2},
    {"Siblings", "<a><b/><b></b><b><c/></b></a>", 3},
    {"CommentHidesTags", "<a><!-- <b><c><d> --></a>", 1},
    {"CdataHidesTags", "<a><![CDATA[<b><c>]]></a>", 1},
    {"ProcessingInstructionEndsAtFirstBracket", "<a><?pi <b> ?></a>", 1},
    {"QuotedValuesHideBrackets", "<a x='/>' y=\"<b>\"><c/></a>", 2},
    {"QuotedValueHidesEndTag", "<a x=\"</a>\"><b/></a>", 2},
    {"DoctypeBeforeRoot", "<!DOCTYPE a><a><b/></a>", 2},
    {"DeclarationWithQuotedBracket", "<?xml version=\"1>0\"?><a><b/></a>", 2},
    {"UnclosedCountsWhatWasOpened", "<a><b><c>", 3},
    {"WrongEndTagStopsTheParse", "<a><b></a><c><d><e/></d></c>", 2},
    {"EndTagWithSpaceBeforeBracket", "<a><b></b ><c><d/></c></a>", 3},
    {"TopLevelElementsEachFromOne", "<a><b/></a><a><b><c/></b></a>", 3},
    {"TextBetweenElements", "<a> x <b> y <c/> z </b> w </a>", 3},
    {"UnderscoreAndNonAsciiNames", "<_a><\xC3\xA9l><x.y-z:w/></\xC3\xA9l></_a>", 3},
};

void PrintTo(const DepthCase& test_case, std::ostream* out) { *out << test_case.name; }

class NestingDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(NestingDepth, MatchesTheParsedTree) {
    EXPECT_EQ(xml_nesting_depth(GetParam().text.c_str(), 1000), GetParam().depth);
    EXPECT_EQ(parsed_element_depth(GetParam().text), GetParam().depth);
}

INSTANTIATE_TEST_SUITE_P(Texts, NestingDepth, ::testing::ValuesIn(depth_cases), renderer_test::CaseName());

TEST(NestingDepthLimit, StopsAboveTheLimit) {
    EXPECT_EQ(xml_nesting_depth(nested(256).c_str(), 256), 256);
    EXPECT_EQ(xml_nesting_depth(nested(257).c_str(), 256), 257);
    EXPECT_EQ(xml_nesting_depth(nested(100000).c_str(), 256), 257);
    EXPECT_EQ(xml_nesting_depth(nullptr, 256), 0);
}

// In UTF-8 (here from the declaration) TinyXML steps over the two bytes
// after a three-byte lead, "</" included: every <e> below nests in the one
// before, although a byte-wise reading closes each at once.
TEST(NestingDepthLimit, FollowsTinyXmlOverMultiByteCharacters) {
    std::string text = "<?xml version=\"1.0\"?><r>";
    for (int level = 0; level < 300; ++level) text += "<e>\xE3</e>";
    EXPECT_GT(parsed_element_depth(text), 256);
    EXPECT_EQ(xml_nesting_depth(text.c_str(), 256), 257);

    // The same text read as single bytes (a declaration naming another
    // encoding) nests two levels.
    std::string single_byte = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>";
    for (int level = 0; level < 300; ++level) single_byte += "<e>\xE3</e>";
    EXPECT_EQ(parsed_element_depth(single_byte), 2);
    EXPECT_GE(xml_nesting_depth(single_byte.c_str(), 256), 2);
}

// A byte-order mark switches TinyXML to UTF-8 from the first byte.
TEST(NestingDepthLimit, ByteOrderMarkMeansUtf8) {
    std::string text = "\xEF\xBB\xBF<r>";
    for (int level = 0; level < 300; ++level) text += "<e>\xE3</e>";
    EXPECT_GT(parsed_element_depth(text), 256);
    EXPECT_EQ(xml_nesting_depth(text.c_str(), 256), 257);
}

// Random texts of the pieces that change how TinyXML reads what follows:
// the measure is never below the depth of the tree that TinyXML builds.
TEST(NestingDepthProperty, NeverBelowTheParsedTreeOnRandomTexts) {
    const std::vector<std::string> pieces = {
        "<a>", "</a>", "<b x='1'>", "</b>", "<c/>", "<a ", ">", "/>", "</", "<", "'", "\"", "=", " ", "\n", "a", "b",
        "<!--", "-->", "<![CDATA[", "]]>", "<?pi ", "?>", "<?xml version='1.0'?>", "<?xml encoding='latin1'?>",
        "<?xml version=\"", "<!DOCTYPE r [", "]>", "\xE3", "\xC3", "\xF0", "\xEF\xBB\xBF", "&#x41;", "&amp;", "&#",
        ";", "< a>", "<_>", "y=\"v\"", "\xC3\xA9"};
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> piece_index(0, pieces.size() - 1);
    std::uniform_int_distribution<int> piece_count(1, 40);
    for (int sample = 0; sample < 30000; ++sample) {
        std::string text;
        for (int count = piece_count(random); count > 0; --count) text += pieces[piece_index(random)];
        const int parsed = parsed_element_depth(text);
        ASSERT_GE(xml_nesting_depth(text.c_str(), 1000), parsed) << "text: " << text;
    }
}

// Random well-formed scenes: the measure is exact.
TEST(NestingDepthProperty, ExactOnRandomWellFormedTexts) {
    std::mt19937 random(7);
    const std::vector<std::string> fillers = {"",
                                              " text ",
                                              "<!-- <x><y> -->",
                                              "<![CDATA[</e><x>]]>",
                                              "<?pi data?>",
                                              "<leaf a=\"&lt;x&gt;\" b='/>'/>",
                                              "&amp; \xC3\xA9 "};
    std::uniform_int_distribution<std::size_t> filler_index(0, fillers.size() - 1);
    std::uniform_int_distribution<int> step(0, 2);
    for (int sample = 0; sample < 2000; ++sample) {
        std::string text = sample % 2 == 0 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "";
        int depth = 0;
        int deepest = 0;
        std::vector<std::string> open;
        for (int move = 0; move < 60; ++move) {
            if (!open.empty()) {  // no text outside the root
                const std::string& filler = fillers[filler_index(random)];
                text += filler;
                if (filler.find("<leaf") != std::string::npos) deepest = std::max(deepest, depth + 1);
            }
            if (step(random) != 0 || open.empty()) {
                const std::string name = "e" + std::to_string(depth);
                text += "<" + name + " k=\"v>\">";
                open.push_back(name);
                deepest = std::max(deepest, ++depth);
            } else {
                text += "</" + open.back() + ">";
                open.pop_back();
                --depth;
            }
        }
        while (!open.empty()) {
            text += "</" + open.back() + ">";
            open.pop_back();
        }
        ASSERT_EQ(parsed_element_depth(text), deepest) << text;
        ASSERT_EQ(xml_nesting_depth(text.c_str(), 1000), deepest) << text;
    }
}

// A multi-byte character cut off by the end of the text: TinyXML steps
// past the terminator, into the padding that the search adds.
TEST(SceneSearchPadding, CutOffCharacterAtTheEndStaysInsideTheText) {
    const std::string scene = "<?xml version=\"1.0\"?><r><set name=\"Coat\"/>\xF0";
    EXPECT_TRUE(scene_holds_garment(scene, "Coat"));
}

TEST(SceneSearchDepthBound, DeeperThanTheBoundHoldsNoElement) {
    const std::string set = "<set name=\"Coat\"/>";
    EXPECT_TRUE(scene_holds_garment("<r>" + set + nested(max_scene_nesting_depth - 1) + "</r>", "Coat"));
    EXPECT_FALSE(scene_holds_garment("<r>" + set + nested(max_scene_nesting_depth) + "</r>", "Coat"));
}

}  // namespace
