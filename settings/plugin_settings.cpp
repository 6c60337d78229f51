#include "settings/plugin_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <tinyxml.h>

#include "renderer/installation_layout.h"
#include "renderer/renderer_versions.h"
#include "renderer/outside_xml.h"
#include "settings/plugin_identity.h"

namespace {

const char* const plugin_identifier = VT_PLUGIN_IDENTIFIER;
const char* const preferences_file_name = VT_PREFERENCES_FILE_NAME;
const char* const settings_root_name = "vantaro_tessiva_settings";
const char* const unreadable_suffix = ".unreadable";
const char* const temporary_infix = ".tmp.";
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

// What stands at a settings path.
enum SettingsFile {
    SETTINGS_FILE_READ,         // a regular file, read whole
    SETTINGS_FILE_ABSENT,       // nothing at the path
    SETTINGS_FILE_NOT_REGULAR,  // a folder, FIFO, device or socket
    SETTINGS_FILE_FAILED,       // a file that cannot be opened or read
};

// Reads the regular file at path (links followed) into content; mode
// receives its permission bits. Anything but a regular file is left unopened:
// opening a FIFO would wait for a writer and opening a device may act on it.
// The open itself does not block and the file type is checked again on the
// open descriptor, in case the path was swapped after the first look.
SettingsFile read_settings_file(const std::string& path, std::string& content, mode_t& mode) {
    content.clear();
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return errno == ENOENT ? SETTINGS_FILE_ABSENT : SETTINGS_FILE_FAILED;
    if (!S_ISREG(status.st_mode)) return SETTINGS_FILE_NOT_REGULAR;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? SETTINGS_FILE_ABSENT : SETTINGS_FILE_FAILED;
    SettingsFile result = SETTINGS_FILE_READ;
    if (fstat(descriptor, &status) != 0) {
        result = SETTINGS_FILE_FAILED;
    } else if (!S_ISREG(status.st_mode)) {
        result = SETTINGS_FILE_NOT_REGULAR;
    } else {
        mode = status.st_mode & 07777;
        char buffer[65536];
        for (;;) {
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count > 0) {
                content.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                result = SETTINGS_FILE_FAILED;
                break;
            }
        }
    }
    close(descriptor);
    if (result != SETTINGS_FILE_READ) content.clear();
    return result;
}

// The text that TinyXML's own file loader parses from these bytes: up to the
// first NUL, with CR LF and lone CR read as LF.
std::string tinyxml_file_text(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size() && bytes[at] != '\0'; ++at) {
        if (bytes[at] != '\r') {
            text += bytes[at];
            continue;
        }
        text += '\n';
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
    }
    return text;
}

// Texts with at most this many '<' are handled on the calling thread when
// no thread can be started (a process at its thread limit): every element
// begins at a '<', so TinyXML cannot nest deeper than that, whatever the
// text. A settings file holds a handful.
constexpr std::ptrdiff_t few_tags = 256;

// Runs work, which handles text with TinyXML, on the XML stack, or here for
// a text of few tags when that thread cannot be started. false when work
// did not complete.
bool run_xml_work(const std::string& text, const std::function<void()>& work) {
    bool started = false;
    const bool completed = run_on_xml_stack([&] {
        started = true;
        work();
    });
    if (completed || started) return completed;
    if (std::count(text.begin(), text.end(), '<') > few_tags) return false;
    try {
        work();
        return true;
    } catch (...) {
        return false;
    }
}

// Parses text as TinyXML's file loader would and hands the document to use,
// on the XML stack (the document is freed there too). false, with use never
// called, when the text may nest beyond the limit or no thread could take it.
template <typename Use>
bool use_outside_document(const std::string& text, Use&& use) {
    if (!outside_xml_within_depth(text.c_str(), SETTINGS_XML_DEPTH_LIMIT)) return false;
    return run_xml_work(text, [&] {
        TiXmlDocument document;
        document.Parse(text.c_str());
        use(static_cast<const TiXmlDocument&>(document));
    });
}

