// A job's polls through its scene memory: for any garment name, any first
// text and any sequence of edits to it, each poll answers what TinyXML's
// parse and the four-level search answer for the text of that poll, through
// either way in (a text with its length, or '\0'-terminated), whatever the
// polls before it kept, and never with a TinyXML parse of its own; with
// checkpoints spaced closely or as in use, and edits placed by the
// checkpoints of the reading before them.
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
// go (low six bits of the third; its bit 6: all that follow), and what comes
// in: the fourth byte's low six bits count, its two high bits choose from
// the name, a piece, the text itself (from another place), or the same
// piece repeated. With the third byte's high bit the edit lies by a
// checkpoint of the last reading instead: the first byte picks which, the
// second how far after it, from 8 bytes before on.
std::string edited(const std::string& text, const std::uint8_t* edit, const std::string& name,
                   const ReadingCheckpoints& checkpoints) {
    std::size_t at = ((std::size_t{edit[0]} << 8) | edit[1]) % (text.size() + 1);
    if ((edit[2] & 0x80) != 0 && checkpoints.count() > 0) {
        const std::size_t checkpoint = checkpoints.offset(edit[0] % checkpoints.count());
        at = std::min(text.size(), checkpoint + edit[1] % 80 - std::min<std::size_t>(checkpoint, 8));
    }
    const std::size_t removed = (edit[2] & 0x40) != 0 ? text.size() - at
                                                      : std::min<std::size_t>(edit[2] & 0x3F, text.size() - at);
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
    // The text's first byte: the number of edits (up to seven) whose four
    // bytes each follow it in its low three bits, the checkpoints' spacing
    // in eights in its high five (0: as in use); then the first text.
    if (input.text.empty()) return 0;
    const auto control = static_cast<std::uint8_t>(input.text[0]);
    const std::size_t edits = std::min<std::size_t>(control & 0x07, (input.text.size() - 1) / 4);
    const auto* edit = reinterpret_cast<const std::uint8_t*>(input.text.data()) + 1;
    std::string text = input.text.substr(1 + 4 * edits);

    SceneMemory memory;
    if ((control >> 3) != 0) memory.set_checkpoint_spacing(static_cast<std::size_t>(control >> 3) * 8);
    for (std::size_t poll = 0; poll <= edits; ++poll) {
        const std::string before = text;
        if (poll > 0) text = edited(text, edit + 4 * (poll - 1), input.name, memory.checkpoints());
        const bool expected = fuzz::tinyxml_holds_garment(text, input.name);
        const int number = static_cast<int>(poll);
        if (((edit[0] >> poll) & 1) != 0 || text.find('\0') != std::string::npos) {
            check(memory.holds_garment(text.data(), text.size(), input.name), expected, number, "with its length");
        } else {
            check(memory.holds_garment(text.c_str(), input.name), expected, number, "terminated");
        }
        // Read on only from a checkpoint whose reading looked at shared
        // bytes of the text before.
        const std::size_t from = memory.last_reading_from();
        if (poll > 0 && from != 0 &&
            from + tinyxml_reading::CHECKPOINT_LOOK_AHEAD >
                common_prefix(before.data(), text.data(), std::min(before.size(), text.size()))) {
            std::fprintf(stderr, "poll %zu: read on from %zu, past the shared bytes\n", poll, from);
            std::abort();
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
