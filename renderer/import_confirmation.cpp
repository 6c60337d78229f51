#include "renderer/import_confirmation.h"

#include "renderer/vantarolive_loader.h"
#include "renderer/xml_nesting_depth.h"

#include <tinyxml.h>

#include <cstdint>
#include <mutex>

namespace {

// select_instance and scene_xml act on one shared query interface: a second
// import job must not select its own instance between another's two calls,
// nor replace the scene text before it is copied.
std::mutex query_api_mutex;

}  // namespace

int scene_search_depth(int version) { return version <= 6 ? 3 : 4; }

const TiXmlElement* find_active_model_set(const TiXmlElement* element, const std::string& garment_name, int depth) {
    if (depth <= 0) return nullptr;
    const std::string* model_set = element->Attribute(std::string("modelset"));
    if (model_set != nullptr && *model_set != "active") return nullptr;
    const std::string* name = element->Attribute(std::string("name"));
    if (name != nullptr && *name == garment_name) return element;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (const TiXmlElement* found = find_active_model_set(child, garment_name, depth - 1)) return found;
    }
    return nullptr;
}

bool scene_holds_garment(const std::string& scene_text, const std::string& garment_name) {
    if (xml_nesting_depth(scene_text.c_str(), max_scene_nesting_depth) > max_scene_nesting_depth) return false;
    // TinyXML can step a few bytes past the terminator on a multi-byte
    // character cut off at the end; the padding keeps it inside the text.
    std::string padded_text = scene_text;
    padded_text.append(4, '\0');
    TiXmlDocument document;
    document.Parse(padded_text.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return false;
    return find_active_model_set(root, garment_name, scene_search_depth(8)) != nullptr;
}

bool confirm_import(const std::string& garment_name, int process_id) {
    QueryApi* query_api = zel_get_query_api(8, 9);
    if (query_api == nullptr) return false;
    std::string scene_text;
    {
        std::lock_guard<std::mutex> query_lock(query_api_mutex);
        if (!query_api->select_instance(static_cast<std::int64_t>(process_id))) return false;
        const char* scene = query_api->scene_xml();
        if (scene == nullptr) return false;
        scene_text = scene;
    }
    return scene_holds_garment(scene_text, garment_name);
}
