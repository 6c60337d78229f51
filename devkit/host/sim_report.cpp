#include "devkit/host/sim_report.h"

#include <sstream>

#include "shell/host_api.h"

namespace tessiva_sim {
namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string text_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string quoted(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end()) return "(none)";
    return dump(*found);
}

std::string number_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "?";
    return dump(*found);
}

std::string address(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_unsigned()) return number_of(record, key);
    std::ostringstream text;
    text << "0x" << std::hex << found->get<std::uint64_t>();
    return text.str();
}

std::string pair_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_array() || found->size() != 2) return "?";
    return "(" + dump((*found)[0]) + ", " + dump((*found)[1]) + ")";
}

std::string handle(const Json& record) { return "host string #" + number_of(record, "handle"); }

// The "path" member of an export-options text, empty when there is none.
std::string export_path(const std::string& options) {
    const Json parsed = Json::parse(options, nullptr, false);
    if (parsed.is_object() && parsed.contains("path") && parsed["path"].is_string()) {
        return parsed["path"].get<std::string>();
    }
    return {};
}

std::string event_kind_name(int kind) {
    if (kind == TZAPI_HTML_EVENT_PAGE_READY) return "page ready";
    if (kind == TZAPI_HTML_EVENT_PAGE_MESSAGE) return "page message";
    return "kind " + std::to_string(kind);
}

int int_of(const Json& record, const char* key, int fallback) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

std::string describe_host_call(const Json& record) {
    const std::string call = text_of(record, "call");
    const std::string result = number_of(record, "result");
    if (call == "TzApiStringCreate") return handle(record) + " created";
    if (call == "TzApiStringGet") return handle(record) + " read: " + quoted(record, "result");
    if (call == "TzApiStringRelease") return handle(record) + " released";
    if (call == "TzApiHostApplicationGet") return "host application text put into " + handle(record);
    if (call == "TzApiIdentifierSet") return "identifier: " + quoted(record, "identifier");
    if (call == "TzApiPluginNameSet") return "name: " + quoted(record, "name");
    if (call == "TzApiMenuFunctionAdd") {
        return "menu command registered: " + quoted(record, "label") + ", callback id " +
               number_of(record, "callback_id") + ", object " + address(record, "callback");
    }
    if (call == "TzApiMenuFunctionReloadAdd") return "menu reloaded";
    if (call == "TzApiGarmentNameGet") {
        return "garment name of " + address(record, "garment_id") + " put into " + handle(record) + ": " +
               quoted(record, "name");
    }
    if (call == "TzApiRenderExport3DObject") {
        const std::string path = export_path(text_of(record, "options"));
        std::string line = "export of garment " + address(record, "garment_id") + " to " +
                           (path.empty() ? std::string("(no path)") : dump(Json(path))) +
                           ", options " + quoted(record, "options") + ": result " + result;
        line += result == "0" ? " (placeholder file written)" : " (nothing written)";
        return line;
    }
    if (call == "TzApiUpdateSessionFunctionSet_v2") {
        return "update-session callback registered: object " + address(record, "callback");
    }
    if (call == "TzApiUpdateSessionFunctionRequest_v2") {
        return "update-session request: identifier " + quoted(record, "identifier") + ", callback id " +
               number_of(record, "callback_id") + ", text " + quoted(record, "data");
    }
    if (call == "TzApiWndMessageBox") {
        return "message box, style " + number_of(record, "style") + ": " + quoted(record, "text") +
               ", answered " + number_of(record, "answer");
    }
    if (call == "TzApiWndHTMLCreateUrl") {
        return "window " + number_of(record, "window_id") + " opened: page " + quoted(record, "page") +
               ", title " + quoted(record, "title") + ", options " + quoted(record, "options") + ", pairs " +
               pair_of(record, "size") + " and " + pair_of(record, "minimum_size");
    }
    if (call == "TzApiWndHTMLEventRegister") {
        return "window " + number_of(record, "window_id") + ": " +
               event_kind_name(int_of(record, "event_kind", -1)) + " event (kind " +
               number_of(record, "event_kind") + ") registered, callback id " + number_of(record, "callback_id") +
               ", object " + address(record, "callback") + (result == "0" ? "" : ": result " + result);
    }
    if (call == "TzApiWndHTMLMessageSend") {
        return "window " + number_of(record, "window_id") + ": message to the page " + quoted(record, "text") +
               (result == "0" ? "" : " not delivered (no open window), result " + result);
    }
    if (call == "TzApiWndHTMLClose") {
        return "window " + number_of(record, "window_id") + " closed" +
               (result == "0" ? "" : " (it was not open), result " + result);
    }
    return call + " " + dump(record);
}

