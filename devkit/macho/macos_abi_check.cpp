// Compiled for macOS by the cross compiler against Apple's headers of the
// SDK parts (never run): every value and layout that the runner writes as
// macOS's in macos_abi.h and macho_format.h is the one of those headers.
#include "devkit/macho/macho_format.h"

// clang-format off
#define MACHO_CONSTANT_LIST(X)                                                                               \
    X(MH_MAGIC_64) X(FAT_MAGIC) X(FAT_MAGIC_64) X(CPU_ARCH_ABI64) X(CPU_TYPE_X86) X(CPU_TYPE_X86_64)         \
    X(CPU_TYPE_ARM64) X(MH_EXECUTE) X(MH_DYLIB) X(MH_BUNDLE) X(MH_WEAK_DEFINES) X(MH_HAS_TLV_DESCRIPTORS)   \
    X(LC_REQ_DYLD) X(LC_SYMTAB) X(LC_DYSYMTAB) X(LC_LOAD_DYLIB) X(LC_ID_DYLIB) X(LC_LOAD_WEAK_DYLIB)         \
    X(LC_SEGMENT_64) X(LC_REEXPORT_DYLIB) X(LC_LAZY_LOAD_DYLIB) X(LC_DYLD_INFO) X(LC_DYLD_INFO_ONLY)        \
    X(LC_LOAD_UPWARD_DYLIB) X(LC_VERSION_MIN_MACOSX) X(LC_BUILD_VERSION) X(LC_DYLD_EXPORTS_TRIE)             \
    X(LC_DYLD_CHAINED_FIXUPS) X(PLATFORM_MACOS) X(VM_PROT_READ) X(VM_PROT_WRITE) X(VM_PROT_EXECUTE)          \
    X(SECTION_TYPE) X(S_ZEROFILL) X(S_MOD_INIT_FUNC_POINTERS) X(S_MOD_TERM_FUNC_POINTERS)                   \
    X(S_THREAD_LOCAL_REGULAR) X(S_THREAD_LOCAL_ZEROFILL) X(S_THREAD_LOCAL_VARIABLES) X(S_THREAD_LOCAL_INIT_FUNCTION_POINTERS) X(REBASE_TYPE_POINTER) X(REBASE_OPCODE_MASK) X(REBASE_IMMEDIATE_MASK)        \
    X(REBASE_OPCODE_DONE) X(REBASE_OPCODE_SET_TYPE_IMM) X(REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB)        \
    X(REBASE_OPCODE_ADD_ADDR_ULEB) X(REBASE_OPCODE_ADD_ADDR_IMM_SCALED) X(REBASE_OPCODE_DO_REBASE_IMM_TIMES) \
    X(REBASE_OPCODE_DO_REBASE_ULEB_TIMES) X(REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB)                          \
    X(REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB) X(BIND_TYPE_POINTER) X(BIND_SPECIAL_DYLIB_SELF)     \
    X(BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE) X(BIND_SPECIAL_DYLIB_FLAT_LOOKUP)                                  \
    X(BIND_SPECIAL_DYLIB_WEAK_LOOKUP) X(BIND_SYMBOL_FLAGS_WEAK_IMPORT)                                      \
    X(BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION) X(BIND_OPCODE_MASK) X(BIND_IMMEDIATE_MASK) X(BIND_OPCODE_DONE)  \
    X(BIND_OPCODE_SET_DYLIB_ORDINAL_IMM) X(BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB)                              \
    X(BIND_OPCODE_SET_DYLIB_SPECIAL_IMM) X(BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM)                       \
    X(BIND_OPCODE_SET_TYPE_IMM) X(BIND_OPCODE_SET_ADDEND_SLEB) X(BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB)    \
    X(BIND_OPCODE_ADD_ADDR_ULEB) X(BIND_OPCODE_DO_BIND) X(BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB)                 \
    X(BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED) X(BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB)               \
    X(BIND_OPCODE_THREADED) X(EXPORT_SYMBOL_FLAGS_KIND_MASK) X(EXPORT_SYMBOL_FLAGS_KIND_REGULAR)            \
    X(EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL) X(EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE)                            \
    X(EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION) X(EXPORT_SYMBOL_FLAGS_REEXPORT)                                  \
    X(EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)
