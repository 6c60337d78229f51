// The stand-in live library, loaded with dlopen from a sandbox bundle the
// way the plug-in loads it: what each behaviour makes the entry, the live
// object and the query interface answer about a running stand-in renderer.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include "renderer/vantaro_live_api.h"
#include "tests/standin/standin_test_support.h"

namespace standin_test {
namespace {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {}
    ~LoadedLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool opened() const { return handle_ != nullptr; }
    VantaroLiveInitialize entry() const {
        return reinterpret_cast<VantaroLiveInitialize>(dlsym(handle_, VANTARO_LIVE_ENTRY_SYMBOL));
    }
    // The query interface through the entry and the live object; null on any step.
    QueryApi* query_api() const {
        const VantaroLiveInitialize initialize = entry();
        VantaroLive* live = initialize != nullptr ? initialize() : nullptr;
        return live != nullptr ? live->get_query_api() : nullptr;
    }

private:
    void* handle_;
};

class StandinLiveLibraryTest : public RendererFixture {
protected:
    void SetUp() override {
        RendererFixture::SetUp();
        ASSERT_FALSE(folder_.path().empty());
    }

    // Plain 9 with the behaviour, and its renderer running on the garment
    // with its scene published.
    pid_t running_renderer(const std::string& behaviour, const std::string& garment = "Shirt") {
        const ProgramOutput made = make_sandbox(root_, {"--plain", "9", "--behaviour", "9=" + behaviour});
        EXPECT_EQ(made.exit_status, 0) << made.output;
        return started_with_scene(garment);
    }

    pid_t started_with_scene(const std::string& garment) {
        const std::string placeholder = root_ + "/home/" + garment + ".fbx";
        write_placeholder(placeholder, garment);
        const pid_t renderer = start_renderer(executable_path(root_, "9"), placeholder);
        EXPECT_TRUE(eventually([&] { return exists(scene_path(root_, renderer)); }));
        return renderer;
    }

