/*
 * Records the state that code loaded into this process could change, and puts the changes between
 * two such records into words. take fills a Snapshot with texts for comparing and, for things that
 * are reached through a pointer, with raw addresses and the objects that own them. differences
 * compares the texts and values, left_in_unmapped_memory follows the addresses, and
 * handlers_in_unmapped_code looks at the signal handlers; the last two ask what is loaded at the
 * time of the call, so they belong after the unloading. take describes the calling thread as the
 * main thread, so it has to be called there.
 */
#include "devkit/host/process_state.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace process_state {
namespace {

// differences pairs the categories of two snapshots by index, so both rely on this one order.
// LC_ALL is left out because a change is named category by category; the later entries exist only
// where the C library defines them.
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

// Makes any value fit on one line of a message: a newline becomes \x0a, and a quote or backslash
// gets a backslash in front.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because the bytes of UTF-8 text from 0x80 up would be negative as signed chars,
    // fall below 0x20 and be escaped.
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

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the text is built from the length it returns. A
    // failed or empty read gives "?", which differences then compares like any other target.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

// From /proc/self/status: reading it leaves the mask alone, which umask()
// would not (another thread could create a file in between).
int read_file_mask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // strtol skips the blank after the colon and reads octal: "Umask:" followed by 0022 gives
        // 18, which mask_text prints as "0022" again.
        if (line.rfind("Umask:", 0) == 0) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
    return -1;
}

std::map<int, Descriptor> read_descriptors() {
    std::map<int, Descriptor> found;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return found;
    // The listing itself holds a descriptor open, which would show up in its own result and is
    // gone after closedir, so it is skipped below.
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // The entries "." and ".." hold no digits, so strtol stops where it began and they are
        // passed over.
        if (end == entry->d_name || *end != '\0' || number == own) continue;
        const int flags = fcntl(static_cast<int>(number), F_GETFD);
        if (flags < 0) continue;  // closed since it was listed
        found[static_cast<int>(number)] = {link_target(std::string("/proc/self/fd/") + entry->d_name),
                                           (flags & FD_CLOEXEC) != 0};
    }
    closedir(listing);
    return found;
}

std::string mask_text(int mask) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mask);
    return text;
}

std::string descriptor_text(int number, const Descriptor& descriptor) {
    return "descriptor " + std::to_string(number) + " (" + descriptor.target + ")";
}

// Expects a signal whose handler or flags differ. With equal handlers only the flags can be the
// cause, and naming the same handler twice would hide that.
std::string disposition_change(int signal, const Disposition& before, const Disposition& after) {
    if (before.handler == after.handler) {
        char flags[64];
        std::snprintf(flags, sizeof flags, " from 0x%x to 0x%x", static_cast<unsigned>(before.flags),
                      static_cast<unsigned>(after.flags));
        return signal_name(signal) + "'s handler flags changed" + flags;
    }
    return signal_name(signal) + "'s disposition changed from " + describe(before) + " to " + describe(after);
}

