#include "settings/renderer_settings_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tinyxml.h>

#include "renderer/installation_layout.h"
#include "renderer/renderer_versions.h"
#include "xml/tinyxml_reader.h"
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

namespace {

using tinyxml_reading::Byte;
using tinyxml_reading::ReadEnd;
using tinyxml_reading::TagEnd;

// TinyXML's own step over one character of text (protected in its base
// class). Never instantiated.
struct TinyXmlSteps : TiXmlBase {
    using TiXmlBase::GetChar;
};

// The loader's '\0' after the text and four more: TinyXML steps up to four
// bytes from a UTF-8 lead byte, also from one cut off by the end.
constexpr std::size_t padding = 5;

// In a window that ends inside the file, what TinyXML does at a byte this
// close to the window's end may depend on the bytes after it (it looks up
// to nine bytes ahead to tell a node's kind, six for a named reference).
constexpr std::ptrdiff_t lookahead = 16;

// The value of a node, as its Value() gives it: the bytes up to the first
// '\0'.
class NodeValue {
public:
    explicit NodeValue(std::size_t most) : most_(most) {}

    void add(const char* bytes, std::size_t count, const tinyxml_reading::CharacterTables& tables) {
        for (std::size_t index = 0; index < count && !cut_; ++index) {
            const auto byte = static_cast<Byte>(bytes[index]);
            if ((tables.kinds[byte] & tinyxml_reading::WHITE) == 0) blank_ = false;
            if (byte == 0) {
                cut_ = true;
            } else {
                text_ += bytes[index];
            }
        }
    }
    // No further byte can change the value: a '\0' ended it, or it is
    // longer than the caller looks at.
    bool settled() const { return cut_ || text_.size() >= most_; }
    // Every character white space (TinyXML's Blank): a text that is no node.
    bool blank() const { return blank_; }
    const std::string& text() const { return text_; }

private:
    std::size_t most_;
    std::string text_;
    bool cut_ = false;
    bool blank_ = true;
};

// Follows TinyXML's tree as the reader builds it: the root, its first child
// node named folders, and that element's first textures_default and
// resource_root_folder with their first child nodes. It looks at the child
// nodes itself (child_at), reading each value with TinyXML's own steps, and
// stops the reading once the folder is decided. In a window that ends inside
// the file, a decision that would need a byte near the window's end is none:
// more_ asks for a longer window.
class FolderSearch : private tinyxml_reading::TinyXmlScanner {
public:
    // window_end: the window's end inside the file, or null when the text
    // is the file's whole.
    FolderSearch(const tinyxml_reading::CharacterTables& tables, const char* text, std::size_t size,
                 const char* window_end)
        : TinyXmlScanner(tables, text, size), window_end_(reinterpret_cast<const Byte*>(window_end)) {}

    bool element_made(int) { return true; }
    void attribute_kept(int, const tinyxml_reading::Attribute&) {}

    // A false answer stops the reading: the folder is decided (or, from
    // child_at, a longer window is needed). A root or folders element that
    // holds nothing, and the end of either, decide.
    bool start_tag_read(int depth, TagEnd end) {
        const bool open = end == TagEnd::OPEN;
        if (depth == 1) return open;
        if (depth == 2 && folders_ == Folders::TAG) {
            folders_ = open ? Folders::OPEN : Folders::EMPTY;
            return open;
        }
        if (depth == 3 && !open) return !first_child_missing();
        return true;
    }

    bool element_closed(int depth) {
        if (depth == 1 || (depth == 2 && folders_ == Folders::OPEN)) return false;
        if (depth == 3) return !first_child_missing();
        return true;
    }

    bool child_at(int depth, const Byte* p, bool utf8) {
        encoding_ = utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_UNKNOWN;
        if (depth == 2 && folders_ == Folders::NONE) return look_for_folders(p);
        if (depth == 3 && folders_ == Folders::OPEN) return look_at_folder_element(p);
        if (depth == 4 && waiting_ != Waiting::NONE) return take_first_child(p);
        return true;
    }

    // The reading stopped for a longer window, not for a decision.
    bool needs_more() const { return more_; }

    std::string folder() const {
        if (textures_found_) return textures_folder_;
        return resources_folder_;
    }

private:
    enum class Folders { NONE, TAG, EMPTY, OPEN, NOT_ELEMENT };
    enum class Waiting { NONE, TEXTURES, RESOURCES };

    bool ask_for_more() {
        more_ = true;
        return false;
    }
    // Whether p is too close to the window's end to be read here.
    bool near_window_end(const Byte* p) const { return window_end_ != nullptr && window_end_ - p < lookahead; }

    // The element at depth 3 that waits for its first child ends without
    // one; true when that decides (a textures_default without a child
    // node gives no folder).
    bool first_child_missing() {
        const Waiting waiting = waiting_;
        waiting_ = Waiting::NONE;
        if (waiting != Waiting::TEXTURES) return false;
        textures_found_ = true;
        return true;
    }

