#include "settings/preferences_document.h"

#include <tinyxml.h>

#include <cstdio>

#include "xml/xml_file.h"

const char* const preferences_root_name = "vantaro_tessiva_settings";

namespace {

bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Whether bytes hold start at at (a test of a few bytes, made for most bytes
// of a file).
template <std::size_t size>
bool starts_with(const std::string& bytes, std::size_t at, const char (&start)[size]) {
    if (bytes.size() - at < size - 1) return false;
    for (std::size_t index = 0; index + 1 < size; ++index) {
        if (bytes[at + index] != start[index]) return false;
    }
    return true;
}

// The '>' that ends the markup declaration ("<!DOCTYPE ...", with its
// internal subset) whose "<!" stands at start: outside quoted texts, brackets
// and the comments and processing instructions inside them. npos when none.
std::size_t end_of_declaration(const std::string& bytes, std::size_t start) {
    int brackets = 0;
    for (std::size_t at = start + 2; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '"' || c == '\'') {
            at = bytes.find(c, at + 1);
        } else if (c == '<' && starts_with(bytes, at, "<!--")) {
            at = bytes.find("-->", at + 4);
            if (at != std::string::npos) at += 2;
        } else if (c == '<' && starts_with(bytes, at, "<?")) {
            at = bytes.find("?>", at + 2);
            if (at != std::string::npos) at += 1;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets > 0) --brackets;
        } else if (c == '>' && brackets == 0) {
            return at;
        }
        if (at == std::string::npos) return at;
    }
    return std::string::npos;
}

// Whether the bytes hold an element: a '<' followed by a name-start
// character (an ASCII letter, '_', ':' or any byte above 127) outside
// comments, processing instructions and markup declarations such as the
// document type with its internal subset. A cheap look that errs towards
// yes: a construct whose end it does not see counts as an element, and it
// looks at every byte, also those after a NUL where TinyXML stops reading.
// A wrong yes only keeps aside a file that had no element to lose. Each
// byte is looked at about once, so this stays linear in the file's size.
bool holds_element(const std::string& bytes) {
    std::size_t at = 0;
    while ((at = bytes.find('<', at)) != std::string::npos) {
        std::size_t end = at;
        if (bytes.compare(at, 4, "<!--") == 0) {
            end = bytes.find("-->", at + 4);
            if (end != std::string::npos) end += 2;
        } else if (bytes.compare(at, 2, "<?") == 0) {
            end = bytes.find("?>", at + 2);
            if (end != std::string::npos) end += 1;
        } else if (bytes.compare(at, 2, "<!") == 0) {
            end = end_of_declaration(bytes, at);
        } else if (at + 1 < bytes.size() && is_name_start(static_cast<unsigned char>(bytes[at + 1]))) {
            return true;
        }
        if (end == std::string::npos) return true;
        at = end + 1;
    }
    return false;
}

// What TinyXML prints for a text of value, but with the blanks that its
// white-space condensing takes away or joins when it reads the file back
// (leading, trailing, two or more in a row) as the reference "&#x20;",
// which the condensing leaves alone. The other white space is below 0x20,
// which TinyXML prints as references already, so only a blank between two
// other characters stays a blank.
std::string printed_value(const std::string& value) {
    std::string printed;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= value.size(); ++at) {
        if (at < value.size() && value[at] != ' ') continue;
        TiXmlBase::EncodeString(value.substr(start, at - start), &printed);
        if (at == value.size()) break;
        const bool lone_inner_blank = at > 0 && at + 1 < value.size() && value[at - 1] != ' ' && value[at + 1] != ' ';
        printed += lone_inner_blank ? " " : "&#x20;";
        start = at + 1;
    }
    return printed;
}

// A setting's text node: it holds the value as it is and prints as
// printed_value. Copies (TinyXML adds and replaces nodes by copy) stay of
// this kind.
class SettingText : public TiXmlText {
public:
    explicit SettingText(const std::string& text) : TiXmlText(text) {}
    void Print(std::FILE* file, int) const override { std::fputs(printed_value(ValueStr()).c_str(), file); }

protected:
    TiXmlNode* Clone() const override { return new SettingText(ValueStr()); }
};

}  // namespace

PreferencesState load_preferences(const std::string& bytes, const std::string& text, TiXmlDocument& document) {
    if (bytes.empty()) return PreferencesState::MISSING;
    if (!within_settings_bounds(text)) return PreferencesState::UNPARSEABLE;
    const char* end = document.Parse(text.c_str());
    if (document.Error()) return PreferencesState::UNPARSEABLE;
    if (document.FirstChildElement() == nullptr && ((end != nullptr && *end != '\0') || holds_element(bytes))) {
        return PreferencesState::UNPARSEABLE;
    }
    return PreferencesState::PARSED;
}

std::string preferences_value(const TiXmlDocument& document, const std::string& key) {
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr || element->FirstChild() == nullptr) return "";
    return element->FirstChild()->Value();
}

// A declaration anywhere but first is not XML, so one found further down is
// dropped.
void add_settings_root(TiXmlDocument& document) {
    TiXmlNode* first = document.FirstChild();
    for (TiXmlNode* node = first != nullptr ? first->NextSibling() : nullptr; node != nullptr;) {
        TiXmlNode* next = node->NextSibling();
        if (node->ToDeclaration() != nullptr) document.RemoveChild(node);
        node = next;
    }
    const TiXmlDeclaration declaration("1.0", "UTF-8", "");
    if (first == nullptr) {
        document.InsertEndChild(declaration);
    } else if (first->ToDeclaration() == nullptr) {
        document.InsertBeforeChild(first, declaration);
    }
    document.InsertEndChild(TiXmlElement(preferences_root_name));
}

void write_value(TiXmlElement* root, const std::string& key, const std::string& value) {
    TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr) element = root->InsertEndChild(TiXmlElement(key))->ToElement();
    const SettingText text(value);
    if (TiXmlNode* first = element->FirstChild()) {
        element->ReplaceChild(first, text);
    } else {
        element->InsertEndChild(text);
    }
}
