/*
 * Turns the simulator's JSON records into two outputs: a transcript with one JSON object a line,
 * and an account in plain English on a stdio stream. Report::record is the way in: under one lock
 * it notes files named by the record, appends the transcript line and prints what describe_record
 * returns, so both outputs keep the same order even with several threads recording.
 * describe_record looks at which kind member is present and hands the record to the describer for
 * host calls, runs or observations. These read members through small helpers that put a
 * placeholder where a member is missing, and a kind they do not know is printed as raw JSON rather
 * than dropped.
 */
#include "devkit/host/sim_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "devkit/host/sim_records.h"
#include "shell/host_api.h"

namespace tessiva_sim {

using namespace sim_records;
namespace {

// Compact JSON on a single line: the -1 turns indentation off, and newlines inside texts come out
// escaped. The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would
// throw, and texts from a plug-in can hold any bytes.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bare text, without quotes or escapes. A missing member and one of another type both give an
// empty string, so callers cannot tell them from an empty text.
std::string text_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The member as JSON, whatever its type, so a text appears in quotes with its newlines escaped.
// Only a missing member gives "(none)"; one that is present but null prints as null.
std::string quoted(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end()) return "(none)";
    return dump(*found);
}

// The type is not checked, so a text would appear in quotes; null counts as missing here, unlike
// in quoted. Callers compare the returned text: an integer 0 gives "0", while a missing result
// gives "?" and so does not pass for success.
std::string number_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "?";
    return dump(*found);
}

// Hexadecimal for unsigned values only: 4096 becomes 0x1000. The JSON library keeps signed and
// unsigned integers apart, so a value stored from a signed integer is printed in decimal by
// number_of, as is a missing one by "?".
std::string address(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_number_unsigned()) return number_of(record, key);
    std::ostringstream text;
    text << "0x" << std::hex << found->get<std::uint64_t>();
    return text.str();
}

// An array [640, 480] becomes "(640, 480)"; any other shape or length gives "?", so the two
// indexes below stay within the array.
std::string pair_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_array() || found->size() != 2) return "?";
    return "(" + dump((*found)[0]) + ", " + dump((*found)[1]) + ")";
}

std::string handle(const Json& record) { return "host string #" + number_of(record, field::handle); }

// The "path" member of an export-options text, empty when there is none.
std::string export_path(const std::string& options) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // and so ends in the empty path.
    const Json parsed = Json::parse(options, nullptr, false);
    if (parsed.is_object() && parsed.contains("path") && parsed["path"].is_string()) {
        return parsed["path"].get<std::string>();
    }
    return {};
}

// The number is kept for an unknown kind, so a fallback of -1 shows as "kind -1".
std::string event_kind_name(int kind) {
    if (kind == TZAPI_HTML_EVENT_PAGE_READY) return "page ready";
    if (kind == TZAPI_HTML_EVENT_PAGE_MESSAGE) return "page message";
    return "kind " + std::to_string(kind);
}

