// The scene recognizer against TinyXML's own parse and the search rule, on
// texts that show where TinyXML stops, what it keeps and how it decodes.
#include <clocale>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "tests/support/test_cases.h"
#include "xml/scene_recognizer.h"

namespace {

// Puts the same text through two readers and demands one answer. On one side TinyXML parses the
// text and a plain recursive rule searches the tree it built; on the other SceneRecognizer reads
// the raw bytes. Both sides pad the text in the same way and look for the same attributes, so a
// difference comes from the reading itself. A table pins down single constructs and random texts
// mix them. Some tests call the recognizer alone, on inputs too deep for TinyXML's recursion or
// where it must answer UNSURE.
std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int index = 0; index < count; ++index) result += text;
    return result;
}

// The attribute names and the value "active" must stay equal to those written out in
// plainly_shown; changing one side alone makes the two answers drift apart.
ShownElementQuery query_of(const std::string& name, int levels = 4) {
    return {"name", name, "modelset", "active", levels};
}

// The rule read plainly over TinyXML's tree.
bool plainly_shown(const TiXmlElement* element, const std::string& name, int levels) {
    // The element itself uses up one level. With 4, the root is tried at 4 and its descendants at
    // 3, 2 and 1; a fifth level arrives here with 0 and is refused before its name is read.
    if (levels <= 0) return false;
    const std::string* state = element->Attribute(std::string("modelset"));
    // Checked before the name, so a hidden element neither matches nor has its children searched.
    // An element without the attribute counts as shown; any value other than exactly "active",
    // such as "activ", hides.
    if (state != nullptr && *state != "active") return false;
    const std::string* own_name = element->Attribute(std::string("name"));
    if (own_name != nullptr && *own_name == name) return true;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (plainly_shown(child, name, levels - 1)) return true;
    }
    return false;
}

// TinyXML's answer, with the four '\0' bytes of a kept copy.
bool tinyxml_answer(const std::string& text, const std::string& name, int levels = 4) {
    // In UTF-8 TinyXML steps over a whole character by its lead byte, without looking for the
    // terminator. A text ending in \xF0 makes it step four bytes, which lands on the fourth '\0'
    // here instead of outside the buffer.
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument document;
    // The error state is left unread on purpose: elements linked before an error stay in the
    // document, and cases such as ErrorAfterTheMatch depend on that partial tree.
    document.Parse(padded.c_str());
    // Steps over declarations, comments, doctype and text. Later top-level elements are not
    // searched, so "<r/><m name="Coat"/>" gives false, and a text without any element gives null.
    const TiXmlElement* root = document.FirstChildElement();
    return root != nullptr && plainly_shown(root, name, levels);
}

// Uses a new recognizer for each call, so nothing carries over between texts. The size passed
// includes the padding and any '\0' inside the text; TinyXML ends at the first '\0', so the
// recognizer has to end there too to agree.
Recognition recognized(const std::string& text, const std::string& name, int levels = 4) {
    const std::string padded = text + std::string(4, '\0');
    SceneRecognizer recognizer;
    return recognizer.recognize(padded.data(), padded.size(), query_of(name, levels));
}

// Never yields UNSURE, so a comparison with this result also fails when the recognizer merely
// declines to answer.
Recognition as_recognition(bool present) { return present ? Recognition::PRESENT : Recognition::ABSENT; }

// 300 attributes of different names, more than the reader compares one by
// one before its set of names takes over.
std::string many_attributes() {
    std::string attributes;
    for (int index = 0; index < 300; ++index) attributes += " a" + std::to_string(index) + "=\"1\"";
    return attributes;
}

struct RecognizerCase {
    std::string name;
    std::string text;
    // A std::string and not a C string, because a garment name may contain '\0':
    // NullCharacterFromAReference passes the length 5 explicitly to keep the last byte.
    std::string garment;
    bool present;
};

