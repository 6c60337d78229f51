// Counts the bytes held through operator new (TinyXML's nodes and strings,
// the poll's copies) and pugixml's allocations, for bench::HeapPeak. The
// kernel's resident high-water mark cannot stand in: glibc's per-thread
// arenas keep freed pages resident, so a poll that parses on a thread of its
// own would show no growth after its first run.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <pugixml.hpp>

#include "bench/bench_support.h"

namespace {

std::atomic<long long> held_bytes{0};
std::atomic<long long> peak_bytes{0};

void* counted_allocation(std::size_t size) noexcept {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return nullptr;
    const long long held =
        held_bytes.fetch_add(static_cast<long long>(malloc_usable_size(memory)), std::memory_order_relaxed) +
        static_cast<long long>(malloc_usable_size(memory));
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (held > peak && !peak_bytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
    return memory;
}

void counted_release(void* memory) noexcept {
    if (memory == nullptr) return;
    held_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(memory)), std::memory_order_relaxed);
    std::free(memory);
}

void* allocation_or_throw(std::size_t size) {
    void* memory = counted_allocation(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// pugixml allocates through functions of its own.
const bool pugixml_counted = [] {
    pugi::set_memory_management_functions(counted_allocation, counted_release);
    return true;
}();

}  // namespace

void* operator new(std::size_t size) { return allocation_or_throw(size); }
void* operator new[](std::size_t size) { return allocation_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* memory) noexcept { counted_release(memory); }
void operator delete[](void* memory) noexcept { counted_release(memory); }
void operator delete(void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }

namespace bench {

void HeapPeak::start() {
    base = held_bytes.load(std::memory_order_relaxed);
    peak_bytes.store(base, std::memory_order_relaxed);
}

void HeapPeak::report(benchmark::State& state, std::size_t text_bytes) const {
    const long long peak = peak_bytes.load(std::memory_order_relaxed) - base;
    const double bytes = static_cast<double>(peak > 0 ? peak : 0);
    state.counters["peak_MB"] = bytes / (1024.0 * 1024.0);
    if (text_bytes > 0) state.counters["peak_x"] = bytes / static_cast<double>(text_bytes);
}

}  // namespace bench
