// Control side of the host stand-in library (libTzPluginAPI). The library
// implements every host function that the plug-in calls and records each
// call as a JSON object; the simulator and the tests configure it and read
// what it recorded through the functions here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/host_api.h"

namespace host_standin {

using Json = nlohmann::json;

// A host text that holds "version":"V" among other members.
std::string default_host_text(const std::string& version = "2019.1.4");

struct Settings {
    std::string host_text = default_host_text();
    std::string garment_name = "Shirt";
    std::deque<int> answers;  // answers of successive message boxes; 1 once they run out
    int export_result = 0;    // what TzApiRenderExport3DObject returns
};

// Forgets every record, registration, window and pending request and takes
// the given settings. The calling thread becomes the host's main thread.
void reset(const Settings& settings = Settings());

// Changes the open garment's name for later calls of TzApiGarmentNameGet.
void set_garment_name(const std::string& name);

// Appends a record of the host's own doing (the entry call, a run on a
// callback object). Records of host functions are appended by the functions.
void add_record(Json record);
std::vector<Json> records();
// Called after every appended record, in order, under the stand-in's lock:
// the listener must not call any host function.
void set_record_listener(std::function<void(const Json&)> listener);

struct MenuCommand {
    std::string label;
    TzApiCallbackBase* callback;
    std::int64_t callback_id;
};
std::vector<MenuCommand> menu_commands();

TzApiCallbackBase* update_session_callback();

struct UpdateRequest {
    std::string identifier;
    std::int64_t callback_id;
    std::string data;
};
// Waits up to timeout for pending update-session requests and takes them all.
std::vector<UpdateRequest> take_update_requests(std::chrono::milliseconds timeout);

struct WindowEvent {
    TzApiCallbackBase* callback;
    std::int64_t callback_id;
};

struct HtmlWindow {
    TzApiWindowId id = 0;
    std::string page;
    std::string title;
    std::string options;
    TzApiIntPair size{};
    TzApiIntPair minimum_size{};
    bool open = true;
    std::vector<std::pair<int, WindowEvent>> events;  // event kind and its registration
    std::vector<std::string> messages;                // texts sent to the page, in order
};
std::vector<HtmlWindow> windows();

// What the host does when it unloads the plug-in: it forgets the menu
// commands, the update-session callback and the window events, and closes
// the windows. Gives the ids of the windows that were open.
std::vector<TzApiWindowId> forget_plugin();

// Number of string handles created and not yet released.
int open_string_handles();

// The handle whose text, released since, lay at address (its pages are kept
// unreadable for the next thousand releases); 0 for any other address.
// Async-signal-safe, for a handler of the fault that such a read causes.
std::uint64_t released_text_at(const void* address);

}  // namespace host_standin
