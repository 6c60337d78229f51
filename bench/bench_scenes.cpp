/*
 * Builds the scene texts that the benchmarks parse, keeps them by their parameters, and sets up
 * and closes timed runs. scene_of and attribute_scene build a text on the first request and return
 * the kept one afterwards. A builder fixes the opening and closing parts first, fills the room
 * between them with whole filler units and pads the rest with spaces. The changed and padded
 * copies are made from the finished text. sized is applied when a benchmark is registered, finish
 * once its loop has ended.
 */
#include "bench/bench_scenes.h"

#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

namespace bench {

// Must stay as long as the literal Shirx in garment_element, which takes its place in absent
// scenes.
const std::string garment_name = "Shirt";

// The label absent comes from the default branch, so a new placement without a case of its own
// would be reported under it.
const char* at_label(At at) {
    switch (at) {
        case At::start: return "start";
        case At::end: return "end";
        case At::hidden: return "hidden";
        default: return "absent";
    }
}
const char* filler_label(Filler filler) {
    switch (filler) {
        case Filler::shallow: return "shallow";
        case Filler::deep: return "deep";
        default: return "realistic";
    }
}

std::string size_label(std::size_t size) {
    // The shift drops the remainder: 1048576 gives 1MB, and so does 1572864. Sizes within the same
    // whole unit would share a benchmark name.
    if (size >= (1u << 20)) return std::to_string(size >> 20) + "MB";
    return std::to_string(size >> 10) + "KB";
}

namespace {

// The same length whether it names the garment or not, shown or not.
std::string garment_element(bool named, bool shown = true) {
    return std::string("<model name=\"") + (named ? garment_name : "Shirx") + "\" modelset=\"" +
           (shown ? "active" : "hidden") + "\" source=\"import\"/>\n";
}

// The remainder keeps the number to six digits, so all units have the same length; names repeat
// after a million units.
std::string shallow_unit(int number) {
    char unit[256];
    std::snprintf(unit, sizeof unit,
                  "<object name=\"part_%06d\" kind=\"mesh\" material=\"cotton_twill\"><mesh vertices=\"4096\" "
                  "faces=\"8190\"/><transform position=\"0 0 0\" rotation=\"0 0 0\"/></object>\n",
                  number % 1000000);
    return unit;
}

// Numbers of a float array that look like a mesh's, the same for a number.
std::string float_array(int number, int count) {
    std::string values;
    char value[32];
    for (int index = 0; index < count; ++index) {
        // Seeds run from 0 to 19999, so values lie between -3.3333 and 3.3330: number 0 starts
        // with -3.3333, then seed 4729 gives -1.7570. The sum must stay within int, which holds
        // for numbers up to 270000.
        const int seed = (number * 7919 + index * 104729) % 20000;
        std::snprintf(value, sizeof value, index == 0 ? "%.4f" : " %.4f", (seed - 10000) / 3000.0);
        values += value;
    }
    return values;
}

// A node of a scene graph as a renderer describes it: its transform, a mesh
// with positions and normals as float arrays, and its material.
std::string realistic_unit(int number) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "<node name=\"panel_%06d\" type=\"transform\" visible=\"1\">\n"
                  "  <transform matrix=\"1 0 0 0 0 1 0 0 0 0 1 0 %.3f %.3f %.3f 1\"/>\n"
                  "  <geometry type=\"mesh\" vertices=\"16\" primitive=\"triangles\">\n",
                  number % 1000000, (number % 97) / 8.0, (number % 89) / 16.0, -(number % 83) / 4.0);
    // The normals take the next number's array, so that the two arrays of a node differ.
    return std::string(head) + "    <positions count=\"48\">" + float_array(number, 48) + "</positions>\n" +
           "    <normals count=\"48\">" + float_array(number + 1, 48) + "</normals>\n  </geometry>\n" +
           "  <material ref=\"cotton_twill\" roughness=\"0.65\" sheen=\"0.2\"/>\n</node>\n";
}

std::string deep_unit(int levels) {
    std::string unit;
    // A level takes 6 + 7 = 13 bytes of tags, and the line break one more. make_scene divides by
    // the same 13, so a change of the tag must reach both.
    unit.reserve(static_cast<std::size_t>(levels) * 13 + 1);
    for (int level = 0; level < levels; ++level) unit += "<node>";
    for (int level = 0; level < levels; ++level) unit += "</node>";
    return unit + "\n";
}

// Below the root: chains of this many levels make the text 250 deep.
constexpr int deep_chain_levels = 249;

