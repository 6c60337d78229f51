// For any text and garment name, at any depth: the recognizer and a job's
// confirmation (first poll and second, and a poll of the '\0'-terminated
// text) answer what TinyXML's parse and the four-level search answer on a
// stack big enough for the text, without a TinyXML parse of their own; and
// the search finds the element that the rule, read plainly with TinyXML's
// own attribute lookup, finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "renderer/import_confirmation.h"
#include "tests/fuzz/fuzz_support.h"
#include "xml/scene_recognizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SceneInput input = fuzz::scene_input(data, size, true);
    const std::string text = fuzz::padded(input.text);
    bool expected = false;
    fuzz::with_parsed(text.c_str(), [&](const TiXmlDocument& document) {
        const TiXmlElement* root = document.FirstChildElement();
        const TiXmlElement* found = root != nullptr ? find_active_model_set(root, input.name, 4) : nullptr;
        if (root != nullptr && found != fuzz::plain_search(root, input.name, 4)) {
            std::fprintf(stderr, "the search found another element than the plain rule\n");
            std::abort();
        }
        expected = found != nullptr;
    });

    SceneRecognizer recognizer;
    const Recognition recognized = recognizer.recognize(text.data(), text.size(), active_model_set_query(input.name));
    if (recognized != (expected ? Recognition::PRESENT : Recognition::ABSENT)) {
        std::fprintf(stderr, "TinyXML answers %d, the recognizer %d\n", expected, static_cast<int>(recognized));
        std::abort();
    }
    SceneMemory memory;
    const bool first = memory.holds_garment(input.text.data(), input.text.size(), input.name);
    const int first_readings = memory.readings();
    const bool kept = memory.holds_garment(input.text.data(), input.text.size(), input.name);
    // A no is kept, so the second poll reads nothing; a text that holds the
    // garment is not kept.
    const bool read_again = memory.readings() != first_readings;
    if (first != expected || kept != expected || (!expected && read_again) || memory.parses() != 0) {
        std::fprintf(stderr, "expected %d, first answer %d, second answer %d, readings %d, parses %d\n", expected,
                     first, kept, memory.readings(), memory.parses());
        std::abort();
    }
    // The confirmation's own way in: the '\0'-terminated text, whose length
    // its first pass finds.
    if (input.text.find('\0') == std::string::npos) {
        SceneMemory terminated;
        if (terminated.holds_garment(input.text.c_str(), input.name) != expected) {
            std::fprintf(stderr, "expected %d, the terminated text's answer differs\n", expected);
            std::abort();
        }
    }
    return 0;
}
