// The host stand-in: every host function the plug-in calls, each recorded.
#include "devkit/host/host_standin.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "devkit/host/sim_records.h"

using namespace sim_records;

namespace host_standin {
namespace {

struct StringHandle {
    std::uint64_t number;
    std::string text;
};

struct State {
    std::mutex mutex;
    std::condition_variable requests_arrived;
    Settings settings;
    std::thread::id main_thread = std::this_thread::get_id();
    std::vector<Json> records;
    std::function<void(const Json&)> listener;
    std::vector<MenuCommand> menu_commands;
    TzApiCallbackBase* update_session_callback = nullptr;
    std::vector<UpdateRequest> pending_requests;
    std::vector<HtmlWindow> windows;
    std::uint64_t next_handle_number = 1;
    int open_handles = 0;
};

// Never destroyed: a plug-in's background threads may still call host
// functions while the process runs its exit handlers.
State& state() {
    static State& instance = *new State;
    return instance;
}

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Appends a record; the caller holds the lock.
void append(State& s, Json record) {
    if (!record.contains(field::main_thread)) record[field::main_thread] = std::this_thread::get_id() == s.main_thread;
    s.records.push_back(record);
    if (s.listener) s.listener(s.records.back());
}

HtmlWindow* find_window(State& s, TzApiWindowId id) {
    for (auto& window : s.windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

// Writes the placeholder that stands for the exported FBX file: it names the
// garment, which is all the renderer stand-in needs to know.
int write_placeholder_export(const std::string& options, const std::string& garment_name) {
    const Json parsed = Json::parse(options, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("path") ||
        !parsed["path"].is_string()) {
        return -3;  // PARAMS INVALID
    }
    std::ofstream file(parsed["path"].get<std::string>(), std::ios::binary | std::ios::trunc);
    // A name that is not UTF-8 gets replacement characters rather than an
    // exception inside a host function.
    file << Json{{"format", "tessiva-standin-export"}, {"garment", garment_name}}.dump(
                -1, ' ', false, Json::error_handler_t::replace)
         << '\n';
    file.close();
    return file ? 0 : -2;  // INTERNAL ERROR when the file cannot be written
}

}  // namespace

std::string default_host_text(const std::string& version) {
    return "{\"application\":\"Tessiva\",\"version\":\"" + version +
           "\",\"build\":\"standin\",\"platform\":\"devkit\"}";
}

void reset(const Settings& settings) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings = settings;
    s.main_thread = std::this_thread::get_id();
    s.records.clear();
    s.menu_commands.clear();
    s.update_session_callback = nullptr;
    s.pending_requests.clear();
    s.windows.clear();
}

void set_garment_name(const std::string& name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings.garment_name = name;
}

void add_record(Json record) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    append(s, std::move(record));
}

std::vector<Json> records() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.records;
}

void set_record_listener(std::function<void(const Json&)> listener) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listener = std::move(listener);
}

std::vector<MenuCommand> menu_commands() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.menu_commands;
}

TzApiCallbackBase* update_session_callback() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.update_session_callback;
}

std::vector<UpdateRequest> take_update_requests(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.requests_arrived.wait_for(lock, timeout, [&] { return !s.pending_requests.empty(); });
    std::vector<UpdateRequest> taken;
    taken.swap(s.pending_requests);
    return taken;
}

std::vector<HtmlWindow> windows() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows;
}

std::vector<TzApiWindowId> forget_plugin() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.menu_commands.clear();
    s.update_session_callback = nullptr;
    std::vector<TzApiWindowId> closed;
    for (auto& window : s.windows) {
        if (window.open) closed.push_back(window.id);
        window.open = false;
        window.events.clear();
    }
    return closed;
}

int open_string_handles() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.open_handles;
}

}  // namespace host_standin

using host_standin::Json;
using host_standin::state;

extern "C" {

TzApiString TzApiStringCreate() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* handle = new host_standin::StringHandle{s.next_handle_number++, {}};
    ++s.open_handles;
    host_standin::append(s, {{field::call, host_call::TzApiStringCreate}, {field::handle, handle->number}});
    return handle;
}

const char* TzApiStringGet(TzApiString handle) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* string = static_cast<host_standin::StringHandle*>(handle);
    host_standin::append(
        s, {{field::call, host_call::TzApiStringGet}, {field::handle, string->number}, {field::result, string->text}});
    return string->text.c_str();
}

void TzApiStringRelease(TzApiString handle) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* string = static_cast<host_standin::StringHandle*>(handle);
    host_standin::append(s, {{field::call, host_call::TzApiStringRelease}, {field::handle, string->number}});
    --s.open_handles;
    delete string;
}

int TzApiHostApplicationGet(TzApiString handle) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* string = static_cast<host_standin::StringHandle*>(handle);
    string->text = s.settings.host_text;
    host_standin::append(
        s, {{field::call, host_call::TzApiHostApplicationGet}, {field::handle, string->number}, {field::result, 0}});
    return 0;
}

int TzApiIdentifierSet(const char* identifier) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    host_standin::append(
        s, {{field::call, host_call::TzApiIdentifierSet}, {field::identifier, identifier}, {field::result, 0}});
    return 0;
}

