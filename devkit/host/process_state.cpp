/*
 * Captures the process-wide state that loaded code can disturb and puts the differences between
 * two captures into words. take() reads the working folder, locale, signals and the rest through
 * queries alone, so a capture does not alter what it measures. differences() then works on the
 * stored values, except that describe() looks up a handler's library at the moment the phrase is
 * built, so the library's name appears only if it is still loaded then.
 * handlers_in_unmapped_code() is the one function that alters a signal disposition, and only on
 * request.
 */
#include "devkit/host/process_state.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace process_state {
namespace {

// The order here becomes the order of Snapshot::locale, which differences() pairs by index. LC_ALL
// is left out because a query for it gives a combined setting, not that of one category. The
// categories from LC_PAPER on are GNU extensions, hence the test.
const std::pair<int, const char*> locale_categories[] = {
    {LC_CTYPE, "LC_CTYPE"},
    {LC_NUMERIC, "LC_NUMERIC"},
    {LC_TIME, "LC_TIME"},
    {LC_COLLATE, "LC_COLLATE"},
    {LC_MONETARY, "LC_MONETARY"},
    {LC_MESSAGES, "LC_MESSAGES"},
#ifdef LC_PAPER
    {LC_PAPER, "LC_PAPER"},
    {LC_NAME, "LC_NAME"},
    {LC_ADDRESS, "LC_ADDRESS"},
    {LC_TELEPHONE, "LC_TELEPHONE"},
    {LC_MEASUREMENT, "LC_MEASUREMENT"},
    {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
#endif
};

// Keeps a value on one line and its end visible in a message: a"b followed by a line feed comes
// out as "a\"b\x0a". The loop variable must be unsigned, because a signed char would make the
// bytes of UTF-8 text negative and send them into the control-character branch.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// readlink writes no terminating NUL, so the string is built from the returned length. A failed
// read gives "?", as when the descriptor closes in the meantime.
std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

// From /proc/self/status: reading it leaves the mask alone, which umask()
// would not (another thread could create a file in between).
int read_file_mask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number is octal and follows a tab, which strtol skips: "Umask:" with 0022 gives 18.
        // If there is no such line, the function returns -1, the same value an unfilled Snapshot
        // holds.
        if (line.rfind("Umask:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
    return -1;
}

std::map<int, Descriptor> read_descriptors() {
    std::map<int, Descriptor> found;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return found;
    // Reading the folder takes a descriptor of its own, which shows up in the listing and must be
    // left out, or each snapshot would contain it.
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // Accepts only names that are digits to the end, which drops "." and "..".
        if (end == entry->d_name || *end != '\0' || number == own) continue;
        // One call answers two questions: whether the descriptor is still open and whether it is
        // close-on-exec.
        const int flags = fcntl(static_cast<int>(number), F_GETFD);
        if (flags < 0) continue;  // closed since it was listed
        found[static_cast<int>(number)] = {link_target(std::string("/proc/self/fd/") + entry->d_name),
                                           (flags & FD_CLOEXEC) != 0};
    }
    closedir(listing);
    return found;
}

// Pads to four octal digits, the way umasks are usually written: 18 becomes "0022".
std::string mask_text(int mask) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mask);
    return text;
}

std::string descriptor_text(int number, const Descriptor& descriptor) {
    return "descriptor " + std::to_string(number) + " (" + descriptor.target + ")";
}

std::string disposition_change(int signal, const Disposition& before, const Disposition& after) {
    // The caller has already found that handler or flags differ, so equal handlers mean that the
    // flags changed. Since take() keeps flags only for real handlers, this branch does not arise
    // for a default or ignored signal.
    if (before.handler == after.handler) {
        char flags[64];
        std::snprintf(flags, sizeof flags, " from 0x%x to 0x%x", static_cast<unsigned>(before.flags),
                      static_cast<unsigned>(after.flags));
        return signal_name(signal) + "'s handler flags changed" + flags;
    }
    return signal_name(signal) + "'s disposition changed from " + describe(before) + " to " + describe(after);
}

}  // namespace

