// What the settings targets share: a private folder per fuzzing process
// (HOME and the renderer installation point into it), TinyXML's own reading
// of a file as the reference, the bounds beyond which the store reads no
// file, how the store writes a value and the rules by which it reads back.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "renderer/installation_layout.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/test_files.h"
#include "xml/xml_file.h"

namespace settings_fuzz {

namespace fs = std::filesystem;

using test_files::file_exists;
using test_files::read_file;
using test_files::write_file;

// The process's own folder (in memory when possible): home/ is HOME, with its preferences folder made,
// root/ holds the renderer installation (no bundle, so the support folder of
// version -1). Removed when the process exits normally; set up before the
// first settings object is built.
struct Sandbox {
    std::string top;
    std::string home;
    std::string preferences_folder;
    std::string renderer_settings_path;
};

// Never destroyed: the exit handler still needs it.
inline const Sandbox& sandbox() {
    static const Sandbox& made = *[] {
        // In memory where the system has it: every save flushes to disk.
        std::error_code error;
        const fs::path memory = "/dev/shm";
        const fs::path base =
            fs::is_directory(memory, error) && access(memory.c_str(), W_OK) == 0 ? memory : fs::temp_directory_path();
        std::string pattern = (base / "vantaro-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        Sandbox& folders = *new Sandbox;
        folders.top = pattern;
        folders.home = folders.top + "/home";
        folders.preferences_folder = folders.home + "/Library/Preferences";
        fs::create_directories(folders.preferences_folder);
        fs::create_directories(folders.top + "/root");
        setenv("HOME", folders.home.c_str(), 1);
        set_filesystem_root_prefix(folders.top + "/root");
        folders.renderer_settings_path = vantaro_support_folder() + "/VT9Settings.xml";
        fs::create_directories(fs::path(folders.renderer_settings_path).parent_path());
        std::atexit([] {
            std::error_code error;
            fs::remove_all(sandbox().top, error);
        });
        return &folders;
    }();
    return made;
}

// Empties the preferences folder.
inline void clear_folder(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) fs::remove_all(entry.path(), error);
}

// The text with bytes outside printable ASCII written as \xNN.
inline std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out;
}

inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// TinyXML's own reading of a file's bytes, as its file loader parses them
// but from a buffer that ends in four NULs, so that its steps over a UTF-8
// character cut off at the end stay inside (the loader's own buffer has one);
// on a stack deep enough for any input. look sees the document, which is
// freed there too.
inline std::string loaded_text(const std::string& bytes);

template <typename Look>
void with_loaded(const std::string& bytes, Look&& look) {
    std::string text = loaded_text(bytes);
    text.append(4, '\0');
    fuzz::run_on_huge_stack([&] {
        TiXmlDocument document;
        document.Parse(text.c_str());
        look(static_cast<TiXmlDocument&>(document));
    });
}

// What TinyXML's file loader parses from a file's bytes: up to the first
// NUL, with CR LF and a lone CR read as LF.
inline std::string loaded_text(const std::string& bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size() && bytes[at] != '\0'; ++at) {
        if (bytes[at] != '\r') {
            text += bytes[at];
            continue;
        }
        text += '\n';
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
    }
    return text;
}

// Whether the store reads a file of these bytes at all: its size and its
// markup and depth within the settings bounds.
inline bool within_store_bounds(const std::string& bytes) {
    return bytes.size() <= SETTINGS_FILE_SIZE_LIMIT && within_settings_bounds(loaded_text(bytes));
}

// A save writes a document only when its bytes read back whole: within the
// bounds, and TinyXML parses them without an error and finds their root
// element.
inline bool reads_back_whole(const std::string& bytes) {
    if (!within_store_bounds(bytes)) return false;
    bool whole = false;
    with_loaded(bytes,
                [&](TiXmlDocument& document) { whole = !document.Error() && document.FirstChildElement() != nullptr; });
    return whole;
}

// How the store writes a setting's value into its element: each byte as
// TinyXML escapes text ('&', '<', '>' and the quotes as entities, bytes
// below 0x20 as "&#xNN;"), and each blank that TinyXML's reading would
// condense away (any blank but one with another character on both sides)
// as "&#x20;".
inline std::string stored_value(const std::string& value) {
    std::string stored;
    for (std::size_t at = 0; at < value.size(); ++at) {
        const auto byte = static_cast<unsigned char>(value[at]);
        const bool blank_between = byte == ' ' && at > 0 && at + 1 < value.size() && value[at - 1] != ' ' &&
                                   value[at + 1] != ' ';
        char reference[8];
        switch (byte) {
            case '&': stored += "&amp;"; break;
            case '<': stored += "&lt;"; break;
            case '>': stored += "&gt;"; break;
            case '"': stored += "&quot;"; break;
            case '\'': stored += "&apos;"; break;
            default:
                if (byte < 0x20 || (byte == ' ' && !blank_between)) {
                    std::snprintf(reference, sizeof reference, "&#x%02X;", byte);
                    stored += reference;
                } else {
                    stored += value[at];
                }
        }
    }
    return stored;
}

