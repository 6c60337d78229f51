// For any text and garment name that the nesting pass admits, the
// confirmation's answer (first and kept) is that of TinyXML's parse and the
// four-level search done directly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "renderer/import_confirmation.h"
#include "renderer/outside_xml.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::NameAndText input = fuzz::split_name(data, size);
    const std::string text = fuzz::padded(input.text, input.size);
    if (!outside_xml_within_depth_limit(text.data(), text.size())) return 0;
    bool expected = false;
    fuzz::with_parsed(text.c_str(), [&](const TiXmlDocument& document) {
        const TiXmlElement* root = document.FirstChildElement();
        expected = root != nullptr && find_active_model_set(root, input.name, 4) != nullptr;
    });
    SceneMemory memory;
    const char* scene = reinterpret_cast<const char*>(input.text);
    const bool first = memory.holds_garment(scene, input.size, input.name);
    const bool kept = memory.holds_garment(scene, input.size, input.name);
    if (first != expected || kept != expected || memory.parses() > 1) {
        std::fprintf(stderr, "expected %d, first answer %d, kept answer %d, parses %d\n", expected, first, kept,
                     memory.parses());
        std::abort();
    }
    return 0;
}
