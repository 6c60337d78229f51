// TinyXML parses, prints, copies and frees elements recursively, so a text
// that nests deeply enough overflows the stack of the thread that handles
// it. Outside XML is handled only on a thread whose stack is sized for the
// deepest nesting accepted (OUTSIDE_XML_DEPTH_LIMIT).
#pragma once

#include <cstddef>
#include <functional>

// The stack that holds TinyXML's recursion over OUTSIDE_XML_DEPTH_LIMIT
// levels, for a thread that parses outside XML.
std::size_t xml_stack_bytes();

// Marks the calling thread, for the object's lifetime, as one whose stack is
// xml_stack_bytes() or more, so that run_on_xml_stack runs work on it
// directly. Create it first thing on a thread started with such a stack.
class XmlStackScope {
public:
    XmlStackScope();
    ~XmlStackScope();
    XmlStackScope(const XmlStackScope&) = delete;
    XmlStackScope& operator=(const XmlStackScope&) = delete;

private:
    const bool noted_;
};

// Runs work on a thread with the XML stack, and waits for it. Parse, use and
// free the document inside work. false when the thread could not be started
// or work threw (nothing escapes). On a thread inside an XmlStackScope work
// runs at once, on that thread.
bool run_on_xml_stack(const std::function<void()>& work);