std::string hex_text(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// "0.5 s" for a timeval.
std::string seconds_text(const timeval& time) {
    // The stream drops trailing zeros, so 0 seconds and 500000 microseconds give "0.5 s".
    std::ostringstream text;
    text << static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6 << " s";
    return text.str();
}

// Adds one setting for each interval timer that can be read. The text must stay equal between two
// snapshots while nobody touches the timer, since differences compares texts only.
void add_timers(Settings& settings) {
    const std::pair<int, const char*> timers[] = {{ITIMER_REAL, "the interval timer ITIMER_REAL (setitimer, alarm)"},
                                                  {ITIMER_VIRTUAL, "the interval timer ITIMER_VIRTUAL"},
                                                  {ITIMER_PROF, "the interval timer ITIMER_PROF"}};
    for (const auto& [which, name] : timers) {
        itimerval timer{};
        if (getitimer(which, &timer) != 0) continue;
        // A timer whose remaining time is zero is disarmed, whatever its interval says; the
        // interval alone decides whether an armed one repeats.
        const bool armed = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
        const bool repeats = timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0;
        // Not the time left, which runs down: whether it is armed, and how.
        settings.emplace_back(name, !armed    ? "not armed"
                                    : repeats ? "armed, every " + seconds_text(timer.it_interval)
                                              : "armed once");
    }
    // Timers of timer_create, where the kernel lists them.
    const int timers_file = open("/proc/self/timers", O_RDONLY | O_CLOEXEC);
    // Without this file the setting is left out altogether, and differences passes over a name
    // that it does not find in both snapshots.
    if (timers_file < 0) return;
    std::string listed;
    char bytes[4096];
    for (ssize_t count; (count = read(timers_file, bytes, sizeof bytes)) > 0;) {
        listed.append(bytes, static_cast<std::size_t>(count));
    }
    close(timers_file);
    int count = 0;
    for (std::size_t at = listed.find("ID:"); at != std::string::npos; at = listed.find("ID:", at + 3)) ++count;
    settings.emplace_back("the timers made with timer_create", std::to_string(count));
}

std::string limit_text(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

// Soft and hard limit share one text, so a change of either is reported once, with both values
// shown: "1024 / 4096", for instance. A limit that cannot be read is left out.
void add_limits(Settings& settings) {
    const std::pair<int, const char*> limits[] = {
        {RLIMIT_CPU, "RLIMIT_CPU"},           {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
        {RLIMIT_DATA, "RLIMIT_DATA"},         {RLIMIT_STACK, "RLIMIT_STACK"},
        {RLIMIT_CORE, "RLIMIT_CORE"},         {RLIMIT_RSS, "RLIMIT_RSS"},
        {RLIMIT_NPROC, "RLIMIT_NPROC"},       {RLIMIT_NOFILE, "RLIMIT_NOFILE"},
        {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},   {RLIMIT_AS, "RLIMIT_AS"},
        {RLIMIT_LOCKS, "RLIMIT_LOCKS"},       {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
        {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"}, {RLIMIT_NICE, "RLIMIT_NICE"},
        {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},     {RLIMIT_RTTIME, "RLIMIT_RTTIME"}};
    for (const auto& [resource, name] : limits) {
        rlimit limit{};
        if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) continue;
        settings.emplace_back(std::string("the resource limit ") + name + " (soft / hard)",
                              limit_text(limit.rlim_cur) + " / " + limit_text(limit.rlim_max));
    }
}

// Adds the modes that change the results of arithmetic or make it trap. They belong to the calling
// thread, like the other values gathered on it.
void add_floating_point(Settings& settings) {
#if defined(__x86_64__) || defined(__i386__)
    // The exception flags (bits 0-5) are sticky results of arithmetic, not
    // settings.
    const unsigned control = _mm_getcsr() & ~0x3fu;
    std::string text = hex_text(control);
    if (control & 0x8000) text += " (flush-to-zero)";
    if (control & 0x0040) text += " (denormals-are-zero)";
    settings.emplace_back("the SSE control register MXCSR", text);
    unsigned short x87 = 0;
    // The form without a wait stores the control word without first handling pending x87
    // exceptions, so that reading it cannot itself trap.
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    settings.emplace_back("the x87 control word", hex_text(x87));
#endif
    // A negative or unknown result matches none of the four names and appears as its number.
    const int rounding = std::fegetround();
    settings.emplace_back("the floating-point rounding mode (fesetround)", rounding == FE_TONEAREST ? "round to nearest"
                                                                           : rounding == FE_UPWARD  ? "round upward"
                                                                           : rounding == FE_DOWNWARD ? "round downward"
                                                                           : rounding == FE_TOWARDZERO
                                                                               ? "round toward zero"
                                                                               : std::to_string(rounding));
#if defined(__GLIBC__)
    // Gives the set of exceptions that raise a signal, not those that have occurred; with no traps
    // enabled the text is "0x0".
    const int traps = fegetexcept();
    settings.emplace_back("the floating-point exceptions that trap (feenableexcept)",
                          hex_text(static_cast<unsigned>(traps)));
#endif
}

// Joins neighbouring processors into ranges: 0, 1, 2 and 5 give "0-2,5".
std::string cpu_list(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        text += (text.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        // Continues after the range just written; the loop's own increment steps past its last
        // processor.
        cpu = last;
    }
    return text.empty() ? "none" : text;
}

// Reads the values of whichever thread calls it, while the setting names say main thread. Called
// elsewhere, it would compare one thread's values under another's name.
void add_main_thread(Settings& settings) {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) {
        settings.emplace_back("the main thread's name", quoted(name));
    }
    // -1 is a valid nice value as well as the sign of failure, so only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    // Linux keeps the nice value per thread, so the kernel's id of this thread is passed rather
    // than the process id.
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno == 0) settings.emplace_back("the main thread's priority (nice)", std::to_string(nice));
    settings.emplace_back("the main thread's scheduling policy", std::to_string(sched_getscheduler(0)));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        settings.emplace_back("the main thread's processor affinity", cpu_list(set));
    }
    // A null argument only asks for the thread's locale and leaves it in place.
    const locale_t own = uselocale(static_cast<locale_t>(nullptr));
    std::string locale = "the global locale";
    if (own != LC_GLOBAL_LOCALE) {
        locale = "a locale of its own";
#if defined(_NL_LOCALE_NAME)
        locale += std::string(" (LC_NUMERIC ") + quoted(nl_langinfo_l(_NL_LOCALE_NAME(LC_NUMERIC), own)) + ")";
#endif
    }
    settings.emplace_back("the main thread's locale (uselocale)", locale);
    // A default-constructed std::locale is a copy of the global one, so its name shows what
    // std::locale::global last set.
    settings.emplace_back("the C++ global locale (std::locale::global)", quoted(std::locale().name()));
}

// Indexed by descriptor number as well as by the order stdin, stdout, stderr, so the two orders
// have to agree.
const char* const stream_names[] = {"standard input", "standard output", "standard error"};

// Looks at the three standard streams on three levels: the descriptor's status flags, the C
// library's buffering and the C++ format state. Each can be changed without the others showing it.
void add_standard_streams(Snapshot& snapshot) {
    const std::pair<int, const char*> flags[] = {{O_NONBLOCK, "O_NONBLOCK"}, {O_APPEND, "O_APPEND"},
                                                 {O_ASYNC, "O_ASYNC"},       {O_SYNC, "O_SYNC"},
                                                 {O_DIRECT, "O_DIRECT"},     {O_NOATIME, "O_NOATIME"}};
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        const int status = fcntl(descriptor, F_GETFL);
        // A closed descriptor has no flags to give; its closing is seen through the list of
        // descriptors instead.
        if (status < 0) continue;
        std::string text;
        for (const auto& [flag, name] : flags) {
            // Compares with the whole flag, since O_SYNC consists of more than one bit on Linux: a
            // descriptor with O_DSYNC alone shares a bit with it but must not be listed as O_SYNC.
            if ((status & flag) == flag) text += (text.empty() ? "" : ", ") + std::string(name);
        }
        snapshot.settings.emplace_back(std::string("the flags of ") + stream_names[descriptor] + "'s descriptor",
                                       text.empty() ? "none" : text);
    }
#if defined(__GLIBC__)
    // The C library's own flags of a FILE.
    constexpr int user_buffer = 0x0001, unbuffered = 0x0002, line_buffered = 0x0200;
    FILE* const streams[] = {stdin, stdout, stderr};
    for (int index = 0; index < 3; ++index) {
        const FILE* stream = streams[index];
        std::string text = (stream->_flags & unbuffered)      ? "unbuffered"
                           : (stream->_flags & line_buffered) ? "line-buffered"
                                                              : "fully buffered";
        // (An unbuffered stream's one byte inside the FILE is the C
        // library's own, though marked like a buffer of the caller's.)
        if ((stream->_flags & user_buffer) && stream->_IO_buf_base != stream->_shortbuf) {
            const auto buffer = reinterpret_cast<std::uintptr_t>(stream->_IO_buf_base);
            text += ", in a buffer given by setvbuf at " + hex_text(buffer);
            const std::string owner = object_at(buffer);
            if (!owner.empty()) text += " in " + owner;
            // Kept as an address too, so that left_in_unmapped_memory can tell whether the buffer
            // went away with a library. The key has to read the same in every snapshot, because
            // the two are matched by it.
            snapshot.pointers[std::string(stream_names[index]) + "'s stdio buffer (setvbuf)"] = buffer;
        }
        snapshot.settings.emplace_back(std::string(stream_names[index]) + "'s stdio buffering", text);
    }
#endif
    for (const auto& [stream, name] : {std::pair<std::ostream*, const char*>{&std::cout, "std::cout"},
                                       std::pair<std::ostream*, const char*>{&std::cerr, "std::cerr"}}) {
        std::ostringstream text;
        // These values stay in force for later output, so a manipulator such as std::hex that is
        // never undone shows up as changed flags.
        text << "flags " << hex_text(static_cast<unsigned>(stream->flags())) << ", precision " << stream->precision()
             << ", width " << stream->width() << ", fill " << quoted(std::string(1, stream->fill())) << ", locale "
             << quoted(stream->getloc().name()) << ", exceptions " << static_cast<int>(stream->exceptions());
        snapshot.settings.emplace_back(std::string(name) + "'s format state", text.str());
    }
}

