// One forward pass over a text that reads it exactly as TinyXML 2.6.2's
// TiXmlDocument::Parse does, without building its tree: each byte read once
// through TinyXML's own character tests (xml/tinyxml_characters.h), the
// open elements on a stack of their own instead of TinyXML's recursion. It
// tells a listener what TinyXML builds as it builds it: each element as
// TinyXML makes it (the outermost counting depth 1), each attribute that
// TinyXML keeps, where its start tag ends (complete, or cut by an error:
// TinyXML keeps the element with the attributes read before it), and each
// end tag. Where TinyXML stops with an error the reading stops too; what was
// built stays. Wherever it cannot be sure to read as TinyXML does (a step
// past the readable bytes, white-space condensing turned off, a text of 4 GiB
// or more) it ends UNSURE.
//
// The listener provides
//   bool element_made(int depth);              false: stop reading
//   void attribute_kept(int depth, const Attribute&);   or bool: false stops
//   bool start_tag_read(int depth, TagEnd);    false: stop reading
//   bool element_closed(int depth);            false: stop reading
// and, when it wants to look at the nodes inside elements itself,
//   bool child_at(int depth, const Byte* p, bool utf8);  false: stop reading
// which is told where each child node of an open element begins (its '<',
// or its text's first byte) before it is read, and the reading's way; and,
// when it keeps checkpoints for a later reading of a changed text,
//   std::size_t first_checkpoint() const;    the offset from which the first is due
//   std::size_t checkpoint(const Checkpoint&, const std::vector<std::uint32_t>& open);
// which is handed the reading's state at a clean point (a '<' in the
// content of an open element, before its node is read) once the offset due
// is reached, and answers the offset from which the next one is due.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "xml/tinyxml_scanner.h"

namespace tinyxml_reading {

enum class TagEnd { OPEN, EMPTY, CUT };

// The reading's own state at a clean point, besides its stack of open
// elements: it depends only on the bytes before looked_to, which a reading
// that goes on from here does not look at again.
struct Checkpoint {
    std::uint32_t offset;     // the '<'
    std::uint64_t looked_to;  // one past the furthest byte that the reading up to here can have looked at
    TiXmlEncoding encoding;
};

// No step that ends at or before a clean point has looked further than the
// byte after it (the text's check that a '<' is not the last byte); wide
// loads reach further but decide nothing past their first stop. A reading
// resumes only where the texts share this many bytes past the point.
constexpr std::uint32_t CHECKPOINT_LOOK_AHEAD = 64;

template <class Listener>
class TinyXmlReader : private TinyXmlScanner {
public:
    // text[0, size) must be readable and text[size - 1] must be '\0';
    // TinyXML may step over a '\0' inside a multi-byte character. open is
    // the stack of open elements (each one's name: where it starts and its
    // length), kept by the caller for reuse.
    TinyXmlReader(const CharacterTables& tables, const char* text, std::size_t size, std::vector<std::uint32_t>& open,
                  Listener& listener)
        : TinyXmlScanner(tables, text, size), open_(open), listener_(listener) {}

    ReadEnd read() {
        if (!readable()) return ReadEnd::UNSURE;
        const Byte* p = text_;
        if (*p == 0) return ReadEnd::DOCUMENT_READ;
        if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) set_encoding(TIXML_ENCODING_UTF8);
        return read_nodes(skip_white_space(p));
    }

    // Goes on from a checkpoint that a reading of a text with the same
    // bytes before its looked_to made; open holds the stack it was handed.
    ReadEnd resume(const Checkpoint& checkpoint) {
        if (!readable() || checkpoint.offset >= static_cast<std::size_t>(end_ - text_) || open_.empty())
            return ReadEnd::UNSURE;
        set_encoding(checkpoint.encoding);
        const Byte* p = read_element(text_ + checkpoint.offset, true);
        if (p == nullptr) return end_reason_;
        return read_nodes(skip_white_space(p));
    }

private:
    bool readable() const {
        return text_ != end_ && end_[-1] == 0 && TiXmlBase::IsWhiteSpaceCondensed() &&
               static_cast<std::size_t>(end_ - text_) <= UINT32_MAX;
    }

    // Nodes at document level from p on until one fails or something other
    // than a node follows.
    ReadEnd read_nodes(const Byte* p) {
        while (*p == '<') {
            const Node node = identify(p);
            if (node == Node::DECLARATION) {
                const bool names_encoding = encoding_ == TIXML_ENCODING_UNKNOWN;
                p = read_declaration(p);
                if (p != nullptr && names_encoding) take_encoding();
            } else if (node == Node::ELEMENT) {
                p = read_element(p);
            } else {
                p = read_leaf(p, node);
            }
            if (p == nullptr) return end_reason_;
            p = skip_white_space(p);
        }
        return ReadEnd::DOCUMENT_READ;
    }

