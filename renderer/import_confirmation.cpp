#include "renderer/import_confirmation.h"
#include "renderer/renderer_versions.h"

#include "renderer/vantarolive_loader.h"
#include "xml/outside_xml.h"
#include "xml/xml_stack.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// select_instance and scene_xml act on one shared query interface: a second
// import job must not select its own instance between another's two calls,
// nor replace the scene text before it is compared and copied.
// Never destroyed: jobs may still poll while the host quits.
std::mutex& query_api_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

// The '\0' bytes after a kept text: TinyXML steps up to four bytes from a
// UTF-8 lead byte, also from one cut off by the end of the text, and must
// land inside the copy.
constexpr std::size_t text_padding = 4;

// The attributes of a model set and the one state that is searched.
constexpr char MODEL_SET_ATTRIBUTE[] = "modelset";
constexpr char ACTIVE_STATE[] = "active";
constexpr char NAME_ATTRIBUTE[] = "name";

}  // namespace

// Exact, not a guess: TinyXML builds an attribute value from the bytes
// between the quotes (or up to the end of a bare value) as they are. It
// decodes nothing but references, which begin with '&', and keeps white
// space in values. So without '&' every value is a run of the text's own
// bytes, and a name whose bytes occur nowhere in the text is no value. A
// '\0' inside the text is excluded too: TinyXML can step over one inside a
// UTF-8 character and copies '\0' bytes of its own for what it stepped over.
// The empty name occurs everywhere and always goes to the reading.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name) {
    return garment_name.empty() || holds_reference_nul_or_name(text, 0, length, garment_name);
}

int scene_search_depth(int version) {
    return version <= LAST_THREE_LEVEL_SCENE_VERSION ? OLD_SCENE_SEARCH_DEPTH : SCENE_SEARCH_DEPTH;
}

ShownElementQuery active_model_set_query(const std::string& garment_name) {
    return {NAME_ATTRIBUTE, garment_name, MODEL_SET_ATTRIBUTE, ACTIVE_STATE,
            scene_search_depth(SCENE_LAYOUT_RENDERER_VERSION)};
}

const TiXmlElement* find_active_model_set(const TiXmlElement* element, const std::string& garment_name, int depth) {
    if (depth <= 0) return nullptr;
    // One walk over the attributes for both (a large scene has hundreds of
    // thousands of elements); the first of each name counts, as in
    // TiXmlElement::Attribute.
    const TiXmlAttribute* model_set = nullptr;
    const TiXmlAttribute* name = nullptr;
    for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
        const std::string& attribute_name = attribute->NameTStr();
        if (model_set == nullptr && attribute_name == MODEL_SET_ATTRIBUTE) {
            model_set = attribute;
        } else if (name == nullptr && attribute_name == NAME_ATTRIBUTE) {
            name = attribute;
        }
    }
    if (model_set != nullptr && model_set->ValueStr() != ACTIVE_STATE) return nullptr;
    if (name != nullptr && name->ValueStr() == garment_name) return element;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (const TiXmlElement* found = find_active_model_set(child, garment_name, depth - 1)) return found;
    }
    return nullptr;
}

bool SceneMemory::forget_text() {
    kept_ = false;
    answered_ = false;
    text_.release();
    checkpoints_.release();
    return false;
}

bool SceneMemory::keep(const char* scene, std::size_t scene_length, std::size_t shared,
                       const std::string& garment_name) {
    answered_ = false;
    garment_ = garment_name;
    bool moved = false;
    if (!text_.reserve(scene_length + text_padding, moved)) return forget_text();
    // The bytes shared with the kept text are already in place.
    const std::size_t copy_from = kept_ && !moved ? shared : 0;
    std::memcpy(text_.data() + copy_from, scene + copy_from, scene_length - copy_from);
    std::memset(text_.data() + scene_length, 0, text_padding);
    length_ = scene_length;
    kept_ = true;
    return true;
}

