# The unwinder of the runner: LLVM's libunwind from the SDK parts, built for
# Linux with compact unwind information on (as on macOS), and asking the
# runner's table of loaded images first where macOS asks dyld. Its sources
# are copied into the build folder with three changes, each checked to
# apply; its _Unwind_ functions are renamed (macho_unwind_names.h), so that
# they serve Mach-O images alone and never Linux code, which has its own.
set(macho_unwind_source "${macho_sdk_parts}/libunwind")
set(macho_unwind_copy "${CMAKE_CURRENT_BINARY_DIR}/libunwind")
if(NOT EXISTS "${macho_unwind_source}/src/UnwindLevel1.c")
  message(FATAL_ERROR "No libunwind source in ${macho_unwind_source}: run scripts/setup")
endif()
file(COPY "${macho_unwind_source}/include" "${macho_unwind_source}/src" DESTINATION "${macho_unwind_copy}")

# patch(FILE BEFORE AFTER): replaces a text that must be there.
function(macho_unwind_patch file before after)
  file(READ "${macho_unwind_source}/${file}" text)
  string(FIND "${text}" "${before}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "libunwind's ${file} has changed: no \"${before}\" in it")
  endif()
  string(REPLACE "${before}" "${after}" text "${text}")
  file(WRITE "${macho_unwind_copy}/${file}.patched" "${text}")
  file(COPY_FILE "${macho_unwind_copy}/${file}.patched" "${macho_unwind_copy}/${file}" ONLY_IF_DIFFERENT)
endfunction()

# Compact unwind information, which Linux's build leaves out, for x86-64.
macho_unwind_patch(src/config.h
  "  // Assume an ELF system with a dl_iterate_phdr function.\n"
  "  // Assume an ELF system with a dl_iterate_phdr function.\n  #if defined(__x86_64__)\n    #define _LIBUNWIND_SUPPORT_COMPACT_UNWIND 1\n  #endif\n")
# The runner's images first, where dyld would be asked.
macho_unwind_patch(src/AddressSpace.hpp
  "inline bool LocalAddressSpace::findUnwindSections(pint_t targetAddr,\n                                                  UnwindInfoSections &info) {\n"
  "extern \"C\" bool tessiva_macho_unwind_sections(uintptr_t, uintptr_t *, uintptr_t *, size_t *, uintptr_t *, size_t *, size_t *);\ninline bool LocalAddressSpace::findUnwindSections(pint_t targetAddr,\n                                                  UnwindInfoSections &info) {\n  if (tessiva_macho_unwind_sections(targetAddr, &info.dso_base, &info.dwarf_section, &info.dwarf_section_length,\n                                    &info.compact_unwind_section, &info.compact_unwind_section_length,\n                                    &info.text_segment_length)) {\n    info.dwarf_index_section = 0;\n    info.dwarf_index_section_length = 0;\n    return true;\n  }\n")
# The sections of a Linux module have no compact unwind table: none is read.
macho_unwind_patch(src/UnwindCursor.hpp
  "  UnwindInfoSections sects;\n  if (_addressSpace.findUnwindSections(pc, sects)) {"
  "  UnwindInfoSections sects = {};\n  if (_addressSpace.findUnwindSections(pc, sects)) {")

enable_language(ASM)
add_library(tessiva_macho_unwind OBJECT
  ${macho_unwind_copy}/src/libunwind.cpp
  ${macho_unwind_copy}/src/UnwindLevel1.c
  ${macho_unwind_copy}/src/UnwindRegistersSave.S
  ${macho_unwind_copy}/src/UnwindRegistersRestore.S)
target_include_directories(tessiva_macho_unwind PRIVATE ${macho_unwind_copy}/include)
target_compile_definitions(tessiva_macho_unwind PRIVATE _LIBUNWIND_IS_NATIVE_ONLY _LIBUNWIND_HIDE_SYMBOLS NDEBUG)
target_compile_options(tessiva_macho_unwind PRIVATE ${vt_foreign_code_warnings} -fvisibility=hidden -funwind-tables
  -include ${CMAKE_CURRENT_SOURCE_DIR}/macho_unwind_names.h
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -nostdinc++>)
set_target_properties(tessiva_macho_unwind PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_STANDARD 17)