// A setting's text without the names of the objects its pointers lead into
// (" in libexample.so").
std::string without_owners(const std::string& text) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        // Only a word that looks like a file, with ".so" or a slash in it, counts as an owner. In
        // "fully buffered, in a buffer given by setvbuf at 0x7f00 in libexample.so" the word "a"
        // keeps the first " in ", and only the last two words go.
        if (text.compare(at, 4, " in ") == 0) {
            const std::size_t end = text.find_first_of(" ,", at + 4);
            const std::string word = text.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
            if (word.find(".so") != std::string::npos || word.find('/') != std::string::npos) {
                // Goes on at the blank or comma that ended the name, so the text after it is kept.
                at = end == std::string::npos ? text.size() : end;
                continue;
            }
        }
        kept += text[at++];
    }
    return kept;
}

// The owner follows " in " because without_owners looks for just that form when it strips the name
// again.
std::string place_text(std::uintptr_t address) {
    const std::string owner = object_at(address);
    return hex_text(address) + (owner.empty() ? "" : " in " + owner);
}

// Records two places the process jumps to or writes to only in an emergency, each as a text for
// differences and as an address for left_in_unmapped_memory.
void add_handlers(Snapshot& snapshot) {
    stack_t stack{};
    // A null new stack makes this a query and leaves the current one installed.
    if (sigaltstack(nullptr, &stack) == 0) {
        const auto base = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
        const bool off = (stack.ss_flags & SS_DISABLE) != 0;
        snapshot.settings.emplace_back("the main thread's alternate signal stack (sigaltstack)",
                                       off ? "none" : std::to_string(stack.ss_size) + " bytes at " + place_text(base));
        // A disabled stack has no meaningful address, so no pointer is recorded for it.
        if (!off) snapshot.pointers["the main thread's alternate signal stack (sigaltstack)"] = base;
    }
    // There is a handler even if nobody set one; the default then shows with the object that holds
    // it.
    const auto terminate = reinterpret_cast<std::uintptr_t>(std::get_terminate());
    snapshot.settings.emplace_back("the C++ terminate handler (std::set_terminate)",
                                   "a handler at " + place_text(terminate));
    snapshot.pointers["the C++ terminate handler (std::set_terminate)"] = terminate;
}

