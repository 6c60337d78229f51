// The host stand-in: every host function the plug-in calls, each recorded.
#include "devkit/host/host_standin.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "devkit/host/sim_records.h"

using namespace sim_records;

namespace host_standin {
namespace {

// A text as TzApiStringGet gives it: a copy in pages of its own, so that
// after the release the pages can be made unreadable and a later read is a
// fault that names the handle instead of a read of freed memory.
struct ServedText {
    // Null when the mapping failed, which callers test before using the copy. The struct has no
    // destructor: the pages belong to the served list of their handle, then to a quarantine slot,
    // and are unmapped only when that slot is reused.
    void* base = nullptr;
    std::size_t size = 0;
};

// The released texts kept unreadable, the newest last; an older one is
// unmapped when its place is needed. Read by a signal handler: plain
// atomics, no lock.
constexpr std::size_t quarantined_texts = 1024;
// A start of 0 marks a slot as empty or being rewritten, so a reader tests start before it uses
// end or number. The range is half-open: end is the first address after the pages.
struct Quarantined {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::uint64_t> number{0};
};
Quarantined quarantine[quarantined_texts];
// Counts every copy ever quarantined, not the slot in use; the slot is this count modulo the size
// of the array.
std::atomic<std::size_t> next_quarantined{0};

// Gives a copy of the text with its closing null byte in freshly mapped pages, or an empty
// ServedText when no pages can be had.
ServedText serve(const std::string& text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    ServedText served;
    // Rounds the text and its null byte up to whole pages, since protection works by the page.
    // With pages of 4096 bytes, a text of 4095 bytes takes one page and a text of 4096 bytes takes
    // two, because of the null byte.
    served.size = (text.size() + 1 + page - 1) / page * page;
    void* base = mmap(nullptr, served.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return ServedText();
    std::memcpy(base, text.c_str(), text.size() + 1);
    // Read-only from here on, so a plug-in that writes through the const pointer faults at the
    // write. This must follow the memcpy.
    mprotect(base, served.size, PROT_READ);
    served.base = base;
    return served;
}

// The pages stay reserved but hold nothing and cannot be read.
void put_in_quarantine(std::uint64_t number, const ServedText& served) {
    mprotect(served.base, served.size, PROT_NONE);
    madvise(served.base, served.size, MADV_DONTNEED);
    // The fetch_add gives each caller an index of its own. The 1025th copy gets index 1024, which
    // is slot 0 again, and so displaces the oldest one.
    Quarantined& slot = quarantine[next_quarantined.fetch_add(1) % quarantined_texts];
    // Start is cleared before the old pages are unmapped: once unmapped, their addresses may be
    // given to some other mapping, and a fault there must not be blamed on the old handle.
    const std::uintptr_t old_start = slot.start.exchange(0);
    const std::uintptr_t old_end = slot.end.load();
    if (old_start != 0) munmap(reinterpret_cast<void*>(old_start), old_end - old_start);
    slot.number.store(number);
    slot.end.store(reinterpret_cast<std::uintptr_t>(served.base) + served.size);
    // Stored last, as it makes the slot visible to released_text_at; set earlier, it could be
    // matched against the end or number of the previous text.
    slot.start.store(reinterpret_cast<std::uintptr_t>(served.base));
}

struct State {
    std::mutex mutex;
    std::condition_variable requests_arrived;
    Settings settings;
    // The thread that first reaches state() counts as the main one until reset names another.
    std::thread::id main_thread = std::this_thread::get_id();
    std::vector<Json> records;
    std::function<void(const Json&)> listener;
    std::vector<MenuCommand> menu_commands;
    TzApiCallbackBase* update_session_callback = nullptr;
    std::vector<UpdateRequest> pending_requests;
    std::vector<HtmlWindow> windows;
    // Live string handles by number; numbers are never given twice, so a
    // number below next_handle_number that is not here was released.
    std::map<std::uint64_t, std::string> handles;
    // Starts at 1, so that 0 can mean "no handle" in live_handle and released_text_at. A reset
    // does not turn it back.
    std::uint64_t next_handle_number = 1;
    // The copies of live handles' texts that TzApiStringGet gave out.
    std::map<std::uint64_t, std::vector<ServedText>> served;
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
    // A caller of add_record may set the member itself; otherwise it tells whether the appending
    // thread is the main one.
    if (!record.contains(field::main_thread)) record[field::main_thread] = std::this_thread::get_id() == s.main_thread;
    s.records.push_back(record);
    // The listener runs with the mutex held, and the mutex is not recursive: besides the host
    // functions, it must not call records(), add_record() or anything else that takes the lock.
    if (s.listener) s.listener(s.records.back());
}

// Gives null for an unknown id. The pointer leads into the vector, so it holds only under the lock
// and until a window is added or the list is cleared.
HtmlWindow* find_window(State& s, TzApiWindowId id) {
    for (auto& window : s.windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

// Writes the placeholder that stands for the exported FBX file: it names the
// garment, which is all the renderer stand-in needs to know.
int write_placeholder_export(const std::string& options, const std::string& garment_name) {
    // With exceptions switched off, a malformed text gives a discarded value, which the next check
    // turns into an error result. That check also has to come before parsed["path"], since a const
    // object may not be indexed by a key it lacks.
    const Json parsed = Json::parse(options, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string()) {
        return -3;  // PARAMS INVALID
    }
    std::ofstream file(parsed["path"].get<std::string>(), std::ios::binary | std::ios::trunc);
    // A name that is not UTF-8 gets replacement characters rather than an
    // exception inside a host function.
    file << Json{{"format", "tessiva-standin-export"}, {"garment", garment_name}}.dump(-1, ' ', false,
                                                                                       Json::error_handler_t::replace)
         << '\n';
    // Closed before the stream is tested, so that a failure to write out the buffered text counts
    // too, and not only a failure to open the file.
    file.close();
    return file ? 0 : -2;  // INTERNAL ERROR when the file cannot be written
}

}  // namespace

std::string default_host_text(const std::string& version) {
    return "{\"application\":\"Tessiva\",\"version\":\"" + version +
           "\",\"build\":\"standin\",\"platform\":\"devkit\"}";
}

// String handles, their served texts, the next handle number and the listener outlive a reset. A
// handle made before it therefore stays live and still counts in open_string_handles.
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

// Gives a copy, so the caller can go through it without the lock while other threads add records.
std::vector<Json> records() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.records;
}

// Takes effect with the next record; those already appended are not replayed. An empty function
// ends the listening.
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

// The lock is given up while waiting, so other threads can post requests meanwhile. The predicate
// returns at once if some are already pending and ignores spurious wake-ups. After a timeout the
// result is empty.
std::vector<UpdateRequest> take_update_requests(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.requests_arrived.wait_for(lock, timeout, [&] { return !s.pending_requests.empty(); });
    std::vector<UpdateRequest> taken;
    // The swap empties the pending list in the same locked step that takes it, so each request is
    // handed out once and in the order of arrival.
    taken.swap(s.pending_requests);
    return taken;
}

std::vector<HtmlWindow> windows() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.windows;
}

// The windows stay in the list, marked as closed, so their messages can still be read and their
// ids are not given again before a reset. Only those open until now are reported; a second call in
// a row gives an empty list.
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

// Searches all the slots without taking the lock, because the faulting thread may be the one that
// holds it. Any address inside the pages matches, not only the start of the text. Since handle
// numbers start at 1, a result of 0 cannot be confused with a handle.
std::uint64_t released_text_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const Quarantined& slot : quarantine) {
        const std::uintptr_t start = slot.start.load();
        if (start != 0 && at >= start && at < slot.end.load()) return slot.number.load();
    }
    return 0;
}

