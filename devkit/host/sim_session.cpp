#include "devkit/host/sim_session.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <locale>
#include <map>
#include <memory>
#include <sstream>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devkit/host/exit_handlers.h"
#include "devkit/host/host_standin.h"
#include "devkit/host/process_list.h"
#include "devkit/host/process_state.h"
#include "devkit/host/sim_children.h"
#include "devkit/host/sim_ending.h"
#include "devkit/host/sim_log_tail.h"
#include "devkit/host/sim_page_server.h"
#include "devkit/host/sim_records.h"
#include "devkit/host/sim_report.h"
#include "devkit/host/sim_streams.h"
#include "devkit/host/sim_threads.h"
#include "devkit/macho/macho_plugin.h"

extern char** environ;

namespace tessiva_sim {

using namespace sim_records;
namespace {

using Clock = std::chrono::steady_clock;

// The garment id handed to every callback: recognisable in the transcript
// and never a valid object.
const TzApiGarmentId garment_id = reinterpret_cast<TzApiGarmentId>(std::uintptr_t{0x7e551a000001});

// The wait given to one turn of the main loop. Loops with a time limit look at the clock between
// turns, so this also bounds how late they notice it, apart from the time that callbacks take.
constexpr std::chrono::milliseconds main_loop_turn{10};
// Much longer than a turn: with turns of 10 ms, about 20 of them pass between two looks at the
// logs.
constexpr std::chrono::milliseconds log_poll_interval{200};
constexpr std::chrono::milliseconds child_poll_interval{5};

// The whole word has to be a number: "1.5" is taken, "5s" is refused because text is left over,
// and so is "-1". The classic locale keeps the point as decimal sign whatever the process has set.
// On failure seconds is left alone, which lets wait-jobs keep its default.
bool read_seconds(const std::string& word, double& seconds) {
    std::istringstream text(word);
    text.imbue(std::locale::classic());
    double value = 0;
    if (!(text >> value) || !text.eof() || !std::isfinite(value) || value < 0) return false;
    seconds = value;
    return true;
}

// To one decimal: 1.26 becomes 12.6, then 13, then 1.3.
double rounded(double seconds) { return std::round(seconds * 10) / 10; }

// The steady clock does not follow changes of the system time, so limits and durations stay right
// when the clock is set.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string hex(std::uintptr_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// A failed stat() of whatever cause counts as not there, including a folder that may not be
// searched or a link whose target is gone.
bool file_exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::string jobs_text(int count) {
    return std::to_string(count) + (count == 1 ? " background job" : " background jobs");
}

// Wall time in seconds, to the tenth of a millisecond.
double precise(double seconds) { return std::round(seconds * 10000) / 10000; }

// Also used for bytes that the plug-in wrote to the standard streams, which need not be valid
// UTF-8; those are replaced, where the default would throw.
std::string quoted_text(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The switch has no default, so a compiler can warn when a new kind is added without a name. The
// line after it is for a value outside the enumeration.
std::string action_name(const Action& action) {
    switch (action.kind) {
        case Action::Kind::MENU: return "menu " + quoted_text(action.text);
        case Action::Kind::GARMENT: return "garment " + quoted_text(action.text);
        case Action::Kind::WAIT_JOBS: return "wait-jobs";
        case Action::Kind::IDLE: return "idle";
        case Action::Kind::WINDOW_READY: return "window-ready";
        case Action::Kind::WINDOW_ANSWER: return "window-answer";
        case Action::Kind::UNLOAD: return "unload";
        case Action::Kind::QUIT: return "quit";
    }
    return "?";
}

class Session {
public:
    explicit Session(const SessionOptions& options);
    int run();

private:
    bool start_host(std::string& error);
    bool load_plugin(std::string& error);
    void stop_host();
    // Runs one action; false when the session must end (status in ending_status_).
    bool run_action(const Action& action);
    // Ends the session with the status: the host's own threads stop first.
    int end_session(int status);
    bool pick_menu(const std::string& label);
    void quit();
    bool unload();
    void change_garment(const std::string& name);
    void wait_for_jobs(double seconds);
    void idle(double seconds);
    bool raise_on_newest_window(const char* action, int event_kind, const std::string& text);
    // A reason for status 2 from an action, on standard error and in the account.
    bool refuse(const std::string& reason);
    void serve_open_windows();
    void serve_window(TzApiWindowId window_id);

    // One turn of the main loop: update-session requests, page events, logs.
    void pump(std::chrono::milliseconds wait);
    void deliver_update_requests(const std::vector<host_standin::UpdateRequest>& requests);
    void deliver_page_events();
    void raise_window_event(TzApiWindowId window_id, int event_kind, const std::string& text, const char* source);
    // Calls run on a callback object and records it with its result and
    // the time it held the main thread; what names the callback in records.
    void run_callback(TzApiCallbackBase* callback, std::int64_t callback_id, const std::string& data, Json record,
                      const std::string& what);
    void report_files();

    // Looks at the process's state (and what the plug-in wrote to the
    // standard streams) and records each change since the last look as
    // having happened in where.
    void check_state(const std::string& where);
    // The plug-in's threads and the host's children, for the records.
    Json thread_list() const;
    Json child_list() const;
    // What the process holds now: memory, descriptors, threads, children,
    // files under HOME.
    Json holdings();

    const SessionOptions& options_;
    OwnThreads own_threads_;
    GuestStreams streams_;
    Report report_{streams_.account()};
    PageBridge bridge_;
    std::unique_ptr<PageServer> server_;
    ChildWatcher children_{report_, child_poll_interval, !options_.no_reap};
    BusyThreads busy_;
    LogTail logs_;
    Clock::time_point last_log_poll_{};
    void* library_ = nullptr;
    std::string library_path_;
    int (*entry_)() = nullptr;
    bool gave_up_ = false;
    bool refused_ = false;
    bool serving_given_up_ = false;
    TzApiWindowId window_given_up_ = 0;
    bool state_watched_ = false;
    std::map<std::string, int> menu_runs_;  // by label
    bool exit_handlers_left_ = false;       // in code that an unload took away
    process_state::Snapshot host_baseline_;
    process_state::Snapshot last_state_;
    // What the main loop is doing between callbacks, for changes that the
    // plug-in's own threads make meanwhile.
    std::string main_loop_where_ = "the host's start";
};

Session::Session(const SessionOptions& options) : options_(options), logs_(options.renderer_logs) {}

bool Session::start_host(std::string& error) {
    if (!options_.transcript_path.empty() && !report_.open_transcript(options_.transcript_path)) {
        error = "cannot write the transcript " + options_.transcript_path;
        return false;
    }
    own_threads_.adopt_existing();
    watch_endings(report_.transcript_descriptor(), report_.account_descriptor(), own_threads_);
    exit_handlers::watch();
    const bool streams_watched = streams_.start();

    host_standin::Settings settings;
    settings.host_text = options_.host_text;
    settings.garment_name = options_.garment_name;
    settings.answers.assign(options_.answers.begin(), options_.answers.end());
    settings.export_result = options_.export_result;
    host_standin::reset(settings);
    // Runs under the stand-in's lock: it only queues. The bridge learns of a
    // window before the account names its address, so a page that answers
    // as soon as it reads the address finds the window open.
    host_standin::set_record_listener([this](const Json& record) {
        bridge_.on_record(record);
        report_.record(record);
    });

    children_.start(own_threads_);
    busy_.start(options_.busy_threads, own_threads_);
    if (options_.serve_window) {
        std::string pages = options_.pages_folder;
        if (pages.empty()) {
            pages = std::filesystem::path(options_.plugin_path).parent_path().string();
            if (pages.empty()) pages = ".";
        }
        server_ = std::make_unique<PageServer>(
            bridge_, pages, options_.bridge_first,
            std::chrono::milliseconds(static_cast<long long>(options_.bridge_poll_seconds * 1000)));
        if (!server_->start(own_threads_)) {
            error = "cannot serve the settings page on 127.0.0.1";
            return false;
        }
        report_.set_page_base_url(server_->base_url());
        report_.say("serving pages of " + pages + " at " + server_->base_url() +
                    (file_exists(pages + "/settings.html") ? "" : " (there is no settings.html there)"));
    }
    // Threads that the runtime itself started along with the first ones.
    own_threads_.adopt_existing();
    logs_.skip_existing();
    if (!streams_watched) report_.say("the standard streams cannot be watched: bytes the plug-in writes go uncounted");
    // Everything the host itself holds is there now: the plug-in may change
    // none of it.
    {
        const auto paused = children_.pause();
        host_baseline_ = process_state::take();
    }
    last_state_ = host_baseline_;
    GuestStreams::Written output, errors;
    streams_.take(output, errors);
    state_watched_ = true;
    return true;
}

void Session::check_state(const std::string& where) {
    if (!state_watched_) return;
    process_state::Snapshot now;
    {
        // The fork probe only while the library is there: after the unload
        // a child's exit could reach a SIGCHLD handler that is gone.
        const auto paused = children_.pause();
        now = process_state::take(library_ != nullptr);
    }
    // The page server's connections come and go on threads of their own.
    std::vector<std::string> changes = process_state::differences(host_baseline_, last_state_, now, !server_);
    last_state_ = std::move(now);
    GuestStreams::Written output, errors;
    streams_.take(output, errors);
    for (const auto& [written, name] : {std::pair<const GuestStreams::Written&, const char*>{output, "output"},
                                        std::pair<const GuestStreams::Written&, const char*>{errors, "error"}}) {
        if (written.bytes == 0) continue;
        changes.push_back(std::to_string(written.bytes) + " bytes were written to the host's standard " + name +
                          ", starting " + quoted_text(written.start));
    }
    if (changes.empty()) return;
    host_standin::add_record(
        {{field::observed, observed::state_changed}, {field::where, where}, {field::changes, changes}});
}

// Only a picture of the moment: a job may end between the count in the same record and this list,
// so the two can differ by a few.
Json Session::thread_list() const {
    Json threads = Json::array();
    for (const pid_t id : own_threads_.foreign_thread_ids()) {
        threads.push_back({{field::id, id}, {field::name, process_state::thread_name(id)}});
    }
    return threads;
}

Json Session::child_list() const {
    Json children = Json::array();
    for (const pid_t pid : process_list::own_children()) {
        if (is_zombie(pid)) continue;
        children.push_back({{field::pid, pid}, {field::command_line, process_list::command_line(pid)}});
    }
    return children;
}

long resident_kib() {
    long size = 0, resident = 0;
    std::istringstream statm(process_list::proc_text("/proc/self/statm"));
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long entries_in(const char* folder) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        ++count;
    }
    return count;
}

// Files below folder, at most limit of them counted.
long files_below(const std::string& folder, long limit) {
    std::error_code error;
    long count = 0;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
         !error && entry != end && count < limit; entry.increment(error)) {
        if (!entry->is_directory(error)) ++count;
    }
    return count;
}

Json Session::holdings() {
    // The watcher's look into /proc would count as a descriptor.
    const auto paused = children_.pause();
    const char* home = std::getenv("HOME");
    // Children that run a program of their own (a renderer) are judged when
    // the host quits or unloads; copies of the host that never ran one are
    // held by the plug-in.
    std::size_t programs = 0, forks = 0;
    const std::vector<std::string> own = process_list::command_line(getpid());
    for (const pid_t pid : process_list::own_children()) {
        if (is_zombie(pid)) continue;
        ++(process_list::command_line(pid) == own ? forks : programs);
    }
    // A thread that only waits for a child to end belongs to that child.
    std::size_t threads = 0;
    for (const pid_t id : process_thread_ids()) threads += is_waiting_for_a_child(id) ? 0 : 1;
    return {{field::resident_kib, resident_kib()},
            {field::descriptors, entries_in("/proc/self/fd") - 1},  // less the listing's own
            {field::threads, threads},
            {field::forks, forks},
            {field::programs, programs},
            {field::home_files, home && *home ? files_below(home, 10000) : 0}};
}

bool Session::load_plugin(std::string& error) {
    std::string path = options_.plugin_path;
    if (path.find('/') == std::string::npos) path = "./" + path;  // a file, not a search by name
    library_path_ = path;
    set_plugin_code("loading the library (its static constructors)");
    library_ = macho::plugin_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // a Mach-O file: the runner
    set_plugin_code("");
    if (!library_) {
        const char* reason = macho::plugin_dlerror();
        error = "cannot load the plug-in " + options_.plugin_path + ": " + (reason ? reason : "unknown reason");
        return false;
    }
    check_state("loading the library (its static constructors)");
    macho::plugin_dlerror();
    entry_ = reinterpret_cast<int (*)()>(macho::plugin_dlsym(library_, "TzApiPluginInit"));
    if (!entry_) {
        error = "the plug-in " + options_.plugin_path + " has no TzApiPluginInit";
        return false;
    }
    return true;
}

void Session::stop_host() {
    if (server_) server_->stop();
    children_.stop();
    busy_.stop();
    host_standin::set_record_listener(nullptr);
    // What the plug-in wrote last is passed on before a quit or an _exit;
    // from here on its writes (static destructors at exit) go straight out.
    streams_.stop();
}

int Session::run() {
    std::string error;
    if (!start_host(error) || !load_plugin(error)) {
        stop_host();
        std::fprintf(streams_.errors(), "tessiva-sim: %s\n", error.c_str());
        return EXIT_BAD_USAGE;
    }
    const bool macho = macho::is_macho_plugin(library_path_);
    if (macho) host_standin::add_record({{field::observed, observed::macho_runner}, {field::file, library_path_}});
    report_.say("plug-in: " + options_.plugin_path + (macho ? " (a Mach-O file: loaded by the Mach-O runner)" : ""));
    report_.say("garment id: " + hex(reinterpret_cast<std::uintptr_t>(garment_id)) + ", open garment \"" +
                options_.garment_name + "\"");
    report_.say("host text: " + options_.host_text);
    if (options_.busy_threads > 0) {
        report_.say(std::to_string(options_.busy_threads) + " busy threads burn processor time");
    }

    report_.say("calling TzApiPluginInit");
    const auto entered = Clock::now();
    set_plugin_code(entry::TzApiPluginInit);
    const int result = entry_();
    set_plugin_code("");
    const double seconds = seconds_since(entered);
    host_standin::add_record(
        {{field::entry, entry::TzApiPluginInit}, {field::result, result}, {field::seconds, precise(seconds)}});
    check_state(entry::TzApiPluginInit);
    main_loop_where_ = "the main loop after TzApiPluginInit";
    serve_open_windows();

    for (const auto& action : options_.actions) {
        main_loop_where_ = "the main loop during the action " + action_name(action);
        const bool going_on = run_action(action);
        check_state(main_loop_where_);
        if (!going_on) break;
        serve_open_windows();
    }
    return end_session(refused_ ? EXIT_BAD_USAGE : gave_up_ ? EXIT_GAVE_UP_WAITING : EXIT_SESSION_RAN);
}

int Session::end_session(int status) {
    check_state("the end of the session");
    const int running = own_threads_.foreign_thread_count();
    if (running > 0) report_.say("the session ends with " + jobs_text(running) + " still running");
    report_.say("session ended, exit status " + std::to_string(status));
    stop_host();
    if (running > 0 || exit_handlers_left_) {
        // The plug-in's statics must not be destroyed under its running
        // jobs, nor exit handlers run that are gone (they are named).
        std::fflush(stdout);
        _exit(status);
    }
    return status;
}

// False comes from a refused action and from quit. A wait that gave up returns true, so the
// actions after it still run.
bool Session::run_action(const Action& action) {
    switch (action.kind) {
        case Action::Kind::MENU: return pick_menu(action.text);
        case Action::Kind::GARMENT: change_garment(action.text); return true;
        case Action::Kind::WAIT_JOBS: wait_for_jobs(action.seconds); return true;
        case Action::Kind::IDLE: idle(action.seconds); return true;
        case Action::Kind::WINDOW_READY:
            return raise_on_newest_window("window-ready", TZAPI_HTML_EVENT_PAGE_READY, std::string());
        case Action::Kind::WINDOW_ANSWER:
            return raise_on_newest_window("window-answer", TZAPI_HTML_EVENT_PAGE_MESSAGE, action.text);
        case Action::Kind::UNLOAD: return unload();
        case Action::Kind::QUIT: quit(); return false;
    }
    return true;
}

// Always returns false, so an action can hand it on as its own result. The flag is what run()
// later turns into the exit status.
bool Session::refuse(const std::string& reason) {
    refused_ = true;
    std::fprintf(streams_.errors(), "tessiva-sim: %s\n", reason.c_str());
    return false;
}

// The host's normal quit: exit() on the main thread while the plug-in's jobs
// go on, so the exit handlers and static destructors run under them.
void Session::quit() {
    const int status = gave_up_ ? EXIT_GAVE_UP_WAITING : EXIT_SESSION_RAN;
    check_state("the main loop before the quit");
    const int running = own_threads_.foreign_thread_count();
    host_standin::add_record({{field::observed, observed::quit},
                              {field::exit_status, status},
                              {field::jobs_running, running},
                              {field::threads, thread_list()},
                              {field::children, child_list()}});
    stop_host();
    std::fflush(stdout);
    host_quits("the host's quit (the exit handlers and the static destructors)");
    // Exit handlers left in unloaded code are named already; running them
    // would only end the session in a crash.
    if (exit_handlers_left_) _exit(status);
    std::exit(status);
}

// After an unload: what leads into the library's memory and can be put
// back is put back as the host had it, so that the session goes on.
void put_back_what_was_left(const process_state::Snapshot& loaded, const process_state::Snapshot& now) {
    const auto led_away = [&](const char* what) {
        const auto before = loaded.pointers.find(what);
        const auto owner = loaded.pointer_owners.find(what);
        return before != loaded.pointers.end() && owner != loaded.pointer_owners.end() && !owner->second.empty() &&
               process_state::object_at(before->second).empty();
    };
    if (led_away("the C++ terminate handler (std::set_terminate)")) std::set_terminate(nullptr);
    if (led_away("the main thread's alternate signal stack (sigaltstack)")) restore_signal_stack();
    if (now.unreadable_environment.empty()) return;
    // Entries that cannot be read are taken out of the environment.
    char** kept = environ;
    for (char** entry = environ; *entry; ++entry) {
        if (process_state::is_readable(reinterpret_cast<std::uintptr_t>(*entry))) *kept++ = *entry;
    }
    *kept = nullptr;
}

// dlclose of the plug-in; the host forgets what the plug-in registered and
// the session goes on.
bool Session::unload() {
    if (!library_) return refuse("unload: the plug-in is not loaded");
    check_state("the main loop before the unload");
    const std::vector<TzApiWindowId> closed = host_standin::forget_plugin();
    const auto unloading = Clock::now();
    set_plugin_code("the unload (dlclose and the library's static destructors)");
    const int result = macho::plugin_dlclose(library_);
    set_plugin_code("");
    const double seconds = seconds_since(unloading);
    Json record{{field::observed, observed::unloaded}, {field::result, result}, {field::seconds, precise(seconds)}};
    if (result != 0) {
        const char* reason = macho::plugin_dlerror();
        record[field::error] = reason ? reason : "unknown reason";
    }
    library_ = nullptr;
    entry_ = nullptr;
    // Still there when the library is pinned (RTLD_NODELETE, -z nodelete) or
    // loaded a second time by someone else.
    void* again = macho::plugin_dlopen(library_path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    record[field::still_mapped] = again != nullptr;
    if (again) macho::plugin_dlclose(again);
    record[field::windows_closed] = closed;
    record[field::jobs_running] = own_threads_.foreign_thread_count();
    record[field::threads] = thread_list();
    record[field::children] = child_list();
    host_standin::add_record(std::move(record));
    const process_state::Snapshot loaded = last_state_;
    check_state("the unload (dlclose and the library's static destructors)");
    // What still leads into the library's memory fails the host later; it
    // is named, and what the host can put back it puts back.
    std::vector<std::string> left = process_state::left_in_unmapped_memory(loaded, last_state_);
    const std::vector<std::string> handlers = exit_handlers::in_unmapped_code();
    exit_handlers_left_ = !handlers.empty();
    left.insert(left.end(), handlers.begin(), handlers.end());
    for (const std::string& what : left) {
        host_standin::add_record({{field::observed, observed::left_behind}, {field::what, what}});
    }
    if (!left.empty()) {
        put_back_what_was_left(loaded, last_state_);
        const auto paused = children_.pause();
        last_state_ = process_state::take(false);
    }
    // A handler into code that is gone would end the host at the next such
    // signal: it is named, and the default put back so the session goes on.
    for (const int signal : process_state::handlers_in_unmapped_code(last_state_, true)) {
        host_standin::add_record({{field::observed, observed::handler_left_behind},
                                  {field::signal, process_state::signal_name(signal)},
                                  {field::handler, process_state::describe(last_state_.signals[signal])}});
        last_state_.signals[signal] = process_state::Disposition();
    }
    main_loop_where_ = "the main loop after the unload";
    return true;
}

void Session::run_callback(TzApiCallbackBase* callback, std::int64_t callback_id, const std::string& data, Json record,
                           const std::string& what) {
    record[field::callback_id] = callback_id;
    record[field::garment_id] = reinterpret_cast<std::uintptr_t>(garment_id);
    check_state(main_loop_where_);
    const auto started = Clock::now();
    set_plugin_code(what);
    try {
        record[field::result] = callback->run(garment_id, callback_id, data.c_str());
    } catch (const std::exception& failure) {
        record[field::result] = nullptr;
        record[field::exception] = failure.what();
    } catch (...) {
        record[field::result] = nullptr;
        record[field::exception] = "(not a std::exception)";
    }
    set_plugin_code("");
    record[field::seconds] = precise(seconds_since(started));
    host_standin::add_record(std::move(record));
    check_state(what);
}

bool Session::pick_menu(const std::string& label) {
    const auto commands = host_standin::menu_commands();
    for (const auto& command : commands) {
        if (command.label != label) continue;
        report_.say("picking menu command \"" + label + "\"");
        // The same command again and again in one process: each run is
        // numbered, so that a fault of a later run is named with it.
        const int run_number = ++menu_runs_[label];
        run_callback(command.callback, command.callback_id, std::string(),
                     {{field::run, run::menu}, {field::label, label}, {field::run_number, run_number}},
                     "the menu command " + quoted_text(label) +
                         (run_number > 1 ? " (its run " + std::to_string(run_number) + ")" : std::string()));
        return true;
    }
    Json registered = Json::array();
    std::string listed;
    for (const auto& command : commands) {
        registered.push_back(command.label);
        listed += (listed.empty() ? "" : ", ") +
                  Json(command.label).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    report_.record(
        {{field::observed, observed::menu_not_found}, {field::label, label}, {field::registered, registered}});
    return refuse("menu: no command " + Json(label).dump(-1, ' ', false, Json::error_handler_t::replace) +
                  " is registered (registered: " + (listed.empty() ? std::string("none") : listed) + ")");
}

void Session::change_garment(const std::string& name) {
    host_standin::set_garment_name(name);
    report_.record({{field::observed, observed::garment_changed}, {field::name, name}});
}

void Session::pump(std::chrono::milliseconds wait) {
    // Callbacks run inside this turn, on the thread that called pump(), so a turn lasts as long as
    // they do and wait limits only the waiting for requests.
    deliver_update_requests(host_standin::take_update_requests(wait));
    deliver_page_events();
    if (Clock::now() - last_log_poll_ >= log_poll_interval) {
        logs_.poll(report_);
        // Taken after the poll, so a slow poll is followed by a full interval and not by another
        // poll at once.
        last_log_poll_ = Clock::now();
    }
}

void Session::deliver_update_requests(const std::vector<host_standin::UpdateRequest>& requests) {
    for (const auto& request : requests) {
        // Asked again for each request, because the callback run for the previous one may have
        // registered another.
        TzApiCallbackBase* callback = host_standin::update_session_callback();
        if (!callback) {
            // Without a callback the request is recorded and dropped; it is not kept for a
            // callback registered later.
            report_.record({{field::observed, observed::no_update_session_callback},
                            {field::identifier, request.identifier},
                            {field::callback_id, request.callback_id},
                            {field::data, request.data}});
            continue;
        }
        report_.say("delivering an update-session request on the main thread");
        run_callback(
            callback, request.callback_id, request.data,
            {{field::run, run::update_session}, {field::identifier, request.identifier}, {field::data, request.data}},
            "the update-session callback (callback id " + std::to_string(request.callback_id) + ")");
    }
}

void Session::deliver_page_events() {
    // Events are checked one by one as they are raised, since the callback for one may close the
    // window that the next one is for.
    for (const auto& event : bridge_.take_page_events()) {
        raise_window_event(event.window_id, event.event_kind, event.text, page_source);
    }
}

// Runs the callback for one window event or records why it was dropped. The source is either
// page_source or the name of an action, and is used for the account only.
void Session::raise_window_event(TzApiWindowId window_id, int event_kind, const std::string& text, const char* source) {
    const auto drop = [&](const char* reason) {
        report_.record({{field::observed, observed::page_event_dropped},
                        {field::source, source},
                        {field::window_id, window_id},
                        {field::event_kind, event_kind},
                        {field::data, text},
                        {field::reason, reason}});
    };
    for (const auto& window : host_standin::windows()) {
        if (window.id != window_id) continue;
        // Points into the list that the loop walks through, so it is used before the loop is left.
        const host_standin::WindowEvent* registered = nullptr;
        for (const auto& [kind, registration] : window.events) {
            if (kind == event_kind) registered = &registration;  // the latest registration counts
        }
        // A closed window is named as the reason even if nothing was registered either.
        const char* reason = !window.open  ? "the window is closed"
                             : !registered ? "the plug-in registered nothing for this event"
                                           : nullptr;
        if (reason) {
            drop(reason);
            return;
        }
        // source is a plain character pointer, so it is made a string to compare the text and not
        // the address.
        report_.say(std::string("raising window ") + std::to_string(window_id) + " event kind " +
                    std::to_string(event_kind) + " for " +
                    (std::string(source) == page_source ? std::string("the page")
                                                        : std::string("the action ") + source));
        run_callback(registered->callback, registered->callback_id, text,
                     {{field::run, run::window_event},
                      {field::window_id, window_id},
                      {field::event_kind, event_kind},
                      {field::data, text}},
                     "the window " + std::to_string(window_id) + " event of kind " + std::to_string(event_kind));
        return;
    }
    drop("there is no such window");
}

// Goes through the list from its end: with windows 1, 2 and 3 listed and 3 closed, the event goes
// to 2. It returns true once an open window is found, even if the event is then dropped because
// nothing was registered for it.
bool Session::raise_on_newest_window(const char* action, int event_kind, const std::string& text) {
    const auto windows = host_standin::windows();
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        if (!window->open) continue;
        raise_window_event(window->id, event_kind, text, action);
        return true;
    }
    // An empty list and a list of closed windows get different words, since the first may mean
    // that the plug-in never got as far as opening one.
    const std::string reason = windows.empty() ? "the plug-in opened no window" : "no window is open";
    report_.record({{field::observed, observed::no_window}, {field::action, action}, {field::reason, reason}});
    return refuse(std::string(action) + ": " + reason);
}

void Session::wait_for_jobs(double seconds) {
    report_.say("waiting for the background jobs (at most " + Json(seconds).dump() + " s)");
    const auto start = Clock::now();
    auto next_progress = start + std::chrono::seconds(1);
    int running = own_threads_.foreign_thread_count();
    while (running > 0 && seconds_since(start) < seconds) {
        pump(main_loop_turn);
        running = own_threads_.foreign_thread_count();
        if (running > 0 && Clock::now() >= next_progress) {
            report_.say("waiting: " + std::to_string(static_cast<int>(seconds_since(start))) + " s, " +
                        jobs_text(running) + " running");
            next_progress += std::chrono::seconds(1);
        }
    }
    // Requests that the jobs made just before they ended.
    pump(std::chrono::milliseconds(0));
    logs_.poll(report_, true);
    if (running == 0) {
        // What the process holds once the jobs are done: what runs of
        // commands leave behind shows as growth from one wait to the next.
        report_.record({{field::observed, observed::jobs_ended},
                        {field::seconds, rounded(seconds_since(start))},
                        {field::holdings, holdings()}});
    } else {
        gave_up_ = true;
        report_.record({{field::observed, observed::wait_gave_up},
                        {field::seconds, seconds},
                        {field::jobs_running, running},
                        {field::threads, thread_list()}});
    }
    report_files();
}

// The main loop with nothing to wait for: requests, page events and logs
// go on, like a host whose user does nothing for a while.
void Session::idle(double seconds) {
    report_.say("idling for " + Json(seconds).dump() + " s");
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) pump(main_loop_turn);
}

void Session::report_files() {
    // Works on a copy, since record() takes the lock that guards the list. The list is not
    // emptied, so a second wait-jobs reports the earlier files again and shows which have gone
    // since.
    for (const auto& path : report_.files_seen()) {
        report_.record(
            {{field::observed, observed::export_file}, {field::path, path}, {field::exists, file_exists(path)}});
    }
}

void Session::serve_open_windows() {
    if (!server_) return;
    TzApiWindowId window_id = 0;
    // Goes on while the bridge has an open window, including one that a callback opened during
    // serving. The second test stops the loop at a window already given up, which stays open and
    // would otherwise use up the full time after each action.
    while (bridge_.open_window(window_id) && !(serving_given_up_ && window_id == window_given_up_)) {
        serve_window(window_id);
    }
}

void Session::serve_window(TzApiWindowId window_id) {
    report_.say("serving window " + std::to_string(window_id) + " until the plug-in closes it (at most " +
                Json(options_.serve_seconds).dump() + " s)");
    const auto start = Clock::now();
    // The window gets closed by a callback that runs inside pump(), so the test belongs between
    // turns.
    while (bridge_.is_open(window_id)) {
        // Tested before the turn, so a limit of 0 gives up at once without delivering anything.
        if (seconds_since(start) >= options_.serve_seconds) {
            gave_up_ = true;
            serving_given_up_ = true;
            window_given_up_ = window_id;
            report_.record({{field::observed, observed::serve_gave_up},
                            {field::window_id, window_id},
                            {field::seconds, options_.serve_seconds}});
            return;
        }
        pump(main_loop_turn);
    }
    report_.say("window " + std::to_string(window_id) + " is no longer served");
}

}  // namespace

