#include "xml/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
        char buffer[65536];
        for (;;) {
            const ssize_t count = read(descriptor, buffer, sizeof buffer);
            if (count > 0) {
                content.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                result = SettingsFile::FAILED;
                break;
            }
        }
    }
    close(descriptor);
    if (result != SettingsFile::READ) content.clear();
    return result;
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

bool reads_back(const std::string& bytes) {
    // Padded, so that TinyXML's steps over a character cut off at the end
    // stay inside the text.
    std::string text = tinyxml_file_text(bytes);
    text.append(4, '\0');
    TiXmlDocument check;
    check.Parse(text.c_str());
    return !check.Error() && check.FirstChildElement() != nullptr;
}
