// For any text and garment name, the quick answer without a parse agrees
// with the parse: when it says no element can carry the name, no element of
// the tree that TinyXML builds (at any depth) does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "renderer/import_confirmation.h"
#include "tests/support/test_scenes.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::NameAndText input = fuzz::split_name(data, size);
    const std::string text = fuzz::padded(input.text, input.size);
    if (scene_may_hold_garment(text.data(), input.size, input.name)) return 0;
    bool named = false;
    fuzz::with_parsed(text.c_str(), [&](const TiXmlDocument& document) {
        named = fuzz::any_element_named(document, input.name);
    });
    if (named) {
        std::fprintf(stderr, "the quick answer is no, but an element is named \"%s\"\n", input.name.c_str());
        std::abort();
    }
    if (scene_holds_garment(text.substr(0, input.size), input.name)) {
        std::fprintf(stderr, "the quick answer is no, but the search finds \"%s\"\n", input.name.c_str());
        std::abort();
    }
    return 0;
}
