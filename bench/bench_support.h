// What the benchmarks share: the peak heap of a stretch of work, and
// scratch folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

namespace bench {

// Peak heap held between start() and report(), above what was held at
// start(): every operator new and pugixml allocation of any thread counts
// (bench/heap_counter.cpp, linked into the poll benchmark).
class HeapPeak {
public:
    void start();
    // Counters peak_MB (megabytes above the start) and, for a text of
    // text_bytes, peak_x (the peak as a multiple of the text's size).
    void report(benchmark::State& state, std::size_t text_bytes) const;

private:
    long long base = 0;
};

// A fresh folder under the system's temporary folder, removed when the
// object goes.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace bench
