// The nesting measure taken before a scene is parsed: exact on the usual
// constructs, never below the tree that TinyXML builds from the same text.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/import_confirmation.h"
#include "tests/renderer/renderer_test_support.h"
#include "tests/renderer/xml_tree_depth.h"
#include "tests/support/test_scenes.h"
#include "tests/support/test_xml.h"
#include "xml/outside_xml.h"
#include "xml/xml_nesting_depth.h"

namespace {

// Depth of the element tree that TinyXML builds from text, with the
// confirmation's padding.
int parsed_element_depth(const std::string& text) {
    std::string padded_text = text;
    padded_text.append(4, '\0');
    TiXmlDocument document;
    document.Parse(padded_text.c_str());
    return xml_tree::element_depth(document);
}

// The text with the four '\0' bytes that the confirmation's copy ends in.
int padded_depth(const std::string& text, int limit) {
    std::string padded_text = text;
    padded_text.append(4, '\0');
    return xml_nesting_depth(padded_text.data(), padded_text.size(), limit);
}

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int index = 0; index < count; ++index) result += text;
    return result;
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
    const std::vector<std::string> pieces = {"<a>",
                                             "</a>",
                                             "<b x='1'>",
                                             "</b>",
                                             "<c/>",
                                             "<a ",
                                             ">",
                                             "/>",
                                             "</",
                                             "<",
                                             "'",
                                             "\"",
                                             "=",
                                             " ",
                                             "\n",
                                             "a",
                                             "b",
                                             "<!--",
                                             "-->",
                                             "<![CDATA[",
                                             "]]>",
                                             "<?pi ",
                                             "?>",
                                             "<?xml version='1.0'?>",
                                             "<?xml encoding='latin1'?>",
                                             "<?xml version=\"",
                                             "<!DOCTYPE r [",
                                             "]>",
                                             "\xE3",
                                             "\xC3",
                                             "\xF0",
                                             "\xEF\xBB\xBF",
                                             "&#x41;",
                                             "&amp;",
                                             "&#",
                                             ";",
                                             "< a>",
                                             "<_>",
                                             "y=\"v\"",
                                             "\xC3\xA9",
                                             "&#x",
                                             "x;",
                                             "#;",
                                             "7;",
                                             "\xD1",
                                             "<?x",
                                             "\0"};
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> piece_index(0, pieces.size() - 1);
    std::uniform_int_distribution<int> piece_count(1, 40);
    for (int sample = 0; sample < 30000; ++sample) {
        std::string text;
        for (int count = piece_count(random); count > 0; --count) text += pieces[piece_index(random)];
        const int parsed = parsed_element_depth(text);
        const int measured = padded_depth(text, 1000);
        ASSERT_TRUE(measured > 1000 || measured >= parsed) << "text: " << text;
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

// Character references run to the next ';' across quotes, '<' and end tags:
// each case once let the text nest deeper than the measure said.
struct ReferenceCase {
    std::string name;
    std::string text;
    int depth;  // what TinyXML builds
};

const ReferenceCase reference_cases[] = {
    {"HexReferenceAcrossAQuote", "<m n=\"&#x\"x;\"><\xD1", 2},
    {"HexReferenceAcrossAnInstruction", "<r>" + repeated("&#x<?x;<e>", 1000), 1001},
    {"HexReferenceAcrossAnEndTag", "<r>" + repeated("<e>&#x</e>x;", 1000), 1001},
    {"HexReferenceAcrossAnEmptyTag", "<r>" + repeated("<e v=\"&#x\"/>x;\">", 1000), 1001},
    {"DecimalReferenceAcrossAnEndTag", repeated("<e>&#</e>#12;", 50), 50},
    {"InvalidReferenceStopsTheParse", "<a><b>&#x</b>q;<c/></a>", 2},
    {"UnterminatedReferenceStopsTheParse", "<a><b>&#12<c/></b></a>", 2},
};

void PrintTo(const ReferenceCase& test_case, std::ostream* out) { *out << test_case.name; }

class NestingAcrossReferences : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(NestingAcrossReferences, FollowsTinyXmlToTheSemicolon) {
    const std::string& text = GetParam().text;
    const int depth = GetParam().depth;
    ASSERT_EQ(parsed_element_depth(text), depth);
    EXPECT_EQ(padded_depth(text, 100000), depth);
    EXPECT_EQ(padded_depth(text, depth - 1), depth);  // refused below it
}

INSTANTIATE_TEST_SUITE_P(Texts, NestingAcrossReferences, ::testing::ValuesIn(reference_cases),
                         renderer_test::CaseName());

// Where TinyXML stops reading an element, and the encoding it takes from a
// declaration's value as it decodes it: each case once made the measure
// count levels that TinyXML never builds, or refuse a text TinyXML reads.
struct ReadingCase {
    std::string name;
    std::string text;
    int depth;  // what TinyXML builds
};

// 300 distinct attribute names: more than the pass compares one by one, and
// enough to make its set of names grow several times.
std::string many_attributes() {
    std::string attributes;
    for (int index = 0; index < 300; ++index) attributes += " a" + std::to_string(index) + "='1'";
    return attributes;
}

// 300 siblings that hide their end tags behind a UTF-8 lead byte: 301
// levels read as UTF-8, 2 read byte by byte.
const std::string hidden_ends = repeated("<e>\xE3</e>", 300);

const ReadingCase reading_cases[] = {
    {"RepeatedAttributeEndsTheElement", "<e v=e v=><e", 1},
    {"RepeatedQuotedAttribute", "<r><e a='1' b='2' a='3'><f/></e></r>", 2},
    {"RepeatedAfterManyAttributes", "<r><e" + many_attributes() + " a7='x'><f/></e></r>", 2},
    {"ManyDistinctAttributes", "<r><e" + many_attributes() + " b='x'><f/></e></r>", 3},
    {"RepeatedAfterManyAttributesAtTheLast", "<r><e" + many_attributes() + " a299='x'><f/></e></r>", 2},
    {"RepeatedAfterManyAttributesAtTheFirst", "<r><e" + many_attributes() + " a0='x'><f/></e></r>", 2},
    {"RepeatedAmongManyAttributes", "<r><e" + many_attributes() + " a150='x'><f/></e></r>", 2},
    {"SameManyNamesInTheNextElement", "<r><e" + many_attributes() + "/><e" + many_attributes() + "><f/></e></r>", 3},
    {"SameNameInAnotherElement", "<r a='1'><e a='1'><f a='1'/></e></r>", 3},
    {"EncodingSpelledWithAReference", "<?xml version=\"1.0\" encoding=\"&#85;TF-8\"?><r>" + hidden_ends + "</r>", 301},
    {"EncodingSpelledWithAHexReference", "<?xml encoding='&#x55;tf8'?><r>" + hidden_ends + "</r>", 301},
    {"EncodingAfterAnUnknownReference", "<?xml encoding='&U&TF-8'?><r>" + hidden_ends + "</r>", 301},
    {"EncodingWithANamedReference", "<?xml encoding='UTF&amp;8'?><r>" + hidden_ends + "</r>", 2},
    {"EncodingThatDecodesToNothing", "<?xml encoding='&#0;latin1'?><r>" + hidden_ends + "</r>", 301},
    {"EncodingWithAWideReference", "<?xml encoding='&#256;'?><r>" + hidden_ends + "</r>", 301},
    {"LastEncodingCounts", "<?xml encoding='UTF-8' encoding='latin1'?><r>" + hidden_ends + "</r>", 2},
    {"BareEncoding", "<?xml encoding=latin1 ?><r>" + hidden_ends + "</r>", 2},
    {"EncodingOfALaterDeclarationIgnored",
     "<?xml encoding='latin1'?><?xml encoding='UTF-8'?><r>" + hidden_ends + "</r>", 2},
    {"BrokenReferenceInTheEncodingStops", "<?xml encoding='&#8x;'?><r/>", 0},
};

void PrintTo(const ReadingCase& test_case, std::ostream* out) { *out << test_case.name; }

class NestingAsTinyXmlReads : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(NestingAsTinyXmlReads, CountsWhatTinyXmlBuilds) {
    const std::string& text = GetParam().text;
    const int depth = GetParam().depth;
    ASSERT_EQ(parsed_element_depth(text), depth);
    EXPECT_EQ(padded_depth(text, 100000), depth);
    EXPECT_EQ(xml_nesting_depth(text.c_str(), 100000), depth);
}

INSTANTIATE_TEST_SUITE_P(Texts, NestingAsTinyXmlReads, ::testing::ValuesIn(reading_cases), renderer_test::CaseName());

// End tags against their start tags, for names of 1 to 17 bytes (shorter
// and longer than the comparison's eight): the same name, one byte changed
// at each place, one byte short or long, white space before the '>', and
// the text cut inside the end tag (in a buffer of exactly its bytes, so
// that a read past them faults under the address sanitizer). A matching
// end tag lets the element after it in: three levels, else two.
TEST(NestingEndTags, MatchAsTinyXmlComparesThem) {
    const std::string letters = "abcdefghijklmnopq";
    for (std::size_t length = 1; length <= letters.size(); ++length) {
        const std::string name = letters.substr(0, length);
        std::vector<std::string> ends = {name + ">", name + " \n>", name.substr(0, length - 1) + ">", name + "r>",
                                         name + "-x>"};
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = name;
            changed[at] = 'Z';
            ends.push_back(changed + ">");
        }
        for (const std::string& end : ends) {
            const std::string text = "<r><" + name + "></" + end + "<f><g/></f></r>";
            const int built = parsed_element_depth(text);
            EXPECT_EQ(padded_depth(text, 100), built) << text;
            EXPECT_EQ(xml_nesting_depth(text.c_str(), text.size() + 1, 100), built) << text;
        }
        for (std::size_t cut = 0; cut <= length; ++cut) {
            const std::string text = "<r><" + name + "></" + name.substr(0, cut);
            std::unique_ptr<char[]> bare(new char[text.size() + 1]);
            std::memcpy(bare.get(), text.c_str(), text.size() + 1);
            EXPECT_EQ(xml_nesting_depth(bare.get(), text.size() + 1, 100), parsed_element_depth(text)) << text;
        }
    }
}

