// What the settings targets share: a private folder per fuzzing process
// (HOME and the renderer installation point into it), TinyXML's own reading
// of a file as the reference, and the rules by which a stored value reads
// back.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "renderer/installation_layout.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/test_files.h"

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
        const fs::path base = fs::is_directory(memory, error) && access(memory.c_str(), W_OK) == 0
                                  ? memory
                                  : fs::temp_directory_path();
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

// A save writes a document only when its bytes read back whole: TinyXML
// parses them without an error and finds their root element.
inline bool reads_back_whole(const std::string& bytes) {
    bool whole = false;
    with_loaded(bytes, [&](TiXmlDocument& document) {
        whole = !document.Error() && document.FirstChildElement() != nullptr;
    });
    return whole;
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

// What the store reads back after saving stored as an element's only text,
// in a document that TinyXML reads as UTF-8 (utf8) or byte by byte. The
// text ends at a NUL (TinyXML copies a node's text as a C string). The
// writer turns the bytes below 0x20 into character references, which the
// reader takes as they are; '&', '<', '>' and the quotes come back as they
// were. Blanks stay blanks, and the reader condenses them: the leading and
// trailing ones go, an inner run reads as one. A UTF-8 reader also skips the
// byte-order mark and the two non-characters U+FFFE and U+FFFF in front of the
// text. A text of white space only is no text at all.
inline std::string read_back(const std::string& value, bool utf8) {
    const std::string stored = value.substr(0, value.find('\0'));
    std::size_t at = 0;
    for (;;) {
        if (at < stored.size() && stored[at] == ' ') {
            ++at;
        } else if (utf8 && (stored.compare(at, 3, "\xEF\xBB\xBF") == 0 || stored.compare(at, 3, "\xEF\xBF\xBE") == 0 ||
                            stored.compare(at, 3, "\xEF\xBF\xBF") == 0)) {
            at += 3;
        } else {
            break;
        }
    }
    std::string text;
    bool blanks = false;
    for (; at < stored.size(); ++at) {
        if (stored[at] == ' ') {
            blanks = true;
            continue;
        }
        if (blanks) text += ' ';
        blanks = false;
        text += stored[at];
    }
    bool white = true;
    for (const char c : text) white = white && (std::isspace(static_cast<unsigned char>(c)) != 0);
    return white ? "" : text;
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
