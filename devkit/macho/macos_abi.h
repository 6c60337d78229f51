// What macOS on x86-64 means by the constants and structures that the
// runner's libSystem translates: the values and layouts of Apple's headers.
// macos_abi_check.cpp compares each one with those headers, compiled for
// macOS by the cross compiler at build time; none is taken on trust.
#pragma once

#include <cstdint>

namespace macos {

// errno values (<sys/errno.h>) that Linux has by the same name.
// clang-format off
#define MACOS_ERRNO_LIST(X)                                                                                  \
    X(EPERM, 1) X(ENOENT, 2) X(ESRCH, 3) X(EINTR, 4) X(EIO, 5) X(ENXIO, 6) X(E2BIG, 7) X(ENOEXEC, 8)         \
    X(EBADF, 9) X(ECHILD, 10) X(EDEADLK, 11) X(ENOMEM, 12) X(EACCES, 13) X(EFAULT, 14) X(ENOTBLK, 15)        \
    X(EBUSY, 16) X(EEXIST, 17) X(EXDEV, 18) X(ENODEV, 19) X(ENOTDIR, 20) X(EISDIR, 21) X(EINVAL, 22)         \
    X(ENFILE, 23) X(EMFILE, 24) X(ENOTTY, 25) X(ETXTBSY, 26) X(EFBIG, 27) X(ENOSPC, 28) X(ESPIPE, 29)        \
    X(EROFS, 30) X(EMLINK, 31) X(EPIPE, 32) X(EDOM, 33) X(ERANGE, 34) X(EAGAIN, 35) X(EINPROGRESS, 36)       \
    X(EALREADY, 37) X(ENOTSOCK, 38) X(EDESTADDRREQ, 39) X(EMSGSIZE, 40) X(EPROTOTYPE, 41) X(ENOPROTOOPT, 42) \
    X(EPROTONOSUPPORT, 43) X(ESOCKTNOSUPPORT, 44) X(ENOTSUP, 45) X(EPFNOSUPPORT, 46) X(EAFNOSUPPORT, 47)     \
    X(EADDRINUSE, 48) X(EADDRNOTAVAIL, 49) X(ENETDOWN, 50) X(ENETUNREACH, 51) X(ENETRESET, 52)               \
    X(ECONNABORTED, 53) X(ECONNRESET, 54) X(ENOBUFS, 55) X(EISCONN, 56) X(ENOTCONN, 57) X(ESHUTDOWN, 58)     \
    X(ETOOMANYREFS, 59) X(ETIMEDOUT, 60) X(ECONNREFUSED, 61) X(ELOOP, 62) X(ENAMETOOLONG, 63)                \
    X(EHOSTDOWN, 64) X(EHOSTUNREACH, 65) X(ENOTEMPTY, 66) X(EUSERS, 68) X(EDQUOT, 69) X(ESTALE, 70)          \
    X(EREMOTE, 71) X(ENOLCK, 77) X(ENOSYS, 78) X(EOVERFLOW, 84) X(ECANCELED, 89) X(EIDRM, 90) X(ENOMSG, 91)  \
    X(EILSEQ, 92) X(EBADMSG, 94) X(EMULTIHOP, 95) X(ENODATA, 96) X(ENOLINK, 97) X(ENOSR, 98) X(ENOSTR, 99)   \
    X(EPROTO, 100) X(ETIME, 101) X(EOPNOTSUPP, 102) X(ENOTRECOVERABLE, 104) X(EOWNERDEAD, 105)
// clang-format on

// Signal numbers (<sys/signal.h>) that Linux has by the same name.
// clang-format off
#define MACOS_SIGNAL_LIST(X)                                                                                \
    X(SIGHUP, 1) X(SIGINT, 2) X(SIGQUIT, 3) X(SIGILL, 4) X(SIGTRAP, 5) X(SIGABRT, 6) X(SIGFPE, 8)           \
    X(SIGKILL, 9) X(SIGBUS, 10) X(SIGSEGV, 11) X(SIGSYS, 12) X(SIGPIPE, 13) X(SIGALRM, 14) X(SIGTERM, 15)   \
    X(SIGURG, 16) X(SIGSTOP, 17) X(SIGTSTP, 18) X(SIGCONT, 19) X(SIGCHLD, 20) X(SIGTTIN, 21) X(SIGTTOU, 22) \
    X(SIGIO, 23) X(SIGXCPU, 24) X(SIGXFSZ, 25) X(SIGVTALRM, 26) X(SIGPROF, 27) X(SIGWINCH, 28)              \
    X(SIGUSR1, 30) X(SIGUSR2, 31)
// clang-format on

// open() flags (<sys/fcntl.h>) that Linux has by the same name.
// clang-format off
#define MACOS_OPEN_FLAG_LIST(X)                                                                    \
    X(O_WRONLY, 0x1) X(O_RDWR, 0x2) X(O_NONBLOCK, 0x4) X(O_APPEND, 0x8) X(O_ASYNC, 0x40)           \
    X(O_NOFOLLOW, 0x100) X(O_CREAT, 0x200) X(O_TRUNC, 0x400) X(O_EXCL, 0x800) X(O_NOCTTY, 0x20000) \
    X(O_DIRECTORY, 0x100000) X(O_CLOEXEC, 0x1000000)
// clang-format on

// Other single constants: name, value.
// clang-format off
#define MACOS_CONSTANT_LIST(X)                                                                              \
    X(O_ACCMODE, 0x3) X(O_SYNC, 0x80) X(O_DSYNC, 0x400000) X(F_DUPFD, 0) X(F_GETFD, 1) X(F_SETFD, 2)        \
    X(F_GETFL, 3) X(F_SETFL, 4) X( F_DUPFD_CLOEXEC, 67) X(F_FULLFSYNC, 51) X(FD_CLOEXEC, 1) X(AT_FDCWD, -2) \
    X(AT_SYMLINK_NOFOLLOW, 0x20) X(AT_REMOVEDIR, 0x80) X(F_OK, 0) X(X_OK, 1) X(W_OK, 2) X(R_OK, 4)          \
    X(S_IFMT, 0170000) X(S_IFDIR, 0040000) X( S_IFREG, 0100000) X(S_IFLNK, 0120000) X(DT_UNKNOWN, 0)        \
    X(DT_FIFO, 1) X(DT_CHR, 2) X(DT_DIR, 4) X(DT_BLK, 6) X(DT_REG, 8) X(DT_LNK, 10) X(DT_SOCK, 12)          \
    X(SIG_BLOCK, 1) X(SIG_UNBLOCK, 2) X( SIG_SETMASK, 3) X(WNOHANG, 0x1) X(WUNTRACED, 0x2) X(WEXITED, 0x4)  \
    X(WSTOPPED, 0x8) X(WCONTINUED, 0x10) X(WNOWAIT, 0x20) X(P_ALL, 0) X( P_PID, 1) X(P_PGID, 2)             \
    X(CLD_EXITED, 1) X(CLD_KILLED, 2) X(CLD_DUMPED, 3) X(CLD_TRAPPED, 4) X(CLD_STOPPED, 5)                  \
    X( CLD_CONTINUED, 6) X(POSIX_SPAWN_RESETIDS, 0x1) X(POSIX_SPAWN_SETPGROUP, 0x2)                         \
    X(POSIX_SPAWN_SETSIGDEF, 0x4) X(POSIX_SPAWN_SETSIGMASK, 0x8) X(POSIX_SPAWN_SETSID, 0x400)               \
    X( POSIX_SPAWN_CLOEXEC_DEFAULT, 0x4000) X(PTHREAD_CREATE_JOINABLE, 1) X(PTHREAD_CREATE_DETACHED, 2)     \
    X(PTHREAD_MUTEX_NORMAL, 0) X(PTHREAD_MUTEX_ERRORCHECK, 1) X( PTHREAD_MUTEX_RECURSIVE, 2)                \
    X(RTLD_LAZY, 0x1) X(RTLD_NOW, 0x2) X(RTLD_LOCAL, 0x4) X(RTLD_GLOBAL, 0x8) X(RTLD_NOLOAD, 0x10)          \
    X(RTLD_NODELETE, 0x80) X(RTLD_FIRST, 0x100) X(LC_ALL, 0) X(LC_COLLATE, 1) X(LC_CTYPE, 2)                \
    X(LC_MONETARY, 3) X(LC_NUMERIC, 4) X(LC_TIME, 5) X(LC_MESSAGES, 6) X( LC_COLLATE_MASK, 0x1)             \
    X(LC_CTYPE_MASK, 0x2) X(LC_MESSAGES_MASK, 0x4) X(LC_MONETARY_MASK, 0x8) X(LC_NUMERIC_MASK, 0x10)        \
    X(LC_TIME_MASK, 0x20) X(_CTYPE_A, 0x100) X(_CTYPE_C, 0x200) X(_CTYPE_D, 0x400) X(_CTYPE_G, 0x800)       \
    X(_CTYPE_L, 0x1000) X(_CTYPE_P, 0x2000) X( _CTYPE_S, 0x4000) X(_CTYPE_U, 0x8000) X(_CTYPE_X, 0x10000)   \
    X(_CTYPE_B, 0x20000) X(_CTYPE_R, 0x40000) X(_CTYPE_SW1, 0x40000000) X( _SC_ARG_MAX, 1)                  \
    X(_SC_CHILD_MAX, 2) X(_SC_CLK_TCK, 3) X(_SC_NGROUPS_MAX, 4) X(_SC_OPEN_MAX, 5) X(_SC_LINE_MAX, 15)      \
    X(_SC_STREAM_MAX, 26) X(_SC_TZNAME_MAX, 27) X(_SC_PAGESIZE, 29) X(_SC_IOV_MAX, 56)                      \
    X(_SC_NPROCESSORS_CONF, 57) X(_SC_NPROCESSORS_ONLN, 58) X(_SC_GETGR_R_SIZE_MAX, 70)                     \
    X(_SC_GETPW_R_SIZE_MAX, 71) X(_SC_HOST_NAME_MAX, 72) X(_SC_PHYS_PAGES, 200) X(CLOCKS_PER_SEC, 1000000)  \
    X(NL_CAT_LOCALE, 1) X(RLIMIT_CPU, 0) X(RLIMIT_FSIZE, 1) X(RLIMIT_DATA, 2) X(RLIMIT_STACK, 3)           \
    X(RLIMIT_CORE, 4) X(RLIMIT_AS, 5) X(RLIMIT_MEMLOCK, 6) X(RLIMIT_NPROC, 7) X(RLIMIT_NOFILE, 8)
// clang-format on

#define MACOS_DECLARE(name, value) constexpr long mac_##name = value;
// Gives mac_EPERM = 1, mac_ENOENT = 2 and so on. The name stands beside ##, which keeps the
// preprocessor from expanding it, so this works even where <errno.h> has made EPERM a macro.
MACOS_ERRNO_LIST(MACOS_DECLARE)
MACOS_SIGNAL_LIST(MACOS_DECLARE)
MACOS_OPEN_FLAG_LIST(MACOS_DECLARE)
MACOS_CONSTANT_LIST(MACOS_DECLARE)
#undef MACOS_DECLARE
constexpr uint64_t mac_RLIM_INFINITY = (uint64_t(1) << 63) - 1;

// The special handles of <dlfcn.h>, and the locales of <xlocale.h>.
constexpr intptr_t mac_RTLD_NEXT = -1;
// glibc's RTLD_DEFAULT is a null pointer, so -2 handed on to Linux's dlsym would be taken for a
// library handle. The values are integers because a number cast to a pointer is no constant
// expression.
constexpr intptr_t mac_RTLD_DEFAULT = -2;
constexpr intptr_t mac_RTLD_SELF = -3;
constexpr intptr_t mac_RTLD_MAIN_ONLY = -5;
constexpr intptr_t mac_LC_GLOBAL_LOCALE = -1;  // and a null locale is the C locale

// The signature words at the start of the pthread objects (<pthread/pthread_impl.h>).
constexpr long mac_PTHREAD_MUTEX_SIG_init = 0x32AAABA7;
// An object set up by Apple's static initialiser holds this word followed by zeros and has been
// through no init call; the word is what marks that state.
constexpr long mac_PTHREAD_COND_SIG_init = 0x3CB0B1BB;
constexpr long mac_PTHREAD_ONCE_SIG_init = 0x30B1BCBA;

// Sizes of the pthread objects (<sys/_pthread/_pthread_types.h>), of
// sigset_t, and of the spawn objects (a pointer each).
constexpr unsigned long mac_pthread_mutex_size = 64;
constexpr unsigned long mac_pthread_mutexattr_size = 16;
// glibc's pthread_cond_t on x86-64 takes 48 bytes as well, so one placed directly in the image's
// object would leave no room for a signature beside it.
constexpr unsigned long mac_pthread_cond_size = 48;
constexpr unsigned long mac_pthread_condattr_size = 16;
constexpr unsigned long mac_pthread_attr_size = 64;
// Eight bytes of signature and eight of state, where glibc's pthread_once_t is a 4-byte int that
// starts at 0. The signature in a fresh macOS object is not 0, so the two cannot be exchanged.
constexpr unsigned long mac_pthread_once_size = 16;
// glibc's key is 4 bytes: a key stored through an image's pointer has to fill all 8, or the upper
// half keeps whatever was there.
constexpr unsigned long mac_pthread_key_size = 8;
// One bit for each signal, signal n at bit n - 1: SIGTERM, 15, is 0x4000. glibc's sigset_t is 128
// bytes, so writing one through an image's pointer would overrun it by 124.
constexpr unsigned long mac_sigset_size = 4;
constexpr unsigned long mac_posix_spawnattr_size = 8;
constexpr unsigned long mac_posix_spawn_file_actions_size = 8;

struct mac_timespec {
    long tv_sec;
    long tv_nsec;
};

// struct stat as stat$INODE64 fills it.
struct mac_stat {
    // Linux's st_dev is 64 bits wide on x86-64, so a device number is narrowed to fit here.
    int32_t st_dev;
    uint16_t st_mode;
    // Linux counts links in 64 bits; a count above 65535 does not fit.
    uint16_t st_nlink;
    uint64_t st_ino;
    uint32_t st_uid;
    uint32_t st_gid;
    // Ends at offset 28; four bytes of padding follow, since the times need 8-byte alignment and
    // start at 32.
    int32_t st_rdev;
    mac_timespec st_atimespec;
    mac_timespec st_mtimespec;
    mac_timespec st_ctimespec;
    // Linux's struct stat has no birth time to copy, nor anything for st_flags and st_gen.
    mac_timespec st_birthtimespec;
    int64_t st_size;
    int64_t st_blocks;
    int32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    // The spare fields carry nothing but keep the size at 144 bytes, which is what an image
    // reserves for the structure.
    int32_t st_lspare;
    int64_t st_qspare[2];
};

// struct dirent as readdir$INODE64 returns it.
struct mac_dirent {
    uint64_t d_ino;
    uint64_t d_seekoff;
    uint16_t d_reclen;
    // The length of d_name without its final null; Linux's struct dirent has no such field, so it
    // has to be worked out from the name.
    uint16_t d_namlen;
    uint8_t d_type;
    // Starts at offset 21, straight after the one-byte type, and ends at 1045; alignment to 8
    // makes the whole structure 1048 bytes.
    char d_name[1024];
};

union mac_sigval {
    int sival_int;
    void* sival_ptr;
};

// siginfo_t; its fields are named without "si_", which Linux's headers
// take for macros.
struct mac_siginfo {
    int signo;
    int error_number;
    int code;
    // From here on each field has its own place, while Linux keeps pid, uid, status and addr in a
    // union where they overlap. Which of Linux's fields mean anything therefore depends on the
    // signal and its code.
    int32_t pid;
    uint32_t uid;
    int status;
    void* addr;
    mac_sigval value;
    long band;
    // Brings the size to 104 bytes: band ends at 48, and seven longs add 56.
    unsigned long pad[7];
};

// Linux's struct passwd lacks pw_change, pw_class and pw_expire, and so has pw_gecos and the
// fields after it at other offsets; the entry has to be translated field by field.
struct mac_passwd {
    char* pw_name;
    char* pw_passwd;
    uint32_t pw_uid;
    uint32_t pw_gid;
    long pw_change;
    char* pw_class;
    char* pw_gecos;
    char* pw_dir;
    char* pw_shell;
    long pw_expire;
};

struct mac_lconv {
    char* decimal_point;
    char* thousands_sep;
    char* grouping;
    char* int_curr_symbol;
    char* currency_symbol;
    char* mon_decimal_point;
    char* mon_thousands_sep;
    char* mon_grouping;
    char* positive_sign;
    char* negative_sign;
    char int_frac_digits;
    char frac_digits;
    char p_cs_precedes;
    char p_sep_by_space;
    char n_cs_precedes;
    char n_sep_by_space;
    char p_sign_posn;
    char n_sign_posn;
    char int_p_cs_precedes;
    // glibc puts int_p_sep_by_space before this field, macOS after it, so copying the structure as
    // raw bytes would exchange the two values.
    char int_n_cs_precedes;
    char int_p_sep_by_space;
    char int_n_sep_by_space;
    char int_p_sign_posn;
    char int_n_sign_posn;
};

// Nine ints end at offset 36, and padding brings tm_gmtoff to 40; the size is 56 bytes, as in
// glibc on x86-64.
struct mac_tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
    long tm_gmtoff;
    char* tm_zone;
};

