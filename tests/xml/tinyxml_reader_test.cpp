// The reader's wide steps at their edges: runs of name bytes, white space,
// text and quoted values of every length around the blocks they are read
// in, a byte that ends or changes the run at each place of it, and texts
// that end inside the run. Each text lies against a page that cannot be
// read; the reading answers as TinyXML does and tells the same as the byte
// by byte reading that a locale with other letters gets.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "tests/support/page_end.h"
#include "tests/support/test_cases.h"
#include "xml/scene_recognizer.h"
#include "xml/tinyxml_reader.h"

namespace {

using tinyxml_reading::Attribute;
using tinyxml_reading::CharacterTables;
using tinyxml_reading::ReadEnd;
using tinyxml_reading::TagEnd;

// All that the reader tells, in order.
class EventLog {
public:
    bool element_made(int depth) {
        log_ += "<" + std::to_string(depth);
        return true;
    }
    void attribute_kept(int, const Attribute& attribute) {
        log_ += " " + std::string(reinterpret_cast<const char*>(attribute.name), attribute.name_length) + "=" +
                std::string(reinterpret_cast<const char*>(attribute.value),
                            static_cast<std::size_t>(attribute.value_end - attribute.value)) +
                (attribute.quoted ? "q" : "b") + (attribute.has_reference ? "&" : "");
    }
    bool start_tag_read(int, TagEnd end) {
        log_ += end == TagEnd::OPEN ? ">" : end == TagEnd::EMPTY ? "/>" : "cut";
        return true;
    }
    bool element_closed(int depth) {
        log_ += "</" + std::to_string(depth) + ">";
        return true;
    }
    std::string& log() { return log_; }

private:
    std::string log_;
};

std::string reading_of(const CharacterTables& tables, const char* text, std::size_t size) {
    EventLog events;
    std::vector<std::uint32_t> open;
    tinyxml_reading::TinyXmlReader<EventLog> reader(tables, text, size, open, events);
    const ReadEnd end = reader.read();
    return events.log() + (end == ReadEnd::UNSURE ? " unsure" : " read");
}

bool tinyxml_finds(const std::string& text, const std::string& garment) {
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    // Four levels; the texts here hold no hidden elements.
    std::vector<std::pair<const TiXmlElement*, int>> pending;
    if (root != nullptr) pending.emplace_back(root, 1);
    while (!pending.empty()) {
        const auto [element, level] = pending.back();
        pending.pop_back();
        const std::string* name = element->Attribute(std::string("name"));
        if (name != nullptr && *name == garment) return true;
        if (level == 4) continue;
        for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            pending.emplace_back(child, level + 1);
    }
    return false;
}

// A run of one byte between prefix and suffix; with a middle, the run comes
// twice (prefix run middle run suffix) and only the second one changes.
// Each byte of stops takes each place of the run in turn.
struct RunCase {
    std::string name;
    std::string prefix;
    char run;
    std::string middle;
    std::string suffix;
    std::string stops;
    bool garment_is_the_run;  // otherwise "Coat"
};

const std::string utf8_declaration = "<?xml version='1.0'?>";
const std::string nul(1, '\0');

const RunCase run_cases[] = {
    {"ElementName", "<r><", 'n', "", " name=\"Coat\"/></r>", "\xE9\x7F-/> =", false},
    {"EndTagName", "<r><", 'n', "></", "><m name=\"Coat\"/></r>", "m\xE9> ", false},
    {"AttributeName", "<r><m ", 'a', "", "=\"1\" name=\"Coat\"/></r>", "\xE9:=> ", false},
    {"WhiteSpaceInATag", "<r><m", ' ', "", "name=\"Coat\"/></r>", "\t\n\v\f\r\xA0\xEFx" + nul, false},
    {"WhiteSpaceBetweenElements", "<r>", '\n', "", "<m name=\"Coat\"/></r>", "\t \xA0\xEF<x" + nul, false},
    {"WhiteSpaceInUtf8", utf8_declaration + "<r>", '\t', "", "<m name=\"Coat\"/></r>", "\xEF\xBB\xBF\xC3x", false},
    {"Text", "<r>", 't', "", "<m name=\"Coat\"/></r>", "&<\xE9\xC3 " + nul, false},
    {"TextInUtf8", utf8_declaration + "<r>", 't', "", "<m name=\"Coat\"/></r>", "&<\xE9\xC3\xF0 " + nul, false},
    {"QuotedValue", "<r><m v=\"", 'v', "", "\" name=\"Coat\"/></r>", "\"'&\xE9<" + nul, false},
    {"QuotedValueInUtf8", utf8_declaration + "<r><m v='", 'v', "", "' name=\"Coat\"/></r>", "\"'&\xE9\xC3\xF0" + nul,
     false},
    {"TheNameItself", "<r><m name=\"", 'g', "", "\"/></r>", "\"&\xE9 " + nul, true},
};

void PrintTo(const RunCase& test_case, std::ostream* out) { *out << test_case.name; }

class WideSteps : public ::testing::TestWithParam<RunCase> {};

// Lengths on both sides of the first sixteen bytes read one by one, of the
// blocks of sixteen and 64 after them, and longer.
const std::size_t run_lengths[] = {0,  1,  2,  7,  8,  9,  15, 16, 17, 18, 31,  32,  33,  47,  48,
                                   49, 63, 64, 65, 79, 80, 81, 95, 96, 97, 143, 144, 145, 200, 1000};

TEST_P(WideSteps, EveryLengthEveryPlaceAndTheTextsEnd) {
    const RunCase& test_case = GetParam();
    SceneAtAPagesEnd pages;
    ASSERT_TRUE(pages.ready());
    CharacterTables wide;
    wide.build();
    ASSERT_TRUE(wide.usual_bytes) << "the \"C\" locale reads in wide steps";
    CharacterTables bytewise = wide;
    bytewise.usual_bytes = false;
    SceneRecognizer recognizer;

    const auto check = [&](const std::string& text, const std::string& garment) {
        const std::string padded = text + std::string(3, '\0');
        const char* placed = pages.place(padded);
        const std::size_t size = padded.size() + 1;
        const Recognition expected = tinyxml_finds(text, garment) ? Recognition::PRESENT : Recognition::ABSENT;
        ASSERT_EQ(recognizer.recognize(placed, size, {"name", garment, "modelset", "active", 4}), expected)
            << "text: " << text;
        ASSERT_EQ(reading_of(wide, placed, size), reading_of(bytewise, placed, size)) << "text: " << text;
    };
    for (const std::size_t length : run_lengths) {
        const std::string run(length, test_case.run);
        const std::string head = test_case.prefix + (test_case.middle.empty() ? "" : run + test_case.middle);
        const std::string garment = test_case.garment_is_the_run ? run : "Coat";
        if (length > 0) {
            ASSERT_TRUE(tinyxml_finds(head + run + test_case.suffix, garment)) << length;
        }
        ASSERT_NO_FATAL_FAILURE(check(head + run + test_case.suffix, garment));
        ASSERT_NO_FATAL_FAILURE(check(head + run, garment));
        for (std::size_t place = 0; place < length; ++place) {
            for (const char stop : test_case.stops) {
                std::string changed = run;
                changed[place] = stop;
                ASSERT_NO_FATAL_FAILURE(check(head + changed + test_case.suffix, garment)) << place;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, WideSteps, ::testing::ValuesIn(run_cases), test_cases::CaseName());

}  // namespace
