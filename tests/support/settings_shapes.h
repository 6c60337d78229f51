// Settings files of chosen shapes at and beyond the bounds of xml_file.h:
// a frame that holds the values (a preferences root with both settings, or
// a renderer settings root with its folders), filled to a size, to a count
// of markup (elements and attributes), or to a depth. The tests and the
// benchmarks share them.
#pragma once

#include <cstddef>
#include <string>

namespace settings_shapes {

struct Frame {
    std::string open;    // the root's start and the values
    std::string close;   // the root's end
    std::size_t markup;  // '<' that start a node and '=' in open and close
};

// IncludeAvatar "true" and TexturesDir "/t" below the root.
inline const Frame& preferences_frame() {
    static const Frame frame{"<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>/t</TexturesDir>", "</r>", 3};
    return frame;
}

// The default textures folder "/t" + "/Tessiva".
inline const Frame& renderer_frame() {
    static const Frame frame{"<s><folders><textures_default>/t</textures_default></folders>", "</s>", 3};
    return frame;
}

// Exactly bytes long: the frame with a comment of filler (one more node).
inline std::string padded(const Frame& frame, std::size_t bytes) {
    const std::size_t fixed = frame.open.size() + frame.close.size() + 7;  // "<!--" "-->"
    return frame.open + "<!--" + std::string(bytes > fixed ? bytes - fixed : 0, 'x') + "-->" + frame.close;
}

// Exactly markup nodes and attributes: the frame and empty elements.
inline std::string with_elements(const Frame& frame, std::size_t markup) {
    std::string text = frame.open;
    for (std::size_t count = frame.markup; count < markup; ++count) text += "<e/>";
    return text + frame.close;
}

// Exactly markup nodes and attributes: the frame and one element with as
// many attributes as that leaves, each of its own name.
inline std::string with_attributes(const Frame& frame, std::size_t markup) {
    std::string text = frame.open + "<e";
    for (std::size_t count = frame.markup + 1; count < markup; ++count) text += " a" + std::to_string(count) + "=''";
    return text + "/>" + frame.close;
}

// A chain of depth levels below the root, with empty elements at its bottom
// up to exactly markup nodes and attributes.
inline std::string deep_with_elements(const Frame& frame, int depth, std::size_t markup) {
    std::string text = frame.open;
    for (int level = 0; level < depth; ++level) text += "<d>";
    for (std::size_t count = frame.markup + static_cast<std::size_t>(depth); count < markup; ++count) text += "<e/>";
    for (int level = 0; level < depth; ++level) text += "</d>";
    return text + frame.close;
}

}  // namespace settings_shapes
