// For any answer of the settings page: an empty one closes the window and
// saves nothing; otherwise it splits at the first ':' (no ':': the whole
// text is both parts). A folder that is neither an existing directory nor
// the default is refused with the message box, the window stays open and
// nothing is saved. An accepted answer saves exactly the two parts, as
// the store writes them, and closes the window; the next values message
// carries what reads back: the parts as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "devkit/host/host_standin.h"
#include "settings/plugin_settings.h"
#include "settings/settings_window.h"
#include "shell/host_callback.h"
#include "tests/fuzz/settings_fuzz_support.h"

namespace {

using namespace settings_fuzz;

// The renderer's settings name the default folder "D/Tessiva", relative to
// the working folder, where it does not exist; the working folder holds the
// folders "out", "a:b" and "t" (a folder named like a value).
const char* const default_folder = "D/Tessiva";

// The working folder of the inputs; libFuzzer's own paths are read from
// the folder it was started in.
std::string& work_folder() {
    static std::string& folder = *new std::string;
    return folder;
}

class InWorkFolder {
public:
    InWorkFolder() : started_in_(fs::current_path()) { fs::current_path(work_folder()); }
    ~InWorkFolder() { fs::current_path(started_in_); }
    InWorkFolder(const InWorkFolder&) = delete;
    InWorkFolder& operator=(const InWorkFolder&) = delete;

private:
    fs::path started_in_;
};

bool is_folder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

int raise(int event_kind, const std::string& text) {
    const auto windows = host_standin::windows();
    for (const auto& [kind, event] : windows.back().events) {
        if (kind == event_kind) return event.callback->run(nullptr, event.callback_id, text.c_str());
    }
    fail("no event of kind " + std::to_string(event_kind) + " registered");
    return -1;
}

std::size_t calls_named(const std::string& name) {
    std::size_t count = 0;
    for (const auto& record : host_standin::records()) count += record.value("call", "") == name ? 1 : 0;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const Sandbox& folders = sandbox();
    write_file(folders.renderer_settings_path,
               "<settings><folders><textures_default>D</textures_default></folders></settings>");
    work_folder() = folders.top + "/work";
    for (const char* name : {"out", "a:b", "t"}) fs::create_directories(work_folder() + "/" + name);
    if (PluginSettings::instance().default_textures_folder() != default_folder)
        fail("the default folder is not set up");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host hands the answer over as a C string.
    std::string answer(reinterpret_cast<const char*>(data), size);
    answer = answer.substr(0, answer.find('\0'));
    const InWorkFolder in_work_folder;
    const PluginSettings& settings = PluginSettings::instance();
    const std::string path = settings.preferences_path();
    clear_folder(sandbox().preferences_folder);
    host_standin::reset();
    open_settings_window();

    const int result = raise(TZAPI_HTML_EVENT_PAGE_MESSAGE, answer);
    const bool open = host_standin::windows().back().open;
    const bool saved = file_exists(path);
    const std::size_t refusals = calls_named("TzApiWndMessageBox");
    if (answer.empty()) {
        if (result != 0 || open || saved || refusals != 0)
            fail("an empty answer must close the window and save nothing");
        return 0;
    }
    const std::size_t colon = answer.find(':');
    const std::string avatar = colon == std::string::npos ? answer : answer.substr(0, colon);
    const std::string folder = colon == std::string::npos ? answer : answer.substr(colon + 1);
    if (!is_folder(folder) && folder != default_folder) {
        if (result != 1 || !open || saved || refusals != 1)
            fail("a refused folder must leave the window open, unsaved");
        const auto records = host_standin::records();
        if (records.back().value("text", "") != "Textures directory must be an exisiting directory")
            fail("the refusal's message box");
        return 0;
    }
    if (result != 0 || open || refusals != 0) fail("an accepted answer must close the window");
    // A document that would not read back whole (a value that is not UTF-8
    // in a file that declares it, or one beyond the bounds) is not written.
    if (!reads_back_whole(fresh_file(avatar, folder))) {
        if (saved) fail("a file that does not read back was written");
        return 0;
    }
    const std::string file = read_file(path);
    if (file != fresh_file(avatar, folder)) fail("saved:\n" + file + "\nexpected:\n" + fresh_file(avatar, folder));

    // The values message of the next window carries what reads back. (The
    // file claims UTF-8: other bytes are misread, a lead byte takes the next
    // bytes with it, even a tag's '<'.)
    if (!is_utf8(answer)) return 0;
    open_settings_window();
    raise(TZAPI_HTML_EVENT_PAGE_READY, "");
    const auto messages = host_standin::windows().back().messages;
    std::string avatar_back = read_back(avatar, true);
    std::string folder_back = read_back(folder, true);
    if (avatar_back.empty()) avatar_back = "false";
    if (folder_back.empty()) folder_back = default_folder;
    if (messages.size() != 1 || messages[0] != avatar_back + ":" + folder_back)
        fail("values message \"" + (messages.empty() ? std::string() : messages[0]) + "\", expected \"" + avatar_back +
             ":" + folder_back + "\"");
    return 0;
}
