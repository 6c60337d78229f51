// The passes over scene texts that need no parse, at the edges of the
// blocks they take (aligned blocks of 64 bytes, then 2048 bytes for a
// comparison of a terminated text, then 4096 and 64 to find where it
// differs; 16384 for a scan, 64 places at a time for the name), and the
// buffer a job keeps its copy in.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "renderer/scene_text.h"
#include "tests/support/page_end.h"
#include "tests/support/test_cases.h"

namespace {

std::string filler(std::size_t length) {
    std::string text(length, 'x');
    for (std::size_t at = 0; at < length; at += 7) text[at] = '<';
    return text;
}

// Texts that differ at or near the comparison's block edges, and scenes
// shorter and longer than the kept text.
TEST(CompareWithKept, LengthAndSharedBytesAtBlockEdges) {
    for (const std::size_t kept_length : {std::size_t{0}, std::size_t{1}, std::size_t{2048}, std::size_t{4095},
                                          std::size_t{4096}, std::size_t{4097}, std::size_t{3 * 4096 + 5}}) {
        const std::string kept = filler(kept_length);
        for (const std::size_t length :
             {std::size_t{0}, kept_length / 2, kept_length, kept_length + 1, kept_length + 4096, kept_length + 5000}) {
            std::string scene = filler(length);
            const SceneComparison same = compare_with_kept(scene.c_str(), kept.c_str(), kept.size());
            EXPECT_EQ(same.length, length);
            EXPECT_EQ(same.shared, std::min(length, kept_length));
            for (const std::size_t change : {std::size_t{0}, std::size_t{2047}, std::size_t{2048}, std::size_t{4095},
                                             std::size_t{4096}, std::size_t{4160}, length / 3}) {
                if (change >= std::min(length, kept_length)) continue;
                std::string changed = scene;
                changed[change] = 'y';
                const SceneComparison differing = compare_with_kept(changed.c_str(), kept.c_str(), kept.size());
                EXPECT_EQ(differing.length, length) << kept_length << " " << length << " " << change;
                EXPECT_EQ(differing.shared, change) << kept_length << " " << length << " " << change;
            }
        }
    }
}

// The comparison reads the scene in aligned blocks of 64 bytes after its
// first bytes: wherever the scene starts, it finds the same length and
// shared bytes, also where its '\0' or a difference falls inside a block.
TEST(CompareWithKept, EveryAlignmentOfTheScene) {
    const std::string kept = filler(1000);
    std::string storage(64 + 1200, 'z');
    for (std::size_t start = 0; start < 64; ++start) {
        for (const std::size_t length : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{130},
                                         std::size_t{999}, std::size_t{1000}, std::size_t{1001}, std::size_t{1100}}) {
            for (const std::size_t change : {std::size_t{0}, std::size_t{1}, std::size_t{65}, std::size_t{500},
                                             std::size_t{999}, std::string::npos}) {
                char* const scene = &storage[start];
                std::memcpy(scene, filler(length).data(), length);
                scene[length] = '\0';
                const bool changed = change < length && change < kept.size();
                if (changed) scene[change] = 'y';
                const SceneComparison comparison = compare_with_kept(scene, kept.c_str(), kept.size());
                EXPECT_EQ(comparison.length, length) << start << " " << length << " " << change;
                EXPECT_EQ(comparison.shared, changed ? change : std::min(length, kept.size()))
                    << start << " " << length << " " << change;
            }
        }
    }
}

TEST(CompareWithKept, SceneAtTheEndOfItsPage) {
    SceneAtAPagesEnd pages;
    ASSERT_TRUE(pages.ready());
    const std::string kept = filler(3 * pages.page());
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{100}, pages.page() - 1}) {
        const SceneComparison comparison =
            compare_with_kept(pages.place(kept.substr(0, length)), kept.c_str(), kept.size());
        EXPECT_EQ(comparison.length, length);
        EXPECT_EQ(comparison.shared, length);
    }
}

struct ScanCase {
    std::string name;
    std::size_t at;      // where the mark goes
    std::string mark;    // what goes there
    std::size_t length;  // of the whole text
    bool may_hold;
};

const ScanCase scan_cases[] = {
    {"Clean", 0, "", 40000, false},
    {"NameAtTheStart", 0, "Coat", 40000, true},
    {"NameAtTheEnd", 40000 - 4, "Coat", 40000, true},
    {"NameAcrossAScansChunk", 16384 - 2, "Coat", 40000, true},
    {"NameAcrossASecondChunk", 2 * 16384 - 3, "Coat", 40000, true},
    {"NameAcrossSixtyFourPlaces", 64 * 5 - 2, "Coat", 1000, true},
    {"NameCutByTheEnd", 1000 - 3, "Coa", 1000, false},
    {"FirstAndLastBytesApart", 500, "Cxxt", 1000, false},
    {"ReferenceAtAChunkEdge", 16384, "&", 40000, true},
    {"ReferenceAtTheLastByte", 999, "&", 1000, true},
};

void PrintTo(const ScanCase& test_case, std::ostream* out) { *out << test_case.name; }

class SceneScanPass : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SceneScanPass, FindsTheNameOrAReferenceAnywhere) {
    const ScanCase& test_case = GetParam();
    std::string text = filler(test_case.length);
    text.replace(test_case.at, test_case.mark.size(), test_case.mark);
    const SceneScan scan = scan_scene(text.c_str(), "Coat");
    EXPECT_EQ(scan.length, text.size());
    EXPECT_EQ(scan.may_hold, test_case.may_hold);
    EXPECT_EQ(holds_reference_nul_or_name(text.data(), 0, text.size(), "Coat"), test_case.may_hold);
}