    TemporaryFolder folder_;
    const std::string root_ = folder_.path() + "/root";
};

enum class Answer { NO_ENTRY_SYMBOL, NULL_LIVE, NULL_QUERY_API, SELECT_FALSE, NULL_SCENE, SCENE };

struct LibraryCase {
    std::string name;
    std::string behaviour;  // "{file}" stands for a scene file of the test
    Answer answer;
    int garment_depth;  // with SCENE: where the garment's active model set is, -1 for nowhere
};

class StandinLiveLibraryBehaviourTest : public StandinLiveLibraryTest,
                                        public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(StandinLiveLibraryBehaviourTest, AnswersPerBehaviour) {
    const LibraryCase& c = GetParam();
    std::string behaviour = c.behaviour;
    const std::string scene_file = folder_.path() + "/scene.xml";
    const std::string scene_file_bytes = "<scene><a><b><model modelset=\"active\" name=\"Shirt\"/></b></a></scene>";
    write_file(scene_file, scene_file_bytes);
    if (behaviour.find("{file}") != std::string::npos) behaviour.replace(behaviour.find("{file}"), 6, scene_file);
    const pid_t renderer = running_renderer(behaviour);

    LoadedLibrary library(library_path(root_, "9"));
    ASSERT_TRUE(library.opened()) << dlerror();
    const VantaroLiveInitialize entry = library.entry();
    if (c.answer == Answer::NO_ENTRY_SYMBOL) {
        EXPECT_EQ(entry, nullptr);
        return;
    }
    ASSERT_NE(entry, nullptr);
    VantaroLive* live = entry();
    if (c.answer == Answer::NULL_LIVE) {
        EXPECT_EQ(live, nullptr);
        return;
    }
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(entry(), live);  // one object per library
    QueryApi* query = live->get_query_api();
    if (c.answer == Answer::NULL_QUERY_API) {
        EXPECT_EQ(query, nullptr);
        return;
    }
    ASSERT_NE(query, nullptr);
    const bool selected = query->select_instance(renderer);
    if (c.answer == Answer::SELECT_FALSE) {
        EXPECT_FALSE(selected);
        return;
    }
    ASSERT_TRUE(selected);
    const char* scene = query->scene_xml();
    if (c.answer == Answer::NULL_SCENE) {
        EXPECT_EQ(scene, nullptr);
        return;
    }
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(std::string(scene), read_file(scene_path(root_, renderer)));
    EXPECT_EQ(model_set_depth(scene, "Shirt"), c.garment_depth) << std::string(scene).substr(0, 400);
    if (behaviour.rfind("scene-file:", 0) == 0) {
        EXPECT_EQ(std::string(scene), scene_file_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StandinLiveLibraryBehaviourTest,
    ::testing::Values(LibraryCase{"confirm", "confirm", Answer::SCENE, 2},
                      LibraryCase{"never", "never", Answer::SCENE, -1},
                      LibraryCase{"confirm_after_not_yet", "confirm-after:600000", Answer::SCENE, -1},
                      LibraryCase{"scene_file", "scene-file:{file}", Answer::SCENE, 3},
                      LibraryCase{"large_scene", "large-scene:1:3", Answer::SCENE, 3},
                      LibraryCase{"select_false", "select-false", Answer::SELECT_FALSE, -1},
                      LibraryCase{"null_scene", "null-scene", Answer::NULL_SCENE, -1},
                      LibraryCase{"null_query_api", "null-query-api", Answer::NULL_QUERY_API, -1},
                      LibraryCase{"null_entry", "null-entry", Answer::NULL_LIVE, -1},
                      LibraryCase{"no_entry_symbol", "no-entry-symbol", Answer::NO_ENTRY_SYMBOL, -1}),
    CaseName());

TEST_F(StandinLiveLibraryTest, ConfirmAfterShowsTheGarmentOnceTheDelayHasPassed) {
    const pid_t renderer = running_renderer("confirm-after:100");
    LoadedLibrary library(library_path(root_, "9"));
    QueryApi* query = library.query_api();
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(eventually([&] {
        const char* scene = query->select_instance(renderer) ? query->scene_xml() : nullptr;
        return scene != nullptr && model_set_depth(scene, "Shirt") == 2;
    }));
}

TEST_F(StandinLiveLibraryTest, ReachesOnlyRunningRenderersWithAPublishedScene) {
    const pid_t renderer = running_renderer("confirm");
    LoadedLibrary library(library_path(root_, "9"));
    QueryApi* query = library.query_api();
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->select_instance(renderer));

    // A running process without a scene, and no process at all.
    EXPECT_FALSE(query->select_instance(getpid()));
    EXPECT_EQ(query->scene_xml(), nullptr);
    EXPECT_FALSE(query->select_instance(0));
    EXPECT_FALSE(query->select_instance(-1));
    EXPECT_FALSE(query->select_instance(std::int64_t{1} << 40));

    // A scene left behind by a process that has ended.
    const ProgramOutput ended_process = run_shell("echo $$");
    const pid_t gone = static_cast<pid_t>(std::stol(ended_process.output));
    write_file(scene_path(root_, gone), "<scene><model name=\"Shirt\"/></scene>");
    EXPECT_FALSE(query->select_instance(gone));

    // The renderer itself, once it has stopped.
    kill(renderer, SIGTERM);
    ASSERT_TRUE(ended(renderer));
    EXPECT_FALSE(query->select_instance(renderer));
}

// The library keeps the scene it read last and reads the file again only
// when another one has been renamed into place, as the stand-in renderer
// publishes: texts of the same size, too, and the text it gave stays
// readable until the next scene_xml call, across a select.
TEST_F(StandinLiveLibraryTest, ReadsTheSceneAgainWhenAnotherIsPublished) {
    const pid_t renderer = running_renderer("confirm");
    LoadedLibrary library(library_path(root_, "9"));
    QueryApi* query = library.query_api();
    ASSERT_NE(query, nullptr);
    const std::string path = scene_path(root_, renderer);
    ASSERT_TRUE(query->select_instance(renderer));
    ASSERT_NE(query->scene_xml(), nullptr);
    for (const std::string text : {"<scene><model name=\"Coat\"/></scene>", "<scene><model name=\"Cape\"/></scene>",
                                   "<scene><model name=\"Coat\"/></scene>", "<scene/>"}) {
        write_file(path + ".next", text);
        ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0);
        ASSERT_TRUE(query->select_instance(renderer));
        const char* scene = query->scene_xml();
        ASSERT_NE(scene, nullptr);
        EXPECT_EQ(std::string(scene), text);
        ASSERT_TRUE(query->select_instance(renderer));
        EXPECT_EQ(std::string(scene), text);
        EXPECT_EQ(std::string(query->scene_xml()), text);
    }
    // Gone: no scene, and none kept.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(query->scene_xml(), nullptr);
}

TEST_F(StandinLiveLibraryTest, FindsTheScenesWhenLoadedThroughARelativePath) {
    const pid_t renderer = running_renderer("confirm");
    ASSERT_EQ(chdir(program_folder(root_, "9").c_str()), 0);
    LoadedLibrary library("./zelvantarolive6.so");
    ASSERT_TRUE(library.opened()) << dlerror();
    QueryApi* query = library.query_api();
    ASSERT_NE(query, nullptr);
    ASSERT_TRUE(query->select_instance(renderer));
    const char* scene = query->scene_xml();
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(model_set_depth(scene, "Shirt"), 2);
}

TEST_F(StandinLiveLibraryTest, TheBehaviourOfTheLibrarysOwnBundleCounts) {
    // The renderer runs from plain 9; the library is loaded from floating
    // 11, whose behaviour hides every scene.
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9", "--floating", "11", "--behaviour", "11_floating=select-false"})
                  .exit_status,
              0);
    const pid_t renderer = started_with_scene("Shirt");
    LoadedLibrary floating(library_path(root_, "11_floating"));
    LoadedLibrary plain(library_path(root_, "9"));
    QueryApi* floating_query = floating.query_api();
    QueryApi* plain_query = plain.query_api();
    ASSERT_NE(floating_query, nullptr);
    ASSERT_NE(plain_query, nullptr);
    EXPECT_NE(floating_query, plain_query);
    EXPECT_FALSE(floating_query->select_instance(renderer));
    EXPECT_TRUE(plain_query->select_instance(renderer));
}

