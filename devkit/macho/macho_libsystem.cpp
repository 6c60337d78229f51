/*
 * Answers the imports of a loaded macOS image with Linux functions. load_image hands Image::load a
 * resolver that picks by library name: system symbols are looked up in table(), the host library's
 * through dlsym. A table entry is a Linux function where both systems agree, or a wrapper that
 * translates arguments from macOS's numbers and layouts, calls Linux and translates the result
 * back. Failures go into a per-thread errno of the image's own, kept apart from Linux's. The first
 * lookup builds the table and also fills the data the image reads directly: the stack guard, the
 * stderr pointer and the character table.
 */
#include "devkit/macho/macho_libsystem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <link.h>
#include <locale.h>
#include <map>
#include <mutex>
#include <nl_types.h>
#include <pthread.h>
#include <pwd.h>
#include <random>
#include <set>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "devkit/macho/macos_abi.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* handle);
// glibc's POSIX form of strerror_r, which returns an int. The name strerror_r in a GNU build means
// the other form, which returns a char pointer and may leave the buffer unused, so this one is
// declared by its own symbol.
extern "C" int __xpg_strerror_r(int number, char* buffer, size_t size);
extern "C" [[noreturn]] void __stack_chk_fail();

// The runner's unwinder (macho_unwind_names.h): only their addresses are taken here.
// clang-format off
#define MACHO_UNWIND_FUNCTIONS(X)                                                                                 \
    X(DeleteException) X(GetIP) X(GetLanguageSpecificData) X(GetRegionStart) X(RaiseException) X(Resume) X(SetGR) \
    X(SetIP) X(GetGR) X(ForcedUnwind)
// clang-format on
#define MACHO_UNWIND_DECLARE(name) extern "C" void tessiva_macho_Unwind_##name();
// The list is expanded twice, here into declarations and in table() into entries, so a function
// added to the list gets both. The declared signature is a placeholder: calling through it would
// pass no arguments.
MACHO_UNWIND_FUNCTIONS(MACHO_UNWIND_DECLARE)
#undef MACHO_UNWIND_DECLARE

// The thunk of the images' thread-local descriptors (macho_image.cpp).
extern "C" void* macho_tlv_thunk(void* descriptor);

