// A loader of x86-64 Mach-O dynamic libraries for Linux: reads the file (or
// the x86-64 slice of a fat file), maps its segments at one slide, applies
// its rebases and binds, runs its initializers, finds its exports, and at
// unload runs its terminators and unmaps it. What an image imports comes
// from a resolver: the runner's libSystem, the host's functions.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace macho {

// The macOS that the runner plays: an image that asks for a newer one is refused.
constexpr uint32_t played_macos = 0x000a0f00;  // 10.15.0
std::string version_text(uint32_t version);

struct Import {
    std::string symbol;   // as in the file, with its leading underscore
    std::string library;  // the install name, or "(self)", "(flat)", "(main)", "(weak)"
    bool weak = false;    // a weak import: may stay null
    bool lazy = false;
};

struct Export {
    std::string name;
    uint64_t offset = 0;  // from the image's header
    uint32_t flags = 0;
};

struct Segment {
    std::string name;
    uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
    uint32_t initprot = 0;
};

struct Section {
    std::string segment, name;
    uint64_t addr = 0, size = 0;
    uint32_t type = 0;
    uint32_t align = 0;  // log2 of the alignment
};

// What the loader sees in a file, before it maps anything.
struct FileInfo {
    uint64_t slice_offset = 0, slice_size = 0;
    int32_t cputype = 0;
    uint32_t filetype = 0, flags = 0;
    uint32_t min_macos = 0;  // 0: the file names none
    std::string install_name;
    std::vector<std::string> libraries;       // in ordinal order (ordinal 1 first)
    std::vector<std::string> weak_libraries;  // LC_LOAD_WEAK_DYLIB: may be missing
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::vector<Import> imports;
    std::vector<Export> exports;
    bool chained_fixups = false;
    uint32_t rebase_off = 0, rebase_size = 0, bind_off = 0, bind_size = 0, weak_bind_off = 0, weak_bind_size = 0,
             lazy_bind_off = 0, lazy_bind_size = 0, export_off = 0, export_size = 0;
};

// The first bytes of a Mach-O or fat file (either byte order of the fat header).
bool looks_like_macho(const std::string& path);

// Reads and checks the file's structure; false with the cause in error.
bool read_file_info(const std::string& path, FileInfo& info, std::string& error);

// The address of symbol (with its leading underscore) from library, or false
// when the runner cannot give it; with an empty symbol, whether it gives the
// library at all.
using Resolver = std::function<bool(const std::string& library, const std::string& symbol, void*& address)>;

// Why the runner cannot run a file that it has read, before its imports
// are looked at; empty when nothing stops it.
std::string refusal(const FileInfo& info, const Resolver& resolver);
// The imports that neither resolver nor the image itself gives, as
// "SYMBOL (LIBRARY)"; weak imports may stay null and are not named.
std::vector<std::string> imports_not_given(const FileInfo& info, const Resolver& resolver);

class Image {
public:
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Loads and initializes the image; null with the cause in error. Every
    // import the resolver cannot give is named in error.
    static Image* load(const std::string& path, const Resolver& resolver, std::string& error);
    // Drops one reference; at the last one runs the image's __cxa_atexit
    // handlers and terminators and unmaps it, unless it pinned itself: then
    // it stays loaded, as dyld keeps it. True when it was unmapped.
    static bool unload(Image* image);
    // Adds one reference (a second dlopen of the same file).
    void retain();

    // The address of an exported symbol (without the leading underscore, as dlsym takes it).
    void* symbol(const std::string& name) const;
    const std::string& path() const { return path_; }
    const FileInfo& info() const { return info_; }
    uintptr_t header() const { return at(text_vmaddr_); }
    uintptr_t at(uint64_t vmaddr) const { return base_ + static_cast<uintptr_t>(vmaddr - low_vmaddr_); }
    bool contains(uintptr_t address) const { return address >= base_ && address < base_ + size_; }
    // The section's address and size once mapped; false when it has none.
    bool section(const char* segment, const char* name, uintptr_t& address, uint64_t& size) const;
    // The nearest export at or below address (for dladdr).
    const Export* export_below(uintptr_t address) const;

    void pin() { pinned_ = true; }
    bool pinned() const { return pinned_; }
    void add_exit_handler(void (*function)(void*), void* argument);

private:
    Image() = default;
    bool map(int descriptor, std::string& error);
    bool apply_rebases(const uint8_t* data, uint32_t size, std::string& error);
    bool apply_binds(const uint8_t* data, uint32_t size, bool lazy, const Resolver& resolver,
                     std::vector<std::string>& missing, std::string& error);
    void run_initializers();
    void run_terminators();
    bool set_up_thread_locals(std::string& error);
    void end_thread_locals();
    void unmap();

    std::string path_;
    FileInfo info_;
    std::vector<uint8_t> linkedit_;  // the file's __LINKEDIT bytes (fixups, exports)
    uint64_t linkedit_fileoff_ = 0;
    uintptr_t base_ = 0;  // the mapping's start
    size_t size_ = 0;
    uint64_t text_vmaddr_ = 0;
    uint64_t low_vmaddr_ = 0;
    bool pinned_ = false;
    bool has_thread_locals_ = false;
    unsigned tlv_key_ = 0;  // the pthread key of the image's thread-local variables
    int references_ = 1;
    std::mutex exit_mutex_;
    std::vector<std::pair<void (*)(void*), void*>> exit_handlers_;
};

// The images loaded by the runner, for dlopen, dladdr and the unwinder.
Image* image_containing(uintptr_t address);
Image* image_with_handle(void* handle);
Image* image_with_path(const std::string& path);

}  // namespace macho
