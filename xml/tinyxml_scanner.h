// The character-level half of the reader that follows TinyXML 2.6.2's parser
// byte for byte (xml/tinyxml_reader.h): white space, what a '<' begins,
// text, attributes with their quoted and bare values and the references in
// them, declarations and the encoding the first one names, comments, CDATA
// and unknown nodes. Each byte is read through TinyXML's own character tests
// (xml/tinyxml_characters.h); a function that meets an error where TinyXML
// stops returns null with the end noted.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/tinyxml_characters.h"

// The reading's steps live in one loop: the compiler would otherwise keep
// the larger ones apart and pay a call for each attribute.
#define VT_READING_STEP __attribute__((always_inline)) inline

namespace tinyxml_reading {

// An attribute as TinyXML keeps it: its name's bytes and where its value
// lies in the text. A quoted value is read by GetChar in the reading's way
// (utf8), references decoded; a bare one is its bytes as they are.
struct Attribute {
    const Byte* name;
    std::size_t name_length;
    const Byte* value;
    const Byte* value_end;  // the closing quote, or the byte after a bare value
    bool quoted;
    bool has_reference;  // a quoted value with a '&'
    bool utf8;

    bool value_equals(const char* wanted, std::size_t wanted_length) const {
        const auto length = static_cast<std::size_t>(value_end - value);
        // Without references TinyXML takes as many bytes as it steps over.
        if (!has_reference && length != wanted_length) return false;
        if (quoted) return quoted_value_equals(value, value_end, utf8, wanted, wanted_length);
        return std::memcmp(value, wanted, length) == 0;
    }
    bool name_is(const char* wanted, std::size_t wanted_length) const {
        return name_length == wanted_length && (wanted_length == 0 || name[0] == static_cast<Byte>(wanted[0])) &&
               std::memcmp(name, wanted, wanted_length) == 0;
    }
};

// A run of the text's bytes.
struct NamedBytes {
    const Byte* name;
    std::size_t length;
};

// The attribute names of one start tag, for the check that no name comes
// twice: open addressing, slots stamped with the element they belong to, so
// that a new element starts with an empty set without clearing it. It grows
// (into memory of its own, kept for the reading) when half full.
class AttributeNameSet {
public:
    AttributeNameSet() = default;
    AttributeNameSet(const AttributeNameSet&) = delete;
    AttributeNameSet& operator=(const AttributeNameSet&) = delete;

    void start_element() {
        ++stamp_;
        count_ = 0;
    }

    // Adds the name; false when the element has it already.
    bool insert(const Byte* name, std::size_t length) {
        if (2 * (count_ + 1) > mask_ + 1) grow();
        const std::uint64_t hash = hash_of(name, length);
        for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
            Slot& slot = slots_[index];
            if (slot.stamp != stamp_) {
                slot = {name, static_cast<std::uint32_t>(length), stamp_, hash};
                ++count_;
                return true;
            }
            if (slot.hash == hash && slot.length == length && std::memcmp(slot.name, name, length) == 0) return false;
        }
    }

private:
    struct Slot {
        const Byte* name;
        std::uint32_t length;
        std::uint32_t stamp;  // the element it belongs to; 0 for none
        std::uint64_t hash;
    };

    // Eight bytes at a time where the name has them, each step a
    // multiplication whose high bits fold back into the low ones (which
    // pick the slot); seeded per process.
    static std::uint64_t hash_of(const Byte* name, std::size_t length) {
        static const std::uint64_t seed = reinterpret_cast<std::uintptr_t>(&seed) * 0x9E3779B97F4A7C15u;
        std::uint64_t hash = seed ^ length;
        const auto mix = [&hash](std::uint64_t word) {
            hash = (hash ^ word) * std::uint64_t{0x9FB21C651E98DF25u};
            hash ^= hash >> 29;
        };
        std::size_t at = 0;
        for (; at + 8 <= length; at += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, name + at, 8);
            mix(word);
        }
        if (at < length) {
            std::uint64_t word = 0;
            std::memcpy(&word, name + at, length - at);
            mix(word);
        }
        return hash;
    }

    void grow() {
        const std::size_t capacity = 2 * (mask_ + 1);
        std::vector<Slot> grown(capacity, Slot{nullptr, 0, 0, 0});
        for (std::size_t index = 0; index <= mask_; ++index) {
            const Slot& slot = slots_[index];
            if (slot.stamp != stamp_) continue;
            std::size_t place = slot.hash & (capacity - 1);
            while (grown[place].stamp == stamp_) place = (place + 1) & (capacity - 1);
            grown[place] = slot;
        }
        heap_ = std::move(grown);
        slots_ = heap_.data();
        mask_ = capacity - 1;
    }

    static constexpr std::size_t INLINE_SLOTS = 32;
    Slot inline_slots_[INLINE_SLOTS] = {};
    std::vector<Slot> heap_;
    Slot* slots_ = inline_slots_;
    std::size_t mask_ = INLINE_SLOTS - 1;
    std::size_t count_ = 0;
    std::uint32_t stamp_ = 0;
};

