// For any preferences file and any two values: the store reads what
// TinyXML's own loader reads, within the settings bounds; a save leaves the
// file as TinyXML itself would after the same edit (every other node kept),
// with the values written so that they read back as they were (blanks that
// the reading would condense as references), or, for a file that TinyXML
// cannot take whole, one beyond the bounds or one whose edit would print
// beyond them, keeps the old bytes aside and starts afresh; the values then
// read back as they were saved; no temporary file is left.
#include <cstdint>
#include <string>

#include "settings/plugin_settings.h"
#include "tests/fuzz/settings_fuzz_support.h"
#include "tests/support/fresh_settings.h"

namespace {

using namespace settings_fuzz;

const char* const avatar_key = "IncludeAvatar";
const char* const folder_key = "TexturesDir";

// What the store made of the file before the save, in TinyXML's view.
struct Before {
    bool error = false;     // TinyXML refuses the text
    bool has_root = false;  // the document has an element
    bool simple = true;     // each setting element has at most one child node
    std::string values[2];  // what TinyXML reads under the two keys
    std::string edited;     // TinyXML's printing after the store's edit, the values as the store writes them
    bool marked = true;     // the values could be put into the printing
};

// The store's edit with a marker in place of the value (put_values puts the
// values in after printing).
void write_value(TiXmlElement* root, const std::string& key, const std::string& value) {
    TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr) element = root->InsertEndChild(TiXmlElement(key))->ToElement();
    if (TiXmlNode* first = element->FirstChild()) {
        element->ReplaceChild(first, TiXmlText(value));
    } else {
        element->InsertEndChild(TiXmlText(value));
    }
}

// A document without an element gets a declaration first (any other
// declaration goes) and the settings root last.
void add_settings_root(TiXmlDocument& document) {
    TiXmlNode* first = document.FirstChild();
    for (TiXmlNode* node = first != nullptr ? first->NextSibling() : nullptr; node != nullptr;) {
        TiXmlNode* next = node->NextSibling();
        if (node->ToDeclaration() != nullptr) document.RemoveChild(node);
        node = next;
    }
    if (first == nullptr) {
        document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
    } else if (first->ToDeclaration() == nullptr) {
        document.InsertBeforeChild(first, TiXmlDeclaration("1.0", "UTF-8", ""));
    }
    document.InsertEndChild(TiXmlElement("vantaro_tessiva_settings"));
}

// The settings bounds computed from TinyXML's own tree (the depth and the
// attributes of each element that it built) and from the text: whether the
// store may take the text.
bool within_bounds_by_tinyxml(const std::string& text, const TiXmlDocument& document) {
    if (text.size() > SETTINGS_FILE_SIZE_LIMIT) return false;
    std::size_t nodes = 0;
    std::size_t printed = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '<' && (at + 1 == text.size() || text[at + 1] != '/')) ++nodes;
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') ++printed;
    }
    std::size_t work = 32 * nodes + printed / 2;
    bool within = true;
    // Through the tree in document order without recursion.
    int depth = 0;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr;) {
        if (const TiXmlElement* element = node->ToElement()) {
            std::size_t attributes = 0;
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++attributes;
            work += 2 * static_cast<std::size_t>(depth + 1) + 8 * attributes + attributes * (attributes - 1) / 2;
            within = within && depth + 1 <= SETTINGS_XML_DEPTH_LIMIT && attributes <= SETTINGS_XML_ATTRIBUTE_LIMIT;
        }
        if (node->FirstChild() != nullptr) {
            node = node->FirstChild();
            ++depth;
            continue;
        }
        while (node != &document && node->NextSibling() == nullptr) {
            node = node->Parent();
            --depth;
        }
        node = node == &document ? nullptr : node->NextSibling();
    }
    return within && work <= SETTINGS_XML_WORK_LIMIT;
}

// Whether a UTF-8 lead byte stands in the last bytes of text, where TinyXML
// may step past its end: the store then cannot be sure how it reads.
bool lead_byte_at_the_end(const std::string& text) {
    for (std::size_t at = text.size() >= 4 ? text.size() - 4 : 0; at < text.size(); ++at) {
        if (static_cast<unsigned char>(text[at]) >= 0xC0) return true;
    }
    return false;
}

