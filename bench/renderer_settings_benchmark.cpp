// What the renderer's VT9Settings.xml costs the host's start: the read of the
// default textures folder alone, and TzApiPluginInit as the host makes it
// (the first call in a fresh process forked from this one, which builds the
// settings object), for files far beyond what TinyXML could be let parse on
// the main thread: ordinary ones with hundreds of entries, 22 MB with the
// folder first and last, the read limit of 32 MiB filled with the costliest
// text for the reading (the folder last), a sparse file of 1 GiB.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/fresh_entry.h"
#include "renderer/installation_layout.h"
#include "settings/renderer_settings_file.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

bench::ScratchFolder* scratch = nullptr;

std::string renderer_settings_path() {
    return scratch->path() + "/root/Library/Application Support/Vantaro9/VT9Settings.xml";
}

const std::string folders = "<folders><textures_default>/t</textures_default></folders>";
const std::string entry = "<entry key=\"renderer.some.setting\" value=\"some value\"/>";

// The piece repeated until the text holds at least bytes.
std::string filled(const std::string& piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

std::string repeated(const std::string& piece, std::size_t count) { return filled(piece, piece.size() * count); }

// Up to the read limit: the file's start, the piece repeated and the end.
std::string at_the_limit(const std::string& start, const std::string& piece, const std::string& end) {
    const std::size_t room = RENDERER_SETTINGS_READ_LIMIT - start.size() - end.size();
    return start + filled(piece, room - piece.size()) + end;
}

struct Shape {
    const char* name;
    std::function<std::string()> bytes;
    std::uintmax_t sparse_size = 0;  // when not 0: the bytes, then a hole up to this size
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"typical", [] { return "<s>" + folders + "</s>"; }},
        {"1100_elements", [] { return "<s>" + repeated("<e/>", 1100) + folders + "</s>"; }},
        {"400_entries", [] { return "<s>" + repeated(entry, 400) + folders + "</s>"; }},
        {"300KiB_in_7_elements", [] { return "<s><a>" + std::string(300 * 1024, 'x') + "</a>" + folders + "</s>"; }},
        {"400000_entries_22MB_folder_first", [] { return "<s>" + folders + repeated(entry, 400000) + "</s>"; }},
        {"400000_entries_22MB_folder_last", [] { return "<s>" + repeated(entry, 400000) + folders + "</s>"; }},
        {"32MiB_of_entries_folder_last", [] { return at_the_limit("<s>", entry, folders + "</s>"); }},
        {"32MiB_of_empty_elements_folder_last", [] { return at_the_limit("<s>", "<e/>", folders + "</s>"); }},
        {"32MiB_nested_without_folder", [] { return at_the_limit("<s>", "<d>", "</s>"); }},
        {"32MiB_of_references_folder_last", [] { return at_the_limit("<s><a>", "&amp;", "</a>" + folders + "</s>"); }},
        {"one_element_of_30000_attributes",
         [] {
             std::string text = "<s><e";
             for (int index = 0; index < 30000; ++index) text += " a" + std::to_string(index) + "=''";
             return text + "/>" + folders + "</s>";
         }},
        {"sparse_1GiB", [] { return "<s>" + folders; }, std::uintmax_t{1} << 30},
    };
    return all;
}

std::string expected_folder(const Shape& shape) {
    return std::string(shape.name) == "32MiB_nested_without_folder" ? "" : "/t/Tessiva";
}

void put_file(const Shape& shape) {
    std::error_code error;
    fs::remove(renderer_settings_path(), error);
    test_files::write_file(renderer_settings_path(), shape.bytes());
    if (shape.sparse_size > 0) fs::resize_file(renderer_settings_path(), shape.sparse_size);
}

void renderer_settings_read(benchmark::State& state, const Shape& shape) {
    put_file(shape);
    std::string folder;
    for (auto _ : state) {
        folder = read_default_textures_folder();
        benchmark::DoNotOptimize(folder);
    }
    if (folder != expected_folder(shape)) state.SkipWithError(("the folder read was \"" + folder + "\"").c_str());
}

void plugin_init(benchmark::State& state, const Shape& shape) {
    put_file(shape);
    bench::time_fresh_entries(state);
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchFolder folder("vantaro-bench-renderer-settings");
    scratch = &folder;
    test_files::write_file(folder.path() + "/root/Applications/Vantaro9.app/Contents/MacOS/vantaro", "");
    fs::create_directories(folder.path() + "/home/Library/Preferences");
    setenv("HOME", (folder.path() + "/home").c_str(), 1);
    set_filesystem_root_prefix(folder.path() + "/root");

    for (const Shape& shape : shapes()) {
        const std::string name = shape.name;
        benchmark::RegisterBenchmark(("renderer_settings/read/" + name).c_str(), renderer_settings_read, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("renderer_settings/plugin_init/" + name).c_str(), plugin_init, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
