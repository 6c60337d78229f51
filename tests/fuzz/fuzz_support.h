// The fuzz targets' own reference: TinyXML parsing and searching a text
// directly, on a stack deep enough for any input the targets are given
// (at most 16 KiB: under 5,500 levels).
#pragma once

#include <pthread.h>

#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "renderer/import_confirmation.h"
#include "tests/renderer/xml_tree_depth.h"

namespace fuzz {

inline void run_on_huge_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{64} << 20);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The text's bytes followed by four '\0' bytes, as the confirmation keeps it.
inline std::string padded(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.append(4, '\0');
    return text;
}

using xml_tree::element_depth;

// Whether any element of the tree has "name" equal to garment_name.
inline bool any_element_named(const TiXmlDocument& document, const std::string& garment_name) {
    std::vector<const TiXmlNode*> pending;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        pending.push_back(node);
    while (!pending.empty()) {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        if (const TiXmlElement* element = node->ToElement()) {
            const std::string* name = element->Attribute(std::string("name"));
            if (name != nullptr && *name == garment_name) return true;
        }
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
    return false;
}

// Parses buffer (NUL-terminated, padded) on the huge stack and hands the
// document to look; the document is freed there too.
inline void with_parsed(const char* buffer, const std::function<void(const TiXmlDocument&)>& look) {
    run_on_huge_stack([&] {
        TiXmlDocument document;
        document.Parse(buffer);
        look(document);
    });
}

// Input layout of the targets that take a name: the first byte's low four
// bits give the name's length, the name follows, the rest is the text.
struct NameAndText {
    std::string name;
    const std::uint8_t* text;
    std::size_t size;
};

inline NameAndText split_name(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {"", data, 0};
    std::size_t length = data[0] & 0x0F;
    if (length > size - 1) length = size - 1;
    return {std::string(reinterpret_cast<const char*>(data + 1), length), data + 1 + length, size - 1 - length};
}

}  // namespace fuzz