// Forks once, as a host does before it runs a program: the child ends at
// once, unless a fork handler (pthread_atfork) does something else.
void add_fork_probe(Settings& settings) {
    // Empties the stdio buffers first: if a fork handler ends the child through exit, the child
    // would otherwise write its copy of pending output a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    // Straight to the kernel: no exit handler, no function the host put in
    // place of the C library's.
    if (child == 0) syscall(SYS_exit_group, 0);
    // If fork fails, the setting is left out, so a passing shortage of processes is not reported
    // as a change.
    if (child < 0) return;
    // This text stands unless the wait below finds a signal, a status other than 0 or a timeout.
    std::string text = "it ends as the host tells it";
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Polls instead of blocking, because a fork handler that hangs in the child would
        // otherwise hang the host as well.
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child) {
            if (WIFSIGNALED(status)) {
                text = "it is killed by " + signal_name(WTERMSIG(status)) + " before it runs a line of the host";
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                text = "it exits with status " + std::to_string(WEXITSTATUS(status)) +
                       " before it runs a line of the host";
            }
            break;
        }
        if (waited < 0 && errno != EINTR) break;  // reaped by a handler of the plug-in: no fault of the child
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
            // SIGKILL cannot be caught or blocked, so the waitpid that follows may block until the
            // child is reaped and leaves no zombie.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            text = "it does not get to run the host's code within 2 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    settings.emplace_back("what becomes of a process the host forks (fork handlers)", text);
}

}  // namespace