    bool look_for_folders(const Byte* p) {
        // After '<' a node named folders has an 'f' (or, read as UTF-8, a
        // byte-order mark before an element's name), or is a comment or
        // CDATA.
        if (*p == '<' && p[1] != 'f' && p[1] != '!' && p[1] != 0xEF) return true;
        if (near_window_end(p)) return ask_for_more();
        if (*p == '<' && identify(p) == Node::ELEMENT) {
            const Byte* name = nullptr;
            std::size_t length = 0;
            if (!element_name(p, name, length)) return ask_for_more();
            if (named(name, length, "folders")) folders_ = Folders::TAG;
            return true;
        }
        NodeValue value(8);
        bool is_node = false;
        if (!node_value(p, value, is_node)) return ask_for_more();
        if (!is_node || value.text() != "folders") return true;
        // A node of that name that is no element holds no elements.
        folders_ = Folders::NOT_ELEMENT;
        return false;
    }

    bool look_at_folder_element(const Byte* p) {
        if (*p != '<' || (p[1] != 't' && p[1] != 'r' && p[1] != 0xEF)) return true;
        if (near_window_end(p)) return ask_for_more();
        if (identify(p) != Node::ELEMENT) return true;
        const Byte* name = nullptr;
        std::size_t length = 0;
        if (!element_name(p, name, length)) return ask_for_more();
        if (named(name, length, "textures_default")) {
            waiting_ = Waiting::TEXTURES;
        } else if (!resources_found_ && named(name, length, "resource_root_folder")) {
            resources_found_ = true;
            waiting_ = Waiting::RESOURCES;
        }
        return true;
    }

    bool take_first_child(const Byte* p) {
        if (near_window_end(p)) return ask_for_more();
        NodeValue value(SIZE_MAX);
        bool is_node = false;
        if (*p == '<' && identify(p) == Node::ELEMENT) {
            const Byte* name = nullptr;
            std::size_t length = 0;
            if (!element_name(p, name, length)) return ask_for_more();
            value.add(reinterpret_cast<const char*>(name), length, tables_);
            is_node = true;
        } else if (!node_value(p, value, is_node)) {
            return ask_for_more();
        }
        if (!is_node) return true;
        const Waiting waiting = waiting_;
        waiting_ = Waiting::NONE;
        if (waiting == Waiting::RESOURCES) {
            resources_folder_ = value.text() + "/Textures" + "/Tessiva";
            return true;
        }
        textures_found_ = true;
        textures_folder_ = value.text() + "/Tessiva";
        return false;
    }

    static bool named(const Byte* name, std::size_t length, const char* wanted) {
        return length == std::strlen(wanted) && std::memcmp(name, wanted, length) == 0;
    }

    // TiXmlElement::Parse's name at the '<' of a start tag (empty where
    // TinyXML reads none); false when its end is too near the window's end.
    bool element_name(const Byte* p, const Byte*& name, std::size_t& length) const {
        name = skip_white_space(p + 1);
        const Byte* end = name;
        if ((tables_.kinds[*end] & tinyxml_reading::NAME_START) != 0) {
            while (name_part(*end)) ++end;
        }
        length = static_cast<std::size_t>(end - name);
        return !near_window_end(end);
    }

    // The value of the node at p that is no element: text, comment, CDATA,
    // unknown node or declaration. is_node is false for a text that
    // TinyXML drops (white space only). false when the value depends on
    // bytes past the window.
    bool node_value(const Byte* p, NodeValue& value, bool& is_node) {
        is_node = true;
        if (*p != '<') return text_value(p, value, is_node);
        switch (identify(p)) {
            case Node::DECLARATION: return true;  // a declaration's Value is empty
            case Node::COMMENT: return raw_value(p + 4, "-->", value);
            case Node::CDATA: return raw_value(p + 9, "]]>", value);
            default: return raw_value(p + 1, ">", value);
        }
    }

    // The bytes from p on up to the end mark or the end of the text, as
    // comments, CDATA and unknown nodes keep them.
    bool raw_value(const Byte* p, const char* end_mark, NodeValue& value) const {
        const std::size_t mark_length = std::strlen(end_mark);
        for (; !value.settled(); ++p) {
            if (near_window_end(p)) return false;
            if (*p == 0 || std::memcmp(p, end_mark, mark_length) == 0) return true;
            value.add(reinterpret_cast<const char*>(p), 1, tables_);
        }
        return true;
    }

    // TiXmlText::Parse of condensed text (ReadText up to '<'), character by
    // character with TinyXML's GetChar. TinyXML keeps what it read before a
    // reference it cannot read.
    bool text_value(const Byte* p, NodeValue& value, bool& is_node) {
        const TiXmlEncoding encoding = utf8() ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_UNKNOWN;
        p = skip_white_space(p);
        bool white_space = false;
        while (!value.settled()) {
            if (near_window_end(p)) return false;
            if (*p == 0 || *p == '<') break;
            if (white(*p)) {
                white_space = true;
                ++p;
                continue;
            }
            if (white_space) {
                value.add(" ", 1, tables_);
                white_space = false;
            }
            char character[4] = {0, 0, 0, 0};
            int length = 0;
            const char* next = TinyXmlSteps::GetChar(reinterpret_cast<const char*>(p), character, &length, encoding);
            if (next == nullptr) {
                // A numeric reference without its ';' in the window may
                // find it after.
                if (window_end_ != nullptr && *p == '&' &&
                    std::memchr(p, ';', static_cast<std::size_t>(window_end_ - p)) == nullptr)
                    return false;
                break;
            }
            value.add(character, static_cast<std::size_t>(length), tables_);
            p = reinterpret_cast<const Byte*>(next);
        }
        is_node = !value.blank();
        return true;
    }