// Counts the live handles of the whole process, including any created before the last reset.
int open_string_handles() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.handles.size());
}

}  // namespace host_standin

namespace host_standin {
namespace {

// Results of a call that the host does not carry out.
constexpr int RESULT_UNDEFINED = -1;       // a main-thread function called on another thread
constexpr int RESULT_PARAMS_INVALID = -3;  // a null text, or a handle that is not live

// Handles are numbers dressed as addresses: opaque to the plug-in and never
// given twice, so that a released or made-up handle is told apart from a
// live one instead of being followed.
constexpr std::uintptr_t handle_base = 0x7a5e00000000;
// Gaps between handles let live_handle reject an address that is merely near one. Number 3 becomes
// 0x7a5e00000030, while 0x7a5e00000038 is no handle.
constexpr std::uintptr_t handle_stride = 16;

TzApiString handle_of(std::uint64_t number) {
    return reinterpret_cast<TzApiString>(handle_base + static_cast<std::uintptr_t>(number) * handle_stride);
}

std::string hex_text(std::uintptr_t value) {
    // Room for "0x", the 16 digits of a 64-bit value and the null byte, 19 in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The lock and the checks of one host function: each failed check records
// what the plug-in did wrong and the function gives its error result.
class Call {
public:
    explicit Call(const char* name) : state_(state()), lock_(state_.mutex), name_(name) {}

    State& state_of() { return state_; }
    void record(Json record) { append(state_, std::move(record)); }

    // This record takes the place of the usual one: a function whose check fails returns its error
    // without recording a normal call. The record has no result member.
    void misbehaviour(const std::string& what) {
        append(state_, {{field::observed, observed::misbehaviour}, {field::call, name_}, {field::what, what}});
    }
    // Made before the other checks in the functions that use it, so a call on the wrong thread is
    // reported as that alone, whatever its arguments are.
    bool on_main_thread() {
        if (std::this_thread::get_id() == state_.main_thread) return true;
        misbehaviour(std::string(name_) + " was called off the host's main thread; it may run only there");
        return false;
    }
    bool has_text(const char* text, const char* argument) {
        if (text != nullptr) return true;
        misbehaviour(std::string("the ") + argument + " given to " + name_ + " is a null pointer");
        return false;
    }
    bool has_callback(const TzApiCallbackBase* callback) {
        if (callback != nullptr) return true;
        misbehaviour(std::string("the callback object given to ") + name_ + " is a null pointer");
        return false;
    }
    // The live handle's number, or 0 with a record of what the handle is.
    std::uint64_t live_handle(TzApiString handle, bool releasing = false) {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        // Reverses handle_of. Values below the base, a null pointer among them, and values off the
        // stride give 0. For 0x7a5e00000020 the difference is 0x20, and divided by 16 it gives
        // number 2.
        const std::uint64_t number = value >= handle_base && (value - handle_base) % handle_stride == 0
                                         ? (value - handle_base) / handle_stride
                                         : 0;
        // Numbers are given in rising order, so one below the next number was certainly issued; if
        // it is missing from the map, it was released. A number not yet issued falls through to
        // the report of a made-up handle.
        if (number > 0 && number < state_.next_handle_number) {
            if (state_.handles.count(number) != 0) return number;
            misbehaviour("host string #" + std::to_string(number) +
                         (releasing ? " was released twice" : " was used after its release") + " (" + name_ + ")");
            return 0;
        }
        misbehaviour(std::string(name_) + " got " + (handle ? hex_text(value) : std::string("a null pointer")) +
                     ", which is no host string handle");
        return 0;
    }

private:
    State& state_;
    std::unique_lock<std::mutex> lock_;
    const char* name_;
};

// Called when the stand-in itself failed inside a host function: the
// plug-in gets the error result, the transcript says why.
void note_host_error(const char* name, const char* what) noexcept {
    // Reached from the handlers in guarded, after the failed body's Call has been destroyed and
    // its lock given up, so locking again cannot block on itself. Recording may fail as well, for
    // example for want of memory; that is swallowed, because an exception leaving a noexcept
    // function ends the process.
    try {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        append(s, {{field::observed, observed::host_error}, {field::call, name}, {field::what, what}});
    } catch (...) {
    }
}

// Runs a host function's body; no exception leaves it.
template <typename Result, typename Body>
Result guarded(const char* name, Result failure, Body&& body) noexcept {
    // The body's locals are destroyed before a handler below runs. A Call must therefore be made
    // inside the body, not around guarded, or note_host_error would wait for a lock that its own
    // thread holds.
    try {
        return body();
    } catch (const std::exception& error) {
        note_host_error(name, error.what());
    } catch (...) {
        note_host_error(name, "an exception that is not a std::exception");
    }
    return failure;
}

// A main-thread function that only takes a text and records it under key.
int take_text(const char* name, const char* key, const char* argument, const char* text) noexcept {
    // The lambda's returns must all have the type int, like the failure value, for guarded to
    // deduce one result type.
    return guarded(name, RESULT_PARAMS_INVALID, [&] {
        Call call(name);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_text(text, argument)) return RESULT_PARAMS_INVALID;
        call.record({{field::call, name}, {key, text}, {field::result, 0}});
        return 0;
    });
}

}  // namespace
}  // namespace host_standin

