#include "devkit/host/sim_ending.h"

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/host_standin.h"
#include "devkit/host/process_state.h"
#include "devkit/host/sim_report.h"

namespace tessiva_sim {
namespace {

// What a signal handler may use: fixed buffers and plain stores, set up
// before the plug-in runs.
std::atomic<int> transcript_descriptor{-1};
std::atomic<int> account_descriptor{-1};
std::atomic<bool> watching{false};
std::atomic<bool> quitting{false};
const OwnThreads* own_threads_watched = nullptr;
pid_t main_thread = 0;
pid_t host_process = 0;  // a child that the plug-in forked is not the host

// The plug-in code the main thread runs: two buffers, the one in use named
// by an index, so that a handler never reads a text while it is written.
constexpr std::size_t where_size = 1024;
char where_json[2][where_size];  // a JSON string, quotes and all
char where_words[2][where_size];
std::atomic<int> where_in_use{-1};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction before_us[65];
char signal_stack[1 << 16];

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A line built without allocating.
class Line {
public:
    Line& operator<<(const char* text) {
        while (*text && length_ + 1 < sizeof bytes_) bytes_[length_++] = *text++;
        bytes_[length_] = '\0';
        return *this;
    }
    Line& number(long long value) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long long rest = negative ? 0ull - static_cast<unsigned long long>(value) : value;
        do {
            digits[count++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (negative) *this << "-";
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            *this << digit;
        }
        return *this;
    }
    Line& hex(std::uintptr_t value) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % 16];
            value /= 16;
        } while (value != 0);
        *this << "0x";
        while (count > 0) {
            const char digit[2] = {digits[--count], '\0'};
            *this << digit;
        }
        return *this;
    }
    const char* text() const { return bytes_; }
    std::size_t size() const { return length_; }

private:
    char bytes_[4096] = {};
    std::size_t length_ = 0;
};

// Where the ending came from, as a JSON string and as words: the plug-in
// code on the main thread, or the thread that is not the host's.
void add_where(Line& json, Line& words) {
    const pid_t thread = thread_id();
    const int in_use = where_in_use.load();
    if (thread == main_thread && in_use >= 0) {
        json << where_json[in_use];
        words << " in " << where_words[in_use];
    } else if (thread == main_thread) {
        json << "\"the host's main loop\"";
        words << " in the host's main loop";
    } else {
        json << "\"a thread of the plug-in (";
        json.number(thread) << ")\"";
        words << " on a thread of the plug-in (";
        words.number(thread) << ")";
    }
}

void write_record(const Line& json, const Line& words) {
    const int transcript = transcript_descriptor.load();
    if (transcript >= 0) write_fully(transcript, json.text(), json.size());
    const int account = account_descriptor.load();
    if (account >= 0) write_fully(account, words.text(), words.size());
}

// Whether the thread that calls now is running plug-in code.
bool in_plugin_code() {
    if (!watching.load() || quitting.load() || getpid() != host_process) return false;
    const pid_t thread = thread_id();
    if (thread == main_thread) return where_in_use.load() >= 0;
    return own_threads_watched == nullptr || !own_threads_watched->owns(thread);
}

