// One poll of the import confirmation on the scene texts of
// bench/bench_scenes.h, in the forms a job makes them, each on the
// '\0'-terminated text as the live library hands it over: its first poll
// with nothing kept (a fresh SceneMemory); while it waits (the garment
// hidden or absent), a poll that sees the text of its previous poll again
// (unchanged) and one whose text differs from the previous poll's near its
// end (changed), or near its start (changed-start: nothing to read on from);
// and the poll that confirms, the kept text the same but for
// the garment's state (confirming). Beside them the baselines of
// bench/baseline_benchmarks.cpp.
//
// Names: poll/FORM/SIZE/AT/FILLER with FORM first, unchanged, changed,
// changed-start or confirming; attributes/recognizer|changed|pugixml/COUNT on 1 MB texts of
// elements with COUNT attributes each.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_scenes.h"
#include "renderer/import_confirmation.h"
#include "xml/scene_recognizer.h"
#include "xml/xml_stack.h"

namespace bench {

namespace {

constexpr std::size_t attribute_text_size = std::size_t{1} << 20;

// A job's first poll: the memory, its copy of the text, all fresh.
void poll_first(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    measure(state, scene, [&] {
        SceneMemory memory;
        return memory.holds_garment(scene.text.c_str(), garment_name) == shows_garment(at);
    });
}

// A job's poll that sees the text of its previous poll again.
void poll_unchanged(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    const bool expected = shows_garment(at);
    // The job's first poll of this text, made once for the whole run.
    static std::map<std::tuple<std::size_t, int, int>, std::unique_ptr<SceneMemory>> memories;
    std::unique_ptr<SceneMemory>& memory = memories[{size, static_cast<int>(at), static_cast<int>(filler)}];
    if (memory == nullptr) {
        memory = std::make_unique<SceneMemory>();
        memory->holds_garment(scene.text.c_str(), garment_name);
    }
    measure(state, scene, [&] { return memory->holds_garment(scene.text.c_str(), garment_name) == expected; });
}

// A job's poll whose text differs from the previous poll's near its end,
// after the garment (or, at_start, in the root's start tag): the two texts
// take turns.
void measure_changed_polls(benchmark::State& state, const Scene& scene, bool expected, bool at_start = false) {
    const std::string& changed = at_start ? scene.changed_at_start : scene.changed;
    SceneMemory memory;
    memory.holds_garment(changed.c_str(), garment_name);
    bool second = false;
    measure(state, scene, [&] {
        const std::string& text = second ? changed : scene.text;
        second = !second;
        return memory.holds_garment(text.c_str(), garment_name) == expected;
    });
}

void poll_changed(benchmark::State& state, std::size_t size, At at, Filler filler) {
    measure_changed_polls(state, scene_of(size, at, filler), shows_garment(at));
}

void poll_changed_at_start(benchmark::State& state, std::size_t size, At at, Filler filler) {
    measure_changed_polls(state, scene_of(size, at, filler), shows_garment(at), true);
}

// The kept text shows the garment hidden; the poll's text, the same length,
// shows it active: the poll that ends a job's wait. The memory is made to
// keep the hidden text again before each poll, outside the timing and the
// heap peak (which is the last poll's).
void poll_confirming(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    const Scene& hidden = scene_of(size, At::hidden, filler);
    SceneMemory memory;
    int wrong = 0;
    HeapPeak peak;
    for (auto _ : state) {
        state.PauseTiming();
        if (memory.holds_garment(hidden.text.c_str(), garment_name)) ++wrong;
        peak.start();
        state.ResumeTiming();
        if (!memory.holds_garment(scene.text.c_str(), garment_name)) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// Texts whose elements have many attributes each: the recognizer alone,
// a changed poll (as poll_changed) and pugixml's parse with the search.
void attributes_recognizer(benchmark::State& state, int attributes) {
    const Scene& scene = attribute_scene(attribute_text_size, attributes);
    SceneRecognizer recognizer;
    const ShownElementQuery query = active_model_set_query(garment_name);
    measure(state, scene, [&] {
        return recognizer.recognize(scene.padded.data(), scene.padded.size(), query) == Recognition::ABSENT;
    });
}

void attributes_changed(benchmark::State& state, int attributes) {
    measure_changed_polls(state, attribute_scene(attribute_text_size, attributes), false);
}

void attributes_pugixml(benchmark::State& state, int attributes) {
    const Scene& scene = attribute_scene(attribute_text_size, attributes);
    measure(state, scene, [&] { return !pugixml_holds_garment(scene.text, garment_name); });
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // VT_BENCH_MAX_MB leaves out the larger texts (scripts/bench --quick).
    const char* max_setting = std::getenv("VT_BENCH_MAX_MB");
    const std::size_t max_size = (max_setting != nullptr ? std::strtoul(max_setting, nullptr, 10) : 64) << 20;
    std::vector<std::size_t> sizes;
    for (const std::size_t size : {std::size_t{1} << 10, std::size_t{100} << 10, std::size_t{1} << 20,
                                   std::size_t{16} << 20, std::size_t{64} << 20}) {
        if (size <= max_size) sizes.push_back(size);
    }
    for (const std::size_t size : sizes) {
        for (const Filler filler : {Filler::shallow, Filler::deep, Filler::realistic}) {
            for (const At at : {At::start, At::end, At::hidden, At::absent}) {
                const std::string name = size_label(size) + "/" + at_label(at) + "/" + filler_label(filler);
                sized(benchmark::RegisterBenchmark(("poll/first/" + name).c_str(), poll_first, size, at, filler), size,
                      false);
                // A text that holds the garment ends the wait: no poll sees it again.
                if (shows_garment(at)) continue;
                sized(benchmark::RegisterBenchmark(("poll/unchanged/" + name).c_str(), poll_unchanged, size, at,
                                                   filler),
                      size, false);
                sized(benchmark::RegisterBenchmark(("poll/changed/" + name).c_str(), poll_changed, size, at, filler),
                      size, false);
                sized(benchmark::RegisterBenchmark(("poll/changed-start/" + name).c_str(), poll_changed_at_start, size,
                                                   at, filler),
                      size, false);
            }
            const std::string end = size_label(size) + "/end/" + filler_label(filler);
            sized(benchmark::RegisterBenchmark(("poll/confirming/" + end).c_str(), poll_confirming, size, filler), size,
                  false);
            register_baselines(size, filler);
        }
    }
    for (const int attributes : {1, 8, 32, 256, 4096}) {
        const std::string name = std::to_string(attributes);
        sized(benchmark::RegisterBenchmark(("attributes/recognizer/" + name).c_str(), attributes_recognizer,
                                           attributes),
              attribute_text_size, false);
        sized(benchmark::RegisterBenchmark(("attributes/changed/" + name).c_str(), attributes_changed, attributes),
              attribute_text_size, false);
        sized(benchmark::RegisterBenchmark(("attributes/pugixml/" + name).c_str(), attributes_pugixml, attributes),
              attribute_text_size, false);
    }
    use_warm_arena_for_pugixml();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // An import job polls on a thread with the stack for TinyXML's recursion
    // and parses there; so do the benchmarks, or each parse would pay for a
    // thread of its own that no job starts.
    const bool ran = run_on_xml_stack([] { benchmark::RunSpecifiedBenchmarks(); });
    benchmark::Shutdown();
    if (!ran) return 1;
    return 0;
}
