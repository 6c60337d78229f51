// What a settings file costs the host's main thread, for files at and beyond
// the bounds of xml/xml_file.h: the renderer's VT9Settings.xml as the
// settings object reads it at start, a read of the preferences file (a
// render command makes two), and a save of both settings into it. The
// shapes are the most TinyXML has to do within the bounds (the size, the
// elements, one element's attributes, the depth with every element at the
// bottom, a file without a root that is scanned whole), and files beyond
// them: 400,000 elements in 1.6 MB, 60,000 elements within the size, a sparse
// file of 1 GiB.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "renderer/installation_layout.h"
#include "settings/durable_file.h"
#include "settings/plugin_settings.h"
#include "settings/renderer_settings_file.h"
#include "tests/support/settings_shapes.h"
#include "tests/support/test_files.h"
#include "xml/outside_xml.h"
#include "xml/xml_file.h"

namespace {

namespace fs = std::filesystem;
using settings_shapes::Frame;

bench::ScratchFolder* scratch = nullptr;

std::string renderer_settings_path() {
    return scratch->path() + "/root/Library/Application Support/Vantaro9/VT9Settings.xml";
}

std::string preferences_path() { return PluginSettings::instance().preferences_path(); }

struct Shape {
    const char* name;
    std::function<std::string(const Frame&)> bytes;
    std::uintmax_t sparse_size = 0;  // when not 0: the bytes, then a hole up to this size
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"typical", [](const Frame& frame) { return frame.open + frame.close; }},
        // The most of each kind that the work bound lets in: bytes (a text),
        // elements, elements with a text each, elements of as many
        // attributes as allowed, and the depth with every element at the
        // bottom.
        {"text_at_the_limit",
         [](const Frame& frame) { return settings_shapes::at_the_work_limit(frame, "<t>", "text-", "</t>"); }},
        {"white_space_at_the_size_limit",
         [](const Frame& frame) {
             return frame.open + std::string(SETTINGS_FILE_SIZE_LIMIT - frame.open.size() - frame.close.size(), ' ') +
                    frame.close;
         }},
        {"elements_at_the_limit",
         [](const Frame& frame) { return settings_shapes::at_the_work_limit(frame, "", "<e/>", ""); }},
        {"elements_with_text_at_the_limit",
         [](const Frame& frame) { return settings_shapes::at_the_work_limit(frame, "", "<e>x</e>", ""); }},
        {"attributes_at_the_limit",
         [](const Frame& frame) {
             return settings_shapes::at_the_work_limit(
                 frame, "", settings_shapes::element_with_attributes(SETTINGS_XML_ATTRIBUTE_LIMIT), "");
         }},
        {"deepest_with_every_element_at_the_bottom",
         [](const Frame& frame) {
             const int depth = SETTINGS_XML_DEPTH_LIMIT - 2;
             return settings_shapes::at_the_work_limit(frame, settings_shapes::chain_start(depth), "<e/>",
                                                       settings_shapes::chain_end(depth));
         }},
        // No root in front of a NUL, and after it markup declarations
        // without an end: the whole file is looked at for an element.
        {"rootless_scanned_whole",
         [](const Frame&) {
             std::string text = "<!-- c -->";
             text += '\0';
             while (text.size() + 2 <= SETTINGS_FILE_SIZE_LIMIT) text += "<!";
             return text;
         }},
        {"ordinary_2000_children",
         [](const Frame& frame) {
             return settings_shapes::with_pieces(frame, "", "<entry key='k' value='v'/>", 2000, "");
         }},
        {"beyond_one_element_of_30000_attributes",
         [](const Frame& frame) {
             return settings_shapes::with_pieces(frame, "", settings_shapes::element_with_attributes(30000), 1, "");
         }},
        {"beyond_400000_elements_in_1.6MB",
         [](const Frame& frame) { return settings_shapes::with_elements(frame, 400000); }},
        {"beyond_sparse_1GiB", [](const Frame& frame) { return frame.open; }, std::uintmax_t{1} << 30},
    };
    return all;
}

void put_file(const std::string& path, const Shape& shape, const Frame& frame) {
    std::error_code error;
    fs::remove(path, error);
    test_files::write_file(path, shape.bytes(frame));
    if (shape.sparse_size > 0) fs::resize_file(path, shape.sparse_size);
}

