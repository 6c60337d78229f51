#include "xml/tinyxml_characters.h"

#include <clocale>
#include <cstdint>
#include <cstring>

#include <ctype.h>
#if defined(__APPLE__)
#include <xlocale.h>
#elif !defined(__GLIBC__)
#include <locale.h>
#endif

namespace tinyxml_reading {

namespace {

// TinyXML's own character tests and reading steps (protected in its base
// class), so that the reading passes test exactly what the parser tests.
// Never instantiated.
struct TinyXmlRules : TiXmlBase {
    using TiXmlBase::GetChar;
    using TiXmlBase::GetEntity;
    using TiXmlBase::IsAlpha;
    using TiXmlBase::IsAlphaNum;
    using TiXmlBase::IsWhiteSpace;
    using TiXmlBase::StringEqual;
    using TiXmlBase::ToLower;
};

}  // namespace

namespace {

// What kinds[c] holds in the "C" locale; TinyXML takes every byte from 127
// on as a letter. Whether a byte from 0x80 on is white space is left out:
// the wide steps leave those bytes to the byte step.
Byte usual_kind(int c) {
    const bool white = c == ' ' || (c >= '\t' && c <= '\r');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x7F;
    const bool digit = c >= '0' && c <= '9';
    Byte kind = white ? WHITE : 0;
    if (letter || c == '_') kind |= NAME_START;
    if (letter || digit || c == '_' || c == '-' || c == '.' || c == ':') kind |= NAME_PART;
    return kind;
}

}  // namespace

void CharacterTables::build() {
    usual_bytes = true;
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<Byte>(c);
        const char as_char = static_cast<char>(byte);
        Byte kind = 0;
        if (c != 0 && TinyXmlRules::IsWhiteSpace(as_char)) kind |= WHITE;
        if (c != 0 && (TinyXmlRules::IsAlpha(byte, TIXML_ENCODING_UNKNOWN) != 0 || c == '_')) kind |= NAME_START;
        if (c != 0 && (TinyXmlRules::IsAlphaNum(byte, TIXML_ENCODING_UNKNOWN) != 0 || c == '_' || c == '-' ||
                       c == '.' || c == ':'))
            kind |= NAME_PART;
        kinds[c] = static_cast<Byte>(kind | ((kind & WHITE) != 0 || c == 0xEF ? SKIP_START : 0));
        const Byte compared = c < 0x80 ? WHITE | NAME_START | NAME_PART : NAME_START | NAME_PART;
        if ((kind & compared) != (usual_kind(c) & compared)) usual_bytes = false;
        for (int utf8 = 0; utf8 < 2; ++utf8) {
            const TiXmlEncoding encoding = mode_encoding(utf8 != 0);
            lower[utf8][c] = TinyXmlRules::ToLower(as_char, encoding);
            // The bytes that GetChar takes for one character.
            const int character = utf8 != 0 ? TiXmlBase::utf8ByteTable[c] : 1;
            const auto step = static_cast<Byte>(character >= 1 && character <= 4 ? character : 0);
            const bool text_stop = c == 0 || c == '<' || c == '&';
            text_steps[utf8][c] = text_stop ? 0 : (kind & WHITE) != 0 ? 1 : step;
            const bool value_stop = c == 0 || c == '&' || c == '"' || c == '\'';
            value_steps[utf8][c] = value_stop ? 0 : step;
        }
    }
    for (int utf8 = 0; utf8 < 2; ++utf8) {
        for (int c = 0; c < 256; ++c)
            starts_element[utf8][c] = (kinds[c] & NAME_START) != 0 &&
                                      lower[utf8][c] != lower[utf8][static_cast<unsigned char>('?')];
    }
}