const RecognizerCase recognizer_cases[] = {
    // The levels searched and what hides.
    {"RootItself", "<m name=\"Coat\"/>", "Coat", true},
    {"FourthLevel", "<r><a><b><m name=\"Coat\"/></b></a></r>", "Coat", true},
    {"FifthLevelIsNotSearched", "<r><a><b><c><m name=\"Coat\"/></c></b></a></r>", "Coat", false},
    {"ActiveState", "<r><m modelset=\"active\" name=\"Coat\"/></r>", "Coat", true},
    {"OtherStateHides", "<r><m name=\"Coat\" modelset=\"activ\"/></r>", "Coat", false},
    {"HiddenAncestorHidesItsSubtree", "<r><a modelset=\"off\"><b><m name=\"Coat\"/></b></a></r>", "Coat", false},
    {"HidingEndsWithTheElement", "<r><a modelset=\"off\"><m name=\"Hat\"/></a><m name=\"Coat\"/></r>", "Coat", true},
    {"HiddenEmptyElementHidesNothingAfter", "<r><a modelset=\"off\"/><m name=\"Coat\"/></r>", "Coat", true},
    {"HiddenAtTheDeepestLevel", "<r><a><b><m modelset=\"x\" name=\"Coat\"/></b></a></r>", "Coat", false},
    {"OnlyTheFirstTopLevelElement", "<r/><m name=\"Coat\"/>", "Coat", false},
    {"AfterDeclarationCommentAndDoctype",
     "<?xml version=\"1.0\"?><!-- <m name=\"Coat\"/> --><!DOCTYPE r><r><m name=\"Coat\"/></r>", "Coat", true},
    {"NothingButText", "Coat", "Coat", false},
    {"TextBeforeTheRoot", "x<m name=\"Coat\"/>", "Coat", false},
    {"CdataHidesTags", "<r><![CDATA[<m name=\"Coat\"/>]]></r>", "Coat", false},
    // What TinyXML keeps when an error ends its reading.
    {"ErrorAfterTheMatch", "<r><m name=\"Coat\"/></x>", "Coat", true},
    {"ErrorBeforeTheMatch", "<r><a></b><m name=\"Coat\"/></r>", "Coat", false},
    {"CutStateIsLost", "<r><m name=\"Coat\" modelset=\"off", "Coat", true},
    {"CutAfterTheAttributes", "<r><m name=\"Coat\" modelset=\"active\"", "Coat", true},
    {"SlashWithoutBracket", "<r><m name=\"Coat\"/ x>", "Coat", true},
    {"RepeatedStateKeepsTheFirst", "<r><m name=\"Coat\" modelset=\"off\" modelset=\"active\"/></r>", "Coat", false},
    {"RepeatedNameKeepsTheFirst", "<r><m name=\"Coat\" name=\"Hat\"/></r>", "Coat", true},
    {"RepeatedOtherAttributeStopsBeforeTheState", "<r><m name=\"Coat\" a=\"1\" a=\"2\" modelset=\"off\"/></r>", "Coat",
     true},
    {"StateAfterManyAttributesHides", "<r><m" + many_attributes() + " name=\"Coat\" modelset=\"off\"/></r>", "Coat",
     false},
    {"RepeatAmongManyAttributesStopsBeforeTheState",
     "<r><m" + many_attributes() + " name=\"Coat\" a150=\"2\" modelset=\"off\"/></r>", "Coat", true},
    {"BareValueWithAQuoteFails", "<r><m name=\"Coat\" modelset=off\"/></r>", "Coat", true},
    {"BrokenReferenceInTextStops", "<r><a>&#12x;</a><m name=\"Coat\"/></r>", "Coat", false},
    {"LoneLessThanAtTheEnd", "<r><m name=\"Coat\"/><", "Coat", true},
    // Values as TinyXML decodes them.
    {"DecimalReference", "<r><m name=\"C&#111;at\"/></r>", "Coat", true},
    {"HexReference", "<r><m name=\"&#x43;oat\"/></r>", "Coat", true},
    {"NamedReference", "<r><m name=\"A&amp;B\"/></r>", "A&B", true},
    {"UnknownReferenceIsDropped", "<r><m name=\"Co&at\"/></r>", "Coat", true},
    {"ReferenceInTheState", "<r><m name=\"Coat\" modelset=\"&#97;ctive\"/></r>", "Coat", true},
    {"ReferenceAcrossTheQuote", "<r><m name=\"Coat\" x=\"&#x\" y=\"1;\"/></r>", "Coat", true},
    {"BareValueIsNotDecoded", "<r><m name=C&#111;at/></r>", "C&#111;at", true},
    {"WhiteSpaceKeptInValues", "<r><m name=\" Coat\"/></r>", "Coat", false},
    {"NameLongerAfterANullCharacter", "<r><m name=\"Coat&#0;\"/></r>", "Coat", false},
    {"NullCharacterFromAReference", "<r><m name=\"Coat&#0;\"/></r>", std::string("Coat\0", 5), true},
    {"Utf8ReferenceInUtf8", "<?xml version=\"1.0\"?><r><m name=\"&#xE9;\"/></r>", "\xC3\xA9", true},
    {"ByteReferenceByteByByte", "<?xml encoding=\"latin1\"?><r><m name=\"&#xE9;\"/></r>", "\xE9", true},
    {"MultiByteStepHidesTheQuote", "<?xml version=\"1.0\"?><r><m name=\"Coat\xE3\"/>\"/></r>", "Coat\xE3\"/>", true},
    {"SameBytesReadByteByByte", "<?xml encoding=\"latin1\"?><r><m name=\"Coat\xE3\"/>\"/></r>", "Coat\xE3", true},
    {"EncodingSpelledWithAReference", "<?xml encoding=\"&#85;TF-8\"?><r><m name=\"Coat\xE3\"/>\"/></r>", "Coat\xE3\"/>",
     true},
    {"EmptyNameMatchesAnEmptyValue", "<r><m name=\"\"/></r>", "", true},
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of
// RecognizerCase; without it a failure would print the struct's raw bytes.
void PrintTo(const RecognizerCase& test_case, std::ostream* out) { *out << test_case.name; }

class RecognizerAgainstTinyXml : public ::testing::TestWithParam<RecognizerCase> {};

TEST_P(RecognizerAgainstTinyXml, AnswersWhatTinyXmlBuilds) {
    const RecognizerCase& test_case = GetParam();
    // Checks the table row against TinyXML first. If the row is wrong, or the library reads the
    // text differently, the case ends here and the recognizer is not blamed.
    ASSERT_EQ(tinyxml_answer(test_case.text, test_case.garment), test_case.present);
    EXPECT_EQ(recognized(test_case.text, test_case.garment), as_recognition(test_case.present));
}

INSTANTIATE_TEST_SUITE_P(Texts, RecognizerAgainstTinyXml, ::testing::ValuesIn(recognizer_cases),
                         test_cases::CaseName());

TEST(Recognizer, LevelsOfTheQuery) {
    const std::string text = "<r><a><b><m name=\"Coat\"/></b></a></r>";
    // The garment is on level 4, counting r as 1, a as 2 and b as 3, so a limit of 3 ends just
    // above it.
    EXPECT_EQ(recognized(text, "Coat", 3), Recognition::ABSENT);
    EXPECT_EQ(recognized(text, "Coat", 4), Recognition::PRESENT);
    EXPECT_EQ(recognized(text, "Coat", 0), Recognition::ABSENT);
    EXPECT_EQ(recognized("<m name=\"Coat\"/>", "Coat", 1), Recognition::PRESENT);
    // Zero and negative limits search nothing, not even the root; neither means "no limit".
    EXPECT_EQ(recognized("<m name=\"Coat\"/>", "Coat", -1), Recognition::ABSENT);
}

// A folder of the test's own, removed when the test program ends.
struct LocaleFolder {
    const std::string path = "/tmp/vt-locales-" + std::to_string(getpid());
    LocaleFolder() { mkdir(path.c_str(), 0700); }
    ~LocaleFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A Turkish locale in ISO-8859-9, where tolower('I') is not 'i', built from
// the system's locale sources into that folder. Empty when that cannot be
// done here.
std::string turkish_locale() {
    static const LocaleFolder locales;
    static const std::string name = [] {
        const std::string& folder = locales.path;
        const std::string command = "localedef -i tr_TR -f ISO-8859-9 '" + folder +
                                    "/tr_TR.ISO-8859-9' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return std::string();
        setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9") == nullptr) return std::string();
        std::setlocale(LC_CTYPE, "C");
        return std::string("tr_TR.ISO-8859-9");
    }();
    return name;
}

// The character tests follow the locale of the moment, in TinyXML and so in
// the reading: in Turkish "ENCODING" is no "encoding", so the declaration
// names none and the text reads as UTF-8, whose step over the lead byte
// hides the quote. One recognizer, the locale switched back and forth.
TEST(Recognizer, FollowsTheLocaleOfTheMoment) {
    const std::string turkish = turkish_locale();
    if (turkish.empty()) GTEST_SKIP() << "no Turkish locale can be built here";
    const std::string text = "<?xml ENCODING=\"latin1\"?><r><m name=\"Coat\xE3\"/>\"/></r>";
    const std::string padded = text + std::string(4, '\0');
    SceneRecognizer recognizer;
    for (int round = 0; round < 2; ++round) {
        for (const bool in_turkish : {false, true}) {
            ASSERT_NE(std::setlocale(LC_CTYPE, in_turkish ? turkish.c_str() : "C"), nullptr);
            EXPECT_EQ(tinyxml_answer(text, "Coat\xE3"), !in_turkish);
            EXPECT_EQ(recognizer.recognize(padded.data(), padded.size(), query_of("Coat\xE3")),
                      as_recognition(!in_turkish))
                << round << " " << in_turkish;
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

// Checkpoints hold what the character tests read up to them (here the
// encoding that the declaration names): tables built again for another
// locale read the changed text from the start.
TEST(Recognizer, ChangedLocaleDropsTheCheckpoints) {
    const std::string turkish = turkish_locale();
    if (turkish.empty()) GTEST_SKIP() << "no Turkish locale can be built here";
    const std::string first = "<?xml ENCODING=\"latin1\"?><r>" + repeated("<m name=\"Hat\"/>", 100) + "</r>";
    std::string second = first;
    second.insert(second.size() - 4, "<m name=\"Coat\xE3\"/>\"/>");
    const std::string padded_first = first + std::string(4, '\0');
    const std::string padded_second = second + std::string(4, '\0');
    const std::size_t shared = second.size() - 4 - std::string("<m name=\"Coat\xE3\"/>\"/>").size();
    for (const bool switched : {false, true}) {
        SceneRecognizer recognizer;
        ReadingCheckpoints checkpoints;
        checkpoints.set_spacing(64);
        ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
        EXPECT_EQ(recognizer.recognize(padded_first.data(), padded_first.size(), query_of("Coat\xE3"), checkpoints, 0),
                  Recognition::ABSENT);
        ASSERT_FALSE(checkpoints.empty());
        if (switched) {
            ASSERT_NE(std::setlocale(LC_CTYPE, turkish.c_str()), nullptr);
        }
        EXPECT_EQ(recognizer.recognize(padded_second.data(), padded_second.size(), query_of("Coat\xE3"), checkpoints,
                                       shared),
                  as_recognition(tinyxml_answer(second, "Coat\xE3")))
            << switched;
        EXPECT_EQ(checkpoints.resumed_at() == 0, switched);
        std::setlocale(LC_CTYPE, "C");
    }
}

// However deep a text, its checkpoints hold a small part of its size: each
// one's stack is paid for by the text since the one before it, so a text
// of bare nesting, whose stack outgrows it, has none to read on from. Read
// on from one, the answer stays.
TEST(Recognizer, CheckpointsOfDeepTextsStaySmall) {
    struct Case {
        int levels;
        std::size_t text_per_level;
        bool resumes;
    } const cases[] = {{200000, 0, false}, {1000, 100, true}, {20000, 100, true}};
    for (const Case& test_case : cases) {
        const std::string level = "<a>" + std::string(test_case.text_per_level, 'x');
        const std::string text = "<r>" + repeated(level, test_case.levels) + "<m name=\"Hat\"/>" +
                                 repeated("</a>", test_case.levels) + "</r>";
        std::string changed = text;
        changed.replace(changed.find("Hat"), 3, "Hut");
        const std::string padded = text + std::string(4, '\0');
        const std::string padded_changed = changed + std::string(4, '\0');
        for (const std::size_t spacing : {ReadingCheckpoints::DEFAULT_SPACING, std::size_t{1}}) {
            SceneRecognizer recognizer;
            ReadingCheckpoints checkpoints;
            checkpoints.set_spacing(spacing);
            EXPECT_EQ(recognizer.recognize(padded.data(), padded.size(), query_of("Hut", 1000000), checkpoints, 0),
                      Recognition::ABSENT);
            EXPECT_LE(checkpoints.bytes(), text.size() / 4) << test_case.levels << " " << spacing;
            EXPECT_EQ(recognizer.recognize(padded_changed.data(), padded_changed.size(), query_of("Hut", 1000000),
                                           checkpoints, changed.find("Hut")),
                      Recognition::PRESENT)
                << test_case.levels << " " << spacing;
            EXPECT_EQ(checkpoints.resumed_at() > 0, test_case.resumes) << test_case.levels << " " << spacing;
        }
    }
}

// Far deeper than TinyXML's stack would take, on this thread's own stack.
TEST(Recognizer, DeepTextsWithoutRecursion) {
    const int depth = 200000;
    const std::string chain = repeated("<g>", depth) + repeated("</g>", depth);
    // Every g is closed again, so the garment is a child of r on level 2 in spite of the depth
    // before it.
    EXPECT_EQ(recognized("<r>" + chain + "<m name=\"Coat\"/></r>", "Coat"), Recognition::PRESENT);
    // Here no g is closed: r is level 1, the g elements fill levels 2 to 200001, and the garment
    // lands on 200002, far below the 4 searched.
    EXPECT_EQ(recognized("<r>" + repeated("<g>", depth) + "<m name=\"Coat\"/></r>", "Coat"), Recognition::ABSENT);
    // A wrong end tag deep down stops the reading before the garment.
    const std::string broken = repeated("<g>", depth) + "</h>" + repeated("</g>", depth);
    EXPECT_EQ(recognized("<r>" + broken + "<m name=\"Coat\"/></r>", "Coat"), Recognition::ABSENT);
}

// A recognizer keeps its stack from text to text; answers stay their own.
TEST(Recognizer, OneRecognizerForManyTexts) {
    SceneRecognizer recognizer;
    // In the first text "</r>" meets an open g, so reading ends on a wrong end tag with r and 500
    // g elements still open. State left over from that would spoil the answer for the next text.
    const std::string texts[] = {"<r>" + repeated("<g>", 500) + "</r>", "<r><m name=\"Coat\"/></r>",
                                 "<r><a modelset=\"off\"><m name=\"Coat\"/></a></r>"};
    const Recognition answers[] = {Recognition::ABSENT, Recognition::PRESENT, Recognition::ABSENT};
    // Repeating the rounds also puts the deep text after the hidden one, so each text is read
    // after a different predecessor.
    for (int round = 0; round < 3; ++round) {
        for (int index = 0; index < 3; ++index) {
            const std::string padded = texts[index] + std::string(4, '\0');
            EXPECT_EQ(recognizer.recognize(padded.data(), padded.size(), query_of("Coat")), answers[index]);
        }
    }
}

// Where the reading cannot follow TinyXML it says so, and TinyXML decides.
TEST(Recognizer, UnsureWhereTinyXmlReadsOtherwise) {
    SceneRecognizer recognizer;
    // A step from a UTF-8 lead byte past the one '\0' of the buffer.
    const char cut[] = "<?xml version=\"1.0\"?><r><m name=\"Coat\"/>\xF0";
    // sizeof counts the literal's own '\0', the single byte after \xF0, while the character claims
    // three more bytes. Asking for Hat forces the reading on to that point, since nothing earlier
    // can match.
    EXPECT_EQ(recognizer.recognize(cut, sizeof cut, query_of("Hat")), Recognition::UNSURE);
    // Not '\0'-terminated.
    const char unterminated[] = {'<', 'r', '/', '>'};
    // An array filled from a brace list gets no terminator, so sizeof is 4 and the last byte is
    // '>'.
    EXPECT_EQ(recognizer.recognize(unterminated, sizeof unterminated, query_of("Coat")), Recognition::UNSURE);
    // White space kept in text changes TinyXML's reading.
    TiXmlBase::SetCondenseWhiteSpace(false);
    const std::string padded = std::string("<r><m name=\"Coat\"/></r>") + std::string(4, '\0');
    // The setting is static in TiXmlBase and shared by the whole process, so the answer is stored
    // and the setting put back before anything is checked.
    const Recognition kept_white_space = recognizer.recognize(padded.data(), padded.size(), query_of("Coat"));
    TiXmlBase::SetCondenseWhiteSpace(true);
    EXPECT_EQ(kept_white_space, Recognition::UNSURE);
    // The same object and text now get a definite answer, which shows that the setting is
    // consulted on each call and that an UNSURE leaves nothing behind.
    EXPECT_EQ(recognizer.recognize(padded.data(), padded.size(), query_of("Coat")), Recognition::PRESENT);
}

// Random texts of the pieces that change how TinyXML reads and what the
// rule sees: the recognizer answers as TinyXML's tree does.
TEST(RecognizerProperty, AnswersAsTinyXmlOnRandomTexts) {
    // Whole tags make matches likely, while loose quotes, brackets, references and lead bytes
    // break or swallow what follows. The last piece is built with a length because the literal
    // "\0" would convert to an empty string.
    const std::vector<std::string> pieces = {"<r>",
                                             "</r>",
                                             "<a>",
                                             "</a>",
                                             "<m name=\"Coat\"/>",
                                             "<m name='Coat' modelset='active'>",
                                             "</m>",
                                             " modelset=\"off\"",
                                             " name=\"Coat\"",
                                             " name=\"Hat\"",
                                             "<m",
                                             ">",
                                             "/>",
                                             "</",
                                             "<",
                                             "'",
                                             "\"",
                                             "=",
                                             " ",
                                             "<!--",
                                             "-->",
                                             "<![CDATA[",
                                             "]]>",
                                             "<?xml version='1.0'?>",
                                             "<?xml encoding='latin1'?>",
                                             "&#111;",
                                             "&amp;",
                                             "&#",
                                             ";",
                                             "\xE3",
                                             "\xC3\xA9",
                                             "\xEF\xBB\xBF",
                                             "C&#111;at",
                                             "Coat",
                                             "x",
                                             std::string(1, '\0')};
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failing sample can be reproduced.
    std::mt19937 random(20261219);
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> piece_index(0, pieces.size() - 1);
    std::uniform_int_distribution<int> piece_count(1, 30);
    for (int sample = 0; sample < 20000; ++sample) {
        std::string text;
        // The count is drawn once, in the loop's initializer, and is at least 1, so no sample is
        // empty.
        for (int count = piece_count(random); count > 0; --count) text += pieces[piece_index(random)];
        // UNSURE fails here as well: with the padding and condensed white space, the recognizer is
        // expected to decide every sample. The first mismatch ends the test and prints its text.
        ASSERT_EQ(recognized(text, "Coat"), as_recognition(tinyxml_answer(text, "Coat"))) << "text: " << text;
    }
}

}  // namespace
