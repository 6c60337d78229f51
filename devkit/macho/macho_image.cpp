/*
 * Loads x86-64 Mach-O libraries into this process and finds loaded ones by address, handle or
 * path. read_file_info turns the headers into a FileInfo, which refusal and imports_not_given
 * judge without mapping anything. Image::load then maps the segments, applies rebases before
 * binds, prepares thread-local variables, sets the page protections, registers the image and runs
 * its initializers; that order matters. Image::unload runs the terminators and takes the rest down
 * when the last reference goes. The registry of images has one mutex, and the tables of
 * thread-local templates and blocks share another.
 */
#include "devkit/macho/macho_image.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devkit/macho/macho_format.h"

// Defined by the assembly further down. The C++ code here just takes its address, which
// set_up_thread_locals writes into the descriptors.
extern "C" void* macho_tlv_thunk(void* descriptor);

namespace macho {

namespace {

// Must stay a power of two, as sizes are rounded up by masking: 0x1234 + 0xfff, with the low 12
// bits cleared, is 0x2000.
constexpr uint64_t page_size = 4096;

// The argument's width picks the overload, so a signed 32-bit field is cast to uint32_t before the
// call to be swapped as four bytes.
uint32_t swapped(uint32_t value) { return __builtin_bswap32(value); }
uint64_t swapped(uint64_t value) { return __builtin_bswap64(value); }

// The whole file's bytes that a read needs, read once.
bool read_bytes(int descriptor, uint64_t offset, uint64_t size, std::vector<uint8_t>& bytes) {
    // The buffer is allocated at its full size before the first read, so callers bound a size
    // taken from the file first.
    bytes.resize(size);
    uint64_t done = 0;
    while (done < size) {
        // pread may give fewer bytes than asked, hence the loop. A result of 0 means the file
        // ended early and counts as a failure, like an error.
        const ssize_t got = pread(descriptor, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0) return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// Compares against the bytes left after offset, since offset + sizeof(T) could wrap round. memcpy
// copes with offsets that are not aligned for T. On failure value is left as it was, so callers
// that start from a zeroed structure see zeros.
template <typename T>
bool read_struct(const std::vector<uint8_t>& bytes, uint64_t offset, T& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return true;
}

// A name that fills all 16 bytes has no closing NUL, "__objc_classlist" for one, so the length
// must be bounded.
std::string fixed_name(const char (&name)[16]) { return std::string(name, strnlen(name, sizeof name)); }

// A reader of the ULEB128, SLEB128 and C strings of the fixup and export data.
class Reader {
public:
    // Borrows the bytes, which must outlive the reader. Failure sticks: the read that fails
    // returns zero or an empty string, and done() is true from then on, so a decoding loop ends by
    // itself and its caller can test failed() once afterwards.
    Reader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
    bool done() const { return at_ >= end_ || failed_; }
    bool failed() const { return failed_; }
    uint8_t byte() {
        if (at_ >= end_) return fail(), 0;
        return *at_++;
    }
    // Seven bits per byte, lowest first, with the top bit saying that more follow: 0x80 0x02 gives
    // 0 + (2 << 7) = 256. The shift may reach 63, so a number has ten bytes at most and an
    // eleventh is a failure.
    uint64_t uleb() {
        uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (at_ >= end_ || shift > 63) return fail(), 0;
            const uint8_t b = *at_++;
            value |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return value;
        }
    }
    int64_t sleb() {
        int64_t value = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            if (at_ >= end_ || shift > 63) return fail(), 0;
            b = *at_++;
            value |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7f) << shift);
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign and is spread over the bits above: 0x78 is 120
        // with that bit set, and 120 - 128 gives -8. After ten bytes the shift is 70, where
        // shifting a 64-bit value is undefined, so the step is left out.
        if (shift < 64 && (b & 0x40)) value |= static_cast<int64_t>(~uint64_t(0) << shift);
        return value;
    }
    std::string text() {
        const uint8_t* start = at_;
        while (at_ < end_ && *at_) ++at_;
        // The closing NUL must lie inside the data; a string cut off by the end is a failure, not
        // a shorter string.
        if (at_ >= end_) return fail(), std::string();
        std::string value(reinterpret_cast<const char*>(start), static_cast<size_t>(at_ - start));
        ++at_;
        return value;
    }

private:
    void fail() { failed_ = true; }
    const uint8_t* at_;
    const uint8_t* end_;
    bool failed_ = false;
};

// The exports trie, walked depth first; a node visited twice is a loop.
bool walk_trie(const uint8_t* data, size_t size, uint64_t node, std::string& prefix, std::set<uint64_t>& seen,
               std::vector<Export>& exports) {
    // Node numbers are offsets from the start of the trie. Besides a repeated node, an offset
    // outside the data and a name grown beyond 4096 characters end the walk as a failure.
    if (node >= size || !seen.insert(node).second || prefix.size() > 4096) return false;
    Reader reader(data + node, size - node);
    const uint64_t info_size = reader.uleb();
    if (reader.failed()) return false;
    if (info_size > 0) {
        Export entry;
        entry.name = prefix;
        // The fields are decoded on a copy, so reader stays at the start of the terminal
        // information. The children are then found by info_size alone, however many bytes the
        // fields took.
        Reader fields = reader;
        entry.flags = static_cast<uint32_t>(fields.uleb());
        // A re-export has a library ordinal and a name where others have an offset. They are read
        // over, just to check that they are there; Image::symbol gives no address for such an
        // entry.
        if (entry.flags & EXPORT_SYMBOL_FLAGS_REEXPORT) {
            fields.uleb();
            fields.text();
        } else {
            // Counted from the image's header for a regular symbol; Image::symbol adds the
            // header's address.
            entry.offset = fields.uleb();
            if (entry.flags & EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER) fields.uleb();
        }
        if (fields.failed()) return false;
        exports.push_back(entry);
    }
    // The children follow the terminal information.
    Reader skip = reader;
    for (uint64_t i = 0; i < info_size; ++i) skip.byte();
    const uint8_t children = skip.byte();
    if (skip.failed()) return false;
    for (uint8_t i = 0; i < children; ++i) {
        const std::string edge = skip.text();
        const uint64_t child = skip.uleb();
        if (skip.failed()) return false;
        // One string serves the whole recursion and is cut back after each child: under "_", the
        // edge "foo" gives "_foo", then the string returns to "_" so that the edge "bar" gives
        // "_bar".
        const size_t length = prefix.size();
        prefix += edge;
        if (!walk_trie(data, size, child, prefix, seen, exports)) return false;
        prefix.resize(length);
    }
    return true;
}

// The images the runner has loaded. Never destroyed: a pinned image stays
// until the process ends, and its code may run during the exit.
std::mutex registry_mutex;
// Callers hold registry_mutex for as long as they use the list.
std::vector<Image*>& registry() {
    static std::vector<Image*>& images = *new std::vector<Image*>;
    return images;
}

}  // namespace

// The major number takes the high 16 bits, the minor and patch numbers a byte each. 0x000b0201
// becomes "11.2.1" and 0x000a0f00 becomes "10.15", a patch number of 0 being left out.
std::string version_text(uint32_t version) {
    std::string text = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff);
    if (version & 0xff) text += "." + std::to_string(version & 0xff);
    return text;
}