// Stand-ins for the two values in a document printed by TinyXML, replaced
// by stored_value afterwards: printable, free of XML's own characters.
inline const char* const value_markers[2] = {"VtFuzzAvatarMarker", "VtFuzzFolderMarker"};

// The printed text with each marker, found exactly once, replaced by the
// stored value (the later one first, so that a value that holds a marker
// changes nothing); false when a marker is not found exactly once (the
// input itself holds one).
inline bool put_values(std::string& printed, const std::string values[2]) {
    std::size_t places[2];
    for (int key = 0; key < 2; ++key) {
        const std::string marker = value_markers[key];
        places[key] = printed.find(marker);
        if (places[key] == std::string::npos || printed.find(marker, places[key] + 1) != std::string::npos)
            return false;
    }
    for (const int key : places[0] > places[1] ? std::initializer_list<int>{0, 1} : std::initializer_list<int>{1, 0}) {
        printed.replace(places[key], std::strlen(value_markers[key]), stored_value(values[key]));
    }
    return true;
}

// The document as TinyXML's file writer prints it.
inline std::string saved_text(const TiXmlDocument& document) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);
    if (file == nullptr) std::abort();
    document.SaveFile(file);
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The text of the first child node of the root's first element named key,
// as the store reads it; empty when there is none.
inline std::string value_in(const TiXmlDocument& document, const std::string& key) {
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr || element->FirstChild() == nullptr) return "";
    return element->FirstChild()->Value();
}

// Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool is_utf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++at;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at += length;
    }
    return true;
}

// What the store reads back of a value stored as an element's only text,
// in a document that TinyXML reads as UTF-8 (utf8) or byte by byte: the
// value as it was, up to a NUL (TinyXML copies a node's text as a C
// string), except that a UTF-8 reader skips the byte-order mark and the two
// non-characters U+FFFE and U+FFFF at the text's start (and a blank left
// as it is right after them), and that a text of white space only (a NUL,
// written as a reference, is none) is no text at all.
inline std::string read_back(const std::string& stored, bool utf8) {
    std::size_t at = 0;
    while (utf8) {
        if (stored.compare(at, 3, "\xEF\xBB\xBF") == 0 || stored.compare(at, 3, "\xEF\xBF\xBE") == 0 ||
            stored.compare(at, 3, "\xEF\xBF\xBF") == 0) {
            at += 3;
        } else if (at > 0 && at + 1 < stored.size() && stored[at] == ' ' && stored[at + 1] != ' ') {
            ++at;  // after a skipped character: not a blank that the store writes as a reference
        } else {
            break;
        }
    }
    const std::string text = stored.substr(at);
    bool white = true;
    for (const char c : text) white = white && (std::isspace(static_cast<unsigned char>(c)) != 0);
    return white ? "" : text.substr(0, text.find('\0'));
}

// What a save of the two values into a missing file writes: the
// declaration, the settings root and both settings.
inline std::string fresh_file(const std::string& avatar, const std::string& folder) {
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement root("vantaro_tessiva_settings");
    TiXmlElement avatar_element("IncludeAvatar");
    avatar_element.InsertEndChild(TiXmlText(value_markers[0]));
    TiXmlElement folder_element("TexturesDir");
    folder_element.InsertEndChild(TiXmlText(value_markers[1]));
    root.InsertEndChild(avatar_element);
    root.InsertEndChild(folder_element);
    document.InsertEndChild(root);
    std::string text = saved_text(document);
    const std::string values[2] = {avatar, folder};
    put_values(text, values);
    return text;
}

// Whether TinyXML reads the root of text (as its file loader parses it) as
// UTF-8: after a byte-order mark, or when the first declaration in front of
// the root names UTF-8 (or no encoding). Otherwise it reads byte by byte.
inline bool reads_as_utf8(const std::string& text, const TiXmlDocument& document) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr && node->ToElement() == nullptr;
         node = node->NextSibling()) {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (declaration == nullptr) continue;
        std::string encoding = declaration->Encoding();
        for (char& c : encoding) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return encoding.empty() || encoding.compare(0, 5, "UTF-8") == 0 || encoding.compare(0, 4, "UTF8") == 0;
    }
    return false;
}

// Splits an input into two short fields and the rest: the first byte's low
// five bits give the first field's length, the second byte's low six bits
// the second's.
struct TwoFieldsAndRest {
    std::string first;
    std::string second;
    std::string rest;
};

inline TwoFieldsAndRest split_fields(const std::uint8_t* data, std::size_t size) {
    TwoFieldsAndRest fields;
    if (size < 2) return fields;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t first = std::min<std::size_t>(data[0] & 0x1F, bytes.size());
    const std::size_t second = std::min<std::size_t>(data[1] & 0x3F, bytes.size() - first);
    fields.first = bytes.substr(0, first);
    fields.second = bytes.substr(first, second);
    fields.rest = bytes.substr(first + second);
    return fields;
}

}  // namespace settings_fuzz
