// TzApiPluginInit as the host makes it at start-up: the first call in a
// process, with 0, 2 or 32 renderer bundles installed (the settings object
// it builds searches them and reads the newest one's settings file), against
// the host library stand-in (bench/fresh_entry.h).
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/fresh_entry.h"
#include "renderer/installation_layout.h"
#include "tests/support/test_files.h"

namespace {

// Plain and floating bundles of the versions 5 and up, newest plain first.
void install_bundles(const std::string& root, int bundles) {
    for (int index = 0; index < bundles; ++index) {
        const int version = 20 - index / 2;
        const std::string bundle = index % 2 == 0 ? "Vantaro" + std::to_string(version) + ".app"
                                                  : "Vantaro" + std::to_string(version) + "_floating.app";
        test_files::write_file(root + "/Applications/" + bundle + "/Contents/MacOS/vantaro", "");
        test_files::write_file(
            root + "/Library/Application Support/Vantaro" + std::to_string(version) + "/VT9Settings.xml",
            "<settings><folders><textures_default>" + root + "/docs</textures_default></folders></settings>");
    }
}

void plugin_init(benchmark::State& state, int bundles) {
    bench::ScratchFolder folder("vantaro-bench-init");
    const std::string root = folder.path() + "/root";
    install_bundles(root, bundles);
    test_files::write_file(folder.path() + "/home/Library/Preferences/.keep", "");
    setenv("HOME", (folder.path() + "/home").c_str(), 1);
    set_filesystem_root_prefix(root);
    bench::time_fresh_entries(state);
    set_filesystem_root_prefix("");
}

}  // namespace

int main(int argc, char** argv) {
    for (const int bundles : {0, 2, 32}) {
        benchmark::RegisterBenchmark(("plugin_init/bundles:" + std::to_string(bundles)).c_str(), plugin_init, bundles)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
