#include "renderer/import_confirmation.h"
#include "renderer/renderer_versions.h"

#include "xml/outside_xml.h"
#include "xml/xml_stack.h"
#include "renderer/vantarolive_loader.h"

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

}  // namespace

// Exact, not a guess: TinyXML builds an attribute value from the bytes
// between the quotes (or up to the end of a bare value) as they are. It
// decodes nothing but references, which begin with '&', and keeps white
// space in values. So without '&' every value is a run of the text's own
// bytes, and a name whose bytes occur nowhere in the text is no value. A
// '\0' inside the text is excluded too: TinyXML can step over one inside a
// UTF-8 character and copies '\0' bytes of its own for what it stepped over.
// The empty name occurs everywhere and always goes to the parse.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name) {
    return scene_may_hold_garment(text, length, garment_name, 0);
}

// An occurrence of the name that lies wholly inside the clean prefix cannot
// be, so the search for one starts where an occurrence would reach past it.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name,
                            std::size_t clean_prefix) {
    if (garment_name.empty()) return true;
    if (clean_prefix > length) clean_prefix = length;
    const char* rest = text + clean_prefix;
    const std::size_t rest_length = length - clean_prefix;
    if (std::memchr(rest, '&', rest_length) != nullptr || std::memchr(rest, '\0', rest_length) != nullptr) return true;
    const std::size_t reach = garment_name.size() - 1;
    const std::size_t search_from = clean_prefix > reach ? clean_prefix - reach : 0;
    return memmem(text + search_from, length - search_from, garment_name.data(), garment_name.size()) != nullptr;
}

namespace {

// How many leading bytes a and b share, of the first length: compared in
// large blocks, then small ones, then bytes, so that no more than 63 bytes
// are compared one by one.
std::size_t common_prefix(const char* a, const char* b, std::size_t length) {
    std::size_t offset = 0;
    for (const std::size_t block : {std::size_t{4096}, std::size_t{64}}) {
        while (offset + block <= length && std::memcmp(a + offset, b + offset, block) == 0) offset += block;
    }
    while (offset < length && a[offset] == b[offset]) ++offset;
    return offset;
}

}  // namespace

int scene_search_depth(int version) {
    return version <= LAST_THREE_LEVEL_SCENE_VERSION ? OLD_SCENE_SEARCH_DEPTH : SCENE_SEARCH_DEPTH;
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
        if (model_set == nullptr && attribute_name == "modelset") {
            model_set = attribute;
        } else if (name == nullptr && attribute_name == "name") {
            name = attribute;
        }
    }
    if (model_set != nullptr && model_set->ValueStr() != "active") return nullptr;
    if (name != nullptr && name->ValueStr() == garment_name) return element;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (const TiXmlElement* found = find_active_model_set(child, garment_name, depth - 1)) return found;
    }
    return nullptr;
}

bool SceneMemory::recall(const char* scene, std::size_t scene_length, const std::string& garment_name,
                         bool& kept_answer) {
    shared_prefix_ = 0;
    shared_prefix_clean_ = false;
    if (!answered_ || garment_name != garment_) return false;
    shared_prefix_ = common_prefix(scene, text_.get(), scene_length < length_ ? scene_length : length_);
    shared_prefix_clean_ = clean_;
    if (shared_prefix_ != length_ || scene_length != length_) return false;
    kept_answer = answer_;
    return true;
}

bool SceneMemory::keep(const char* scene, std::size_t scene_length, const std::string& garment_name) {
    answered_ = false;
    // The bytes shared with the kept text are already in place.
    std::size_t copy_from = shared_prefix_;
    if (text_ == nullptr || scene_length != length_) {
        text_.reset();  // the old copy goes before the new one is made
        length_ = 0;
        copy_from = 0;
        text_.reset(new (std::nothrow) char[scene_length + text_padding]);
        if (text_ == nullptr) return false;
        length_ = scene_length;
    }
    std::memcpy(text_.get() + copy_from, scene + copy_from, length_ - copy_from);
    std::memset(text_.get() + length_, 0, text_padding);
    garment_ = garment_name;
    return true;
}

bool SceneMemory::search_kept_text() {
    if (text_ == nullptr) return false;
    bool found = false;
    clean_ = !scene_may_hold_garment(text_.get(), length_, garment_, shared_prefix_clean_ ? shared_prefix_ : 0);
    if (!clean_ && outside_xml_within_depth_limit(text_.get(), length_ + text_padding)) {
        ++parse_count_;
        // The work captures one reference, which std::function holds
        // without an allocation of its own.
        struct Search {
            const char* text;
            const std::string& garment_name;
            bool& found;
        } search{text_.get(), garment_, found};
        const bool searched = run_on_xml_stack([&search] {
            TiXmlDocument document;
            document.Parse(search.text);
            const TiXmlElement* root = document.FirstChildElement();
            search.found = root != nullptr && find_active_model_set(root, search.garment_name,
                                                                    scene_search_depth(SCENE_LAYOUT_RENDERER_VERSION)) != nullptr;
        });
        if (!searched) return false;
    }
    answer_ = found;
    answered_ = true;
    return found;
}

bool SceneMemory::holds_garment(const char* scene, std::size_t scene_length, const std::string& garment_name,
                                std::unique_lock<std::mutex>* source_lock) {
    try {
        bool kept_answer = false;
        if (recall(scene, scene_length, garment_name, kept_answer)) return kept_answer;
        if (!keep(scene, scene_length, garment_name)) return false;
        // The copy is ours: the source may change from here on.
        if (source_lock != nullptr) source_lock->unlock();
        return search_kept_text();
    } catch (...) {
        answered_ = false;
        clean_ = false;
        return false;
    }
}

bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory) {
    try {
        QueryApi* query_api = zel_get_query_api(LIVE_LIBRARY_LOWEST_RENDERER_VERSION, LIVE_LIBRARY_HIGHEST_RENDERER_VERSION);
        if (query_api == nullptr) return false;
        // The scene text is the library's until the next query: it is
        // copied under the lock, and searched after it.
        std::unique_lock<std::mutex> query_lock(query_api_mutex());
        if (!query_api->select_instance(static_cast<std::int64_t>(process_id))) return false;
        const char* scene = query_api->scene_xml();
        if (scene == nullptr) return false;
        return memory.holds_garment(scene, std::strlen(scene), garment_name, &query_lock);
    } catch (...) {
        return false;
    }
}