enum class ReadEnd {
    DOCUMENT_READ,  // TinyXML's parse ended at the end of the nodes, or at an error
    STOPPED,        // the listener stopped the reading
    UNSURE,         // the reading cannot follow TinyXML from here
};

class TinyXmlScanner {
protected:
    // text[0, size) must be readable and text[size - 1] must be '\0';
    // TinyXML may step over a '\0' inside a multi-byte character.
    TinyXmlScanner(const CharacterTables& tables, const char* text, std::size_t size)
        : tables_(tables), text_(reinterpret_cast<const Byte*>(text)), end_(text_ + size) {}

    enum class Node { DECLARATION, COMMENT, CDATA, UNKNOWN, ELEMENT };

    bool utf8() const { return encoding_ == TIXML_ENCODING_UTF8; }
    void set_encoding(TiXmlEncoding encoding) {
        encoding_ = encoding;
        starts_element_ = tables_.starts_element[mode()];
    }
    int mode() const { return utf8() ? 1 : 0; }
    bool white(Byte c) const { return (tables_.kinds[c] & WHITE) != 0; }
    bool name_part(Byte c) const { return (tables_.kinds[c] & NAME_PART) != 0; }

    const Byte* ends(ReadEnd reason) {
        end_reason_ = reason;
        return nullptr;
    }
    const Byte* error() { return ends(ReadEnd::DOCUMENT_READ); }

#if defined(__SSE2__)
    static __m128i block_at(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    // Where a block's bytes lie in [low, low + count), count below 128.
    static __m128i in_range(__m128i bytes, Byte low, Byte count) {
        const __m128i shifted = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - low)));
        return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(count - 128)));
    }
    // The first byte of the block at p that the mask does not mark, while
    // whole blocks are readable; null after the last whole block.
    static const Byte* first_unmarked(const Byte* p, __m128i marked) {
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(marked)) & 0xFFFFu;
        return others != 0 ? p + __builtin_ctz(others) : nullptr;
    }
#endif

    // Most names and runs of white space are short, and a byte step whose
    // length the processor foresees beats a wide one: the first bytes go
    // one by one, the rest of a long run sixteen at a time.
    static constexpr int BYTE_STEPS = 16;

#if defined(__SSE2__)
    // The "C" locale's white space in a block, no byte from 0x80 on.
    static __m128i white_bytes(__m128i bytes) {
        return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), in_range(bytes, '\t', 5));
    }
    // The "C" locale's letters, digits and name marks in a block; TinyXML
    // takes every byte from 127 on as a letter.
    static __m128i name_bytes(__m128i bytes) {
        const __m128i letters = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i high =
            _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_setzero_si128()), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
        const __m128i marks = _mm_or_si128(_mm_or_si128(in_range(bytes, '0', 11), in_range(bytes, '-', 2)),
                                           _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
        return _mm_or_si128(_mm_or_si128(letters, high), marks);
    }