// Looks at the first four bytes alone. It is also true for byte-swapped and 32-bit files, which
// read_file_info refuses with a reason, so true does not mean that the file can be loaded.
bool looks_like_macho(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    uint32_t magic = 0;
    const bool read = pread(descriptor, &magic, sizeof magic, 0) == sizeof magic;
    close(descriptor);
    return read && (magic == MH_MAGIC_64 || swapped(magic) == MH_MAGIC_64 || swapped(magic) == FAT_MAGIC ||
                    swapped(magic) == FAT_MAGIC_64 || magic == 0xfeedface || swapped(magic) == 0xfeedface);
}

namespace {

// The x86-64 slice of the file: its offset and size.
bool find_slice(int descriptor, uint64_t file_size, FileInfo& info, std::string& error) {
    std::vector<uint8_t> head;
    // Eight bytes hold both the magic number and, in a fat file, the count of slices after it.
    if (file_size < sizeof(mach_header_64) || !read_bytes(descriptor, 0, 8, head)) {
        error = "not a Mach-O file (too short)";
        return false;
    }
    uint32_t magic = 0;
    std::memcpy(&magic, head.data(), 4);
    if (swapped(magic) == FAT_MAGIC || swapped(magic) == FAT_MAGIC_64) {
        const bool wide = swapped(magic) == FAT_MAGIC_64;
        uint32_t count = 0;
        std::memcpy(&count, head.data() + 4, 4);
        count = swapped(count);
        const uint64_t entry = wide ? sizeof(fat_arch_64) : sizeof(fat_arch);
        // The limit of 64 bounds the read at 64 * 32 = 2048 bytes whatever the file claims. The
        // list begins right after the eight bytes already read and takes their place in head, so
        // entry i is at i * entry.
        if (count == 0 || count > 64 || !read_bytes(descriptor, 8, count * entry, head)) {
            error = "a fat file without a readable list of architectures";
            return false;
        }
        std::string others;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t cputype = 0;
            uint64_t offset = 0, size = 0;
            if (wide) {
                fat_arch_64 arch{};
                std::memcpy(&arch, head.data() + i * entry, sizeof arch);
                cputype = static_cast<int32_t>(swapped(static_cast<uint32_t>(arch.cputype)));
                offset = swapped(arch.offset);
                size = swapped(arch.size);
            } else {
                fat_arch arch{};
                std::memcpy(&arch, head.data() + i * entry, sizeof arch);
                cputype = static_cast<int32_t>(swapped(static_cast<uint32_t>(arch.cputype)));
                offset = swapped(arch.offset);
                size = swapped(arch.size);
            }
            // The first entry of this CPU type is taken; its subtype is not compared.
            if (cputype == CPU_TYPE_X86_64) {
                // The size is compared with what remains after offset, since the sum of two 64-bit
                // values from the file could wrap round.
                if (offset > file_size || size > file_size - offset) {
                    error = "the x86-64 slice lies outside the file";
                    return false;
                }
                info.slice_offset = offset;
                info.slice_size = size;
                return true;
            }
            // Gathered for the error text, so that a file built for other CPUs says which ones it
            // has.
            others += (others.empty() ? "" : ", ") + std::to_string(cputype);
        }
        error = "a fat file without an x86-64 slice (CPU types " + others + ")";
        return false;
    }
    // A file without a fat header is treated as one slice. Its magic number has not been judged
    // yet; read_file_info does that.
    info.slice_offset = 0;
    info.slice_size = file_size;
    return true;
}

const char* cpu_name(int32_t cputype) {
    switch (cputype) {
        case CPU_TYPE_X86_64: return "x86-64";
        case CPU_TYPE_ARM64: return "arm64";
        case CPU_TYPE_X86: return "i386";
        default: return "unknown";
    }
}

// Walks the bind opcodes without applying them: the imports they name.
bool list_binds(const uint8_t* data, uint32_t size, bool lazy, const std::vector<std::string>& libraries,
                std::vector<Import>& imports, std::string& error) {
    // The opcodes drive a small state machine: ordinal, symbol and flags hold until an opcode
    // changes them, and a DO_BIND opcode uses what is set at that moment. One symbol may so be
    // bound at many places.
    Reader reader(data, size);
    int ordinal = 0;
    std::string symbol;
    uint8_t flags = 0;
    auto add = [&]() {
        Import entry;
        entry.symbol = symbol;
        entry.weak = flags & BIND_SYMBOL_FLAGS_WEAK_IMPORT;
        entry.lazy = lazy;
        // Positive ordinals count the library commands from 1: ordinal 2 is libraries[1]. One
        // beyond the list makes add return false, and the file is refused.
        if (ordinal > 0 && static_cast<size_t>(ordinal) <= libraries.size()) {
            entry.library = libraries[static_cast<size_t>(ordinal) - 1];
        } else if (ordinal == BIND_SPECIAL_DYLIB_SELF) {
            entry.library = "(self)";
        } else if (ordinal == BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE) {
            entry.library = "(main)";
        } else if (ordinal == BIND_SPECIAL_DYLIB_FLAT_LOOKUP) {
            entry.library = "(flat)";
        } else if (ordinal == BIND_SPECIAL_DYLIB_WEAK_LOOKUP) {
            entry.library = "(weak)";
        } else {
            return false;
        }
        // Each pair of symbol and library is listed once. The first bind found decides the weak
        // and lazy marks, and later ones leave them as they are.
        for (const Import& known : imports) {
            if (known.symbol == entry.symbol && known.library == entry.library) return true;
        }
        imports.push_back(entry);
        return true;
    };
    while (!reader.done()) {
        const uint8_t byte = reader.byte();
        const uint8_t immediate = byte & BIND_IMMEDIATE_MASK;
        switch (byte & BIND_OPCODE_MASK) {
            // Does not end the walk: in the lazy table each entry is closed by a DONE, with
            // further entries after it.
            case BIND_OPCODE_DONE: break;
            case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM: ordinal = immediate; break;
            case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB: ordinal = static_cast<int>(reader.uleb()); break;
            case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
                // Restores the sign of a four-bit ordinal: 0xe becomes 0xfe, which as an int8_t is
                // -2, the flat lookup.
                ordinal = immediate ? static_cast<int>(static_cast<int8_t>(BIND_OPCODE_MASK | immediate)) : 0;
                break;
            case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
                flags = immediate;
                symbol = reader.text();
                break;
            case BIND_OPCODE_SET_TYPE_IMM:
            case BIND_OPCODE_SET_ADDEND_SLEB:
                // The addend has no bearing on the list of imports, but its bytes must be
                // consumed, or the next opcode would be read from the middle of it.
                if ((byte & BIND_OPCODE_MASK) == BIND_OPCODE_SET_ADDEND_SLEB) reader.sleb();
                break;
            case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
            case BIND_OPCODE_ADD_ADDR_ULEB: reader.uleb(); break;
            case BIND_OPCODE_DO_BIND:
            case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
                if (!add())
                    return error = "a bind to library ordinal " + std::to_string(ordinal) + " it does not load", false;
                break;
            case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
                if (!add())
                    return error = "a bind to library ordinal " + std::to_string(ordinal) + " it does not load", false;
                reader.uleb();
                break;
            case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB:
                // However often the bind repeats, it names one import, so the count and the gap
                // are read and dropped.
                if (!add())
                    return error = "a bind to library ordinal " + std::to_string(ordinal) + " it does not load", false;
                reader.uleb();
                reader.uleb();
                break;
            default: error = "an unknown bind opcode " + std::to_string(byte); return false;
        }
    }
    if (reader.failed()) error = "bind information that ends inside an entry";
    return !reader.failed();
}

}  // namespace

