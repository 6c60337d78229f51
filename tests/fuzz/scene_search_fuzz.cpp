// For any text and garment name that the nesting pass admits, the
// confirmation's answer (first and kept) is that of TinyXML's parse and the
// four-level search done directly, and the search finds the element that the
// rule, read plainly with TinyXML's own attribute lookup, finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "renderer/import_confirmation.h"
#include "xml/outside_xml.h"
#include "tests/support/test_xml.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Depth-first, each element before its children: a "modelset" other than
// "active" hides the subtree; a "name" equal to the garment's is found.
const TiXmlElement* plain_search(const TiXmlElement* element, const std::string& garment_name, int depth) {
    if (depth <= 0) return nullptr;
    const std::string* model_set = element->Attribute(std::string("modelset"));
    if (model_set != nullptr && *model_set != "active") return nullptr;
    const std::string* name = element->Attribute(std::string("name"));
    if (name != nullptr && *name == garment_name) return element;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (const TiXmlElement* found = plain_search(child, garment_name, depth - 1)) return found;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::NameAndText input = fuzz::split_name(data, size);
    const std::string text = fuzz::padded(input.text, input.size);
    if (!outside_xml_within_depth_limit(text.data(), text.size())) return 0;
    bool expected = false;
    fuzz::with_parsed(text.c_str(), [&](const TiXmlDocument& document) {
        const TiXmlElement* root = document.FirstChildElement();
        const TiXmlElement* found = root != nullptr ? find_active_model_set(root, input.name, 4) : nullptr;
        if (root != nullptr && found != plain_search(root, input.name, 4)) {
            std::fprintf(stderr, "the search found another element than the plain rule\n");
            std::abort();
        }
        expected = found != nullptr;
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