// sigabbrev_np gives "INT" for SIGINT and null for numbers it has no name for, such as real-time
// signals; signal 40 is then written as "signal 40".
std::string signal_name(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Disposition uses 0 for the default and 1 for ignored, as take stores them; anything above is the
// address of a handler.
std::string describe(const Disposition& disposition) {
    if (disposition.handler == 0) return "the default";
    if (disposition.handler == 1) return "ignored";
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(disposition.handler));
    std::string text = std::string("a handler at ") + address;
    Dl_info information{};
    // dladdr finds the loaded object around an address, not merely an exact symbol, so static
    // handlers are attributed too.
    if (dladdr(reinterpret_cast<void*>(disposition.handler), &information) != 0 && information.dli_fname) {
        const char* slash = std::strrchr(information.dli_fname, '/');
        text += std::string(" in ") + (slash ? slash + 1 : information.dli_fname);
    } else {
        text += " in no loaded object";
    }
    return text;
}

// Gives the file name without its folders, "libexample.so" for "/opt/x/libexample.so". Heap, stack
// and other memory outside loaded objects gives an empty text, as does a null address; callers
// read this as "no owner".
std::string object_at(std::uintptr_t address) {
    Dl_info information{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(address), &information) == 0 || !information.dli_fname) {
        return "";
    }
    const char* slash = std::strrchr(information.dli_fname, '/');
    return slash ? slash + 1 : information.dli_fname;
}

bool is_readable(std::uintptr_t address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    // mincore demands an address at the start of a page, so with pages of 0x1000 bytes 0x7f1234
    // becomes 0x7f1000. It fails where nothing is mapped, without touching the memory, so a
    // dangling pointer can be tested without a crash.
    return mincore(reinterpret_cast<void*>(address & ~(page - 1)), 1, &resident) == 0;
}

