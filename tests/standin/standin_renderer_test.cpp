// The stand-in renderer executable: which scene it publishes for the garment
// that the exported placeholder names, per behaviour, the descriptors and
// signal state it says it inherited, and that it ends (and takes its files away) when its starter
// ends, after its lifetime and when told to stop.
#include <map>

#include <nlohmann/json.hpp>

#include "tests/standin/standin_test_support.h"

namespace standin_test {
namespace {

class StandinRendererTest : public RendererFixture {
protected:
    void SetUp() override {
        RendererFixture::SetUp();
        ASSERT_FALSE(folder_.path().empty());
    }

    // Lays out plain 9 with the behaviour and starts its renderer on a
    // placeholder for the garment; returns the renderer's pid.
    pid_t start(const std::string& behaviour, const std::string& garment = "Shirt",
                const std::string& lifetime_ms = "120000") {
        const ProgramOutput made = make_sandbox(root_, {"--plain", "9", "--behaviour", "9=" + behaviour});
        EXPECT_EQ(made.exit_status, 0) << made.output;
        write_placeholder(placeholder_, garment);
        return start_renderer(executable_path(root_, "9"), placeholder_, lifetime_ms);
    }

    // The first scene the renderer publishes.
    std::string published_scene(pid_t renderer) {
        const std::string path = scene_path(root_, renderer);
        EXPECT_TRUE(eventually([&] { return exists(path); })) << path;
        return read_file(path);
    }

    std::string descriptors_path(pid_t renderer) const {
        return root_ + "/Library/Caches/VantaroStandIn/scenes/" + std::to_string(renderer) + ".descriptors.json";
    }

    std::string signals_path(pid_t renderer) const {
        return root_ + "/Library/Caches/VantaroStandIn/scenes/" + std::to_string(renderer) + ".signals.json";
    }

    TemporaryFolder folder_;
    const std::string root_ = folder_.path() + "/root";
    const std::string placeholder_ = root_ + "/home/Shirt.fbx";
};

TEST_F(StandinRendererTest, PublishesTheGarmentsActiveModelSetForItsOwnProcess) {
    const pid_t renderer = start("confirm");
    ASSERT_GT(renderer, 0);
    const std::string scene = published_scene(renderer);
    EXPECT_EQ(model_set_depth(scene, "Shirt"), 2);
    EXPECT_EQ(model_set_depth(scene, "shirt"), -1);
    EXPECT_NE(scene.find("process=\"" + std::to_string(renderer) + "\""), std::string::npos);
    // Published by rename: nothing but the scene and the lists of
    // descriptors and signals is left in the folder.
    ASSERT_TRUE(eventually([&] { return exists(descriptors_path(renderer)) && exists(signals_path(renderer)); }));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + "/Library/Caches/VantaroStandIn/scenes")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::to_string(renderer) + ".descriptors.json",
                                               std::to_string(renderer) + ".signals.json",
                                               std::to_string(renderer) + ".xml"}));
}

TEST_F(StandinRendererTest, ListsTheDescriptorsItInheritedBesideItsSceneUntilItEnds) {
    // A descriptor of the starter's own that is not close-on-exec.
    const std::string leaked = folder_.path() + "/leaked.txt";
    const int descriptor = open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 0);
    const pid_t renderer = start("confirm");
    close(descriptor);
    ASSERT_GT(renderer, 0);
    const std::string path = descriptors_path(renderer);
    ASSERT_TRUE(eventually([&] { return exists(path); })) << path;
    const auto listed = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(listed["process"], renderer);
    std::map<int, std::string> targets;
    for (const auto& entry : listed["descriptors"]) targets[entry["fd"]] = entry["target"];
    EXPECT_EQ(targets.size(), listed["descriptors"].size());
    for (const int standard : {0, 1, 2}) EXPECT_EQ(targets.count(standard), 1u) << standard;
    EXPECT_EQ(targets[descriptor], leaked);
    // Not the descriptor that it read the list with.
    for (const auto& [number, target] : targets) {
        EXPECT_NE(target, "/proc/" + std::to_string(renderer) + "/fd") << number;
    }

    kill(renderer, SIGTERM);
    ASSERT_TRUE(ended(renderer));
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(scene_path(root_, renderer)));
}

