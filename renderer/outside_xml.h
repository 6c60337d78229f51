// XML text that comes from outside the plug-in (the renderer's scenes, the
// renderer's settings file, the user's preferences file) is handled by
// TinyXML, which parses, prints, copies and frees elements recursively: a
// text that nests deeply enough overflows the stack of the thread that
// handles it. So the nesting is measured first, and TinyXML works on such
// text only on a thread of its own whose stack is sized for the limit below.
#pragma once

#include <cstddef>
#include <functional>

// Deepest element nesting accepted in outside XML; deeper text is treated as
// holding no document at all.
constexpr int OUTSIDE_XML_DEPTH_LIMIT = 10000;

// true when TinyXML builds at most OUTSIDE_XML_DEPTH_LIMIT levels of elements
// from text (NUL-terminated), handed to TiXmlDocument::Parse byte for byte as
// here. false too whenever the measuring pass cannot follow the text exactly
// as TinyXML reads it.
bool outside_xml_within_depth_limit(const char* text);

// The same for text[0, size) with text[size - 1] == '\0', the bytes that
// TinyXML may read (a buffer that ends in four '\0' bytes keeps TinyXML's
// steps over a cut-off UTF-8 character inside it).
bool outside_xml_within_depth_limit(const char* text, std::size_t size);

// The settings files (the renderer's and the user's) are read and saved on
// the host's main thread, and TinyXML's work on a document grows with the
// square of its depth (each element walks up to the document, and a save
// indents each level): at 10,000 levels a save writes about 400 MB. Files
// that the plug-in and the renderer write are a few levels deep; at this
// limit a save stays within a few MB and a read within milliseconds.
constexpr int SETTINGS_XML_DEPTH_LIMIT = 1000;

// outside_xml_within_depth_limit with a lower limit of the caller's
// (at most OUTSIDE_XML_DEPTH_LIMIT), for NUL-terminated text.
bool outside_xml_within_depth(const char* text, int limit);

// Runs work on a thread whose stack holds TinyXML's recursion over
// OUTSIDE_XML_DEPTH_LIMIT levels, and waits for it. Parse, use and free the
// document inside work. false when the thread could not be started or work
// threw (nothing escapes). On a thread that already has such a stack (one
// started by start_detached_xml_thread, or this function's own) work runs
// at once, on that thread.
bool run_on_xml_stack(const std::function<void()>& work);

// Starts work on a detached thread whose stack holds TinyXML's recursion, so
// that the documents work handles need no thread each. Nothing work throws
// escapes. false when the system refuses the thread (work does not run).
bool start_detached_xml_thread(std::function<void()> work);
