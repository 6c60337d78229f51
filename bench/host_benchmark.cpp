// The plug-in's work on the host's main thread and in its log, against the
// host library stand-in: one log line, the render command (render_export)
// beside the stand-in's export alone, so that the difference is the
// command's own cost, and a settings save into preferences files of 1 KB
// and 256 KB (the largest that is read).
//
// One installation for the whole run: a plain version 7 bundle, outside the
// versions an import job starts, so each job ends at once without a
// renderer; its support folder holds the log and the settings file that
// names the default textures folder.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "devkit/host/host_standin.h"
#include "diagnostics/file_log.h"
#include "renderer/installation_layout.h"
#include "settings/plugin_settings.h"
#include "shell/render_export.h"
#include "tests/support/test_files.h"
#include "xml/xml_file.h"

namespace {

bench::ScratchFolder* scratch = nullptr;

std::string root() { return scratch->path() + "/root"; }
std::string textures_folder() { return scratch->path() + "/docs/Tessiva"; }

void prepare_installation() {
    std::filesystem::create_directories(root() + "/Applications/Vantaro7.app/Contents/MacOS");
    test_files::write_file(root() + "/Library/Application Support/Vantaro7/VT9Settings.xml",
                           "<settings><folders><textures_default>" + scratch->path() +
                               "/docs</textures_default></folders></settings>");
    std::filesystem::create_directories(textures_folder());
    std::filesystem::create_directories(scratch->path() + "/home/Library/Preferences");
    setenv("HOME", (scratch->path() + "/home").c_str(), 1);
    set_filesystem_root_prefix(root());
    // As the live loader does before its first line.
    set_log_folder_source(vantaro_support_folder);
}

void log_line(benchmark::State& state) {
    if (Output2FILE::log_file().load() == nullptr) {
        state.SkipWithError("the log file did not open");
        return;
    }
    for (auto _ : state) {
        FILE_LOG(LOG_LEVEL_DEBUG4) << "zel_get_query_api -> vantaro_live_loader: " << 0;
    }
}

// Waits for the job that the command started (it ends at once: no renderer
// of versions 8 to 20) and forgets the records now and then.
bool collect_job(benchmark::State& state) {
    const bool ended = !host_standin::take_update_requests(std::chrono::seconds(5)).empty();
    if (state.iterations() % 256 == 0) host_standin::reset();
    return ended;
}

void render_command(benchmark::State& state) {
    host_standin::reset();
    // A preferences file of the two settings alone, whatever a settings
    // save before left there: the command reads it twice.
    std::error_code error;
    std::filesystem::remove(PluginSettings::instance().preferences_path(), error);
    PluginSettings::instance().save_values("false", textures_folder());
    int failures = 0;
    for (auto _ : state) {
        if (render_export(nullptr) != 0) ++failures;
        state.PauseTiming();
        if (!collect_job(state)) ++failures;
        state.ResumeTiming();
    }
    if (failures > 0) state.SkipWithError("the render command failed");
}

// The stand-in's export with the options the command hands it.
void standin_export(benchmark::State& state) {
    host_standin::reset();
    const std::string options = export_options_text(textures_folder() + "/Shirt.fbx", "false");
    int failures = 0;
    for (auto _ : state) {
        if (TzApiRenderExport3DObject(nullptr, options.c_str()) != 0) ++failures;
        if (state.iterations() % 256 == 0) {
            state.PauseTiming();
            host_standin::reset();
            state.ResumeTiming();
        }
    }
    if (failures > 0) state.SkipWithError("the stand-in's export failed");
}

// A preferences file of about bytes: the two settings and other elements
// that the save keeps, each with a folder of about 1 KB, so that a file of
// the largest size that is read stays within the bound on its elements.
std::string preferences_text(std::size_t bytes) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<vantaro_tessiva_settings>\n"
        "    <IncludeAvatar>false</IncludeAvatar>\n    <TexturesDir>" +
        textures_folder() + "</TexturesDir>\n";
    const std::string end = "</vantaro_tessiva_settings>\n";
    const std::string folder = "/Users/a/Documents/Textures/" + std::string(960, 't') + "/";
    for (int index = 0; text.size() + end.size() + 1100 < bytes; ++index) {
        text += "    <RecentFolder index=\"" + std::to_string(index) + "\">" + folder + std::to_string(index) +
                "</RecentFolder>\n";
    }
    return text + end;
}

void settings_save(benchmark::State& state, std::size_t bytes) {
    const PluginSettings& settings = PluginSettings::instance();
    const std::string path = settings.preferences_path();
    test_files::write_file(path, preferences_text(bytes));
    bool include_avatar = false;
    for (auto _ : state) {
        include_avatar = !include_avatar;
        settings.save_values(include_avatar ? "true" : "false", textures_folder());
    }
    std::error_code error;
    state.counters["file_KB"] = static_cast<double>(std::filesystem::file_size(path, error)) / 1024.0;
    if (settings.textures_folder() != textures_folder()) state.SkipWithError("the save lost the folder");
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchFolder folder("vantaro-bench-host");
    scratch = &folder;
    prepare_installation();
    host_standin::reset();

    benchmark::RegisterBenchmark("log_line", log_line)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("render_export/command", render_command)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark("render_export/standin_export", standin_export)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("settings_save/1KB", settings_save, std::size_t{1} << 10)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("settings_save/256KB", settings_save, SETTINGS_FILE_SIZE_LIMIT)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    set_filesystem_root_prefix("");
    return 0;
}
