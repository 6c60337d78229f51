// A job's memory of its last scene: which polls read the text, and that the
// answers stay those of a fresh search.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

namespace {

std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int index = 0; index < count; ++index) result += text;
    return result;
}

// TinyXML's answer for a text, parsed from a copy that ends in four '\0'
// bytes as the memory's does.
bool tinyxml_answer(const std::string& scene, const std::string& garment) {
    const std::string padded = scene + std::string(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    return root != nullptr && find_active_model_set(root, garment, 4) != nullptr;
}

// Checkpoints this far apart at least: many in a short text, and none
// between a checkpoint and the changes the cases make after it.
constexpr std::size_t close_spacing = 200;
// How far past a checkpoint its reading may have looked.
constexpr std::size_t look_ahead = tinyxml_reading::CHECKPOINT_LOOK_AHEAD;

// Texts of repeated elements behind a root that holds a reference (so that
// the first text is read and kept). The elements lie in the root, in an
// element that hides them, five levels down, or in a text declared UTF-8
// (each unit of twenty bytes holds two multi-byte characters).
const std::string unit = "<m name=\"Hat\"/>";
const std::string utf8_unit = "<m name=\"H\xC3\xA4t\"/>t\xE2\x82\xAC";
const std::string plain_text = "<s t=\"&amp;\">" + repeated(unit, 200) + "</s>";
const std::string hidden_text = "<s t=\"&amp;\"><h modelset=\"off\">" + repeated(unit, 200) + "</h></s>";
const std::string deep_text = "<s t=\"&amp;\"><a><b><c>" + repeated(unit, 200) + "</c></b></a></s>";
const std::string utf8_text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s t=\"&amp;\">" + repeated(utf8_unit, 150) +
                              "</s>";

// Read as UTF-8, the lead byte takes the quote after it into the value.
const std::string utf8_garment = "Co\xC3\"at";
const std::string utf8_named = "<m name=\"Co\xC3\"at\"/>";
const std::string coat = "<m name=\"Coat\"/>";

// One edit of the first text: at a checkpoint c (from_start: at the start)
// plus at, removed bytes (npos: all that follow) replaced by inserted.
struct Edit {
    bool from_start;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
};

struct ResumeCase {
    std::string name;
    const std::string* first;
    std::string garment;
    std::vector<Edit> edits;  // in the order of the text
    bool found;               // TinyXML's answer for the second text
    bool resumes_at_c;
};

const std::size_t all = std::string::npos;

const ResumeCase resume_cases[] = {
    {"ChangeAtTheCheckpoint", &plain_text, "Coat", {{false, 0, 0, " " + coat}}, true, false},
    {"ChangeOneByteAfterTheCheckpoint", &plain_text, "Coat", {{false, 1, 12, "m name=\"Coat\""}}, true, false},
    {"ChangeInsideTheLookAhead", &plain_text, "Coat", {{false, 63, 1, "x"}, {false, 75, 0, coat}}, true, false},
    {"ChangeAtTheLookAheadsEnd", &plain_text, "Coat", {{false, 64, 1, "x"}, {false, 75, 0, coat}}, true, true},
    {"ChangeJustPastTheLookAhead", &plain_text, "Coat", {{false, 75, 0, coat}}, true, true},
    {"ShrinksToEndAtTheCheckpoint", &plain_text, "Coat", {{false, 0, all, ""}}, false, false},
    {"ShrinksToEndPastTheLookAhead", &plain_text, "Coat", {{false, 75, all, coat}}, true, true},
    {"Grows", &plain_text, "Coat", {{false, 75, 0, repeated("<m name=\"Cap\"/>", 300) + coat}}, true, true},
    {"HiddenAtTheCheckpoint", &hidden_text, "Coat", {{false, 75, 0, coat}}, false, true},
    {"BelowTheLevelsSearched", &deep_text, "Coat", {{false, 75, 0, coat}}, false, true},
    {"ReadAsUtf8AtTheCheckpoint", &utf8_text, utf8_garment, {{false, 80, 0, utf8_named}}, true, true},
    {"ChangeInsideAMultiByteCharacter",
     &utf8_text,
     utf8_garment,
     {{false, 80 + 11, 1, "\"/>" + utf8_named}},
     false,
     true},
    {"ChangedEncodingDeclaration",
     &utf8_text,
     utf8_garment,
     {{true, utf8_text.find("UTF-8"), 5, "ASCII"}, {false, 80, 0, utf8_named}},
     false,
     false},
    // The copy's '\0' bytes let the cut-off character's step land: read on
    // from the checkpoint again.
    {"TurnsUnsure", &utf8_text, utf8_garment, {{false, 80, all, utf8_named.substr(0, 12) + "\xF0"}}, false, true},
};

void PrintTo(const ResumeCase& test_case, std::ostream* out) { *out << test_case.name; }

// The last checkpoint before the middle of a text: the one a change there
// reads on from.
std::size_t checkpoint_before_the_middle(const std::string& text, const std::string& garment) {
    SceneMemory probe;
    probe.set_checkpoint_spacing(close_spacing);
    std::string changed = text;
    changed[text.size() / 2] = '\x01';
    probe.holds_garment(text.data(), text.size(), garment);
    probe.holds_garment(changed.data(), changed.size(), garment);
    return probe.last_reading_from();
}

std::string edited(const ResumeCase& test_case, std::size_t checkpoint) {
    std::string text = *test_case.first;
    // From the last edit back, so that the earlier positions stay.
    for (auto edit = test_case.edits.rbegin(); edit != test_case.edits.rend(); ++edit)
        text.replace(edit->from_start ? edit->at : checkpoint + edit->at, edit->removed, edit->inserted);
    return text;
}

class ResumedReading : public ::testing::TestWithParam<ResumeCase> {};

// The second poll answers as TinyXML, through either way in, and reads on
// only from a checkpoint whose reading looked at none of the changed bytes.
TEST_P(ResumedReading, AnswersAsTinyXmlFromACheckpointBeforeTheChange) {
    const ResumeCase& test_case = GetParam();
    const std::size_t checkpoint = checkpoint_before_the_middle(*test_case.first, test_case.garment);
    ASSERT_GT(checkpoint, 0u);
    const std::string second = edited(test_case, checkpoint);
    const std::string& first = *test_case.first;
    const std::size_t shared = common_prefix(first.data(), second.data(), std::min(first.size(), second.size()));
    ASSERT_FALSE(tinyxml_answer(*test_case.first, test_case.garment));
    ASSERT_EQ(tinyxml_answer(second, test_case.garment), test_case.found);
    for (const bool terminated : {false, true}) {
        SceneMemory memory;
        memory.set_checkpoint_spacing(close_spacing);
        EXPECT_FALSE(terminated ? memory.holds_garment(first.c_str(), test_case.garment)
                                : memory.holds_garment(first.data(), first.size(), test_case.garment));
        EXPECT_EQ(terminated ? memory.holds_garment(second.c_str(), test_case.garment)
                             : memory.holds_garment(second.data(), second.size(), test_case.garment),
                  test_case.found)
            << (terminated ? "terminated" : "with its length");
        const std::size_t from = memory.last_reading_from();
        EXPECT_TRUE(from == 0 || from + look_ahead <= shared) << from << " " << shared;
        EXPECT_EQ(from == checkpoint, test_case.resumes_at_c) << from << " " << checkpoint;
        EXPECT_EQ(memory.parses(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, ResumedReading, ::testing::ValuesIn(resume_cases), renderer_test::CaseName());

// Checkpoints belong to the kept text and its name: another name, or a text
// that held the garment (not kept), reads the next text from the start.
TEST(ResumedReading, OnlyTheKeptTextsCheckpointsCount) {
    std::string changed_end = plain_text;
    changed_end.insert(changed_end.size() - 4, coat);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> polls;  // text, garment
        bool from_start;                                         // the last poll's reading
    } const cases[] = {
        {"SameName", {{plain_text, "Cap"}, {changed_end, "Cap"}}, false},
        {"OtherName", {{plain_text, "Cap"}, {changed_end, "Cape"}}, true},
        {"AfterAFoundText", {{plain_text, "Cap"}, {changed_end, "Coat"}, {plain_text, "Coat"}}, true},
    };
    for (const Case& test_case : cases) {
        SceneMemory memory;
        memory.set_checkpoint_spacing(close_spacing);
        for (const auto& poll : test_case.polls)
            EXPECT_EQ(memory.holds_garment(poll.first.data(), poll.first.size(), poll.second),
                      tinyxml_answer(poll.first, poll.second))
                << test_case.name;
        EXPECT_EQ(memory.last_reading_from() == 0, test_case.from_start) << test_case.name;
    }
}

}  // namespace