bool read_file_info(const std::string& path, FileInfo& info, std::string& error) {
    // Whatever info held before is dropped. When the result is false, info may be filled in part.
    info = FileInfo();
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    std::vector<uint8_t> bytes;
    // From here on each step runs if ok still holds, so that the descriptor is closed on each way
    // out.
    bool ok = fstat(descriptor, &status) == 0 &&
              find_slice(descriptor, static_cast<uint64_t>(status.st_size), info, error);
    mach_header_64 header{};
    if (ok) {
        ok = read_bytes(descriptor, info.slice_offset, sizeof header, bytes) && read_struct(bytes, 0, header);
        if (!ok) error = "not a Mach-O file (too short)";
    }
    if (ok && header.magic != MH_MAGIC_64) {
        ok = false;
        // Told apart from other files so that the message can say that the file is a 32-bit one.
        if (header.magic == 0xfeedface) {
            error = "a 32-bit Mach-O file (CPU type " + std::string(cpu_name(header.cputype)) + "), not x86-64";
        } else {
            error = "not a Mach-O file";
        }
    }
    if (ok && header.cputype != CPU_TYPE_X86_64) {
        ok = false;
        error = "built for another CPU type (" + std::string(cpu_name(header.cputype)) + ", " +
                std::to_string(header.cputype) + "), not x86-64";
    }
    if (ok && header.sizeofcmds > info.slice_size - sizeof header) {
        ok = false;
        error = "load commands larger than the file";
    }
    // Read again with the header in front, so offsets into bytes count from the start of the
    // slice.
    if (ok) ok = read_bytes(descriptor, info.slice_offset, sizeof header + header.sizeofcmds, bytes);
    if (!ok) {
        close(descriptor);
        if (error.empty()) error = "cannot read the load commands";
        return false;
    }
    info.cputype = header.cputype;
    info.filetype = header.filetype;
    info.flags = header.flags;
    uint64_t offset = sizeof header;
    for (uint32_t i = 0; i < header.ncmds && ok; ++i) {
        load_command command{};
        // The size must cover the command's own two fields, keep to multiples of 8 and stay within
        // the bytes read. With a size of 0, offset would stand still and the same command would be
        // read ncmds times.
        if (!read_struct(bytes, offset, command) || command.cmdsize < sizeof command || command.cmdsize % 8 != 0 ||
            command.cmdsize > bytes.size() - offset) {
            error = "load command " + std::to_string(i) + " runs past the others";
            ok = false;
            break;
        }
        switch (command.cmd) {
            case LC_SEGMENT_64: {
                segment_command_64 segment{};
                if (!read_struct(bytes, offset, segment) ||
                    segment.nsects > (command.cmdsize - sizeof segment) / sizeof(section_64)) {
                    error = "a segment command with more sections than it holds";
                    ok = false;
                    break;
                }
                Segment entry{fixed_name(segment.segname),
                              segment.vmaddr,
                              segment.vmsize,
                              segment.fileoff,
                              segment.filesize,
                              static_cast<uint32_t>(segment.initprot)};
                // The file may hold less than the segment's memory, the rest being zero fill, but
                // not more. Start addresses must be page aligned because load sets protections by
                // page. The limit of 4 GiB still admits a __PAGEZERO of exactly that size, and the
                // last test keeps vmaddr + vmsize from wrapping in Image::map.
                if (entry.fileoff > info.slice_size || entry.filesize > info.slice_size - entry.fileoff ||
                    entry.filesize > entry.vmsize || entry.vmaddr % page_size != 0 ||
                    entry.vmsize > (uint64_t(1) << 32) || entry.vmaddr > UINT64_MAX - entry.vmsize) {
                    error = "the segment " + entry.name + " lies outside the file or is not page aligned";
                    ok = false;
                    // This leaves the switch alone; the loop over the commands ends because ok is
                    // false.
                    break;
                }
                // Kept in the order of the commands, with none left out: the rebase and bind
                // opcodes name a segment by its index here, so dropping one, even an empty one,
                // would shift the rest.
                info.segments.push_back(entry);
                for (uint32_t s = 0; s < segment.nsects; ++s) {
                    section_64 section{};
                    read_struct(bytes, offset + sizeof segment + s * sizeof section, section);
                    Section found{fixed_name(section.segname),
                                  fixed_name(section.sectname),
                                  section.addr,
                                  section.size,
                                  section.flags & SECTION_TYPE,
                                  section.align};
                    // The start is checked first and the size second, so that neither subtraction
                    // in the last test can go below zero.
                    if (found.addr < entry.vmaddr || found.size > entry.vmsize ||
                        found.addr - entry.vmaddr > entry.vmsize - found.size) {
                        error = "the section " + found.name + " lies outside its segment";
                        ok = false;
                        break;
                    }
                    info.sections.push_back(found);
                }
                break;
            }
            case LC_ID_DYLIB:
            case LC_LOAD_DYLIB:
            case LC_LOAD_WEAK_DYLIB:
            case LC_REEXPORT_DYLIB:
            case LC_LAZY_LOAD_DYLIB:
            case LC_LOAD_UPWARD_DYLIB: {
                dylib_command library{};
                read_struct(bytes, offset, library);
                // The name must start after the fixed part of 24 bytes and before the command's
                // end. A command too short to be read leaves the structure zeroed, and a name
                // offset of 0 is refused here too.
                if (library.dylib.name < sizeof library || library.dylib.name >= command.cmdsize) {
                    error = "a library command whose name lies outside it";
                    ok = false;
                    break;
                }
                const char* start = reinterpret_cast<const char*>(bytes.data() + offset + library.dylib.name);
                // The name may run up to the end of the command without a NUL, so the command's
                // size bounds it.
                const std::string name(start, strnlen(start, command.cmdsize - library.dylib.name));
                if (command.cmd == LC_ID_DYLIB) {
                    info.install_name = name;
                } else {
                    // The order is what bind ordinals count by. Weak libraries go into this list
                    // too, with their names repeated in weak_libraries; the library's own install
                    // name stays out, as it has no ordinal.
                    info.libraries.push_back(name);
                    if (command.cmd == LC_LOAD_WEAK_DYLIB) info.weak_libraries.push_back(name);
                }
                break;
            }
            case LC_DYLD_INFO:
            case LC_DYLD_INFO_ONLY: {
                dyld_info_command dyld{};
                read_struct(bytes, offset, dyld);
                info.rebase_off = dyld.rebase_off;
                info.rebase_size = dyld.rebase_size;
                info.bind_off = dyld.bind_off;
                info.bind_size = dyld.bind_size;
                info.weak_bind_off = dyld.weak_bind_off;
                info.weak_bind_size = dyld.weak_bind_size;
                info.lazy_bind_off = dyld.lazy_bind_off;
                info.lazy_bind_size = dyld.lazy_bind_size;
                info.export_off = dyld.export_off;
                info.export_size = dyld.export_size;
                break;
            }
            case LC_DYLD_EXPORTS_TRIE: {
                linkedit_data_command data{};
                read_struct(bytes, offset, data);
                info.export_off = data.dataoff;
                info.export_size = data.datasize;
                break;
            }
            // Just noted here; the file is refused after the loop.
            case LC_DYLD_CHAINED_FIXUPS: info.chained_fixups = true; break;
            case LC_BUILD_VERSION: {
                build_version_command build{};
                read_struct(bytes, offset, build);
                // Commands for other platforms are passed over. If none names macOS, min_macos
                // stays as it was, and a value of 0 passes the version test in refusal.
                if (build.platform == PLATFORM_MACOS) info.min_macos = build.minos;
                break;
            }
            case LC_VERSION_MIN_MACOSX: {
                version_min_command minimum{};
                read_struct(bytes, offset, minimum);
                info.min_macos = minimum.version;
                break;
            }
            default:
                // A command without this bit may be ignored by a loader that does not know it, as
                // LC_SYMTAB is here. With the bit set, going on could give a wrongly linked image.
                if (command.cmd & LC_REQ_DYLD) {
                    error = "a load command dyld must understand and the runner does not (" +
                            std::to_string(command.cmd) + ")";
                    ok = false;
                }
                break;
        }
        offset += command.cmdsize;
    }
    // The fixups and the exports: in the file, inside the slice.
    auto inside = [&](uint32_t at, uint32_t size) { return static_cast<uint64_t>(at) + size <= info.slice_size; };
    // The sums are made in 64 bits: 0xffffffff + 2 would be 1 in 32 bits and seem to fit.
    if (ok && (!inside(info.rebase_off, info.rebase_size) || !inside(info.bind_off, info.bind_size) ||
               !inside(info.weak_bind_off, info.weak_bind_size) || !inside(info.lazy_bind_off, info.lazy_bind_size) ||
               !inside(info.export_off, info.export_size))) {
        error = "fixup or export information outside the file";
        ok = false;
    }
    if (ok && info.chained_fixups) {
        error = "chained fixups (LC_DYLD_CHAINED_FIXUPS), which the runner does not apply";
        ok = false;
    }
    auto read_table = [&](uint32_t at, uint32_t size, std::vector<uint8_t>& table) {
        // An empty table clears the buffer, so that no bytes of the table read before stay in it.
        return size == 0 ? (table.clear(), true) : read_bytes(descriptor, info.slice_offset + at, size, table);
    };
    std::vector<uint8_t> table;
    // Listed after all the load commands, since an ordinal may name any library of the finished
    // list. The ordinary binds come before the lazy ones, so a symbol in both tables is listed as
    // not lazy.
    if (ok && (!read_table(info.bind_off, info.bind_size, table) ||
               !list_binds(table.data(), info.bind_size, false, info.libraries, info.imports, error))) {
        ok = false;
    }
    if (ok && (!read_table(info.lazy_bind_off, info.lazy_bind_size, table) ||
               !list_binds(table.data(), info.lazy_bind_size, true, info.libraries, info.imports, error))) {
        ok = false;
    }
    if (ok && info.export_size) {
        std::string prefix;
        std::set<uint64_t> seen;
        // The root is node 0 and has an empty name.
        if (!read_table(info.export_off, info.export_size, table) ||
            !walk_trie(table.data(), table.size(), 0, prefix, seen, info.exports)) {
            error = "an exports trie that cannot be read";
            ok = false;
        }
    }
    close(descriptor);
    return ok;
}

