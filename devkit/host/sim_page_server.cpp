#include "devkit/host/sim_page_server.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include <httplib.h>

#include "devkit/host/sim_records.h"
#include "devkit/renderer/standin_common.h"
#include "sim_bridge_js.h"  // made by the build from sim_bridge.js

namespace tessiva_sim {

using namespace sim_records;

namespace {

// Where the script names the window's base path.
constexpr char bridge_base_placeholder[] = "@BASE_PATH@";

std::string bridge_element(const std::string& base_path) {
    return "<script src=\"" + base_path + "/tessiva-bridge.js\"></script>";
}

// 16 bytes: no one guesses the token, nor finds it by trying.
constexpr std::size_t token_bytes = 16;

std::string random_token() {
    unsigned char bytes[token_bytes];
    if (getentropy(bytes, sizeof bytes) != 0) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0xf];
    }
    return token;
}

// Compares in a time that does not depend on where the texts differ.
bool same_secret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (given[i] ^ secret[i]));
    }
    return difference == 0;
}

// The request's path begins with "/TOKEN/"; it has exactly one Host header,
// the server's own, at most one Origin header, the server's own, and comes
// from no other site. Browsers send no Origin with a navigation or a
// same-origin GET, but one with every POST and every cross-origin request
// of a page's script, except a GET in "no-cors" mode; that one, and any
// other request started by another page, they mark with a Sec-Fetch-Site
// other than "same-origin" (or "none", for an address typed or opened by the
// user). A page reached through another name of 127.0.0.1 (a rebound one)
// sends that name as Host.
bool request_allowed(const httplib::Request& request, const std::string& token, const std::string& host,
                     const std::string& origin) {
    const std::string& path = request.path;
    if (path.size() < token.size() + 2 || path[0] != '/' || path[token.size() + 1] != '/' ||
        !same_secret(path.substr(1, token.size()), token)) {
        return false;
    }
    if (request.get_header_value_count("Host") != 1 || request.get_header_value("Host") != host) return false;
    const auto origins = request.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && request.get_header_value("Origin") != origin)) return false;
    const auto sites = request.get_header_value_count("Sec-Fetch-Site");
    if (sites == 0) return true;
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    return sites == 1 && (site == "same-origin" || site == "none");
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A folder or an unreadable file at the path is no page (a stream would
// throw on the failed read).
std::string read_file(const std::string& path, bool& found) {
    std::string text;
    found = vantaro_standin::read_whole_file(path, text);
    return text;
}

// Where the element goes at the start of <head>: after the head's start tag,
// or at the very start when the page has no such tag.
std::string::size_type head_start(const std::string& lowered) {
    for (auto at = lowered.find("<head"); at != std::string::npos; at = lowered.find("<head", at + 1)) {
        const auto after = at + 5;
        if (after < lowered.size() &&
            (lowered[after] == '>' || std::isspace(static_cast<unsigned char>(lowered[after])))) {
            const auto close = lowered.find('>', after);
            if (close != std::string::npos) return close + 1;
        }
    }
    return 0;
}

// Serves the requests of one page on threads that count as the simulator's own.
class OwnTaskQueue : public httplib::TaskQueue {
public:
    OwnTaskQueue(std::size_t count, OwnThreads& own_threads) {
        for (std::size_t i = 0; i < count; ++i) threads_.push_back(own_threads.start([this] { work(); }));
    }

    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A browser keeps a few connections open at once, and each long poll holds one.
constexpr std::size_t page_server_threads = 8;

}  // namespace

std::string bridge_script(const std::string& base_path) {
    std::string script = sim_bridge_js;
    const auto at = script.find(bridge_base_placeholder);
    if (at != std::string::npos) script.replace(at, sizeof bridge_base_placeholder - 1, base_path);
    return script;
}

std::string inject_bridge(const std::string& page, bool bridge_first, const std::string& base_path) {
    const std::string lowered = lower_case(page);
    std::string result = page;
    if (bridge_first) {
        result.insert(head_start(lowered), bridge_element(base_path));
    } else {
        const auto body_end = lowered.rfind("</body>");
        result.insert(body_end == std::string::npos ? result.size() : body_end, bridge_element(base_path));
    }
    return result;
}

void PageBridge::on_record(const nlohmann::json& record) {
    const auto call = record.find(field::call);
    const auto result = record.find(field::result);
    const auto window = record.find(field::window_id);
    // Only calls on windows that succeeded matter here.
    if (call == record.end() || result == record.end() || window == record.end() || *result != 0 ||
        !window->is_number_unsigned()) {
        return;
    }
    const auto window_id = window->get<TzApiWindowId>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (*call == host_call::TzApiWndHTMLCreateUrl) {
        window_id_ = window_id;
        open_ = true;
        to_page_.clear();
    } else if (*call == host_call::TzApiWndHTMLMessageSend && open_ && window_id == window_id_) {
        to_page_.push_back(record.value(field::text, std::string()));
    } else if (*call == host_call::TzApiWndHTMLClose && window_id == window_id_) {
        open_ = false;
    } else {
        return;
    }
    changed_.notify_all();
}

bool PageBridge::page_sent(int event_kind, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || ended_) return false;
    from_page_.push_back({window_id_, event_kind, std::move(text)});
    return true;
}

