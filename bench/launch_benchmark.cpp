// Starting the renderer from a large host: fork + execv (the host's page
// tables are copied, so the cost grows with the host's memory) against
// posix_spawn (no copy). The host's memory is stood in for by this process:
// VT_BENCH_HOST_MEMORY_GB gigabytes (default 4), every page touched.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "shell/renderer_process.h"

namespace {

const char* const launched_program = "/bin/true";

void hold_host_memory() {
    static bool held = false;
    if (held) return;
    held = true;
    const char* setting = std::getenv("VT_BENCH_HOST_MEMORY_GB");
    const std::size_t gigabytes = setting != nullptr ? std::strtoul(setting, nullptr, 10) : 4;
    const std::size_t bytes = gigabytes << 30;
    if (bytes == 0) return;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    const long page = sysconf(_SC_PAGESIZE);
    for (std::size_t offset = 0; offset < bytes; offset += static_cast<std::size_t>(page)) {
        static_cast<volatile char*>(memory)[offset] = 1;
    }
}

void BM_LaunchWithForkAndExecv(benchmark::State& state) {
    hold_host_memory();
    char* const arguments[] = {const_cast<char*>(launched_program), const_cast<char*>("-import"),
                               const_cast<char*>("garment.fbx"), nullptr};
    for (auto _ : state) {
        const pid_t child = fork();
        if (child == 0) {
            execv(arguments[0], arguments);
            _exit(255);
        }
        if (child < 0) {
            state.SkipWithError("fork failed");
            break;
        }
        waitpid(child, nullptr, 0);
    }
}

void BM_LaunchWithPosixSpawn(benchmark::State& state) {
    hold_host_memory();
    for (auto _ : state) {
        const int child = spawn_renderer(launched_program, "garment.fbx");
        if (child < 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        waitpid(child, nullptr, 0);
    }
}

}  // namespace

BENCHMARK(BM_LaunchWithForkAndExecv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaunchWithPosixSpawn)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