std::string default_textures_folder_in(const TiXmlDocument& document) {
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

// A settings file that is not a regular file, cannot be read or nests too
// deeply reads as absent.
std::string read_default_textures_folder() {
    const std::string path = vantaro_support_folder() + "/VT" + std::to_string(RENDERER_SETTINGS_FILE_NUMBER) + "Settings.xml";
    std::string bytes;
    mode_t mode = 0;
    if (read_settings_file(path, bytes, mode) != SETTINGS_FILE_READ) return "";
    std::string folder;
    use_outside_document(tinyxml_file_text(bytes), [&](const TiXmlDocument& document) {
        folder = default_textures_folder_in(document);
    });
    return folder;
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

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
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
        } else if (bytes.compare(at, 4, "<!--") == 0) {
            at = bytes.find("-->", at + 4);
            if (at != std::string::npos) at += 2;
        } else if (bytes.compare(at, 2, "<?") == 0) {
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
// yes: it skips a construct only when it sees the construct's end, and it
// looks at every byte, also those after a NUL where TinyXML stops reading.
// A wrong yes only keeps aside a file that had no element to lose.
bool holds_element(const std::string& bytes) {
    std::size_t at = 0;
    while ((at = bytes.find('<', at)) != std::string::npos) {
        std::size_t end = std::string::npos;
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
        at = end != std::string::npos ? end + 1 : at + 1;
    }
    return false;
}

// What the save found in the preferences file.
enum PreferencesState {
    PREFERENCES_PARSED,       // an XML document, loaded
    PREFERENCES_MISSING,      // no file (or an empty one): start a fresh document
    PREFERENCES_UNPARSEABLE,  // content that TinyXML cannot take whole: keep it aside, start fresh
};

// Parses the preferences file's bytes (text: as TinyXML's file loader reads
// them) into document; runs on the XML stack. Besides text that is not XML,
// text that may nest beyond the limit counts as unparseable, and so does a
// document without a root element from which TinyXML stopped reading early
// or whose bytes hold an element after all (TinyXML misreads a document
// type's internal subset and stops at a NUL): a save would drop what it did
// not read.
PreferencesState load_preferences(const std::string& bytes, const std::string& text, TiXmlDocument& document) {
    if (bytes.empty()) return PREFERENCES_MISSING;
    if (!outside_xml_within_depth(text.c_str(), SETTINGS_XML_DEPTH_LIMIT)) return PREFERENCES_UNPARSEABLE;
    const char* end = document.Parse(text.c_str());
    if (document.Error()) return PREFERENCES_UNPARSEABLE;
    if (document.FirstChildElement() == nullptr && ((end != nullptr && *end != '\0') || holds_element(bytes))) {
        return PREFERENCES_UNPARSEABLE;
    }
    return PREFERENCES_PARSED;
}

// Gives a document without a root element the settings root, with an XML
// declaration in front of everything else (a declaration anywhere but first
// is not XML, so one found further down is dropped).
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
    document.InsertEndChild(TiXmlElement(settings_root_name));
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

// Temporary files of a save are named path.tmp.<pid>.<counter>.
std::string temporary_prefix(const std::string& path) { return path + temporary_infix; }

// The process id in a temporary file's name (name after the folder), or 0
// when the name is not one of prefix's temporaries.
pid_t temporary_owner(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string tail = name.substr(prefix.size());
    const std::string::size_type dot = tail.find('.');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot == std::string::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) return 0;
    const unsigned long long pid = std::stoull(tail.substr(0, dot));
    return pid <= static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()) ? static_cast<pid_t>(pid) : 0;
}

// A save that was killed between creating its temporary file and renaming
// it leaves that file behind. Removes this file's temporaries whose process
// has ended; those of a process that still runs (or may: another user's, or
// a reused id) stay, and so does anything that is not a regular file.
void remove_stale_temporaries(const std::string& path) {
    const std::string prefix = base_name(temporary_prefix(path));
    const int folder = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    DIR* entries = fdopendir(folder);
    if (entries == nullptr) {
        close(folder);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        const pid_t owner = temporary_owner(entry->d_name, prefix);
        if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat status;
        if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
}

// Creates a new file beside path with a name nobody uses, with mode from the
// start, so the file is never more open than the one it replaces; -1 on
// failure.
int create_temporary_file(const std::string& path, mode_t mode, std::string& temporary_path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_path = temporary_prefix(path) + std::to_string(getpid()) + "." + std::to_string(++counter);
        const int descriptor =
            open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) return -1;
        // The creation mode is narrowed by the umask; the file gets exactly mode.
        if (fchmod(descriptor, mode) != 0) {
            close(descriptor);
            unlink(temporary_path.c_str());
            return -1;
        }
        return descriptor;
    }
    return -1;
}