int TzApiPluginNameSet(const char* name) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    host_standin::append(s, {{field::call, host_call::TzApiPluginNameSet}, {field::name, name}, {field::result, 0}});
    return 0;
}

int TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.menu_commands.push_back({label, callback, callback_id});
    host_standin::append(s, {{field::call, host_call::TzApiMenuFunctionAdd},
                             {field::label, label},
                             {field::callback, host_standin::address_of(callback)},
                             {field::callback_id, callback_id},
                             {field::result, 0}});
    return 0;
}

int TzApiMenuFunctionReloadAdd() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    host_standin::append(s, {{field::call, host_call::TzApiMenuFunctionReloadAdd}, {field::result, 0}});
    return 0;
}

int TzApiGarmentNameGet(TzApiGarmentId garment_id, TzApiString handle) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* string = static_cast<host_standin::StringHandle*>(handle);
    string->text = s.settings.garment_name;
    host_standin::append(s, {{field::call, host_call::TzApiGarmentNameGet},
                             {field::garment_id, host_standin::address_of(garment_id)},
                             {field::handle, string->number},
                             {field::name, string->text},
                             {field::result, 0}});
    return 0;
}

int TzApiRenderExport3DObject(TzApiGarmentId garment_id, const char* options) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int result = s.settings.export_result;
    if (result == 0) result = host_standin::write_placeholder_export(options, s.settings.garment_name);
    host_standin::append(s, {{field::call, host_call::TzApiRenderExport3DObject},
                             {field::garment_id, host_standin::address_of(garment_id)},
                             {field::options, options},
                             {field::result, result}});
    return result;
}

int TzApiUpdateSessionFunctionSet_v2(TzApiCallbackBase* callback) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.update_session_callback = callback;
    host_standin::append(s, {{field::call, host_call::TzApiUpdateSessionFunctionSet_v2},
                             {field::callback, host_standin::address_of(callback)},
                             {field::result, 0}});
    return 0;
}

int TzApiUpdateSessionFunctionRequest_v2(const char* identifier, std::int64_t callback_id, const char* data) {
    auto& s = state();
    // Notified under the lock: whoever takes the request afterwards knows
    // that the calling thread is done with the condition variable, so a
    // detached caller cannot still touch it while the host shuts down.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pending_requests.push_back({identifier, callback_id, data});
    host_standin::append(s, {{field::call, host_call::TzApiUpdateSessionFunctionRequest_v2},
                             {field::identifier, identifier},
                             {field::callback_id, callback_id},
                             {field::data, data},
                             {field::result, 0}});
    s.requests_arrived.notify_all();
    return 0;
}

int TzApiWndMessageBox(const char* text, int style, int* answer) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int given = 1;
    if (!s.settings.answers.empty()) {
        given = s.settings.answers.front();
        s.settings.answers.pop_front();
    }
    if (answer) *answer = given;
    host_standin::append(s, {{field::call, host_call::TzApiWndMessageBox},
                             {field::text, text},
                             {field::style, style},
                             {field::answer, given},
                             {field::result, 0}});
    return 0;
}

int TzApiWndHTMLCreateUrl(const char* page, const char* title, const char* options, TzApiIntPair size,
                          TzApiIntPair minimum_size, TzApiWindowId* window_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    host_standin::HtmlWindow window;
    window.id = s.windows.size() + 1;
    window.page = page;
    window.title = title;
    window.options = options;
    window.size = size;
    window.minimum_size = minimum_size;
    s.windows.push_back(window);
    if (window_id) *window_id = window.id;
    host_standin::append(s, {{field::call, host_call::TzApiWndHTMLCreateUrl},
                             {field::page, page},
                             {field::title, title},
                             {field::options, options},
                             {field::size, {size.first, size.second}},
                             {field::minimum_size, {minimum_size.first, minimum_size.second}},
                             {field::window_id, window.id},
                             {field::result, 0}});
    return 0;
}

int TzApiWndHTMLEventRegister(TzApiWindowId window_id, int event_kind, TzApiCallbackBase* callback,
                              std::int64_t callback_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int result = -1;
    if (auto* window = host_standin::find_window(s, window_id)) {
        window->events.push_back({event_kind, {callback, callback_id}});
        result = 0;
    }
    host_standin::append(s, {{field::call, host_call::TzApiWndHTMLEventRegister},
                             {field::window_id, window_id},
                             {field::event_kind, event_kind},
                             {field::callback, host_standin::address_of(callback)},
                             {field::callback_id, callback_id},
                             {field::result, result}});
    return result;
}

int TzApiWndHTMLMessageSend(TzApiWindowId window_id, const char* text) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int result = -1;
    if (auto* window = host_standin::find_window(s, window_id); window && window->open) {
        window->messages.push_back(text);
        result = 0;
    }
    host_standin::append(s, {{field::call, host_call::TzApiWndHTMLMessageSend},
                             {field::window_id, window_id},
                             {field::text, text},
                             {field::result, result}});
    return result;
}

int TzApiWndHTMLClose(TzApiWindowId window_id) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int result = -1;
    if (auto* window = host_standin::find_window(s, window_id); window && window->open) {
        window->open = false;
        result = 0;
    }
    host_standin::append(
        s, {{field::call, host_call::TzApiWndHTMLClose}, {field::window_id, window_id}, {field::result, result}});
    return result;
}

}  // extern "C"