// The signal state it was started with: the starter's mask and the signals
// it ignored pass through the start (posix_spawn without attributes).
TEST_F(StandinRendererTest, ListsTheSignalStateItStartedWithUntilItEnds) {
    pid_t renderer = -1;
    {
        const test_programs::ScopedSignalState starters_signals({SIGUSR1, SIGWINCH}, {SIGUSR2});
        ASSERT_TRUE(starters_signals.set());
        renderer = start("confirm");
    }
    ASSERT_GT(renderer, 0);

    const std::string path = signals_path(renderer);
    ASSERT_TRUE(eventually([&] { return exists(path); })) << path;
    const auto listed = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(listed["process"], renderer);
    // Besides whatever the test itself was started with.
    const auto has = [&](const char* list, const char* name) {
        const auto& names = listed[list];
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has("blocked", "USR1") && has("blocked", "WINCH")) << listed.dump();
    EXPECT_TRUE(has("ignored", "USR2")) << listed.dump();
    EXPECT_FALSE(has("blocked", "TERM") || has("blocked", "USR2") || has("ignored", "USR1")) << listed.dump();

    // Its own handlers came after the record; a blocked SIGTERM would not
    // reach them, this one does.
    kill(renderer, SIGTERM);
    ASSERT_TRUE(ended(renderer));
    EXPECT_FALSE(exists(path));
}

TEST_F(StandinRendererTest, GarmentNamesWithXmlCharactersComeBackByteForByte) {
    const std::string garment = "Coat \"A&B\" <v2> 'x' \xc3\xa9";
    const std::string scene = published_scene(start("confirm", garment));
    EXPECT_EQ(model_set_depth(scene, garment), 2);
}

TEST_F(StandinRendererTest, EachRendererPublishesItsOwnGarment) {
    const pid_t first = start("confirm", "Shirt");
    write_placeholder(root_ + "/home/Trousers.fbx", "Trousers");
    const pid_t second = start_renderer(executable_path(root_, "9"), root_ + "/home/Trousers.fbx");
    const std::string first_scene = published_scene(first);
    const std::string second_scene = published_scene(second);
    EXPECT_EQ(model_set_depth(first_scene, "Shirt"), 2);
    EXPECT_EQ(model_set_depth(first_scene, "Trousers"), -1);
    EXPECT_EQ(model_set_depth(second_scene, "Trousers"), 2);
    EXPECT_EQ(model_set_depth(second_scene, "Shirt"), -1);
}

struct FailedImportCase {
    std::string name;
    std::string placeholder_text;  // empty: no file at all
};

class StandinRendererFailedImportTest : public StandinRendererTest,
                                        public ::testing::WithParamInterface<FailedImportCase> {};

// A renderer that cannot import the file still runs, with a scene that holds
// no model set at all.
TEST_P(StandinRendererFailedImportTest, PublishesASceneWithoutAnyModelSet) {
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0);
    if (!GetParam().placeholder_text.empty()) write_file(placeholder_, GetParam().placeholder_text);
    const pid_t renderer = start_renderer(executable_path(root_, "9"), placeholder_);
    const std::string scene = published_scene(renderer);
    TiXmlDocument document;
    document.Parse(scene.c_str());
    ASSERT_NE(document.FirstChildElement("scene"), nullptr) << scene;
    EXPECT_FALSE(any_element_named(scene)) << scene;
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, StandinRendererFailedImportTest,
    ::testing::Values(FailedImportCase{"missing_file", ""}, FailedImportCase{"not_json", "FBX binary \x01\x02"},
                      FailedImportCase{"other_format", "{\"format\":\"fbx\",\"garment\":\"Shirt\"}"},
                      FailedImportCase{"garment_not_text", "{\"format\":\"tessiva-standin-export\",\"garment\":7}"}),
    CaseName());

TEST_F(StandinRendererTest, NeverPublishesASceneWithoutTheGarment) {
    const std::string scene = published_scene(start("never"));
    ASSERT_NE(scene.find("<scene"), std::string::npos);
    EXPECT_FALSE(any_element_named(scene));
}

