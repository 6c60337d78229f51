// One poll of the import confirmation on scene texts of 1 KB to 64 MB, with
// the garment's model set first among the root's children, last, or absent,
// among shallow filler (three levels) or 250-deep chains of elements; as one
// poll with nothing kept (scene_holds_garment) and as a job's polls that
// keep what they saw (SceneMemory), on the same text again and on a text
// that changes at its end between polls. Beside them, on the same bytes:
// a bare TinyXML parse, a pugixml parse with the same four-level search, the
// nesting pass alone, the search alone over a parsed document, a copy of the
// text (the floor), and the renderer stand-in's own reading of a scene file.
//
// Benchmark names: poll/FORM/SIZE/AT/FILLER with FORM once, unchanged or
// changed; tinyxml|pugixml|nesting_pass|search|copy/SIZE/FILLER; standin_read/SIZE. The
// baselines parse the text with the garment last; the other placements are
// the same bytes but for where that one element stands (absent: one byte
// of its name differs).
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <tinyxml.h>

#include "bench/bench_support.h"
#include "devkit/renderer/standin_common.h"
#include "renderer/import_confirmation.h"
#include "tests/support/test_scenes.h"
#include "xml/outside_xml.h"
#include "tests/support/test_xml.h"
#include "xml/xml_stack.h"
#include "tests/support/test_files.h"

namespace {

const std::string garment_name = "Shirt";

enum class At { start, end, absent };
enum class Filler { shallow, deep };

const char* at_label(At at) { return at == At::start ? "start" : at == At::end ? "end" : "absent"; }
const char* filler_label(Filler filler) { return filler == Filler::shallow ? "shallow" : "deep"; }

std::string size_label(std::size_t size) {
    if (size >= (1u << 20)) return std::to_string(size >> 20) + "MB";
    return std::to_string(size >> 10) + "KB";
}

// The same length whether it names the garment or not.
std::string garment_element(bool named) {
    return std::string("<model name=\"") + (named ? garment_name : "Shirx") + "\" modelset=\"active\" source=\"import\"/>\n";
}

std::string shallow_unit(int number) {
    char unit[256];
    std::snprintf(unit, sizeof unit,
                  "<object name=\"part_%06d\" kind=\"mesh\" material=\"cotton_twill\"><mesh vertices=\"4096\" "
                  "faces=\"8190\"/><transform position=\"0 0 0\" rotation=\"0 0 0\"/></object>\n",
                  number % 1000000);
    return unit;
}

std::string deep_unit(int levels) {
    std::string unit;
    unit.reserve(static_cast<std::size_t>(levels) * 13 + 1);
    for (int level = 0; level < levels; ++level) unit += "<node>";
    for (int level = 0; level < levels; ++level) unit += "</node>";
    return unit + "\n";
}

// Below the root: chains of this many levels make the text 250 deep.
constexpr int deep_chain_levels = 249;

struct Scene {
    std::string text;     // exactly the size asked for
    std::string changed;  // the same but for one byte near the end
    int depth = 0;        // deepest element nesting, the root counting 1
};

Scene make_scene(std::size_t size, At at, Filler filler) {
    Scene scene;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene name=\"studio\" version=\"9\">\n";
    const std::string last = at == At::start ? std::string() : garment_element(at == At::end);
    const std::string tail = last + "<revision number=\"0\"/>\n</scene>\n";
    const std::string first = at == At::start ? garment_element(true) : std::string();
    std::string& text = scene.text;
    text.reserve(size);
    text = head + first;
    if (filler == Filler::shallow) {
        scene.depth = 3;
        for (int number = 0;; ++number) {
            const std::string unit = shallow_unit(number);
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
            levels = static_cast<int>(room > 0 ? room / 13 : 0);
            text += deep_unit(levels);
        }
        scene.depth = 1 + levels;
    }
    if (text.size() + tail.size() < size) text.append(size - text.size() - tail.size(), ' ');
    text += tail;
    scene.changed = text;
    scene.changed[scene.changed.rfind("number=\"0\"") + 8] = '1';
    return scene;
}

// Texts are made once and kept for the whole run.
const Scene& scene_of(std::size_t size, At at, Filler filler) {
    static std::map<std::tuple<std::size_t, int, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[{size, static_cast<int>(at), static_cast<int>(filler)}];
    if (scene == nullptr) scene = std::make_unique<Scene>(make_scene(size, at, filler));
    return *scene;
}

void finish(benchmark::State& state, const Scene& scene, const bench::HeapPeak& peak, int wrong_answers) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(scene.text.size()));
    state.counters["depth"] = scene.depth;
    peak.report(state, scene.text.size());
    if (wrong_answers > 0) state.SkipWithError("the poll gave a wrong answer");
}