// Where the measure cannot be sure to read as TinyXML does, the text counts
// as deeper than any limit, however shallow it looks.
struct UnsureCase {
    std::string name;
    std::string text;
    bool padded;
};

const UnsureCase unsure_cases[] = {
    // TinyXML would step over the final '\0' into bytes nobody knows.
    {"StepPastTheEnd", "<?xml version=\"1.0\"?><r>\xF0", false},
    {"StepPastTheEndInAValue", "<?xml version=\"1.0\"?><r a=\"\xE3", false},
};

void PrintTo(const UnsureCase& test_case, std::ostream* out) { *out << test_case.name; }

class UnsureNesting : public ::testing::TestWithParam<UnsureCase> {};

TEST_P(UnsureNesting, CountsAsTooDeep) {
    const int limit = 100000;
    const int measured = GetParam().padded ? padded_depth(GetParam().text, limit)
                                           : xml_nesting_depth(GetParam().text.c_str(), limit);
    EXPECT_EQ(measured, limit + 1);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnsureNesting, ::testing::ValuesIn(unsure_cases), renderer_test::CaseName());

// The same cut-off character inside the padding is followed to its end.
TEST(UnsureNestingPadding, StepIntoThePaddingIsFollowed) {
    EXPECT_EQ(padded_depth("<?xml version=\"1.0\"?><r>\xF0", 100000), 1);
}

