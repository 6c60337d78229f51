// Depth of the element tree that TinyXML has built (the outermost element
// counting 1), walked without recursion so that any depth can be measured.
#pragma once

#include <tinyxml.h>

#include <utility>
#include <vector>

namespace xml_tree {

inline int element_depth(const TiXmlDocument& document) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        pending.emplace_back(node, 1);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->ToElement() == nullptr) continue;
        if (depth > deepest) deepest = depth;
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

}  // namespace xml_tree
