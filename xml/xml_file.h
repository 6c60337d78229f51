// Reading settings files into TinyXML documents and printing documents back,
// for both settings files (the renderer's and the user's preferences). Files
// are read by the plug-in itself, not by TinyXML's LoadFile, so that
// nothing but a regular file is opened and nothing blocks; TinyXML handles
// the text only within the settings depth limit and on the XML stack.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include <tinyxml.h>

#include "xml/outside_xml.h"

// Bounds on a settings file, beside SETTINGS_XML_DEPTH_LIMIT, on what costs
// TinyXML (measured: bench/settings_benchmark.cpp): a file within them
// costs the host's main thread well under 50 ms to read or save, and a file
// beyond them reads as unreadable, like one that does not parse. The element
// count as such costs little (a few hundred nanoseconds an element), so
// ordinary files of any number of entries stay within them.
//
// The size bounds the read itself (a huge or sparse file is not read). White
// space costs TinyXML little (a quarter of a nanosecond a byte), and a save
// indents every element by four blanks a level, so a file within the work
// bound below prints within this size too.
constexpr std::size_t SETTINGS_FILE_SIZE_LIMIT = 8u << 20;
// TinyXML checks each new attribute of an element against all the earlier
// ones: 4,000 attributes take it 25 ms, 30,000 take 1.9 s.
constexpr int SETTINGS_XML_ATTRIBUTE_LIMIT = 256;
// TinyXML's work on a text, in units of about 20 ns of a save: every node
// (each '<' that does not start an end tag) 32, every element 2 a level of
// its depth (it walks up to the document when it is read, and a save
// indents it), every attribute 8 and 1 for each earlier attribute of its
// element (TinyXML compares their names), every two bytes other than white
// space 1. A save prints a document to the same work (it adds white space
// only, but for characters that it writes as references) and its edit adds
// no more than the two settings.
constexpr std::size_t SETTINGS_XML_WORK_LIMIT = 1200000;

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

// Opens the regular file at path (links followed) and hands the open
// descriptor and its status to read_from, which reads as much of it as it
// needs and gives the outcome; the descriptor is closed afterwards. Anything
// but a regular file is left unopened, as for read_settings_file.
SettingsFile with_settings_file(const std::string& path,
                                const std::function<SettingsFile(int descriptor, const struct stat&)>& read_from);

// TinyXML's work on text (as its file loader parses it) in the units of
// SETTINGS_XML_WORK_LIMIT, read the way TinyXML reads it (with the depth and
// attributes that it builds); SETTINGS_XML_WORK_LIMIT + 1 as soon as the
// reading passes that, an element is deeper than SETTINGS_XML_DEPTH_LIMIT or
// holds more than SETTINGS_XML_ATTRIBUTE_LIMIT attributes, or the reading
// cannot be sure to follow TinyXML.
std::size_t settings_xml_work(const std::string& text);

// Whether TinyXML may take text (as its file loader parses it) on the
// host's main thread: within the size, attribute, work and depth bounds of
// settings files.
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
