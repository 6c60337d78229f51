// Short forms of the safe-XML layer's measures for NUL-terminated texts.
#pragma once

#include <cstring>

#include "xml/outside_xml.h"
#include "xml/xml_nesting_depth.h"

// outside_xml_within_depth_limit for a NUL-terminated text (null counts as
// empty).
inline bool outside_xml_within_depth_limit(const char* text) {
    return outside_xml_within_depth(text, OUTSIDE_XML_DEPTH_LIMIT);
}

// xml_nesting_depth for a NUL-terminated text (null counts as empty).
inline int xml_nesting_depth(const char* text, int limit) {
    if (text == nullptr) return 0;
    return xml_nesting_depth(text, std::strlen(text) + 1, limit);
}