std::string signal_name(int signal) {
    // Gives "CHLD" without the prefix, and null for a number that has no abbreviation, such as a
    // real-time signal, which is then named by its number.
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string describe(const Disposition& disposition) {
    // 0 and 1 are the codes that take() stores, so neither may reach the address lookup below.
    if (disposition.handler == 0) return "the default";
    if (disposition.handler == 1) return "ignored";
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(disposition.handler));
    std::string text = std::string("a handler at ") + address;
    Dl_info information{};
    // dladdr returns 0 when no loaded object contains the address. Of the object's path only the
    // part after the last slash is shown.
    if (dladdr(reinterpret_cast<void*>(disposition.handler), &information) != 0 && information.dli_fname) {
        const char* slash = std::strrchr(information.dli_fname, '/');
        text += std::string(" in ") + (slash ? slash + 1 : information.dli_fname);
    } else {
        text += " in no loaded object";
    }
    return text;
}

Snapshot take() {
    Snapshot snapshot;
    char folder[PATH_MAX];
    // A failure, for example because the folder was deleted, is stored as text in place of the
    // path, so that losing the folder shows up as a change in differences().
    snapshot.working_folder = getcwd(folder, sizeof folder) ? folder
                                                            : "(unknown: " + std::string(std::strerror(errno)) + ")";
    snapshot.file_mask = read_file_mask();
    for (const auto& [category, name] : locale_categories) {
        // A null second argument only asks for the setting. The result is copied at once because
        // later setlocale calls may overwrite the returned string.
        const char* setting = std::setlocale(category, nullptr);
        snapshot.locale.emplace_back(name, setting ? setting : "(none)");
    }
    // environ itself can be null, for example after clearenv(), so it is tested before the first
    // entry.
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals) {
            // Splits at the first equals sign, since a value may contain more of them: A=b=c gives
            // the name A and the value b=c.
            snapshot.environment[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
        } else {
            snapshot.environment[*entry] = "";
        }
    }
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        // No process can change how these two are handled, so there is nothing to compare.
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;  // reserved by the C library
        Disposition disposition;
        // SA_SIGINFO decides which of the two handler members is valid. They may share storage, so
        // the flag must be tested before either is read.
        if (action.sa_flags & SA_SIGINFO) {
            disposition.handler = reinterpret_cast<std::uintptr_t>(action.sa_sigaction);
        } else if (action.sa_handler == SIG_IGN) {
            disposition.handler = 1;
        } else if (action.sa_handler != SIG_DFL) {
            disposition.handler = reinterpret_cast<std::uintptr_t>(action.sa_handler);
        }
        // Flags have no effect without a handler, so they are stored as 0 for default and ignored
        // signals and cannot cause a reported difference.
        disposition.flags = disposition.handler > 1 ? action.sa_flags : 0;
        snapshot.signals[signal] = disposition;
    }
    sigset_t mask;
    sigemptyset(&mask);
    // With a null new set the first argument is ignored and the mask is only read.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0) {
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            if (sigismember(&mask, signal) == 1) snapshot.blocked.push_back(signal);
        }
    }
    snapshot.descriptors = read_descriptors();
    return snapshot;
}