INSTANTIATE_TEST_SUITE_P(Texts, SceneScanPass, ::testing::ValuesIn(scan_cases), test_cases::CaseName());

TEST(SceneScan, NulAndTheEmptyName) {
    const std::string with_nul = filler(300) + std::string(1, '\0') + filler(300);
    EXPECT_TRUE(holds_reference_nul_or_name(with_nul.data(), 0, with_nul.size(), "Coat"));
    // Terminated, the text ends at its '\0'.
    const SceneScan scan = scan_scene(with_nul.c_str(), "Coat");
    EXPECT_EQ(scan.length, 300u);
    EXPECT_FALSE(scan.may_hold);
    EXPECT_TRUE(scan_scene(filler(100).c_str(), "").may_hold);
    // From a later place on, an earlier mark is not looked at.
    const std::string early = "&" + filler(200);
    EXPECT_FALSE(holds_reference_nul_or_name(early.data(), 1, early.size(), "Coat"));
}

// Wherever the scene starts, a name or a '&' at or across the edge of the
// scan's blocks of places is found, and a name cut by the end is not; for
// names of 1, 4, 65 and 66 bytes.
TEST(SceneScan, EveryAlignmentAgreesWithAPlainSearch) {
    std::string storage(64 + 700, 'z');
    for (const std::string& name :
         {std::string("Coat"), std::string("C"), std::string(65, 'n'), std::string(66, 'n')}) {
        for (std::size_t start = 0; start < 64; ++start) {
            for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{64}, std::size_t{127},
                                             std::size_t{128}, std::size_t{200}, std::size_t{640}}) {
                for (const std::size_t at : {std::size_t{0}, std::size_t{60}, std::size_t{63}, std::size_t{64},
                                             std::size_t{125}, std::size_t{190}, std::size_t{600}}) {
                    for (const std::string& mark : {name, std::string("&"), name.substr(0, name.size() - 1)}) {
                        std::string text = filler(length);
                        if (at < length)
                            text.replace(at, std::min(mark.size(), length - at), mark.substr(0, length - at));
                        char* const scene = &storage[start];
                        std::memcpy(scene, text.data(), length);
                        scene[length] = '\0';
                        const bool expected = text.find(name) != std::string::npos ||
                                              text.find('&') != std::string::npos;
                        const SceneScan scan = scan_scene(scene, name);
                        EXPECT_EQ(scan.length, length) << name.size() << " " << start << " " << length << " " << at;
                        EXPECT_EQ(scan.may_hold, expected)
                            << name.size() << " " << start << " " << length << " " << at << " " << mark;
                    }
                }
            }
        }
    }
}

// Names that reach beyond the scan's chunk: found wherever they lie, not
// found when their last byte is missing.
TEST(SceneScan, NamesLongerThanAChunk) {
    for (const std::size_t length : {std::size_t{16384}, std::size_t{16385}, std::size_t{16386}, std::size_t{40000}}) {
        const std::string name(length, 'n');
        for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{20000}}) {
            const std::string text = filler(at) + name + filler(100);
            const SceneScan scan = scan_scene(text.c_str(), name);
            EXPECT_EQ(scan.length, text.size());
            EXPECT_TRUE(scan.may_hold) << length << " " << at;
            const std::string cut = filler(at) + name.substr(1) + filler(100);
            EXPECT_FALSE(scan_scene(cut.c_str(), name).may_hold) << length << " " << at;
            EXPECT_TRUE(scan_scene((cut + "&").c_str(), name).may_hold) << length << " " << at;
        }
    }
}

TEST(SceneScan, SceneAtTheEndOfItsPage) {
    SceneAtAPagesEnd pages;
    ASSERT_TRUE(pages.ready());
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{100}, pages.page() - 1}) {
        const SceneScan scan = scan_scene(pages.place(filler(length)), "Coat");
        EXPECT_EQ(scan.length, length);
        EXPECT_FALSE(scan.may_hold);
        if (length >= 4) {
            EXPECT_TRUE(scan_scene(pages.place(filler(length - 4) + "Coat"), "Coat").may_hold) << length;
        }
    }
}

// The buffer stays for texts that fit; one far too large for the next text
// gives its memory back.
TEST(SceneBuffer, ReusedWhileTextsFit) {
    SceneBuffer buffer;
    bool moved = false;
    ASSERT_TRUE(buffer.reserve(1000, moved));
    EXPECT_TRUE(moved);
    std::memset(buffer.data(), 'a', 1000);
    ASSERT_TRUE(buffer.reserve(800, moved));
    EXPECT_FALSE(moved);
    EXPECT_EQ(buffer.data()[799], 'a');
    ASSERT_TRUE(buffer.reserve(1000 + 1000 / 16, moved));
    EXPECT_FALSE(moved);  // the room to grow
    ASSERT_TRUE(buffer.reserve(2000, moved));
    EXPECT_TRUE(moved);

    const std::size_t large = std::size_t{8} << 20;
    ASSERT_TRUE(buffer.reserve(large, moved));
    std::memset(buffer.data(), 'b', large);
    ASSERT_TRUE(buffer.reserve(large + large / 32, moved));
    EXPECT_FALSE(moved);  // the room to grow
    ASSERT_TRUE(buffer.reserve(large / 2, moved));
    EXPECT_FALSE(moved);
    EXPECT_EQ(buffer.data()[large / 2 - 1], 'b');
    ASSERT_TRUE(buffer.reserve(large / 8, moved));
    EXPECT_TRUE(moved);
    buffer.release();
    EXPECT_EQ(buffer.data(), nullptr);
}

}  // namespace
