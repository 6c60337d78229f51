/*
 * Reads the renderer's settings XML within the settings bounds, parses it and looks up one folder
 * in it, handing back a string of its own that outlives the document.
 */
#include "settings/renderer_settings_file.h"

#include <tinyxml.h>

#include "renderer/installation_layout.h"
#include "renderer/renderer_versions.h"
#include "xml/xml_file.h"

std::string default_textures_folder_in(const TiXmlDocument& document) {
    // The root may have any name; only the names below it are checked.
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlNode* folders = root->FirstChild("folders");
    if (folders == nullptr) return "";
    // Once this element exists it decides alone: without a child it gives "", even if
    // resource_root_folder has text. With "/a/b" it gives "/a/b/Tessiva".
    if (const TiXmlElement* textures = folders->FirstChildElement("textures_default")) {
        const TiXmlNode* text = textures->FirstChild();
        return text ? std::string(text->Value()) + "/Tessiva" : "";
    }
    if (const TiXmlElement* resources = folders->FirstChildElement("resource_root_folder")) {
        const TiXmlNode* text = resources->FirstChild();
        return text ? std::string(text->Value()) + "/Textures" + "/Tessiva" : "";
    }
    return "";
}

std::string read_default_textures_folder() {
    const std::string path = vantaro_support_folder() + "/VT" + std::to_string(RENDERER_SETTINGS_FILE_NUMBER) +
                             "Settings.xml";
    std::string bytes;
    mode_t mode = 0;
    if (read_settings_file(path, bytes, mode) != SettingsFile::READ) return "";
    std::string folder;
    // If the callback never runs, folder stays empty.
    use_outside_document(tinyxml_file_text(bytes),
                         [&](const TiXmlDocument& document) { folder = default_textures_folder_in(document); });
    return folder;
}