PageBridge::Next PageBridge::next_for_page(std::chrono::milliseconds poll, std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, poll, [this] { return !to_page_.empty() || !open_ || ended_; });
    // Texts sent just before the close still reach the page.
    if (!to_page_.empty() && !ended_) {
        text = std::move(to_page_.front());
        to_page_.pop_front();
        return Next::TEXT;
    }
    return open_ && !ended_ ? Next::NOTHING : Next::CLOSED;
}

std::vector<PageBridge::PageEvent> PageBridge::take_page_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PageEvent> taken;
    taken.swap(from_page_);
    return taken;
}

bool PageBridge::open_window(TzApiWindowId& window_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    window_id = window_id_;
    return open_;
}

bool PageBridge::is_open(TzApiWindowId window_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && window_id == window_id_;
}

void PageBridge::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

PageServer::PageServer(PageBridge& bridge, std::string pages_folder, bool bridge_first, std::chrono::milliseconds poll)
    : bridge_(bridge), pages_folder_(std::move(pages_folder)), bridge_first_(bridge_first), poll_(poll) {}

PageServer::~PageServer() { stop(); }

void PageServer::add_routes() {
    server_->set_default_headers({{"Cache-Control", "no-store"}});
    // Stopping waits for idle kept-alive connections; the bridge's next poll
    // follows its answer at once, so a short keep-alive costs nothing.
    server_->set_keep_alive_timeout(1);
    // Before any route, so that every path (a page, the script, the bridge,
    // one that does not exist) is refused alike.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (request_allowed(request, token_, "127.0.0.1:" + std::to_string(port_), origin())) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 403;
        response.set_content("not this window's address\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    const std::string base = "/" + token_;  // hexadecimal digits: nothing to escape in a pattern
    server_->Get(base + R"(/([A-Za-z0-9_.-]+\.html))", [this](const httplib::Request& request,
                                                              httplib::Response& response) {
        bool found = false;
        const std::string page = read_file(pages_folder_ + "/" + request.matches[1].str(), found);
        if (!found) {
            response.status = 404;
            response.set_content(request.matches[1].str() + " is not in " + pages_folder_ + "\n", "text/plain");
            return;
        }
        response.set_content(inject_bridge(page, bridge_first_, "/" + token_), "text/html; charset=utf-8");
    });
    server_->Get(base + "/tessiva-bridge.js", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(bridge_script("/" + token_), "text/javascript; charset=utf-8");
    });
    server_->Post(base + "/bridge/send", [this](const httplib::Request& request, httplib::Response& response) {
        response.status = bridge_.page_sent(TZAPI_HTML_EVENT_PAGE_MESSAGE, request.body) ? 200 : 410;
    });
    server_->Post(base + "/bridge/ready", [this](const httplib::Request&, httplib::Response& response) {
        response.status = bridge_.page_sent(TZAPI_HTML_EVENT_PAGE_READY, std::string()) ? 200 : 410;
    });
    server_->Get(base + "/bridge/next", [this](const httplib::Request&, httplib::Response& response) {
        std::string text;
        switch (bridge_.next_for_page(poll_, text)) {
            case PageBridge::Next::TEXT: response.set_content(text, "text/plain; charset=utf-8"); break;
            case PageBridge::Next::NOTHING: response.status = 204; break;
            case PageBridge::Next::CLOSED: response.status = 410; break;
        }
    });
}

bool PageServer::start(OwnThreads& own_threads) {
    token_ = random_token();
    if (token_.empty()) return false;  // never a window that anyone can guess
    server_ = std::make_unique<httplib::Server>();
    add_routes();
    server_->new_task_queue = [this, &own_threads] {
        auto* queue = new OwnTaskQueue(page_server_threads, own_threads);
        std::lock_guard<std::mutex> lock(start_mutex_);
        serving_threads_started_ = true;
        start_settled_ = true;
        start_changed_.notify_all();
        return queue;
    };
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    listener_ = own_threads.start([this] {
        server_->listen_after_bind();
        std::lock_guard<std::mutex> lock(start_mutex_);
        start_settled_ = true;  // also when listening failed
        start_changed_.notify_all();
    });
    // The serving threads must exist before any count of the plug-in's threads.
    std::unique_lock<std::mutex> lock(start_mutex_);
    start_changed_.wait(lock, [this] { return start_settled_; });
    return serving_threads_started_;
}

void PageServer::stop() {
    bridge_.end();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string PageServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string PageServer::base_url() const { return origin() + "/" + token_; }

}  // namespace tessiva_sim