// Reserves one block for all segments, since the code reaches its data by the distances that the
// linker fixed between them; the image may move as a whole but not in parts.
bool Image::map(int descriptor, std::string& error) {
    uint64_t low = UINT64_MAX, high = 0;
    for (const Segment& segment : info_.segments) {
        if (segment.vmsize == 0 || (segment.initprot == 0 && segment.filesize == 0)) continue;  // __PAGEZERO
        low = std::min(low, segment.vmaddr);
        high = std::max(high, segment.vmaddr + segment.vmsize);
    }
    if (low >= high) return error = "no segment to map", false;
    if (high - low > (uint64_t(1) << 32)) return error = "segments spread over more than 4 GiB", false;
    // Rounded up to whole pages: an end at 0x5234 becomes 0x6000.
    high = (high + page_size - 1) & ~(page_size - 1);
    size_ = high - low;
    // Anonymous memory starts as zeros, which gives the part of a segment beyond its file bytes
    // its zero fill. It is writable throughout so that the bytes, the fixups and the thread-local
    // descriptors can be written; load sets the final protections afterwards.
    void* start = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return error = std::string("cannot map the image: ") + std::strerror(errno), false;
    base_ = reinterpret_cast<uintptr_t>(start);
    low_vmaddr_ = low;
    for (const Segment& segment : info_.segments) {
        // Passes over segments below the mapped range and those with no bytes in the file, which
        // are zero already.
        if (segment.vmaddr < low || segment.filesize == 0) continue;
        std::vector<uint8_t> bytes;
        if (!read_bytes(descriptor, info_.slice_offset + segment.fileoff, segment.filesize, bytes)) {
            return error = "cannot read the segment " + segment.name, false;
        }
        std::memcpy(reinterpret_cast<void*>(at(segment.vmaddr)), bytes.data(), bytes.size());
        if (segment.name == "__TEXT") text_vmaddr_ = segment.vmaddr;
        if (segment.name == "__LINKEDIT") {
            // Moved after the copy into the image, since the move empties the vector. The fixup
            // tables are later read from this copy by linkedit_table.
            linkedit_ = std::move(bytes);
            linkedit_fileoff_ = segment.fileoff;
        }
    }
    return true;
}

namespace {

// The bytes of one fixup table, which lies in __LINKEDIT.
bool linkedit_table(const std::vector<uint8_t>& linkedit, uint64_t linkedit_fileoff, uint32_t at, uint32_t size,
                    const uint8_t*& data) {
    // Turns an offset from the start of the slice into a place in the saved bytes: with __LINKEDIT
    // at 0x9000, a table at 0x9100 starts at byte 0x100. An empty table succeeds with a null
    // pointer, over which a Reader is done at once.
    data = nullptr;
    if (size == 0) return true;
    if (at < linkedit_fileoff || at - linkedit_fileoff > linkedit.size() ||
        size > linkedit.size() - (at - linkedit_fileoff)) {
        return false;
    }
    data = linkedit.data() + (at - linkedit_fileoff);
    return true;
}

}  // namespace

