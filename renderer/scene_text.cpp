#include "renderer/scene_text.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// From this size on a buffer is mapped on its own, aligned for huge pages.
constexpr std::size_t mapped_from = std::size_t{1} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

char* map_buffer(std::size_t bytes) {
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(memory, bytes, MADV_HUGEPAGE);  // a hint; without it the buffer works all the same
#endif
    return static_cast<char*>(memory);
}

}  // namespace

bool SceneBuffer::reserve(std::size_t bytes, bool& moved) {
    moved = false;
    // A buffer far larger than the text gives its memory back.
    const bool fits = bytes <= capacity_ && (capacity_ <= mapped_from || bytes >= capacity_ / 4);
    if (fits) return true;
    moved = true;
    release();  // the old copy goes before the new one is made
    if (bytes >= mapped_from) {
        // Room to grow by a sixteenth, in whole huge pages.
        const std::size_t wanted = bytes + bytes / 16;
        const std::size_t capacity = (wanted + huge_page - 1) / huge_page * huge_page;
        data_ = map_buffer(capacity);
        mapped_ = data_ != nullptr;
        capacity_ = data_ != nullptr ? capacity : 0;
    } else {
        data_ = new (std::nothrow) char[bytes];
        capacity_ = data_ != nullptr ? bytes : 0;
    }
    return data_ != nullptr;
}

void SceneBuffer::release() {
    if (mapped_) {
        munmap(data_, capacity_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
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

// Chunk by chunk: the chunk's length (strnlen reads no further than it may),
// then the comparison of the chunk while it is still in the first-level
// cache (chunks of 4096 bytes measured a few hundredths slower, of 16384 a
// fifth).
SceneComparison compare_with_kept(const char* scene, const char* kept, std::size_t kept_length) {
    constexpr std::size_t chunk = 2048;
    for (std::size_t offset = 0;; offset += chunk) {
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

namespace {

bool holds_at(const char* text, std::size_t at, std::size_t length, const std::string& name) {
    const char c = text[at];
    if (c == '&' || c == '\0') return true;
    return at + name.size() <= length && c == name[0] && std::memcmp(text + at, name.data(), name.size()) == 0;
}

}  // namespace

// Sixty-four starting places at a time, in four blocks of sixteen: a '&',
// a '\0', or the name's first byte where its last byte follows at the right
// distance; only a block that has one is looked at place by place.
bool holds_reference_nul_or_name(const char* text, std::size_t from, std::size_t length, const std::string& name) {
    std::size_t at = from;
#if defined(__SSE2__)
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
        for (std::size_t block = 0; block < 4; ++block) {
            for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(blocks[block])); mask != 0; mask &= mask - 1) {
                if (holds_at(text, at + 16 * block + static_cast<std::size_t>(__builtin_ctz(mask)), length, name))
                    return true;
            }
        }
    }
#endif
    for (; at < length; ++at) {
        if (holds_at(text, at, length, name)) return true;
    }
    return false;
}

// Chunk by chunk, each scanned while the cache still holds it; places near
// a chunk's end are looked at again with the next one, when the bytes that
// an occurrence of the name would reach are there.
SceneScan scan_scene(const char* scene, const std::string& name) {
    if (name.empty()) return {std::strlen(scene), true};
    constexpr std::size_t chunk = 16384;
    const std::size_t reach = name.size() - 1;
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
