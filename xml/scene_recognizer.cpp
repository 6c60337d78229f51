#include "xml/scene_recognizer.h"

#include "xml/tinyxml_reader.h"

namespace {

using tinyxml_reading::Attribute;
using tinyxml_reading::TagEnd;

bool name_is(const Attribute& attribute, std::string_view name) { return attribute.name_is(name.data(), name.size()); }

// Follows the elements of the first top-level element that the query looks
// at. An element is decided at the end of its start tag, when TinyXML has
// read all the attributes it keeps (also when an error cuts the tag); the
// elements above it were decided before.
class ShownElementSearch {
public:
    explicit ShownElementSearch(const ShownElementQuery& query) : query_(query) {}

    bool element_made(int depth) {
        looked_at_ = depth <= query_.levels && hidden_at_ == 0;
        named_ = false;
        has_state_ = false;
        shown_state_ = false;
        return true;
    }

    // TinyXML keeps no attribute name twice in one element.
    void attribute_kept(int, const Attribute& attribute) {
        if (!looked_at_) return;
        if (name_is(attribute, query_.state_attribute)) {
            has_state_ = true;
            shown_state_ = attribute.value_equals(query_.shown_state.data(), query_.shown_state.size());
        } else if (name_is(attribute, query_.name_attribute)) {
            named_ = attribute.value_equals(query_.name.data(), query_.name.size());
        }
    }

    bool start_tag_read(int depth, TagEnd end) {
        if (looked_at_) {
            const bool shown = !has_state_ || shown_state_;
            if (shown && named_) {
                found_ = true;
                return false;
            }
            // A hidden element hides all that it holds.
            if (!shown && end == TagEnd::OPEN) hidden_at_ = depth;
        }
        // Nothing after the first top-level element counts.
        return !(depth == 1 && end == TagEnd::EMPTY);
    }

    bool element_closed(int depth) {
        if (hidden_at_ == depth) hidden_at_ = 0;
        return depth != 1;
    }

    bool found() const { return found_; }

private:
    const ShownElementQuery& query_;
    int hidden_at_ = 0;  // depth of the open element that hides what it holds; 0 for none
    bool looked_at_ = false;
    bool named_ = false;
    bool has_state_ = false;
    bool shown_state_ = false;
    bool found_ = false;
};

}  // namespace

Recognition SceneRecognizer::recognize(const char* text, std::size_t size, const ShownElementQuery& query) {
    if (text == nullptr) return Recognition::UNSURE;
    if (query.levels <= 0) return Recognition::ABSENT;
    ShownElementSearch search(query);
    tinyxml_reading::TinyXmlReader<ShownElementSearch> reader(tables_.current(), text, size, open_, search);
    if (reader.read() == tinyxml_reading::ReadEnd::UNSURE) return Recognition::UNSURE;
    return search.found() ? Recognition::PRESENT : Recognition::ABSENT;
}