#endif

    // Past the name bytes (NAME) or the white space from p on.
    template <bool NAME>
    VT_READING_STEP const Byte* skip_run(const Byte* p) const {
        const auto in_run = [this](Byte c) { return NAME ? name_part(c) : white(c); };
        for (int left = BYTE_STEPS; left > 0; --left, ++p) {
            if (!in_run(*p)) return p;
        }
#if defined(__SSE2__)
        if (tables_.usual_bytes) {
            for (; end_ - p >= 16; p += 16) {
                const __m128i bytes = block_at(p);
                if (const Byte* other = first_unmarked(p, NAME ? name_bytes(bytes) : white_bytes(bytes))) {
                    p = other;
                    break;
                }
            }
        }
#endif
        while (in_run(*p)) ++p;
        return p;
    }
    const Byte* skip_name(const Byte* p) const { return skip_run<true>(p); }

    // SkipWhiteSpace: in UTF-8 also byte-order marks and the two UTF-8
    // non-characters.
    VT_READING_STEP const Byte* skip_white_space(const Byte* p) const {
        if ((tables_.kinds[*p] & SKIP_START) == 0) return p;
        for (;;) {
            p = skip_run<false>(p);
            if (utf8() && p[0] == 0xEF &&
                ((p[1] == 0xBB && p[2] == 0xBF) || (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)))) {
                p += 3;
                continue;
            }
            return p;
        }
    }

    // TiXmlNode::Identify at a '<'.
    Node identify(const Byte* p) const {
        if (starts_element_[p[1]]) return Node::ELEMENT;
        if (begins_ignoring_case(tables_, utf8(), p, "<?xml")) return Node::DECLARATION;
        if (p[1] == '!') {
            if (p[2] == '-' && p[3] == '-') return Node::COMMENT;
            if (std::strncmp(reinterpret_cast<const char*>(p), "<![CDATA[", 9) == 0) return Node::CDATA;
            return Node::UNKNOWN;
        }
        return (tables_.kinds[p[1]] & NAME_START) != 0 ? Node::ELEMENT : Node::UNKNOWN;
    }

    // A multi-byte step: TinyXML goes on past a '\0' it stepped over, and
    // must not leave the readable bytes.
    const Byte* step_over(const Byte* p, Byte step) { return step < end_ - p ? p + step : ends(ReadEnd::UNSURE); }

    // Past the bytes from p on that are each one character of one byte and
    // none of a, b, c or '\0': sixteen at a time while the readable bytes
    // last, and a long run 64 at a time. Read as UTF-8 a byte of 0x80 or
    // more may begin a longer character, and stops it too.
    VT_READING_STEP const Byte* skip_plain_bytes(const Byte* p, Byte a, Byte b, Byte c) const {
#if defined(__SSE2__)
        const __m128i first = _mm_set1_epi8(static_cast<char>(a));
        const __m128i second = _mm_set1_epi8(static_cast<char>(b));
        const __m128i third = _mm_set1_epi8(static_cast<char>(c));
        // Keeps the high bit of each byte in UTF-8, none in a legacy reading.
        const __m128i high_bytes = _mm_set1_epi8(static_cast<char>(utf8() ? 0x80 : 0));
        // The stops of a block in the high bits of its bytes.
        const auto stops = [&](const Byte* at) {
            const __m128i bytes = block_at(at);
            const __m128i named =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, first), _mm_cmpeq_epi8(bytes, second)),
                             _mm_or_si128(_mm_cmpeq_epi8(bytes, third), _mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
            return _mm_or_si128(named, _mm_and_si128(bytes, high_bytes));
        };
        while (end_ - p >= 16) {
            const int mask = _mm_movemask_epi8(stops(p));
            if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
            for (; end_ - p >= 64; p += 64) {
                const __m128i any =
                    _mm_or_si128(_mm_or_si128(stops(p), stops(p + 16)), _mm_or_si128(stops(p + 32), stops(p + 48)));
                if (_mm_movemask_epi8(any) != 0) break;
            }
        }
#else
        (void)a;
        (void)b;
        (void)c;
