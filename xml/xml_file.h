// Reading settings files into TinyXML documents and printing documents back,
// for both settings files (the renderer's and the user's preferences). Files
// are read by the plug-in itself, not by TinyXML's LoadFile, so that
// nothing but a regular file is opened and nothing blocks; TinyXML handles
// the text only within the settings depth limit and on the XML stack.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <tinyxml.h>

#include "xml/outside_xml.h"

// What stands at a settings path.
enum class SettingsFile {
    READ,         // a regular file, read whole
    ABSENT,       // nothing at the path
    NOT_REGULAR,  // a folder, FIFO, device or socket
    FAILED,       // a file that cannot be opened or read
};

// Reads the regular file at path (links followed) into content; mode
// receives its permission bits. Anything but a regular file is left
// unopened: opening a FIFO would wait for a writer and opening a device may
// act on it.
SettingsFile read_settings_file(const std::string& path, std::string& content, mode_t& mode);

// The text that TinyXML's own file loader parses from these bytes: up to the
// first NUL, with CR LF and lone CR read as LF.
std::string tinyxml_file_text(const std::string& bytes);

// Runs work, which handles text with TinyXML, on the XML stack, or here for
// a text of few tags when that thread cannot be started. false when work
// did not complete.
bool run_xml_work(const std::string& text, const std::function<void()>& work);

// Parses text as TinyXML's file loader would and hands the document to use,
// on the XML stack (the document is freed there too). false, with use never
// called, when the text may nest beyond the settings limit or no thread
// could take it.
template <typename Use>
bool use_outside_document(const std::string& text, Use&& use) {
    if (!outside_xml_within_depth(text.c_str(), SETTINGS_XML_DEPTH_LIMIT)) return false;
    return run_xml_work(text, [&] {
        TiXmlDocument document;
        document.Parse(text.c_str());
        use(static_cast<const TiXmlDocument&>(document));
    });
}

// The bytes that SaveFile writes for the document; false when it cannot
// print them.
bool saved_bytes(const TiXmlDocument& document, std::string& bytes);

// Whether bytes, read as TinyXML's file loader reads them, parse without
// error and with a root element.
bool reads_back(const std::string& bytes);