bool Image::apply_rebases(const uint8_t* data, uint32_t size, std::string& error) {
    Reader reader(data, size);
    size_t segment = 0;
    uint64_t offset = 0;
    // How far the image lies from the address it was linked for. Linked at 0 and mapped at
    // 0x7f0000000000, a stored pointer of 0x4010 becomes 0x7f0000004010.
    const int64_t slide = static_cast<int64_t>(base_ - low_vmaddr_);
    auto rebase = [&]() {
        // The eight bytes of the slot must lie inside a mapped segment. offset is compared with
        // the size first, so the subtraction cannot go below zero.
        if (segment >= info_.segments.size() || info_.segments[segment].vmaddr < low_vmaddr_ ||
            offset > info_.segments[segment].vmsize || info_.segments[segment].vmsize - offset < 8) {
            return false;
        }
        uint64_t* slot = reinterpret_cast<uint64_t*>(at(info_.segments[segment].vmaddr + offset));
        *slot += static_cast<uint64_t>(slide);
        // Steps past the pointer, so neighbouring pointers need no address opcode between them.
        offset += 8;
        return true;
    };
    bool ok = true;
    while (ok && !reader.done()) {
        const uint8_t byte = reader.byte();
        const uint8_t immediate = byte & REBASE_IMMEDIATE_MASK;
        switch (byte & REBASE_OPCODE_MASK) {
            // Passed over, so zero bytes that pad the end of the table, which read as this opcode,
            // do no harm.
            case REBASE_OPCODE_DONE: break;
            case REBASE_OPCODE_SET_TYPE_IMM: ok = immediate == REBASE_TYPE_POINTER; break;
            case REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                segment = immediate;
                offset = reader.uleb();
                break;
            case REBASE_OPCODE_ADD_ADDR_ULEB: offset += reader.uleb(); break;
            // The operand counts pointers of 8 bytes: 0x43 moves on by 24.
            case REBASE_OPCODE_ADD_ADDR_IMM_SCALED: offset += immediate * 8u; break;
            case REBASE_OPCODE_DO_REBASE_IMM_TIMES:
                for (unsigned i = 0; i < immediate && ok; ++i) ok = rebase();
                break;
            case REBASE_OPCODE_DO_REBASE_ULEB_TIMES: {
                const uint64_t count = reader.uleb();
                for (uint64_t i = 0; i < count && ok; ++i) ok = rebase();
                break;
            }
            case REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB:
                ok = rebase();
                offset += reader.uleb();
                break;
            case REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
                const uint64_t count = reader.uleb();
                const uint64_t skip = reader.uleb();
                // The gap comes on top of the 8 bytes that rebase moves: a count of 3 and a gap of
                // 8 from offset 0 touch 0, 16 and 32 and leave offset at 48.
                for (uint64_t i = 0; i < count && ok; ++i) {
                    ok = rebase();
                    offset += skip;
                }
                break;
            }
            default: ok = false;
        }
    }
    if (!ok || reader.failed())
        error = "rebase information that the runner cannot apply (outside a segment or not a pointer)";
    return ok && !reader.failed();
}

// Runs one bind table and writes the addresses into the image. A symbol that cannot be found does
// not stop it: its name goes into missing, so that load can report them together. False means that
// the table itself cannot be applied.
bool Image::apply_binds(const uint8_t* data, uint32_t size, bool lazy, const Resolver& resolver,
                        std::vector<std::string>& missing, std::string& error) {
    Reader reader(data, size);
    size_t segment = 0;
    uint64_t offset = 0;
    int ordinal = 0;
    int64_t addend = 0;
    std::string symbol;
    uint8_t flags = 0;
    // Remembers the answer for each ordinal and symbol, a failed lookup included, so binding one
    // symbol in many places asks the resolver once per table.
    std::map<std::pair<int, std::string>, void*> resolved;
    auto bind = [&]() {
        if (segment >= info_.segments.size() || info_.segments[segment].vmaddr < low_vmaddr_ ||
            offset > info_.segments[segment].vmsize || info_.segments[segment].vmsize - offset < 8) {
            return false;
        }
        const auto key = std::make_pair(ordinal, symbol);
        auto found = resolved.find(key);
        if (found == resolved.end()) {
            void* address = nullptr;
            bool given = false;
            std::string library;
            if (ordinal > 0 && static_cast<size_t>(ordinal) <= info_.libraries.size()) {
                library = info_.libraries[static_cast<size_t>(ordinal) - 1];
                given = resolver(library, symbol, address);
            } else if (ordinal == BIND_SPECIAL_DYLIB_SELF) {
                library = "(self)";
                // Image::symbol takes the C name and puts the underscore back itself, so the first
                // character goes: "_foo" is looked up as "foo".
                address = symbol.size() > 1 ? this->symbol(symbol.substr(1)) : nullptr;
                given = address != nullptr;
            } else {
                // Flat, main-executable and weak lookups are not attempted, so given stays false
                // and the symbol counts as missing unless its import is weak.
                library = ordinal == BIND_SPECIAL_DYLIB_FLAT_LOOKUP ? "(flat lookup)" : "(main executable)";
            }
            // A weak import may be absent: its slot gets a null address plus the addend, and
            // nothing is reported.
            if (!given && !(flags & BIND_SYMBOL_FLAGS_WEAK_IMPORT)) {
                const std::string name = symbol + " (" + library + ")";
                // The memory of lookups lasts for one call, so a symbol in both the ordinary and
                // the lazy table arrives here twice and is named once.
                if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
            }
            found = resolved.emplace(key, given ? address : nullptr).first;
        }
        // The slot is overwritten, not added to, so a rebase made there earlier leaves no trace.
        uint64_t* slot = reinterpret_cast<uint64_t*>(at(info_.segments[segment].vmaddr + offset));
        *slot = reinterpret_cast<uint64_t>(found->second) + static_cast<uint64_t>(addend);
        offset += 8;
        return true;
    };
    bool ok = true;
    while (ok && !reader.done()) {
        const uint8_t byte = reader.byte();
        const uint8_t immediate = byte & BIND_IMMEDIATE_MASK;
        switch (byte & BIND_OPCODE_MASK) {
            case BIND_OPCODE_DONE:
                // The ordinary table ends at its first DONE, and what follows is padding.
                if (!lazy) return true;
                break;  // the lazy entries are one after the other
            case BIND_OPCODE_SET_DYLIB_ORDINAL_IMM: ordinal = immediate; break;
            case BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB: ordinal = static_cast<int>(reader.uleb()); break;
            case BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
                ordinal = immediate ? static_cast<int>(static_cast<int8_t>(BIND_OPCODE_MASK | immediate)) : 0;
                break;
            case BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
                flags = immediate;
                symbol = reader.text();
                break;
            // Other types are refused, since bind writes whole 8-byte pointers.
            case BIND_OPCODE_SET_TYPE_IMM: ok = immediate == BIND_TYPE_POINTER; break;
            case BIND_OPCODE_SET_ADDEND_SLEB: addend = reader.sleb(); break;
            case BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                segment = immediate;
                offset = reader.uleb();
                break;
            case BIND_OPCODE_ADD_ADDR_ULEB: offset += reader.uleb(); break;
            case BIND_OPCODE_DO_BIND: ok = bind(); break;
            case BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
                ok = bind();
                offset += reader.uleb();
                break;
            case BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
                ok = bind();
                // Added to the 8 bytes that bind moves: 0xB2 binds one slot and leaves offset 8 +
                // 16 = 24 further on.
                offset += immediate * 8u;
                break;
            case BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
                const uint64_t count = reader.uleb();
                const uint64_t skip = reader.uleb();
                // With a count of 2 and a gap of 16 from offset 0, the slots at 0 and 24 are bound
                // and offset ends at 48.
                for (uint64_t i = 0; i < count && ok; ++i) {
                    ok = bind();
                    offset += skip;
                }
                break;
            }
            default: ok = false;
        }
    }
    if (!ok || reader.failed())
        error = "bind information that the runner cannot apply (outside a segment or not a pointer)";
    return ok && !reader.failed();
}