// What the C library's character tests of the calling thread read. glibc's
// read the thread's own pointers to its class and case tables, which change
// with the locale (a thread's uselocale, or its own setlocale) and point to
// tables that never change. Elsewhere the thread's locale object and the
// name of its character category stand for them. False when the key cannot
// be told (a name too long to keep): the tables are built each time then.
bool LocaleTables::key_of_this_thread(LocaleKey& key) {
    key.known = true;
#if defined(__GLIBC__)
    key.first = *__ctype_b_loc();
    key.second = *__ctype_tolower_loc();
    return true;
#else
    const locale_t current = uselocale(nullptr);
    key.first = current;
    const char* name = nullptr;
#if defined(__APPLE__)
    name = querylocale(LC_CTYPE_MASK, current);
#else
    if (current == LC_GLOBAL_LOCALE) name = std::setlocale(LC_CTYPE, nullptr);
#endif
    if (name == nullptr) return current != LC_GLOBAL_LOCALE;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof key.name) return false;
    std::memcpy(key.name, name, length + 1);
    return true;
#endif
}

const CharacterTables& LocaleTables::current() {
    LocaleKey key;
    const bool told = key_of_this_thread(key);
    const bool same = told && key_.known && key.first == key_.first && key.second == key_.second &&
                      std::strcmp(key.name, key_.name) == 0;
    if (!same) {
        tables_.build();
        ++builds_;
        key_ = told ? key : LocaleKey{};
    }
    return tables_;
}

const Byte* read_reference(const Byte* p, char* value, int* length, bool utf8) {
    return reinterpret_cast<const Byte*>(TinyXmlRules::GetEntity(reinterpret_cast<const char*>(p), value, length,
                                                                 mode_encoding(utf8)));
}

namespace {

// Hands each character that GetChar reads from [start, closing) to take,
// until take says stop. The reading found the value's end at closing, so
// GetChar lands there.
template <class Take>
void each_character(const Byte* start, const Byte* closing, bool utf8, Take take) {
    const TiXmlEncoding encoding = mode_encoding(utf8);
    const char* p = reinterpret_cast<const char*>(start);
    const char* end = reinterpret_cast<const char*>(closing);
    while (p != nullptr && p < end) {
        char character[4] = {0, 0, 0, 0};
        int length = 0;
        p = TinyXmlRules::GetChar(p, character, &length, encoding);
        if (!take(character, length)) return;
    }
}

}  // namespace

bool quoted_value_equals(const Byte* start, const Byte* closing, bool utf8, const char* wanted,
                         std::size_t wanted_length) {
    const auto raw_length = static_cast<std::size_t>(closing - start);
    // Without references GetChar takes as many bytes as it steps over; they
    // are the value's own bytes unless a multi-byte step went over a '\0',
    // for which it takes '\0' bytes of its own.
    if (raw_length == wanted_length && std::memchr(start, '&', raw_length) == nullptr &&
        std::memchr(start, '\0', raw_length) == nullptr)
        return std::memcmp(start, wanted, raw_length) == 0;
    std::size_t matched = 0;
    bool equal = true;
    each_character(start, closing, utf8, [&](const char* character, int length) {
        const auto count = static_cast<std::size_t>(length);
        equal = count <= wanted_length - matched && std::memcmp(character, wanted + matched, count) == 0;
        matched += count;
        return equal;
    });
    return equal && matched == wanted_length;
}

void quoted_value_prefix(const Byte* start, const Byte* closing, bool utf8, char* out, std::size_t capacity) {
    std::size_t filled = 0;
    out[0] = '\0';
    each_character(start, closing, utf8, [&](const char* character, int length) {
        for (int index = 0; index < length; ++index) {
            if (character[index] == '\0' || filled + 1 >= capacity) return false;
            out[filled++] = character[index];
            out[filled] = '\0';
        }
        return true;
    });
}

bool names_utf8(const char* encoding_value) {
    return *encoding_value == '\0' ||
           TinyXmlRules::StringEqual(encoding_value, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
           TinyXmlRules::StringEqual(encoding_value, "UTF8", true, TIXML_ENCODING_UNKNOWN);
}

}  // namespace tinyxml_reading
