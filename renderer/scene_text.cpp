#include "renderer/scene_text.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The processor check needs the compiler's runtime, which the macOS build
// does not link: there the SSE2 blocks do the scan.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__APPLE__)
#define VT_SCAN_AVX2 1
#include <immintrin.h>
#endif

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// A copy of megabytes goes into pages of 2 MiB where the system hands them
// out on request: its first copy then costs a few hundred page faults
// instead of one for every 4 KiB (a fresh 64 MB copy measured 10 ms
// instead of 40, beside 8 ms into a warm buffer).
constexpr std::size_t huge_page = std::size_t{2} << 20;

bool in_huge_pages(std::size_t capacity) { return capacity >= huge_page; }

// capacity bytes at an address that is a multiple of huge_page, rounded up
// to a whole number of them; null when there is no memory for them.
char* map_in_huge_pages(std::size_t& capacity) {
    capacity = (capacity + huge_page - 1) / huge_page * huge_page;
    const std::size_t mapped = capacity + huge_page;
    void* const start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned = (address + huge_page - 1) / huge_page * huge_page;
    if (aligned > address) munmap(start, aligned - address);
    const std::uintptr_t tail = aligned + capacity;
    if (address + mapped > tail) munmap(reinterpret_cast<void*>(tail), address + mapped - tail);
    // Only advice: without it the copy lands in small pages.
    madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(aligned);
}
#endif

// At least capacity bytes (capacity becomes what was given), or null.
char* allocate(std::size_t& capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (in_huge_pages(capacity)) return map_in_huge_pages(capacity);
#endif
    return new (std::nothrow) char[capacity];
}

void deallocate(char* data, std::size_t capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (in_huge_pages(capacity)) {
        munmap(data, capacity);
        return;
    }
#endif
    (void)capacity;
    delete[] data;
}

}  // namespace

bool SceneBuffer::reserve(std::size_t bytes, bool& moved) {
    moved = false;
    // A buffer far larger than the text gives its memory back.
    const bool fits = bytes <= capacity_ && (capacity_ <= shrink_from || bytes >= capacity_ / 4);
    if (fits) return true;
    moved = true;
    release();  // the old copy goes before the new one is made
    // Room to grow by a sixteenth, so that a scene that grows a little from
    // poll to poll finds its buffer in place.
    std::size_t capacity = bytes + bytes / 16;
    data_ = allocate(capacity);
    capacity_ = data_ != nullptr ? capacity : 0;
    return data_ != nullptr;
}

void SceneBuffer::release() {
    if (data_ != nullptr) deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

// Compared in large blocks, then small ones, then bytes, so that no more
// than 63 bytes are compared one by one.
std::size_t common_prefix(const char* a, const char* b, std::size_t length) {
    std::size_t offset = 0;
    for (const std::size_t block : {std::size_t{4096}, std::size_t{64}}) {
        while (offset + block <= length && std::memcmp(a + offset, b + offset, block) == 0) offset += block;
    }
    while (offset < length && a[offset] == b[offset]) ++offset;
    return offset;
}

namespace {

bool holds_at(const char* text, std::size_t at, std::size_t length, const std::string& name) {
    const char c = text[at];
    if (c == '&' || c == '\0') return true;
    return at + name.size() <= length && c == name[0] && std::memcmp(text + at, name.data(), name.size()) == 0;
}

// Blocks of starting places: a '&', a '\0', or the name's first byte where
// its last byte follows at the right distance; only a block that has one is
// looked at place by place. Each form leaves at where the next goes on.

// The places that four blocks of width places from at mark, one by one.
bool holds_at_marks(const char* text, std::size_t at, std::size_t width, const unsigned (&marks)[4], std::size_t length,
                    const std::string& name) {
    for (std::size_t block = 0; block < 4; ++block) {
        for (unsigned mask = marks[block]; mask != 0; mask &= mask - 1) {
            if (holds_at(text, at + width * block + static_cast<std::size_t>(__builtin_ctz(mask)), length, name))
                return true;
        }
    }
    return false;
}

#if defined(__SSE2__)
#define VT_SCAN_BLOCKS 1

// Sixty-four places at a time, in four blocks of sixteen.
bool scan_blocks_sse2(const char* text, std::size_t& at, std::size_t length, const std::string& name) {
    const std::size_t reach = name.size() - 1;
    const __m128i first = _mm_set1_epi8(name.front());
    const __m128i last = _mm_set1_epi8(name.back());
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i zero = _mm_setzero_si128();
    const auto marks = [&](std::size_t place) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + place));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + place + reach));
        const __m128i named = _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last));
        return _mm_or_si128(named, _mm_or_si128(_mm_cmpeq_epi8(starts, ampersand), _mm_cmpeq_epi8(starts, zero)));
    };
    constexpr std::size_t stride = 64;
    for (; length >= reach + stride && at <= length - reach - stride; at += stride) {
        const __m128i blocks[4] = {marks(at), marks(at + 16), marks(at + 32), marks(at + 48)};
        const __m128i any = _mm_or_si128(_mm_or_si128(blocks[0], blocks[1]), _mm_or_si128(blocks[2], blocks[3]));
        if (_mm_movemask_epi8(any) == 0) continue;
        unsigned masks[4];
        for (std::size_t block = 0; block < 4; ++block)
            masks[block] = static_cast<unsigned>(_mm_movemask_epi8(blocks[block]));
        if (holds_at_marks(text, at, 16, masks, length, name)) return true;
    }
    return false;
}
#endif