// scene_holds_garment: one poll with nothing kept.
void poll_once(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    const bool expected = at != At::absent;
    int wrong = 0;
    bench::HeapPeak peak;
    peak.start();
    for (auto _ : state) {
        const bool found = scene_holds_garment(scene.text, garment_name);
        if (found != expected) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// A job's poll that sees the text of its previous poll again.
void poll_unchanged(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    const bool expected = at != At::absent;
    // The job's first poll of this text, made once for the whole run.
    static std::map<std::tuple<std::size_t, int, int>, std::unique_ptr<SceneMemory>> memories;
    std::unique_ptr<SceneMemory>& memory = memories[{size, static_cast<int>(at), static_cast<int>(filler)}];
    if (memory == nullptr) {
        memory = std::make_unique<SceneMemory>();
        memory->holds_garment(scene.text.data(), scene.text.size(), garment_name);
    }
    int wrong = 0;
    bench::HeapPeak peak;
    peak.start();
    for (auto _ : state) {
        const bool found = memory->holds_garment(scene.text.data(), scene.text.size(), garment_name);
        if (found != expected) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// A job's poll whose text differs from the previous poll's near its end.
void poll_changed(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    const bool expected = at != At::absent;
    // The previous poll kept the other text; asked about a name that it
    // cannot hold, it needed no parse to get there.
    SceneMemory memory;
    memory.holds_garment(scene.changed.data(), scene.changed.size(), "no such garment");
    int wrong = 0;
    bool second = false;
    bench::HeapPeak peak;
    peak.start();
    for (auto _ : state) {
        const std::string& text = second ? scene.changed : scene.text;
        second = !second;
        const bool found = memory.holds_garment(text.data(), text.size(), garment_name);
        if (found != expected) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

void tinyxml_parse(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    bench::HeapPeak peak;
    peak.start();
    int wrong = 0;
    for (auto _ : state) {
        TiXmlDocument document;
        document.Parse(scene.text.c_str());
        const TiXmlElement* root = document.FirstChildElement();
        benchmark::DoNotOptimize(root);
        if (root == nullptr) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// The nesting pass alone, on the padded text as the poll hands it over.
void nesting_pass(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    const std::string padded = scene.text + std::string(4, '\0');
    bench::HeapPeak peak;
    peak.start();
    int wrong = 0;
    for (auto _ : state) {
        if (!outside_xml_within_depth_limit(padded.data(), padded.size())) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// The confirmation's four-level search alone, over a document parsed once:
// with the garment last, it visits every element of the searched levels.
void model_set_search(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    TiXmlDocument document;
    document.Parse(scene.text.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    bench::HeapPeak peak;
    peak.start();
    int wrong = 0;
    for (auto _ : state) {
        if (root == nullptr || find_active_model_set(root, garment_name, scene_search_depth(8)) == nullptr) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

// The four-level search of the confirmation, over pugixml's nodes.
bool pugixml_holds(const pugi::xml_node& element, const std::string& name, int depth) {
    if (depth <= 0) return false;
    const pugi::xml_attribute model_set = element.attribute("modelset");
    if (model_set && std::strcmp(model_set.value(), "active") != 0) return false;
    const pugi::xml_attribute element_name = element.attribute("name");
    if (element_name && name == element_name.value()) return true;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && pugixml_holds(child, name, depth - 1)) return true;
    }
    return false;
}

void pugixml_parse(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    bench::HeapPeak peak;
    peak.start();
    int wrong = 0;
    for (auto _ : state) {
        pugi::xml_document document;
        document.load_buffer(scene.text.data(), scene.text.size());
        if (!pugixml_holds(document.document_element(), garment_name, scene_search_depth(8))) ++wrong;
    }
    finish(state, scene, peak, wrong);
}

void copy_text(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    bench::HeapPeak peak;
    peak.start();
    for (auto _ : state) {
        std::string copy(scene.text);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    finish(state, scene, peak, 0);
}

// What the stand-in live library does when a scene has been published: read
// the scene file whole.
void standin_read(benchmark::State& state, std::size_t size) {
    const Scene& scene = scene_of(size, At::absent, Filler::shallow);
    bench::ScratchFolder folder("vantaro-bench-scene");
    const std::string path = folder.path() + "/scene.xml";
    test_files::write_file(path, scene.text);
    bench::HeapPeak peak;
    peak.start();
    int wrong = 0;
    for (auto _ : state) {
        std::string contents;
        if (!vantaro_standin::read_whole_file(path, contents) || contents.size() != size) ++wrong;
        benchmark::DoNotOptimize(contents.data());
    }
    finish(state, scene, peak, wrong);
}

}  // namespace

int main(int argc, char** argv) {
    // VT_BENCH_MAX_MB leaves out the larger texts (scripts/bench --quick).
    const char* max_setting = std::getenv("VT_BENCH_MAX_MB");
    const std::size_t max_size = (max_setting != nullptr ? std::strtoul(max_setting, nullptr, 10) : 64) << 20;
    std::vector<std::size_t> sizes;
    for (const std::size_t size : {std::size_t{1} << 10, std::size_t{100} << 10, std::size_t{1} << 20,
                                   std::size_t{16} << 20, std::size_t{64} << 20}) {
        if (size <= max_size) sizes.push_back(size);
    }
    // A TinyXML parse of 16 MB takes a second or more, of 64 MB several:
    // one at a time, and the 64 MB ones only once however many repetitions
    // the command line asks for, which keeps a whole run to minutes.
    const auto sized = [](benchmark::internal::Benchmark* benchmark, std::size_t size, bool parses) {
        benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
        if (parses && size >= (std::size_t{16} << 20)) benchmark->Iterations(1);
        if (parses && size >= (std::size_t{64} << 20)) benchmark->Repetitions(1);
    };
    for (const std::size_t size : sizes) {
        const std::string label = size_label(size);
        for (const Filler filler : {Filler::shallow, Filler::deep}) {
            const std::string tail = label + "/" + filler_label(filler);
            for (const At at : {At::start, At::end, At::absent}) {
                const std::string name = label + "/" + at_label(at) + "/" + filler_label(filler);
                const bool parses = at != At::absent;
                sized(benchmark::RegisterBenchmark(("poll/once/" + name).c_str(), poll_once, size, at, filler), size,
                      parses);
                sized(benchmark::RegisterBenchmark(("poll/unchanged/" + name).c_str(), poll_unchanged, size, at,
                                                   filler),
                      size, false);
                sized(benchmark::RegisterBenchmark(("poll/changed/" + name).c_str(), poll_changed, size, at, filler),
                      size, parses);
            }
            sized(benchmark::RegisterBenchmark(("tinyxml/" + tail).c_str(), tinyxml_parse, size, filler), size, true);
            sized(benchmark::RegisterBenchmark(("pugixml/" + tail).c_str(), pugixml_parse, size, filler), size, false);
            sized(benchmark::RegisterBenchmark(("nesting_pass/" + tail).c_str(), nesting_pass, size, filler), size,
                  false);
            sized(benchmark::RegisterBenchmark(("search/" + tail).c_str(), model_set_search, size, filler), size,
                  false);
            sized(benchmark::RegisterBenchmark(("copy/" + tail).c_str(), copy_text, size, filler), size, false);
        }
        if (size >= (std::size_t{16} << 20)) {
            sized(benchmark::RegisterBenchmark(("standin_read/" + label).c_str(), standin_read, size), size, false);
        }
    }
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