void* Image::symbol(const std::string& name) const {
    // Mach-O puts an underscore before C names, so a caller passes "foo" to find "_foo".
    const std::string wanted = "_" + name;
    for (const Export& entry : info_.exports) {
        if (entry.name != wanted) continue;
        const uint32_t kind = entry.flags & EXPORT_SYMBOL_FLAGS_KIND_MASK;
        // A re-export has no address in this image, and a symbol with a resolver would need that
        // function run first; both give null, as if the name were not there.
        if (entry.flags & (EXPORT_SYMBOL_FLAGS_REEXPORT | EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)) return nullptr;
        // An absolute symbol's value is the address itself and does not move with the image.
        if (kind == EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE) return reinterpret_cast<void*>(entry.offset);
        // A thread-local export leads to a descriptor, not to the variable, so its address is not
        // handed out as the symbol's.
        if (kind != EXPORT_SYMBOL_FLAGS_KIND_REGULAR) return nullptr;
        return reinterpret_cast<void*>(header() + entry.offset);
    }
    return nullptr;
}

// Gives the address in the mapped image, not the linked one. When no section matches, address and
// size are left untouched.
bool Image::section(const char* segment, const char* name, uintptr_t& address, uint64_t& size) const {
    for (const Section& found : info_.sections) {
        if (found.segment == segment && found.name == name) {
            address = at(found.addr);
            size = found.size;
            return true;
        }
    }
    return false;
}

// Finds the regular export with the highest start at or below address; null if none starts that
// low. Exports carry no length, so with starts at 0x1000 and 0x2000 the address 0x1f00 gives the
// first, even if that function ended long before.
const Export* Image::export_below(uintptr_t address) const {
    const Export* best = nullptr;
    for (const Export& entry : info_.exports) {
        if ((entry.flags & EXPORT_SYMBOL_FLAGS_KIND_MASK) != EXPORT_SYMBOL_FLAGS_KIND_REGULAR) continue;
        const uintptr_t start = header() + entry.offset;
        if (start <= address && (!best || header() + best->offset < start)) best = &entry;
    }
    return best;
}

// Appended under the lock, as any thread may register one; run_terminators takes them from the
// back.
void Image::add_exit_handler(void (*function)(void*), void* argument) {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    exit_handlers_.emplace_back(function, argument);
}

namespace {

// What dyld hands an initializer after argc, argv, envp and apple.
struct ProgramVars {
    // The order and width of these fields are what an initializer expects; they cannot be
    // rearranged.
    const void* mh;
    int* NXArgcPtr;
    const char*** NXArgvPtr;
    const char*** environPtr;
    const char** __prognamePtr;
};
// The image is shown a program without arguments: a count of 0 and a list that holds nothing but
// its closing null.
int no_arguments = 0;
const char* empty_list[] = {nullptr};
const char** empty_argv = empty_list;
const char* progname = "tessiva";

}  // namespace

// Calls the functions in the order of the sections and of the pointers in them. The pointers are
// read from the mapped image, so the fixups must have been applied and the code made executable
// before.
void Image::run_initializers() {
    using Initializer = void (*)(int, const char**, const char**, const char**, const ProgramVars*);
    const char** environment = const_cast<const char**>(environ);
    const ProgramVars vars{reinterpret_cast<const void*>(header()), &no_arguments, &empty_argv, &environment,
                           &progname};
    for (const Section& found : info_.sections) {
        if (found.type != S_MOD_INIT_FUNC_POINTERS) continue;
        const auto* pointers = reinterpret_cast<const Initializer*>(at(found.addr));
        // The section's size gives the count: 24 bytes hold three pointers.
        for (uint64_t i = 0; i < found.size / sizeof(Initializer); ++i) {
            pointers[i](no_arguments, empty_argv, environment, empty_list, &vars);
        }
    }
}

void Image::run_terminators() {
    // The handlers registered with __cxa_atexit, the last first; one may add another.
    for (;;) {
        std::pair<void (*)(void*), void*> handler;
        {
            // Held while one handler is taken off the list and released before it is called: a
            // handler that registers another enters add_exit_handler, which takes the same mutex
            // and would otherwise wait for ever.
            std::lock_guard<std::mutex> lock(exit_mutex_);
            if (exit_handlers_.empty()) break;
            handler = exit_handlers_.back();
            exit_handlers_.pop_back();
        }
        handler.first(handler.second);
    }
    // Sections and the pointers in them are taken in reverse, so that what was set up last is
    // ended first.
    for (auto section = info_.sections.rbegin(); section != info_.sections.rend(); ++section) {
        if (section->type != S_MOD_TERM_FUNC_POINTERS) continue;
        const auto* pointers = reinterpret_cast<void (*const*)()>(at(section->addr));
        for (uint64_t i = section->size / sizeof(void*); i > 0; --i) pointers[i - 1]();
    }
}

// Thread-local variables, as dyld gives them: every descriptor of an image
// leads to macho_tlv_thunk with a pthread key of the runner's, and a
// thread's block of the image's variables is made on its first access,
// from the image's template. The key's destructor lies here, never in the
// image, so a thread that ends after the unload calls nothing unmapped.
namespace {

struct TlvTemplate {
    std::vector<uint8_t> bytes;  // the thread data, then the zero fill, as the linker placed them
    size_t alignment = 16;
};
// Guards both maps below, the templates by key and the blocks of all threads.
std::mutex tlv_mutex;
// Made with new and never destroyed, as threads may still end or touch their variables while the
// process exits.
std::map<pthread_key_t, TlvTemplate>& tlv_templates() {
    static auto& templates = *new std::map<pthread_key_t, TlvTemplate>;
    return templates;
}
// Every thread's block, with its image's key: freed at the thread's end or
// at the image's unload, whichever comes first.
std::map<void*, pthread_key_t>& tlv_blocks() {
    static auto& blocks = *new std::map<void*, pthread_key_t>;
    return blocks;
}

void free_tlv_block(void* block) {
    // Runs at a thread's end with the value stored under the key. Whether the block is still in
    // the map decides who frees it: if end_thread_locals took it out first, nothing is left to do
    // here.
    std::lock_guard<std::mutex> lock(tlv_mutex);
    if (tlv_blocks().erase(block)) free(block);
}

}  // namespace

// The variable's address for the calling thread; called by the thunk.
extern "C" __attribute__((visibility("hidden"))) void* macho_tlv_address(void* descriptor_address) {
    const auto* descriptor = static_cast<const tlv_descriptor*>(descriptor_address);
    const auto key = static_cast<pthread_key_t>(descriptor->key);
    // After a thread's first access this lookup suffices, and no lock is taken.
    auto* block = static_cast<uint8_t*>(pthread_getspecific(key));
    if (!block) {
        std::lock_guard<std::mutex> lock(tlv_mutex);
        const auto found = tlv_templates().find(key);
        if (found == tlv_templates().end()) abort();  // a descriptor of no loaded image
        // A reference into the map, valid while the lock is held; the copy is made before the lock
        // goes.
        const TlvTemplate& image_template = found->second;
        void* memory = nullptr;
        // At least one byte is asked for, so that an image with descriptors but no data still gets
        // a block of its own. The thunk can return nothing but an address, so running out of
        // memory ends the process.
        if (posix_memalign(&memory, image_template.alignment, std::max<size_t>(image_template.bytes.size(), 1)))
            abort();
        if (!image_template.bytes.empty())
            std::memcpy(memory, image_template.bytes.data(), image_template.bytes.size());
        // Recorded with its key so that an unload can find the blocks of other threads, whose
        // pthread values it cannot reach.
        tlv_blocks().emplace(memory, key);
        pthread_setspecific(key, memory);
        block = static_cast<uint8_t*>(memory);
    }
    // A descriptor with offset 0x20 names the variable 32 bytes into this thread's block.
    return block + descriptor->offset;
}

