// tessiva-macho-check FILE: what the runner's loader sees in a Mach-O file
// (its CPU, minimum macOS, libraries, imports and exports) and whether the
// runner can run it. Status 0: it can; 2: it cannot, and the reasons are
// printed; 1: the command was used wrongly.
#include <cstdio>
#include <string>

#include "devkit/macho/macho_format.h"
#include "devkit/macho/macho_image.h"
#include "devkit/macho/macho_libsystem.h"

// Status 2 covers two cases: a file that read_file_info cannot read at all, reported with the same
// "can run: no" words, and a file that reads well but fails the verdict at the end.
int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(stderr, "usage: tessiva-macho-check FILE\n");
        // Asked for help (two arguments counted, the program's name included) this is a success; a
        // wrong count of arguments gives 1.
        return argc == 2 ? 0 : 1;
    }
    const std::string path = argv[1];
    macho::FileInfo info;
    std::string error;
    if (!macho::read_file_info(path, info, error)) {
        std::printf("file: %s\ncan run: no: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    // One resolver serves the listings and the verdict, so the marks beside libraries and imports
    // come from the same answers.
    const macho::Resolver resolver = macho::runner_resolver();
    std::printf("file: %s\n", path.c_str());
    if (info.slice_offset)
        std::printf("fat file: the x86-64 slice at offset %llu\n", static_cast<unsigned long long>(info.slice_offset));
    std::printf("install name: %s\n", info.install_name.empty() ? "(none)" : info.install_name.c_str());
    std::printf("minimum macOS: %s (the runner plays macOS %s)\n",
                info.min_macos ? macho::version_text(info.min_macos).c_str() : "(not named)",
                macho::version_text(macho::played_macos).c_str());
    std::printf("libraries (%zu):\n", info.libraries.size());
    for (const std::string& library : info.libraries) {
        // An empty symbol name asks about the library as a whole, as macho::refusal does.
        void* unused = nullptr;
        std::printf("  %s%s\n", library.c_str(), resolver(library, std::string(), unused) ? "" : "  (cannot provide)");
    }
    std::printf("imports (%zu):\n", info.imports.size());
    for (const macho::Import& import : info.imports) {
        void* address = nullptr;
        // Imports from "(self)" are met by the file's own exports, so the resolver is not asked. A
        // weak import can be marked "(not given)" here and still not count against the file below.
        const bool given = import.library == "(self)" || resolver(import.library, import.symbol, address);
        std::printf("  %s  %s%s%s%s\n", import.symbol.c_str(), import.library.c_str(), import.lazy ? "  lazy" : "",
                    import.weak ? "  weak" : "", given ? "" : "  (not given)");
    }
    std::printf("exports (%zu):\n", info.exports.size());
    for (const macho::Export& entry : info.exports) std::printf("  %s\n", entry.name.c_str());
    size_t thread_locals = 0;
    for (const macho::Section& section : info.sections) {
        // A descriptor takes 24 bytes, so a section of 72 bytes holds 3 variables.
        if (section.type == macho::S_THREAD_LOCAL_VARIABLES)
            thread_locals += section.size / sizeof(macho::tlv_descriptor);
    }
    if (thread_locals) std::printf("thread-local variables: %zu\n", thread_locals);
    // The loader's verdict, without loading: nothing of the file runs.
    std::string cause = macho::refusal(info, resolver);
    // The count of missing imports becomes the cause just when refusal found none; a refusal is
    // the more basic reason and is kept.
    const size_t missing = macho::imports_not_given(info, resolver).size();
    if (cause.empty() && missing) cause = std::to_string(missing) + " imports that the runner cannot give";
    std::printf("can run: %s%s\n", cause.empty() ? "yes" : "no: ", cause.c_str());
    return cause.empty() ? 0 : 2;
}
