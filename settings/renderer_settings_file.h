// The renderer's own settings file, VT9Settings.xml in its support folder,
// from which the default textures folder is derived once.
#pragma once

#include <string>

class TiXmlDocument;

// The folder that the document names: folders/textures_default + "/Tessiva",
// else folders/resource_root_folder + "/Textures/Tessiva"; empty when the
// element that counts has no text or neither is there.
std::string default_textures_folder_in(const TiXmlDocument& document);

// default_textures_folder_in of the newest installed renderer's settings
// file. A file that is not a regular file, cannot be read or is beyond the
// settings bounds (xml_file.h) reads as absent: empty.
std::string read_default_textures_folder();