std::string describe_run(const Json& record) {
    const std::string kind = text_of(record, "run");
    std::string line;
    if (kind == "menu") {
        line = "menu command " + quoted(record, "label") + " (callback id " + number_of(record, "callback_id") +
               ") returned " + number_of(record, "result");
    } else if (kind == "update_session") {
        line = "update-session callback (callback id " + number_of(record, "callback_id") + ") returned " +
               number_of(record, "result");
    } else if (kind == "window_event") {
        line = "window " + number_of(record, "window_id") + " " +
               event_kind_name(int_of(record, "event_kind", -1)) + " event (callback id " +
               number_of(record, "callback_id") + ", text " + quoted(record, "data") + ") returned " +
               number_of(record, "result");
    } else {
        line = "run " + dump(record);
    }
    if (record.contains("exception")) line += ": the callback threw " + quoted(record, "exception");
    return line;
}

std::string jobs_running(const Json& record) {
    const std::string count = number_of(record, "jobs_running");
    return count + (count == "1" ? " background job running" : " background jobs running");
}

std::string command_line_text(const Json& command_line) {
    if (!command_line.is_array()) return "(before it ran a program)";
    std::string text;
    for (const auto& word : command_line) {
        if (!text.empty()) text += ' ';
        text += dump(word);
    }
    return text;
}

std::string describe_observation(const Json& record) {
    const std::string what = text_of(record, "observed");
    if (what == "renderer_started") {
        return "renderer process " + number_of(record, "pid") + " started: " +
               command_line_text(record.value("command_line", Json())) + "; its file " + quoted(record, "file") +
               (record.value("file_exists", false) ? " exists" : " does not exist");
    }
    if (what == "renderer_exited") {
        std::string line = "renderer process " + number_of(record, "pid");
        if (record.contains("signal")) {
            line += " ended by signal " + number_of(record, "signal");
        } else if (record.contains("exit_status") && !record["exit_status"].is_null()) {
            line += " exited with status " + number_of(record, "exit_status");
        } else {
            line += " ended (reaped by someone else, status unknown)";
        }
        if (!record.value("command_line", Json()).is_array()) line += ", before it ran a program";
        return line;
    }
    if (what == "renderer_descriptors") {
        std::string line = "renderer process " + number_of(record, "pid") + " inherited " +
                           number_of(record, "count") + " descriptors";
        const char* separator = ": ";
        for (const auto& descriptor : record.value("descriptors", Json::array())) {
            line += separator + number_of(descriptor, "fd") + " " + quoted(descriptor, "target");
            separator = ", ";
        }
        return line;
    }
    if (what == "zombie") {
        return "renderer process " + number_of(record, "pid") + " is left a zombie (nobody reaped it)" +
               (record.value("command_line", Json()).is_array()
                    ? ": " + command_line_text(record["command_line"])
                    : std::string(", it never ran a program"));
    }
    if (what == "quit") {
        return "the host quits: exit(" + number_of(record, "exit_status") + ") on the main thread with " +
               jobs_running(record);
    }
    if (what == "unloaded") {
        std::string line = "plug-in unloaded: dlclose returned " + number_of(record, "result");
        if (record.contains("error")) line += " (" + text_of(record, "error") + ")";
        line += record.value("still_mapped", false) ? ", the library stays mapped" : ", the library is unmapped";
        return line + ", " + jobs_running(record);
    }
    if (what == "export_file") {
        return "file " + quoted(record, "path") + (record.value("exists", false) ? " still exists" : " is gone");
    }
    if (what == "log_line") return "log " + text_of(record, "file") + ": " + text_of(record, "line");
    if (what == "jobs_ended") {
        return "background jobs: all ended after " + number_of(record, "seconds") + " s";
    }
    if (what == "wait_gave_up") {
        return "background jobs: gave up waiting after " + number_of(record, "seconds") + " s, " +
               number_of(record, "jobs_running") + " still running";
    }
    if (what == "serve_gave_up") {
        return "window " + number_of(record, "window_id") + ": gave up serving after " +
               number_of(record, "seconds") + " s, the window is still open";
    }
    if (what == "garment_changed") return "open garment is now " + quoted(record, "name");
    if (what == "menu_not_found") {
        std::string registered;
        for (const auto& label : record.value("registered", Json::array())) {
            registered += (registered.empty() ? "" : ", ") + dump(label);
        }
        return "menu: no command " + quoted(record, "label") + " is registered (registered: " +
               (registered.empty() ? std::string("none") : registered) + ")";
    }
    if (what == "no_window") return quoted(record, "action") + ": " + text_of(record, "reason");
    if (what == "no_update_session_callback") {
        return "update-session request with text " + quoted(record, "data") +
               " dropped: no update-session callback is registered";
    }
    if (what == "page_event_dropped") {
        return "page " + event_kind_name(int_of(record, "event_kind", -1)) + " event for window " +
               number_of(record, "window_id") + " dropped: " + text_of(record, "reason");
    }
    return what + " " + dump(record);
}

}  // namespace