// The thunk of every descriptor, with macOS's convention: the descriptor in
// %rdi, the address returned in %rax, every other register kept, as the
// image's code keeps its values in them across the call. fxsave64 keeps the
// SSE and x87 state (an x86-64 macOS image built without AVX has none in the
// upper halves).
asm(R"(
    .pushsection .text
    .globl macho_tlv_thunk
    .hidden macho_tlv_thunk
    .type macho_tlv_thunk, @function
    .p2align 4
macho_tlv_thunk:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    subq $512, %rsp
    andq $-16, %rsp
    fxsave64 (%rsp)
    call macho_tlv_address@PLT
    fxrstor64 (%rsp)
    leaq -64(%rbp), %rsp
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size macho_tlv_thunk, .-macho_tlv_thunk
    .popsection
)");

// Builds the template that new blocks are copied from and points the image's descriptors at the
// thunk. It runs after the fixups, so pointers among the initial values are already right, and
// before the protections, as it writes into the image.
bool Image::set_up_thread_locals(std::string& error) {
    // The template spans from the lowest to the highest thread-local address. Data at 0x8000 of
    // size 0x14 and zero fill at 0x8020 of size 0x10 give 0x30 bytes, with the zero fill at 0x20.
    uint64_t start = UINT64_MAX, end = 0;
    // An exponent: 4 gives at least 16 bytes, which posix_memalign accepts, and a section that
    // asks for 5 raises it to 32. refusal has already turned away exponents above 12.
    uint32_t align = 4;
    bool descriptors = false;
    for (const Section& found : info_.sections) {
        descriptors = descriptors || found.type == S_THREAD_LOCAL_VARIABLES;
        if (found.type != S_THREAD_LOCAL_REGULAR && found.type != S_THREAD_LOCAL_ZEROFILL) continue;
        start = std::min(start, found.addr);
        end = std::max(end, found.addr + found.size);
        align = std::max(align, found.align);
    }
    // An image without descriptors uses up no pthread key, of which a process has a limited
    // number.
    if (!descriptors) return true;
    // Descriptors without any data sections leave start at its initial maximum; both ends become 0
    // and the template is empty.
    if (start > end) start = end = 0;
    TlvTemplate image_template;
    image_template.alignment = size_t(1) << align;
    // Filled with zeros, so the zero-fill sections and gaps between sections need no further step;
    // just the regular sections are copied in.
    image_template.bytes.assign(end - start, 0);
    for (const Section& found : info_.sections) {
        if (found.type == S_THREAD_LOCAL_REGULAR && found.size)
            std::memcpy(image_template.bytes.data() + (found.addr - start), reinterpret_cast<void*>(at(found.addr)),
                        found.size);
    }
    for (const Section& found : info_.sections) {
        if (found.type != S_THREAD_LOCAL_VARIABLES) continue;
        // The descriptors are all checked before the key is made or the image changed, so a
        // failure here leaves nothing to undo.
        if (found.size % sizeof(tlv_descriptor) != 0) {
            error = "a thread-local descriptor section (" + found.name + ") of a size that holds no whole descriptors";
            return false;
        }
        const auto* first = reinterpret_cast<const tlv_descriptor*>(at(found.addr));
        for (uint64_t i = 0; i < found.size / sizeof(tlv_descriptor); ++i) {
            if (first[i].offset > image_template.bytes.size()) {
                error = "a thread-local descriptor outside the image's thread data";
                return false;
            }
        }
    }
    pthread_key_t key{};
    if (pthread_key_create(&key, free_tlv_block) != 0) {
        error = "no pthread key left for the image's thread-local variables";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(tlv_mutex);
        // Stored before any descriptor leads to the thunk, which aborts on a key without a
        // template.
        tlv_templates()[key] = std::move(image_template);
    }
    tlv_key_ = key;
    has_thread_locals_ = true;
    for (const Section& found : info_.sections) {
        if (found.type != S_THREAD_LOCAL_VARIABLES) continue;
        auto* first = reinterpret_cast<tlv_descriptor*>(at(found.addr));
        for (uint64_t i = 0; i < found.size / sizeof(tlv_descriptor); ++i) {
            first[i].thunk = reinterpret_cast<uint64_t>(&macho_tlv_thunk);
            first[i].key = key;
        }
    }
    return true;
}

void Image::end_thread_locals() {
    // load calls this on failure as well, when there may be no key yet; without the flag, key 0,
    // which may belong to someone else, could be deleted.
    if (!has_thread_locals_) return;
    has_thread_locals_ = false;
    // No code of the image is left to use a block: every thread's is freed
    // now, and a thread that ends later finds the key gone and calls nothing.
    std::lock_guard<std::mutex> lock(tlv_mutex);
    pthread_setspecific(tlv_key_, nullptr);
    // Deleting a key runs no destructors, which is why the blocks are freed by the loop below.
    pthread_key_delete(tlv_key_);
    // The system may hand the same key number out again, so the old template must not stay under
    // it.
    tlv_templates().erase(tlv_key_);
    auto& blocks = tlv_blocks();
    for (auto block = blocks.begin(); block != blocks.end();) {
        // The map holds the blocks of all images; those under other keys stay.
        if (block->second != tlv_key_) {
            ++block;
            continue;
        }
        free(block->first);
        block = blocks.erase(block);
    }
}

void Image::unmap() {
    // A base of 0 means that nothing is mapped, so this may follow a failed map or an earlier
    // unmap.
    if (base_) munmap(reinterpret_cast<void*>(base_), size_);
    base_ = 0;
}

// Gives the first reason found, or an empty string when there is none. It does not look up single
// imports; imports_not_given does that.
std::string refusal(const FileInfo& info, const Resolver& resolver) {
    if (info.filetype != MH_DYLIB && info.filetype != MH_BUNDLE) return "not a dynamic library (MH_DYLIB)";
    // The packed form compares as a number: 10.15 is 0x000a0f00 and 11.0 is 0x000b0000. A file
    // that names no version has 0 and passes.
    if (info.min_macos > played_macos) {
        return "needs macOS " + version_text(info.min_macos) + ", and the runner plays macOS " +
               version_text(played_macos);
    }
    for (const Section& found : info.sections) {
        if (found.type == S_THREAD_LOCAL_INIT_FUNCTION_POINTERS) {
            return "thread-local initializer functions (S_THREAD_LOCAL_INIT_FUNCTION_POINTERS), which the runner "
                   "does not run";
        }
        // Alignment is an exponent, and 12 stands for 4096 bytes.
        if ((found.type == S_THREAD_LOCAL_REGULAR || found.type == S_THREAD_LOCAL_ZEROFILL) && found.align > 12)
            return "thread-local data aligned beyond a page (" + found.name + ")";
    }
    for (const Import& import : info.imports) {
        // The C function _tlv_atexit with the underscore that Mach-O adds.
        if (import.symbol == "__tlv_atexit")
            return "thread-local destructors (_tlv_atexit), which the runner does not run";
    }
    for (const std::string& library : info.libraries) {
        void* unused = nullptr;
        // A weakly linked library may be absent, so the resolver's answer counts for the others
        // alone.
        const bool weak = std::find(info.weak_libraries.begin(), info.weak_libraries.end(), library) !=
                          info.weak_libraries.end();
        if (!weak && !resolver(library, std::string(), unused)) {
            return "needs the library " + library + ", which the runner cannot provide";
        }
    }
    return std::string();
}

