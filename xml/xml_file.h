// Reading settings files into TinyXML documents and printing documents back,
// for both settings files (the renderer's and the user's preferences). Files
// are read by the plug-in itself, not by TinyXML's LoadFile, so that
// nothing but a regular file is opened and nothing blocks; TinyXML handles
// the text only within the settings depth limit and on the XML stack.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include <tinyxml.h>

#include "xml/outside_xml.h"

// Bounds on a settings file, beside SETTINGS_XML_DEPTH_LIMIT: both files are
// a few hundred bytes, and they are read on the host's main thread, so a
// file beyond the bounds reads as unreadable, like one that does not parse.
// The size bounds the read itself (a huge or sparse file is not read); the
// markup bounds TinyXML's work on a text within that size, which grows with
// the elements times their depth and with the square of one element's
// attributes. Every element starts at a '<' of its own (an end tag's "</"
// starts none) and every attribute has its '=', so counting those bytes
// bounds both from above.
constexpr std::size_t SETTINGS_FILE_SIZE_LIMIT = 256 * 1024;
constexpr std::size_t SETTINGS_XML_MARKUP_LIMIT = 1024;

// What stands at a settings path.
enum class SettingsFile {
    READ,         // a regular file, read whole
    ABSENT,       // nothing at the path
    NOT_REGULAR,  // a folder, FIFO, device or socket
    FAILED,       // a file that cannot be opened or read
    TOO_LARGE,    // a regular file beyond SETTINGS_FILE_SIZE_LIMIT, not read
};

// Reads the regular file at path (links followed) into content; mode
// receives its permission bits. Anything but a regular file is left
// unopened: opening a FIFO would wait for a writer and opening a device may
// act on it. At most SETTINGS_FILE_SIZE_LIMIT bytes are read.
SettingsFile read_settings_file(const std::string& path, std::string& content, mode_t& mode);

// Opens the regular file at path as read_settings_file does and hands the
// open descriptor to read_from, which reads as much of it as it needs (false:
// a read failed); the descriptor is closed afterwards. READ when read_from
// succeeded, otherwise what stands at the path.
SettingsFile with_settings_file(const std::string& path, const std::function<bool(int descriptor)>& read_from);

// Whether TinyXML may take text (as its file loader parses it) on the
// host's main thread: within the markup and depth bounds of settings files.
bool within_settings_bounds(const std::string& text);

// Whether a file of these bytes is within every bound: its size, and its
// text as TinyXML's file loader parses it.
bool within_settings_file_bounds(const std::string& bytes);

// The text that TinyXML's own file loader parses from these bytes: up to the
// first NUL, with CR LF and lone CR read as LF.
std::string tinyxml_file_text(const std::string& bytes);

// Runs work, which handles text with TinyXML, on the XML stack, or here for
// a text of few tags when that thread cannot be started. false when work
// did not complete.
bool run_xml_work(const std::string& text, const std::function<void()>& work);

// Parses text as TinyXML's file loader would and hands the document to use,
// on the XML stack (the document is freed there too). false, with use never
// called, when the text is beyond the settings bounds or no thread could
// take it.
template <typename Use>
bool use_outside_document(const std::string& text, Use&& use) {
    if (!within_settings_bounds(text)) return false;
    return run_xml_work(text, [&] {
        TiXmlDocument document;
        document.Parse(text.c_str());
        use(static_cast<const TiXmlDocument&>(document));
    });
}

// The bytes that SaveFile writes for the document; false when it cannot
// print them.
bool saved_bytes(const TiXmlDocument& document, std::string& bytes);

// At least as many bytes as SaveFile writes for the document, found without
// printing: TinyXML puts each element's start tag on a line of its own,
// indented by four blanks per level, and that grows with the square of the
// depth.
std::size_t saved_size_lower_bound(const TiXmlDocument& document);

// Whether bytes, read as TinyXML's file loader reads them, stay within the
// settings bounds and parse without error and with a root element: whether
// the plug-in would read them back.
bool reads_back(const std::string& bytes);