using host_standin::Call;
using host_standin::guarded;
using host_standin::Json;
using host_standin::RESULT_PARAMS_INVALID;
using host_standin::RESULT_UNDEFINED;

extern "C" {

// A new handle holds an empty text; TzApiHostApplicationGet and TzApiGarmentNameGet fill it later.
// Each call gives a new number, and a failure gives a null handle.
TzApiString TzApiStringCreate() noexcept {
    return guarded(host_call::TzApiStringCreate, TzApiString{nullptr}, [] {
        Call call(host_call::TzApiStringCreate);
        if (!call.on_main_thread()) return TzApiString{nullptr};
        auto& s = call.state_of();
        const std::uint64_t number = s.next_handle_number++;
        s.handles.emplace(number, std::string());
        call.record({{field::call, host_call::TzApiStringCreate}, {field::handle, number}});
        return host_standin::handle_of(number);
    });
}

// An error gives an empty text and not a null pointer, so a caller can read the result either way;
// the record tells what was wrong.
const char* TzApiStringGet(TzApiString handle) noexcept {
    static const char nothing[] = "";
    return guarded(host_call::TzApiStringGet, nothing, [&]() -> const char* {
        Call call(host_call::TzApiStringGet);
        if (!call.on_main_thread()) return nothing;
        const std::uint64_t number = call.live_handle(handle);
        if (number == 0) return nothing;
        const std::string& text = call.state_of().handles[number];
        call.record({{field::call, host_call::TzApiStringGet}, {field::handle, number}, {field::result, text}});
        auto& copies = call.state_of().served[number];
        // A repeated call on an unchanged text gives the same pointer again. When a host function
        // has changed the text since, a new copy is added and the older ones stay readable until
        // the release, so pointers given out earlier keep their old content.
        if (copies.empty() || std::strcmp(static_cast<const char*>(copies.back().base), text.c_str()) != 0) {
            const host_standin::ServedText copy = host_standin::serve(text);
            // Without pages for a copy, the plug-in gets the text of the map entry itself; such a
            // text is not quarantined at the release.
            if (copy.base == nullptr) return text.c_str();
            copies.push_back(copy);
        }
        return static_cast<const char*>(copies.back().base);
    });
}

void TzApiStringRelease(TzApiString handle) noexcept {
    // guarded needs a result type, so the body gives an int that is thrown away.
    guarded(host_call::TzApiStringRelease, 0, [&] {
        Call call(host_call::TzApiStringRelease);
        if (!call.on_main_thread()) return 0;
        // The flag only changes the wording of the report: a dead handle is said to be released
        // twice, not used after its release.
        const std::uint64_t number = call.live_handle(handle, true);
        if (number == 0) return 0;
        call.record({{field::call, host_call::TzApiStringRelease}, {field::handle, number}});
        call.state_of().handles.erase(number);
        auto& served = call.state_of().served;
        if (const auto copies = served.find(number); copies != served.end()) {
            // Every copy is quarantined, not just the newest, because the plug-in may have kept a
            // pointer to any of them. A handle whose text changed between two reads takes two
            // slots.
            for (const auto& copy : copies->second) host_standin::put_in_quarantine(number, copy);
            // This drops only the list; the pages now belong to the quarantine.
            served.erase(copies);
        }
        return 0;
    });
}

int TzApiHostApplicationGet(TzApiString handle) noexcept {
    return guarded(host_call::TzApiHostApplicationGet, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiHostApplicationGet);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        const std::uint64_t number = call.live_handle(handle);
        if (number == 0) return RESULT_PARAMS_INVALID;
        auto& s = call.state_of();
        // Replaces whatever the handle held. The plug-in sees the new text at its next
        // TzApiStringGet, which is also the call that records it.
        s.handles[number] = s.settings.host_text;
        call.record({{field::call, host_call::TzApiHostApplicationGet}, {field::handle, number}, {field::result, 0}});
        return 0;
    });
}

