// A correct plug-in of another vendor, for the validator's tests: "Piece
// Counter", with an identifier, name, menu commands, window, messages and
// preferences file of its own, and a background job that reports through
// the host's update-session request. It keeps the host contract, so it
// passes the host suite; the faulty fixtures are this plug-in with one fault
// each (piece_counter_faults.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "shell/host_api.h"
#include "tests/validator/piece_counter_faults.h"

extern "C" {
__attribute__((weak)) void piece_counter_fault_at_entry() {}
__attribute__((weak)) void piece_counter_fault_in_command() {}
__attribute__((weak)) void piece_counter_fault_at_poll(int) {}
}

namespace {

const char* const identifier = "org.example.piece-counter";
enum Command : std::int64_t { COUNT_PIECES, OPTIONS, ABOUT };
constexpr std::int64_t COUNTED = 7;  // the update-session request of a finished count

// A text the host puts into a string handle of its own.
template <typename Fill>
std::string host_text(Fill fill) {
    TzApiString handle = TzApiStringCreate();
    if (handle == nullptr) return "";
    fill(handle);
    std::string text = TzApiStringGet(handle);
    TzApiStringRelease(handle);
    return text;
}

std::string preferences_path() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Application Support/Piece Counter/options.txt";
}

std::string read_preferences() {
    std::string text;
    const int file = open(preferences_path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) return text;
    char bytes[4096];
    ssize_t count = 0;
    while ((count = read(file, bytes, sizeof bytes)) > 0 && text.size() < 65536) text.append(bytes, count);
    close(file);
    return text;
}

void save_preferences(const std::string& text) {
    const std::string path = preferences_path();
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    if (write(file, text.data(), text.size()) < 0) {
        // A preferences file that cannot be written reads as the defaults.
    }
    close(file);
}

// The counting job runs code of this library after the command returned: the
// library stays loaded for the rest of the process, whatever the host does.
void keep_loaded() {
    Dl_info information{};
    if (dladdr(reinterpret_cast<void*>(&keep_loaded), &information) != 0 && information.dli_fname) {
        dlopen(information.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

class CountedMessage : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t, const char* data) override {
        int answer = 0;
        TzApiWndMessageBox(data, TZAPI_MESSAGE_BOX_OK, &answer);
        return 0;
    }
} counted_message;

class OptionsWindow : public TzApiCallbackBase {
public:
    TzApiWindowId window = 0;

    void open_window() {
        TzApiWndHTMLCreateUrl("/piece-counter/options.html", "Piece Counter Options", "{\"allow_resize\": true}",
                              {420, 300}, {300, 200}, &window);
        TzApiWndHTMLEventRegister(window, TZAPI_HTML_EVENT_PAGE_READY, this, 0);
        TzApiWndHTMLEventRegister(window, TZAPI_HTML_EVENT_PAGE_MESSAGE, this, 1);
    }

    int run(TzApiGarmentId, std::int64_t callback_id, const char* data) override {
        const std::string text = data ? data : "";
        if (callback_id == 0) {
            TzApiWndHTMLMessageSend(window, ("options:" + read_preferences()).c_str());
            return 0;
        }
        if (text.rfind("unit=", 0) == 0) save_preferences(text + "\n");
        if (text.empty() || text.rfind("unit=", 0) == 0) {
            TzApiWndHTMLClose(window);
            return 0;
        }
        TzApiWndHTMLMessageSend(window, "error:unknown message");
        return 1;
    }
} options_window;

void count_pieces(TzApiGarmentId garment) {
    const std::string name = host_text([garment](TzApiString handle) { return TzApiGarmentNameGet(garment, handle); });
    piece_counter_fault_in_command();
    keep_loaded();
    std::thread([name] {
        for (int poll = 1; poll <= 3; ++poll) {
            piece_counter_fault_at_poll(poll);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const std::string counted = "Counted " + std::to_string(12 + name.size() % 5) + " pieces of " + name;
        TzApiUpdateSessionFunctionRequest_v2(identifier, COUNTED, counted.c_str());
    }).detach();
}

class Menu : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId garment, std::int64_t callback_id, const char*) override {
        int answer = 0;
        switch (callback_id) {
            case COUNT_PIECES: count_pieces(garment); return 0;
            case OPTIONS: options_window.open_window(); return 0;
            case ABOUT: TzApiWndMessageBox("Piece Counter 2.3 for Tessiva", TZAPI_MESSAGE_BOX_OK, &answer); return 0;
            default: return -1;
        }
    }
} menu;

}  // namespace

extern "C" __attribute__((visibility("default"))) int TzApiPluginInit() {
    if (host_text(TzApiHostApplicationGet).find("\"application\":\"Tessiva\"") == std::string::npos) return 0;
    TzApiIdentifierSet(identifier);
    TzApiPluginNameSet("Piece Counter");
    TzApiMenuFunctionAdd("Count Pieces", &menu, COUNT_PIECES);
    TzApiMenuFunctionAdd("Piece Counter Options", &menu, OPTIONS);
    TzApiMenuFunctionAdd("About Piece Counter", &menu, ABOUT);
    TzApiUpdateSessionFunctionSet_v2(&counted_message);
    // Its defaults, written on the first start.
    if (read_preferences().empty()) save_preferences("unit=pieces\n");
    piece_counter_fault_at_entry();
    return 1;
}
