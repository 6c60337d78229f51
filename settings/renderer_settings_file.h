// The renderer's own settings file, VT9Settings.xml in its support folder,
// from which the default textures folder is derived once.
#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;

// The folder that the document names: folders/textures_default + "/Tessiva",
// else folders/resource_root_folder + "/Textures/Tessiva"; empty when the
// element that counts has no child node or neither is there. folders is the
// root's first child node of that name; an element's first child node gives
// its Value, whatever kind of node it is.
std::string default_textures_folder_in(const TiXmlDocument& document);

// How a renderer settings file is read: a first window of text, then windows
// growth times as long, until the folder is decided or the text ends; a file
// whose text goes on past limit bytes reads as if it ended there.
struct RendererSettingsReading {
    std::size_t first_window;
    std::size_t growth;
    std::size_t limit;
};

// The plug-in's: 64 KiB, which holds any ordinary file whole, then four
// times as much each time, up to 32 MiB of text. The limit guards the host's
// start against a huge file (a sparse one ends at its first hole, since
// TinyXML's loader stops at the first NUL): with the costliest text for the
// reading (elements nested all the way), reading and scanning all of it
// costs the main thread about 0.2 s (bench/renderer_settings_benchmark.cpp).
constexpr std::size_t RENDERER_SETTINGS_READ_LIMIT = std::size_t{32} << 20;
constexpr RendererSettingsReading RENDERER_SETTINGS_READING{std::size_t{64} << 10, 4, RENDERER_SETTINGS_READ_LIMIT};

// default_textures_folder_in of the document that TinyXML's file loader
// makes of the file at path, found by the reader that follows TinyXML's
// parse (xml/tinyxml_reader.h) without building the document: it stops as
// soon as the folder is decided, since what TinyXML built before an error
// later in the text stays. Where the reader cannot be sure, TinyXML parses
// the text within the settings bounds (xml/xml_file.h). Empty for anything
// but a regular file, or one that cannot be read.
std::string default_textures_folder_of_file(const std::string& path,
                                            const RendererSettingsReading& reading = RENDERER_SETTINGS_READING);

// default_textures_folder_of_file of the newest installed renderer's
// settings file.
std::string read_default_textures_folder();