// Accepts signed and unsigned integers; null, a fraction or a text gives the fallback. Callers
// that look at a result pass -1, so that a missing result is taken neither for the 0 of a host
// call nor for the 1 of the entry.
int int_of(const Json& record, const char* key, int fallback) {
    const auto found = record.find(key);
    return found != record.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

// The result is held as text and tested against "0", so a record without a result reads as a
// failed call. The comparisons use std::string on the left, hence they compare characters, not
// addresses.
std::string describe_host_call(const Json& record) {
    const std::string call = text_of(record, field::call);
    const std::string result = number_of(record, field::result);
    if (call == host_call::TzApiStringCreate) return handle(record) + " created";
    // For this call the result member is the text that was read, not a status, so it is quoted.
    if (call == host_call::TzApiStringGet) return handle(record) + " read: " + quoted(record, field::result);
    if (call == host_call::TzApiStringRelease) return handle(record) + " released";
    if (call == host_call::TzApiHostApplicationGet) return "host application text put into " + handle(record);
    if (call == host_call::TzApiIdentifierSet) return "identifier: " + quoted(record, field::identifier);
    if (call == host_call::TzApiPluginNameSet) return "name: " + quoted(record, field::name);
    if (call == host_call::TzApiMenuFunctionAdd) {
        return "menu command registered: " + quoted(record, field::label) + ", callback id " +
               number_of(record, field::callback_id) + ", object " + address(record, field::callback);
    }
    if (call == host_call::TzApiMenuFunctionReloadAdd) return "menu reloaded";
    if (call == host_call::TzApiGarmentNameGet) {
        return "garment name of " + address(record, field::garment_id) + " put into " + handle(record) + ": " +
               quoted(record, field::name);
    }
    if (call == host_call::TzApiRenderExport3DObject) {
        const std::string path = export_path(text_of(record, field::options));
        // The path is taken out of the options text and wrapped in Json again only to get the same
        // quotes and escapes as other texts. The full options follow, so an options text that does
        // not parse can still be seen beside "(no path)".
        std::string line = "export of garment " + address(record, field::garment_id) + " to " +
                           (path.empty() ? std::string("(no path)") : dump(Json(path))) + ", options " +
                           quoted(record, field::options) + ": result " + result;
        line += result == "0" ? " (placeholder file written)" : " (nothing written)";
        return line;
    }
    if (call == host_call::TzApiUpdateSessionFunctionSet_v2) {
        return "update-session callback registered: object " + address(record, field::callback);
    }
    if (call == host_call::TzApiUpdateSessionFunctionRequest_v2) {
        return "update-session request: identifier " + quoted(record, field::identifier) + ", callback id " +
               number_of(record, field::callback_id) + ", text " + quoted(record, field::data);
    }
    if (call == host_call::TzApiWndMessageBox) {
        return "message box, style " + number_of(record, field::style) + ": " + quoted(record, field::text) +
               ", answered " + number_of(record, field::answer);
    }
    if (call == host_call::TzApiWndHTMLCreateUrl) {
        return "window " + number_of(record, field::window_id) + " opened: page " + quoted(record, field::page) +
               ", title " + quoted(record, field::title) + ", options " + quoted(record, field::options) + ", pairs " +
               pair_of(record, field::size) + " and " + pair_of(record, field::minimum_size);
    }
    if (call == host_call::TzApiWndHTMLEventRegister) {
        // Both the name and the raw number are shown: without an event kind the line reads "kind
        // -1 event (kind ?)", which tells a missing member from a real value.
        return "window " + number_of(record, field::window_id) + ": " +
               event_kind_name(int_of(record, field::event_kind, -1)) + " event (kind " +
               number_of(record, field::event_kind) + ") registered, callback id " +
               number_of(record, field::callback_id) + ", object " + address(record, field::callback) +
               (result == "0" ? "" : ": result " + result);
    }
    if (call == host_call::TzApiWndHTMLMessageSend) {
        return "window " + number_of(record, field::window_id) + ": message to the page " +
               quoted(record, field::text) + (result == "0" ? "" : " not delivered (no open window), result " + result);
    }
    if (call == host_call::TzApiWndHTMLClose) {
        return "window " + number_of(record, field::window_id) + " closed" +
               (result == "0" ? "" : " (it was not open), result " + result);
    }
    // A host function without a branch above still gets a line: its name and the whole record.
    return call + " " + dump(record);
}

std::string describe_run(const Json& record) {
    const std::string kind = text_of(record, field::run);
    std::string line;
    if (kind == run::menu) {
        line = "menu command " + quoted(record, field::label) + " (callback id " +
               number_of(record, field::callback_id) + ") returned " + number_of(record, field::result);
    } else if (kind == run::update_session) {
        line = "update-session callback (callback id " + number_of(record, field::callback_id) + ") returned " +
               number_of(record, field::result);
    } else if (kind == run::window_event) {
        line = "window " + number_of(record, field::window_id) + " " +
               event_kind_name(int_of(record, field::event_kind, -1)) + " event (callback id " +
               number_of(record, field::callback_id) + ", text " + quoted(record, field::data) + ") returned " +
               number_of(record, field::result);
    } else {
        line = "run " + dump(record);
    }
    // Tested apart from the kinds, so a run of an unknown kind mentions its exception too.
    if (record.contains(field::exception)) line += ": the callback threw " + quoted(record, field::exception);
    return line;
}

// The singular is chosen by the text "1"; an unknown count "?" takes the plural.
std::string jobs_running(const Json& record) {
    const std::string count = number_of(record, field::jobs_running);
    return count + (count == "1" ? " background job running" : " background jobs running");
}

// Declared ahead because threads_and_children uses it before its definition.
std::string command_line_text(const Json& command_line);

// ": threads 12 "job", 13 "job"; children 99 "/bin/sleep" "60"" for the
// threads and children a record lists; empty when there are none.
std::string threads_and_children(const Json& record) {
    std::string text;
    const char* separator = ": ";
    // The keys are told apart by address further down. That works because both sides are the same
    // inline arrays of the field namespace; a key copied from elsewhere would need a text
    // comparison.
    for (const char* key : {field::threads, field::children}) {
        // A missing list becomes an empty array, and null counts as empty as well, so neither
        // prints a heading.
        const Json listed = record.value(key, Json::array());
        if (listed.empty()) continue;
        text += separator;
        text += key == field::threads ? "threads" : "children";
        for (const auto& item : listed) {
            text += " " + (key == field::threads ? number_of(item, field::id) + " " + quoted(item, field::name)
                                                 : number_of(item, field::pid) + " " +
                                                       command_line_text(item.value(field::command_line, Json())));
            text += ",";
        }
        // Drops the comma after the last item; the list is not empty here, so there is one. The
        // separator then changes to "; ", which only the children can meet: with no threads
        // listed, the children start with ": " themselves.
        text.pop_back();
        separator = "; ";
    }
    return text;
}

// Anything but an array means the child had not yet run a program. Each word keeps its own quotes,
// so ["a b", "c"] reads "a b" "c" and the word boundaries stay visible. An empty array gives an
// empty text.
std::string command_line_text(const Json& command_line) {
    if (!command_line.is_array()) return "(before it ran a program)";
    std::string text;
    for (const auto& word : command_line) {
        if (!text.empty()) text += ' ';
        text += dump(word);
    }
    return text;
}

// The defaults passed to record.value apply only when the member is absent. A member that is
// present must have the right type: a null or a number where a bool is read makes the conversion
// throw.
std::string describe_observation(const Json& record) {
    const std::string what = text_of(record, field::observed);
    if (what == observed::renderer_started) {
        return "renderer process " + number_of(record, field::pid) +
               " started: " + command_line_text(record.value(field::command_line, Json())) + "; its file " +
               quoted(record, field::file) + (record.value(field::file_exists, false) ? " exists" : " does not exist");
    }
    if (what == observed::renderer_exited) {
        std::string line = "renderer process " + number_of(record, field::pid);
        // The mere presence of the signal member decides, so a record of a normal exit must leave
        // it out rather than set it to null. A null or absent exit status means that the status
        // could not be collected.
        if (record.contains(field::signal)) {
            line += " ended by signal " + number_of(record, field::signal);
        } else if (record.contains(field::exit_status) && !record[field::exit_status].is_null()) {
            line += " exited with status " + number_of(record, field::exit_status);
        } else {
            line += " ended (reaped by someone else, status unknown)";
        }
        if (!record.value(field::command_line, Json()).is_array()) line += ", before it ran a program";
        return line;
    }
    if (what == observed::renderer_descriptors) {
        std::string line = "renderer process " + number_of(record, field::pid) + " inherited " +
                           number_of(record, field::count) + " descriptors";
        // The first descriptor follows ": " and later ones ", ", so with an empty list the line
        // simply ends after the count. The count comes from its own member, not from the length of
        // the list.
        const char* separator = ": ";
        for (const auto& descriptor : record.value(field::descriptors, Json::array())) {
            line += separator + number_of(descriptor, field::fd) + " " + quoted(descriptor, field::target);
            separator = ", ";
        }
        return line;
    }
    if (what == observed::renderer_signals) {
        // Signal names are joined without quotes; an entry that is not a text is dumped so that it
        // still shows. An empty or missing list reads "none".
        const auto names = [&](const char* key) {
            std::string listed;
            for (const auto& name : record.value(key, Json::array())) {
                listed += (listed.empty() ? "" : ", ") + (name.is_string() ? name.get<std::string>() : dump(name));
            }
            return listed.empty() ? std::string("none") : listed;
        };
        return "renderer process " + number_of(record, field::pid) +
               " started with signals blocked: " + names(field::blocked) + "; ignored: " + names(field::ignored);
    }
    if (what == observed::zombie) {
        return "renderer process " + number_of(record, field::pid) + " is left a zombie (nobody reaped it)" +
               (record.value(field::command_line, Json()).is_array()
                    ? ": " + command_line_text(record[field::command_line])
                    : std::string(", it never ran a program"));
    }
    if (what == observed::quit) {
        return "the host quits: exit(" + number_of(record, field::exit_status) + ") on the main thread with " +
               jobs_running(record) + threads_and_children(record);
    }
    if (what == observed::unloaded) {
        std::string line = "plug-in unloaded: dlclose returned " + number_of(record, field::result);
        if (record.contains(field::error)) line += " (" + text_of(record, field::error) + ")";
        // The library is reported as unmapped unless the record says otherwise, so whoever records
        // an unload must set still_mapped when it applies.
        line += record.value(field::still_mapped, false) ? ", the library stays mapped" : ", the library is unmapped";
        return line + ", " + jobs_running(record) + threads_and_children(record);
    }
    if (what == observed::export_file) {
        return "file " + quoted(record, field::path) +
               (record.value(field::exists, false) ? " still exists" : " is gone");
    }
    if (what == observed::log_line) return "log " + text_of(record, field::file) + ": " + text_of(record, field::line);
    if (what == observed::jobs_ended) {
        return "background jobs: all ended after " + number_of(record, field::seconds) + " s";
    }
    if (what == observed::wait_gave_up) {
        return "background jobs: gave up waiting after " + number_of(record, field::seconds) + " s, " +
               number_of(record, field::jobs_running) + " still running" + threads_and_children(record);
    }
    if (what == observed::serve_gave_up) {
        return "window " + number_of(record, field::window_id) + ": gave up serving after " +
               number_of(record, field::seconds) + " s, the window is still open";
    }
    if (what == observed::misbehaviour) {
        // Tagged only when the record says outright that the call came from another thread;
        // without the member it counts as the main thread.
        return "the plug-in misused the host: " + text_of(record, field::what) + "; " + text_of(record, field::call) +
               " refused the call" + (record.value(field::main_thread, true) ? "" : " [background thread]");
    }
    if (what == observed::state_changed) {
        std::string line = "the host's process state changed in " + text_of(record, field::where) + ":";
        // Each change goes on its own indented line, so this description is one string with line
        // breaks in it. Readers of describe_record's result cannot take an element for a single
        // line.
        for (const auto& change : record.value(field::changes, Json::array())) {
            line += "\n    " + (change.is_string() ? change.get<std::string>() : dump(change));
        }
        return line;
    }
    if (what == observed::handler_left_behind) {
        return text_of(record, field::signal) + "'s handler, " + text_of(record, field::handler) +
               ", was left behind by the unloaded plug-in; the host put the default back";
    }
    if (what == observed::host_error) {
        return "the host stand-in failed inside " + text_of(record, field::call) + ": " + text_of(record, field::what);
    }
    if (what == observed::garment_changed) return "open garment is now " + quoted(record, field::name);
    if (what == observed::menu_not_found) {
        std::string registered;
        for (const auto& label : record.value(field::registered, Json::array())) {
            registered += (registered.empty() ? "" : ", ") + dump(label);
        }
        return "menu: no command " + quoted(record, field::label) +
               " is registered (registered: " + (registered.empty() ? std::string("none") : registered) + ")";
    }
    if (what == observed::no_window) return quoted(record, field::action) + ": " + text_of(record, field::reason);
    if (what == observed::no_update_session_callback) {
        return "update-session request with text " + quoted(record, field::data) +
               " dropped: no update-session callback is registered";
    }
    if (what == observed::page_event_dropped) {
        return "page " + event_kind_name(int_of(record, field::event_kind, -1)) + " event for window " +
               number_of(record, field::window_id) + " dropped: " + text_of(record, field::reason);
    }
    // An unknown kind is shown by name with the whole record.
    return what + " " + dump(record);
}

}  // namespace