// clang-format on
#define MACHO_COPY(name) constexpr auto name##_runner = macho::name;
// Makes MH_MAGIC_64_runner from macho::MH_MAGIC_64, and so on for the whole list. It has to come
// before Apple's headers: once <mach-o/loader.h> defines MH_MAGIC_64 as a macro,
// macho::MH_MAGIC_64 would turn into macho:: followed by a number and not compile. The copies keep
// their names afterwards, since ## pastes the name unexpanded, and MACHO_SAME below can set each
// one beside Apple's macro.
MACHO_CONSTANT_LIST(MACHO_COPY)

#include <cstddef>
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#include <nl_types.h>
#include <pthread.h>
#include <pwd.h>
#include <runetype.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xlocale.h>

#include "devkit/macho/macos_abi.h"

// The lists below are tables: laid out by hand.
// clang-format off
#ifndef __APPLE__
#error "compile for macOS, against its headers"
#endif

#define MACOS_SAME(name, value) static_assert(macos::mac_##name == (name), #name);
MACOS_ERRNO_LIST(MACOS_SAME)
MACOS_SIGNAL_LIST(MACOS_SAME)
MACOS_OPEN_FLAG_LIST(MACOS_SAME)
MACOS_CONSTANT_LIST(MACOS_SAME)
static_assert(macos::mac_RLIM_INFINITY == RLIM_INFINITY, "RLIM_INFINITY");

// The special handles are pointer casts, which a constant expression cannot
// compare: their definitions are compared as text.
#define TEXT_OF(macro) TEXT(macro)
// The # operator takes its argument as written, so the extra step through TEXT_OF is what expands
// the macro first. TEXT_OF(RTLD_NEXT) gives "((void *) -1)", while TEXT(RTLD_NEXT) alone would
// give "RTLD_NEXT".
#define TEXT(text) #text
// Compares characters, as == on two literals would compare their addresses. It stops at the first
// difference or at a shared final null, so it does not run past the shorter text: for "ab" and "a"
// the second step compares 'b' with 0 and answers false.
constexpr bool same_text(const char* a, const char* b) { return *a == *b && (*a == 0 || same_text(a + 1, b + 1)); }
// The text pins Apple's definition and the second half pins ours; only the -1 written in both
// joins them, so the two halves have to be changed together. The spacing counts too: a header that
// wrote "((void *)-1)" would fail here although its value is the same.
static_assert(same_text(TEXT_OF(RTLD_NEXT), "((void *) -1)") && macos::mac_RTLD_NEXT == -1, "RTLD_NEXT");
static_assert(same_text(TEXT_OF(RTLD_DEFAULT), "((void *) -2)") && macos::mac_RTLD_DEFAULT == -2, "RTLD_DEFAULT");
static_assert(same_text(TEXT_OF(RTLD_SELF), "((void *) -3)") && macos::mac_RTLD_SELF == -3, "RTLD_SELF");
static_assert(same_text(TEXT_OF(RTLD_MAIN_ONLY), "((void *) -5)") && macos::mac_RTLD_MAIN_ONLY == -5, "RTLD_MAIN_ONLY");
// Written without a space before -1, unlike the handles above, because the text must match the
// header's spelling. locale_t is a type and not a macro, so it stays in the text as it is.
static_assert(same_text(TEXT_OF(LC_GLOBAL_LOCALE), "((locale_t)-1)") && macos::mac_LC_GLOBAL_LOCALE == -1,
              "LC_GLOBAL_LOCALE");
