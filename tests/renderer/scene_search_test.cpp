// The search of a scene description for the garment's active model set, on
// hand-written scenes.
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/import_confirmation.h"
#include "tests/renderer/renderer_test_support.h"
#include "tests/support/test_scenes.h"

namespace {

// Checks on small scene texts how a garment's model set is found, at three depths of the code. The
// table rows go as raw text through scene_holds_garment, which has to parse them first. The direct
// tests parse with TinyXML themselves and call find_active_model_set with a chosen number of
// levels, and a last test checks which number scene_search_depth gives for a version. No state is
// shared between the tests, so rows can be added in any order.
struct SceneCase {
    std::string name;
    std::string scene;
    std::string garment;
    bool found;
};

// An element with no modelset attribute counts as active, while any value other than exactly
// "active", even an empty one, rules out the element and everything inside it. Levels count the
// root as the first: in r, a, b, set the match is on level four and is found, and one more element
// around it puts it on level five, out of reach.
const SceneCase scene_cases[] = {
    {"ActiveTwoLevelsBelowRoot", "<scene><models><set modelset=\"active\" name=\"Coat\"/></models></scene>", "Coat",
     true},
    {"InactiveTwoLevelsBelowRoot", "<scene><models><set modelset=\"hidden\" name=\"Coat\"/></models></scene>", "Coat",
     false},
    {"InactiveHidesAMatchInside", "<scene><models modelset=\"hidden\"><set name=\"Coat\"/></models></scene>", "Coat",
     false},
    {"InactiveMatchHidesANestedMatch",
     "<scene><set modelset=\"off\" name=\"Coat\"><set modelset=\"active\" name=\"Coat\"/></set></scene>", "Coat",
     false},
    {"ActiveStateIsCaseSensitive", "<scene><set modelset=\"Active\" name=\"Coat\"/></scene>", "Coat", false},
    {"EmptyModelSetIsNotActive", "<scene><set modelset=\"\" name=\"Coat\"/></scene>", "Coat", false},
    {"NameDiffersInCase", "<scene><set modelset=\"active\" name=\"coat\"/></scene>", "Coat", false},
    {"NameWithTrailingSpace", "<scene><set modelset=\"active\" name=\"Coat \"/></scene>", "Coat", false},
    {"NameLongerAfterANullCharacter", "<scene><set name=\"Coat&#0;x\"/></scene>", "Coat", false},
    {"NonAsciiNameByteForByte", "<scene><set name=\"M\xC3\xA4ntel\"/></scene>", "M\xC3\xA4ntel", true},
    {"NameWithoutModelSet", "<scene><a><set name=\"Coat\"/></a></scene>", "Coat", true},
    {"RootItselfMatches", "<set name=\"Coat\"><other/></set>", "Coat", true},
    {"InactiveRootHidesEverything", "<scene modelset=\"no\"><set name=\"Coat\"/></scene>", "Coat", false},
    {"ThreeLevelsBelowRootIsSearched", "<r><a><b><set name=\"Coat\"/></b></a></r>", "Coat", true},
    {"FourLevelsBelowRootIsNot", "<r><a><b><c><set name=\"Coat\"/></c></b></a></r>", "Coat", false},
    {"ElementWithoutNameHasItsChildrenSearched", "<r><a modelset=\"active\"><set name=\"Coat\"/></a></r>", "Coat",
     true},
    {"LaterSiblingIsSearched", "<r><a name=\"Hat\"/><b><x/></b><set name=\"Coat\"/></r>", "Coat", true},
    {"EmptyGarmentMatchesEmptyName", "<r><set name=\"\"/></r>", "", true},
    {"EmptyGarmentNeedsANameAttribute", "<r><set/></r>", "", false},
    {"EmptyText", "", "Coat", false},
    {"TextWithoutElement", "just words", "Coat", false},
    {"OnlyDeclarationAndComment", "<?xml version=\"1.0\"?><!-- <set name=\"Coat\"/> -->", "Coat", false},
    {"RootAfterDeclarationAndComment", "<?xml version=\"1.0\"?>\n<!-- c -->\n<r><set name=\"Coat\"/></r>", "Coat",
     true},
    {"OnlyTheFirstTopLevelElementIsSearched", "<r/><r><set name=\"Coat\"/></r>", "Coat", false},
    {"ParseErrorAfterTheMatchStillFinds", "<r><set name=\"Coat\"/><broken", "Coat", true},
    {"MatchInsideCommentDoesNotCount", "<r><!-- <set name=\"Coat\"/> --></r>", "Coat", false},
    {"MatchInsideCdataDoesNotCount", "<r><![CDATA[<set name=\"Coat\"/>]]></r>", "Coat", false},
    {"EntityInName", "<r><set name=\"A&amp;B\"/></r>", "A&B", true},
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name when a
// test fails, instead of the struct's raw bytes.
void PrintTo(const SceneCase& test_case, std::ostream* out) { *out << test_case.name; }

class SceneSearch : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneSearch, FindsOnlyTheActiveModelSetWithinFourLevels) {
    EXPECT_EQ(scene_holds_garment(GetParam().scene, GetParam().garment), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneSearch, ::testing::ValuesIn(scene_cases), renderer_test::CaseName());

// The search returns the first match in document order, checking each
// element before its children.
TEST(FindActiveModelSet, ReturnsTheFirstMatchDepthFirst) {
    TiXmlDocument document;
    // One match lies on level three and comes first in the text, the other on level two. A search
    // level by level would return "shallow", so the ids tell the two orders apart.
    document.Parse("<r><a><set name=\"Coat\" id=\"deep\"/></a><set name=\"Coat\" id=\"shallow\"/></r>");
    const TiXmlElement* found = find_active_model_set(document.FirstChildElement(), "Coat", 4);
    // Stops the test here on a miss, since the lines below dereference the pointer.
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->Attribute("id"), "deep");

    // Two levels leave the deep match out of reach. The expected element is reached from it: its
    // parent is the a element, whose next sibling is the shallow set.
    EXPECT_EQ(find_active_model_set(document.FirstChildElement(), "Coat", 2), found->Parent()->NextSiblingElement());
    // One level covers the root alone, which has no name.
    EXPECT_EQ(find_active_model_set(document.FirstChildElement(), "Coat", 1), nullptr);
    EXPECT_EQ(find_active_model_set(document.FirstChildElement(), "Coat", 0), nullptr);
    // A negative depth finds nothing, just as zero does.
    EXPECT_EQ(find_active_model_set(document.FirstChildElement(), "Coat", -3), nullptr);
}

TEST(SceneSearchDepth, ThreeUpToVersionSixFourFromSeven) {
    // Pairs of version and expected depth, with both sides of the step from 6 to 7 and values well
    // outside it.
    const std::pair<int, int> depths[] = {{5, 3}, {6, 3}, {7, 4}, {8, 4}, {20, 4}, {-1, 3}};
    for (const auto& [version, depth] : depths) EXPECT_EQ(scene_search_depth(version), depth) << version;
}

}  // namespace