int TzApiIdentifierSet(const char* identifier) noexcept {
    return host_standin::take_text(host_call::TzApiIdentifierSet, field::identifier, "identifier", identifier);
}

int TzApiPluginNameSet(const char* name) noexcept {
    return host_standin::take_text(host_call::TzApiPluginNameSet, field::name, "name", name);
}

int TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id) noexcept {
    return guarded(host_call::TzApiMenuFunctionAdd, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiMenuFunctionAdd);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        // The second check is skipped when the first one fails, so a call with both arguments null
        // leaves one report, about the label.
        if (!call.has_text(label, "label") || !call.has_callback(callback)) return RESULT_PARAMS_INVALID;
        call.state_of().menu_commands.push_back({label, callback, callback_id});
        call.record({{field::call, host_call::TzApiMenuFunctionAdd},
                     {field::label, label},
                     {field::callback, host_standin::address_of(callback)},
                     {field::callback_id, callback_id},
                     {field::result, 0}});
        return 0;
    });
}

int TzApiMenuFunctionReloadAdd() noexcept {
    return guarded(host_call::TzApiMenuFunctionReloadAdd, RESULT_UNDEFINED, [] {
        Call call(host_call::TzApiMenuFunctionReloadAdd);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        call.record({{field::call, host_call::TzApiMenuFunctionReloadAdd}, {field::result, 0}});
        return 0;
    });
}