static_assert(LC_C_LOCALE == nullptr, "LC_C_LOCALE");
// The three signatures are plain integers in Apple's headers, so they are compared as values. An
// image carries them in its own data wherever it uses a static initialiser such as
// PTHREAD_MUTEX_INITIALIZER; with a wrong value here such an object could not be told from one
// that was never set up.
static_assert(_PTHREAD_MUTEX_SIG_init == macos::mac_PTHREAD_MUTEX_SIG_init, "mutex signature");
static_assert(_PTHREAD_COND_SIG_init == macos::mac_PTHREAD_COND_SIG_init, "cond signature");
static_assert(_PTHREAD_ONCE_SIG_init == macos::mac_PTHREAD_ONCE_SIG_init, "once signature");
// For the pthread objects only the size is compared, as what lies behind the signature is private
// to the library that implements them. The size is the limit that counts: the image reserves these
// bytes in its own memory, and a constant larger than Apple's would let a write run into whatever
// the image keeps next to the object. The 64 bytes are 8 of signature and 56 of contents.
static_assert(sizeof(pthread_mutex_t) == macos::mac_pthread_mutex_size, "pthread_mutex_t");
// Eight bytes of signature and eight of contents; glibc's attribute object is 4 bytes.
static_assert(sizeof(pthread_mutexattr_t) == macos::mac_pthread_mutexattr_size, "pthread_mutexattr_t");
// Eight bytes of signature and 40 of contents.
static_assert(sizeof(pthread_cond_t) == macos::mac_pthread_cond_size, "pthread_cond_t");
static_assert(sizeof(pthread_condattr_t) == macos::mac_pthread_condattr_size, "pthread_condattr_t");
// Eight bytes of signature and 56 of contents, where glibc's whole object takes 56.
static_assert(sizeof(pthread_attr_t) == macos::mac_pthread_attr_size, "pthread_attr_t");
static_assert(sizeof(pthread_once_t) == macos::mac_pthread_once_size, "pthread_once_t");
// A key is a number and not an opaque object: the size settles how many bytes pthread_key_create
// stores through its pointer, and how wide the argument of pthread_getspecific and
// pthread_setspecific is.
static_assert(sizeof(pthread_key_t) == macos::mac_pthread_key_size, "pthread_key_t");
// Four bytes give 32 bits, enough for every number in MACOS_SIGNAL_LIST: the highest, SIGUSR2 at
// 31, takes bit 30.
static_assert(sizeof(sigset_t) == macos::mac_sigset_size, "sigset_t");
// The image's variable holds a pointer and nothing else, so the object behind it may have any
// layout on which the functions that create, read and destroy it agree. glibc's posix_spawnattr_t
// is a structure of several hundred bytes and would not fit in its place.
static_assert(sizeof(posix_spawnattr_t) == macos::mac_posix_spawnattr_size, "posix_spawnattr_t");
// A pointer as well, with the same consequence: the list of actions has to live in memory of its
// own, not in the image's variable.
static_assert(sizeof(posix_spawn_file_actions_t) == macos::mac_posix_spawn_file_actions_size, "file actions");
// The size is written here as a number because macos_abi.h declares no constant for it. A port
// name is 32 bits even in a 64-bit process, so it must not be handled as a pointer-sized value.
static_assert(sizeof(mach_port_t) == 4, "mach_port_t");
// The six LC_ masks of MACOS_CONSTANT_LIST joined: 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 = 0x3f. A
// category added to Apple's headers would change the sum and stop the build here, though each
// single mask still matched.
static_assert(LC_ALL_MASK == 0x3f, "LC_ALL_MASK");
// The length written as 256 in the three tables of mac_RuneLocale. Each table takes 256 * 4 = 1024
// bytes, so another length would move every field that follows the first of them.
static_assert(_CACHED_RUNES == 256, "_CACHED_RUNES");

