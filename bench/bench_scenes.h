// The scene texts of the poll benchmarks, 1 KB to 64 MB: an XML declaration
// and a root whose children are filler and the garment's model set, first
// (start), last (end), last but still hidden (modelset "hidden": a scene
// that names the garment while the renderer loads it), or replaced by an
// element of the same length whose name differs in one byte (absent);
// shallow filler (three levels), chains of elements 250 levels deep, or a
// realistic scene graph (four levels: transforms, geometry with float arrays
// as text, materials). Made once and kept for the whole run.
#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

namespace bench {

extern const std::string garment_name;

enum class At { start, end, hidden, absent };
enum class Filler { shallow, deep, realistic };

const char* at_label(At at);
// Whether a scene with the garment placed so holds its active model set.
inline bool shows_garment(At at) { return at == At::start || at == At::end; }
const char* filler_label(Filler filler);
std::string size_label(std::size_t size);

struct Scene {
    std::string text;              // exactly the size asked for
    std::string changed;           // the same but for one byte near the end, after the garment
    std::string changed_at_start;  // the same but for one byte of the root's start tag
    std::string padded;            // text and the four '\0' bytes of a job's kept copy
    int depth = 0;                 // deepest element nesting, the root counting 1
};

const Scene& scene_of(std::size_t size, At at, Filler filler);

// A scene of size bytes whose children are empty elements of `attributes`
// attributes each (names a0, a1, …), the garment last but hidden: every
// attribute is read, and the answer is no.
const Scene& attribute_scene(std::size_t size, int attributes);

// Bytes per second, the scene's depth, the peak heap, and an error when a
// poll or a parse gave a wrong answer.
void finish(benchmark::State& state, const Scene& scene, const HeapPeak& peak, int wrong_answers);

// Runs work once per iteration of state, with the heap peak around it; work
// says whether it answered right.
template <class Work>
void measure(benchmark::State& state, const Scene& scene, Work work) {
    int wrong = 0;
    HeapPeak peak;
    peak.start();
    for (auto _ : state) {
        if (!work()) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// Times in milliseconds of the real clock; the texts of 16 MB and more are
// parsed by TinyXML once per repetition, the 64 MB ones in one repetition
// only, which keeps a whole run to minutes.
void sized(benchmark::internal::Benchmark* benchmark, std::size_t size, bool parses_with_tinyxml);

// The parsers and copies beside the polls (bench/baseline_benchmarks.cpp).
void register_baselines(std::size_t size, Filler filler);

// pugixml's parse of text and the confirmation's search over its nodes.
// pugixml takes its memory from one warm arena once
// use_warm_arena_for_pugixml has run.
bool pugixml_holds_garment(const std::string& text, const std::string& name);
void use_warm_arena_for_pugixml();
// What the last such document took from the arena.
std::size_t pugixml_document_bytes();

}  // namespace bench
