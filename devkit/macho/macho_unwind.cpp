// Where the runner's unwinder finds a Mach-O image's unwind information:
// the table of loaded images answers as dyld's lookup does on macOS.
#include <cstddef>
#include <cstdint>

#include "devkit/macho/macho_image.h"

extern "C" bool tessiva_macho_unwind_sections(uintptr_t pc, uintptr_t* header, uintptr_t* dwarf, size_t* dwarf_size,
                                              uintptr_t* compact, size_t* compact_size, size_t* text_size) {
    const macho::Image* image = macho::image_containing(pc);
    if (!image) return false;
    uintptr_t address = 0;
    uint64_t size = 0;
    *header = image->header();
    *dwarf = *compact = 0;
    *dwarf_size = *compact_size = 0;
    if (image->section("__TEXT", "__eh_frame", address, size)) {
        *dwarf = address;
        *dwarf_size = size;
    }
    if (image->section("__TEXT", "__unwind_info", address, size)) {
        *compact = address;
        *compact_size = size;
    }
    *text_size = 0;
    for (const macho::Segment& segment : image->info().segments) {
        if (segment.name == "__TEXT") *text_size = segment.vmsize;
    }
    return *dwarf != 0 || *compact != 0;
}