// Same size, and each field at the same offset with the same size.
#define SAME_LAYOUT(mine, theirs) static_assert(sizeof(macos::mine) == sizeof(theirs), #theirs);
// Offset and size are both needed. If mac_timeval had an 8-byte tv_usec, its offset, 8, and the
// size of the structure, 16, would still match Apple's because of the padding; only the size of
// the field would differ. The null pointers are never followed, since sizeof does not evaluate its
// operand. Signedness is not compared: an int32_t and a uint32_t at one offset pass as the same.
#define SAME_FIELD(mine, theirs, field)                                                                              \
    static_assert(offsetof(macos::mine, field) == offsetof(theirs, field), #theirs "." #field);                      \
    static_assert(sizeof(static_cast<macos::mine*>(nullptr)->field) == sizeof(static_cast<theirs*>(nullptr)->field), \
                  #theirs "." #field " size");

// mac_stat holds four of these, and its own checks see each of them only as a block of 16 bytes;
// the order of seconds and nanoseconds inside is settled here.
SAME_LAYOUT(mac_timespec, struct timespec)
SAME_FIELD(mac_timespec, struct timespec, tv_sec)
SAME_FIELD(mac_timespec, struct timespec, tv_nsec)
SAME_LAYOUT(mac_timeval, struct timeval)
SAME_FIELD(mac_timeval, struct timeval, tv_sec)
SAME_FIELD(mac_timeval, struct timeval, tv_usec)

SAME_LAYOUT(mac_stat, struct stat)
SAME_FIELD(mac_stat, struct stat, st_dev)
SAME_FIELD(mac_stat, struct stat, st_mode)
SAME_FIELD(mac_stat, struct stat, st_nlink)
SAME_FIELD(mac_stat, struct stat, st_ino)
SAME_FIELD(mac_stat, struct stat, st_uid)
SAME_FIELD(mac_stat, struct stat, st_gid)
SAME_FIELD(mac_stat, struct stat, st_rdev)
SAME_FIELD(mac_stat, struct stat, st_atimespec)
SAME_FIELD(mac_stat, struct stat, st_mtimespec)
SAME_FIELD(mac_stat, struct stat, st_ctimespec)
SAME_FIELD(mac_stat, struct stat, st_birthtimespec)
SAME_FIELD(mac_stat, struct stat, st_size)
SAME_FIELD(mac_stat, struct stat, st_blocks)
SAME_FIELD(mac_stat, struct stat, st_blksize)
SAME_FIELD(mac_stat, struct stat, st_flags)
SAME_FIELD(mac_stat, struct stat, st_gen)

SAME_LAYOUT(mac_dirent, struct dirent)
SAME_FIELD(mac_dirent, struct dirent, d_ino)
SAME_FIELD(mac_dirent, struct dirent, d_seekoff)
SAME_FIELD(mac_dirent, struct dirent, d_reclen)
SAME_FIELD(mac_dirent, struct dirent, d_namlen)
SAME_FIELD(mac_dirent, struct dirent, d_type)
SAME_FIELD(mac_dirent, struct dirent, d_name)
static_assert(offsetof(DIR, __dd_fd) == offsetof(macos::mac_DIR_start, __dd_fd), "DIR.__dd_fd");

// The field names differ from Apple's here, so SIGINFO_FIELD takes one name for each side where
// SAME_FIELD takes one for both. The padding has no line of its own, but the size comparison
// covers it: with six longs in place of seven, mac_siginfo would be 96 bytes against Apple's 104.
SAME_LAYOUT(mac_siginfo, siginfo_t)
#define SIGINFO_FIELD(mine, theirs)                                                                         \
    static_assert(offsetof(macos::mac_siginfo, mine) == offsetof(siginfo_t, theirs), "siginfo_t." #theirs); \
    static_assert(sizeof(macos::mac_siginfo::mine) == sizeof(static_cast<siginfo_t*>(nullptr)->theirs), #theirs);
SIGINFO_FIELD(signo, si_signo)
SIGINFO_FIELD(error_number, si_errno)
SIGINFO_FIELD(code, si_code)
SIGINFO_FIELD(pid, si_pid)
SIGINFO_FIELD(uid, si_uid)
SIGINFO_FIELD(status, si_status)
SIGINFO_FIELD(addr, si_addr)
SIGINFO_FIELD(value, si_value)
SIGINFO_FIELD(band, si_band)

SAME_LAYOUT(mac_passwd, struct passwd)
SAME_FIELD(mac_passwd, struct passwd, pw_name)
SAME_FIELD(mac_passwd, struct passwd, pw_passwd)
SAME_FIELD(mac_passwd, struct passwd, pw_uid)
SAME_FIELD(mac_passwd, struct passwd, pw_gid)
SAME_FIELD(mac_passwd, struct passwd, pw_change)
SAME_FIELD(mac_passwd, struct passwd, pw_class)
SAME_FIELD(mac_passwd, struct passwd, pw_gecos)
SAME_FIELD(mac_passwd, struct passwd, pw_dir)
SAME_FIELD(mac_passwd, struct passwd, pw_shell)
SAME_FIELD(mac_passwd, struct passwd, pw_expire)

SAME_LAYOUT(mac_lconv, struct lconv)
#define LCONV_FIELD(field) SAME_FIELD(mac_lconv, struct lconv, field)
LCONV_FIELD(decimal_point)
LCONV_FIELD(thousands_sep)
LCONV_FIELD(grouping)
LCONV_FIELD(int_curr_symbol) LCONV_FIELD(currency_symbol) LCONV_FIELD(mon_decimal_point) LCONV_FIELD(
    mon_thousands_sep) LCONV_FIELD(mon_grouping) LCONV_FIELD(positive_sign) LCONV_FIELD(negative_sign)
    LCONV_FIELD(int_frac_digits) LCONV_FIELD(frac_digits) LCONV_FIELD(p_cs_precedes) LCONV_FIELD(
        p_sep_by_space) LCONV_FIELD(n_cs_precedes) LCONV_FIELD(n_sep_by_space) LCONV_FIELD(p_sign_posn)
        LCONV_FIELD(n_sign_posn) LCONV_FIELD(int_p_cs_precedes) LCONV_FIELD(int_n_cs_precedes) LCONV_FIELD(
            int_p_sep_by_space) LCONV_FIELD(int_n_sep_by_space) LCONV_FIELD(int_p_sign_posn) LCONV_FIELD(int_n_sign_posn)

            SAME_LAYOUT(mac_tm, struct tm)
#define TM_FIELD(field) SAME_FIELD(mac_tm, struct tm, field)
                TM_FIELD(tm_sec) TM_FIELD(tm_min) TM_FIELD(tm_hour) TM_FIELD(tm_mday) TM_FIELD(tm_mon) TM_FIELD(
                    tm_year) TM_FIELD(tm_wday) TM_FIELD(tm_yday) TM_FIELD(tm_isdst) TM_FIELD(tm_gmtoff) TM_FIELD(tm_zone)

                    SAME_LAYOUT(mac_Dl_info, Dl_info) SAME_FIELD(mac_Dl_info, Dl_info, dli_fname) SAME_FIELD(
                        mac_Dl_info, Dl_info, dli_fbase) SAME_FIELD(mac_Dl_info, Dl_info,
                                                                    dli_sname) SAME_FIELD(mac_Dl_info, Dl_info,
                                                                                          dli_saddr)

                        SAME_LAYOUT(mac_RuneLocale, _RuneLocale)
#define RUNE_FIELD(field) SAME_FIELD(mac_RuneLocale, _RuneLocale, field)
                            RUNE_FIELD(__magic) RUNE_FIELD(__encoding) RUNE_FIELD(__sgetrune) RUNE_FIELD(
                                __sputrune) RUNE_FIELD(__invalid_rune) RUNE_FIELD(__runetype) RUNE_FIELD(__maplower)
                                RUNE_FIELD(__mapupper) RUNE_FIELD(__runetype_ext) RUNE_FIELD(__maplower_ext) RUNE_FIELD(
                                    __mapupper_ext) RUNE_FIELD(__variable) RUNE_FIELD(__variable_len)
                                    RUNE_FIELD(__ncharclasses) RUNE_FIELD(__charclasses)

// The Mach-O format: its constants are macros in Apple's headers, so they
// are copied out of macho_format.h before those are read.
#define MACHO_SAME(name) static_assert(name##_runner == (name), #name);
                                        MACHO_CONSTANT_LIST(MACHO_SAME)

#define MACHO_LAYOUT(name) static_assert(sizeof(macho::name) == sizeof(struct name), #name);
                                            MACHO_LAYOUT(fat_header) MACHO_LAYOUT(fat_arch) MACHO_LAYOUT(
                                                fat_arch_64) MACHO_LAYOUT(mach_header_64) MACHO_LAYOUT(load_command)
                                                MACHO_LAYOUT(segment_command_64) MACHO_LAYOUT(section_64) MACHO_LAYOUT(
                                                    dylib) MACHO_LAYOUT(dylib_command) MACHO_LAYOUT(dyld_info_command)
                                                    MACHO_LAYOUT(linkedit_data_command) MACHO_LAYOUT(
                                                        version_min_command) MACHO_LAYOUT(build_version_command)
#define MACHO_FIELD(type, field) \
    static_assert(offsetof(macho::type, field) == offsetof(struct type, field), #type "." #field);
                                                        MACHO_FIELD(segment_command_64, vmaddr) MACHO_FIELD(
                                                            segment_command_64, fileoff) MACHO_FIELD(segment_command_64,
                                                                                                     initprot)
                                                            MACHO_FIELD(segment_command_64, nsects) MACHO_FIELD(
                                                                section_64,
                                                                addr) MACHO_FIELD(section_64,
                                                                                  size) MACHO_FIELD(section_64, flags)
                                                                MACHO_FIELD(dyld_info_command, rebase_off) MACHO_FIELD(
                                                                    dyld_info_command,
                                                                    bind_off) MACHO_FIELD(dyld_info_command,
                                                                                          weak_bind_off)
                                                                    MACHO_FIELD(dyld_info_command, lazy_bind_off)
                                                                        MACHO_FIELD(dyld_info_command, export_off)
                                                                            MACHO_FIELD(dyld_info_command, export_size)
                                                                                MACHO_FIELD(build_version_command,
                                                                                            platform)
                                                                                    MACHO_FIELD(build_version_command,
                                                                                                minos)
                                                                                        MACHO_FIELD(fat_arch, offset)
                                                                                            MACHO_FIELD(fat_arch_64,
                                                                                                        offset)
                                                                                                MACHO_FIELD(fat_arch_64,
                                                                                                            size)
// The descriptors that the runner fills in at load.
MACHO_LAYOUT(tlv_descriptor) MACHO_FIELD(tlv_descriptor, key) MACHO_FIELD(tlv_descriptor, offset)
