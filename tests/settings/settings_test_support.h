// A fresh folder per test with a home folder (HOME points at it) and a
// file-system root for the renderer installation, plus small file helpers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/installation_layout.h"
#include "settings/plugin_settings.h"
#include "tests/support/fresh_settings.h"
#include "tests/support/test_files.h"

namespace settings_test {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

inline std::set<std::string> folder_entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
    return names;
}

// TinyXML's own printing of a document, so that documents compare by content.
inline std::string printed_xml(const std::string& xml) {
    TiXmlDocument document;
    document.Parse(xml.c_str());
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

// Something at a settings path that is not a regular file.
enum class NotAFile { FOLDER, FIFO, DEVICE };

inline const char* name_of(NotAFile kind) {
    switch (kind) {
        case NotAFile::FOLDER: return "folder";
        case NotAFile::FIFO: return "fifo";
        case NotAFile::DEVICE: return "device";
    }
    return "";
}

// Puts a folder, a FIFO that nobody writes, or a link to a character device
// at path. The device is a null device of the test's own inside spare_folder
// where the system lets root make one, else /dev/null itself.
inline void make_not_a_file(NotAFile kind, const std::string& path, const std::string& spare_folder) {
    fs::create_directories(fs::path(path).parent_path());
    if (kind == NotAFile::FOLDER) {
        fs::create_directory(path);
    } else if (kind == NotAFile::FIFO) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    } else {
        std::string device = spare_folder + "/null-device";
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
        fs::create_symlink(device, path);
    }
}

// Whether path still holds what make_not_a_file put there.
inline bool still_not_a_file(NotAFile kind, const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (kind == NotAFile::FOLDER) return fs::is_directory(status) && fs::is_empty(path, error);
    if (kind == NotAFile::FIFO) return fs::is_fifo(status);
    return fs::is_symlink(status) && fs::is_character_file(fs::status(path, error));
}

// Ends the test process with SIGALRM when the case blocks, instead of
// letting it wait forever (a read of a FIFO without a writer would).
class BlockingGuard {
public:
    explicit BlockingGuard(unsigned seconds = 60) { alarm(seconds); }
    ~BlockingGuard() { alarm(0); }
    BlockingGuard(const BlockingGuard&) = delete;
    BlockingGuard& operator=(const BlockingGuard&) = delete;
};

// How many descriptors the process holds open.
inline std::size_t open_descriptors() {
    std::size_t count = 0;
    std::error_code error;
    for (auto entry = fs::directory_iterator("/proc/self/fd", error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        ++count;
    }
    return count;
}

// Elements nested levels deep around inner: <d><d>...inner...</d></d>.
inline std::string nested_elements(int levels, const std::string& inner = "") {
    std::string text;
    text.reserve(static_cast<std::size_t>(levels) * 7 + inner.size());
    for (int level = 0; level < levels; ++level) text += "<d>";
    text += inner;
    for (int level = 0; level < levels; ++level) text += "</d>";
    return text;
}

// Names parameterised cases after the name member of their table entry.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vantaro-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        home = top + "/home";
        root = top + "/root";
        fs::create_directories(home);
        fs::create_directories(root);
        setenv("HOME", home.c_str(), 1);
        set_filesystem_root_prefix(root);
    }

    void TearDown() override {
        set_filesystem_root_prefix("");
        std::error_code error;
        fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(top, error);
    }

    // A plain renderer bundle of the version, with settings_xml as its
    // VT9Settings.xml.
    void install_renderer(int version, const std::string& settings_xml) {
        fs::create_directories(root + "/Applications/Vantaro" + std::to_string(version) + ".app/Contents/MacOS");
        write_file(support_folder(version) + "/VT9Settings.xml", settings_xml);
    }

    // A settings file whose textures_default names folder.
    void install_renderer_with_textures_default(const std::string& folder) {
        install_renderer(9,
                         "<settings><folders><textures_default>" + folder + "</textures_default></folders></settings>");
    }

    std::string support_folder(int version) const {
        return root + "/Library/Application Support/Vantaro" + std::to_string(version);
    }

    std::string preferences_folder() const { return home + "/Library/Preferences"; }

    std::string make_folder(const std::string& name) {
        const std::string path = top + "/" + name;
        fs::create_directories(path);
        return path;
    }

    std::string top;
    std::string home;
    std::string root;
};

// A case that saves: the preferences folder made, and a store built once
// HOME points at this case's home folder.
class SaveSettings : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        fs::create_directories(preferences_folder());
        store = FreshPluginSettings::on_heap();
    }
    std::string path() const { return store->preferences_path(); }
    std::string file_name() const { return fs::path(path()).filename().string(); }
    std::unique_ptr<PluginSettings> store;
};

}  // namespace settings_test