    const Byte* window_end_;
    Folders folders_ = Folders::NONE;
    Waiting waiting_ = Waiting::NONE;
    bool textures_found_ = false;
    bool resources_found_ = false;
    std::string textures_folder_;
    std::string resources_folder_;
    bool more_ = false;
};

// The text that TinyXML's file loader makes of a file's bytes, taken as they
// are read: up to the first NUL (then it is whole), CR LF and a lone CR as
// LF.
class LoadedText {
public:
    void take(const char* bytes, std::size_t count) {
        if (ended_) return;
        if (const void* nul = std::memchr(bytes, '\0', count)) {
            count = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
            ended_ = true;
        }
        std::size_t at = 0;
        if (after_cr_ && count > 0) {
            if (bytes[0] == '\n') at = 1;
            after_cr_ = false;
        }
        while (at < count) {
            const void* found = std::memchr(bytes + at, '\r', count - at);
            if (found == nullptr) {
                text_.append(bytes + at, count - at);
                return;
            }
            const auto cr = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
            text_.append(bytes + at, cr - at);
            text_ += '\n';
            at = cr + 1;
            if (at == count) {
                after_cr_ = true;
            } else if (bytes[at] == '\n') {
                ++at;
            }
        }
    }

    // Reads from descriptor until the text holds at least want bytes (at
    // most want), the file ends or a NUL ends the text; false when a read
    // fails.
    bool read_up_to(int descriptor, std::size_t want) {
        char buffer[65536];
        while (!ended_ && !file_ended_ && text_.size() < want) {
            const std::size_t room = want - text_.size();
            const ssize_t count = read(descriptor, buffer, room < sizeof buffer ? room : sizeof buffer);
            if (count > 0) {
                take(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                file_ended_ = true;
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    bool whole() const { return ended_ || file_ended_; }
    std::string& text() { return text_; }

private:
    std::string text_;
    bool ended_ = false;
    bool after_cr_ = false;
    bool file_ended_ = false;
};

struct Reading {
    bool decided = false;
    std::string folder;
};

// The reader over text, whole or the start of a longer one: decided when
// the folder no longer depends on what follows.
Reading read_folder(std::string& text, bool whole, const tinyxml_reading::CharacterTables& tables,
                    std::vector<std::uint32_t>& open) {
    const std::size_t size = text.size();
    text.append(padding, '\0');
    FolderSearch search(tables, text.data(), size + padding, whole ? nullptr : text.data() + size);
    tinyxml_reading::TinyXmlReader<FolderSearch> reader(tables, text.data(), size + padding, open, search);
    const ReadEnd end = reader.read();
    text.resize(size);
    Reading reading;
    if (end == ReadEnd::STOPPED && !search.needs_more()) return {true, search.folder()};
    if (!whole) return reading;
    reading.decided = true;
    if (end != ReadEnd::UNSURE) {
        reading.folder = search.folder();
    } else {
        use_outside_document(text, [&](const TiXmlDocument& document) {
            reading.folder = default_textures_folder_in(document);
        });
    }
    return reading;
}

}  // namespace

std::string default_textures_folder_of_file(const std::string& path, const RendererSettingsReading& reading) {
    std::string folder;
    const auto read_from = [&](int descriptor, const struct stat&) {
        tinyxml_reading::CharacterTables tables;
        tables.build();
        std::vector<std::uint32_t> open;
        LoadedText loaded;
        const std::size_t growth = reading.growth > 1 ? reading.growth : 2;
        const std::size_t limit = reading.limit > 0 ? reading.limit : 1;
        std::size_t window = reading.first_window == 0      ? 1
                             : reading.first_window < limit ? reading.first_window
                                                            : limit;
        for (;;) {
            if (!loaded.read_up_to(descriptor, window)) return SettingsFile::FAILED;
            const bool whole = loaded.whole() || loaded.text().size() >= limit;
            const Reading found = read_folder(loaded.text(), whole, tables, open);
            if (found.decided) {
                folder = found.folder;
                return SettingsFile::READ;
            }
            window = window < limit / growth ? window * growth : limit;
        }
    };
    if (with_settings_file(path, read_from) != SettingsFile::READ) return "";
    return folder;
}

std::string read_default_textures_folder() {
    return default_textures_folder_of_file(vantaro_support_folder() + "/VT" +
                                           std::to_string(RENDERER_SETTINGS_FILE_NUMBER) + "Settings.xml");
}
