// The settings page served to a browser, with the host's bridge: the page's
// texts and its ready signal go to the main loop as window events, and the
// plug-in's messages to the window go to the page through a long poll.
//
// Every address lies below a random token (/TOKEN/settings.html,
// /TOKEN/bridge/send, ...), and a request gets 403 unless it names the token,
// its Host (and Origin, when it has one) is the server's own and the browser
// did not mark it as started by another site: so no other page open in the
// same browser, nor one reached through a name that was rebound to
// 127.0.0.1, can read the window, answer it or take its messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/sim_threads.h"
#include "shell/host_api.h"

namespace httplib {
class Server;
}

namespace tessiva_sim {

// The bridge script that the served page loads from base_path +
// "/tessiva-bridge.js"; its requests go to base_path + "/bridge/...".
std::string bridge_script(const std::string& base_path);

// The page with the bridge's script element (loading base_path +
// "/tessiva-bridge.js") injected: just before the last </body>, or with
// bridge_first at the start of <head>.
std::string inject_bridge(const std::string& page, bool bridge_first, const std::string& base_path);

// What the page and the plug-in exchange through the newest window. Every
// operation is safe from any thread; on_record never calls a host function.
class PageBridge {
public:
    struct PageEvent {
        TzApiWindowId window_id;
        int event_kind;
        std::string text;
    };
    enum class Next { TEXT, NOTHING, CLOSED };

    // Follows the stand-in's records: a created window becomes the newest,
    // its messages are queued for the page, its close ends it.
    void on_record(const nlohmann::json& record);

    // From the page: false when no window is open.
    bool page_sent(int event_kind, std::string text);
    // Waits up to poll for the next text of the newest window.
    Next next_for_page(std::chrono::milliseconds poll, std::string& text);

    // From the main loop.
    std::vector<PageEvent> take_page_events();
    // The newest window, when it is open.
    bool open_window(TzApiWindowId& window_id) const;
    bool is_open(TzApiWindowId window_id) const;
    // The session ends: every waiting poll returns CLOSED.
    void end();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TzApiWindowId window_id_ = 0;
    bool open_ = false;
    bool ended_ = false;
    std::deque<std::string> to_page_;
    std::vector<PageEvent> from_page_;
};

class PageServer {
public:
    PageServer(PageBridge& bridge, std::string pages_folder, bool bridge_first, std::chrono::milliseconds poll);
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // Listens on 127.0.0.1 at a port that the system picks, below a new
    // token; false when it cannot.
    bool start(OwnThreads& own_threads);
    void stop();
    // "http://127.0.0.1:PORT/TOKEN": the pages are at base_url() + "/NAME.html".
    std::string base_url() const;

private:
    void add_routes();
    // "http://127.0.0.1:PORT"
    std::string origin() const;

    PageBridge& bridge_;
    std::string pages_folder_;
    bool bridge_first_;
    std::chrono::milliseconds poll_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::string token_;
    std::thread listener_;
    std::mutex start_mutex_;
    std::condition_variable start_changed_;
    bool start_settled_ = false;
    bool serving_threads_started_ = false;
};

}  // namespace tessiva_sim