#endif
        return p;
    }

    // GetChar's steps from p on, in text (text_steps) or a quoted value
    // (value_steps), each reference read whole (has_reference notes one), up
    // to the next byte where the reader must look: that byte, or null.
    // Plain bytes go sixteen at a time (skip_plain_bytes with a, b, c).
    VT_READING_STEP const Byte* read_characters(const Byte* p, const Byte* steps, Byte a, Byte b, Byte c,
                                                bool& has_reference) {
        for (;;) {
            p = skip_plain_bytes(p, a, b, c);
            const Byte step = steps[*p];
            if (step == 1) {
                ++p;
            } else if (step != 0) {
                if ((p = step_over(p, step)) == nullptr) return nullptr;
            } else if (*p == '&') {
                has_reference = true;
                char value[4];
                int length = 0;
                if ((p = read_reference(p, value, &length, utf8())) == nullptr) return error();
            } else {
                return p;
            }
        }
    }

    // Condensed text content (ReadText up to "<"): the '<' that ends it, or
    // null.
    const Byte* read_text(const Byte* p) {
        bool has_reference = false;
        p = read_characters(p, tables_.text_steps[mode()], '<', '&', '<', has_reference);
        if (p == nullptr) return nullptr;
        // TinyXML steps over the '<' and fails when nothing follows; the
        // end of the text fails too.
        return *p == '<' && p[1] != 0 ? p : error();
    }

    // A quoted attribute value after its opening quote: past the closing
    // quote, or null.
    VT_READING_STEP const Byte* read_quoted_value(const Byte* p, Byte quote, bool& has_reference) {
        for (;;) {
            p = read_characters(p, tables_.value_steps[mode()], '"', '\'', '&', has_reference);
            if (p == nullptr) return nullptr;
            if (*p == quote) {
                ++p;
                return *p == 0 ? error() : p;
            }
            if (*p != '"' && *p != '\'') return error();
            ++p;  // the other quote
        }
    }

    // TiXmlAttribute::Parse at a byte that is not white space: past the
    // value, or null.
    VT_READING_STEP const Byte* read_attribute(const Byte* p, Attribute& attribute) {
        if ((tables_.kinds[*p] & NAME_START) == 0) return error();
        attribute.name = p;
        p = skip_name(p);
        if (*p == 0) return error();
        attribute.name_length = static_cast<std::size_t>(p - attribute.name);
        p = skip_white_space(p);
        if (*p != '=') return error();
        p = skip_white_space(p + 1);
        if (*p == 0) return error();
        attribute.utf8 = utf8();
        attribute.quoted = *p == '"' || *p == '\'';
        attribute.has_reference = false;
        if (attribute.quoted) {
            attribute.value = p + 1;
            p = read_quoted_value(p + 1, *p, attribute.has_reference);
            if (p != nullptr) attribute.value_end = p - 1;
            return p;
        }
        attribute.value = p;
        while (*p != 0 && !white(*p) && *p != '/' && *p != '>') {
            if (*p == '"' || *p == '\'') return error();
            ++p;
        }
        attribute.value_end = p;
        return p;
    }

    // TiXmlDeclaration::Parse at "<?xml": past its '>', or null. Keeps the
    // last attribute that TinyXML takes as the encoding.
    const Byte* read_declaration(const Byte* p) {
        p += 5;
        has_encoding_ = false;
        while (*p != 0) {
            if (*p == '>') return p + 1;
            p = skip_white_space(p);
            if (*p == 0) break;
            const bool is_encoding = begins_ignoring_case(tables_, utf8(), p, "encoding");
            if (is_encoding || begins_ignoring_case(tables_, utf8(), p, "version") ||
                begins_ignoring_case(tables_, utf8(), p, "standalone")) {
                Attribute attribute{};
                p = read_attribute(p, attribute);
                if (p == nullptr) return nullptr;
                if (is_encoding) {
                    encoding_attribute_ = attribute;
                    has_encoding_ = true;
                }
            } else {
                while (*p != 0 && *p != '>' && !white(*p)) ++p;
            }
        }
        return error();
    }

    // The encoding that TiXmlDocument::Parse takes from a first declaration:
    // its value as TinyXML decodes it, up to its first '\0'.
    void take_encoding() {
        char name[8] = {};
        if (has_encoding_) {
            const Attribute& value = encoding_attribute_;
            if (value.quoted) {
                quoted_value_prefix(value.value, value.value_end, value.utf8, name, sizeof name);
            } else {
                const auto length = static_cast<std::size_t>(value.value_end - value.value);
                std::memcpy(name, value.value, length < sizeof name - 1 ? length : sizeof name - 1);
            }
        }
        set_encoding(names_utf8(name) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
    }

    // A comment, CDATA section or unknown node at its '<': past it, at the
    // end of the text, or null.
    const Byte* read_leaf(const Byte* p, Node node) {
        switch (node) {
            case Node::COMMENT:
                for (p += 4; *p != 0; ++p) {
                    if (p[0] == '-' && p[1] == '-' && p[2] == '>') return p + 3;
                }
                return p;
            case Node::CDATA:
                for (p += 9; *p != 0; ++p) {
                    if (p[0] == ']' && p[1] == ']' && p[2] == '>') return p[3] == 0 ? error() : p + 3;
                }
                return error();
            default:
                for (++p; *p != 0; ++p) {
                    if (*p == '>') return p + 1;
                }
                return p;
        }
    }

    const CharacterTables& tables_;
    const Byte* const text_;
    const Byte* const end_;
    TiXmlEncoding encoding_ = TIXML_ENCODING_UNKNOWN;
    // The reading's way's row of CharacterTables::starts_element, asked at
    // every '<'.
    const bool* starts_element_ = tables_.starts_element[0];
    ReadEnd end_reason_ = ReadEnd::DOCUMENT_READ;

    Attribute encoding_attribute_{};
    bool has_encoding_ = false;
};

}  // namespace tinyxml_reading