#if defined(VT_SCAN_AVX2)

// The same, 128 places at a time in four blocks of 32, where the processor
// has AVX2 (twice as fast on texts the cache holds).
__attribute__((target("avx2"))) bool scan_blocks_avx2(const char* text, std::size_t& at, std::size_t length,
                                                      const std::string& name) {
    const std::size_t reach = name.size() - 1;
    const __m256i first = _mm256_set1_epi8(name.front());
    const __m256i last = _mm256_set1_epi8(name.back());
    const __m256i ampersand = _mm256_set1_epi8('&');
    const __m256i zero = _mm256_setzero_si256();
    const auto marks = [&](std::size_t place) __attribute__((target("avx2"))) {
        const __m256i starts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + place));
        const __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + place + reach));
        const __m256i named = _mm256_and_si256(_mm256_cmpeq_epi8(starts, first), _mm256_cmpeq_epi8(ends, last));
        return _mm256_or_si256(named,
                               _mm256_or_si256(_mm256_cmpeq_epi8(starts, ampersand), _mm256_cmpeq_epi8(starts, zero)));
    };
    constexpr std::size_t stride = 128;
    for (; length >= reach + stride && at <= length - reach - stride; at += stride) {
        const __m256i blocks[4] = {marks(at), marks(at + 32), marks(at + 64), marks(at + 96)};
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(blocks[0], blocks[1]), _mm256_or_si256(blocks[2], blocks[3]));
        if (_mm256_movemask_epi8(any) == 0) continue;
        unsigned masks[4];
        for (std::size_t block = 0; block < 4; ++block)
            masks[block] = static_cast<unsigned>(_mm256_movemask_epi8(blocks[block]));
        if (holds_at_marks(text, at, 32, masks, length, name)) return true;
    }
    return false;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

// The leading bytes that a terminated scene shares with the kept text, up
// to its first '\0', found 64 bytes at a time while a whole block of the
// kept text is there. The scene is read in blocks of 64 bytes at addresses
// that are multiples of 64 (after its first bytes, one by one), as the C
// library's own string functions read: a block never reaches into another
// page than the one that holds its first byte, which lies at or before the
// scene's '\0'. What the block holds beyond the '\0' is never used, which
// the sanitizers cannot tell: they do not look at these loads. Stops at the
// start of the block where the texts differ or the scene ends; the rest is
// looked at byte for byte.
#if defined(VT_SCAN_BLOCKS)
constexpr std::size_t block_bytes = 64;

std::size_t unaligned_head(const char* scene, const char* kept, std::size_t kept_length) {
    const std::size_t head = (block_bytes - reinterpret_cast<std::uintptr_t>(scene) % block_bytes) % block_bytes;
    std::size_t offset = 0;
    while (offset < head && offset < kept_length && scene[offset] != 0 && scene[offset] == kept[offset]) ++offset;
    return offset;
}

// 0xff where the scene's byte is the kept one's and not '\0'.
__attribute__((always_inline, no_sanitize("address", "thread"))) inline __m128i same_sse2(const char* scene,
                                                                                          const char* kept) {
    const __m128i mine = _mm_load_si128(reinterpret_cast<const __m128i*>(scene));
    const __m128i other = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept));
    return _mm_andnot_si128(_mm_cmpeq_epi8(mine, _mm_setzero_si128()), _mm_cmpeq_epi8(mine, other));
}

