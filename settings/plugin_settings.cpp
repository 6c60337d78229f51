#include "settings/plugin_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

#include "renderer/installation_layout.h"

namespace {

const char* const plugin_identifier = "org.example.vantaro";
const char* const preferences_file_name = "org.example.vantaro.tessiva.plist";
const char* const settings_root_name = "vantaro_tessiva_settings";
const char* const unreadable_suffix = ".unreadable";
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

std::string read_default_textures_folder() {
    const std::string path = vantaro_support_folder() + "/VT" + std::to_string(9) + "Settings.xml";
    TiXmlDocument document;
    document.LoadFile(path);
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlNode* folders = root->FirstChild("folders");
    if (folders == nullptr) return "";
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

void write_value(TiXmlElement* root, const std::string& key, const std::string& value) {
    TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr) element = root->InsertEndChild(TiXmlElement(key))->ToElement();
    const TiXmlText text(value);
    if (TiXmlNode* first = element->FirstChild()) {
        element->ReplaceChild(first, text);
    } else {
        element->InsertEndChild(text);
    }
}

std::string parent_folder(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_folder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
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
    if (is_folder(preferences)) return true;
    if (!is_folder(home)) return false;
    if (!is_folder(library) && mkdir(library.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (mkdir(preferences.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return is_folder(preferences);
}

// What the save found at the preferences path.
enum PreferencesState {
    PREFERENCES_PARSED,      // an XML document, loaded
    PREFERENCES_MISSING,     // no file (or an empty one): start a fresh document
    PREFERENCES_UNPARSEABLE, // content that is not XML: keep it aside, start fresh
    PREFERENCES_UNREADABLE,  // exists but cannot be opened: leave everything alone
};

// mode receives the permission bits of a file that exists.
PreferencesState load_preferences(const std::string& path, TiXmlDocument& document, bool& exists, mode_t& mode) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return errno == ENOENT ? PREFERENCES_MISSING : PREFERENCES_UNREADABLE;
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fclose(file);
        return PREFERENCES_UNREADABLE;
    }
    exists = true;
    mode = status.st_mode & 07777;
    const bool parsed = document.LoadFile(file);
    std::fclose(file);
    if (parsed) return PREFERENCES_PARSED;
    document.Clear();
    document.ClearError();
    return status.st_size == 0 ? PREFERENCES_MISSING : PREFERENCES_UNPARSEABLE;
}

// A second name for the unparseable file beside it: path.unreadable, or
// path.unreadable.N when earlier ones are taken. The file itself stays in
// place until the new document is renamed over it. Empty on failure.
std::string keep_unparseable_aside(const std::string& path) {
    for (int number = 0; number < 100; ++number) {
        std::string aside = path + unreadable_suffix;
        if (number > 0) aside += "." + std::to_string(number);
        if (link(path.c_str(), aside.c_str()) == 0) return aside;
        if (errno != EEXIST) return "";
    }
    return "";
}

// Creates a new file beside path with a name nobody uses; -1 on failure.
int create_temporary_file(const std::string& path, std::string& temporary_path) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_path = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
        const int descriptor = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) return descriptor;
    }
    return -1;
}

// Writes the document to a new file beside path, flushes it to disk and
// renames it over path, so the path holds either the old or the complete
// new document at every moment. false (and nothing changed) on failure.
bool replace_file(const std::string& path, const TiXmlDocument& document, bool keep_mode, mode_t mode) {
    std::string temporary_path;
    const int descriptor = create_temporary_file(path, temporary_path);
    if (descriptor < 0) return false;
    std::FILE* file = fdopen(descriptor, "wb");
    if (file == nullptr) {
        close(descriptor);
        unlink(temporary_path.c_str());
        return false;
    }
    bool written = document.SaveFile(file);
    written = std::fflush(file) == 0 && written;
    written = written && (!keep_mode || fchmod(descriptor, mode) == 0);
    written = written && fsync(descriptor) == 0;
    written = std::fclose(file) == 0 && written;
    written = written && rename(temporary_path.c_str(), path.c_str()) == 0;
    if (!written) {
        unlink(temporary_path.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int folder = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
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

std::string PluginSettings::read_value(const std::string& key) const {
    if (preferences_path_.empty()) return "";
    TiXmlDocument document;
    document.LoadFile(preferences_path_);
    const TiXmlElement* root = document.FirstChildElement();
    if (root == nullptr) return "";
    const TiXmlElement* element = root->FirstChildElement(key);
    if (element == nullptr || element->FirstChild() == nullptr) return "";
    return element->FirstChild()->Value();
}

std::string PluginSettings::include_avatar() const {
    const std::string value = read_value(include_avatar_key_);
    return value.empty() ? "false" : value;
}

std::string PluginSettings::textures_folder() const {
    const std::string value = read_value(textures_folder_key_);
    return value.empty() ? default_textures_folder_ : value;
}

bool PluginSettings::is_existing_folder(const std::string& path) const {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    return (status.st_mode & S_IFMT) == S_IFDIR;
}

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

    TiXmlDocument document;
    bool exists = false;
    mode_t mode = 0;
    const PreferencesState state = load_preferences(path, document, exists, mode);
    if (state == PREFERENCES_UNREADABLE) return;
    std::string aside;
    if (state == PREFERENCES_UNPARSEABLE) {
        aside = keep_unparseable_aside(path);
        if (aside.empty()) return;
    }

    if (document.FirstChildElement() == nullptr) {
        document.InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", ""));
        document.InsertEndChild(TiXmlElement(settings_root_name));
    }
    TiXmlElement* root = document.FirstChildElement();
    write_value(root, include_avatar_key_, include_avatar);
    write_value(root, textures_folder_key_, textures_folder);

    if (!replace_file(path, document, exists, mode) && !aside.empty()) unlink(aside.c_str());
}