TEST_F(StandinRendererTest, ConfirmAfterPublishesTheGarmentOnlyLater) {
    const pid_t waiting = start("confirm-after:600000");
    EXPECT_FALSE(any_element_named(published_scene(waiting)));

    ASSERT_EQ(make_sandbox(root_, {"--behaviour", "9=confirm-after:50"}).exit_status, 0);
    const pid_t soon = start_renderer(executable_path(root_, "9"), placeholder_);
    const std::string path = scene_path(root_, soon);
    EXPECT_TRUE(eventually([&] { return model_set_depth(read_file(path), "Shirt") == 2; }));
}

TEST_F(StandinRendererTest, ConfirmThenExitConfirmsAndEndsByItselfLater) {
    const pid_t renderer = start("confirm-then-exit:300");
    EXPECT_EQ(model_set_depth(published_scene(renderer), "Shirt"), 2);
    // Its lifetime is two minutes and its starter is still there.
    ASSERT_TRUE(ended(renderer));
    EXPECT_EQ(last_status_, 0);
    EXPECT_FALSE(exists(scene_path(root_, renderer)));
    EXPECT_FALSE(exists(signals_path(renderer)));
}

TEST_F(StandinRendererTest, SceneFilePublishesTheFilesBytesWhateverTheGarment) {
    const std::string source = folder_.path() + "/scene.xml";
    const std::string bytes = "<scene>\n  <a><b><c><model modelset=\"active\" name=\"Deep\"/></c></b></a>\n</scene>\n";
    write_file(source, bytes);
    EXPECT_EQ(published_scene(start("scene-file:" + source, "Shirt")), bytes);
}

struct LargeSceneCase {
    std::string name;
    std::string arguments;  // MB:DEPTH
    std::size_t at_least_bytes;
    int depth;
};

class StandinRendererLargeSceneTest : public StandinRendererTest,
                                      public ::testing::WithParamInterface<LargeSceneCase> {};

