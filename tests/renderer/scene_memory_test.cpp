// A job's memory of its last scene: which polls read the text, and that the
// answers stay those of a fresh search.
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/import_confirmation.h"
#include "tests/renderer/renderer_test_support.h"
#include "tests/support/test_scenes.h"

namespace {

class SceneMemoryTest : public ::testing::Test {
protected:
    bool poll(const std::string& scene, const std::string& garment = "Coat") {
        return memory.holds_garment(scene.data(), scene.size(), garment);
    }
    SceneMemory memory;
};

const std::string with_coat = "<scene><models><set modelset=\"active\" name=\"Coat\"/></models></scene>";
const std::string loading_coat = "<scene><models><set modelset=\"loading\" name=\"Coat\"/></models></scene>";

TEST_F(SceneMemoryTest, SameTextIsAnsweredWithoutReadingIt) {
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_FALSE(poll(std::string(loading_coat)));  // another copy of the same bytes
    EXPECT_EQ(memory.readings(), 1);
    EXPECT_EQ(memory.parses(), 0);
}

// A text that holds the garment ends the job's wait: nothing of it is kept,
// and a poll after it reads again.
TEST_F(SceneMemoryTest, TextThatHoldsTheGarmentIsNotKept) {
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_TRUE(poll(with_coat));
    EXPECT_TRUE(poll(with_coat));
    EXPECT_EQ(memory.readings(), 3);
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_EQ(memory.readings(), 4);
}

// The source's lock is released once the memory has its own copy, and only
// then: a text answered in one pass or read where it lies is not copied.
TEST_F(SceneMemoryTest, SourceLockReleasedOnceTheCopyIsMade) {
    struct Case {
        std::string scene;
        bool found;
        bool released;
    } const cases[] = {
        {"<scene><set name=\"Hat\"/></scene>", false, false},  // cannot hold the name
        {with_coat, true, false},                              // holds the garment
        {loading_coat, false, true},                           // kept for the next poll
    };
    for (const Case& test_case : cases) {
        SceneMemory fresh;
        std::mutex source;
        std::unique_lock<std::mutex> lock(source);
        EXPECT_EQ(fresh.holds_garment(test_case.scene.c_str(), "Coat", &lock), test_case.found) << test_case.scene;
        EXPECT_EQ(!lock.owns_lock(), test_case.released) << test_case.scene;
    }
}

// Only the last text is kept; a change of one byte, of the length or of the
// garment's name is a new text.
TEST_F(SceneMemoryTest, AnyChangeIsSearchedAnew) {
    EXPECT_TRUE(poll(with_coat));
    EXPECT_FALSE(poll(loading_coat));
    EXPECT_TRUE(poll(with_coat));
    EXPECT_EQ(memory.readings(), 3);
    std::string one_byte = with_coat;
    one_byte[one_byte.find("Coat")] = 'G';
    EXPECT_TRUE(poll(one_byte, "Goat"));
    EXPECT_TRUE(poll(with_coat + " "));
    EXPECT_FALSE(poll(with_coat, "Coa"));
    EXPECT_EQ(memory.readings(), 6);
}

// A text without '&' that does not hold the name's bytes is no without
// reading it; a reference or the empty name always goes to the reading.
struct QuickCase {
    std::string name;
    std::string scene;
    std::string garment;
    bool found;
    int readings;
};

const char nul_inside[] = "<?xml version=\"1.0\"?><r><s name=\"\xE3\0x\"/></r>";

const QuickCase quick_cases[] = {
    {"NameAbsent", "<scene><set name=\"Hat\"/></scene>", "Coat", false, 0},
    {"NamePresentButNotAName", "<scene><set note=\"Coat\"/></scene>", "Coat", false, 1},
    {"NameSpelledWithAReference", "<scene><set name=\"C&#111;at\"/></scene>", "Coat", true, 1},
    {"NamedReference", "<scene><set name=\"A&amp;B\"/></scene>", "A&B", true, 1},
    {"EmptyName", "<scene><set name=\"\"/></scene>", "", true, 1},
    {"EmptyText", "", "Coat", false, 0},
    // TinyXML steps over the '\0' inside the UTF-8 character and copies
    // '\0' bytes for it: a value whose bytes are not the text's.
    {"NulInsideTheText", std::string(nul_inside, sizeof nul_inside - 1), std::string("\xE3\0\0", 3), true, 1},
};

void PrintTo(const QuickCase& test_case, std::ostream* out) { *out << test_case.name; }

class QuickAnswer : public ::testing::TestWithParam<QuickCase> {};

TEST_P(QuickAnswer, ReadsOnlyWhenTheNameCanOccur) {
    SceneMemory memory;
    const QuickCase& test_case = GetParam();
    EXPECT_EQ(memory.holds_garment(test_case.scene.data(), test_case.scene.size(), test_case.garment), test_case.found);
    EXPECT_EQ(memory.readings(), test_case.readings);
    EXPECT_EQ(memory.parses(), 0);
    EXPECT_EQ(scene_may_hold_garment(test_case.scene.data(), test_case.scene.size(), test_case.garment),
              test_case.readings == 1);
}

INSTANTIATE_TEST_SUITE_P(Scenes, QuickAnswer, ::testing::ValuesIn(quick_cases), renderer_test::CaseName());

// Garment names as long as a scan's chunk and longer, spelled out or
// ending in a reference, wherever the scene puts them: each way in answers
// what TinyXML's parse and the search answer.
TEST(LongGarmentName, AnswersAsTinyXmlThroughEitherWayIn) {
    for (const std::size_t length : {std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{16386},
                                     std::size_t{2 * 16384 + 1}, std::size_t{40000}}) {
        const std::string garment = std::string(length - 1, 'n') + "N";
        const std::string spelled[] = {garment, garment.substr(0, length - 1) + "&#78;",
                                       garment.substr(0, length - 1) + "M"};
        for (const std::size_t lead : {std::size_t{0}, std::size_t{5000}, std::size_t{16380}}) {
            for (const std::string& value : spelled) {
                const std::string scene = "<s>" + std::string(lead, ' ') + "<m name=\"" + value + "\"/></s>";
                TiXmlDocument document;
                document.Parse(scene.c_str());
                const bool expected = find_active_model_set(document.FirstChildElement(), garment, 4) != nullptr;
                EXPECT_EQ(expected, value != spelled[2]);
                SceneMemory terminated;
                EXPECT_EQ(terminated.holds_garment(scene.c_str(), garment), expected) << length << " " << lead;
                SceneMemory with_length;
                EXPECT_EQ(with_length.holds_garment(scene.data(), scene.size(), garment), expected)
                    << length << " " << lead;
            }
        }
    }
}

// A job's next poll of a changed text: read when the name or a reference
// can occur in it, or when it changed from a text that was read; the answer
// is always that of a fresh search of the new text, also for a name that
// reaches from the unchanged part into the changed one.
struct NextPollCase {
    std::string name;
    std::string first;
    std::string second;
    std::string garment;
    int readings;  // of both polls together
};

// Filler text that puts what follows it at byte `at` of the scene (after
// "<s><t>" and "</t>"), so that a change falls beyond the first blocks that
// a comparison or a scan takes (4096 and 64 bytes; 16384), or a name
// straddles a block's edge.
std::string filler_to(std::size_t at) { return "<s><t>" + std::string(at - 10, 'x') + "</t>"; }

const NextPollCase next_poll_cases[] = {
    {"ChangeBeyondTheFirstBlocks", filler_to(5000) + "<m name=\"Hat\"/></s>",
     filler_to(5000) + "<m name=\"Coat\"/></s>", "Coat", 1},
    {"NameAcrossALargeBlocksEdge", filler_to(4096 - 11) + "<m name=\"Coxx\"/></s>",
     filler_to(4096 - 11) + "<m name=\"Coat\"/></s>", "Coat", 1},
    {"NameAcrossASmallBlocksEdge", filler_to(4096 + 64 - 11) + "<m name=\"Coxx\"/></s>",
     filler_to(4096 + 64 - 11) + "<m name=\"Coat\"/></s>", "Coat", 1},
    {"NameAcrossAScansChunkEdge", filler_to(16384 - 11) + "<m name=\"Coxx\"/></s>",
     filler_to(16384 - 11) + "<m name=\"Coat\"/></s>", "Coat", 1},
    {"ChangeBeyondAScansChunk", filler_to(20000) + "<x/></s>", filler_to(20000) + "<m name=\"Coat\"/></s>", "Coat", 1},
    {"LongChangeStillClean", filler_to(5000) + "<x/></s>", filler_to(5000) + "<y/></s>", "Coat", 0},
    {"GarmentAddedAtTheEnd", "<s><m name=\"Hat\"/></s>", "<s><m name=\"Hat\"/><m name=\"Coat\"/></s>", "Coat", 1},
    {"NameReachesIntoTheChange", "<s><m name=\"Coxx\"/></s>", "<s><m name=\"Coat\"/></s>", "Coat", 1},
    {"ReferenceInTheChange", "<s><m name=\"Hat\"/></s>", "<s><m name=\"C&#111;at\"/></s>", "Coat", 1},
    {"ChangeStillClean", "<s><m name=\"Hat\"/><x/></s>", "<s><m name=\"Hat\"/><y/></s>", "Coat", 0},
    {"ShorterText", "<s><m name=\"Hat\"/><m name=\"Cap\"/></s>", "<s><m name=\"Coat\"/></s>", "Coat", 1},
    {"NulInTheChange", "<s><m name=\"Hat\"/></s>", std::string("<s><m name=\"Hat\"/>\0</s>", 22), "Coat", 1},
    // A text that changed from a kept one is read without a scan first.
    {"FirstKeptThenClean", "<s><m modelset=\"off\" name=\"Coat\"/></s>", "<s><m name=\"Cost\"/></s>", "Coat", 2},
    {"FirstFoundThenClean", "<s><m name=\"Coat\"/></s>", "<s><m name=\"Cost\"/></s>", "Coat", 1},
};

void PrintTo(const NextPollCase& test_case, std::ostream* out) { *out << test_case.name; }

class NextPoll : public ::testing::TestWithParam<NextPollCase> {};

TEST_P(NextPoll, AnswersAsAFreshSearchWould) {
    const NextPollCase& test_case = GetParam();
    SceneMemory memory;
    EXPECT_EQ(memory.holds_garment(test_case.first.data(), test_case.first.size(), test_case.garment),
              scene_holds_garment(test_case.first, test_case.garment));
    EXPECT_EQ(memory.holds_garment(test_case.second.data(), test_case.second.size(), test_case.garment),
              scene_holds_garment(test_case.second, test_case.garment));
    EXPECT_EQ(memory.readings(), test_case.readings);
}

// The same polls of '\0'-terminated texts, whose length the comparison or
// the scan finds.
TEST_P(NextPoll, TerminatedTextsAnswerTheSame) {
    const NextPollCase& test_case = GetParam();
    if (test_case.second.find('\0') != std::string::npos) GTEST_SKIP() << "not a terminated text";
    SceneMemory memory;
    EXPECT_EQ(memory.holds_garment(test_case.first.c_str(), test_case.garment),
              scene_holds_garment(test_case.first, test_case.garment));
    EXPECT_EQ(memory.holds_garment(test_case.second.c_str(), test_case.garment),
              scene_holds_garment(test_case.second, test_case.garment));
    EXPECT_EQ(memory.readings(), test_case.readings);
    // The second text again: known, whatever its length, unless it held the
    // garment.
    const bool found = scene_holds_garment(test_case.second, test_case.garment);
    EXPECT_EQ(memory.holds_garment(test_case.second.c_str(), test_case.garment), found);
    EXPECT_EQ(memory.readings(), test_case.readings + (found ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Scenes, NextPoll, ::testing::ValuesIn(next_poll_cases), renderer_test::CaseName());

}  // namespace
