// The preferences file's document: an XML declaration, a root element of
// any name and, below it, one element per setting whose first child holds
// the value. Other nodes of the document survive a save.
#pragma once

#include <string>

class TiXmlDocument;
class TiXmlElement;

// Name of the root element of a preferences file that the plug-in creates.
extern const char* const preferences_root_name;

// What the save found in the preferences file.
enum class PreferencesState {
    PARSED,       // an XML document, loaded
    MISSING,      // no file (or an empty one): start a fresh document
    UNPARSEABLE,  // content that TinyXML cannot take whole: keep it aside, start fresh
};

// Parses the preferences file's bytes (text: as TinyXML's file loader reads
// them) into document; runs on the XML stack. Besides text that is not XML,
// text beyond the settings bounds (xml_file.h) counts as unparseable, and so
// does a document without a root element from which TinyXML stopped reading
// early or whose bytes hold an element after all (TinyXML misreads a
// document type's internal subset and stops at a NUL): a save would drop
// what it did not read.
PreferencesState load_preferences(const std::string& bytes, const std::string& text, TiXmlDocument& document);

// The text of the first child node of the root's first element named key;
// empty when there is none.
std::string preferences_value(const TiXmlDocument& document, const std::string& key);

// Gives a document without a root element the settings root, with an XML
// declaration in front of everything else.
void add_settings_root(TiXmlDocument& document);

// Sets the first child of root's first element named key (appended when
// missing) to a text node holding value; further children stay. The node
// prints so that TinyXML reads exactly value back, white-space condensing
// and all: blanks that the reading would condense (leading, trailing, two
// or more in a row) are printed as the reference "&#x20;".
void write_value(TiXmlElement* root, const std::string& key, const std::string& value);