namespace macho {

namespace {

using namespace macos;

// What passes between the image and Linux unchanged has the same value on both.
static_assert(CLD_EXITED == mac_CLD_EXITED && CLD_KILLED == mac_CLD_KILLED && CLD_DUMPED == mac_CLD_DUMPED &&
                  CLD_TRAPPED == mac_CLD_TRAPPED && CLD_STOPPED == mac_CLD_STOPPED &&
                  CLD_CONTINUED == mac_CLD_CONTINUED,
              "CLD_ codes");
// mac_readdir copies d_type as it stands, which holds only while these values agree.
static_assert(DT_UNKNOWN == mac_DT_UNKNOWN && DT_FIFO == mac_DT_FIFO && DT_CHR == mac_DT_CHR && DT_DIR == mac_DT_DIR &&
                  DT_BLK == mac_DT_BLK && DT_REG == mac_DT_REG && DT_LNK == mac_DT_LNK && DT_SOCK == mac_DT_SOCK,
              "DT_ types");
// mac_stat_of passes the mode's file type bits through without translation and relies on this.
static_assert(S_IFMT == mac_S_IFMT && S_IFDIR == mac_S_IFDIR && S_IFREG == mac_S_IFREG && S_IFLNK == mac_S_IFLNK,
              "file types");
// mac_access checks the bits against macOS's names and then hands the same number to Linux.
static_assert(F_OK == mac_F_OK && X_OK == mac_X_OK && W_OK == mac_W_OK && R_OK == mac_R_OK, "access modes");
static_assert(O_ACCMODE == mac_O_ACCMODE && O_WRONLY == mac_O_WRONLY && O_RDWR == mac_O_RDWR, "access flags");
// catopen is in the table with only its errno translated, so its flag reaches Linux unchanged.
static_assert(NL_CAT_LOCALE == mac_NL_CAT_LOCALE, "catopen flag");

// ---- errno ---------------------------------------------------------------

thread_local int mac_errno_value = 0;

struct ErrnoPair {
    int linux_errno;
    int mac;
};
const ErrnoPair errno_pairs[] = {
#define ERRNO_PAIR(name, value) {name, value},
    MACOS_ERRNO_LIST(ERRNO_PAIR)
#undef ERRNO_PAIR
};

// The first pair wins: Linux's ENOTSUP and EOPNOTSUPP are one value, macOS's ENOTSUP.
int to_mac_errno(int linux_errno) {
    // Zero means success for the callers that translate a returned error number, such as the
    // pthread wrappers, so it must not fall through to the EIO fallback.
    if (linux_errno == 0) return 0;
    for (const ErrnoPair& pair : errno_pairs) {
        if (pair.linux_errno == linux_errno) return pair.mac;
    }
    return static_cast<int>(mac_EIO);  // a Linux-only cause: an I/O error is the nearest macOS has
}

// The way back, for calls that take an error number from the image: macOS's EAGAIN, 35, becomes
// Linux's 11. A number outside the list becomes EINVAL, so mac_strerror_r and mac_perror then give
// the text of that error.
int to_linux_errno(int mac) {
    if (mac == 0) return 0;
    for (const ErrnoPair& pair : errno_pairs) {
        if (pair.mac == mac) return pair.linux_errno;
    }
    return EINVAL;
}

// Around a call into Linux: what it leaves in errno becomes the image's errno.
class ErrnoScope {
public:
    // Cleared first, because a value left by an earlier call in this thread would otherwise be
    // taken for this call's failure.
    ErrnoScope() { errno = 0; }
    // A zero errno leaves the image's errno as it was, as C functions do when they succeed. It
    // also lets a wrapper call fail() inside a scope: fail writes mac_errno_value directly, errno
    // stays zero, and the destructor does not overwrite it.
    ~ErrnoScope() {
        if (errno != 0) mac_errno_value = to_mac_errno(errno);
    }
    ErrnoScope(const ErrnoScope&) = delete;
    ErrnoScope& operator=(const ErrnoScope&) = delete;
};

// For functions that report through errno and -1; the number is already macOS's. Functions in the
// style of pthread or posix_spawn return the number itself and do not use this.
int fail(long mac_errno) {
    mac_errno_value = static_cast<int>(mac_errno);
    return -1;
}

// A Linux function whose only difference is errno.
template <auto F, typename R, typename... A>
R errno_call(A... arguments) {
    // The scope is destroyed after F's result is taken, so the errno that F leaves is read before
    // anything else can change it.
    ErrnoScope scope;
    return F(arguments...);
}
// F is needed as a template argument so that each wrapped function gets its own errno_call with a
// plain C address, which an image can call. The same pointer is passed again as an ordinary
// argument only to deduce R and A, hence the doubled form with_errno<&f>(&f).
template <auto F, typename R, typename... A>
constexpr auto with_errno(R (*)(A...)) {
    return &errno_call<F, R, A...>;
}

// On macOS the errno macro reads and writes through this pointer. It is the address of a
// thread-local variable, so a thread that the image starts sees its own value, starting at 0.
extern "C" int* mac___error() { return &mac_errno_value; }

// ---- signals ---------------------------------------------------------------

int to_linux_signal(int mac) {
    // Zero stays zero, since kill with signal 0 only tests whether the process exists. A macOS
    // signal without a Linux counterpart gives -1, which callers must test before they use the
    // result as a signal number.
    switch (mac) {
        case 0: return 0;
#define LINUX_SIGNAL(name, value) \
    case value: return name;
            MACOS_SIGNAL_LIST(LINUX_SIGNAL)
#undef LINUX_SIGNAL
        default: return -1;
    }
}

// The reverse mapping, built from the same list. Linux signals outside it, such as the real-time
// ones, give -1.
int to_mac_signal(int linux_signal) {
    switch (linux_signal) {
        case 0: return 0;
#define MAC_SIGNAL(name, value) \
    case name: return value;
            MACOS_SIGNAL_LIST(MAC_SIGNAL)
#undef MAC_SIGNAL
        default: return -1;
    }
}

using mac_sigset = uint32_t;
static_assert(sizeof(mac_sigset) == mac_sigset_size, "sigset_t");

// macOS's SIGEMT and SIGINFO have no Linux signal: nothing can block them here.
sigset_t to_linux_set(const mac_sigset& set) {
    // In macOS's 32-bit set, signal n is bit n - 1. SIGUSR1 is 30 there, so bit 29 becomes a
    // sigaddset of Linux's signal 10. The test for signal > 0 skips bits that have no Linux
    // signal.
    sigset_t result;
    sigemptyset(&result);
    for (int mac = 1; mac <= 32; ++mac) {
        const int signal = to_linux_signal(mac);
        if ((set & (1u << (mac - 1))) && signal > 0) sigaddset(&result, signal);
    }
    return result;
}

// Walks macOS's numbers rather than Linux's, so a Linux signal that macOS lacks is left out of the
// result.
mac_sigset to_mac_set(const sigset_t& set) {
    mac_sigset result = 0;
    for (int mac = 1; mac <= 32; ++mac) {
        const int signal = to_linux_signal(mac);
        if (signal > 0 && sigismember(&set, signal) == 1) result |= 1u << (mac - 1);
    }
    return result;
}

int to_linux_how(int how) {
    switch (how) {
        case mac_SIG_BLOCK: return SIG_BLOCK;
        case mac_SIG_UNBLOCK: return SIG_UNBLOCK;
        case mac_SIG_SETMASK: return SIG_SETMASK;
        default: return -1;
    }
}

extern "C" int mac_kill(pid_t pid, int mac_signal) {
    const int signal = to_linux_signal(mac_signal);
    // Checked before the call: -1 handed to kill would not name any signal.
    if (signal < 0) return fail(mac_EINVAL);
    ErrnoScope scope;
    return kill(pid, signal);
}

extern "C" int mac_sigpending(mac_sigset* set) {
    sigset_t pending;
    ErrnoScope scope;
    // Read into a local set because Linux's sigset_t is far larger than the image's four bytes; a
    // direct call would write past the image's variable.
    if (sigpending(&pending) != 0) return -1;
    *set = to_mac_set(pending);
    return 0;
}

extern "C" int mac_sigwait(const mac_sigset* set, int* taken) {
    const sigset_t wanted = to_linux_set(*set);
    int signal = 0;
    // sigwait returns its error number, so the result is translated and returned, and the image's
    // errno stays untouched.
    const int result = sigwait(&wanted, &signal);
    if (result != 0) return to_mac_errno(result);
    *taken = to_mac_signal(signal);
    return 0;
}

// With a null set this only queries the mask, and how is then ignored, even a value that macOS
// does not define. For such a query Linux gets SIG_BLOCK with a null set, which changes nothing.
extern "C" int mac_pthread_sigmask(int how, const mac_sigset* set, mac_sigset* old) {
    const int linux_how = to_linux_how(how);
    if (set && linux_how < 0) return mac_EINVAL;
    sigset_t wanted;
    if (set) wanted = to_linux_set(*set);
    sigset_t previous;
    const int result = pthread_sigmask(set ? linux_how : SIG_BLOCK, set ? &wanted : nullptr, &previous);
    if (result != 0) return to_mac_errno(result);
    if (old) *old = to_mac_set(previous);
    return 0;
}

// ---- files -------------------------------------------------------------

struct FlagPair {
    // Flags are held as a pair of macOS's and Linux's values and tested with (value & flag) ==
    // flag, not with a simple nonzero test, because a flag may have several bits: Linux's O_SYNC
    // contains the O_DSYNC bit.
    long mac;
    int linux_flag;
};
const FlagPair open_flags[] = {
#define OPEN_FLAG(name, value) {value, name},
    MACOS_OPEN_FLAG_LIST(OPEN_FLAG)
#undef OPEN_FLAG
        {mac_O_SYNC, O_SYNC},
    {mac_O_DSYNC, O_DSYNC},
};

// false for a flag that Linux has no meaning for (O_SHLOCK, O_EXLOCK, O_SYMLINK, O_EVTONLY).
bool to_linux_open_flags(int mac, int& result) {
    result = 0;
    // Collects what no pair has accounted for. Each match removes its bits, so anything left at
    // the end is a flag the table does not know, and the caller fails with EINVAL instead of
    // silently dropping it.
    long rest = mac;
    for (const FlagPair& pair : open_flags) {
        if ((mac & pair.mac) == pair.mac) {
            result |= pair.linux_flag;
            rest &= ~pair.mac;
        }
    }
    return rest == 0;
}

// Linux flags without a pair are dropped here rather than refused: the image could not interpret
// them, and F_GETFL has no way to report them.
int to_mac_open_flags(int linux_flags) {
    int result = 0;
    for (const FlagPair& pair : open_flags) {
        if ((linux_flags & pair.linux_flag) == pair.linux_flag) result |= static_cast<int>(pair.mac);
    }
    return result;
}

// AT_FDCWD is a different negative number on each system, so it is the one value to translate;
// real descriptors are shared with Linux as they are.
int to_linux_directory(int mac_fd) { return mac_fd == mac_AT_FDCWD ? AT_FDCWD : mac_fd; }

extern "C" int mac_open(const char* path, int mac_flags, ...) {
    int mode = 0;
    // The mode exists among the arguments only when a file may be created. It is read as int
    // because macOS's 16-bit mode_t is promoted to int in a variadic call.
    if (mac_flags & mac_O_CREAT) {
        va_list arguments;
        va_start(arguments, mac_flags);
        mode = va_arg(arguments, int);
        va_end(arguments);
    }
    int flags = 0;
    if (!to_linux_open_flags(mac_flags, flags)) return fail(mac_EINVAL);
    ErrnoScope scope;
    return open(path, flags, static_cast<mode_t>(mode));
}

extern "C" int mac_fcntl(int descriptor, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int argument = va_arg(arguments, int);
    va_end(arguments);
    ErrnoScope scope;
    switch (command) {
        case mac_F_DUPFD: return fcntl(descriptor, F_DUPFD, argument);
        case mac_F_DUPFD_CLOEXEC: return fcntl(descriptor, F_DUPFD_CLOEXEC, argument);
        case mac_F_GETFD: {
            const int flags = fcntl(descriptor, F_GETFD);
            // Three outcomes: a failure stays -1, with errno converted by the scope; otherwise the
            // one descriptor flag is answered in macOS's value or as 0.
            return flags < 0 ? -1 : (flags & FD_CLOEXEC ? static_cast<int>(mac_FD_CLOEXEC) : 0);
        }
        case mac_F_SETFD: return fcntl(descriptor, F_SETFD, argument & mac_FD_CLOEXEC ? FD_CLOEXEC : 0);
        case mac_F_GETFL: {
            const int flags = fcntl(descriptor, F_GETFL);
            return flags < 0 ? -1 : to_mac_open_flags(flags);
        }
        case mac_F_SETFL: {
            int flags = 0;
            // The scope is already open here, but errno is still zero, so the EINVAL that fail()
            // records survives the scope's end.
            if (!to_linux_open_flags(argument, flags)) return fail(mac_EINVAL);
            return fcntl(descriptor, F_SETFL, flags);
        }
        // The data and the drive's cache on the medium: Linux's fsync asks
        // the drive to flush its cache as well.
        case mac_F_FULLFSYNC: return fsync(descriptor);
        // Commands not listed are refused instead of passed on, since the same number may mean
        // another command on Linux.
        default: return fail(mac_EINVAL);
    }
}

extern "C" int mac_access(const char* path, int mode) {
    // After this check the remaining bits have the same values on both systems, as asserted above,
    // so mode passes unchanged.
    if (mode & ~(mac_R_OK | mac_W_OK | mac_X_OK)) return fail(mac_EINVAL);
    ErrnoScope scope;
    return access(path, mode);
}

extern "C" int mac_unlinkat(int directory, const char* path, int mac_flags) {
    // An unknown flag is refused before anything is deleted.
    if (mac_flags & ~mac_AT_REMOVEDIR) return fail(mac_EINVAL);
    ErrnoScope scope;
    return unlinkat(to_linux_directory(directory), path, mac_flags & mac_AT_REMOVEDIR ? AT_REMOVEDIR : 0);
}

// A Linux device number as macOS writes one: major in the top byte.
int32_t to_mac_device(dev_t device) { return static_cast<int32_t>((major(device) << 24) | (minor(device) & 0xffffff)); }

mac_timespec to_mac_time(const statx_timestamp& time) { return {time.tv_sec, time.tv_nsec}; }

// The shared body of the four stat calls, which differ in the directory, path and flags they pass.
// It uses statx because Linux's plain stat has no birth time, which macOS's struct has a field
// for.
int mac_stat_of(int directory, const char* path, int flags, mac_stat* result) {
    struct statx status {};
    ErrnoScope scope;
    if (statx(directory, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return -1;
    // Clears the fields that have no Linux source, as well as padding. It comes after statx, so a
    // failed call leaves the image's buffer untouched.
    std::memset(result, 0, sizeof *result);
    result->st_dev = to_mac_device(makedev(status.stx_dev_major, status.stx_dev_minor));
    result->st_mode = static_cast<uint16_t>(status.stx_mode);
    // The link count is 16 bits wide on macOS: 70000 links are reported as 65535, where a bare
    // cast would give 4464.
    result->st_nlink = static_cast<uint16_t>(status.stx_nlink > 0xffff ? 0xffff : status.stx_nlink);
    result->st_ino = status.stx_ino;
    result->st_uid = status.stx_uid;
    result->st_gid = status.stx_gid;
    result->st_rdev = to_mac_device(makedev(status.stx_rdev_major, status.stx_rdev_minor));
    result->st_atimespec = to_mac_time(status.stx_atime);
    result->st_mtimespec = to_mac_time(status.stx_mtime);
    result->st_ctimespec = to_mac_time(status.stx_ctime);
    // A file system that keeps no birth time: the oldest time it has.
    result->st_birthtimespec = (status.stx_mask & STATX_BTIME) ? to_mac_time(status.stx_btime) : result->st_ctimespec;
    // The line above took the change time; this takes the modification time if its seconds are
    // earlier. With mtime 100 and ctime 200 the birth time is 100; with mtime set ahead to 300 it
    // stays 200.
    if (!(status.stx_mask & STATX_BTIME) && (status.stx_mtime.tv_sec < status.stx_ctime.tv_sec)) {
        result->st_birthtimespec = result->st_mtimespec;
    }
    result->st_size = static_cast<int64_t>(status.stx_size);
    result->st_blocks = static_cast<int64_t>(status.stx_blocks);
    result->st_blksize = static_cast<int32_t>(status.stx_blksize);
    return 0;
}

extern "C" int mac_stat_file(const char* path, mac_stat* result) { return mac_stat_of(AT_FDCWD, path, 0, result); }
extern "C" int mac_lstat_file(const char* path, mac_stat* result) {
    return mac_stat_of(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, result);
}
extern "C" int mac_fstat_file(int descriptor, mac_stat* result) {
    // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so fstat can
    // share the same conversion.
    return mac_stat_of(descriptor, "", AT_EMPTY_PATH, result);
}
extern "C" int mac_fstatat_file(int directory, const char* path, mac_stat* result, int mac_flags) {
    if (mac_flags & ~mac_AT_SYMLINK_NOFOLLOW) return fail(mac_EINVAL);
    return mac_stat_of(to_linux_directory(directory), path,
                       mac_flags & mac_AT_SYMLINK_NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0, result);
}

// A directory stream as the image sees it: the descriptor first, as DIR has it.
struct MacDirectory {
    // Must stay the first member, at the offset asserted below, because the image may read it
    // directly through macOS's DIR layout. The entry that readdir returns lives in this same
    // object, so the next mac_readdir overwrites it and mac_closedir frees it.
    int fd;
    DIR* directory;
    mac_dirent entry;
};
static_assert(offsetof(MacDirectory, fd) == offsetof(mac_DIR_start, __dd_fd), "DIR.__dd_fd");

extern "C" MacDirectory* mac_fdopendir(int descriptor) {
    ErrnoScope scope;
    // On success the stream owns the descriptor and mac_closedir closes it. On failure no
    // MacDirectory is made and the descriptor remains the caller's.
    DIR* directory = fdopendir(descriptor);
    if (!directory) return nullptr;
    auto* result = new MacDirectory();
    result->fd = descriptor;
    result->directory = directory;
    return result;
}

extern "C" mac_dirent* mac_readdir(MacDirectory* stream) {
    ErrnoScope scope;
    const dirent64* entry = readdir64(stream->directory);
    // Null means both the end and an error. At the end errno is still zero, so the image's errno
    // does not change, which is how the image can tell the two apart.
    if (!entry) return nullptr;
    mac_dirent& out = stream->entry;
    // Limits the name to the space in macOS's entry, with one byte left for the terminating zero
    // written below.
    const size_t length = strnlen(entry->d_name, sizeof out.d_name - 1);
    out.d_ino = entry->d_ino;
    out.d_seekoff = static_cast<uint64_t>(entry->d_off);
    out.d_namlen = static_cast<uint16_t>(length);
    // The record length is the name's offset plus the name and its zero, rounded up to a multiple
    // of 4. With the name at offset 21, five letters give 21 + 5 + 1 = 27, rounded to 28.
    out.d_reclen = static_cast<uint16_t>((offsetof(mac_dirent, d_name) + length + 1 + 3) & ~size_t(3));
    out.d_type = entry->d_type;  // the DT_ values are the same (macos_abi.h)
    std::memcpy(out.d_name, entry->d_name, length);
    out.d_name[length] = 0;
    return &out;
}

extern "C" int mac_closedir(MacDirectory* stream) {
    ErrnoScope scope;
    const int result = closedir(stream->directory);
    // The wrapper is freed whether or not closedir succeeds, so the image must not use the stream
    // again after a failure.
    delete stream;
    return result;
}

// ---- processes -----------------------------------------------------------

int to_linux_wait_options(int mac) {
    // Translated bit by bit because the same bits mean other things: macOS's WSTOPPED is 8, which
    // on Linux is WCONTINUED.
    int result = 0;
    if (mac & mac_WNOHANG) result |= WNOHANG;
    if (mac & mac_WUNTRACED) result |= WUNTRACED;
    if (mac & mac_WEXITED) result |= WEXITED;
    if (mac & mac_WSTOPPED) result |= WSTOPPED;
    if (mac & mac_WCONTINUED) result |= WCONTINUED;
    if (mac & mac_WNOWAIT) result |= WNOWAIT;
    return result;
}

// A wait status with macOS's signal numbers (the encoding is the same).
int to_mac_status(int status) {
    // Replaces the low seven bits and keeps the rest, so the core dump bit 0x80 survives. A SIGBUS
    // with a core dump is 0x87 on Linux, where the signal is 7, and becomes 0x8a with macOS's 10.
    if (WIFSIGNALED(status)) return (status & ~0x7f) | (to_mac_signal(WTERMSIG(status)) & 0x7f);
    if (WIFSTOPPED(status)) return 0x7f | (to_mac_signal(WSTOPSIG(status)) << 8);
    // The one case where the encoding differs: Linux reports a continued child as 0xffff, macOS as
    // a stop whose signal is SIGCONT. With SIGCONT 19 this gives 0x137f.
    if (WIFCONTINUED(status)) return 0x7f | (static_cast<int>(mac_SIGCONT) << 8);
    return status;
}

extern "C" pid_t mac_waitpid(pid_t pid, int* status, int options) {
    // waitpid accepts these three options; the others that to_linux_wait_options knows belong to
    // waitid.
    if (options & ~(mac_WNOHANG | mac_WUNTRACED | mac_WCONTINUED)) return fail(mac_EINVAL);
    int linux_status = 0;
    ErrnoScope scope;
    const pid_t result = waitpid(pid, &linux_status, to_linux_wait_options(options));
    // Written only when a child was reported. With WNOHANG and no change the result is 0 and the
    // caller's status keeps its old value.
    if (result > 0 && status) *status = to_mac_status(linux_status);
    return result;
}

extern "C" int mac_waitid(int idtype, id_t id, mac_siginfo* information, int options) {
    idtype_t type = P_ALL;
    if (idtype == mac_P_PID) {
        type = P_PID;
    } else if (idtype == mac_P_PGID) {
        type = P_PGID;
    } else if (idtype != mac_P_ALL) {
        return fail(mac_EINVAL);
    }
    // Zeroed beforehand, so that si_pid reads as 0 when WNOHANG finds no change; the test below
    // depends on it.
    siginfo_t linux_information{};
    ErrnoScope scope;
    const int result = waitid(type, id, &linux_information, to_linux_wait_options(options));
    if (result != 0) return result;
    std::memset(information, 0, sizeof *information);
    if (linux_information.si_pid == 0) return 0;  // WNOHANG and nothing changed
    information->signo = to_mac_signal(linux_information.si_signo);
    information->code = linux_information.si_code;  // the CLD_ codes are the same (macos_abi.h)
    information->pid = linux_information.si_pid;
    information->uid = linux_information.si_uid;
    const bool by_signal = linux_information.si_code == CLD_KILLED || linux_information.si_code == CLD_DUMPED ||
                           linux_information.si_code == CLD_STOPPED || linux_information.si_code == CLD_TRAPPED;
    // For a killed, dumped, stopped or trapped child si_status holds a signal number and is
    // translated. For a child that exited it is the exit code, which must pass unchanged: exit
    // code 10 is not a signal.
    information->status = by_signal ? to_mac_signal(linux_information.si_status) : linux_information.si_status;
    return 0;
}

// Kept in macOS's own numbering, flags and signal sets alike; spawn_child translates the sets when
// it applies them. The image holds just a pointer to this object, so init allocates it and destroy
// deletes it.
struct SpawnAttributes {
    short flags = 0;
    mac_sigset mask = 0, defaults = 0;
};
// One file action. With inherit set only fd matters: the descriptor stays open across the exec.
// Otherwise path is opened with flags, already in Linux's values, and ends up at fd. The path is a
// copy, since the caller may release its string before the spawn.
struct SpawnAction {
    bool inherit = false;
    int fd = -1;
    std::string path;
    int flags = 0;
    mode_t mode = 0;
};
struct SpawnActions {
    std::vector<SpawnAction> actions;
};

constexpr short known_spawn_flags = static_cast<short>(mac_POSIX_SPAWN_RESETIDS | mac_POSIX_SPAWN_SETPGROUP |
                                                       mac_POSIX_SPAWN_SETSIGDEF | mac_POSIX_SPAWN_SETSIGMASK |
                                                       mac_POSIX_SPAWN_SETSID | mac_POSIX_SPAWN_CLOEXEC_DEFAULT);

extern "C" int mac_posix_spawnattr_init(SpawnAttributes** attributes) {
    *attributes = new SpawnAttributes();
    return 0;
}
extern "C" int mac_posix_spawnattr_destroy(SpawnAttributes** attributes) {
    // Setting the image's pointer to null afterwards makes a second destroy a delete of null,
    // which does nothing.
    delete *attributes;
    *attributes = nullptr;
    return 0;
}
extern "C" int mac_posix_spawnattr_setflags(SpawnAttributes** attributes, short flags) {
    // Refused here, when the flag is set, so that spawn_child meets no flag it does not implement.
    // The error is the return value, as for the whole posix_spawn family; the image's errno is not
    // touched.
    if (flags & ~known_spawn_flags) return mac_ENOTSUP;  // START_SUSPENDED, SETEXEC: not given
    (*attributes)->flags = flags;
    return 0;
}
extern "C" int mac_posix_spawnattr_setsigmask(SpawnAttributes** attributes, const mac_sigset* set) {
    (*attributes)->mask = *set;
    return 0;
}
extern "C" int mac_posix_spawnattr_setsigdefault(SpawnAttributes** attributes, const mac_sigset* set) {
    (*attributes)->defaults = *set;
    return 0;
}
extern "C" int mac_posix_spawn_file_actions_init(SpawnActions** actions) {
    *actions = new SpawnActions();
    return 0;
}
extern "C" int mac_posix_spawn_file_actions_destroy(SpawnActions** actions) {
    delete *actions;
    *actions = nullptr;
    return 0;
}
extern "C" int mac_posix_spawn_file_actions_addopen(SpawnActions** actions, int fd, const char* path, int mac_flags,
                                                    mode_t mode) {
    int flags = 0;
    if (fd < 0) return mac_EBADF;
    // Translated now and not in the child, so that a bad flag is reported by this call and no
    // action is added.
    if (!to_linux_open_flags(mac_flags, flags)) return mac_EINVAL;
    (*actions)->actions.push_back({false, fd, path, flags, mode});
    return 0;
}
extern "C" int mac_posix_spawn_file_actions_addinherit_np(SpawnActions** actions, int fd) {
    if (fd < 0) return mac_EBADF;
    (*actions)->actions.push_back({true, fd, std::string(), 0, 0});
    return 0;
}

// The child's side of posix_spawn, between fork and exec: system calls
// only, on what the parent prepared.
struct SpawnPlan {
    // All pointers refer to memory that mac_posix_spawn's frame or its caller owns. After the fork
    // the child reads its own copy of that memory, so nothing here needs to be allocated or freed
    // in the child.
    const char* path;
    char* const* argv;
    char* const* envp;
    const SpawnAction* actions;
    size_t action_count;
    SpawnAttributes attributes;
    // The mask the calling thread had before all signals were blocked for the fork. The child
    // installs it again unless the attributes give another mask.
    sigset_t parent_mask;
    const int* kept;  // sorted: the descriptors CLOEXEC_DEFAULT leaves open
    size_t kept_count;
    int report;  // the pipe's write end, for errno when the exec fails
};

// Sends the error number through the pipe and ends the child. It uses _exit, because exit would
// run the parent's exit handlers and flush copies of its stdio buffers a second time.
[[noreturn]] void spawn_failed(int report, int error) {
    while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Runs with all signals blocked, as inherited from mac_posix_spawn. The order matters: handlers
// are reset before the mask is restored, and descriptors are closed after the file actions have
// used them. It either becomes the new program or ends in spawn_failed.
[[noreturn]] void spawn_child(const SpawnPlan& plan) {
    const auto fail_with = [&plan](int error) { spawn_failed(plan.report, error); };
    // No handler of the parent runs here: each one back to the default.
    const sigset_t defaults = to_linux_set(plan.attributes.defaults);
    const bool set_defaults = plan.attributes.flags & mac_POSIX_SPAWN_SETSIGDEF;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // Signals whose action cannot be read, such as those the C library keeps for itself, are
        // skipped.
        if (sigaction(signal, nullptr, &action) != 0) continue;
        const bool handled = !(action.sa_flags & SA_SIGINFO)
                                 ? (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
                                 : action.sa_sigaction != nullptr;
        // Exec itself would reset handlers, but the mask is lifted shortly before it, and a
        // pending signal could then run the parent's handler in the child. Ignored signals stay
        // ignored, as exec keeps them, unless SETSIGDEF names them.
        if (handled || (set_defaults && sigismember(&defaults, signal) == 1)) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigaction(signal, &reset, nullptr);
        }
    }
    if ((plan.attributes.flags & mac_POSIX_SPAWN_SETSID) && setsid() < 0) fail_with(errno);
    // Zero for both arguments puts the child in a new process group with its own pid as the
    // group's id.
    if ((plan.attributes.flags & mac_POSIX_SPAWN_SETPGROUP) && setpgid(0, 0) != 0) fail_with(errno);
    // Sets the effective ids back to the real ones. The group goes first, because giving up the
    // effective user may take away the right to change the group.
    if ((plan.attributes.flags & mac_POSIX_SPAWN_RESETIDS) && (setegid(getgid()) != 0 || seteuid(getuid()) != 0)) {
        fail_with(errno);
    }
    for (size_t i = 0; i < plan.action_count; ++i) {
        const SpawnAction& action = plan.actions[i];
        if (action.inherit) {
            // Clears close-on-exec; this is what makes the descriptor survive the exec. A
            // descriptor that is not open makes the whole spawn fail with EBADF.
            if (fcntl(action.fd, F_SETFD, 0) != 0) fail_with(errno);
            continue;
        }
        const int opened = open(action.path.c_str(), action.flags, action.mode);
        if (opened < 0) fail_with(errno);
        // open returns the lowest free number, which may happen to be the wanted one. In that case
        // a dup2 and close would end with the descriptor closed.
        if (opened != action.fd) {
            if (dup2(opened, action.fd) < 0) fail_with(errno);
            close(opened);
        }
    }
    if (plan.attributes.flags & mac_POSIX_SPAWN_CLOEXEC_DEFAULT) {
        // Closes the gaps between the kept descriptors, which must be sorted and without
        // duplicates. For 1, 2 and 7 it closes 0 to 0, nothing between 1 and 2, then 3 to 6, and
        // finally everything from 8 up.
        unsigned low = 0;
        for (size_t i = 0; i < plan.kept_count; ++i) {
            const unsigned kept = static_cast<unsigned>(plan.kept[i]);
            if (kept > low) close_range(low, kept - 1, 0);
            low = kept + 1;
        }
        close_range(low, ~0u, 0);
    }
    const sigset_t mask = (plan.attributes.flags & mac_POSIX_SPAWN_SETSIGMASK) ? to_linux_set(plan.attributes.mask)
                                                                               : plan.parent_mask;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execve(plan.path, plan.argv, plan.envp);
    // Reached only when execve fails, since a successful one does not return.
    spawn_failed(plan.report, errno);
}

// macOS's posix_spawn: a fork and an exec here, so that POSIX_SPAWN_CLOEXEC_DEFAULT
// closes every descriptor but those the file actions name, whatever another
// thread opens meanwhile, and a failed exec is the call's error.
extern "C" int mac_posix_spawn(pid_t* pid, const char* path, SpawnActions* const* actions,
                               SpawnAttributes* const* attributes, char* const argv[], char* const envp[]) {
    SpawnPlan plan{};
    plan.path = path;
    plan.argv = argv;
    // A null environment means the current one of this process.
    plan.envp = envp ? envp : environ;
    if (actions && *actions) {
        plan.actions = (*actions)->actions.data();
        plan.action_count = (*actions)->actions.size();
    }
    plan.attributes = attributes && *attributes ? **attributes : SpawnAttributes();
    int report[2];
    // Close-on-exec makes the pipe the signal of success: when the exec works, the child's write
    // end disappears and the parent reads end of file. When a step fails, the parent reads the
    // error number instead.
    if (pipe2(report, O_CLOEXEC) != 0) return to_mac_errno(errno);
    plan.report = report[1];
    // The pipe's write end must be among the kept descriptors, or CLOEXEC_DEFAULT would close it
    // before an exec failure could be reported. The set sorts the numbers and removes duplicates,
    // as the child's loop expects. Built before the fork, because it allocates memory.
    std::set<int> kept{report[1]};
    for (size_t i = 0; i < plan.action_count; ++i) kept.insert(plan.actions[i].fd);
    const std::vector<int> kept_list(kept.begin(), kept.end());
    plan.kept = kept_list.data();
    plan.kept_count = kept_list.size();
    sigset_t all;
    sigfillset(&all);
    // Signals are blocked across the fork so that no handler of the parent can run in the child
    // before spawn_child has reset it. The old mask is saved in the plan for both sides.
    pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
    const pid_t child = fork();
    if (child == 0) spawn_child(plan);
    // Saved at once, since the calls that follow may change errno.
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
    // The parent must close its own write end before it reads; otherwise the pipe would keep a
    // writer and the read would wait forever after a successful exec.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return to_mac_errno(fork_error);
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A full int means that some step in the child failed. End of file gives 0 bytes and means
    // that the new program is running.
    if (got == static_cast<ssize_t>(sizeof error)) {
        // The child is ending: reaped without a blocking wait, so that the
        // thread is not taken for one that waits for a child of its own.
        for (pid_t reaped = 0; (reaped = waitpid(child, nullptr, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR);) {
            usleep(100);
        }
        return to_mac_errno(error);
    }
    // Set on success only, so after an error the caller's pid keeps its old value.
    if (pid) *pid = child;
    return 0;
}

// Gives the address of the variable and not its value, so the image also sees an environment block
// that has been replaced later.
extern "C" char*** mac__NSGetEnviron() { return &environ; }

thread_local mac_passwd user_entry;
extern "C" mac_passwd* mac_getpwuid(uid_t user) {
    ErrnoScope scope;
    const passwd* found = getpwuid(user);
    if (!found) return nullptr;
    // The struct belongs to the thread, but its strings are those of Linux's getpwuid, so a later
    // call may overwrite them. The fields Linux does not have, the change and expiry times and the
    // class, are 0, 0 and an empty string.
    user_entry = mac_passwd{found->pw_name,        found->pw_passwd, found->pw_uid, found->pw_gid,   0,
                            const_cast<char*>(""), found->pw_gecos,  found->pw_dir, found->pw_shell, 0};
    return &user_entry;
}

struct SysconfName {
    long mac;
    int linux_name;
};
const SysconfName sysconf_names[] = {
    {mac__SC_ARG_MAX, _SC_ARG_MAX},
    {mac__SC_CHILD_MAX, _SC_CHILD_MAX},
    {mac__SC_CLK_TCK, _SC_CLK_TCK},
    {mac__SC_NGROUPS_MAX, _SC_NGROUPS_MAX},
    {mac__SC_OPEN_MAX, _SC_OPEN_MAX},
    {mac__SC_LINE_MAX, _SC_LINE_MAX},
    {mac__SC_STREAM_MAX, _SC_STREAM_MAX},
    {mac__SC_TZNAME_MAX, _SC_TZNAME_MAX},
    {mac__SC_PAGESIZE, _SC_PAGESIZE},
    {mac__SC_IOV_MAX, _SC_IOV_MAX},
    {mac__SC_NPROCESSORS_CONF, _SC_NPROCESSORS_CONF},
    {mac__SC_NPROCESSORS_ONLN, _SC_NPROCESSORS_ONLN},
    {mac__SC_GETGR_R_SIZE_MAX, _SC_GETGR_R_SIZE_MAX},
    {mac__SC_GETPW_R_SIZE_MAX, _SC_GETPW_R_SIZE_MAX},
    {mac__SC_HOST_NAME_MAX, _SC_HOST_NAME_MAX},
    {mac__SC_PHYS_PAGES, _SC_PHYS_PAGES},
};

// The numbers differ: macOS's _SC_PAGESIZE is 29 and Linux's is 30. A name outside the list gives
// -1 with EINVAL, while a limit that does not exist gives -1 with the image's errno unchanged.
extern "C" long mac_sysconf(int name) {
    for (const SysconfName& known : sysconf_names) {
        if (known.mac == name) {
            ErrnoScope scope;
            return sysconf(known.linux_name);
        }
    }
    return fail(mac_EINVAL);
}

// The resources whose numbers differ are translated; macOS's RLIM_INFINITY
// is the largest signed value, and no limit is above it.
struct RlimitName {
    long mac;
    int linux_name;
};
const RlimitName rlimit_names[] = {
    {mac_RLIMIT_CPU, RLIMIT_CPU},         {mac_RLIMIT_FSIZE, RLIMIT_FSIZE}, {mac_RLIMIT_DATA, RLIMIT_DATA},
    {mac_RLIMIT_STACK, RLIMIT_STACK},     {mac_RLIMIT_CORE, RLIMIT_CORE},   {mac_RLIMIT_AS, RLIMIT_AS},
    {mac_RLIMIT_MEMLOCK, RLIMIT_MEMLOCK}, {mac_RLIMIT_NPROC, RLIMIT_NPROC}, {mac_RLIMIT_NOFILE, RLIMIT_NOFILE},
};

extern "C" int mac_getrlimit(int resource, rlimit* limit) {
    for (const RlimitName& known : rlimit_names) {
        if (known.mac != resource) continue;
        ErrnoScope scope;
        if (getrlimit(known.linux_name, limit) != 0) return -1;
        // Linux's RLIM_INFINITY has all 64 bits set, which macOS code would not recognise. The
        // minimum turns it into macOS's largest signed value and leaves ordinary limits alone.
        limit->rlim_cur = std::min<rlim_t>(limit->rlim_cur, mac_RLIM_INFINITY);
        limit->rlim_max = std::min<rlim_t>(limit->rlim_max, mac_RLIM_INFINITY);
        return 0;
    }
    return fail(mac_EINVAL);
}

extern "C" int mac_gettimeofday(mac_timeval* time, void* zone) {
    if (zone) return fail(mac_EINVAL);  // the obsolete time zone: not given
    timeval now{};
    ErrnoScope scope;
    if (gettimeofday(&now, nullptr) != 0) return -1;
    // A null time is accepted; the call then succeeds and stores nothing.
    if (time) {
        time->tv_sec = now.tv_sec;
        // macOS's microseconds are 32 bits wide, which always suffices as they stay below 1000000.
        // The narrower field is why the struct is copied member by member.
        time->tv_usec = static_cast<int32_t>(now.tv_usec);
    }
    return 0;
}

// These layouts let the table give the image Linux's own clock, nanosleep, localtime_r and
// strftime, and let mac_dladdr copy a whole Dl_info.
static_assert(CLOCKS_PER_SEC == mac_CLOCKS_PER_SEC, "clock() counts in the same unit");
static_assert(sizeof(timespec) == sizeof(mac_timespec), "timespec");
static_assert(sizeof(tm) == sizeof(mac_tm) && offsetof(tm, tm_gmtoff) == offsetof(mac_tm, tm_gmtoff) &&
                  offsetof(tm, tm_zone) == offsetof(mac_tm, tm_zone),
              "struct tm");
static_assert(sizeof(Dl_info) == sizeof(mac_Dl_info), "Dl_info");

extern "C" int mac_strerror_r(int number, char* buffer, size_t size) {
    const int result = __xpg_strerror_r(to_linux_errno(number), buffer, size);
    // Linux's function may return the error or return -1 and set errno; either way the image gets
    // macOS's number as the return value.
    return result == 0 ? 0 : to_mac_errno(result == -1 ? errno : result);
}

extern "C" void mac_perror(const char* text) {
    // perror takes its text from Linux's errno, so the image's last error is put there first.
    // There is no ErrnoScope here: it would clear the value just set.
    errno = to_linux_errno(mac_errno_value);
    perror(text);
}

// ---- exits and the stack guard -------------------------------------------

extern "C" int mac___cxa_atexit(void (*function)(void*), void* argument, void* handle) {
    // An address inside a loaded image as handle ties the function to that image, which runs it
    // when it is unloaded. Left to Linux's list, it could be called at process exit after its code
    // had been unmapped. A null handle, or one outside the images, goes to Linux.
    if (Image* image = handle ? image_containing(reinterpret_cast<uintptr_t>(handle)) : nullptr) {
        image->add_exit_handler(function, argument);
        return 0;
    }
    return __cxa_atexit(function, argument, handle);
}

// The image reads this variable through its bound address in functions with a stack guard. table()
// fills it before any address is given out, so it is set before the image's code runs; changing it
// later would make functions already entered fail their check.
uintptr_t stack_guard = 0;
extern "C" [[noreturn]] void mac___stack_chk_fail() { __stack_chk_fail(); }

// All lazy pointers are bound at load, so the stubs' helper never runs.
extern "C" [[noreturn]] void mac_dyld_stub_binder() {
    std::fputs("tessiva-macho: a lazy binding after load (dyld_stub_binder), which the runner never leaves\n", stderr);
    std::abort();
}

// macOS's stderr is a pointer variable that the image reads, not a function, so the table gives
// the address of this variable. It is null until table() sets it.
FILE* standard_error = nullptr;

// ---- pthread ---------------------------------------------------------------

// macOS's objects are larger than Linux's: Linux's lies after the signature
// word, where a macOS static initializer leaves zeros (Linux's initializer).
constexpr size_t signature = sizeof(long);
static_assert(sizeof(pthread_mutex_t) + signature <= mac_pthread_mutex_size, "pthread_mutex_t");
static_assert(sizeof(pthread_mutexattr_t) + signature <= mac_pthread_mutexattr_size, "pthread_mutexattr_t");
static_assert(sizeof(pthread_attr_t) + signature <= mac_pthread_attr_size, "pthread_attr_t");
static_assert(sizeof(pthread_once_t) + signature <= mac_pthread_once_size, "pthread_once_t");
static_assert(sizeof(pthread_key_t) <= mac_pthread_key_size, "pthread_key_t");
// A condition variable is as large as Linux's: macOS's signature word is
// cleared on first use, which leaves Linux's initializer (all zeros).
static_assert(sizeof(pthread_cond_t) == mac_pthread_cond_size, "pthread_cond_t");

// Skips the signature word: an object at address p has Linux's object at p + 8. All wrappers for
// one kind of object must go through this, or two of them would work on different bytes.
template <typename T>
T* inner(void* mac) {
    return reinterpret_cast<T*>(static_cast<char*>(mac) + signature);
}

// Exchanges the signature of a static initializer for zero, atomically, because several threads
// may use a new condition variable at the same moment. The first one clears it, and for the others
// the comparison fails and the object in use is left alone.
pthread_cond_t* condition(void* mac) {
    auto* word = static_cast<std::atomic<long>*>(mac);
    long expected = mac_PTHREAD_COND_SIG_init;
    word->compare_exchange_strong(expected, 0);
    return static_cast<pthread_cond_t*>(mac);
}

int to_linux_mutex_type(int mac) {
    switch (mac) {
        case mac_PTHREAD_MUTEX_NORMAL: return PTHREAD_MUTEX_NORMAL;
        case mac_PTHREAD_MUTEX_ERRORCHECK: return PTHREAD_MUTEX_ERRORCHECK;
        case mac_PTHREAD_MUTEX_RECURSIVE: return PTHREAD_MUTEX_RECURSIVE;
        default: return -1;
    }
}

extern "C" int mac_pthread_mutexattr_init(void* attributes) {
    *static_cast<long*>(attributes) = 0x4D545841;  // 'MTXA'
    return to_mac_errno(pthread_mutexattr_init(inner<pthread_mutexattr_t>(attributes)));
}
extern "C" int mac_pthread_mutexattr_destroy(void* attributes) {
    return to_mac_errno(pthread_mutexattr_destroy(inner<pthread_mutexattr_t>(attributes)));
}
extern "C" int mac_pthread_mutexattr_settype(void* attributes, int type) {
    // The type numbers differ between the systems, so an unknown one is refused instead of being
    // passed on with another meaning.
    const int linux_type = to_linux_mutex_type(type);
    if (linux_type < 0) return mac_EINVAL;
    return to_mac_errno(pthread_mutexattr_settype(inner<pthread_mutexattr_t>(attributes), linux_type));
}
extern "C" int mac_pthread_mutex_init(void* mutex, void* attributes) {
    *static_cast<long*>(mutex) = 0x4D555458;  // 'MUTX'
    // Null attributes must stay null, which asks for a default mutex; inner() would turn null into
    // the address 8.
    return to_mac_errno(pthread_mutex_init(inner<pthread_mutex_t>(mutex),
                                           attributes ? inner<pthread_mutexattr_t>(attributes) : nullptr));
}
extern "C" int mac_pthread_mutex_destroy(void* mutex) {
    return to_mac_errno(pthread_mutex_destroy(inner<pthread_mutex_t>(mutex)));
}
extern "C" int mac_pthread_mutex_lock(void* mutex) {
    return to_mac_errno(pthread_mutex_lock(inner<pthread_mutex_t>(mutex)));
}
extern "C" int mac_pthread_mutex_trylock(void* mutex) {
    // Like the other pthread calls, this returns its error number and leaves the image's errno
    // alone. EBUSY, when the mutex is held, is thus a return value in macOS's numbering.
    return to_mac_errno(pthread_mutex_trylock(inner<pthread_mutex_t>(mutex)));
}
extern "C" int mac_pthread_mutex_unlock(void* mutex) {
    return to_mac_errno(pthread_mutex_unlock(inner<pthread_mutex_t>(mutex)));
}

extern "C" int mac_pthread_cond_broadcast(void* cond) { return to_mac_errno(pthread_cond_broadcast(condition(cond))); }
extern "C" int mac_pthread_cond_signal(void* cond) { return to_mac_errno(pthread_cond_signal(condition(cond))); }
extern "C" int mac_pthread_cond_destroy(void* cond) { return to_mac_errno(pthread_cond_destroy(condition(cond))); }
extern "C" int mac_pthread_cond_wait(void* cond, void* mutex) {
    return to_mac_errno(pthread_cond_wait(condition(cond), inner<pthread_mutex_t>(mutex)));
}
extern "C" int mac_pthread_cond_timedwait(void* cond, void* mutex, const timespec* until) {
    // The deadline passes unchanged, since both systems use the same timespec. A timeout returns
    // Linux's ETIMEDOUT, 110, which becomes macOS's 60.
    return to_mac_errno(pthread_cond_timedwait(condition(cond), inner<pthread_mutex_t>(mutex), until));
}

extern "C" int mac_pthread_attr_init(void* attributes) {
    *static_cast<long*>(attributes) = 0x54484441;  // 'THDA'
    return to_mac_errno(pthread_attr_init(inner<pthread_attr_t>(attributes)));
}
extern "C" int mac_pthread_attr_destroy(void* attributes) {
    return to_mac_errno(pthread_attr_destroy(inner<pthread_attr_t>(attributes)));
}
extern "C" int mac_pthread_attr_setdetachstate(void* attributes, int state) {
    // Starts as -1 to mark a state that neither line below recognises; such a state is refused.
    int linux_state = -1;
    if (state == mac_PTHREAD_CREATE_JOINABLE) linux_state = PTHREAD_CREATE_JOINABLE;
    if (state == mac_PTHREAD_CREATE_DETACHED) linux_state = PTHREAD_CREATE_DETACHED;
    if (linux_state < 0) return mac_EINVAL;
    return to_mac_errno(pthread_attr_setdetachstate(inner<pthread_attr_t>(attributes), linux_state));
}
extern "C" int mac_pthread_attr_setstacksize(void* attributes, size_t size) {
    return to_mac_errno(pthread_attr_setstacksize(inner<pthread_attr_t>(attributes), size));
}

// The kernel's thread id of each thread the image started, for pthread_mach_thread_np.
std::mutex thread_ids_mutex;
std::map<pthread_t, pid_t>& thread_ids() {
    // Allocated once and left in place on purpose, so that a thread that ends late can still erase
    // its entry.
    static std::map<pthread_t, pid_t>& ids = *new std::map<pthread_t, pid_t>;  // threads end after exit's destructors
    return ids;
}
struct ThreadStart {
    void* (*function)(void*);
    void* argument;
};
// Its destructor runs when the thread ends and removes the id. Without that, a later thread that
// gets the same pthread_t could be given the old thread's id.
struct ThreadIdEntry {
    ~ThreadIdEntry() {
        std::lock_guard<std::mutex> lock(thread_ids_mutex);
        thread_ids().erase(pthread_self());
    }
};
void* start_thread(void* start) {
    // Copied to the stack and freed at once, since the image's function may leave through
    // pthread_exit and not return here.
    const ThreadStart given = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    {
        std::lock_guard<std::mutex> lock(thread_ids_mutex);
        thread_ids()[pthread_self()] = static_cast<pid_t>(syscall(SYS_gettid));
    }
    // Control has to pass this declaration for the destructor to be registered for this thread. It
    // stands after the insertion, so there is an entry to erase.
    thread_local ThreadIdEntry entry;
    (void)entry;
    return given.function(given.argument);
}

extern "C" int mac_pthread_create(pthread_t* thread, void* attributes, void* (*function)(void*), void* argument) {
    auto* start = new ThreadStart{function, argument};
    const int result =
        pthread_create(thread, attributes ? inner<pthread_attr_t>(attributes) : nullptr, start_thread, start);
    // On success the new thread owns start and deletes it. If no thread was created, nobody else
    // would.
    if (result != 0) delete start;
    return to_mac_errno(result);
}
extern "C" int mac_pthread_join(pthread_t thread, void** value) { return to_mac_errno(pthread_join(thread, value)); }
extern "C" int mac_pthread_detach(pthread_t thread) { return to_mac_errno(pthread_detach(thread)); }
extern "C" unsigned mac_pthread_mach_thread_np(pthread_t thread) {
    // The calling thread asks the kernel directly, so this also works for threads the image did
    // not start, such as the main one. For others the map is searched, and 0 is the answer for a
    // thread without an entry.
    if (pthread_equal(thread, pthread_self())) return static_cast<unsigned>(syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(thread_ids_mutex);
    const auto found = thread_ids().find(thread);
    return found == thread_ids().end() ? 0u : static_cast<unsigned>(found->second);  // MACH_PORT_NULL
}

extern "C" int mac_pthread_once(void* once, void (*function)()) {
    return to_mac_errno(pthread_once(inner<pthread_once_t>(once), function));
}
extern "C" int mac_pthread_key_create(unsigned long* key, void (*destructor)(void*)) {
    pthread_key_t linux_key = 0;
    const int result = pthread_key_create(&linux_key, destructor);
    // macOS's key is an unsigned long, Linux's is four bytes. Passing the image's pointer straight
    // to Linux would leave the upper half of its variable unset.
    if (result == 0) *key = linux_key;
    return to_mac_errno(result);
}
extern "C" void* mac_pthread_getspecific(unsigned long key) {
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}
extern "C" int mac_pthread_setspecific(unsigned long key, const void* value) {
    return to_mac_errno(pthread_setspecific(static_cast<pthread_key_t>(key), value));
}

// ---- locales ---------------------------------------------------------------

// macOS's null locale is the C locale; LC_GLOBAL_LOCALE is -1 on both.
locale_t c_locale() {
    // Created once and kept for the life of the process, so the handle can be given out freely and
    // must not be freed by users of this function.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}
locale_t to_linux_locale(void* mac) { return mac ? static_cast<locale_t>(mac) : c_locale(); }

// Linux's _l functions take no LC_GLOBAL_LOCALE: a copy of the global
// locale stands for it, for one call.
class LinuxLocale {
public:
    LinuxLocale() = default;
    ~LinuxLocale() {
        if (copy_) freelocale(copy_);
    }
    LinuxLocale(const LinuxLocale&) = delete;
    LinuxLocale& operator=(const LinuxLocale&) = delete;

    // The copy is made on first need and freed with this object, so the result must not be kept
    // beyond it. Null becomes the C locale, and a real locale is returned as it is, without a
    // copy.
    locale_t of(void* mac) {
        const locale_t locale = to_linux_locale(mac);
        if (locale != LC_GLOBAL_LOCALE) return locale;
        if (!copy_) copy_ = duplocale(LC_GLOBAL_LOCALE);
        return copy_;
    }
    template <typename T>
    T argument(T value) {
        return value;
    }
    // For an argument of type locale_t this overload is preferred to the template above, which
    // returns other values unchanged. with_locale_call can therefore send all arguments through
    // argument(), and just the locale is translated.
    locale_t argument(locale_t locale) { return of(locale); }

private:
    locale_t copy_ = nullptr;
};

// Makes a locale the thread's own and restores the previous one at the end, for functions that
// read the current locale. As a temporary it lasts to the end of the full expression, which the
// snprintf_l family uses with the comma operator.
class LocaleScope {
public:
    explicit LocaleScope(void* mac) : previous_(uselocale(to_linux_locale(mac))) {}
    ~LocaleScope() { uselocale(previous_); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    locale_t previous_;
};

int to_linux_category(int mac) {
    switch (mac) {
        case mac_LC_ALL: return LC_ALL;
        case mac_LC_COLLATE: return LC_COLLATE;
        case mac_LC_CTYPE: return LC_CTYPE;
        case mac_LC_MONETARY: return LC_MONETARY;
        case mac_LC_NUMERIC: return LC_NUMERIC;
        case mac_LC_TIME: return LC_TIME;
        case mac_LC_MESSAGES: return LC_MESSAGES;
        default: return -1;
    }
}

extern "C" char* mac_setlocale(int category, const char* name) {
    const int linux_category = to_linux_category(category);
    // An unknown category gives null before setlocale is called, so the process's locale stays as
    // it was.
    if (linux_category < 0) return nullptr;
    ErrnoScope scope;
    return setlocale(linux_category, name);
}

extern "C" void* mac_newlocale(int mask, const char* name, void* base) {
    const std::pair<long, int> masks[] = {
        {mac_LC_COLLATE_MASK, LC_COLLATE_MASK},   {mac_LC_CTYPE_MASK, LC_CTYPE_MASK},
        {mac_LC_MESSAGES_MASK, LC_MESSAGES_MASK}, {mac_LC_MONETARY_MASK, LC_MONETARY_MASK},
        {mac_LC_NUMERIC_MASK, LC_NUMERIC_MASK},   {mac_LC_TIME_MASK, LC_TIME_MASK}};
    int linux_mask = 0;
    // Works like the open flags: known bits are removed as they are translated, and any bit left
    // over makes the call fail with EINVAL.
    long rest = mask;
    for (const auto& pair : masks) {
        if (mask & pair.first) {
            linux_mask |= pair.second;
            rest &= ~pair.first;
        }
    }
    if (rest) {
        mac_errno_value = static_cast<int>(mac_EINVAL);
        return nullptr;
    }
    ErrnoScope scope;
    locale_t linux_base = nullptr;
    if (base == reinterpret_cast<void*>(mac_LC_GLOBAL_LOCALE)) {
        // newlocale may change or free the base it is given. The global locale is not an object
        // that may be passed there, so a duplicate takes its place.
        linux_base = duplocale(LC_GLOBAL_LOCALE);
    } else if (base) {
        linux_base = static_cast<locale_t>(base);
    }
    return newlocale(linux_mask, name, linux_base);
}

// A null argument asks for the thread's locale on both systems, and
// LC_GLOBAL_LOCALE is -1 on both: the argument passes as it is.
extern "C" void* mac_uselocale(void* locale) {
    ErrnoScope scope;
    return uselocale(static_cast<locale_t>(locale));
}

// The name of the category of mask's lowest bit, as macOS answers it; a
// null locale is the C locale, LC_GLOBAL_LOCALE the process's.
extern "C" const char* mac_querylocale(int mask, void* locale) {
    const std::pair<long, int> categories[] = {{mac_LC_COLLATE_MASK, LC_COLLATE},   {mac_LC_CTYPE_MASK, LC_CTYPE},
                                               {mac_LC_MESSAGES_MASK, LC_MESSAGES}, {mac_LC_MONETARY_MASK, LC_MONETARY},
                                               {mac_LC_NUMERIC_MASK, LC_NUMERIC},   {mac_LC_TIME_MASK, LC_TIME}};
    // Isolates the lowest set bit: mask 12 (binary 1100) gives 4. Mask 0 gives 0, which matches no
    // category and ends in EINVAL.
    const long lowest = mask & -mask;
    for (const auto& [bit, category] : categories) {
        if (lowest != bit) continue;
        if (locale == reinterpret_cast<void*>(mac_LC_GLOBAL_LOCALE)) return setlocale(category, nullptr);
        // uses the C library's query for the name of one category within a locale object, since
        // setlocale only knows the process's locale.
        return nl_langinfo_l(_NL_LOCALE_NAME(category), to_linux_locale(locale));
    }
    mac_errno_value = static_cast<int>(mac_EINVAL);
    return nullptr;
}

extern "C" void mac_freelocale(void* locale) {
    // Null and the global locale are not objects that can be freed, so they are ignored.
    if (locale && locale != reinterpret_cast<void*>(mac_LC_GLOBAL_LOCALE)) freelocale(static_cast<locale_t>(locale));
}

extern "C" int mac___mb_cur_max_l(void* locale) {
    // MB_CUR_MAX has no form that takes a locale; it reads the thread's current one, so that is
    // switched for the moment.
    LocaleScope scope(locale);
    return static_cast<int>(MB_CUR_MAX);
}

thread_local mac_lconv numeric_conventions;
extern "C" mac_lconv* mac_localeconv_l(void* locale) {
    LocaleScope scope(locale);
    const lconv* found = localeconv();
    // Copied member by member, so the order of the members in the two structs need not agree. The
    // struct is the thread's and the next call overwrites it; the strings are not copied and still
    // belong to the locale.
    mac_lconv& out = numeric_conventions;
    out.decimal_point = found->decimal_point;
    out.thousands_sep = found->thousands_sep;
    out.grouping = found->grouping;
    out.int_curr_symbol = found->int_curr_symbol;
    out.currency_symbol = found->currency_symbol;
    out.mon_decimal_point = found->mon_decimal_point;
    out.mon_thousands_sep = found->mon_thousands_sep;
    out.mon_grouping = found->mon_grouping;
    out.positive_sign = found->positive_sign;
    out.negative_sign = found->negative_sign;
    out.int_frac_digits = found->int_frac_digits;
    out.frac_digits = found->frac_digits;
    out.p_cs_precedes = found->p_cs_precedes;
    out.p_sep_by_space = found->p_sep_by_space;
    out.n_cs_precedes = found->n_cs_precedes;
    out.n_sep_by_space = found->n_sep_by_space;
    out.p_sign_posn = found->p_sign_posn;
    out.n_sign_posn = found->n_sign_posn;
    out.int_p_cs_precedes = found->int_p_cs_precedes;
    out.int_n_cs_precedes = found->int_n_cs_precedes;
    out.int_p_sep_by_space = found->int_p_sep_by_space;
    out.int_n_sep_by_space = found->int_n_sep_by_space;
    out.int_p_sign_posn = found->int_p_sign_posn;
    out.int_n_sign_posn = found->int_n_sign_posn;
    return &out;
}

// The character classes of macOS's rune masks, from Linux's classes of the locale.
uint32_t rune_mask(wint_t c, locale_t locale) {
    uint32_t mask = 0;
    if (iswalpha_l(c, locale)) mask |= mac__CTYPE_A;
    if (iswcntrl_l(c, locale)) mask |= mac__CTYPE_C;
    if (iswdigit_l(c, locale)) mask |= mac__CTYPE_D;
    if (iswgraph_l(c, locale)) mask |= mac__CTYPE_G;
    if (iswlower_l(c, locale)) mask |= mac__CTYPE_L;
    if (iswpunct_l(c, locale)) mask |= mac__CTYPE_P;
    if (iswspace_l(c, locale)) mask |= mac__CTYPE_S;
    if (iswupper_l(c, locale)) mask |= mac__CTYPE_U;
    if (iswxdigit_l(c, locale)) mask |= mac__CTYPE_X;
    if (iswblank_l(c, locale)) mask |= mac__CTYPE_B;
    if (iswprint_l(c, locale)) mask |= mac__CTYPE_R | mac__CTYPE_SW1;
    // The digit's value in the low bits, which digittoint() reads.
    if (c < 128 && std::isxdigit(static_cast<int>(c))) {
        // For '7' this is 7. For 'B', 0x42 | 0x20 gives 'b', and 'b' - 'a' + 10 is 11, so both
        // cases of a letter give the same value.
        mask |= static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return mask;
}

// Beyond ASCII only in a multibyte locale: macOS's C locale classes ASCII alone.
unsigned long mask_rune(int c, unsigned long wanted, locale_t locale) {
    if (c < 0) return 0;
    // MB_CUR_MAX depends on the thread's current locale and not on the locale argument, so the
    // caller must have made the two agree.
    if (c >= 128 && MB_CUR_MAX == 1) return 0;
    return rune_mask(static_cast<wint_t>(c), locale) & wanted;
}

extern "C" unsigned long mac___maskrune(int c, unsigned long wanted) {
    // The same tests as in mask_rune, made earlier so that no copy of the global locale is created
    // for a character whose answer is 0.
    if (c < 0 || (c >= 128 && MB_CUR_MAX == 1)) return 0;
    LinuxLocale locale;
    return mask_rune(c, wanted, locale.of(uselocale(nullptr)));
}
extern "C" unsigned long mac___maskrune_l(int c, unsigned long wanted, void* mac_locale) {
    // Needed besides the translated locale below: the scope makes MB_CUR_MAX in mask_rune refer to
    // this locale, while the class functions take the locale as an argument.
    LocaleScope scope(mac_locale);
    LinuxLocale locale;
    return mask_rune(c, wanted, locale.of(mac_locale));
}
// Negative values, EOF among them, are returned unchanged, as they are not characters.
extern "C" int mac___tolower(int c) { return c < 0 ? c : static_cast<int>(towlower(static_cast<wint_t>(c))); }
extern "C" int mac___toupper(int c) { return c < 0 ? c : static_cast<int>(towupper(static_cast<wint_t>(c))); }
extern "C" int mac___tolower_l(int c, void* mac_locale) {
    LinuxLocale locale;
    return c < 0 ? c : static_cast<int>(towlower_l(static_cast<wint_t>(c), locale.of(mac_locale)));
}
extern "C" int mac___toupper_l(int c, void* mac_locale) {
    LinuxLocale locale;
    return c < 0 ? c : static_cast<int>(towupper_l(static_cast<wint_t>(c), locale.of(mac_locale)));
}

// macOS's ctype functions, inlined into the image, look up ASCII characters in this table directly
// and call ___maskrune for others. It must therefore be filled before the image runs, which
// table() does.
mac_RuneLocale default_rune_locale;
void fill_default_rune_locale() {
    mac_RuneLocale& table = default_rune_locale;
    std::memcpy(table.__magic, "RuneMagi", 8);
    std::strcpy(table.__encoding, "NONE");
    table.__invalid_rune = 0xFFFD;
    for (int c = 0; c < 256; ++c) {
        // From 128 up the class is 0 and the case mappings below give the character itself, as the
        // C locale here classes ASCII alone.
        table.__runetype[c] = c < 128 ? rune_mask(static_cast<wint_t>(c), c_locale()) : 0;
        table.__maplower[c] = c < 128 ? std::tolower(c) : c;
        table.__mapupper[c] = c < 128 ? std::toupper(c) : c;
    }
}

// A _l function that has no Linux _l form: the locale for the thread, for the call.
template <auto F, typename R, typename... A>
R in_locale_call(A... arguments, void* locale) {
    // Declared before the errno scope, so it is destroyed after it: the image's errno is taken
    // from F, before the locale is switched back.
    LocaleScope scope(locale);
    ErrnoScope errors;
    return F(arguments...);
}
// Turns a Linux function into one with an extra locale argument at the end: from btowc(c) comes
// btowc_l(c, locale). As with with_errno, the repeated pointer serves to deduce the types.
template <auto F, typename R, typename... A>
constexpr auto in_locale(R (*)(A...)) {
    return &in_locale_call<F, R, A...>;
}

// A Linux _l function: the locale, its last argument, translated.
template <auto F, typename R, typename... A>
R with_locale_call(A... arguments) {
    ErrnoScope errors;
    LinuxLocale locale;
    // The pack expansion passes each argument through LinuxLocale, and the possible copy of the
    // global locale lives until F has returned.
    return F(locale.argument(arguments)...);
}
template <auto F, typename R, typename... A>
constexpr auto with_locale(R (*)(A...)) {
    return &with_locale_call<F, R, A...>;
}

// A variadic function through its va_list form, in the errno scope.
#define MAC_VARIADIC(name, parameters, call, last) \
    extern "C" int mac_##name parameters {         \
        ErrnoScope errors;                         \
        va_list list;                              \
        va_start(list, last);                      \
        const int written = call;                  \
        va_end(list);                              \
        return written;                            \
    }
// In the locale of the call: the scope makes it the thread's, for the call.
MAC_VARIADIC(snprintf_l, (char* buffer, size_t size, void* locale, const char* format, ...),
             (LocaleScope(locale), std::vsnprintf(buffer, size, format, list)), format)
MAC_VARIADIC(asprintf_l, (char** text, void* locale, const char* format, ...),
             (LocaleScope(locale), vasprintf(text, format, list)), format)
MAC_VARIADIC(sscanf_l, (const char* text, void* locale, const char* format, ...),
             (LocaleScope(locale), std::vsscanf(text, format, list)), format)

// ---- stdio (FILE is opaque to the image; errno is its own) ----------------

MAC_VARIADIC(fprintf, (FILE * file, const char* format, ...), std::vfprintf(file, format, list), format)
MAC_VARIADIC(snprintf, (char* buffer, size_t size, const char* format, ...), std::vsnprintf(buffer, size, format, list),
             format)
MAC_VARIADIC(sscanf, (const char* text, const char* format, ...), std::vsscanf(text, format, list), format)
MAC_VARIADIC(swprintf, (wchar_t * buffer, size_t size, const wchar_t* format, ...),
             std::vswprintf(buffer, size, format, list), format)
#undef MAC_VARIADIC

// C++ declares these twice (const and not): the C functions, once.
extern "C" const void* mac_memchr(const void* bytes, int c, size_t size) { return std::memchr(bytes, c, size); }
// A wrapper with one signature, because the address of an overloaded function cannot be taken by
// name alone as the table does it.
extern "C" const char* mac_strchr(const char* text, int c) { return std::strchr(text, c); }
extern "C" const wchar_t* mac_wmemchr(const wchar_t* text, wchar_t c, size_t size) {
    return std::wmemchr(text, c, size);
}

// ---- dlopen and friends ------------------------------------------------------

thread_local std::string load_error;

extern "C" void* mac_dlopen(const char* path, int mode) {
    constexpr long known = mac_RTLD_LAZY | mac_RTLD_NOW | mac_RTLD_LOCAL | mac_RTLD_GLOBAL | mac_RTLD_NOLOAD |
                           mac_RTLD_NODELETE;
    if (mode & ~known) return nullptr;  // RTLD_FIRST: not given
    // The file's content decides which loader takes it: Mach-O files go to the runner, others and
    // a null path to Linux. The handle of a Mach-O image is the Image pointer itself, which
    // mac_dlsym and mac_dlclose recognise.
    if (path && looks_like_macho(path)) {
        if (Image* image = image_with_path(path)) {
            // A file that is already loaded gets another reference, also with RTLD_NOLOAD, so each
            // successful dlopen has to be matched by its own dlclose.
            image->retain();
            if (mode & mac_RTLD_NODELETE) image->pin();
            return image;
        }
        if (mode & mac_RTLD_NOLOAD) return nullptr;
        Image* image = load_image(path, load_error);
        if (image && (mode & mac_RTLD_NODELETE)) image->pin();
        return image;
    }
    // The mode bits have other values on Linux, so the flags are built anew. Linux needs either
    // NOW or LAZY, and LAZY is taken when the image did not ask for NOW.
    int flags = (mode & mac_RTLD_NOW) ? RTLD_NOW : RTLD_LAZY;
    if (mode & mac_RTLD_GLOBAL) flags |= RTLD_GLOBAL;
    if (mode & mac_RTLD_NOLOAD) flags |= RTLD_NOLOAD;
    if (mode & mac_RTLD_NODELETE) flags |= RTLD_NODELETE;
    return dlopen(path, flags);
}

extern "C" void* mac_dlsym(void* handle, const char* name) {
    // macOS's special handles are small negative numbers with meanings of their own: RTLD_DEFAULT
    // is -2 there and 0 on Linux. They must be sorted out before a handle reaches Linux's dlsym.
    const intptr_t special = reinterpret_cast<intptr_t>(handle);
    if (Image* image = image_with_handle(handle)) return image->symbol(name);
    if (special == mac_RTLD_DEFAULT || special == mac_RTLD_SELF || special == mac_RTLD_NEXT) {
        // macOS's search order would put the calling image first; the runner's
        // images export only what they define.
        Image* caller = image_containing(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
        // The calling image is found by the return address, so this must stay a direct call from
        // the image. Its own exports are tried first, except for RTLD_NEXT, which asks for a
        // definition after the caller's.
        if (caller && special != mac_RTLD_NEXT) {
            if (void* found = caller->symbol(name)) return found;
        }
        return dlsym(RTLD_DEFAULT, name);
    }
    if (special == mac_RTLD_MAIN_ONLY) return dlsym(dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD), name);
    return dlsym(handle, name);
}

extern "C" int mac_dlclose(void* handle) {
    if (Image* image = image_with_handle(handle)) {
        // Drops one reference. The result is 0 even if the image stays loaded because others hold
        // it or it is pinned, since a dlclose that merely releases a reference has succeeded too.
        Image::unload(image);
        return 0;
    }
    return dlclose(handle);
}

extern "C" int mac_dladdr(const void* address, mac_Dl_info* information) {
    // Linux's dladdr does not know the runner's mappings, so the images are searched first.
    if (Image* image = image_containing(reinterpret_cast<uintptr_t>(address))) {
        information->dli_fname = image->path().c_str();
        information->dli_fbase = reinterpret_cast<void*>(image->header());
        const Export* below = image->export_below(reinterpret_cast<uintptr_t>(address));
        // Skips the leading underscore of the export, so _start_all is reported as start_all, the
        // form that dlsym takes. With no export at or below the address, name and address are
        // null, but the call still succeeds with the image's path and base.
        information->dli_sname = below ? below->name.c_str() + 1 : nullptr;
        information->dli_saddr = below ? reinterpret_cast<void*>(image->header() + below->offset) : nullptr;
        return 1;
    }
    Dl_info found{};
    const int result = dladdr(address, &found);
    // Found starts zeroed, so after a failed lookup the image gets null fields along with the
    // result 0.
    std::memcpy(information, &found, sizeof found);
    return result;
}

// ---- the table -----------------------------------------------------------

using Table = std::unordered_map<std::string, void*>;

// Stores a function's address as a data pointer, which C++ allows only through a cast. Overloaded
// names do not fit here, as F could not be deduced.
template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

// For functions that need no translation at all. The macro adds the underscore that macOS puts
// before C names: SAME(strlen) makes the entry _strlen.
#define SAME(name) \
    { "_" #name, address_of(&::name) }
// For functions whose arguments and results agree but whose failures set errno, so the image finds
// the cause in its own errno.
#define ERRNO(name) \
    { "_" #name, address_of(with_errno<&::name>(&::name)) }
// For the wrappers of this file: OWN(open) binds _open to mac_open. Symbols with a suffix such as
// $INODE64 are written out in the table, since their wrappers have other names.
#define OWN(name) \
    { "_" #name, address_of(&mac_##name) }

// Built once, at the first lookup, even if several threads ask at the same time, as the language
// guarantees for a local static. The steps before the return fill the variables whose addresses
// the table contains, so nobody can obtain such an address before its data is ready.
const Table& table() {
    static const Table symbols = [] {
        standard_error = stderr;
        std::random_device device;
        // Two 32-bit random numbers make up the 64-bit guard. The cast comes before the shift,
        // because shifting a 32-bit value by 32 is undefined.
        stack_guard = (static_cast<uintptr_t>(device()) << 32) | device();
        fill_default_rune_locale();
        return Table{
            // errno, exits, the stack guard, dyld's helper
            {"___error", address_of(&mac___error)},
            {"___cxa_atexit", address_of(&mac___cxa_atexit)},
            {"___stack_chk_fail", address_of(&mac___stack_chk_fail)},
            {"___stack_chk_guard", &stack_guard},
            {"dyld_stub_binder", address_of(&mac_dyld_stub_binder)},
            {"___stderrp", &standard_error},
            {"__DefaultRuneLocale", &default_rune_locale},
            {"__NSGetEnviron", address_of(&mac__NSGetEnviron)},
            // The loader sets every thread-local descriptor to its own thunk; the bound one is replaced.
            {"__tlv_bootstrap", address_of(&macho_tlv_thunk)},
            // memory and strings: the same on both, no errno
            OWN(memchr),
            SAME(memcmp),
            SAME(memcpy),
            SAME(memmove),
            SAME(memset),
            OWN(strchr),
            SAME(strcmp),
            SAME(strlen),
            SAME(strncmp),
            SAME(strncpy),
            SAME(strnlen),
            SAME(wcslen),
            OWN(wmemchr),
            SAME(wmemcmp),
            SAME(atoi),
            SAME(atof),
            SAME(free),
            SAME(abort),
            SAME(getpid),
            SAME(getuid),
            SAME(getenv),
            SAME(clock),
            SAME(localtime_r),
            SAME(strftime),
            SAME(ferror),
            SAME(ftell),
            SAME(ftello),
            {"___bzero", address_of(&::bzero)},
            // errno set as macOS numbers it
            ERRNO(malloc),
            ERRNO(calloc),
            ERRNO(realloc),
            ERRNO(aligned_alloc),
            ERRNO(strtod),
            ERRNO(strtof),
            ERRNO(strtold),
            ERRNO(strtol),
            ERRNO(strtoll),
            ERRNO(strtoul),
            ERRNO(strtoull),
            ERRNO(wcstod),
            ERRNO(wcstof),
            ERRNO(wcstold),
            ERRNO(wcstol),
            ERRNO(wcstoll),
            ERRNO(wcstoul),
            ERRNO(wcstoull),
            ERRNO(close),
            ERRNO(read),
            ERRNO(write),
            ERRNO(pwrite),
            ERRNO(fsync),
            ERRNO(ftruncate),
            ERRNO(fchmod),
            ERRNO(link),
            ERRNO(unlink),
            ERRNO(rename),
            ERRNO(remove),
            ERRNO(mkdir),
            ERRNO(nanosleep),
            ERRNO(usleep),
            ERRNO(time),
            ERRNO(fopen),
            ERRNO(fdopen),
            ERRNO(fclose),
            ERRNO(fflush),
            ERRNO(fputc),
            ERRNO(fputs),
            ERRNO(fread),
            ERRNO(fwrite),
            ERRNO(fseek),
            ERRNO(fseeko),
            ERRNO(vfprintf),
            ERRNO(open_memstream),
            ERRNO(catopen),
            ERRNO(catgets),
            ERRNO(catclose),
            {"_realpath$DARWIN_EXTSN", address_of(with_errno<&::realpath>(&::realpath))},
            // translated
            OWN(open),
            OWN(fcntl),
            OWN(access),
            OWN(unlinkat),
            OWN(kill),
            OWN(sigpending),
            OWN(sigwait),
            OWN(pthread_sigmask),
            OWN(waitpid),
            OWN(waitid),
            OWN(getpwuid),
            OWN(sysconf),
            OWN(getrlimit),
            OWN(gettimeofday),
            OWN(strerror_r),
            OWN(perror),
            OWN(fprintf),
            OWN(snprintf),
            OWN(sscanf),
            OWN(swprintf),
            {"_stat$INODE64", address_of(&mac_stat_file)},
            {"_lstat$INODE64", address_of(&mac_lstat_file)},
            {"_fstat$INODE64", address_of(&mac_fstat_file)},
            {"_fstatat$INODE64", address_of(&mac_fstatat_file)},
            {"_fdopendir$INODE64", address_of(&mac_fdopendir)},
            {"_readdir$INODE64", address_of(&mac_readdir)},
            OWN(closedir),
            OWN(posix_spawn),
            OWN(posix_spawnattr_init),
            OWN(posix_spawnattr_destroy),
            OWN(posix_spawnattr_setflags),
            OWN(posix_spawnattr_setsigmask),
            OWN(posix_spawnattr_setsigdefault),
            OWN(posix_spawn_file_actions_init),
            OWN(posix_spawn_file_actions_destroy),
            OWN(posix_spawn_file_actions_addopen),
            OWN(posix_spawn_file_actions_addinherit_np),
            // pthread: the same where the objects are opaque, translated where they are not
            SAME(pthread_self),
            SAME(pthread_equal),
            OWN(pthread_create),
            OWN(pthread_join),
            OWN(pthread_detach),
            OWN(pthread_mach_thread_np),
            OWN(pthread_attr_init),
            OWN(pthread_attr_destroy),
            OWN(pthread_attr_setdetachstate),
            OWN(pthread_attr_setstacksize),
            OWN(pthread_mutex_init),
            OWN(pthread_mutex_destroy),
            OWN(pthread_mutex_lock),
            OWN(pthread_mutex_trylock),
            OWN(pthread_mutex_unlock),
            OWN(pthread_mutexattr_init),
            OWN(pthread_mutexattr_destroy),
            OWN(pthread_mutexattr_settype),
            OWN(pthread_cond_broadcast),
            OWN(pthread_cond_signal),
            OWN(pthread_cond_destroy),
            OWN(pthread_cond_wait),
            OWN(pthread_cond_timedwait),
            OWN(pthread_once),
            OWN(pthread_key_create),
            OWN(pthread_getspecific),
            OWN(pthread_setspecific),
            // locales
            OWN(setlocale),
            OWN(newlocale),
            OWN(freelocale),
            OWN(uselocale),
            OWN(querylocale),
            OWN(localeconv_l),
            OWN(snprintf_l),
            OWN(asprintf_l),
            OWN(sscanf_l),
            {"____mb_cur_max_l", address_of(&mac___mb_cur_max_l)},
            {"___maskrune", address_of(&mac___maskrune)},
            {"___maskrune_l", address_of(&mac___maskrune_l)},
            {"___tolower", address_of(&mac___tolower)},
            {"___toupper", address_of(&mac___toupper)},
            {"____tolower_l", address_of(&mac___tolower_l)},
            {"____toupper_l", address_of(&mac___toupper_l)},
            {"_strcoll_l", address_of(with_locale<&::strcoll_l>(&::strcoll_l))},
            {"_strxfrm_l", address_of(with_locale<&::strxfrm_l>(&::strxfrm_l))},
            {"_wcscoll_l", address_of(with_locale<&::wcscoll_l>(&::wcscoll_l))},
            {"_wcsxfrm_l", address_of(with_locale<&::wcsxfrm_l>(&::wcsxfrm_l))},
            {"_strftime_l", address_of(with_locale<&::strftime_l>(&::strftime_l))},
            {"_strtod_l", address_of(with_locale<&::strtod_l>(&::strtod_l))},
            {"_strtof_l", address_of(with_locale<&::strtof_l>(&::strtof_l))},
            {"_strtold_l", address_of(with_locale<&::strtold_l>(&::strtold_l))},
            {"_strtoll_l", address_of(with_locale<&::strtoll_l>(&::strtoll_l))},
            {"_strtoull_l", address_of(with_locale<&::strtoull_l>(&::strtoull_l))},
            {"_btowc_l", address_of(in_locale<&::btowc>(&::btowc))},
            {"_wctob_l", address_of(in_locale<&::wctob>(&::wctob))},
            {"_mbrlen_l", address_of(in_locale<&::mbrlen>(&::mbrlen))},
            {"_mbrtowc_l", address_of(in_locale<&::mbrtowc>(&::mbrtowc))},
            {"_mbtowc_l", address_of(in_locale<&::mbtowc>(&::mbtowc))},
            {"_mbsrtowcs_l", address_of(in_locale<&::mbsrtowcs>(&::mbsrtowcs))},
            {"_mbsnrtowcs_l", address_of(in_locale<&::mbsnrtowcs>(&::mbsnrtowcs))},
            {"_wcrtomb_l", address_of(in_locale<&::wcrtomb>(&::wcrtomb))},
            {"_wcsnrtombs_l", address_of(in_locale<&::wcsnrtombs>(&::wcsnrtombs))},
        // the unwinder, which reads the images' compact unwind and DWARF information
#define MACHO_UNWIND_ENTRY(name) {"__Unwind_" #name, address_of(&tessiva_macho_Unwind_##name)},
            MACHO_UNWIND_FUNCTIONS(MACHO_UNWIND_ENTRY)
#undef MACHO_UNWIND_ENTRY
            // dyld's interface
            OWN(dlopen),
            OWN(dlsym),
            OWN(dlclose),
            OWN(dladdr),
        };
    }();
    return symbols;
}

#undef SAME
#undef ERRNO
#undef OWN

// The host's library in this process: a function defined by that library
// itself, not one of its dependencies.
bool host_symbol(const std::string& symbol, void*& address) {
    constexpr const char* host_library = "libTzPluginAPI.so";
    // The symbol needs its underscore and at least one more character. What follows the underscore
    // is the name that Linux's dlsym gets.
    if (symbol.size() < 2 || symbol[0] != '_') return false;
    // RTLD_NOLOAD returns a handle only if the library is already in the process and does not load
    // it, so a runner without the host library gets false here.
    void* library = dlopen(host_library, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return false;
    void* found = dlsym(library, symbol.c_str() + 1);
    Dl_info in{};
    // dlsym on a handle also searches the library's dependencies and would find, say, a C library
    // function. dladdr tells which file defines the address, and its file name must be the host
    // library's.
    const bool defined_there = found && dladdr(found, &in) && in.dli_fname &&
                               std::strcmp(basename(in.dli_fname), host_library) == 0;
    // Gives back the reference that dlopen took, on both paths. The address remains usable as long
    // as whoever loaded the library keeps it.
    dlclose(library);
    if (!defined_there) return false;
    address = found;
    return true;
}

}  // namespace

// The name is the one in the image, with its underscore. On a miss address is left untouched, and
// the loader can name the symbol as not given.
bool libsystem_symbol(const std::string& symbol, void*& address) {
    const auto found = table().find(symbol);
    if (found == table().end()) return false;
    address = found->second;
    return true;
}

// The order is that of a hash table and may vary; callers that need a stable list must sort it.
std::vector<std::string> libsystem_symbols() {
    std::vector<std::string> names;
    for (const auto& entry : table()) names.push_back(entry.first);
    return names;
}

Resolver runner_resolver() {
    return [](const std::string& library, const std::string& symbol, void*& address) {
        const bool system = library == libsystem_name;
        const bool host = library == host_library_name;
        // An empty symbol asks whether the library is provided at all. This has to come before the
        // lookups, which would answer false for an empty name.
        if (symbol.empty()) return system || host;
        if (system) return libsystem_symbol(symbol, address);
        if (host) return host_symbol(symbol, address);
        // Other libraries, and the special names such as "(flat)" or "(weak)", get nothing from
        // this resolver, even if the symbol is in the table.
        return false;
    };
}

Image* load_image(const std::string& path, std::string& error) { return Image::load(path, runner_resolver(), error); }

}  // namespace macho
