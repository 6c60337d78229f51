// A job's polls through its scene memory: for any garment name, any first
// text and any sequence of edits to it, each poll answers what TinyXML's
// parse and the four-level search answer for the text of that poll, through
// either way in (a text with its length, or '\0'-terminated), whatever the
// polls before it kept, and never with a TinyXML parse of its own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "renderer/import_confirmation.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Pieces an edit can put in: what changes how TinyXML reads what follows,
// and how the rule sees an element.
const std::string pieces[] = {"<",
                              ">",
                              "</",
                              "/>",
                              "\"",
                              "'",
                              "=",
                              " ",
                              "&amp;",
                              "&#",
                              ";",
                              "\xE3",
                              "<!--",
                              "-->",
                              "<?xml",
                              "?>",
                              "<![CDATA[",
                              "]]>",
                              " name=\"",
                              " modelset=\"active\"",
                              "<m",
                              " modelset=\"off\"",
                              std::string(1, '\0')};
constexpr std::size_t piece_count = sizeof pieces / sizeof pieces[0];

// One edit of four bytes: where (two bytes, within the text), how many bytes
// go (low six bits of the third), and what comes in: the fourth byte's low
// six bits count, its two high bits choose from the name, a piece, the text
// itself (from another place), or the same piece repeated.
std::string edited(const std::string& text, const std::uint8_t* edit, const std::string& name) {
    const std::size_t at = ((std::size_t{edit[0]} << 8) | edit[1]) % (text.size() + 1);
    const std::size_t removed = std::min<std::size_t>(edit[2] & 0x3F, text.size() - at);
    const std::size_t count = edit[3] & 0x3F;
    std::string inserted;
    switch (edit[3] >> 6) {
        case 0: inserted = name; break;
        case 1: inserted = pieces[count % piece_count]; break;
        case 2: {
            const std::size_t from = text.empty() ? 0 : (at * 31 + count) % text.size();
            inserted = text.substr(from, count);
            break;
        }
        default:
            for (std::size_t copy = 0; copy < count; ++copy) inserted += pieces[edit[2] % piece_count];
            break;
    }
    return text.substr(0, at) + inserted + text.substr(at + removed);
}

void check(bool answer, bool expected, int poll, const char* way) {
    if (answer != expected) {
        std::fprintf(stderr, "poll %d (%s): the memory answers %d, TinyXML %d\n", poll, way, answer, expected);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SceneInput input = fuzz::scene_input(data, size, true);
    // The text's first byte: the number of edits (up to eight) whose four
    // bytes each follow it; then the first text.
    if (input.text.empty()) return 0;
    const std::size_t edits = std::min<std::size_t>(input.text[0] & 0x07, (input.text.size() - 1) / 4);
    const auto* edit = reinterpret_cast<const std::uint8_t*>(input.text.data()) + 1;
    std::string text = input.text.substr(1 + 4 * edits);

    SceneMemory memory;
    for (std::size_t poll = 0; poll <= edits; ++poll) {
        if (poll > 0) text = edited(text, edit + 4 * (poll - 1), input.name);
        const bool expected = fuzz::tinyxml_holds_garment(text, input.name);
        const int number = static_cast<int>(poll);
        if (((edit[0] >> poll) & 1) != 0 || text.find('\0') != std::string::npos) {
            check(memory.holds_garment(text.data(), text.size(), input.name), expected, number, "with its length");
        } else {
            check(memory.holds_garment(text.c_str(), input.name), expected, number, "terminated");
        }
        // The same text again is answered from the memory (one that holds
        // the garment is not kept).
        const int readings = memory.readings();
        check(memory.holds_garment(text.data(), text.size(), input.name), expected, number, "again");
        if ((!expected && memory.readings() != readings) || memory.parses() != 0) {
            std::fprintf(stderr, "poll %zu: the same text was read again, or parsed\n", poll);
            std::abort();
        }
    }
    return 0;
}