// Import jobs poll from threads of their own, at the same time: each thread
// keeps its own selection and its own scene text.
TEST_F(StandinLiveLibraryTest, ThreadsPollingAtOnceEachSeeTheirOwnRenderersScene) {
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0);
    const std::vector<std::string> garments = {"Shirt", "Trousers", "Coat", "Skirt"};
    std::vector<pid_t> renderers;
    for (const auto& garment : garments) renderers.push_back(started_with_scene(garment));
    LoadedLibrary library(library_path(root_, "9"));
    QueryApi* query = library.query_api();
    ASSERT_NE(query, nullptr);

    std::atomic<int> wrong_answers{0};
    std::vector<std::thread> pollers;
    for (int thread = 0; thread < 8; ++thread) {
        pollers.emplace_back([&, thread] {
            for (int poll = 0; poll < 50; ++poll) {
                const std::size_t which = static_cast<std::size_t>(thread + poll) % garments.size();
                const char* scene = query->select_instance(renderers[which]) ? query->scene_xml() : nullptr;
                if (scene == nullptr) {
                    ++wrong_answers;
                    continue;
                }
                const std::string copy = scene;
                std::this_thread::yield();
                // Unchanged by the other threads' calls in between.
                if (copy != scene || model_set_depth(copy, garments[which]) != 2) ++wrong_answers;
            }
        });
    }
    for (auto& poller : pollers) poller.join();
    EXPECT_EQ(wrong_answers.load(), 0);
}

}  // namespace
}  // namespace standin_test
