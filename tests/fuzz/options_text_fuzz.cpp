// For any path and include-avatar text, the export options are one line of
// JSON with exactly the exporter's members in their order; "path" reads
// back as the path byte for byte, and include_avatar is true only for the
// text "true". A path that is not UTF-8 cannot make JSON (its bytes go in
// unchanged); its text is checked with each byte above 127 read as '?'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/render_export.h"
#include "tests/fuzz/settings_fuzz_support.h"

namespace {

using Json = nlohmann::ordered_json;

std::string without_high_bytes(std::string text) {
    for (char& c : text) c = static_cast<unsigned char>(c) > 127 ? '?' : c;
    return text;
}

void fail(const std::string& what, const std::string& options) {
    std::fprintf(stderr, "%s\noptions: %s\n", what.c_str(), options.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t avatar_length = 0;
    if (size > 0) avatar_length = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::string include_avatar(reinterpret_cast<const char*>(data) + (size > 0), avatar_length);
    const std::string path(reinterpret_cast<const char*>(data) + (size > 0) + avatar_length,
                           size - (size > 0) - avatar_length);

    const std::string options = export_options_text(path, include_avatar);
    const bool utf8 = settings_fuzz::is_utf8(path);
    const Json parsed = Json::parse(utf8 ? options : without_high_bytes(options), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) fail("not a JSON object", options);
    if (options.find('\n') != std::string::npos) fail("more than one line", options);

    const Json expected = {
        {"include_avatar", include_avatar == "true"},
        {"layout", {{"layout_type", "layout_uv"}, {"piece", "per_piece_square"}, {"dpi", 300}}},
        {"export_inside", true},
        {"scale", 1},
        {"up_axis", "z"},
        {"use_pattern_pieces_names", true},
        {"3d_format", "autodesk_fbx"},
        {"path", utf8 ? path : without_high_bytes(path)},
        {"version", "FBX201800"},
        {"type", "binary"},
    };
    // ordered_json compares members in order, and the layout's too.
    if (parsed != expected) fail("members differ from " + expected.dump(), options);
    if (!parsed["path"].is_string() || parsed["path"].get<std::string>() != (utf8 ? path : without_high_bytes(path)))
        fail("path does not read back", options);
    return 0;
}
