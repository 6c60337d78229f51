// Settings files of chosen shapes at and beyond the bounds of xml_file.h:
// a frame that holds the values (a preferences root with both settings, or
// a renderer settings root with its folders), filled to a size, to a count
// of markup (elements and attributes), to a depth, or with a piece repeated
// up to the work bound. The tests and the benchmarks share them.
#pragma once

#include <cstddef>
#include <string>

#include "xml/xml_file.h"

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

// The frame with inner in it: prefix, count pieces, suffix.
inline std::string with_pieces(const Frame& frame, const std::string& prefix, const std::string& piece,
                               std::size_t count, const std::string& suffix) {
    std::string text = frame.open + prefix;
    text.reserve(text.size() + piece.size() * count + suffix.size() + frame.close.size());
    for (std::size_t made = 0; made < count; ++made) text += piece;
    return text + suffix + frame.close;
}

// As many pieces as keep the file within the work bound (one more when
// beyond): the most TinyXML has to do with a file of that shape.
inline std::string at_the_work_limit(const Frame& frame, const std::string& prefix, const std::string& piece,
                                     const std::string& suffix, bool beyond = false) {
    const auto work = [&](std::size_t count) {
        return settings_xml_work(with_pieces(frame, prefix, piece, count, suffix));
    };
    // The work grows with the count: the largest count within the bound.
    std::size_t within = 0;
    std::size_t above = 1;
    while (work(above) <= SETTINGS_XML_WORK_LIMIT) {
        within = above;
        above *= 2;
    }
    while (above - within > 1) {
        const std::size_t middle = within + (above - within) / 2;
        (work(middle) <= SETTINGS_XML_WORK_LIMIT ? within : above) = middle;
    }
    const std::size_t count = within;
    return with_pieces(frame, prefix, piece, beyond ? count + 1 : count, suffix);
}

// One element with count attributes, each of its own name.
inline std::string element_with_attributes(std::size_t count) {
    std::string element = "<e";
    for (std::size_t made = 0; made < count; ++made) element += " a" + std::to_string(made) + "=''";
    return element + "/>";
}

// A chain of depth levels below the root, as prefix and suffix.
inline std::string chain_start(int depth) {
    std::string text;
    for (int level = 0; level < depth; ++level) text += "<d>";
    return text;
}
inline std::string chain_end(int depth) {
    std::string text;
    for (int level = 0; level < depth; ++level) text += "</d>";
    return text;
}

}  // namespace settings_shapes