void record_exit(const char* call, int status) {
    if (!in_plugin_code()) return;
    Line json, words;
    json << "{\"observed\":\"host_ended\",\"how\":\"exit\",\"call\":\"" << call << "\",\"exit_status\":";
    json.number(status) << ",\"where\":";
    words << "the plug-in ended the host: it called " << call << "(";
    words.number(status) << ")";
    add_where(json, words);
    json << "}\n";
    words << "\n";
    write_record(json, words);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    if (watching.load() && getpid() == host_process) {
        Line json, words;
        char name[32] = "signal ";
        const char* abbreviation = sigabbrev_np(signal);
        if (abbreviation) {
            strcpy(name, "SIG");
            strncat(name, abbreviation, sizeof name - 4);
        }
        json << "{\"observed\":\"host_ended\",\"how\":\"signal\",\"signal\":\"" << name << "\",\"where\":";
        // On a line of its own: what the C library said last may lack its end.
        words << "\nthe plug-in ended the host with " << name;
        add_where(json, words);
        const bool fault = signal == SIGSEGV || signal == SIGBUS;
        if (fault && info != nullptr) {
            json << ",\"address\":\"";
            json.hex(reinterpret_cast<std::uintptr_t>(info->si_addr)) << "\"";
            const std::uint64_t released = host_standin::released_text_at(info->si_addr);
            if (released != 0) {
                json << ",\"what\":\"host string #";
                json.number(static_cast<long long>(released)) << "'s text was read after its release\"";
                words << ": host string #";
                words.number(static_cast<long long>(released))
                    << "'s text was read after its release (TzApiStringRelease)";
            } else {
                words << " at ";
                words.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            }
        }
        json << "}\n";
        words << "\n";
        write_record(json, words);
        watching.store(false);
    }
    // The handler that was there before (a sanitizer's) has its say; else
    // the default ends the process with the signal.
    const struct sigaction& before = before_us[signal];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction != nullptr) {
        sigaction(signal, &before, nullptr);
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        sigaction(signal, &before, nullptr);
        before.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

template <typename Function>
Function real(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof found, "function and object pointers differ in size");
    memcpy(&function, &found, sizeof function);
    return function;
}

}  // namespace

void watch_endings(int transcript, int account, const OwnThreads& own_threads) {
    transcript_descriptor.store(transcript);
    account_descriptor.store(account);
    own_threads_watched = &own_threads;
    main_thread = thread_id();
    host_process = getpid();
    // A stack of its own for the handler, so that a stack overflow is named
    // too; the host sets it before the plug-in runs.
    restore_signal_stack();
    for (const int signal : fatal_signals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &before_us[signal]);
    }
    watching.store(true);
}

void restore_signal_stack() {
    stack_t stack{};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    sigaltstack(&stack, nullptr);
}

void set_plugin_code(const std::string& where) {
    if (where.empty()) {
        where_in_use.store(-1);
        return;
    }
    const int next = where_in_use.load() == 0 ? 1 : 0;
    const std::string json = nlohmann::json(where).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    strncpy(where_json[next], json.substr(0, where_size - 2).c_str(), where_size - 1);
    if (json.size() > where_size - 2) strcpy(where_json[next], "\"(a long name)\"");
    strncpy(where_words[next], where.c_str(), where_size - 1);
    where_words[next][where_size - 1] = '\0';
    where_in_use.store(next);
}

void host_quits(const std::string& where) {
    quitting.store(true);
    set_plugin_code(where);
}

}  // namespace tessiva_sim

// The ending functions, as the plug-in finds them: the executable's own
// come first in the process's symbol lookup. Each records when the plug-in
// called it and passes on to the C library's.
extern "C" {

__attribute__((visibility("default"), noreturn)) void exit(int status) noexcept {
    tessiva_sim::record_exit("exit", status);
    tessiva_sim::real<void (*)(int)>("exit")(status);
    __builtin_unreachable();
}

__attribute__((visibility("default"), noreturn)) void _exit(int status) noexcept {
    tessiva_sim::record_exit("_exit", status);
    tessiva_sim::real<void (*)(int)>("_exit")(status);
    __builtin_unreachable();
}

__attribute__((visibility("default"), noreturn)) void _Exit(int status) noexcept {
    tessiva_sim::record_exit("_Exit", status);
    tessiva_sim::real<void (*)(int)>("_Exit")(status);
    __builtin_unreachable();
}

__attribute__((visibility("default"), noreturn)) void quick_exit(int status) noexcept {
    tessiva_sim::record_exit("quick_exit", status);
    tessiva_sim::real<void (*)(int)>("quick_exit")(status);
    __builtin_unreachable();
}

}  // extern "C"