std::vector<std::string> differences(const Snapshot& host_baseline, const Snapshot& before, const Snapshot& after,
                                     bool new_descriptors) {
    std::vector<std::string> found;
    if (before.working_folder != after.working_folder) {
        found.push_back("the working folder changed from " + quoted(before.working_folder) + " to " +
                        quoted(after.working_folder));
    }
    if (before.file_mask != after.file_mask) {
        found.push_back("the file-creation mask (umask) changed from " + mask_text(before.file_mask) + " to " +
                        mask_text(after.file_mask));
    }
    for (std::size_t index = 0; index < before.locale.size() && index < after.locale.size(); ++index) {
        if (before.locale[index].second != after.locale[index].second) {
            found.push_back("the locale's " + before.locale[index].first + " changed from " +
                            quoted(before.locale[index].second) + " to " + quoted(after.locale[index].second));
        }
    }
    // Two passes cover the environment: this one finds variables that were removed or changed, the
    // next one those that exist only afterwards, so no variable is named twice.
    for (const auto& [name, value] : before.environment) {
        const auto now = after.environment.find(name);
        if (now == after.environment.end()) {
            found.push_back("the environment variable " + name + " was removed (it was " + quoted(value) + ")");
        } else if (now->second != value) {
            found.push_back("the environment variable " + name + " changed from " + quoted(value) + " to " +
                            quoted(now->second));
        }
    }
    for (const auto& [name, value] : after.environment) {
        if (before.environment.count(name) == 0) {
            found.push_back("the environment variable " + name + " was set to " + quoted(value));
        }
    }
    for (const auto& [signal, disposition] : after.signals) {
        const auto was = before.signals.find(signal);
        // A signal that could be read in only one of the two snapshots gives no basis for
        // comparison.
        if (was == before.signals.end()) continue;
        if (was->second.handler != disposition.handler || was->second.flags != disposition.flags) {
            found.push_back(disposition_change(signal, was->second, disposition));
        }
    }
    const std::set<int> blocked_before(before.blocked.begin(), before.blocked.end());
    const std::set<int> blocked_after(after.blocked.begin(), after.blocked.end());
    for (const int signal : blocked_after) {
        if (blocked_before.count(signal) == 0)
            found.push_back("the main thread's signal mask now blocks " + signal_name(signal));
    }
    for (const int signal : blocked_before) {
        if (blocked_after.count(signal) == 0) {
            found.push_back("the main thread's signal mask no longer blocks " + signal_name(signal));
        }
    }
    for (const auto& [number, descriptor] : host_baseline.descriptors) {
        const auto was = before.descriptors.find(number);
        // Only a host descriptor that was still intact in before is examined. If descriptor 5 was
        // closed during an earlier piece of code, before already lacks it, and the closing is not
        // reported again after each later piece.
        if (was == before.descriptors.end() || was->second.target != descriptor.target ||
            was->second.close_on_exec != descriptor.close_on_exec) {
            continue;  // changed earlier, and named then
        }
        const auto now = after.descriptors.find(number);
        if (now == after.descriptors.end()) {
            // A number that was closed and then reused for something else is still present, so it
            // is normally caught by the target comparison that follows.
            found.push_back("the host's " + descriptor_text(number, descriptor) + " was closed");
        } else if (now->second.target != descriptor.target) {
            found.push_back("the host's " + descriptor_text(number, descriptor) + " now points to " +
                            now->second.target);
        } else if (now->second.close_on_exec != descriptor.close_on_exec) {
            found.push_back("the host's " + descriptor_text(number, descriptor) +
                            (now->second.close_on_exec ? " was made close-on-exec" : " lost its close-on-exec flag"));
        }
    }
    for (const auto& [number, descriptor] : after.descriptors) {
        if (new_descriptors && before.descriptors.count(number) == 0 && !descriptor.close_on_exec) {
            found.push_back(descriptor_text(number, descriptor) +
                            " was opened without close-on-exec, so every program started from now on inherits it");
        }
    }
    return found;
}

std::vector<int> handlers_in_unmapped_code(const Snapshot& snapshot, bool reset_to_default) {
    std::vector<int> found;
    for (const auto& [signal, disposition] : snapshot.signals) {
        if (disposition.handler <= 1) continue;
        Dl_info information{};
        // The lookup runs against the objects loaded now, not at the time of the snapshot, so this
        // belongs after the library has been unloaded. The signal is listed whether or not it is
        // then reset.
        if (dladdr(reinterpret_cast<void*>(disposition.handler), &information) != 0) continue;
        found.push_back(signal);
        if (reset_to_default) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
    }
    return found;
}

// Gives an empty string when the thread has already ended, since the file then cannot be opened.
// getline drops the line feed that the kernel appends, and the kernel itself keeps at most 15
// bytes of a name.
std::string thread_name(pid_t thread) {
    std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace process_state
