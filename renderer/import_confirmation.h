// Asks a running renderer, through its live library, whether its scene holds
// the garment's active model set.
#pragma once

#include <string>

class TiXmlElement;

// Scenes nested deeper than this are treated as holding no element: TinyXML
// parses and frees elements recursively, and the scene comes from another
// process.
constexpr int max_scene_nesting_depth = 256;

// true when the renderer of process_id reports the garment's active model
// set; every failure on the way is false.
bool confirm_import(const std::string& garment_name, int process_id);

// The scene text's part of confirm_import: parse it and search it from its
// first element.
bool scene_holds_garment(const std::string& scene_text, const std::string& garment_name);

// Depth-first search, each element before its children, down to depth
// levels: an element whose "name" is the garment's name and whose
// "modelset" is absent or "active". A "modelset" of any other value hides
// the element's whole subtree. Null when none.
const TiXmlElement* find_active_model_set(const TiXmlElement* element, const std::string& garment_name, int depth);

// Levels of the scene searched for a renderer version: 3 up to version 6,
// 4 from version 7.
int scene_search_depth(int version);