// Gathers by asking only, through the query forms of the calls, so a snapshot leaves the settings
// as they were. The fork probe is the exception in cost and effect: it flushes stdio and runs the
// fork handlers, hence the choice.
Snapshot take(bool fork_probe) {
    Snapshot snapshot;
    char folder[PATH_MAX];
    // A folder that was removed makes getcwd fail; the reason then stands in for the path, and
    // differences still sees a change.
    snapshot.working_folder = getcwd(folder, sizeof folder) ? folder
                                                            : "(unknown: " + std::string(std::strerror(errno)) + ")";
    snapshot.file_mask = read_file_mask();
    for (const auto& [category, name] : locale_categories) {
        // A null locale asks for the current setting without changing it.
        const char* setting = std::setlocale(category, nullptr);
        snapshot.locale.emplace_back(name, setting ? setting : "(none)");
    }
    for (char** entry = environ; entry && *entry; ++entry) {
        const auto address = reinterpret_cast<std::uintptr_t>(*entry);
        // Has to come before any use of the text: an entry put in place by putenv is not copied,
        // so it may point into a library that is gone, and reading it would crash.
        if (!is_readable(address)) {
            snapshot.unreadable_environment.push_back(address);
            continue;
        }
        const std::string owner = object_at(address);
        // Entries that setenv made lie on the heap and have no owner; only texts inside a loaded
        // object can vanish with it and are worth following.
        if (!owner.empty()) {
            const std::string text(*entry);
            snapshot.pointers["the environment entry " + text.substr(0, text.find('=')) + " (putenv of a text of " +
                              owner + ")"] = address;
        }
        const char* equals = std::strchr(*entry, '=');
        if (equals) {
            // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". If a name
            // occurs twice, the later entry replaces the earlier one.
            snapshot.environment[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
        } else {
            snapshot.environment[*entry] = "";
        }
    }
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        // These two can neither be caught nor ignored, so their disposition never changes.
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;  // reserved by the C library
        Disposition disposition;
        // The flag decides which of the two handler fields is the valid one; they may share the
        // same storage.
        if (action.sa_flags & SA_SIGINFO) {
            disposition.handler = reinterpret_cast<std::uintptr_t>(action.sa_sigaction);
        } else if (action.sa_handler == SIG_IGN) {
            disposition.handler = 1;
        } else if (action.sa_handler != SIG_DFL) {
            disposition.handler = reinterpret_cast<std::uintptr_t>(action.sa_handler);
        }
        // Flags have an effect worth comparing here only with a real handler, so those of a
        // default or ignored signal are set to 0 and cause no difference.
        disposition.flags = disposition.handler > 1 ? action.sa_flags : 0;
        snapshot.signals[signal] = disposition;
    }
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set the first argument is ignored and the current mask is only read.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0) {
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            if (sigismember(&mask, signal) == 1) snapshot.blocked.push_back(signal);
        }
    }
    snapshot.descriptors = read_descriptors();
    add_timers(snapshot.settings);
    add_limits(snapshot.settings);
    add_floating_point(snapshot.settings);
    add_main_thread(snapshot.settings);
    add_standard_streams(snapshot);
    add_handlers(snapshot);
    if (fork_probe) add_fork_probe(snapshot.settings);
    // Must follow every step that adds to pointers. The owners are noted now because, once a
    // library is unloaded, its name can no longer be found from the address.
    for (const auto& [what, address] : snapshot.pointers) snapshot.pointer_owners[what] = object_at(address);
    return snapshot;
}

// Returns one sentence for each change from before to after, and an empty list if there is none.
// host_baseline serves only to tell which descriptors belong to the host; new_descriptors decides
// whether freshly opened ones are named too.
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
    // Index and category agree in both snapshots since take walks one fixed table; the double
    // bound covers a snapshot that was never filled.
    for (std::size_t index = 0; index < before.locale.size() && index < after.locale.size(); ++index) {
        if (before.locale[index].second != after.locale[index].second) {
            found.push_back("the locale's " + before.locale[index].first + " changed from " +
                            quoted(before.locale[index].second) + " to " + quoted(after.locale[index].second));
        }
    }
    // A setting is compared only if both snapshots hold its name. One taken with the fork probe
    // and one without therefore give no difference for the probe.
    for (const auto& [name, value] : after.settings) {
        for (const auto& [old_name, old_value] : before.settings) {
            // A pointer whose library was unloaded is named once as left
            // behind, not also as changed.
            if (old_name == name && old_value != value && without_owners(old_value) != without_owners(value)) {
                found.push_back(name + " changed from " + old_value + " to " + value);
            }
        }
    }
    // This pass finds removed and changed variables, the next one finds new ones, so each name is
    // reported once at most.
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
    // Signals missing from the earlier snapshot have nothing to be compared with and are passed
    // over.
    for (const auto& [signal, disposition] : after.signals) {
        const auto was = before.signals.find(signal);
        if (was == before.signals.end()) continue;
        if (was->second.handler != disposition.handler || was->second.flags != disposition.flags) {
            found.push_back(disposition_change(signal, was->second, disposition));
        }
    }
    // As sets, the two masks can be searched both ways: first for signals newly blocked, then for
    // those no longer blocked.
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
    // Three states are compared. If the host opened descriptor 5 and it was still the same in
    // before, its fate in after is new and reported; if before already differs from the baseline,
    // this comparison is silent.
    for (const auto& [number, descriptor] : host_baseline.descriptors) {
        const auto was = before.descriptors.find(number);
        if (was == before.descriptors.end() || was->second.target != descriptor.target ||
            was->second.close_on_exec != descriptor.close_on_exec) {
            continue;  // changed earlier, and named then
        }
        const auto now = after.descriptors.find(number);
        if (now == after.descriptors.end()) {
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
        // A descriptor with close-on-exec set stays within this process when a program is started,
        // so only those without it are named.
        if (new_descriptors && before.descriptors.count(number) == 0 && !descriptor.close_on_exec) {
            found.push_back(descriptor_text(number, descriptor) +
                            " was opened without close-on-exec, so every program started from now on inherits it");
        }
    }
    return found;
}