// Reads the words from left to right, each action taking its own argument. On an error it returns
// false with the text set, and actions holds what was read before that point.
bool parse_actions(const std::vector<std::string>& words, std::vector<Action>& actions, std::string& error) {
    actions.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool has_argument = i + 1 < words.size();
        // The 60 seconds are the limit of a wait-jobs without a number. The kind is only a start
        // value, which each accepted word replaces.
        Action action{Action::Kind::MENU, {}, 60};
        if (word == "menu" || word == "garment" || word == "window-answer") {
            if (!has_argument) {
                error = "the action " + word + " needs " +
                        (word == "menu"      ? "a label"
                         : word == "garment" ? "a name"
                                             : "a text");
                return false;
            }
            action.kind = word == "menu"      ? Action::Kind::MENU
                          : word == "garment" ? Action::Kind::GARMENT
                                              : Action::Kind::WINDOW_ANSWER;
            // The next word is taken whatever it says, so "menu quit" picks the command labelled
            // quit. The increment keeps it from being read as an action.
            action.text = words[++i];
        } else if (word == "wait-jobs") {
            action.kind = Action::Kind::WAIT_JOBS;
            // The number is optional, and a word that is none is left for the next round:
            // "wait-jobs 5" waits at most 5 s, while "wait-jobs unload" keeps 60 and then unloads.
            if (has_argument && read_seconds(words[i + 1], action.seconds)) ++i;
        } else if (word == "idle") {
            action.kind = Action::Kind::IDLE;
            if (!has_argument || !read_seconds(words[i + 1], action.seconds)) {
                error = "the action idle needs a number of seconds";
                return false;
            }
            ++i;
        } else if (word == "window-ready") {
            action.kind = Action::Kind::WINDOW_READY;
        } else if (word == "unload") {
            action.kind = Action::Kind::UNLOAD;
        } else if (word == "quit") {
            action.kind = Action::Kind::QUIT;
            // Refused while reading, because quit ends the process and later actions could not
            // run.
            if (has_argument) {
                error = "nothing can follow quit (\"" + words[i + 1] + "\" does)";
                return false;
            }
        } else {
            error = "unknown action \"" + word +
                    "\" (actions: menu LABEL, garment NAME, wait-jobs [SECONDS], "
                    "idle SECONDS, window-ready, window-answer TEXT, unload, quit)";
            return false;
        }
        actions.push_back(action);
    }
    return true;
}

// The options are borrowed for the whole run. Do not count on a return: quit, or jobs still
// running at the end, finish the process from inside run().
int run_session(const SessionOptions& options) {
    Session session(options);
    return session.run();
}

}  // namespace tessiva_sim