__attribute__((no_sanitize("address", "thread"))) std::size_t shared_blocks_sse2(const char* scene, const char* kept,
                                                                                 std::size_t kept_length) {
    std::size_t offset = unaligned_head(scene, kept, kept_length);
    if (reinterpret_cast<std::uintptr_t>(scene + offset) % block_bytes != 0) return offset;
    for (; offset + block_bytes <= kept_length; offset += block_bytes) {
        const char* const mine = scene + offset;
        const char* const other = kept + offset;
        const __m128i all =
            _mm_and_si128(_mm_and_si128(same_sse2(mine, other), same_sse2(mine + 16, other + 16)),
                          _mm_and_si128(same_sse2(mine + 32, other + 32), same_sse2(mine + 48, other + 48)));
        if (_mm_movemask_epi8(all) != 0xffff) break;
    }
    return offset;
}
#endif

#if defined(VT_SCAN_AVX2)
__attribute__((target("avx2"), always_inline, no_sanitize("address", "thread"))) inline __m256i same_avx2(
    const char* scene, const char* kept) {
    const __m256i mine = _mm256_load_si256(reinterpret_cast<const __m256i*>(scene));
    const __m256i other = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept));
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(mine, _mm256_setzero_si256()), _mm256_cmpeq_epi8(mine, other));
}

__attribute__((target("avx2"), no_sanitize("address", "thread"))) std::size_t shared_blocks_avx2(
    const char* scene, const char* kept, std::size_t kept_length) {
    std::size_t offset = unaligned_head(scene, kept, kept_length);
    if (reinterpret_cast<std::uintptr_t>(scene + offset) % block_bytes != 0) return offset;
    for (; offset + block_bytes <= kept_length; offset += block_bytes) {
        const __m256i all = _mm256_and_si256(same_avx2(scene + offset, kept + offset),
                                             same_avx2(scene + offset + 32, kept + offset + 32));
        if (_mm256_movemask_epi8(all) != -1) break;
    }
    return offset;
}
#endif

std::size_t shared_blocks(const char* scene, const char* kept, std::size_t kept_length) {
#if defined(VT_SCAN_AVX2)
    if (has_avx2()) return shared_blocks_avx2(scene, kept, kept_length);
#endif
#if defined(VT_SCAN_BLOCKS)
    return shared_blocks_sse2(scene, kept, kept_length);
#else
    (void)scene;
    (void)kept;
    (void)kept_length;
    return 0;
#endif
}

}  // namespace

bool holds_reference_nul_or_name(const char* text, std::size_t from, std::size_t length, const std::string& name) {
    std::size_t at = from;
#if defined(VT_SCAN_AVX2)
    if (has_avx2() && scan_blocks_avx2(text, at, length, name)) return true;
#endif
#if defined(VT_SCAN_BLOCKS)
    if (scan_blocks_sse2(text, at, length, name)) return true;
#endif
    for (; at < length; ++at) {
        if (holds_at(text, at, length, name)) return true;
    }
    return false;
}

// From where the blocks stopped, chunk by chunk: the chunk's length
// (strnlen reads no further than it may), then the comparison of the chunk
// while it is still in the first-level cache.
SceneComparison compare_with_kept(const char* scene, const char* kept, std::size_t kept_length) {
    constexpr std::size_t chunk = 2048;
    for (std::size_t offset = shared_blocks(scene, kept, kept_length);; offset += chunk) {
        const std::size_t present = strnlen(scene + offset, chunk);
        const std::size_t kept_rest = kept_length - offset;
        const std::size_t comparable = present < kept_rest ? present : kept_rest;
        const bool differs = std::memcmp(scene + offset, kept + offset, comparable) != 0;
        if (differs || present < chunk || comparable < present) {
            const std::size_t shared =
                offset + (differs ? common_prefix(scene + offset, kept + offset, comparable) : comparable);
            const std::size_t rest = present == chunk ? std::strlen(scene + offset + chunk) : 0;
            return {offset + present + rest, shared};
        }
    }
}

// Chunk by chunk, each scanned while the cache still holds it; places near
// a chunk's end are looked at again with the next one, when the bytes that
// an occurrence of the name would reach are there. A name that reaches
// beyond a chunk is looked for in the whole text, once its length is known.
SceneScan scan_scene(const char* scene, const std::string& name) {
    if (name.empty()) return {std::strlen(scene), true};
    constexpr std::size_t chunk = 16384;
    const std::size_t reach = name.size() - 1;
    if (reach >= chunk) {
        const std::size_t length = std::strlen(scene);
        return {length, holds_reference_nul_or_name(scene, 0, length, name)};
    }
    std::size_t scan_from = 0;
    for (std::size_t offset = 0;; offset += chunk) {
        const std::size_t present = strnlen(scene + offset, chunk);
        const std::size_t end = offset + present;
        if (holds_reference_nul_or_name(scene, scan_from, end, name)) {
            return {present < chunk ? end : end + std::strlen(scene + end), true};
        }
        if (present < chunk) return {end, false};
        scan_from = end - reach;
    }
}
