// A job's memory over two polls: for any first text, any second text made
// from it by replacing a stretch (so that the two share a prefix) and any
// garment name, the second answer equals TinyXML's for the second text,
// whatever the first poll kept, also where the second reading goes on from
// a checkpoint of the first: checkpoints spaced closely or as in use, and
// changes placed before, at and just after one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "renderer/import_confirmation.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SceneInput input = fuzz::scene_input(data, size, true);
    if (input.text.size() < 4) return 0;
    // Layout of the text: where the change starts (two bytes), then a byte
    // whose low six bits say how many bytes the change replaces and whose
    // two high bits what goes in: the garment's name (so that names reach
    // across the change's edge), the first text's last five bytes reversed,
    // or both; then a byte whose low seven bits space the checkpoints (0:
    // as in use) and whose high bit places the change at a checkpoint of
    // the first reading instead (the first byte picks which, the second
    // gives how far after it, from 8 bytes before on; with 0x3F replaced,
    // all that follows goes); then the first text.
    const auto* head = reinterpret_cast<const std::uint8_t*>(input.text.data());
    const std::string first = input.text.substr(4);
    SceneMemory memory;
    if ((head[3] & 0x7F) != 0) memory.set_checkpoint_spacing(std::size_t{head[3] & 0x7Fu} * 3);
    memory.holds_garment(first.data(), first.size(), input.name);

    std::size_t start = ((std::size_t{head[0]} << 8) | head[1]) % (first.size() + 1);
    std::size_t replaced = std::min<std::size_t>(head[2] & 0x3F, first.size() - start);
    const ReadingCheckpoints& checkpoints = memory.checkpoints();
    if ((head[3] & 0x80) != 0 && checkpoints.count() > 0) {
        const std::size_t checkpoint = checkpoints.offset(head[0] % checkpoints.count());
        start = std::min(first.size(), checkpoint + head[1] % 80 - std::min<std::size_t>(checkpoint, 8));
        replaced = (head[2] & 0x3F) == 0x3F ? first.size() - start : std::min(replaced, first.size() - start);
    }
    std::string replacement;
    if (head[2] & 0x40) replacement += input.name;
    if (head[2] & 0x80) {
        const std::size_t tail = std::min<std::size_t>(first.size(), 5);
        replacement.append(first.rbegin(), first.rbegin() + static_cast<std::ptrdiff_t>(tail));
    }
    const std::string second = first.substr(0, start) + replacement + first.substr(start + replaced);

    const bool remembered = memory.holds_garment(second.data(), second.size(), input.name);
    if (remembered != fuzz::tinyxml_holds_garment(second, input.name)) {
        std::fprintf(stderr, "after a first poll the memory answers %d for the second text, TinyXML %d\n", remembered,
                     !remembered);
        std::abort();
    }
    // Read on only from a checkpoint whose reading looked at shared bytes.
    const std::size_t from = memory.last_reading_from();
    const std::size_t shared = common_prefix(first.data(), second.data(), std::min(first.size(), second.size()));
    if (from != 0 && from + tinyxml_reading::CHECKPOINT_LOOK_AHEAD > shared) {
        std::fprintf(stderr, "read on from %zu, the texts share %zu bytes\n", from, shared);
        std::abort();
    }
    return 0;
}