TEST_P(StandinRendererLargeSceneTest, PutsTheGarmentAtTheDepthAfterTheFiller) {
    const LargeSceneCase& c = GetParam();
    const std::string scene = published_scene(start("large-scene:" + c.arguments));
    EXPECT_GE(scene.size(), c.at_least_bytes);
    EXPECT_LT(scene.size(), c.at_least_bytes + 64 * 1024 + 64 * static_cast<std::size_t>(c.depth));
    EXPECT_EQ(model_set_depth(scene, "Shirt", c.depth + 1), c.depth);
    // At the end: nothing but closing tags after the garment's element.
    const auto garment = scene.rfind("name=\"Shirt\"");
    ASSERT_NE(garment, std::string::npos);
    EXPECT_EQ(scene.find("<", scene.find('>', garment)), scene.find("</", scene.find('>', garment)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StandinRendererLargeSceneTest,
                         ::testing::Values(LargeSceneCase{"two_mb_depth_3", "2:3", 2u << 20, 3},
                                           LargeSceneCase{"half_mb_depth_1", "0.5:1", 1u << 19, 1},
                                           LargeSceneCase{"root_itself", "0:0", 0, 0},
                                           LargeSceneCase{"depth_40", "1:40", 1u << 20, 40}),
                         CaseName());

// Each second another revision, every one of them differing from the one
// before in its first bytes; the garment's model set is active from the
// asked step on, at the end of chains 250 levels deep.
TEST_F(StandinRendererTest, ChangingSceneTurnsActiveAfterItsSteps) {
    const pid_t renderer = start("changing-scene:0.1:2");
    const std::string first = published_scene(renderer);
    EXPECT_NE(first.find("revision=\"0\""), std::string::npos);
    EXPECT_NE(first.find("<model modelset=\"loading\" name=\"Shirt\"/>"), std::string::npos);
    EXPECT_EQ(model_set_depth(first, "Shirt", 300), -1);
    EXPECT_GE(first.size(), 100u << 10);
    std::string chain;
    for (int level = 0; level < 249; ++level) chain += "<node>";
    EXPECT_NE(first.find(chain + "</node>"), std::string::npos);
    std::string last;
    ASSERT_TRUE(eventually([&] {
        last = read_file(scene_path(root_, renderer));
        return last.find("revision=\"2\"") != std::string::npos;
    }));
    EXPECT_EQ(model_set_depth(last, "Shirt", 300), 1);
}

TEST_F(StandinRendererTest, LargeSceneNestsAsDeepAsAsked) {
    // Too deep to hand to a recursive parser: the nesting is counted instead.
    const std::string scene = published_scene(start("large-scene:0:50000"));
    int depth = -1, deepest = 0;  // the root is depth 0
    for (std::size_t at = scene.find('<'); at != std::string::npos; at = scene.find('<', at + 1)) {
        if (scene.compare(at, 2, "<?") == 0) continue;
        if (scene.compare(at, 2, "</") == 0) {
            --depth;
            continue;
        }
        ++depth;
        const std::size_t end = scene.find('>', at);
        if (scene.compare(at, end - at, "<model modelset=\"active\" name=\"Shirt\"/") == 0) deepest = depth;
        if (scene[end - 1] == '/') --depth;
    }
    EXPECT_EQ(deepest, 50000);
    EXPECT_EQ(depth, -1);  // balanced
}

TEST_F(StandinRendererTest, ExitsAtOnceWithoutPublishing) {
    const pid_t renderer = start("exits-at-once");
    ASSERT_TRUE(ended(renderer));
    EXPECT_EQ(last_status_, 0);
    EXPECT_FALSE(exists(scene_path(root_, renderer)));
    EXPECT_FALSE(exists(descriptors_path(renderer)));
}

TEST_F(StandinRendererTest, EndsAfterItsLifetimeAndRemovesItsScene) {
    const pid_t renderer = start("confirm", "Shirt", "300");
    const std::string path = scene_path(root_, renderer);
    ASSERT_TRUE(ended(renderer));  // the test, its starter, is still there
    EXPECT_EQ(last_status_, 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(StandinRendererTest, EndsWhenToldToStopAndRemovesItsScene) {
    const pid_t renderer = start("confirm");
    const std::string path = scene_path(root_, renderer);
    ASSERT_TRUE(eventually([&] { return exists(path); }));
    kill(renderer, SIGTERM);
    ASSERT_TRUE(ended(renderer));
    EXPECT_EQ(last_status_, 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(StandinRendererTest, EndsWhenTheProcessThatStartedItEnds) {
    ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0);
    write_placeholder(placeholder_, "Shirt");
    const pid_t renderer = start_renderer_through_starter(executable_path(root_, "9"), placeholder_);
    ASSERT_GT(renderer, 0);
    const std::string path = scene_path(root_, renderer);
    ASSERT_TRUE(eventually([&] { return exists(path); }));
    // Still running while its starter lives (its lifetime is two minutes).
    EXPECT_EQ(kill(renderer, 0), 0);
    end_starter();
    ASSERT_TRUE(ended(renderer));
    EXPECT_FALSE(exists(path));
}

TEST_F(StandinRendererTest, InsideTheSandboxPublishesUnderTheRootsLibrary) {
    ASSERT_EQ(make_sandbox(root_, {"--floating", "11"}).exit_status, 0);
    write_placeholder(placeholder_, "Shirt");
    const ProgramOutput inside = sandbox_run(
        root_,
        "/Applications/Vantaro11_floating.app/Contents/MacOS/vantaro_floating -import \"$HOME/Shirt.fbx\" >/dev/null "
        "2>&1 & "
        "renderer=$!; while [ ! -f /Library/Caches/VantaroStandIn/scenes/$renderer.xml ]; do sleep 0.01; done; "
        "cp /Library/Caches/VantaroStandIn/scenes/$renderer.xml \"$HOME/seen.xml\"; echo $renderer",
        {"VANTARO_STANDIN_LIFETIME_MS=20000"});
    ASSERT_EQ(inside.exit_status, 0) << inside.output;
    EXPECT_EQ(model_set_depth(read_file(root_ + "/home/seen.xml"), "Shirt"), 2);
    // The shell inside has ended, so the renderer ends and removes its scene.
    const std::string path = scene_path(root_, static_cast<pid_t>(std::stol(inside.output)));
    EXPECT_TRUE(eventually([&] { return !exists(path); })) << path;
}

}  // namespace
}  // namespace standin_test