Scene make_scene(std::size_t size, At at, Filler filler) {
    Scene scene;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene name=\"studio\" version=\"9\">\n";
    const std::string last = at == At::start ? std::string() : garment_element(at != At::absent, at != At::hidden);
    const std::string tail = last + "<revision number=\"0\"/>\n</scene>\n";
    const std::string first = at == At::start ? garment_element(true) : std::string();
    std::string& text = scene.text;
    text.reserve(size);
    text = head + first;
    if (filler != Filler::deep) {
        scene.depth = filler == Filler::shallow ? 3 : 4;
        for (int number = 0;; ++number) {
            const std::string unit = filler == Filler::shallow ? shallow_unit(number) : realistic_unit(number);
            // Realistic units vary in length with the signs of their numbers, so each is built
            // before it is known to fit.
            if (text.size() + unit.size() + tail.size() > size) break;
            text += unit;
        }
    } else {
        const std::string unit = deep_unit(deep_chain_levels);
        while (text.size() + unit.size() + tail.size() <= size) text += unit;
        int levels = deep_chain_levels;
        if (text.size() == head.size() + first.size()) {
            // A text too small for one whole chain holds the deepest that fits.
            const long room = static_cast<long>(size) - static_cast<long>(text.size() + tail.size()) - 1;
            // For 1024 bytes the head, garment and tail take 161, which leaves a room of 862 after
            // the chain's line break: 66 levels, depth 67, and 4 bytes to pad. Signed arithmetic
            // lets a size below the fixed parts come out negative and give 0 levels.
            levels = static_cast<int>(room > 0 ? room / 13 : 0);
            text += deep_unit(levels);
        }
        scene.depth = 1 + levels;
    }
    // Spaces before the tail fill the text up without adding an element. The comparison comes
    // first because the unsigned subtraction would wrap.
    if (text.size() + tail.size() < size) text.append(size - text.size() - tail.size(), ' ');
    text += tail;
    scene.changed = text;
    // The digit stands 8 characters into the match; searching from the end avoids a walk through
    // the filler.
    scene.changed[scene.changed.rfind("number=\"0\"") + 8] = '1';
    scene.changed_at_start = text;
    scene.changed_at_start[scene.changed_at_start.find("studio")] = 'S';
    scene.padded = text + std::string(4, '\0');
    return scene;
}

Scene make_attribute_scene(std::size_t size, int attributes) {
    Scene scene;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene name=\"studio\" version=\"9\">\n";
    const std::string tail = garment_element(true, false) + "<revision number=\"0\"/>\n</scene>\n";
    std::string unit = "<e";
    for (int index = 0; index < attributes; ++index) unit += " a" + std::to_string(index) + "=\"1\"";
    unit += "/>\n";
    std::string& text = scene.text;
    text.reserve(size);
    text = head;
    while (text.size() + unit.size() + tail.size() <= size) text += unit;
    if (text.size() + tail.size() < size) text.append(size - text.size() - tail.size(), ' ');
    text += tail;
    scene.depth = 2;
    scene.changed = text;
    scene.changed[scene.changed.rfind("number=\"0\"") + 8] = '1';
    scene.changed_at_start = text;
    scene.changed_at_start[scene.changed_at_start.find("studio")] = 'S';
    scene.padded = text + std::string(4, '\0');
    return scene;
}

}  // namespace

const Scene& attribute_scene(std::size_t size, int attributes) {
    static std::map<std::pair<std::size_t, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[{size, attributes}];
    if (scene == nullptr) scene = std::make_unique<Scene>(make_attribute_scene(size, attributes));
    return *scene;
}

const Scene& scene_of(std::size_t size, At at, Filler filler) {
    static std::map<std::tuple<std::size_t, int, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[{size, static_cast<int>(at), static_cast<int>(filler)}];
    // Entries are never removed, so the returned reference stays valid while other scenes are
    // added. Each entry holds four copies of its text, about 256 MB for a 64 MB scene. The map has
    // no lock, so calls belong on one thread.
    if (scene == nullptr) scene = std::make_unique<Scene>(make_scene(size, at, filler));
    return *scene;
}

void finish(benchmark::State& state, const Scene& scene, const HeapPeak& peak, int wrong_answers) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(scene.text.size()));
    state.counters["depth"] = scene.depth;
    // Sets peak_x from the counted heap; pugixml_search replaces it afterwards with the arena's
    // figure.
    peak.report(state, scene.text.size());
    if (wrong_answers > 0) state.SkipWithError("a wrong answer");
}

void sized(benchmark::internal::Benchmark* benchmark, std::size_t size, bool parses_with_tinyxml) {
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
    // A 64 MB text meets both conditions and is parsed once in all; a 16 MB one leaves the number
    // of repetitions to the run's own settings.
    if (parses_with_tinyxml && size >= (std::size_t{16} << 20)) benchmark->Iterations(1);
    if (parses_with_tinyxml && size >= (std::size_t{64} << 20)) benchmark->Repetitions(1);
}

}  // namespace bench
