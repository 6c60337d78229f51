#include "settings/plugin_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "renderer/installation_layout.h"
#include "settings/durable_file.h"
#include "settings/preferences_document.h"
#include "settings/renderer_settings_file.h"
#include "xml/xml_file.h"

namespace {

const char* const plugin_identifier = "org.example.vantaro";
const char* const preferences_file_name = "org.example.vantaro.tessiva.plist";
const char* const preferences_below_home = "/Library/Preferences/";

// HOME, else the user database's home folder. false when neither exists.
bool find_home_folder(std::string& home) {
    if (const char* variable = std::getenv("HOME")) {
        home = variable;
        return true;
    }
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return false;
    home = entry->pw_dir;
    return true;
}

// The home folder that a preferences path was built from (may be empty).
std::string home_folder_of(const std::string& preferences_path) {
    const std::size_t tail = std::strlen(preferences_below_home) + std::strlen(preferences_file_name);
    return preferences_path.substr(0, preferences_path.size() - tail);
}

// The preferences folder normally exists; a fresh account may lack it. It is
// created (Library, then Preferences, private to the user) only inside a home
// folder that exists, never the home folder itself.
bool ensure_preferences_folder(const std::string& home) {
    const std::string library = home + "/Library";
    const std::string preferences = library + "/Preferences";
    if (is_existing_directory(preferences)) return true;
    if (!is_existing_directory(home)) return false;
    if (!is_existing_directory(library) && mkdir(library.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (mkdir(preferences.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return is_existing_directory(preferences);
}

}  // namespace

PluginSettings& PluginSettings::instance() {
    static PluginSettings settings;
    return settings;
}

PluginSettings::PluginSettings() {
    default_textures_folder_ = read_default_textures_folder();
    identifier_ = plugin_identifier;
    std::string home;
    // Without any home folder the path stays empty: reads find nothing and
    // saves do nothing.
    if (find_home_folder(home)) preferences_path_ = home + preferences_below_home + preferences_file_name;
    include_avatar_key_ = "IncludeAvatar";
    textures_folder_key_ = "TexturesDir";
}

std::string PluginSettings::identifier() const { return identifier_; }
std::string PluginSettings::default_textures_folder() const { return default_textures_folder_; }
std::string PluginSettings::include_avatar_key() const { return include_avatar_key_; }
std::string PluginSettings::preferences_path() const { return preferences_path_; }
std::string PluginSettings::textures_folder_key() const { return textures_folder_key_; }

// A preferences file that is not a regular file, cannot be read or is
// beyond the settings bounds reads as if no value were stored.
std::string PluginSettings::read_value(const std::string& key) const {
    if (preferences_path_.empty()) return "";
    std::string bytes;
    mode_t mode = 0;
    if (read_settings_file(preferences_path_, bytes, mode) != SettingsFile::READ) return "";
    std::string value;
    use_outside_document(tinyxml_file_text(bytes),
                         [&](const TiXmlDocument& document) { value = preferences_value(document, key); });
    return value;
}

std::string PluginSettings::include_avatar() const {
    const std::string value = read_value(include_avatar_key_);
    return value.empty() ? "false" : value;
}

std::string PluginSettings::textures_folder() const {
    const std::string value = read_value(textures_folder_key_);
    return value.empty() ? default_textures_folder_ : value;
}

bool PluginSettings::is_existing_folder(const std::string& path) const { return is_existing_directory(path); }

void PluginSettings::save_values(const std::string& include_avatar, const std::string& textures_folder) const {
    if (preferences_path_.empty()) return;
    // A linked preferences file is written at the link's target, so the link stays.
    std::string path = preferences_path_;
    struct stat link_status;
    if (lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
        char* target = realpath(path.c_str(), nullptr);
        if (target == nullptr) return;
        path = target;
        std::free(target);
    } else if (!ensure_preferences_folder(home_folder_of(preferences_path_))) {
        return;
    }

    std::string bytes;
    mode_t mode = 0600;  // of a new file; an existing file's mode is kept
    const SettingsFile file = read_settings_file(path, bytes, mode);
    // Only a regular file is replaced, and only one that its user may write,
    // although the folder would let the rename replace it anyway.
    if (file == SettingsFile::NOT_REGULAR || file == SettingsFile::FAILED) return;
    if (file != SettingsFile::ABSENT && access(path.c_str(), W_OK) != 0) return;
    remove_stale_temporaries(path);

    // Parsing, printing and freeing the document recurse through its levels.
    const std::string text = tinyxml_file_text(bytes);
    run_xml_work(text, [&] {
        TiXmlDocument document;
        std::string aside;
        // The old file stays beside the new one, which starts afresh.
        const auto start_afresh = [&] {
            document.Clear();
            document.ClearError();
            aside = keep_aside_as_unreadable(path);
            return !aside.empty();
        };
        std::string saved;
        // Whether the edited document prints within the bounds; saved holds
        // its bytes then. TinyXML indents each level when it prints, so a
        // file read within the bounds may print beyond them, where it would
        // not be read again; one whose indentation alone is beyond them is
        // not printed at all.
        const auto edit_and_print = [&] {
            if (document.FirstChildElement() == nullptr) add_settings_root(document);
            TiXmlElement* root = document.FirstChildElement();
            write_value(root, include_avatar_key_, include_avatar);
            write_value(root, textures_folder_key_, textures_folder);
            saved.clear();
            return saved_size_lower_bound(document) <= SETTINGS_FILE_SIZE_LIMIT && saved_bytes(document, saved) &&
                   within_settings_file_bounds(saved);
        };
        // A file too large to read is as unreadable as one that does not parse.
        const bool unreadable = file == SettingsFile::TOO_LARGE ||
                                load_preferences(bytes, text, document) == PreferencesState::UNPARSEABLE;
        if (unreadable && !start_afresh()) return;
        // A file that would print beyond the bounds is kept aside like an
        // unreadable one.
        bool within = edit_and_print();
        if (!within && aside.empty()) {
            if (!start_afresh()) return;
            within = edit_and_print();
        }
        // A value that is not UTF-8 (a Latin-1 byte, a character cut off)
        // makes TinyXML read the bytes after it, up to the end tag's '<', as
        // part of one character, and a value that takes even a fresh file
        // beyond the bounds would not be read: such a document is not
        // written at all.
        const bool replaced = within && reads_back(saved) && replace_file(path, saved, mode);
        if (!replaced && !aside.empty()) unlink(aside.c_str());
    });
}
