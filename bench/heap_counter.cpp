// Counts the bytes held through operator new (TinyXML's nodes and strings,
// the poll's copies), pugixml's allocations and anonymous mappings (a job's
// large copy of its scene is mapped on its own), for bench::HeapPeak. The
// kernel's resident high-water mark cannot stand in: glibc's per-thread
// arenas keep freed pages resident, so a poll that parses on a thread of its
// own would show no growth after its first run.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <pugixml.hpp>

#include "bench/bench_support.h"

namespace {

std::atomic<long long> held_bytes{0};
std::atomic<long long> peak_bytes{0};

void count_held(long long bytes) noexcept {
    const long long held = held_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (held > peak && !peak_bytes.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

void* counted_allocation(std::size_t size) noexcept {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) return nullptr;
    count_held(static_cast<long long>(malloc_usable_size(memory)));
    return memory;
}

void counted_release(void* memory) noexcept {
    if (memory == nullptr) return;
    count_held(-static_cast<long long>(malloc_usable_size(memory)));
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

// The plug-in's own calls (linked into this program) come here; glibc's
// allocator maps memory through calls of its own, counted above.
extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int descriptor, off_t offset) {
    using Mmap = void* (*)(void*, std::size_t, int, int, int, off_t);
    static const auto real = reinterpret_cast<Mmap>(dlsym(RTLD_NEXT, "mmap"));
    void* memory = real(address, length, protection, flags, descriptor, offset);
    if (memory != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0) count_held(static_cast<long long>(length));
    return memory;
}

extern "C" int munmap(void* address, std::size_t length) {
    using Munmap = int (*)(void*, std::size_t);
    static const auto real = reinterpret_cast<Munmap>(dlsym(RTLD_NEXT, "munmap"));
    const int result = real(address, length);
    if (result == 0) count_held(-static_cast<long long>(length));
    return result;
}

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