std::string transcript_line(const Json& record) { return dump(record); }

std::vector<std::string> describe_record(const Json& record, const std::string& page_base_url) {
    std::vector<std::string> lines;
    if (record.contains("call")) {
        std::string line = "  ";
        if (record.contains("main_thread") && !record.value("main_thread", true)) line += "[background thread] ";
        lines.push_back(line + describe_host_call(record));
        if (text_of(record, "call") == "TzApiWndHTMLCreateUrl" && !page_base_url.empty()) {
            std::string page = text_of(record, "page");
            if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
            lines.push_back("window: " + page_base_url + page);
        }
    } else if (record.contains("entry")) {
        const int result = int_of(record, "result", -1);
        lines.push_back(text_of(record, "entry") + " returned " + number_of(record, "result") +
                        (result == 1 ? " (the plug-in is active)" : " (the plug-in did not start)"));
    } else if (record.contains("run")) {
        std::string line = describe_run(record);
        if (!record.value("main_thread", true)) line += " [not on the main thread]";
        lines.push_back(line);
    } else if (record.contains("observed")) {
        lines.push_back(describe_observation(record));
    } else {
        lines.push_back(dump(record));
    }
    return lines;
}

Report::Report(std::FILE* out) : out_(out) {}

Report::~Report() { finish(); }

bool Report::open_transcript(const std::string& path) {
    transcript_.open(path, std::ios::binary | std::ios::trunc);
    has_transcript_ = transcript_.is_open();
    return has_transcript_;
}

void Report::set_page_base_url(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_base_url_ = url;
}

void Report::start(OwnThreads& own_threads) {
    writer_ = own_threads.start([this] { write_loop(); });
}

void Report::record(Json record) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string call = text_of(record, "call");
    if (call == "TzApiRenderExport3DObject" && int_of(record, "result", -1) == 0) {
        note_file(export_path(text_of(record, "options")));
    } else if (text_of(record, "observed") == "renderer_started") {
        note_file(text_of(record, "file"));
    }
    queue_.push_back({true, std::move(record), {}});
    changed_.notify_all();
}

void Report::say(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({false, Json(), std::move(line)});
    changed_.notify_all();
}

void Report::note_file(const std::string& path) {
    if (!path.empty() && file_set_.insert(path).second) files_.push_back(path);
}

std::vector<std::string> Report::files_seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

void Report::wait_until_written() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!writer_.joinable()) return;
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void Report::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    // Anything queued without a writer (the writer never started) is written here.
    std::deque<Entry> rest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rest.swap(queue_);
    }
    for (const auto& entry : rest) write(entry);
}

void Report::write_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        std::deque<Entry> batch;
        batch.swap(queue_);
        writing_ = true;
        lock.unlock();
        for (const auto& entry : batch) write(entry);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

void Report::write(const Entry& entry) {
    std::string base_url;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base_url = page_base_url_;
    }
    if (!entry.is_record) {
        std::fprintf(out_, "%s\n", entry.line.c_str());
        std::fflush(out_);
        return;
    }
    if (has_transcript_) {
        transcript_ << transcript_line(entry.record) << '\n';
        transcript_.flush();
    }
    for (const auto& line : describe_record(entry.record, base_url)) std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace tessiva_sim