bool SceneMemory::search_kept_text(Recognition recognized) {
    const char* text = text_.data();
    if (recognized == Recognition::UNSURE) {
        // The copy ends in four '\0' bytes, where TinyXML's steps over a
        // cut-off character land.
        ++reading_count_;
        recognized = recognizer_.recognize(text, length_ + text_padding, active_model_set_query(garment_), checkpoints_,
                                           length_);
    }
    bool found = recognized == Recognition::PRESENT;
    if (recognized == Recognition::UNSURE && outside_xml_within_depth_limit(text, length_ + text_padding)) {
        ++parse_count_;
        // The work captures one reference, which std::function holds
        // without an allocation of its own.
        struct Search {
            const char* text;
            const std::string& garment_name;
            bool& found;
        } search{text, garment_, found};
        const bool searched = run_on_xml_stack([&search] {
            TiXmlDocument document;
            document.Parse(search.text);
            const TiXmlElement* root = document.FirstChildElement();
            search.found = root != nullptr &&
                           find_active_model_set(root, search.garment_name,
                                                 scene_search_depth(SCENE_LAYOUT_RENDERER_VERSION)) != nullptr;
        });
        if (!searched) return false;
    }
    if (found) return !forget_text();
    answer_ = false;
    answered_ = true;
    return false;
}

// The text is read where it lies, under the source's lock: one that holds
// the garment ends the job's wait and needs no copy. Any other is kept.
bool SceneMemory::read_new_text(const char* scene, std::size_t scene_length, std::size_t shared,
                                const std::string& garment_name, std::unique_lock<std::mutex>* source_lock) {
    ++reading_count_;
    // The checkpoints are the kept text's, made for its name.
    const std::size_t resumable = kept_ && garment_name == garment_ ? shared : 0;
    const Recognition in_place =
        recognizer_.recognize(scene, scene_length + 1, active_model_set_query(garment_name), checkpoints_, resumable);
    read_from_ = checkpoints_.resumed_at();
    if (in_place == Recognition::PRESENT) {
        forget_text();
        return true;
    }
    if (!keep(scene, scene_length, shared, garment_name)) return false;
    // The copy is ours: the source may change from here on.
    if (source_lock != nullptr) source_lock->unlock();
    return search_kept_text(in_place);
}

bool SceneMemory::holds_garment(const char* scene, std::size_t scene_length, const std::string& garment_name,
                                std::unique_lock<std::mutex>* source_lock) {
    try {
        // A kept text held the name or a reference, and a text that changed
        // from it most likely still does: it is read without a scan first.
        if (kept_) {
            const std::size_t shared =
                common_prefix(scene, text_.data(), scene_length < length_ ? scene_length : length_);
            if (answered_ && garment_name == garment_ && shared == length_ && scene_length == length_) return answer_;
            return read_new_text(scene, scene_length, shared, garment_name, source_lock);
        }
        if (!scene_may_hold_garment(scene, scene_length, garment_name)) return forget_text();
        return read_new_text(scene, scene_length, 0, garment_name, source_lock);
    } catch (...) {
        return forget_text();
    }
}

bool SceneMemory::holds_garment(const char* scene, const std::string& garment_name,
                                std::unique_lock<std::mutex>* source_lock) {
    try {
        if (kept_) {
            const SceneComparison comparison = compare_with_kept(scene, text_.data(), length_);
            if (answered_ && garment_name == garment_ && comparison.shared == length_ && comparison.length == length_)
                return answer_;
            return read_new_text(scene, comparison.length, comparison.shared, garment_name, source_lock);
        }
        const SceneScan scan = scan_scene(scene, garment_name);
        if (!scan.may_hold) return forget_text();
        return read_new_text(scene, scan.length, 0, garment_name, source_lock);
    } catch (...) {
        return forget_text();
    }
}

bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory) {
    try {
        QueryApi* query_api =
            zel_get_query_api(LIVE_LIBRARY_LOWEST_RENDERER_VERSION, LIVE_LIBRARY_HIGHEST_RENDERER_VERSION);
        if (query_api == nullptr) return false;
        // The scene text is the library's until the next query: it is
        // compared, read and copied under the lock; a copy is searched
        // again, where needed, after it.
        std::unique_lock<std::mutex> query_lock(query_api_mutex());
        if (!query_api->select_instance(static_cast<std::int64_t>(process_id))) return false;
        const char* scene = query_api->scene_xml();
        if (scene == nullptr) return false;
        return memory.holds_garment(scene, garment_name, &query_lock);
    } catch (...) {
        return false;
    }
}
