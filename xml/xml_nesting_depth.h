// How deeply the elements of XML text from another process nest, read the
// way TinyXML reads it. TinyXML parses, prints and frees elements
// recursively, so a deep enough text overflows the stack of the thread that
// handles it.
#pragma once

#include <cstddef>

// The deepest element nesting that TinyXML builds when it parses text (the
// outermost element counting 1). text[0, size) must be readable and
// text[size - 1] must be '\0'; TinyXML is handed text as it is, and may step
// over a '\0' inside a multi-byte character.
//
// One forward pass of the reader that follows TinyXML's parser byte for byte
// (xml/tinyxml_reader.h): tags, attributes (a repeated name ends the
// element's reading, as in TinyXML), references, text, comments, CDATA,
// declarations and the encoding the first one names (decoded as TinyXML
// decodes it), unknown nodes, the byte steps of UTF-8 mode. Where TinyXML
// would stop with an error the pass stops too (the elements built so far
// count). It stops at the first element deeper than limit and then gives
// limit + 1; so it does wherever it cannot be sure to read as TinyXML does
// (a step past the readable bytes, white-space condensing turned off).
int xml_nesting_depth(const char* text, std::size_t size, int limit);