// Finds pointers that the process still holds although the object they led into is gone. Meant for
// a snapshot from before the unloading and one from after it, with the present mappings as the
// judge.
std::vector<std::string> left_in_unmapped_memory(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> found;
    for (const auto& [what, address] : before.pointers) {
        const auto now = after.pointers.find(what);
        // take puts an unreadable environment entry into a separate list and not into pointers, so
        // its key is missing afterwards; finding its address in that list shows that the entry is
        // still in place.
        const bool gone_entry = std::find(after.unreadable_environment.begin(), after.unreadable_environment.end(),
                                          address) != after.unreadable_environment.end();
        // A pointer that was since replaced or withdrawn is no concern, even if its old target is
        // gone.
        const bool same = now != after.pointers.end() ? now->second == address : gone_entry;
        const auto owner_then = before.pointer_owners.find(what);
        // Only what led into a loaded object then (memory of the C
        // library's or a sanitizer's own is no library's to take away).
        if (!same || owner_then == before.pointer_owners.end() || owner_then->second.empty()) continue;
        // Either sign is enough: no loaded object claims the address any more, or nothing is
        // mapped there at all.
        if (object_at(address).empty() || !is_readable(address)) {
            found.push_back(what + " leads to " + hex_text(address) +
                            ", into the unloaded library's memory: the host fails when it uses it");
        }
    }
    // The loop above covers entries with a known owner. This one adds those that became unreadable
    // without one, which can be given only by address because their text, and so their name,
    // cannot be read.
    for (const std::uintptr_t address : after.unreadable_environment) {
        if (std::find(before.unreadable_environment.begin(), before.unreadable_environment.end(), address) !=
            before.unreadable_environment.end()) {
            continue;
        }
        std::string named;
        for (const auto& [what, pointer] : before.pointers) {
            if (pointer == address) named = what;
        }
        if (named.empty()) {
            found.push_back("an environment entry leads to " + hex_text(address) +
                            ", into memory that is gone: the host fails when it reads its environment");
        }
    }
    return found;
}

// Returns the signals whose recorded handler lies in no loaded object now. With reset_to_default
// it also changes the running process, not the snapshot, so a fresh take is needed to see the
// result.
std::vector<int> handlers_in_unmapped_code(const Snapshot& snapshot, bool reset_to_default) {
    std::vector<int> found;
    for (const auto& [signal, disposition] : snapshot.signals) {
        // 0 and 1 stand for default and ignored and are no addresses to look up.
        if (disposition.handler <= 1) continue;
        Dl_info information{};
        // A result other than 0 means that a loaded object still covers the handler's address, so
        // the signal is left alone.
        if (dladdr(reinterpret_cast<void*>(disposition.handler), &information) != 0) continue;
        found.push_back(signal);
        if (reset_to_default) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            // The default replaces whatever is installed at this moment, so the snapshot should be
            // recent enough to match the live handlers.
            sigaction(signal, &action, nullptr);
        }
    }
    return found;
}

// Takes the kernel's thread id, not a pthread_t. If the thread has ended, the file cannot be
// opened and the name comes back empty; getline drops the newline that the kernel adds.
std::string thread_name(pid_t thread) {
    std::ifstream comm("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace process_state