// Every file that a save kept aside.
void remove_kept_files() {
    std::error_code error;
    const fs::path folder = fs::path(preferences_path()).parent_path();
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().find(".unreadable") != std::string::npos) fs::remove(entry.path(), error);
    }
}

void renderer_settings_read(benchmark::State& state, const Shape& shape) {
    put_file(renderer_settings_path(), shape, settings_shapes::renderer_frame());
    std::string folder;
    for (auto _ : state) {
        folder = read_default_textures_folder();
        benchmark::DoNotOptimize(folder);
    }
}

void preferences_read(benchmark::State& state, const Shape& shape) {
    put_file(preferences_path(), shape, settings_shapes::preferences_frame());
    const PluginSettings& settings = PluginSettings::instance();
    for (auto _ : state) {
        std::string value = settings.textures_folder();
        benchmark::DoNotOptimize(value);
    }
}

// Each save finds the shape's file again: the one before it replaced it.
void preferences_save(benchmark::State& state, const Shape& shape) {
    const PluginSettings& settings = PluginSettings::instance();
    for (auto _ : state) {
        put_file(preferences_path(), shape, settings_shapes::preferences_frame());
        remove_kept_files();
        const auto start = std::chrono::steady_clock::now();
        settings.save_values("true", "/Users/a/Textures");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    remove_kept_files();
    if (settings.textures_folder() != "/Users/a/Textures") state.SkipWithError("the save lost the folder");
}

// A second process that writes and flushes to the same disk without pause,
// for as long as the object lives.
class DiskLoad {
public:
    explicit DiskLoad(const std::string& folder) {
        writer_ = fork();
        if (writer_ != 0) return;
        const std::string path = folder + "/disk-load";
        const std::string block(1 << 20, 'l');
        for (;;) {
            const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (descriptor < 0) _exit(1);
            for (int block_count = 0; block_count < 16; ++block_count) {
                if (write(descriptor, block.data(), block.size()) < 0) _exit(1);
            }
            fsync(descriptor);
            close(descriptor);
        }
    }
    ~DiskLoad() {
        if (writer_ <= 0) return;
        kill(writer_, SIGKILL);
        waitpid(writer_, nullptr, 0);
    }
    DiskLoad(const DiskLoad&) = delete;
    DiskLoad& operator=(const DiskLoad&) = delete;
    bool running() const { return writer_ > 0; }

private:
    pid_t writer_ = -1;
};

// 30 saves of an ordinary file while another process writes 16 MiB and
// flushes it, again and again, on the same disk: what each save holds the
// host's main thread (the flushes of the saves run in the background).
void preferences_save_under_disk_load(benchmark::State& state) {
    const PluginSettings& settings = PluginSettings::instance();
    const DiskLoad load(scratch->path());
    if (!load.running()) {
        state.SkipWithError("no second process");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> seconds;
    int round = 0;
    for (auto _ : state) {
        const std::string folder = "/Users/a/Textures" + std::to_string(++round);
        const auto start = std::chrono::steady_clock::now();
        settings.save_values("true", folder);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetIterationTime(seconds.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    wait_for_saves_on_disk();
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = 1000 * seconds[seconds.size() / 2];
    state.counters["worst_ms"] = 1000 * seconds.back();
    if (settings.textures_folder() != "/Users/a/Textures" + std::to_string(round))
        state.SkipWithError("the save lost the folder");
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchFolder folder("vantaro-bench-settings");
    scratch = &folder;
    fs::create_directories(folder.path() + "/root/Applications/Vantaro9.app/Contents/MacOS");
    fs::create_directories(folder.path() + "/home/Library/Preferences");
    setenv("HOME", (folder.path() + "/home").c_str(), 1);
    set_filesystem_root_prefix(folder.path() + "/root");

    for (const Shape& shape : shapes()) {
        const std::string name = shape.name;
        if (name != "rootless_scanned_whole") {
            benchmark::RegisterBenchmark(("settings_file/renderer_read/" + name).c_str(), renderer_settings_read, shape)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("settings_file/preferences_read/" + name).c_str(), preferences_read, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("settings_file/preferences_save/" + name).c_str(), preferences_save, shape)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("settings_file/preferences_save/under_disk_load", preferences_save_under_disk_load)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    set_filesystem_root_prefix("");
    return 0;
}
