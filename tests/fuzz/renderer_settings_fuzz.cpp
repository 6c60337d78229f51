// For any renderer settings file, building the settings object never fails
// and gives the default textures folder that TinyXML's own loading of the
// file leads to, at any size: the reading stops once the folder is decided,
// window by window. The same file read in small windows, and with a small
// limit (past which a file reads as if it ended there), gives what TinyXML
// makes of the text up to that limit, so every window's end is crossed
// many times over.
#include <algorithm>
#include <cstdint>
#include <string>

#include "settings/plugin_settings.h"
#include "settings/renderer_settings_file.h"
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

// Longest file an input makes, and the most '<' that its repeats add (the
// reference parses the file, at any depth, for each input): past the
// plug-in's first windows of 64 KiB and 256 KiB and into its 1 MiB one.
constexpr std::size_t longest_file = std::size_t{1280} << 10;
constexpr std::size_t most_repeated_tags = 40000;

// Input layout: a byte whose low six bits give the small first window
// (1 to 64 bytes) and whose high two bits its growth (2 to 5); a byte that
// gives the small limit in 64-byte steps (64 to 16 KiB); a byte whose high
// bit says that the file repeats a piece, followed for a repeating file by
// two bytes of the count, a byte of the piece's length, the piece, and a
// byte that places the repeats in the rest (in 256ths of it); then the
// rest of the file.
struct RendererInput {
    RendererSettingsReading small{1, 2, 64};
    std::string bytes;
};

RendererInput renderer_input(const std::uint8_t* data, std::size_t size) {
    RendererInput input;
    if (size < 3) {
        input.bytes.assign(reinterpret_cast<const char*>(data), size);
        return input;
    }
    input.small = {static_cast<std::size_t>(data[0] & 0x3F) + 1, static_cast<std::size_t>(data[0] >> 6) + 2,
                   (static_cast<std::size_t>(data[1]) + 1) * 64};
    std::size_t at = 3;
    if ((data[2] & 0x80) == 0 || size - at < 4) {
        input.bytes.assign(reinterpret_cast<const char*>(data + at), size - at);
        return input;
    }
    std::size_t count = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    const std::size_t piece_length = std::min<std::size_t>(data[at], size - at - 2);
    const std::string piece(reinterpret_cast<const char*>(data + at + 1), piece_length);
    at += 1 + piece_length;
    const std::uint8_t place = data[at++];
    const std::string rest(reinterpret_cast<const char*>(data + at), size - at);
    // A long piece repeated often: the count in 16ths of a kilobyte's
    // worth, up to the longest file.
    count *= 16;
    if (piece_length > 0 && count * piece_length > longest_file) count = longest_file / piece_length;
    const auto tags = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '<'));
    if (tags > 0 && count * tags > most_repeated_tags) count = most_repeated_tags / tags;
    const std::size_t split = rest.size() * place / 256;
    input.bytes = rest.substr(0, split);
    input.bytes.reserve(rest.size() + count * piece_length);
    for (std::size_t copy = 0; copy < count; ++copy) input.bytes += piece;
    input.bytes += rest.substr(split);
    return input;
}

// A folder for a message: its length and, of a long one, its first bytes.
std::string briefly(const std::string& folder) {
    const std::size_t shown_bytes = 160;
    return std::to_string(folder.size()) + " bytes \"" + shown(folder.substr(0, shown_bytes)) +
           (folder.size() > shown_bytes ? "\"..." : "\"");
}

std::string tinyxml_folder(const std::string& text) {
    std::string folder;
    with_loaded(text, [&](const TiXmlDocument& document) { folder = default_folder_in(document); });
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = sandbox().renderer_settings_path;
    const RendererInput input = renderer_input(data, size);
    write_file(path, input.bytes);

    const std::string expected = tinyxml_folder(input.bytes);
    const PluginSettings settings = fresh_plugin_settings();
    const std::string folder = settings.default_textures_folder();
    if (folder != expected)
        fail("default textures folder of " + briefly(folder) + ", TinyXML's file gives " + briefly(expected));

    const std::string text = loaded_text(input.bytes);
    const std::string up_to_limit = text.size() > input.small.limit ? text.substr(0, input.small.limit) : text;
    const std::string expected_up_to_limit = up_to_limit.size() == text.size() ? expected : tinyxml_folder(up_to_limit);
    const std::string in_small_windows = default_textures_folder_of_file(path, input.small);
    if (in_small_windows != expected_up_to_limit)
        fail("read in windows of " + std::to_string(input.small.first_window) + " growing " +
             std::to_string(input.small.growth) + "-fold up to " + std::to_string(input.small.limit) + ": " +
             briefly(in_small_windows) + ", TinyXML's text up to the limit gives " + briefly(expected_up_to_limit));
    return 0;
}