std::vector<std::string> imports_not_given(const FileInfo& info, const Resolver& resolver) {
    std::vector<std::string> missing;
    for (const Import& import : info.imports) {
        void* address = nullptr;
        // Weak imports may stay unbound, and "(self)" ones are left to Image::load, which looks
        // them up among the image's own exports.
        if (import.weak || import.library == "(self)" || resolver(import.library, import.symbol, address)) continue;
        missing.push_back(import.symbol + " (" + import.library + ")");
    }
    return missing;
}

// Returns null with error naming the path and the cause, or an image whose initializers have run.
// Nothing is mapped until the file's information has been read and refusal has no objection.
Image* Image::load(const std::string& path, const Resolver& resolver, std::string& error) {
    FileInfo info;
    if (!read_file_info(path, info, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    auto refuse = [&](const std::string& cause) {
        error = path + ": " + cause;
        return nullptr;
    };
    const std::string cause_before = refusal(info, resolver);
    if (!cause_before.empty()) return refuse(cause_before);
    Image* image = new Image();
    image->path_ = path;
    image->info_ = std::move(info);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string cause;
    // From here a failure does not return at once but clears ok and falls through to the one place
    // below that undoes the work.
    bool ok = descriptor >= 0 && image->map(descriptor, cause);
    if (descriptor >= 0) close(descriptor);
    if (descriptor < 0) cause = std::string("cannot open it: ") + std::strerror(errno);
    const FileInfo& file = image->info_;
    const uint8_t* table = nullptr;
    // Leaves the table's start in table, which the call after && reads; the check must stay on the
    // left.
    auto linkedit = [&](uint32_t at, uint32_t size) {
        if (!linkedit_table(image->linkedit_, image->linkedit_fileoff_, at, size, table)) {
            cause = "fixup information outside __LINKEDIT";
            return false;
        }
        return true;
    };
    std::vector<std::string> missing;
    // Rebases go first. A slot may be in both the rebase and a bind table, and a slide added after
    // the bind would spoil the bound address.
    if (ok) ok = linkedit(file.rebase_off, file.rebase_size) && image->apply_rebases(table, file.rebase_size, cause);
    if (ok)
        ok = linkedit(file.bind_off, file.bind_size) &&
             image->apply_binds(table, file.bind_size, false, resolver, missing, cause);
    if (ok) {
        // The lazy pointers are bound now, not on first call, so a missing function is found at
        // load and no binding stub has to run later.
        ok = linkedit(file.lazy_bind_off, file.lazy_bind_size) &&
             image->apply_binds(table, file.lazy_bind_size, true, resolver, missing, cause);
    }
    // Weak binds coalesce a weak definition across images; with no other
    // image defining it, the image keeps its own, as dyld does. Read to check.
    if (ok && file.weak_bind_size) {
        ok = linkedit(file.weak_bind_off, file.weak_bind_size);
        if (ok) {
            Reader reader(table, file.weak_bind_size);
            while (!reader.done()) reader.byte();
        }
    }
    // Judged after both tables, so the message names the missing imports of both.
    if (ok && !missing.empty()) {
        cause = "imports that the runner cannot give: ";
        for (size_t i = 0; i < missing.size(); ++i) cause += (i ? ", " : "") + missing[i];
        ok = false;
    }
    if (ok) ok = image->set_up_thread_locals(cause);
    // The protections each segment asks for.
    for (const Segment& segment : file.segments) {
        if (!ok) break;
        // Passes over what map left out of the block, so that no page outside the image is
        // touched.
        if (segment.vmaddr < image->low_vmaddr_ || segment.vmsize == 0) continue;
        // Built bit by bit from what the segment asks for at first: an initprot of 5 becomes read
        // and execute.
        int protection = PROT_NONE;
        if (segment.initprot & VM_PROT_READ) protection |= PROT_READ;
        if (segment.initprot & VM_PROT_WRITE) protection |= PROT_WRITE;
        if (segment.initprot & VM_PROT_EXECUTE) protection |= PROT_EXEC;
        const uint64_t length = (segment.vmsize + page_size - 1) & ~(page_size - 1);
        if (mprotect(reinterpret_cast<void*>(image->at(segment.vmaddr)), length, protection) != 0) {
            cause = "cannot protect the segment " + segment.name + ": " + std::strerror(errno);
            ok = false;
        }
    }
    if (!ok) {
        // Thread-locals go first, as their key and template are not part of the mapping and would
        // outlive it; if none were set up, the call does nothing.
        image->end_thread_locals();
        image->unmap();
        delete image;
        return refuse(cause);
    }
    {
        // Registered before the initializers run, so that what they call can already find the
        // image by an address in it. The lock ends with this block, because an initializer may
        // lead back to the lookups, which take it too.
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry().push_back(image);
    }
    image->run_initializers();
    return image;
}

void Image::retain() {
    // The count is guarded by the registry's mutex, the same one under which unload lowers it.
    std::lock_guard<std::mutex> lock(registry_mutex);
    ++references_;
}

bool Image::unload(Image* image) {
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // The count goes down even for a pinned image, which then stays mapped. False means that
        // the image is still loaded.
        if (--image->references_ > 0 || image->pinned_) return false;
    }
    // Runs without the lock and while the image is still registered, so handlers can use the
    // lookups and be found by them.
    image->run_terminators();
    image->end_thread_locals();
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Taken off the list before the memory goes, so that no lookup returns an image that is
        // being unmapped.
        auto& images = registry();
        images.erase(std::remove(images.begin(), images.end(), image), images.end());
    }
    image->unmap();
    delete image;
    return true;
}

// The lock ends with the call, so the caller must hold a reference, or otherwise know that the
// image stays, while it uses the result.
Image* image_containing(uintptr_t address) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (Image* image : registry()) {
        if (image->contains(address)) return image;
    }
    return nullptr;
}

Image* image_with_handle(void* handle) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (Image* image : registry()) {
        // Compares the pointers alone and never follows handle, so a value that is no image at all
        // gives null.
        if (image == handle) return image;
    }
    return nullptr;
}

Image* image_with_path(const std::string& path) {
    // Both sides are resolved, so a relative path or a symbolic link finds the image loaded under
    // another spelling. A path that cannot be resolved, of a deleted file say, is compared as it
    // is written.
    char* real = realpath(path.c_str(), nullptr);
    const std::string wanted = real ? real : path;
    // realpath allocated the string; freeing a null result is allowed.
    free(real);
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (Image* image : registry()) {
        char* other = realpath(image->path().c_str(), nullptr);
        const bool same = (other ? std::string(other) : image->path()) == wanted;
        free(other);
        if (same) return image;
    }
    return nullptr;
}

}  // namespace macho
