// A fresh root folder per test, used as the file-system root of the
// installed renderer layout, with helpers that lay out bundles by hand.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/installation_layout.h"

namespace renderer_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Names parameterised cases after the name member of their table entry.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern = (fs::temp_directory_path() / "vantaro-link-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) root = pattern;
    }
    ~TemporaryRoot() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::string& path() const { return root; }

    // "9" or "11_floating": the bundle's program folder as a directory.
    // "file:9": a regular file where Contents/MacOS should be.
    // "link:9": Contents/MacOS as a link to a directory elsewhere.
    void install(const std::string& bundle) {
        std::string kind;
        std::string version_text = bundle;
        if (const auto colon = bundle.find(':'); colon != std::string::npos) {
            kind = bundle.substr(0, colon);
            version_text = bundle.substr(colon + 1);
        }
        const bool floating = version_text.find("_floating") != std::string::npos;
        const int version = std::stoi(version_text);
        std::string folder = vantaro_program_folder(floating ? VANTARO_FLOATING_BUNDLE : VANTARO_PLAIN_BUNDLE, version);
        folder.pop_back();  // no trailing "/"
        fs::create_directories(fs::path(folder).parent_path());
        if (kind == "file") {
            write_file(folder, "not a folder");
        } else if (kind == "link") {
            const std::string target = root + "/elsewhere/" + version_text;
            fs::create_directories(target);
            fs::create_directory_symlink(target, folder);
        } else {
            fs::create_directories(folder);
        }
    }

    // The installed layout's absolute path under this root.
    std::string under(const std::string& installed_path) const { return root + installed_path; }

private:
    std::string root;
};

// Points the installed layout at a fresh root for the test's lifetime.
class RootedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        set_filesystem_root_prefix(root.path());
    }
    void TearDown() override { set_filesystem_root_prefix(""); }

    TemporaryRoot root;
};

}  // namespace renderer_test
