// Scenes searched on a thread with the 512 KiB stack that macOS gives
// secondary threads.
#include <pthread.h>

#include <string>

#include <gtest/gtest.h>

#include "renderer/import_confirmation.h"

namespace {

struct SearchRequest {
    std::string scene;
    bool found = false;
};

void* search_scene(void* argument) {
    auto* request = static_cast<SearchRequest*>(argument);
    request->found = scene_holds_garment(request->scene, "Coat");
    return nullptr;
}

bool search_on_small_stack(const std::string& scene) {
    SearchRequest request{scene};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attributes, search_scene, &request), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return request.found;
}

std::string scene_nested(int depth) {
    std::string scene = "<scene><models><set modelset=\"active\" name=\"Coat\"/></models>";
    for (int level = 2; level < depth; ++level) scene += "<group>";
    for (int level = 2; level < depth; ++level) scene += "</group>";
    return scene + "</scene>";
}

TEST(DeepScene, HundredThousandLevelsHoldNoElement) { EXPECT_FALSE(search_on_small_stack(scene_nested(100000))); }

TEST(DeepScene, SceneAtTheBoundIsSearched) {
    EXPECT_TRUE(search_on_small_stack(scene_nested(max_scene_nesting_depth)));
}

}  // namespace