TEST(UnsureNestingCondensing, WhiteSpaceKeptCountsAsTooDeep) {
    TiXmlBase::SetCondenseWhiteSpace(false);
    const int measured = padded_depth("<a><b/></a>", 10);
    TiXmlBase::SetCondenseWhiteSpace(true);
    EXPECT_EQ(measured, 11);
    EXPECT_EQ(padded_depth("<a><b/></a>", 10), 2);
}

// The limit check: the quick count of '<' and the full measure.
TEST(OutsideXmlDepthLimit, AcceptsUpToTheLimitAndRefusesBeyond) {
    const int limit = OUTSIDE_XML_DEPTH_LIMIT;
    EXPECT_TRUE(outside_xml_within_depth_limit(nested(limit).c_str()));
    EXPECT_FALSE(outside_xml_within_depth_limit(nested(limit + 1).c_str()));
    // Past the quick count: many flat siblings around a deep part.
    const std::string flat = repeated("<x/>", limit);
    EXPECT_TRUE(outside_xml_within_depth_limit(("<r>" + flat + nested(limit - 1) + "</r>").c_str()));
    EXPECT_FALSE(outside_xml_within_depth_limit(("<r>" + flat + nested(limit) + "</r>").c_str()));
    EXPECT_TRUE(outside_xml_within_depth_limit(nullptr));
    const char unterminated[] = {'<', 'a', '>'};
    EXPECT_FALSE(outside_xml_within_depth_limit(unterminated, sizeof unterminated));
}