// No newline at the end; Report::record adds it.
std::string transcript_line(const Json& record) { return dump(record); }

std::vector<std::string> describe_record(const Json& record, const std::string& page_base_url) {
    std::vector<std::string> lines;
    if (record.contains(field::call) && !record.contains(field::observed)) {
        std::string line = "  ";
        if (record.contains(field::main_thread) && !record.value(field::main_thread, true))
            line += "[background thread] ";
        lines.push_back(line + describe_host_call(record));
        if (text_of(record, field::call) == host_call::TzApiWndHTMLCreateUrl && !page_base_url.empty()) {
            // The base has no slash at its end, so one is put before the page when needed:
            // "settings.html" is appended as "/settings.html". An empty page becomes "/", and
            // testing for it first keeps front() off an empty string.
            std::string page = text_of(record, field::page);
            if (page.empty() || page.front() != '/') page.insert(page.begin(), '/');
            lines.push_back("window: " + page_base_url + page);
        }
    } else if (record.contains(field::entry)) {
        // Here 1 means success, whereas host calls use 0. A missing result becomes -1 and reads as
        // "did not start".
        const int result = int_of(record, field::result, -1);
        lines.push_back(text_of(record, field::entry) + " returned " + number_of(record, field::result) +
                        (result == 1 ? " (the plug-in is active)" : " (the plug-in did not start)"));
    } else if (record.contains(field::run)) {
        std::string line = describe_run(record);
        if (!record.value(field::main_thread, true)) line += " [not on the main thread]";
        lines.push_back(line);
    } else if (record.contains(field::observed)) {
        lines.push_back(describe_observation(record));
    } else {
        // A record without any kind member is still shown, as JSON.
        lines.push_back(dump(record));
    }
    return lines;
}

