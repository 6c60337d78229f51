#include "xml/xml_nesting_depth.h"

#include <tinyxml.h>

#include <cstring>
#include <vector>

namespace {

// TinyXML's own character tests and prefix comparison (protected in its
// base class), so that the tables below hold exactly what the parser
// tests, in the C locale of the moment. Never instantiated.
struct TinyXmlRules : TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::IsAlphaNum;
    using TiXmlBase::IsWhiteSpace;
    using TiXmlBase::StringEqual;
};

enum : unsigned char { WHITE = 1, NAME_START = 2, NAME_PART = 4 };

using Byte = unsigned char;

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(Byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class NestingPass {
public:
    NestingPass(const char* text, std::size_t size, int depth_limit)
        : text_(reinterpret_cast<const Byte*>(text)), end_(text_ + size), limit(depth_limit) {
        for (int c = 0; c < 256; ++c) {
            const auto byte = static_cast<Byte>(c);
            Byte kind = 0;
            if (c != 0 && TinyXmlRules::IsWhiteSpace(static_cast<char>(byte))) kind |= WHITE;
            if (c != 0 && (TinyXmlRules::IsAlpha(byte, TIXML_ENCODING_UNKNOWN) != 0 || c == '_')) kind |= NAME_START;
            if (c != 0 && (TinyXmlRules::IsAlphaNum(byte, TIXML_ENCODING_UNKNOWN) != 0 || c == '_' || c == '-' ||
                           c == '.' || c == ':'))
                kind |= NAME_PART;
            kinds[c] = kind;
            for (int utf8 = 0; utf8 < 2; ++utf8) {
                // The bytes that GetChar takes for one character in each mode.
                const int character = utf8 != 0 ? TiXmlBase::utf8ByteTable[c] : 1;
                const auto step = static_cast<Byte>(character >= 1 && character <= 4 ? character : 0);
                // Condensed text steps over white space byte by byte.
                const bool text_stop = c == 0 || c == '<' || c == '&';
                text_steps[utf8][c] = text_stop ? 0 : (kind & WHITE) != 0 ? 1 : step;
                const bool value_stop = c == 0 || c == '&' || c == '"' || c == '\'';
                value_steps[utf8][c] = value_stop ? 0 : step;
            }
        }
    }

    int run() {
        if (text_ == end_ || end_[-1] != 0 || !TiXmlBase::IsWhiteSpaceCondensed()) return limit + 1;
        const Byte* p = text_;
        if (*p == 0) return 0;
        if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) encoding = TIXML_ENCODING_UTF8;
        p = skip_white_space(p);
        // TiXmlDocument::Parse: nodes at document level until one fails or
        // something other than a node follows.
        while (p != nullptr && *p == '<') {
            const Node node = identify(p);
            switch (node) {
            case Node::DECLARATION: {
                const bool names_encoding = encoding == TIXML_ENCODING_UNKNOWN;
                p = read_declaration(p);
                if (p != nullptr && names_encoding) take_encoding();
                break;
            }
            case Node::ELEMENT:
                p = read_element(p);
                break;
            default:
                p = read_leaf(p, node);
                break;
            }
            if (p != nullptr) p = skip_white_space(p);
        }
        return refused ? limit + 1 : deepest;
    }

private:
    enum class Node { DECLARATION, COMMENT, CDATA, UNKNOWN, ELEMENT };
    struct OpenElement {
        const Byte* name;
        std::size_t length;
    };

    bool utf8() const { return encoding == TIXML_ENCODING_UTF8; }

    // Gives up: the pass cannot tell what TinyXML reads from here on.
    const Byte* refuse() {
        refused = true;
        return nullptr;
    }

    const Byte* skip_white_space(const Byte* p) const {
        if (utf8()) {
            while (*p != 0) {
                // Byte-order marks and the two UTF-8 non-characters.
                if (p[0] == 0xEF && ((p[1] == 0xBB && p[2] == 0xBF) || (p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)))) {
                    p += 3;
                    continue;
                }
                if ((kinds[*p] & WHITE) == 0) break;
                ++p;
            }
            return p;
        }
        while ((kinds[*p] & WHITE) != 0) ++p;
        return p;
    }

    // TiXmlNode::Identify at a '<'.
    Node identify(const Byte* p) const {
        if (TinyXmlRules::StringEqual(reinterpret_cast<const char*>(p), "<?xml", true, encoding)) return Node::DECLARATION;
        if (p[1] == '!') {
            if (p[2] == '-' && p[3] == '-') return Node::COMMENT;
            if (std::strncmp(reinterpret_cast<const char*>(p), "<![CDATA[", 9) == 0) return Node::CDATA;
            return Node::UNKNOWN;
        }
        return (kinds[p[1]] & NAME_START) != 0 ? Node::ELEMENT : Node::UNKNOWN;
    }

    // A reference at '&' (GetEntity): a numeric one runs to the next ';'
    // whatever lies between, and fails unless only digits follow the last
    // '#' (hexadecimal digits after the last 'x') before it. Any other '&'
    // reads as plain characters (named references are letters and ';').
    static const Byte* read_reference(const Byte* p) {
        if (p[1] != '#' || p[2] == 0) return p + 1;
        const Byte* q = p + 2;
        bool digits = true;
        if (*q == 'x') {
            if (p[3] == 0) return nullptr;
            for (++q; *q != ';'; ++q) {
                if (*q == 0) return nullptr;
                digits = *q == 'x' || (digits && is_hex_digit(*q));
            }
        } else {
            for (; *q != ';'; ++q) {
                if (*q == 0) return nullptr;
                digits = *q == '#' || (digits && is_digit(*q));
            }
        }
        return digits ? q + 1 : nullptr;
    }

    // Text content with white space condensed (ReadText up to "<"): the
    // '<' that ends it, or null.
    const Byte* read_text(const Byte* p) {
        p = skip_white_space(p);
        const Byte* steps = text_steps[utf8() ? 1 : 0];
        for (;;) {
            const Byte step = steps[*p];
            if (step != 0) {
                p += step;
                if (p >= end_) return refuse();
            } else if (*p == '&') {
                p = read_reference(p);
                if (p == nullptr) return nullptr;
            } else if (*p == '<') {
                // TinyXML steps over the '<' and fails when nothing follows.
                return p[1] == 0 ? nullptr : p;
            } else {
                return nullptr;  // the end, or a byte that GetChar refuses
            }
        }
    }

    // A quoted attribute value after its opening quote: past the closing
    // quote, or null.
    const Byte* read_quoted_value(const Byte* p, Byte quote) {
        const Byte* steps = value_steps[utf8() ? 1 : 0];
        for (;;) {
            const Byte step = steps[*p];
            if (step != 0) {
                p += step;
                if (p >= end_) return refuse();
            } else if (*p == quote) {
                ++p;
                return *p == 0 ? nullptr : p;
            } else if (*p == '&') {
                value_has_reference = true;
                p = read_reference(p);
                if (p == nullptr) return nullptr;
            } else if (*p == '"' || *p == '\'') {
                ++p;
            } else {
                return nullptr;
            }
        }
    }

    // TiXmlAttribute::Parse at a byte that is not white space: past the
    // value, or null. The value's bytes are kept for the declaration.
    const Byte* read_attribute(const Byte* p) {
        if ((kinds[*p] & NAME_START) == 0) return nullptr;
        while ((kinds[*p] & NAME_PART) != 0) ++p;
        if (*p == 0) return nullptr;
        p = skip_white_space(p);
        if (*p != '=') return nullptr;
        p = skip_white_space(p + 1);
        if (*p == 0) return nullptr;
        value_has_reference = false;
        if (*p == '"' || *p == '\'') {
            value_start = p + 1;
            p = read_quoted_value(p + 1, *p);
            value_end = p == nullptr ? nullptr : p - 1;
            return p;
        }
        value_start = p;
        while (*p != 0 && (kinds[*p] & WHITE) == 0 && *p != '/' && *p != '>') {
            if (*p == '"' || *p == '\'') return nullptr;
            ++p;
        }
        value_end = p;
        return p;
    }

    // TiXmlDeclaration::Parse at "<?xml": past its '>', or null. Keeps the
    // value of the last attribute that TinyXML takes as the encoding.
    const Byte* read_declaration(const Byte* p) {
        p += 5;
        encoding_value_start = encoding_value_end = nullptr;
        encoding_has_reference = false;
        while (*p != 0) {
            if (*p == '>') return p + 1;
            p = skip_white_space(p);
            if (*p == 0) break;
            const char* at = reinterpret_cast<const char*>(p);
            const bool is_encoding = TinyXmlRules::StringEqual(at, "encoding", true, encoding);
            if (is_encoding || TinyXmlRules::StringEqual(at, "version", true, encoding) ||
                TinyXmlRules::StringEqual(at, "standalone", true, encoding)) {
                p = read_attribute(p);
                if (p == nullptr) return nullptr;
                if (is_encoding) {
                    encoding_value_start = value_start;
                    encoding_value_end = value_end;
                    encoding_has_reference = value_has_reference;
                }
            } else {
                while (*p != 0 && *p != '>' && (kinds[*p] & WHITE) == 0) ++p;
            }
        }
        return nullptr;
    }

    // The encoding that TiXmlDocument::Parse takes from a first declaration.
    void take_encoding() {
        if (encoding_has_reference) {
            refuse();  // the name would need TinyXML's decoding
            return;
        }
        char name[6] = {};
        const std::size_t length =
            encoding_value_start == nullptr ? 0 : static_cast<std::size_t>(encoding_value_end - encoding_value_start);
        std::memcpy(name, encoding_value_start == nullptr ? text_ : encoding_value_start, length < 5 ? length : 5);
        if (name[0] == 0 || TinyXmlRules::StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
            TinyXmlRules::StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN))
            encoding = TIXML_ENCODING_UTF8;
        else
            encoding = TIXML_ENCODING_LEGACY;
    }

    // A comment, CDATA section or unknown node at its '<': past it, at the
    // end of the text, or null.
    static const Byte* read_leaf(const Byte* p, Node node) {
        switch (node) {
        case Node::COMMENT:
            for (p += 4; *p != 0; ++p) {
                if (p[0] == '-' && p[1] == '-' && p[2] == '>') return p + 3;
            }
            return p;
        case Node::CDATA:
            for (p += 9; *p != 0; ++p) {
                if (p[0] == ']' && p[1] == ']' && p[2] == '>') return p[3] == 0 ? nullptr : p + 3;
            }
            return nullptr;
        default:
            for (++p; *p != 0; ++p) {
                if (*p == '>') return p + 1;
            }
            return p;
        }
    }

    // An element at the '<' of its start tag with all that it holds
    // (TiXmlElement::Parse and ReadValue, with the open elements on a stack
    // of their own): past its end, or null.
    const Byte* read_element(const Byte* p) {
        open.clear();
        for (;;) {
            // p is at the '<' of a start tag: TinyXML has made the element.
            const int depth = static_cast<int>(open.size()) + 1;
            if (depth > deepest) {
                deepest = depth;
                if (deepest > limit) return refuse();
            }
            p = skip_white_space(p + 1);
            if ((kinds[*p] & NAME_START) == 0) return nullptr;
            const Byte* name = p;
            while ((kinds[*p] & NAME_PART) != 0) ++p;
            if (*p == 0) return nullptr;
            const OpenElement element{name, static_cast<std::size_t>(p - name)};
            for (;;) {
                p = skip_white_space(p);
                if (*p == 0) return nullptr;
                if (*p == '/') {
                    if (p[1] != '>') return nullptr;
                    p += 2;
                    break;
                }
                if (*p == '>') {
                    ++p;
                    open.push_back(element);
                    break;
                }
                p = read_attribute(p);
                if (p == nullptr || *p == 0) return nullptr;
            }

            // The content of the innermost open element, up to the start tag
            // of a child element.
            for (;;) {
                if (open.empty()) return p;
                p = skip_white_space(p);
                if (*p == 0) return nullptr;
                if (*p != '<') {
                    p = read_text(p);
                    if (p == nullptr) return nullptr;
                    continue;
                }
                if (p[1] == '/') {
                    const OpenElement& innermost = open.back();
                    for (std::size_t i = 0; i < innermost.length; ++i) {
                        if (p[2 + i] != innermost.name[i]) return nullptr;
                    }
                    p = skip_white_space(p + 2 + innermost.length);
                    if (*p != '>') return nullptr;
                    ++p;
                    open.pop_back();
                    continue;
                }
                const Node node = identify(p);
                if (node == Node::ELEMENT) break;
                p = node == Node::DECLARATION ? read_declaration(p) : read_leaf(p, node);
                if (p == nullptr) return nullptr;
            }
        }
    }

    const Byte* text_;
    const Byte* end_;
    const int limit;
    TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN;
    int deepest = 0;
    bool refused = false;

    Byte kinds[256];
    Byte text_steps[2][256];
    Byte value_steps[2][256];

    std::vector<OpenElement> open;
    const Byte* value_start = nullptr;
    const Byte* value_end = nullptr;
    bool value_has_reference = false;
    const Byte* encoding_value_start = nullptr;
    const Byte* encoding_value_end = nullptr;
    bool encoding_has_reference = false;
};

}  // namespace

int xml_nesting_depth(const char* text, std::size_t size, int limit) {
    if (text == nullptr) return limit + 1;
    NestingPass pass(text, size, limit);
    return pass.run();
}
