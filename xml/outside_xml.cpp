#include "xml/outside_xml.h"

#include <tinyxml.h>

#include <cstring>

#include "xml/xml_nesting_depth.h"

namespace {

// Each element that TinyXML makes starts at a '<' of its own, and TinyXML
// reads forward only: a text with at most limit '<' bytes cannot nest deeper
// than limit. That holds when TinyXML cannot step past text[size - 1]: it
// steps up to four bytes from a UTF-8 lead byte, so no lead byte may sit in
// the last bytes before the final '\0'.
bool few_enough_tags(const char* text, std::size_t size, int limit) {
    for (std::size_t index = size >= 4 ? size - 4 : 0; index + 1 < size; ++index) {
        if (TiXmlBase::utf8ByteTable[static_cast<unsigned char>(text[index])] > 1) return false;
    }
    const char* end = text + size;
    int tags = 0;
    for (const char* p = text;
         (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
        if (++tags > limit) return false;
    }
    return true;
}

bool within_depth(const char* text, std::size_t size, int limit) {
    if (text == nullptr || size == 0 || text[size - 1] != '\0') return false;
    return few_enough_tags(text, size, limit) || xml_nesting_depth(text, size, limit) <= limit;
}

}  // namespace

bool outside_xml_within_depth_limit(const char* text, std::size_t size) {
    return within_depth(text, size, OUTSIDE_XML_DEPTH_LIMIT);
}

bool outside_xml_within_depth(const char* text, int limit) {
    if (text == nullptr) return true;
    return within_depth(text, std::strlen(text) + 1, limit < OUTSIDE_XML_DEPTH_LIMIT ? limit : OUTSIDE_XML_DEPTH_LIMIT);
}
