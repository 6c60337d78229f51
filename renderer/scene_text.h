// The passes over a scene text that need no parse: comparing it with the
// text a job kept, and the scan that shows it cannot hold the garment; and
// the buffer a job keeps its copy in.
#pragma once

#include <cstddef>
#include <string>

// A job's copy of its last scene: reused from text to text, it grows only
// when a text does not fit (and shrinks when one needs far less).
class SceneBuffer {
public:
    SceneBuffer() = default;
    ~SceneBuffer() { release(); }
    SceneBuffer(const SceneBuffer&) = delete;
    SceneBuffer& operator=(const SceneBuffer&) = delete;

    // Room for at least bytes; false when there is no memory for them. A
    // buffer that had to be replaced has lost its contents (moved false).
    bool reserve(std::size_t bytes, bool& moved);
    void release();

    char* data() const { return data_; }

private:
    // Below this a buffer stays, however small the next text.
    static constexpr std::size_t shrink_from = std::size_t{1} << 20;

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// How many leading bytes two texts share, of the first length.
std::size_t common_prefix(const char* a, const char* b, std::size_t length);

// For a '\0'-terminated scene and a kept text: the scene's length and how
// many leading bytes the two share, in one pass over the scene.
struct SceneComparison {
    std::size_t length;
    std::size_t shared;
};
SceneComparison compare_with_kept(const char* scene, const char* kept, std::size_t kept_length);

// One pass over text[from, length): whether it holds a '&', a '\0', or an
// occurrence of name (not empty) that starts there.
bool holds_reference_nul_or_name(const char* text, std::size_t from, std::size_t length, const std::string& name);

// One pass over a '\0'-terminated scene: its length, and whether it holds a
// '&' or an occurrence of name (always, for the empty name).
struct SceneScan {
    std::size_t length;
    bool may_hold;
};
SceneScan scan_scene(const char* scene, const std::string& name);