    template <class L, class = void>
    struct LooksAtChildren : std::false_type {};
    template <class L>
    struct LooksAtChildren<
        L, std::void_t<decltype(std::declval<L&>().child_at(1, static_cast<const Byte*>(nullptr), true))>>
        : std::true_type {};

    bool child_at(const Byte* p) {
        if constexpr (LooksAtChildren<Listener>::value) {
            return listener_.child_at(open_depth() + 1, p, utf8());
        }
        return true;
    }

    template <class L, class = void>
    struct KeepsCheckpoints : std::false_type {};
    template <class L>
    struct KeepsCheckpoints<L,
                            std::void_t<decltype(std::declval<L&>().checkpoint(
                                std::declval<const Checkpoint&>(), std::declval<const std::vector<std::uint32_t>&>()))>>
        : std::true_type {};

    static std::size_t first_checkpoint(Listener& listener) {
        if constexpr (KeepsCheckpoints<Listener>::value) {
            return listener.first_checkpoint();
        }
        (void)listener;
        return SIZE_MAX;
    }

    void note_checkpoint(const Byte* p) {
        if constexpr (KeepsCheckpoints<Listener>::value) {
            const auto offset = static_cast<std::uint32_t>(p - text_);
            next_checkpoint_ =
                listener_.checkpoint({offset, std::uint64_t{offset} + CHECKPOINT_LOOK_AHEAD, encoding_}, open_);
        }
    }

    // Whether the attribute's name is that of one read before it in the same
    // start tag: TinyXML stops there (and keeps the earlier ones). The first
    // few are compared one by one; from then on the element's names go into
    // a hash set, so that each attribute costs the same at any count.
    bool repeats_a_name(const Attribute& attribute) {
        if (attribute_count_ <= LISTED_NAMES) {
            for (std::size_t index = 0; index < attribute_count_; ++index) {
                if (attribute.name_is(reinterpret_cast<const char*>(listed_names_[index].name),
                                      listed_names_[index].length))
                    return true;
            }
            if (attribute_count_ < LISTED_NAMES) return false;
            names_.start_element();
            for (const NamedBytes& listed : listed_names_) names_.insert(listed.name, listed.length);
        }
        return !names_.insert(attribute.name, attribute.name_length);
    }

    // Tells the listener of a kept attribute; false when it stops the reading.
    bool keep_attribute(int depth, const Attribute& attribute) {
        if constexpr (std::is_same<decltype(listener_.attribute_kept(depth, attribute)), bool>::value) {
            return listener_.attribute_kept(depth, attribute);
        } else {
            listener_.attribute_kept(depth, attribute);
            return true;
        }
    }

    void note_name(const Attribute& attribute) {
        if (attribute_count_ < LISTED_NAMES) listed_names_[attribute_count_] = {attribute.name, attribute.name_length};
        ++attribute_count_;
    }

    // A start tag after its name: past its '>', or null. TinyXML keeps the
    // attributes read before an error.
    const Byte* read_start_tag(const Byte* p, int depth, bool& open) {
        attribute_count_ = 0;
        for (;;) {
            p = skip_white_space(p);
            if (*p == '>') {
                open = true;
                return listener_.start_tag_read(depth, TagEnd::OPEN) ? p + 1 : ends(ReadEnd::STOPPED);
            }
            if (*p == '/') {
                if (p[1] != '>') break;
                open = false;
                return listener_.start_tag_read(depth, TagEnd::EMPTY) ? p + 2 : ends(ReadEnd::STOPPED);
            }
            if (*p == 0) break;
            Attribute attribute{};
            p = read_attribute(p, attribute);
            if (p == nullptr) {
                if (end_reason_ == ReadEnd::UNSURE) return nullptr;
                break;
            }
            if (*p == 0 || repeats_a_name(attribute)) break;
            note_name(attribute);
            if (!keep_attribute(depth, attribute)) return ends(ReadEnd::STOPPED);
        }
        listener_.start_tag_read(depth, TagEnd::CUT);
        return error();
    }

