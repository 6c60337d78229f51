/*
 * Runs a reader that mimics TinyXML over the text, with a handler that tracks the deepest element
 * and can end the pass, and reduces the outcome to one number.
 */
#include "xml/xml_nesting_depth.h"

#include <cstdint>
#include <vector>

#include "xml/tinyxml_reader.h"

namespace {

using tinyxml_reading::Attribute;
using tinyxml_reading::TagEnd;

// Notes the deepest element that TinyXML makes, and stops above the limit.
class DeepestElement {
public:
    explicit DeepestElement(int limit) : limit_(limit) {}

    bool element_made(int depth) {
        if (depth > deepest_) deepest_ = depth;
        // With limit 3, depth 3 reads on, while depth 4 returns false and the result is 4.
        return depth <= limit_;
    }
    void attribute_kept(int, const Attribute&) {}
    bool start_tag_read(int, TagEnd) { return true; }
    bool element_closed(int) { return true; }

    int deepest() const { return deepest_; }

private:
    const int limit_;
    int deepest_ = 0;
};

}  // namespace

int xml_nesting_depth(const char* text, std::size_t size, int limit) {
    if (text == nullptr) return limit + 1;
    tinyxml_reading::LocaleTables tables;
    std::vector<std::uint32_t> open;
    DeepestElement deepest(limit);
    tinyxml_reading::TinyXmlReader<DeepestElement> reader(tables.current(), text, size, open, deepest);
    // After any other end the recorded depth may be too low, so the text counts as too deep.
    return reader.read() == tinyxml_reading::ReadEnd::DOCUMENT_READ ? deepest.deepest() : limit + 1;
}
