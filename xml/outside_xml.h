// XML text that comes from outside the plug-in (the renderer's scenes, the
// renderer's settings file, the user's preferences file) is measured before
// TinyXML handles it: TinyXML recurses once per level of nesting (see
// xml_stack.h), so deeper text is treated as holding no document at all.
#pragma once

#include <cstddef>

// Deepest element nesting accepted in outside XML.
constexpr int OUTSIDE_XML_DEPTH_LIMIT = 10000;

// true when TinyXML builds at most OUTSIDE_XML_DEPTH_LIMIT levels of elements
// from text[0, size) with text[size - 1] == '\0', the bytes that TinyXML may
// read (a buffer that ends in four '\0' bytes keeps TinyXML's steps over a
// cut-off UTF-8 character inside it). false too whenever the measuring pass
// cannot follow the text exactly as TinyXML reads it.
bool outside_xml_within_depth_limit(const char* text, std::size_t size);

// The settings files (the renderer's and the user's) are read and saved on
// the host's main thread, and TinyXML's work on a document grows with the
// square of its depth (each element walks up to the document, and a save
// indents each level): at 10,000 levels a save writes about 400 MB. Files
// that the plug-in and the renderer write are a few levels deep; at this
// limit a save stays within a few MB and a read within milliseconds.
constexpr int SETTINGS_XML_DEPTH_LIMIT = 1000;

// outside_xml_within_depth_limit with a lower limit of the caller's
// (at most OUTSIDE_XML_DEPTH_LIMIT), for NUL-terminated text (null counts as
// empty).
bool outside_xml_within_depth(const char* text, int limit);
