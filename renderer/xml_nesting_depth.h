// A cheap first look at XML text from another process: how deeply its
// elements nest. TinyXML parses (and frees) elements recursively, so a deep
// enough text overflows the stack of the thread that parses it.
#pragma once

// The deepest element nesting that TinyXML would build from text, the
// outermost element counting 1. One linear pass that follows TinyXML's own
// reading of tags, comments, CDATA sections, declarations, unknown "<!" and
// "<?" nodes, quoted attribute values and self-closing tags, in both of its
// character modes; it never reports less than TinyXML would build. Stops
// early and gives limit + 1 once the nesting exceeds limit.
int xml_nesting_depth(const char* text, int limit);