struct mac_timeval {
    long tv_sec;
    // Only 4 bytes, followed by 4 of padding. Linux's tv_usec is 8 bytes at the same offset, so
    // Linux code that read this structure directly would take the padding for the upper half of
    // the number.
    int32_t tv_usec;
};

struct mac_Dl_info {
    const char* dli_fname;
    void* dli_fbase;
    const char* dli_sname;
    void* dli_saddr;
};

// _RuneLocale of <runetype.h>: the C locale's character table.
struct mac_RuneRange {
    // Counts the entries at __ranges; with 0 there is no range to look through.
    int __nranges;
    void* __ranges;
};
struct mac_RuneLocale {
    char __magic[8];
    char __encoding[32];
    void* __sgetrune;
    void* __sputrune;
    int32_t __invalid_rune;
    // Apple's <ctype.h> reads this table inline for ASCII characters, so its offset and the
    // _CTYPE_ bits are compiled into images. The table starts at offset 60: isalpha('A') tests
    // entry 65, at 60 + 4 * 65 = 320, for _CTYPE_A, 0x100.
    uint32_t __runetype[256];
    int32_t __maplower[256];
    int32_t __mapupper[256];
    // The ext ranges serve characters beyond the 256 that the tables above hold. The tables end at
    // offset 3132, and padding brings this field to 3136.
    mac_RuneRange __runetype_ext;
    mac_RuneRange __maplower_ext;
    mac_RuneRange __mapupper_ext;
    void* __variable;
    int __variable_len;
    int __ncharclasses;
    void* __charclasses;
};

// The start of DIR (<dirent.h>): dirfd() is a macro that reads __dd_fd.
struct mac_DIR_start {
    // Must be the first four bytes of what an image receives as a DIR, because the macro reads
    // them without calling any function.
    int __dd_fd;
};

}  // namespace macos
