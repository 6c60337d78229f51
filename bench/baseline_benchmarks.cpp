// Beside the polls, on the same bytes: the scene recognizer alone, a bare
// TinyXML parse, TinyXML's parse with the confirmation's search, pugixml's
// parse with the same search, the nesting pass alone, the search alone over
// a parsed document, a copy of the text into a buffer already touched (the
// floor of any poll that keeps the text) and into a fresh string, and the
// renderer stand-in's own reading of a scene file.
//
// Names: recognizer|tinyxml_search|pugixml/SIZE/AT/FILLER;
// tinyxml|nesting_pass|search|copy|fresh_copy/SIZE/FILLER (the garment-at-end
// text); standin_read/SIZE.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <tinyxml.h>

#include "bench/bench_scenes.h"
#include "devkit/renderer/standin_common.h"
#include "renderer/import_confirmation.h"
#include "tests/support/test_files.h"
#include "xml/outside_xml.h"
#include "xml/scene_recognizer.h"

namespace bench {

namespace {

void recognizer(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    SceneRecognizer recognizer;
    const ShownElementQuery query = active_model_set_query(garment_name);
    const Recognition expected = shows_garment(at) ? Recognition::PRESENT : Recognition::ABSENT;
    measure(state, scene,
            [&] { return recognizer.recognize(scene.padded.data(), scene.padded.size(), query) == expected; });
}

void tinyxml_parse(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    measure(state, scene, [&] {
        TiXmlDocument document;
        document.Parse(scene.text.c_str());
        const TiXmlElement* root = document.FirstChildElement();
        benchmark::DoNotOptimize(root);
        return root != nullptr;
    });
}

void tinyxml_search(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    measure(state, scene, [&] {
        TiXmlDocument document;
        document.Parse(scene.text.c_str());
        const TiXmlElement* root = document.FirstChildElement();
        const bool found = root != nullptr &&
                           find_active_model_set(root, garment_name, scene_search_depth(8)) != nullptr;
        return found == shows_garment(at);
    });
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

}  // namespace

// pugixml's memory from one arena that stays warm from parse to parse (its
// frees are no-ops, the arena starts over once a document is gone): pugixml
// at its best, without the heap's trimming and fresh pages.
class WarmArena {
public:
    static void* allocate(std::size_t bytes) {
        WarmArena& arena = instance();
        bytes = (bytes + 15) / 16 * 16;
        while (arena.used_ + bytes > arena.blocks_[arena.block_].size()) {
            arena.used_ = 0;
            if (++arena.block_ == arena.blocks_.size())
                arena.blocks_.emplace_back(std::max<std::size_t>(bytes, arena.blocks_.back().size() * 2));
        }
        void* const place = arena.blocks_[arena.block_].data() + arena.used_;
        arena.used_ += bytes;
        arena.taken_ += bytes;
        return place;
    }
    static void deallocate(void*) {}
    // Once the document is gone.
    static void start_over() {
        WarmArena& arena = instance();
        arena.last_taken_ = arena.taken_;
        arena.block_ = 0;
        arena.used_ = 0;
        arena.taken_ = 0;
    }
    // What the last document took from the arena: pugixml's peak.
    static std::size_t last_taken() { return instance().last_taken_; }

private:
    WarmArena() : blocks_(1, std::vector<unsigned char>(std::size_t{1} << 20)) {}
    static WarmArena& instance() {
        static WarmArena arena;
        return arena;
    }
    std::vector<std::vector<unsigned char>> blocks_;
    std::size_t block_ = 0;
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
    std::size_t last_taken_ = 0;
};

bool pugixml_holds_garment(const std::string& text, const std::string& name) {
    bool found = false;
    {
        pugi::xml_document document;
        document.load_buffer(text.data(), text.size());
        found = pugixml_holds(document.document_element(), name, scene_search_depth(8));
    }
    WarmArena::start_over();
    return found;
}

std::size_t pugixml_document_bytes() { return WarmArena::last_taken(); }

void use_warm_arena_for_pugixml() { pugi::set_memory_management_functions(WarmArena::allocate, WarmArena::deallocate); }

namespace {

// The heap does not see the warm arena's memory: pugixml's peak is what
// its document took from the arena.
void pugixml_search(benchmark::State& state, std::size_t size, At at, Filler filler) {
    const Scene& scene = scene_of(size, at, filler);
    measure(state, scene, [&] { return pugixml_holds_garment(scene.text, garment_name) == shows_garment(at); });
    state.counters["peak_x"] = static_cast<double>(pugixml_document_bytes()) / static_cast<double>(scene.text.size());
}

// The nesting pass alone, on the padded text as a poll hands it over.
void nesting_pass(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    measure(state, scene, [&] { return outside_xml_within_depth_limit(scene.padded.data(), scene.padded.size()); });
}

// The confirmation's four-level search alone, over a document parsed once:
// with the garment last, it visits every element of the searched levels.
void model_set_search(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    TiXmlDocument document;
    document.Parse(scene.text.c_str());
    const TiXmlElement* root = document.FirstChildElement();
    measure(state, scene, [&] {
        return root != nullptr && find_active_model_set(root, garment_name, scene_search_depth(8)) != nullptr;
    });
}

// Into a buffer that every iteration reuses, touched before the first.
void copy_text(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    std::unique_ptr<char[]> buffer(new char[scene.text.size()]);
    std::memset(buffer.get(), 0, scene.text.size());
    measure(state, scene, [&] {
        std::memcpy(buffer.get(), scene.text.data(), scene.text.size());
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
        return true;
    });
}

void fresh_copy(benchmark::State& state, std::size_t size, Filler filler) {
    const Scene& scene = scene_of(size, At::end, filler);
    measure(state, scene, [&] {
        std::string copy(scene.text);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        return true;
    });
}

// What the stand-in live library does when a scene has been published: read
// the scene file whole.
void standin_read(benchmark::State& state, std::size_t size) {
    const Scene& scene = scene_of(size, At::absent, Filler::shallow);
    ScratchFolder folder("vantaro-bench-scene");
    const std::string path = folder.path() + "/scene.xml";
    test_files::write_file(path, scene.text);
    measure(state, scene, [&] {
        std::string contents;
        const bool read = vantaro_standin::read_whole_file(path, contents) && contents.size() == size;
        benchmark::DoNotOptimize(contents.data());
        return read;
    });
}

}  // namespace

void register_baselines(std::size_t size, Filler filler) {
    const std::string tail = size_label(size) + "/" + filler_label(filler);
    for (const At at : {At::start, At::end, At::hidden, At::absent}) {
        const std::string name = size_label(size) + "/" + at_label(at) + "/" + filler_label(filler);
        sized(benchmark::RegisterBenchmark(("recognizer/" + name).c_str(), recognizer, size, at, filler), size, false);
        sized(benchmark::RegisterBenchmark(("tinyxml_search/" + name).c_str(), tinyxml_search, size, at, filler), size,
              true);
        sized(benchmark::RegisterBenchmark(("pugixml/" + name).c_str(), pugixml_search, size, at, filler), size, false);
    }
    sized(benchmark::RegisterBenchmark(("tinyxml/" + tail).c_str(), tinyxml_parse, size, filler), size, true);
    sized(benchmark::RegisterBenchmark(("nesting_pass/" + tail).c_str(), nesting_pass, size, filler), size, false);
    sized(benchmark::RegisterBenchmark(("search/" + tail).c_str(), model_set_search, size, filler), size, false);
    sized(benchmark::RegisterBenchmark(("copy/" + tail).c_str(), copy_text, size, filler), size, false);
    sized(benchmark::RegisterBenchmark(("fresh_copy/" + tail).c_str(), fresh_copy, size, filler), size, false);
    if (filler == Filler::shallow && size >= (std::size_t{16} << 20)) {
        sized(benchmark::RegisterBenchmark(("standin_read/" + size_label(size)).c_str(), standin_read, size), size,
              false);
    }
}

}  // namespace bench
