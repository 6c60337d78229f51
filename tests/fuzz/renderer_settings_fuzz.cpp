// For any renderer settings file, building the settings object never fails
// and gives the default textures folder that TinyXML's own loading of the
// file leads to (empty for a file beyond the settings bounds).
#include <cstdint>
#include <string>

#include "settings/plugin_settings.h"
#include "tests/fuzz/settings_fuzz_support.h"
#include "tests/support/fresh_settings.h"

namespace {

using namespace settings_fuzz;

// The folder as the renderer settings file gives it: textures_default's
// text with "/Tessiva", else resource_root_folder's with "/Textures/Tessiva".
std::string default_folder_in(const TiXmlDocument& document) {
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlNode* folders = root->FirstChild("folders");
    if (folders == nullptr) return "";
    if (const TiXmlElement* textures = folders->FirstChildElement("textures_default")) {
        return textures->FirstChild() != nullptr ? std::string(textures->FirstChild()->Value()) + "/Tessiva" : "";
    }
    if (const TiXmlElement* resources = folders->FirstChildElement("resource_root_folder")) {
        return resources->FirstChild() != nullptr ? std::string(resources->FirstChild()->Value()) + "/Textures/Tessiva"
                                                  : "";
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = sandbox().renderer_settings_path;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    write_file(path, bytes);

    std::string expected;
    with_loaded(bytes, [&](const TiXmlDocument& document) { expected = default_folder_in(document); });
    const bool measured = loaded_text(bytes).empty() || within_store_bounds(bytes);

    const PluginSettings settings = fresh_plugin_settings();
    const std::string folder = settings.default_textures_folder();
    if (folder != expected && !(folder.empty() && !measured))
        fail("default textures folder \"" + folder + "\", TinyXML's file gives \"" + expected + "\"");
    return 0;
}
