// The parts of the Mach-O format that the runner reads, with the names of
// Apple's <mach-o/loader.h> and <mach-o/fat.h>. macos_abi_check.cpp compares
// every value and layout here with those headers, compiled for macOS.
#pragma once

#include <cstdint>

namespace macho {

// Compared with the first four bytes as the x86-64 host reads them: a file that starts with cf fa
// ed fe gives this value unswapped.
constexpr uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr uint32_t FAT_MAGIC = 0xcafebabe;  // big-endian on disk
// Selects fat_arch_64 entries of 32 bytes in place of fat_arch entries of 20.
constexpr uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr int32_t CPU_ARCH_ABI64 = 0x01000000;
constexpr int32_t CPU_TYPE_X86 = 7;
// 7 | 0x01000000 is 0x01000007, or 16777223 in decimal, the form in which the error texts print
// CPU types; arm64 prints as 16777228.
constexpr int32_t CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
constexpr int32_t CPU_TYPE_ARM64 = 12 | CPU_ARCH_ABI64;
constexpr uint32_t MH_EXECUTE = 0x2;
constexpr uint32_t MH_DYLIB = 0x6;
constexpr uint32_t MH_BUNDLE = 0x8;
constexpr uint32_t MH_WEAK_DEFINES = 0x8000;
constexpr uint32_t MH_HAS_TLV_DESCRIPTORS = 0x800000;

// A flag within the command number. read_file_info skips a command it does not handle when this
// bit is clear, and refuses the file when it is set.
constexpr uint32_t LC_REQ_DYLD = 0x80000000;
constexpr uint32_t LC_SYMTAB = 0x2;
constexpr uint32_t LC_DYSYMTAB = 0xb;
constexpr uint32_t LC_LOAD_DYLIB = 0xc;
constexpr uint32_t LC_ID_DYLIB = 0xd;
constexpr uint32_t LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_REEXPORT_DYLIB = 0x1f | LC_REQ_DYLD;
constexpr uint32_t LC_LAZY_LOAD_DYLIB = 0x20;
constexpr uint32_t LC_DYLD_INFO = 0x22;
// Same layout and same handling as LC_DYLD_INFO; the two differ in the flag bit alone.
constexpr uint32_t LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD;
constexpr uint32_t LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD;
constexpr uint32_t LC_VERSION_MIN_MACOSX = 0x24;
constexpr uint32_t LC_BUILD_VERSION = 0x32;
constexpr uint32_t LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD;
constexpr uint32_t LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD;
constexpr uint32_t PLATFORM_MACOS = 1;

constexpr uint32_t VM_PROT_READ = 0x1;
constexpr uint32_t VM_PROT_WRITE = 0x2;
constexpr uint32_t VM_PROT_EXECUTE = 0x4;

// Masks the low byte of a section's flags; the bits above it are attributes and must be cut off
// before comparing with the S_ values below.
constexpr uint32_t SECTION_TYPE = 0x000000ff;
constexpr uint32_t S_ZEROFILL = 0x1;
constexpr uint32_t S_MOD_INIT_FUNC_POINTERS = 0x9;
constexpr uint32_t S_MOD_TERM_FUNC_POINTERS = 0xa;
constexpr uint32_t S_THREAD_LOCAL_REGULAR = 0x11;
constexpr uint32_t S_THREAD_LOCAL_ZEROFILL = 0x12;
constexpr uint32_t S_THREAD_LOCAL_VARIABLES = 0x13;
constexpr uint32_t S_THREAD_LOCAL_INIT_FUNCTION_POINTERS = 0x15;

constexpr uint8_t REBASE_TYPE_POINTER = 1;
// An opcode byte holds the operation in its high half and a small operand in its low half: 0x53 is
// DO_REBASE_IMM_TIMES with the operand 3.
constexpr uint8_t REBASE_OPCODE_MASK = 0xF0;
constexpr uint8_t REBASE_IMMEDIATE_MASK = 0x0F;
constexpr uint8_t REBASE_OPCODE_DONE = 0x00;
constexpr uint8_t REBASE_OPCODE_SET_TYPE_IMM = 0x10;
constexpr uint8_t REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20;
constexpr uint8_t REBASE_OPCODE_ADD_ADDR_ULEB = 0x30;
constexpr uint8_t REBASE_OPCODE_ADD_ADDR_IMM_SCALED = 0x40;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_IMM_TIMES = 0x50;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES = 0x60;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB = 0x70;
constexpr uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80;

constexpr uint8_t BIND_TYPE_POINTER = 1;
constexpr int BIND_SPECIAL_DYLIB_SELF = 0;
// The negative ordinals are stored as four bits and need their sign restored: the byte 0x3e
// carries 0xe, which becomes 0xfe, or -2 as a signed byte.
constexpr int BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE = -1;
constexpr int BIND_SPECIAL_DYLIB_FLAT_LOOKUP = -2;
constexpr int BIND_SPECIAL_DYLIB_WEAK_LOOKUP = -3;
constexpr uint8_t BIND_SYMBOL_FLAGS_WEAK_IMPORT = 0x1;
constexpr uint8_t BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION = 0x8;
constexpr uint8_t BIND_OPCODE_MASK = 0xF0;
constexpr uint8_t BIND_IMMEDIATE_MASK = 0x0F;
constexpr uint8_t BIND_OPCODE_DONE = 0x00;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_ORDINAL_IMM = 0x10;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB = 0x20;
constexpr uint8_t BIND_OPCODE_SET_DYLIB_SPECIAL_IMM = 0x30;
constexpr uint8_t BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40;
constexpr uint8_t BIND_OPCODE_SET_TYPE_IMM = 0x50;
constexpr uint8_t BIND_OPCODE_SET_ADDEND_SLEB = 0x60;
constexpr uint8_t BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x70;
constexpr uint8_t BIND_OPCODE_ADD_ADDR_ULEB = 0x80;
constexpr uint8_t BIND_OPCODE_DO_BIND = 0x90;
constexpr uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB = 0xA0;
constexpr uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED = 0xB0;
constexpr uint8_t BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xC0;
// Has no case in the opcode loops of macho_image.cpp, so a table that uses it is refused.
constexpr uint8_t BIND_OPCODE_THREADED = 0xD0;

// The kind is a number in the low two bits, not a flag, so it is compared after masking: flags of
// 0x05 mean a thread-local symbol that is also a weak definition.
constexpr uint32_t EXPORT_SYMBOL_FLAGS_KIND_MASK = 0x03;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_KIND_REGULAR = 0x00;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL = 0x01;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE = 0x02;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_WEAK_DEFINITION = 0x04;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_REEXPORT = 0x08;
constexpr uint32_t EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER = 0x10;

// The fat structures are big-endian on disk, unlike the rest of the file, so their fields are
// swapped before use.
struct fat_header {
    uint32_t magic;
    uint32_t nfat_arch;
};
struct fat_arch {
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t offset;
    uint32_t size;
    uint32_t align;
};
struct fat_arch_64 {
    int32_t cputype;
    int32_t cpusubtype;
    uint64_t offset;
    uint64_t size;
    uint32_t align;
    uint32_t reserved;
};
// Filled by memcpy straight from the file's bytes, as the other structures are: field order and
// widths must stay as they are. The load commands follow these 32 bytes.
struct mach_header_64 {
    uint32_t magic;
    int32_t cputype;
    int32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};
// The common start of the load commands; cmdsize is the step from one to the next.
struct load_command {
    uint32_t cmd;
    uint32_t cmdsize;
};
// Followed by nsects section_64 records: 72 bytes plus 80 for each, so a command with two sections
// takes 232.
struct segment_command_64 {
    uint32_t cmd;
    uint32_t cmdsize;
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    int32_t maxprot;
    int32_t initprot;
    uint32_t nsects;
    uint32_t flags;
};
struct section_64 {
    char sectname[16];
    char segname[16];
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    // The exponent of a power of two: 4 means 16 bytes.
    uint32_t align;
    uint32_t reloff;
    uint32_t nreloc;
    uint32_t flags;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
};
struct dylib {
    uint32_t name;  // offset from the command's start
    uint32_t timestamp;
    uint32_t current_version;
    uint32_t compatibility_version;
};
struct dylib_command {
    uint32_t cmd;
    uint32_t cmdsize;
    struct dylib dylib;
};
struct dyld_info_command {
    uint32_t cmd;
    uint32_t cmdsize;
    // This offset and those below count from the start of the slice, so in a fat file the slice's
    // own offset is added when reading.
    uint32_t rebase_off;
    uint32_t rebase_size;
    uint32_t bind_off;
    uint32_t bind_size;
    uint32_t weak_bind_off;
    uint32_t weak_bind_size;
    uint32_t lazy_bind_off;
    uint32_t lazy_bind_size;
    uint32_t export_off;
    uint32_t export_size;
};
struct linkedit_data_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t dataoff;
    uint32_t datasize;
};
struct version_min_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t version;  // X.Y.Z as xxxx.yy.zz
    uint32_t sdk;
};
// The loader overwrites thunk and key in the mapped image and leaves offset as the linker wrote
// it: the variable's place in a thread's block.
struct tlv_descriptor {
    uint64_t thunk;  // void* (*)(tlv_descriptor*)
    uint64_t key;
    uint64_t offset;
};
struct build_version_command {
    uint32_t cmd;
    uint32_t cmdsize;
    uint32_t platform;
    uint32_t minos;
    uint32_t sdk;
    uint32_t ntools;
};

}  // namespace macho
