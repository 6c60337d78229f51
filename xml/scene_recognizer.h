// Answers a scene search's question straight from the text, read exactly as
// TinyXML's parse reads it, without building TinyXML's tree and without its
// recursion: one forward pass that stops at the first element that decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xml/tinyxml_characters.h"
#include "xml/tinyxml_reader.h"

// The question: does the tree that TinyXML builds hold, within the first
// `levels` levels of its first top-level element (that element counting 1),
// an element whose `name_attribute` has the value `name`, while neither it
// nor any element above it has a `state_attribute` of another value than
// `shown_state`? Names and values are compared byte for byte, values as
// TinyXML decodes them.
struct ShownElementQuery {
    std::string_view name_attribute;
    std::string_view name;
    std::string_view state_attribute;
    std::string_view shown_state;
    int levels;
};

enum class Recognition {
    ABSENT,
    PRESENT,
    UNSURE,  // the reading cannot follow TinyXML here: ask TinyXML
};

// Where the readings of one text for one query may go on from when a later
// text begins with the same bytes: the reading's whole state at clean points,
// by offset, at least spacing bytes apart, each at least eight times the
// bytes of the stack it keeps after the one before it (or the start), so
// that they cost a small fraction of the text however deep it is. Kept by the caller with the text they were
// made on; cleared when the text is forgotten or the query changes.
class ReadingCheckpoints {
public:
    static constexpr std::size_t DEFAULT_SPACING = std::size_t{64} << 10;

    // Drops the checkpoints; release also gives their memory back.
    void clear();
    void release();
    bool empty() const { return points_.empty(); }

    // How far apart checkpoints lie at least; tests make it small, so that
    // short texts cross many.
    void set_spacing(std::size_t bytes) { spacing_ = bytes == 0 ? 1 : bytes; }

    // Where the last reading began: 0 for the start of the text, otherwise
    // a checkpoint's offset.
    std::size_t resumed_at() const { return resumed_at_; }

    // The memory that the checkpoints hold.
    std::size_t bytes() const { return points_.size() * sizeof(Point) + stacks_.size() * sizeof(std::uint32_t); }

    // The checkpoints' offsets, in the order of the text.
    std::size_t count() const { return points_.size(); }
    std::size_t offset(std::size_t index) const { return points_[index].reading.offset; }

    // Keeps the reading's state at a clean point, with the search's; the
    // offset from which the next one is due.
    std::size_t add(const tinyxml_reading::Checkpoint& reading, int hidden_at, const std::vector<std::uint32_t>& open);

private:
    friend class SceneRecognizer;

    // Bytes from the checkpoint before to one that keeps a stack of so many
    // entries: the spacing, or more for a deep stack.
    std::size_t gap(std::size_t stack_entries) const {
        const std::size_t for_stack = 8 * sizeof(std::uint32_t) * stack_entries;
        return for_stack > spacing_ ? for_stack : spacing_;
    }

    struct Point {
        tinyxml_reading::Checkpoint reading;
        int hidden_at;            // the search's hiding element, by depth
        std::size_t stack_begin;  // where its open elements lie in stacks_
    };

    std::vector<Point> points_;
    std::vector<std::uint32_t> stacks_;
    std::size_t spacing_ = DEFAULT_SPACING;
    std::uint64_t tables_built_ = 0;  // the character tables they were made with
    std::size_t resumed_at_ = 0;
};

// One per user of texts, used by one thread at a time; it keeps its stack of
// open elements for the next text, so that a reading allocates nothing once
// a text as deep has been read, and its character tables, built again only
// when the locale has changed.
class SceneRecognizer {
public:
    // For text[0, size) with text[size - 1] == '\0', readable as a whole
    // (TinyXML steps up to four bytes from a UTF-8 lead byte, also from one
    // cut off by the end of the text: a copy that ends in four '\0' bytes
    // keeps it inside). An error that TinyXML meets after the deciding
    // element never takes back what it built before it, so the reading
    // stops there. The answer is TinyXML's at any depth, as if its stack
    // were big enough.
    Recognition recognize(const char* text, std::size_t size, const ShownElementQuery& query);

    // The same, for a text whose first shared bytes are those of the text
    // that checkpoints were made on, for the same query: it goes on from
    // the last checkpoint whose reading looked only at shared bytes (from
    // the start when there is none), drops the later ones and makes new
    // ones as it reads.
    Recognition recognize(const char* text, std::size_t size, const ShownElementQuery& query,
                          ReadingCheckpoints& checkpoints, std::size_t shared);

private:
    tinyxml_reading::LocaleTables tables_;
    std::vector<std::uint32_t> open_;
};