// write may take only part of the bytes: after 60 of 100, the loop goes on at byte 60 with 40
// left. A call interrupted by a signal is repeated; another error, or a write of nothing, ends it
// with false, and earlier parts may then already be in the file. A count of 0 succeeds without a
// write.
bool write_fully(int descriptor, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

Report::Report(std::FILE* out) : out_(out) {}

// A negative descriptor means that no transcript is open. The stream belongs to the caller and is
// left open.
Report::~Report() {
    if (transcript_ >= 0) close(transcript_);
}

// An earlier transcript at the path is emptied. O_APPEND puts each write at the current end of the
// file, and O_CLOEXEC keeps the descriptor from programs that the process runs. No lock is taken,
// so open it before other threads record.
bool Report::open_transcript(const std::string& path) {
    transcript_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return transcript_ >= 0;
}

// The descriptor beneath the stream. record and say flush before they release the lock, so their
// text does not linger in the stdio buffer.
int Report::account_descriptor() const { return fileno(out_); }

void Report::set_page_base_url(const std::string& url) {
    // record reads the URL under this same lock. While the URL is empty, an opened window gets no
    // address line, so set it before the window is created.
    std::lock_guard<std::mutex> lock(mutex_);
    page_base_url_ = url;
}

void Report::record(Json record) {
    // Held to the end, so the lines of one record stay together and two records cannot swap places
    // between transcript and account.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string call = text_of(record, field::call);
    // Only a successful export is noted, as a failed one wrote nothing; a missing result counts as
    // failed.
    if (call == host_call::TzApiRenderExport3DObject && int_of(record, field::result, -1) == 0) {
        note_file(export_path(text_of(record, field::options)));
    } else if (text_of(record, field::observed) == observed::renderer_started) {
        note_file(text_of(record, field::file));
    }
    if (transcript_ >= 0) {
        const std::string line = transcript_line(record) + "\n";
        // The outcome is ignored: if the transcript cannot be written, the account still goes on.
        write_fully(transcript_, line.data(), line.size());
    }
    for (const auto& line : describe_record(record, page_base_url_)) std::fprintf(out_, "%s\n", line.c_str());
    // Flushed for each record, because a process ended by a signal loses what stdio still holds.
    std::fflush(out_);
}

// For lines that are not records: they go to the account but not into the transcript.
void Report::say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

// The caller must already hold the mutex, as record does; locking it here again would deadlock.
// The set filters repeats while the vector keeps the order of first sight: a, b, a leaves a, b.
void Report::note_file(const std::string& path) {
    if (!path.empty() && file_set_.insert(path).second) files_.push_back(path);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// recording.
std::vector<std::string> Report::files_seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
}

}  // namespace tessiva_sim
