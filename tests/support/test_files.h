// File helpers that every test area uses.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace test_files {

// Writes content to path, creating the folders above it.
inline void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Something stands at path (a dangling link counts).
inline bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A Unix socket's file at path, left behind by a socket bound there and
// closed; false when none could be made.
inline bool make_socket_file(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listening < 0) return false;
    const bool bound = bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(listening);
    return bound;
}

// The text's lines without their line feeds; a last line without one counts.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A fresh folder "vantaro-test-XXXXXX" in parent (the system's temporary
// folder when empty); empty when none can be made.
inline std::string make_temporary_folder(const std::string& parent = "") {
    std::error_code error;
    const std::filesystem::path above = parent.empty() ? std::filesystem::temp_directory_path(error)
                                                       : std::filesystem::path(parent);
    if (error) return std::string();
    std::string pattern = (above / "vantaro-test-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A fresh folder for one test, removed with all it holds afterwards; its path
// is empty when it could not be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& parent = "") : path_(make_temporary_folder(parent)) {}
    ~TemporaryFolder() {
        if (path_.empty()) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test_files
