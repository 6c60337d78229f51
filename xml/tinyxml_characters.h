// TinyXML's character rules, taken from TinyXML itself, for the passes that
// read text the way TinyXML's parser does without building its tree.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>

namespace tinyxml_reading {

using Byte = unsigned char;

// SKIP_START: white space, or 0xEF (which may begin a UTF-8 byte-order
// mark that SkipWhiteSpace steps over).
enum : Byte { WHITE = 1, NAME_START = 2, NAME_PART = 4, SKIP_START = 8 };

// What TinyXML's tests say of each byte, in the C library's locale of the
// moment (TinyXML asks isspace, isalpha, isalnum and tolower), for its two
// ways of reading: byte by byte (no encoding known, or a legacy one) and
// UTF-8. Index [utf8][byte].
struct CharacterTables {
    // WHITE, NAME_START, NAME_PART, SKIP_START (the same in both ways).
    Byte kinds[256];
    // After '<', this byte surely starts an element: a name's first byte
    // that cannot begin "<?xml" whatever the case.
    bool starts_element[2][256];
    // How far GetChar steps from this byte in text and in a quoted value; 0
    // where the reader must look (the end, '<', '&', quotes). Condensed text
    // steps over white space byte by byte.
    Byte text_steps[2][256];
    Byte value_steps[2][256];
    // TinyXML's ToLower of the byte read as a char.
    int lower[2][256];
    // Whether the bytes are name bytes, and those below 0x80 white space,
    // as in the "C" locale: the reading's wide steps (xml/tinyxml_scanner.h)
    // decide them by those rules, and step byte by byte where a locale
    // differs.
    bool usual_bytes;

    // Fills the tables from the C library's tests in the calling thread's
    // locale of the moment.
    void build();
};

// The character tables of one user of texts, used by one thread at a time:
// built at its first reading, and again only when the locale that the C
// library's character tests read on the calling thread has changed since.
class LocaleTables {
public:
    // Valid until the next call.
    const CharacterTables& current();

    // How many times the tables have been built: what was read with one
    // build may differ from what the next reads.
    std::uint64_t builds() const { return builds_; }

private:
    // What the character tests read (see tinyxml_characters.cpp).
    struct LocaleKey {
        const void* first = nullptr;
        const void* second = nullptr;
        char name[120] = {};
        bool known = false;
    };
    static bool key_of_this_thread(LocaleKey& key);

    LocaleKey key_;
    CharacterTables tables_;
    std::uint64_t builds_ = 0;
};

inline TiXmlEncoding mode_encoding(bool utf8) { return utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_UNKNOWN; }

// TinyXML's StringEqual(p, tag, true, encoding): p begins with tag, letters
// compared through ToLower.
inline bool begins_ignoring_case(const CharacterTables& tables, bool utf8, const Byte* p, const char* tag) {
    const int* lower = tables.lower[utf8 ? 1 : 0];
    for (; *p != 0 && *tag != 0 && lower[*p] == lower[static_cast<Byte>(*tag)]; ++p, ++tag) {
    }
    return *tag == 0;
}

// TinyXML's GetEntity at an '&': past the reference (past the '&' alone for
// anything but a numeric or named one), or null where TinyXML fails (a
// numeric reference without ';' or with a byte other than a digit after
// its last '#' or 'x'). value (four bytes) receives its characters, length
// how many.
const Byte* read_reference(const Byte* p, char* value, int* length, bool utf8);

// The characters TinyXML's GetChar reads from the quoted attribute value
// [start, closing) (the closing quote at closing), in the reading's way:
// whether they are exactly the bytes of wanted[0, wanted_length).
bool quoted_value_equals(const Byte* start, const Byte* closing, bool utf8, const char* wanted,
                         std::size_t wanted_length);

// The first characters (at most capacity - 1, up to the first '\0') that
// TinyXML reads from that value, '\0'-terminated in out.
void quoted_value_prefix(const Byte* start, const Byte* closing, bool utf8, char* out, std::size_t capacity);

// The encoding TiXmlDocument::Parse takes from the first declaration's
// encoding value: UTF-8 for an empty one, "UTF-8…" or "UTF8…" in any case,
// otherwise legacy.
bool names_utf8(const char* encoding_value);

}  // namespace tinyxml_reading
