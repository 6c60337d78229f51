#include "xml/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "xml/xml_stack.h"

namespace {

// Texts with at most this many '<' are handled on the calling thread when
// no thread can be started (a process at its thread limit): every element
// begins at a '<', so TinyXML cannot nest deeper than that, whatever the
// text. A settings file holds a handful.
constexpr std::ptrdiff_t few_tags = 256;

}  // namespace

// The open itself does not block and the file type is checked again on the
// open descriptor, in case the path was swapped after the first look.
SettingsFile read_settings_file(const std::string& path, std::string& content, mode_t& mode) {
    content.clear();
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    if (!S_ISREG(status.st_mode)) return SettingsFile::NOT_REGULAR;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    SettingsFile result = SettingsFile::READ;
    if (fstat(descriptor, &status) != 0) {
        result = SettingsFile::FAILED;
    } else if (!S_ISREG(status.st_mode)) {
        result = SettingsFile::NOT_REGULAR;
    } else {
        mode = status.st_mode & 07777;
        // Its size as the file says, and as many bytes as it gives: a file
        // may grow while it is read.
        if (static_cast<std::uintmax_t>(status.st_size) > SETTINGS_FILE_SIZE_LIMIT) result = SettingsFile::TOO_LARGE;
        char buffer[65536];
        while (result == SettingsFile::READ) {
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count > 0) {
                content.append(buffer, static_cast<std::size_t>(count));
                if (content.size() > SETTINGS_FILE_SIZE_LIMIT) result = SettingsFile::TOO_LARGE;
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                result = SettingsFile::FAILED;
            }
        }
    }
    close(descriptor);
    if (result != SettingsFile::READ) content.clear();
    return result;
}

SettingsFile with_settings_file(const std::string& path, const std::function<bool(int descriptor)>& read_from) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    if (!S_ISREG(status.st_mode)) return SettingsFile::NOT_REGULAR;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    SettingsFile result = SettingsFile::READ;
    if (fstat(descriptor, &status) != 0) {
        result = SettingsFile::FAILED;
    } else if (!S_ISREG(status.st_mode)) {
        result = SettingsFile::NOT_REGULAR;
    } else if (!read_from(descriptor)) {
        result = SettingsFile::FAILED;
    }
    close(descriptor);
    return result;
}

bool within_settings_bounds(const std::string& text) {
    std::size_t markup = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // An end tag starts no node.
        const bool counts = (text[at] == '<' && (at + 1 == text.size() || text[at + 1] != '/')) || text[at] == '=';
        if (counts && ++markup > SETTINGS_XML_MARKUP_LIMIT) return false;
    }
    return outside_xml_within_depth(text.c_str(), SETTINGS_XML_DEPTH_LIMIT);
}

bool within_settings_file_bounds(const std::string& bytes) {
    return bytes.size() <= SETTINGS_FILE_SIZE_LIMIT && within_settings_bounds(tinyxml_file_text(bytes));
}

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

std::size_t saved_size_lower_bound(const TiXmlDocument& document) {
    std::size_t size = 0;
    std::size_t depth = 0;
    // Through the tree in document order without recursion.
    const TiXmlNode* node = document.FirstChild();
    while (node != nullptr) {
        if (node->ToElement() != nullptr) size += 4 * depth;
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
    return size;
}

bool reads_back(const std::string& bytes) {
    if (!within_settings_file_bounds(bytes)) return false;
    std::string text = tinyxml_file_text(bytes);
    // Padded, so that TinyXML's steps over a character cut off at the end
    // stay inside the text.
    text.append(4, '\0');
    TiXmlDocument check;
    check.Parse(text.c_str());
    return !check.Error() && check.FirstChildElement() != nullptr;
}
