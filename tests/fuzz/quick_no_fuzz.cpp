// For any text and garment name, the quick answer without a reading agrees
// with TinyXML: when it says no element can carry the name, no element of
// the tree that TinyXML builds (at any depth) does. Its one pass over a
// '\0'-terminated text, chunk by chunk, finds the length and what plain
// scans of the whole text find.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "renderer/import_confirmation.h"
#include "renderer/scene_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// '&' or '\0' in the text, or the name anywhere.
bool plainly_may_hold(const std::string& text, const std::string& name) {
    return name.empty() || text.find('&') != std::string::npos || text.find('\0') != std::string::npos ||
           text.find(name) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SceneInput input = fuzz::scene_input(data, size, true);
    const std::string& text = input.text;
    const bool quick = scene_may_hold_garment(text.data(), text.size(), input.name);
    if (quick != plainly_may_hold(text, input.name)) {
        std::fprintf(stderr, "the one pass says %d\n", quick);
        std::abort();
    }
    const std::string terminated = text.substr(0, std::strlen(text.c_str()));
    const SceneScan scan = scan_scene(text.c_str(), input.name);
    if (scan.length != terminated.size() || scan.may_hold != plainly_may_hold(terminated, input.name)) {
        std::fprintf(stderr, "the scan of the terminated text: length %zu, %d\n", scan.length, scan.may_hold);
        std::abort();
    }
    if (quick) return 0;
    const std::string buffer = fuzz::padded(text);
    bool named = false;
    fuzz::with_parsed(buffer.c_str(),
                      [&](const TiXmlDocument& document) { named = fuzz::any_element_named(document, input.name); });
    if (named || fuzz::tinyxml_holds_garment(text, input.name)) {
        std::fprintf(stderr, "the quick answer is no, but an element is named \"%s\"\n", input.name.c_str());
        std::abort();
    }
    return 0;
}
