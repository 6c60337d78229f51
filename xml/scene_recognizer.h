// Answers a scene search's question straight from the text, read exactly as
// TinyXML's parse reads it, without building TinyXML's tree and without its
// recursion: one forward pass that stops at the first element that decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xml/tinyxml_characters.h"

// The question: does the tree that TinyXML builds hold, within the first
// `levels` levels of its first top-level element (that element counting 1),
// an element whose `name_attribute` has the value `name`, while neither it
// nor any element above it has a `state_attribute` of another value than
// `shown_state`? Names and values are compared byte for byte, values as
// TinyXML decodes them.
struct ShownElementQuery {
    std::string_view name_attribute;
    std::string_view name;
    std::string_view state_attribute;
    std::string_view shown_state;
    int levels;
};

enum class Recognition {
    ABSENT,
    PRESENT,
    UNSURE,  // the reading cannot follow TinyXML here: ask TinyXML
};

// One per user of texts, used by one thread at a time; it keeps its stack of
// open elements for the next text, so that a reading allocates nothing once
// a text as deep has been read, and its character tables, built again only
// when the locale has changed.
class SceneRecognizer {
public:
    // For text[0, size) with text[size - 1] == '\0', readable as a whole
    // (TinyXML steps up to four bytes from a UTF-8 lead byte, also from one
    // cut off by the end of the text: a copy that ends in four '\0' bytes
    // keeps it inside). An error that TinyXML meets after the deciding
    // element never takes back what it built before it, so the reading
    // stops there. The answer is TinyXML's at any depth, as if its stack
    // were big enough.
    Recognition recognize(const char* text, std::size_t size, const ShownElementQuery& query);

private:
    tinyxml_reading::LocaleTables tables_;
    std::vector<std::uint32_t> open_;
};