bool simple_element(const TiXmlElement* root, const char* key) {
    const TiXmlElement* element = root->FirstChildElement(key);
    return element == nullptr || element->FirstChild() == element->LastChild();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PluginSettings settings = fresh_plugin_settings();
    const std::string path = settings.preferences_path();
    const TwoFieldsAndRest input = split_fields(data, size);
    const std::string& avatar = input.first;
    const std::string& folder = input.second;
    // The rest may repeat a piece: texts longer than the store's windows
    // (the names of an element's attributes that the reading notes, the
    // attribute bound, the depth bound).
    const std::string bytes =
        fuzz::scene_input(reinterpret_cast<const std::uint8_t*>(input.rest.data()), input.rest.size(), false).text;
    clear_folder(sandbox().preferences_folder);
    if (!bytes.empty()) write_file(path, bytes);

    const std::string text = loaded_text(bytes);
    // The store treats text beyond its bounds as no document.
    const bool measured = text.empty() || within_store_bounds(bytes);
    Before before;
    if (!bytes.empty()) {
        with_loaded(bytes, [&](TiXmlDocument& document) {
            const bool by_tinyxml = within_bounds_by_tinyxml(text, document);
            if (by_tinyxml != within_settings_bounds(text) && !(by_tinyxml && lead_byte_at_the_end(text)))
                fail(std::string("the store's bounds say ") + (by_tinyxml ? "beyond" : "within") +
                     ", TinyXML's tree says the opposite");
            // A read does not look at errors: it takes what was built.
            before.values[0] = value_in(document, avatar_key);
            before.values[1] = value_in(document, folder_key);
            before.error = document.Error();
            if (before.error) return;
            before.has_root = document.FirstChildElement() != nullptr;
            if (!before.has_root) add_settings_root(document);
            before.simple = simple_element(document.FirstChildElement(), avatar_key) &&
                            simple_element(document.FirstChildElement(), folder_key);
            write_value(document.FirstChildElement(), avatar_key, value_markers[0]);
            write_value(document.FirstChildElement(), folder_key, value_markers[1]);
            before.edited = saved_text(document);
            const std::string values[2] = {avatar, folder};
            before.marked = put_values(before.edited, values);
        });
        // An input that holds a marker itself gives no reference.
        if (!before.error && !before.marked) return 0;
    }

    const std::string read[2] = {settings.read_value(avatar_key), settings.read_value(folder_key)};
    for (int key = 0; key < 2; ++key) {
        if (read[key] != before.values[key] && !(read[key].empty() && !measured))
            fail("read before the save: \"" + shown(read[key]) + "\", TinyXML reads \"" + shown(before.values[key]) +
                 "\"");
    }

    settings.save_values(avatar, folder);

    for (const auto& entry : fs::directory_iterator(sandbox().preferences_folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) fail("a temporary file is left: " + name);
    }
    const std::string after = read_file(path);
    const std::string aside_path = path + ".unreadable";
    const bool put_aside = file_exists(aside_path);
    // A save whose document would not read back whole (a value that is not
    // UTF-8 in a file that declares it, or one beyond the bounds) writes
    // nothing: the old file, or its absence, stays, and nothing is put
    // aside. The store writes the fresh file where it starts afresh, which a
    // file without a root may also make it do (when it holds an element
    // that TinyXML did not read), and so does an edit that would print
    // beyond the bounds; TinyXML's edit otherwise.
    const bool edits = !bytes.empty() && !before.error && measured;
    const bool edit_within_bounds = edits && within_store_bounds(before.edited);
    if (!put_aside && after == bytes) {
        const bool may_start_afresh = !edit_within_bounds || !before.has_root;
        if (edit_within_bounds && !reads_back_whole(before.edited)) return 0;
        if (may_start_afresh && !reads_back_whole(fresh_file(avatar, folder))) return 0;
    }
    if (put_aside) {
        // Only a file that TinyXML cannot take whole goes aside, unchanged,
        // or one whose edit would print beyond the bounds.
        if (bytes.empty() || (before.has_root && edit_within_bounds)) fail("a readable file was put aside");
        if (read_file(aside_path) != bytes) fail("the file put aside is not the old file");
        // TinyXML keeps writing the byte-order mark of a document that it
        // read with one, also after clearing it.
        const std::string mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? "\xEF\xBB\xBF" : "";
        if (after != fresh_file(avatar, folder) && after != mark + fresh_file(avatar, folder))
            fail("after putting the old file aside the new one is not fresh:\n" + after);
    } else if (bytes.empty()) {
        if (after != fresh_file(avatar, folder)) fail("a new file is not the fresh one:\n" + after);
    } else if (before.error || !measured) {
        fail("an unreadable file was saved over");
    } else if (!edit_within_bounds) {
        fail("a file whose edit would print beyond the bounds was not kept aside:\n" + shown(after));
    } else if (after != before.edited) {
        fail("the saved file differs from TinyXML's edit:\n" + after + "\nTinyXML:\n" + before.edited);
    }

    // Read back: what TinyXML reads from the saved file, and for plain
    // values in plain elements what the reading rules make of them.
    const std::string saved_text_read = loaded_text(after);
    std::string reread[2];
    bool utf8 = false;
    bool rereads = false;
    with_loaded(after, [&](TiXmlDocument& document) {
        rereads = !document.Error() && document.FirstChildElement() != nullptr;
        reread[0] = value_in(document, avatar_key);
        reread[1] = value_in(document, folder_key);
        utf8 = reads_as_utf8(saved_text_read, document);
    });
    const bool saved_measured = within_store_bounds(after);
    const std::string* values[2] = {&avatar, &folder};
    for (int key = 0; key < 2; ++key) {
        const std::string back = settings.read_value(key == 0 ? avatar_key : folder_key);
        if (back != reread[key] && !(back.empty() && !saved_measured))
            fail("read after the save: \"" + shown(back) + "\", TinyXML reads \"" + shown(reread[key]) + "\"");
        // A file that claims UTF-8 but holds other bytes is misread (a lead
        // byte takes the next bytes with it, even a tag's '<'). A document
        // that TinyXML read may still print as one that it cannot read
        // whole again: it writes a declaration's attributes as they were
        // decoded, and stops reading, without an error, at a "&#x" that has
        // no ';'.
        const bool plain = rereads && (put_aside || before.simple) && (!utf8 || is_utf8(after));
        if (plain && back != read_back(*values[key], utf8))
            fail("saved \"" + shown(*values[key]) + "\", reads back \"" + shown(back) + "\", expected \"" +
                 shown(read_back(*values[key], utf8)) + "\" from the file\n" + shown(after));
    }
    return 0;
}
