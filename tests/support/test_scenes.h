// One poll with nothing kept: the scene search and the confirmation as a
// job's first poll makes them.
#pragma once

#include <string>

#include "renderer/import_confirmation.h"

// Whether the scene text holds the garment's active model set.
inline bool scene_holds_garment(const std::string& scene_text, const std::string& garment_name) {
    SceneMemory memory;
    return memory.holds_garment(scene_text.data(), scene_text.size(), garment_name);
}

// confirm_import with a memory of its own.
inline bool confirm_import(const std::string& garment_name, int process_id) {
    SceneMemory memory;
    return confirm_import(garment_name, process_id, memory);
}