// The bytes that SaveFile writes for the document; false when it cannot
// print them.
bool saved_bytes(const TiXmlDocument& document, std::string& bytes) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) return false;
    const bool printed = document.SaveFile(stream);
    const bool closed = std::fclose(stream) == 0;
    if (buffer == nullptr) return false;
    bytes.assign(buffer, size);
    std::free(buffer);
    return printed && closed;
}

// Values are written byte for byte into a file that declares UTF-8. A value
// that is not UTF-8 (a Latin-1 byte, a character cut off) makes TinyXML read
// the bytes after it, up to the end tag's '<', as part of one character: the
// file would not read back. So a document is written only when its bytes
// parse again, without error and with their root element.
bool reads_back(const std::string& bytes) {
    // Padded, so that TinyXML's steps over a character cut off at the end
    // stay inside the text.
    std::string text = tinyxml_file_text(bytes);
    text.append(4, '\0');
    TiXmlDocument check;
    check.Parse(text.c_str());
    return !check.Error() && check.FirstChildElement() != nullptr;
}

bool write_all(int descriptor, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Flushes a file's written bytes (or a folder's entries) to the disk. On
// macOS fsync only hands them to the drive, which may hold them in its cache
// through a power loss; F_FULLFSYNC has the drive write them out. File
// systems that refuse it (some network shares) get fsync, the most they give.
bool flush_to_disk(int descriptor) {
#ifdef F_FULLFSYNC
    if (fcntl(descriptor, F_FULLFSYNC) != -1) return true;
#endif
    return fsync(descriptor) == 0;
}

// Writes the document to a new file beside path, flushes it to disk and
// renames it over path, so the path holds either the old or the complete
// new document at every moment. false (and nothing changed) on failure, and
// when the document's bytes would not read back.
bool replace_file(const std::string& path, const TiXmlDocument& document, mode_t mode) {
    std::string bytes;
    if (!saved_bytes(document, bytes) || !reads_back(bytes)) return false;
    std::string temporary_path;
    const int descriptor = create_temporary_file(path, mode, temporary_path);
    if (descriptor < 0) return false;
    bool written = write_all(descriptor, bytes) && flush_to_disk(descriptor);
    written = close(descriptor) == 0 && written;
    written = written && rename(temporary_path.c_str(), path.c_str()) == 0;
    if (!written) {
        unlink(temporary_path.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int folder = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        flush_to_disk(folder);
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

// A preferences file that is not a regular file, cannot be read or nests
// too deeply reads as if no value were stored.
std::string PluginSettings::read_value(const std::string& key) const {
    if (preferences_path_.empty()) return "";
    std::string bytes;
    mode_t mode = 0;
    if (read_settings_file(preferences_path_, bytes, mode) != SETTINGS_FILE_READ) return "";
    std::string value;
    use_outside_document(tinyxml_file_text(bytes), [&](const TiXmlDocument& document) {
        const TiXmlElement* root = document.FirstChildElement();
        if (root == nullptr) return;
        const TiXmlElement* element = root->FirstChildElement(key);
        if (element == nullptr || element->FirstChild() == nullptr) return;
        value = element->FirstChild()->Value();
    });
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
    if (file == SETTINGS_FILE_NOT_REGULAR || file == SETTINGS_FILE_FAILED) return;
    if (file == SETTINGS_FILE_READ && access(path.c_str(), W_OK) != 0) return;
    remove_stale_temporaries(path);

    // Parsing, printing and freeing the document recurse through its levels.
    const std::string text = tinyxml_file_text(bytes);
    run_xml_work(text, [&] {
        TiXmlDocument document;
        std::string aside;
        if (load_preferences(bytes, text, document) == PREFERENCES_UNPARSEABLE) {
            document.Clear();
            document.ClearError();
            aside = keep_unparseable_aside(path);
            if (aside.empty()) return;
        }
        if (document.FirstChildElement() == nullptr) add_settings_root(document);
        TiXmlElement* root = document.FirstChildElement();
        write_value(root, include_avatar_key_, include_avatar);
        write_value(root, textures_folder_key_, textures_folder);
        if (!replace_file(path, document, mode) && !aside.empty()) unlink(aside.c_str());
    });
}
