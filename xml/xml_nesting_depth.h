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
// One forward pass, each byte read once through character tables taken from
// TinyXML's own character tests. It follows TinyXML's reader step by step:
// tags, attribute values (quoted, bare, character references that run to the
// next ';'), text, comments, CDATA sections, declarations and the encoding
// one of them names, "<!" and other unknown nodes, end tags, and the byte
// steps of TinyXML's UTF-8 mode. Where TinyXML would stop with an error the
// pass stops too (the elements built so far count). Wherever the pass cannot
// be sure to read as TinyXML does (a step past the readable bytes, an
// encoding name spelled with a reference, white-space condensing turned
// off), it gives limit + 1, as for a text nested deeper than limit.
int xml_nesting_depth(const char* text, std::size_t size, int limit);
