#include "devkit/renderer/standin_common.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantaro_standin {

namespace {

std::string trimmed(const std::string& text) {
    const char* const space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

Behaviour parse_behaviour(const std::string& text) {
    const std::string line = trimmed(text);
    if (line.empty()) return {"confirm", ""};
    const auto colon = line.find(':');
    if (colon == std::string::npos) return {line, ""};
    // Only the first colon splits: "changing-scene:2:5" gives the argument "2:5", which the
    // renderer splits again.
    return {line.substr(0, colon), line.substr(colon + 1)};
}

Behaviour read_behaviour(const std::string& program_folder) {
    std::string text;
    // The name is appended as it stands, so program_folder must end in "/", as folder_of leaves
    // it.
    if (!read_whole_file(program_folder + BEHAVIOUR_FILE_NAME, text)) return {"confirm", ""};
    return parse_behaviour(text);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string installation_root_of(const std::string& program_folder) {
    const std::string marker = "/Applications/";
    const auto found = program_folder.rfind(marker);
    if (found != std::string::npos) return program_folder.substr(0, found);
    // A folder of "/" becomes "" here, so that scene_folder's own leading slash is not doubled.
    std::string own = program_folder;
    while (!own.empty() && own.back() == '/') own.pop_back();
    return own;
}

std::string scene_folder(const std::string& installation_root) {
    return installation_root + "/Library/Caches/VantaroStandIn/scenes/";
}

std::string scene_path(const std::string& installation_root, std::int64_t process_id) {
    return scene_folder(installation_root) + std::to_string(process_id) + ".xml";
}

std::string descriptors_path(const std::string& installation_root, std::int64_t process_id) {
    return scene_folder(installation_root) + std::to_string(process_id) + ".descriptors.json";
}

std::string signals_path(const std::string& installation_root, std::int64_t process_id) {
    return scene_folder(installation_root) + std::to_string(process_id) + ".signals.json";
}

std::string signal_name(int signal_number) {
    // Real-time signals have no abbreviation and get a null here, so they are named by their
    // distance from SIGRTMIN.
    if (const char* name = sigabbrev_np(signal_number)) return name;
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
        return signal_number == SIGRTMIN ? "RTMIN" : "RTMIN+" + std::to_string(signal_number - SIGRTMIN);
    }
    return std::to_string(signal_number);
}

int signal_number(const std::string& name) {
    const std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    if (bare.empty()) return 0;
    if (bare.find_first_not_of("0123456789") == std::string::npos) {
        // Four or more digits give 0 without being converted, so strtol cannot overflow: "015" is
        // 15, "0015" is 0.
        const long number = bare.size() <= 3 ? std::strtol(bare.c_str(), nullptr, 10) : 0;
        return number > 0 && number < NSIG ? static_cast<int>(number) : 0;
    }
    // Searching through signal_name keeps the two functions inverse, "RTMIN+2" included.
    for (int number = 1; number < NSIG; ++number) {
        if (signal_name(number) == bare) return number;
    }
    return 0;
}

bool read_whole_file(const std::string& path, std::string& contents) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // Read straight into a string of the file's size (scenes run to tens of
    // MB), one byte more to see the end; a file that grows meanwhile is read
    // on to its end.
    struct stat status;
    const bool sized = fstat(descriptor, &status) == 0 && status.st_size > 0;
    // Entries under /proc report size 0 although they have text, so those start with 64 KiB.
    std::string text(sized ? static_cast<std::size_t>(status.st_size) + 1 : std::size_t{1} << 16, '\0');
    std::size_t used = 0;
    bool read_all = false;
    for (;;) {
        // A read into no space would return 0 and pass for the end of the file.
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t got = read(descriptor, &text[used], text.size() - used);
        if (got > 0) {
            used += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            read_all = got == 0;
            break;
        }
    }
    close(descriptor);
    if (!read_all) return false;
    text.resize(used);
    // Reached only after a complete read; on failure the caller's string keeps its old text.
    contents.swap(text);
    return true;
}

}  // namespace vantaro_standin
