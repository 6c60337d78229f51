#include "xml/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "xml/tinyxml_reader.h"
#include "xml/xml_stack.h"

namespace {

using tinyxml_reading::Attribute;
using tinyxml_reading::TagEnd;

// Texts with at most this many '<' are handled on the calling thread when
// no thread can be started (a process at its thread limit): every element
// begins at a '<', so TinyXML cannot nest deeper than that, whatever the
// text. A settings file holds a handful.
constexpr std::ptrdiff_t few_tags = 256;

// Work units of the parts of a document (SETTINGS_XML_WORK_LIMIT).
constexpr std::size_t node_work = 32;
constexpr std::size_t level_work = 2;
constexpr std::size_t attribute_work = 8;
constexpr std::size_t bytes_per_unit = 2;

// Adds up the work of the elements and attributes that TinyXML builds, and
// stops the reading once a bound is passed.
class WorkCounter {
public:
    explicit WorkCounter(std::size_t work) : work_(work) {}

    bool element_made(int depth) {
        attributes_ = 0;
        work_ += level_work * static_cast<std::size_t>(depth);
        return depth <= SETTINGS_XML_DEPTH_LIMIT && work_ <= SETTINGS_XML_WORK_LIMIT;
    }
    bool attribute_kept(int, const Attribute&) {
        work_ += attribute_work + static_cast<std::size_t>(attributes_);
        return ++attributes_ <= SETTINGS_XML_ATTRIBUTE_LIMIT && work_ <= SETTINGS_XML_WORK_LIMIT;
    }
    bool start_tag_read(int, TagEnd) { return true; }
    bool element_closed(int) { return true; }

    std::size_t work() const { return work_; }

private:
    std::size_t work_;
    int attributes_ = 0;
};

}  // namespace

// The open itself does not block and the file type is checked again on the
// open descriptor, in case the path was swapped after the first look.
SettingsFile with_settings_file(const std::string& path,
                                const std::function<SettingsFile(int descriptor, const struct stat&)>& read_from) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    if (!S_ISREG(status.st_mode)) return SettingsFile::NOT_REGULAR;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? SettingsFile::ABSENT : SettingsFile::FAILED;
    SettingsFile result = SettingsFile::FAILED;
    if (fstat(descriptor, &status) != 0) {
        result = SettingsFile::FAILED;
    } else if (!S_ISREG(status.st_mode)) {
        result = SettingsFile::NOT_REGULAR;
    } else {
        result = read_from(descriptor, status);
    }
    close(descriptor);
    return result;
}

SettingsFile read_settings_file(const std::string& path, std::string& content, mode_t& mode) {
    content.clear();
    const SettingsFile result = with_settings_file(path, [&](int descriptor, const struct stat& status) {
        mode = status.st_mode & 07777;
        // Its size as the file says, and as many bytes as it gives: a file
        // may grow while it is read.
        if (static_cast<std::uintmax_t>(status.st_size) > SETTINGS_FILE_SIZE_LIMIT) return SettingsFile::TOO_LARGE;
        char buffer[65536];
        for (;;) {
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count > 0) {
                content.append(buffer, static_cast<std::size_t>(count));
                if (content.size() > SETTINGS_FILE_SIZE_LIMIT) return SettingsFile::TOO_LARGE;
            } else if (count == 0) {
                return SettingsFile::READ;
            } else if (errno != EINTR) {
                return SettingsFile::FAILED;
            }
        }
    });
    if (result != SettingsFile::READ) content.clear();
    return result;
}

std::size_t settings_xml_work(const std::string& text) {
    constexpr std::size_t beyond = SETTINGS_XML_WORK_LIMIT + 1;
    if (text.size() > SETTINGS_FILE_SIZE_LIMIT) return beyond;
    // Every node starts at a '<' of its own (an end tag's "</" starts none).
    std::size_t nodes = 0;
    std::size_t white_space = 0;
    const char* const end = text.c_str() + text.size();
    for (const char* p = text.c_str(); p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        nodes += c == '<' && p[1] != '/';
        white_space += c <= ' ' && (c == ' ' || c == '\n' || c == '\t' || c == '\r');
    }
    const std::size_t printed = text.size() - white_space;
    const std::size_t work = nodes * node_work + printed / bytes_per_unit;
    if (work > SETTINGS_XML_WORK_LIMIT) return beyond;
    tinyxml_reading::CharacterTables tables;
    tables.build();
    std::vector<std::uint32_t> open;
    WorkCounter counter(work);
    tinyxml_reading::TinyXmlReader<WorkCounter> reader(tables, text.c_str(), text.size() + 1, open, counter);
    if (reader.read() != tinyxml_reading::ReadEnd::DOCUMENT_READ) return beyond;
    return counter.work();
}

bool within_settings_bounds(const std::string& text) { return settings_xml_work(text) <= SETTINGS_XML_WORK_LIMIT; }

bool within_settings_file_bounds(const std::string& bytes) {
    return bytes.size() <= SETTINGS_FILE_SIZE_LIMIT && within_settings_bounds(tinyxml_file_text(bytes));
}

std::string tinyxml_file_text(const std::string& bytes) {
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    std::string text;
    text.reserve(end);
    for (std::size_t at = 0; at < end;) {
        const std::size_t cr = std::min(bytes.find('\r', at), end);
        text.append(bytes, at, cr - at);
        if (cr == end) break;
        text += '\n';
        at = cr + 1;
        if (at < end && bytes[at] == '\n') ++at;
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