// Latin-1 text read as UTF-8 (no encoding declared): each "\xE9</t>" hides
// the end tag, so 300 siblings nest 301 levels; that is within the limit, and
// the garment before them is found, also with more tags than the limit.
TEST(SceneSearchDepthBound, Latin1SiblingsWithinTheLimitAreSearched) {
    const std::string siblings = repeated("<t>Caf\xE9</t>", 300);
    const std::string scene = "<?xml version=\"1.0\"?><r><set name=\"Coat\"/>" + siblings + "</r>";
    ASSERT_EQ(parsed_element_depth(scene), 301);
    EXPECT_EQ(padded_depth(scene, 100000), 301);
    EXPECT_TRUE(scene_holds_garment(scene, "Coat"));
    const std::string crowded = "<?xml version=\"1.0\"?><r><set name=\"Coat\"/>" + siblings +
                                repeated("<x/>", OUTSIDE_XML_DEPTH_LIMIT) + "</r>";
    EXPECT_TRUE(scene_holds_garment(crowded, "Coat"));
}

// The search reads the scene without TinyXML's recursion: deeper than the
// limit the answer is still TinyXML's, as on a stack big enough for it.
TEST(SceneSearchDepthBound, DeeperThanTheLimitIsAnsweredAsTinyXmlWould) {
    const std::string set = "<set name=\"Coat\"/>";
    EXPECT_TRUE(scene_holds_garment("<r>" + set + nested(OUTSIDE_XML_DEPTH_LIMIT - 1) + "</r>", "Coat"));
    EXPECT_TRUE(scene_holds_garment("<r>" + set + nested(OUTSIDE_XML_DEPTH_LIMIT) + "</r>", "Coat"));
    // After a part deeper than the limit, and hidden below it.
    EXPECT_TRUE(scene_holds_garment("<r>" + nested(3 * OUTSIDE_XML_DEPTH_LIMIT) + set + "</r>", "Coat"));
    EXPECT_FALSE(scene_holds_garment("<r>" + nested(3 * OUTSIDE_XML_DEPTH_LIMIT, set) + "</r>", "Coat"));
    // Deeper than the old bound of 256, the garment at level 2.
    EXPECT_TRUE(scene_holds_garment("<r>" + set + nested(300) + "</r>", "Coat"));
}

}  // namespace