int TzApiGarmentNameGet(TzApiGarmentId garment_id, TzApiString handle) noexcept {
    return guarded(host_call::TzApiGarmentNameGet, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiGarmentNameGet);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        const std::uint64_t number = call.live_handle(handle);
        if (number == 0) return RESULT_PARAMS_INVALID;
        auto& s = call.state_of();
        // Takes the name as it is at this moment; a later set_garment_name does not change a
        // handle filled before.
        s.handles[number] = s.settings.garment_name;
        call.record({{field::call, host_call::TzApiGarmentNameGet},
                     {field::garment_id, host_standin::address_of(garment_id)},
                     {field::handle, number},
                     {field::name, s.settings.garment_name},
                     {field::result, 0}});
        return 0;
    });
}

int TzApiRenderExport3DObject(TzApiGarmentId garment_id, const char* options) noexcept {
    return guarded(host_call::TzApiRenderExport3DObject, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiRenderExport3DObject);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_text(options, "options text")) return RESULT_PARAMS_INVALID;
        auto& s = call.state_of();
        // A configured result other than 0 is returned as it is and no file is written. With 0 the
        // placeholder is attempted, and the call can still fail: -3 for options without a path
        // text, -2 for a file that cannot be written.
        int result = s.settings.export_result;
        if (result == 0) result = host_standin::write_placeholder_export(options, s.settings.garment_name);
        call.record({{field::call, host_call::TzApiRenderExport3DObject},
                     {field::garment_id, host_standin::address_of(garment_id)},
                     {field::options, options},
                     {field::result, result}});
        return result;
    });
}

int TzApiUpdateSessionFunctionSet_v2(TzApiCallbackBase* callback) noexcept {
    // There is a single registration: a new callback replaces the one before it.
    return guarded(host_call::TzApiUpdateSessionFunctionSet_v2, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiUpdateSessionFunctionSet_v2);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        // A null callback takes the registration back.
        call.state_of().update_session_callback = callback;
        call.record({{field::call, host_call::TzApiUpdateSessionFunctionSet_v2},
                     {field::callback, host_standin::address_of(callback)},
                     {field::result, 0}});
        return 0;
    });
}

// The one host function here with no main-thread check, so background threads may call it. It runs
// nothing itself: the request waits in the queue until take_update_requests collects it.
int TzApiUpdateSessionFunctionRequest_v2(const char* identifier, std::int64_t callback_id, const char* data) noexcept {
    return guarded(host_call::TzApiUpdateSessionFunctionRequest_v2, RESULT_PARAMS_INVALID, [&] {
        // Notified under the lock: whoever takes the request afterwards knows
        // that the calling thread is done with the condition variable, so a
        // detached caller cannot still touch it while the host shuts down.
        Call call(host_call::TzApiUpdateSessionFunctionRequest_v2);
        if (!call.has_text(identifier, "identifier") || !call.has_text(data, "data text")) return RESULT_PARAMS_INVALID;
        auto& s = call.state_of();
        // Identifier and data are copied into strings, so the caller may free its texts once this
        // returns.
        s.pending_requests.push_back({identifier, callback_id, data});
        call.record({{field::call, host_call::TzApiUpdateSessionFunctionRequest_v2},
                     {field::identifier, identifier},
                     {field::callback_id, callback_id},
                     {field::data, data},
                     {field::result, 0}});
        s.requests_arrived.notify_all();
        return 0;
    });
}