    // Whether p begins with the length bytes at name, which lies before p:
    // a name of up to eight bytes (never none) in one comparison of eight, a longer one
    // in blocks of sixteen (the last one ending at the name's end),
    // wherever the text holds that many bytes from p on; byte by byte near
    // its end (the name holds no '\0', so the comparison stops at the
    // text's).
    bool begins_with(const Byte* p, const Byte* name, std::size_t length) const {
        const auto room = static_cast<std::size_t>(end_ - p);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (length <= 8 && room >= 8) {
            std::uint64_t mine = 0;
            std::uint64_t wanted = 0;
            std::memcpy(&mine, p, 8);
            std::memcpy(&wanted, name, 8);
            const std::uint64_t kept = ~std::uint64_t{0} >> (64 - 8 * length);
            return ((mine ^ wanted) & kept) == 0;
        }
#endif
#if defined(__SSE2__)
        const auto same = [&](std::size_t at) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block_at(p + at), block_at(name + at))));
        };
        if (length <= 16 && room >= 16) return (~same(0) & ((1u << length) - 1)) == 0;
        if (room >= length && length >= 16) {
            for (std::size_t at = 0; at + 16 < length; at += 16) {
                if (same(at) != 0xFFFFu) return false;
            }
            return same(length - 16) == 0xFFFFu;
        }
#endif
        if (room >= length) return std::memcmp(p, name, length) == 0;
        for (std::size_t at = 0; at < length; ++at) {
            if (p[at] != name[at]) return false;
        }
        return true;
    }

    // End tag of the innermost open element at "</": past its '>', or null.
    // TinyXML compares the element's name and wants only white space and
    // '>' after it.
    const Byte* read_end_tag(const Byte* p) {
        p += 2;
        const std::uint32_t length = open_.back();
        if (!begins_with(p, text_ + open_[open_.size() - 2], length)) return error();
        p = skip_white_space(p + length);
        if (*p != '>') return error();
        open_.resize(open_.size() - 2);
        return listener_.element_closed(open_depth() + 1) ? p + 1 : ends(ReadEnd::STOPPED);
    }

    // How many elements are open: open_ holds the offset of each one's name
    // and the name's length.
    int open_depth() const { return static_cast<int>(open_.size() / 2); }

    // An element's start tag at its '<' (TinyXML has made the element
    // there): past it, with the element on open_ when it stays open, or
    // null.
    VT_READING_STEP const Byte* read_start(const Byte* p) {
        const int depth = open_depth() + 1;
        if (!listener_.element_made(depth)) return ends(ReadEnd::STOPPED);
        p = skip_white_space(p + 1);
        const Byte* name = p;
        if ((tables_.kinds[*p] & NAME_START) == 0) {
            listener_.start_tag_read(depth, TagEnd::CUT);
            return error();
        }
        p = skip_name(p);
        const Byte* const name_end = p;
        bool open = false;
        if (*p == 0) {
            listener_.start_tag_read(depth, TagEnd::CUT);
            return error();
        }
        if ((p = read_start_tag(p, depth, open)) == nullptr) return nullptr;
        if (open) {
            open_.push_back(static_cast<std::uint32_t>(name - text_));
            open_.push_back(static_cast<std::uint32_t>(name_end - name));
        }
        return p;
    }

    // An element at the '<' of its start tag with all that it holds
    // (TiXmlElement::Parse and ReadValue): past its end, or null. Resumed,
    // p is at a checkpoint's '<' inside the elements open_ holds.
    const Byte* read_element(const Byte* p, bool resumed = false) {
        if (!resumed) open_.clear();
        for (;;) {
            if (!resumed && (p = read_start(p)) == nullptr) return nullptr;
            resumed = false;

            // The content of the innermost open element, up to the start tag
            // of a child element.
            for (;;) {
                if (open_.empty()) return p;
                p = skip_white_space(p);
                if (*p == '<') {
                    if (static_cast<std::size_t>(p - text_) >= next_checkpoint_) note_checkpoint(p);
                    if (p[1] == '/') {
                        if ((p = read_end_tag(p)) == nullptr) return nullptr;
                        continue;
                    }
                    if (!child_at(p)) return ends(ReadEnd::STOPPED);
                    const Node node = identify(p);
                    if (node == Node::ELEMENT) break;
                    p = node == Node::DECLARATION ? read_declaration(p) : read_leaf(p, node);
                } else if (*p != 0) {
                    if (!child_at(p)) return ends(ReadEnd::STOPPED);
                    p = read_text(p);
                } else {
                    return error();
                }
                if (p == nullptr) return nullptr;
            }
        }
    }

    static constexpr std::size_t LISTED_NAMES = 8;

    std::vector<std::uint32_t>& open_;
    Listener& listener_;
    std::size_t next_checkpoint_ = first_checkpoint(listener_);

    NamedBytes listed_names_[LISTED_NAMES];
    std::size_t attribute_count_ = 0;
    AttributeNameSet names_;
};

}  // namespace tinyxml_reading
