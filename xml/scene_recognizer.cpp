#include "xml/scene_recognizer.h"

#include <algorithm>
#include <cstdint>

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

    // A search that keeps checkpoints, from first on, and goes on with the
    // element that hid what it holds at a checkpoint.
    ShownElementSearch(const ShownElementQuery& query, ReadingCheckpoints& checkpoints, std::size_t first,
                       int hidden_at)
        : query_(query), checkpoints_(&checkpoints), first_checkpoint_(first), hidden_at_(hidden_at) {}

    std::size_t first_checkpoint() const { return first_checkpoint_; }
    std::size_t checkpoint(const tinyxml_reading::Checkpoint& reading, const std::vector<std::uint32_t>& open) {
        return checkpoints_ == nullptr ? SIZE_MAX : checkpoints_->add(reading, hidden_at_, open);
    }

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
    ReadingCheckpoints* checkpoints_ = nullptr;
    std::size_t first_checkpoint_ = SIZE_MAX;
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

void ReadingCheckpoints::clear() {
    points_.clear();
    stacks_.clear();
}

void ReadingCheckpoints::release() {
    std::vector<Point>().swap(points_);
    std::vector<std::uint32_t>().swap(stacks_);
}

std::size_t ReadingCheckpoints::add(const tinyxml_reading::Checkpoint& reading, int hidden_at,
                                    const std::vector<std::uint32_t>& open) {
    // The text since the last checkpoint pays for this one's stack.
    const std::size_t last = points_.empty() ? 0 : points_.back().reading.offset;
    const std::size_t wanted = gap(open.size());
    if (reading.offset - last < wanted) return last + wanted;
    points_.push_back({reading, hidden_at, stacks_.size()});
    stacks_.insert(stacks_.end(), open.begin(), open.end());
    return reading.offset + spacing_;
}

Recognition SceneRecognizer::recognize(const char* text, std::size_t size, const ShownElementQuery& query,
                                       ReadingCheckpoints& checkpoints, std::size_t shared) {
    checkpoints.resumed_at_ = 0;
    if (text == nullptr || query.levels <= 0) {
        checkpoints.clear();
        return recognize(text, size, query);
    }
    const tinyxml_reading::CharacterTables& tables = tables_.current();
    // Tables built again may read the same bytes otherwise.
    if (checkpoints.tables_built_ != tables_.builds()) {
        checkpoints.clear();
        checkpoints.tables_built_ = tables_.builds();
    }
    // The points lie in the order of the text: the ones after the last whose
    // reading looked only at shared bytes go.
    auto& points = checkpoints.points_;
    const auto usable = std::upper_bound(points.begin(), points.end(), shared,
                                         [](std::size_t bytes, const ReadingCheckpoints::Point& point) {
                                             return bytes < point.reading.looked_to;
                                         });
    if (usable != points.end()) {
        checkpoints.stacks_.resize(usable->stack_begin);
        points.erase(usable, points.end());
    }
    if (points.empty()) {
        ShownElementSearch search(query, checkpoints, checkpoints.spacing_, 0);
        tinyxml_reading::TinyXmlReader<ShownElementSearch> reader(tables, text, size, open_, search);
        if (reader.read() == tinyxml_reading::ReadEnd::UNSURE) return Recognition::UNSURE;
        return search.found() ? Recognition::PRESENT : Recognition::ABSENT;
    }
    // A copy: the reading adds points.
    const ReadingCheckpoints::Point last = points.back();
    open_.assign(checkpoints.stacks_.begin() + static_cast<std::ptrdiff_t>(last.stack_begin),
                 checkpoints.stacks_.end());
    checkpoints.resumed_at_ = last.reading.offset;
    ShownElementSearch search(query, checkpoints, last.reading.offset + checkpoints.spacing_, last.hidden_at);
    tinyxml_reading::TinyXmlReader<ShownElementSearch> reader(tables, text, size, open_, search);
    if (reader.resume(last.reading) == tinyxml_reading::ReadEnd::UNSURE) return Recognition::UNSURE;
    return search.found() ? Recognition::PRESENT : Recognition::ABSENT;
}