int TzApiWndMessageBox(const char* text, int style, int* answer) noexcept {
    return guarded(host_call::TzApiWndMessageBox, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiWndMessageBox);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_text(text, "text")) return RESULT_PARAMS_INVALID;
        auto& s = call.state_of();
        // The answer when none is configured or all are used up. With answers {2, 3}, three
        // message boxes in a row give 2, 3 and 1.
        int given = 1;
        if (!s.settings.answers.empty()) {
            given = s.settings.answers.front();
            s.settings.answers.pop_front();
        }
        // The plug-in may pass null when it does not want the answer; one is taken from the list
        // and recorded all the same.
        if (answer) *answer = given;
        call.record({{field::call, host_call::TzApiWndMessageBox},
                     {field::text, text},
                     {field::style, style},
                     {field::answer, given},
                     {field::result, 0}});
        return 0;
    });
}

int TzApiWndHTMLCreateUrl(const char* page, const char* title, const char* options, TzApiIntPair size,
                          TzApiIntPair minimum_size, TzApiWindowId* window_id) noexcept {
    return guarded(host_call::TzApiWndHTMLCreateUrl, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiWndHTMLCreateUrl);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_text(page, "page address") || !call.has_text(title, "title") ||
            !call.has_text(options, "options text")) {
            return RESULT_PARAMS_INVALID;
        }
        auto& s = call.state_of();
        host_standin::HtmlWindow window;
        // Ids run from 1 without gaps, as closed windows stay in the list: with two windows made
        // and one of them closed, the next is 3. Removing entries from the list would give an id
        // out twice.
        window.id = s.windows.size() + 1;
        window.page = page;
        window.title = title;
        window.options = options;
        window.size = size;
        window.minimum_size = minimum_size;
        s.windows.push_back(window);
        if (window_id) *window_id = window.id;
        call.record({{field::call, host_call::TzApiWndHTMLCreateUrl},
                     {field::page, page},
                     {field::title, title},
                     {field::options, options},
                     {field::size, {size.first, size.second}},
                     {field::minimum_size, {minimum_size.first, minimum_size.second}},
                     {field::window_id, window.id},
                     {field::result, 0}});
        return 0;
    });
}

int TzApiWndHTMLEventRegister(TzApiWindowId window_id, int event_kind, TzApiCallbackBase* callback,
                              std::int64_t callback_id) noexcept {
    return guarded(host_call::TzApiWndHTMLEventRegister, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiWndHTMLEventRegister);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_callback(callback)) return RESULT_PARAMS_INVALID;
        // Stays -1 when no window has this id. That outcome goes into the normal call record with
        // its result, not into a misbehaviour report.
        int result = -1;
        if (auto* window = host_standin::find_window(call.state_of(), window_id)) {
            // Registrations add up: a second one for the same kind of event is kept beside the
            // first.
            window->events.push_back({event_kind, {callback, callback_id}});
            result = 0;
        }
        call.record({{field::call, host_call::TzApiWndHTMLEventRegister},
                     {field::window_id, window_id},
                     {field::event_kind, event_kind},
                     {field::callback, host_standin::address_of(callback)},
                     {field::callback_id, callback_id},
                     {field::result, result}});
        return result;
    });
}

int TzApiWndHTMLMessageSend(TzApiWindowId window_id, const char* text) noexcept {
    return guarded(host_call::TzApiWndHTMLMessageSend, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiWndHTMLMessageSend);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        if (!call.has_text(text, "text")) return RESULT_PARAMS_INVALID;
        int result = -1;
        // A closed window is treated like an unknown one, so a message sent after the close is
        // recorded with result -1 and not added to the window's messages.
        if (auto* window = host_standin::find_window(call.state_of(), window_id); window && window->open) {
            window->messages.push_back(text);
            result = 0;
        }
        call.record({{field::call, host_call::TzApiWndHTMLMessageSend},
                     {field::window_id, window_id},
                     {field::text, text},
                     {field::result, result}});
        return result;
    });
}

int TzApiWndHTMLClose(TzApiWindowId window_id) noexcept {
    return guarded(host_call::TzApiWndHTMLClose, RESULT_PARAMS_INVALID, [&] {
        Call call(host_call::TzApiWndHTMLClose);
        if (!call.on_main_thread()) return RESULT_UNDEFINED;
        int result = -1;
        if (auto* window = host_standin::find_window(call.state_of(), window_id); window && window->open) {
            // Only the flag changes: the entry keeps its registrations and messages, and no event
            // is raised here. Closing the window a second time gives -1.
            window->open = false;
            result = 0;
        }
        call.record(
            {{field::call, host_call::TzApiWndHTMLClose}, {field::window_id, window_id}, {field::result, result}});
        return result;
    });
}

}  // extern "C"
