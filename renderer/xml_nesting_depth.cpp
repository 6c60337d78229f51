#include "renderer/xml_nesting_depth.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// TinyXML reads a text as single bytes until a document-level declaration
// names the encoding, or as UTF-8 from the start after a byte-order mark.
// In UTF-8 a lead byte makes it step over the following bytes of the
// character in text and attribute values, whatever they are.
enum class CharacterMode { SINGLE_BYTE, UTF8 };

bool is_white_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 127 || std::isalpha(byte) != 0 || c == '_';
}
bool is_name_part(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 127 || std::isalnum(byte) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

bool starts_with(const char* p, const char* prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }
bool starts_with_ignoring_case(const char* p, const char* prefix) {
    for (; *prefix != '\0'; ++p, ++prefix) {
        if (*p == '\0' || std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    }
    return true;
}

int utf8_character_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

class NestingScan {
public:
    NestingScan(int depth_limit, CharacterMode character_mode, bool character_mode_known)
        : limit(depth_limit), mode(character_mode), mode_known(character_mode_known) {}

    // Scans from p at document level; the deepest nesting seen.
    int scan_document(const char* p) {
        p = skip_white_space(p);
        while (p != nullptr && *p == '<' && deepest <= limit) {
            const bool declaration = starts_with_ignoring_case(p, "<?xml");
            p = read_node(p);
            if (declaration && !mode_known && p != nullptr) {
                // The declaration fixes the mode for the rest; follow both.
                for (CharacterMode rest_mode : {CharacterMode::SINGLE_BYTE, CharacterMode::UTF8}) {
                    NestingScan rest(limit, rest_mode, true);
                    const int rest_deepest = rest.scan_document(p);
                    if (rest_deepest > deepest) deepest = rest_deepest;
                }
                return deepest;
            }
            p = skip_white_space(p);
        }
        return deepest;
    }

private:
    struct OpenElement {
        const char* name;
        std::size_t name_length;
    };

    const char* skip_white_space(const char* p) const {
        if (p == nullptr) return nullptr;
        for (;;) {
            if (mode == CharacterMode::UTF8 && static_cast<unsigned char>(p[0]) == 0xEF &&
                ((static_cast<unsigned char>(p[1]) == 0xBB && static_cast<unsigned char>(p[2]) == 0xBF) ||
                 (static_cast<unsigned char>(p[1]) == 0xBF &&
                  (static_cast<unsigned char>(p[2]) == 0xBE || static_cast<unsigned char>(p[2]) == 0xBF)))) {
                p += 3;
            } else if (*p != '\0' && is_white_space(*p)) {
                ++p;
            } else {
                return p;
            }
        }
    }

    // One character of text or of an attribute value; null at the end.
    const char* next_character(const char* p) const {
        const int length = mode == CharacterMode::UTF8 ? utf8_character_length(static_cast<unsigned char>(*p)) : 1;
        for (int i = 1; i < length; ++i) {
            if (p[i] == '\0') return nullptr;
        }
        return p + length;
    }

    const char* skip_past(const char* p, const char* terminator) const {
        const char* found = std::strstr(p, terminator);
        return found == nullptr ? nullptr : found + std::strlen(terminator);
    }

    const char* skip_name(const char* p) const {
        if (!is_name_start(*p)) return nullptr;
        while (is_name_part(*p)) ++p;
        return p;
    }

    // name = value, the value quoted or bare; null where TinyXML stops.
    const char* skip_attribute(const char* p) const {
        p = skip_name(skip_white_space(p));
        if (p == nullptr) return nullptr;
        p = skip_white_space(p);
        if (*p != '=') return nullptr;
        p = skip_white_space(p + 1);
        if (*p == '\'' || *p == '"') {
            const char quote = *p++;
            while (p != nullptr && *p != '\0' && *p != quote) p = next_character(p);
            if (p == nullptr || *p == '\0' || p[1] == '\0') return nullptr;
            return p + 1;
        }
        while (*p != '\0' && !is_white_space(*p) && *p != '/' && *p != '>') {
            if (*p == '\'' || *p == '"') return nullptr;
            ++p;
        }
        return *p == '\0' ? nullptr : p;
    }

    const char* skip_declaration(const char* p) const {
        p += 5;
        while (p != nullptr && *p != '\0') {
            if (*p == '>') return p + 1;
            p = skip_white_space(p);
            if (starts_with_ignoring_case(p, "version") || starts_with_ignoring_case(p, "encoding") ||
                starts_with_ignoring_case(p, "standalone")) {
                p = skip_attribute(p);
            } else {
                while (*p != '\0' && *p != '>' && !is_white_space(*p)) ++p;
            }
        }
        return nullptr;
    }

    // Text up to the next '<'; null when the text runs to the end.
    const char* skip_text(const char* p) const {
        while (p != nullptr && *p != '\0' && *p != '<') p = is_white_space(*p) ? p + 1 : next_character(p);
        return p == nullptr || *p == '\0' ? nullptr : p;
    }

    // A node that starts at '<', with everything inside it; null where
    // TinyXML would stop reading.
    const char* read_node(const char* p) {
        if (starts_with_ignoring_case(p, "<?xml")) return skip_declaration(p);
        if (starts_with(p, "<!--")) return skip_past(p + 4, "-->");
        if (starts_with(p, "<![CDATA[")) {
            const char* end = skip_past(p + 9, "]]>");
            return end == nullptr || *end == '\0' ? nullptr : end;
        }
        if (p[1] == '!' || !is_name_start(p[1])) {
            const char* end = std::strchr(p + 1, '>');
            return end == nullptr ? nullptr : end + 1;
        }
        return read_element(p);
    }

    // An element and all it holds, nested elements on an explicit stack.
    const char* read_element(const char* p) {
        std::vector<OpenElement> open;
        for (;;) {
            // p is at the '<' of a start tag. TinyXML skips white space
            // (in UTF-8 also byte-order marks) before the name.
            // The element exists (and is kept) even when its name fails.
            const int depth = static_cast<int>(open.size()) + 1;
            if (depth > deepest) deepest = depth;
            if (deepest > limit) return nullptr;
            const char* name = skip_white_space(p + 1);
            p = skip_name(name);
            if (p == nullptr || *p == '\0') return nullptr;
            const OpenElement element{name, static_cast<std::size_t>(p - name)};
            bool self_closing = false;
            for (;;) {
                p = skip_white_space(p);
                if (*p == '\0') return nullptr;
                if (*p == '/') {
                    if (p[1] != '>') return nullptr;
                    p += 2;
                    self_closing = true;
                    break;
                }
                if (*p == '>') {
                    ++p;
                    break;
                }
                p = skip_attribute(p);
                if (p == nullptr) return nullptr;
            }
            if (!self_closing) open.push_back(element);

            // Content of the innermost open element, up to a start tag or
            // the end tags that close it.
            for (;;) {
                if (open.empty()) return p;
                p = skip_white_space(p);
                if (*p == '\0') return nullptr;
                if (*p != '<') {
                    p = skip_text(p);
                    if (p == nullptr) return nullptr;
                    continue;
                }
                if (p[1] == '/') {
                    const OpenElement& innermost = open.back();
                    if (std::strncmp(p + 2, innermost.name, innermost.name_length) != 0) return nullptr;
                    p = skip_white_space(p + 2 + innermost.name_length);
                    if (*p != '>') return nullptr;
                    ++p;
                    open.pop_back();
                    continue;
                }
                if (!starts_with_ignoring_case(p, "<?xml") && !starts_with(p, "<!") && is_name_start(p[1])) break;
                p = read_node(p);
                if (p == nullptr) return nullptr;
            }
        }
    }

    int limit;
    CharacterMode mode;
    bool mode_known;
    int deepest = 0;
};

}  // namespace

int xml_nesting_depth(const char* text, int limit) {
    if (text == nullptr) return 0;
    const bool byte_order_mark = static_cast<unsigned char>(text[0]) == 0xEF &&
                                 static_cast<unsigned char>(text[1]) == 0xBB &&
                                 static_cast<unsigned char>(text[2]) == 0xBF;
    NestingScan scan(limit, byte_order_mark ? CharacterMode::UTF8 : CharacterMode::SINGLE_BYTE, byte_order_mark);
    const int deepest = scan.scan_document(text);
    return deepest > limit ? limit + 1 : deepest;
}
