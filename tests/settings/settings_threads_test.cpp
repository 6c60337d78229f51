// Concurrent first calls of PluginSettings::instance() build one object and
// all see it complete; reads and saves hand their texts to the thread that
// runs TinyXML and back.
#include "settings/plugin_settings.h"
#include "tests/support/fresh_settings.h"

#include <atomic>
#include <thread>
#include <vector>

#include "settings/durable_file.h"
#include "tests/settings/settings_test_support.h"

namespace {

using namespace settings_test;

class SettingsInstance : public SandboxTest {};

TEST_F(SettingsInstance, ConcurrentFirstCallsShareOneCompleteObject) {
    install_renderer_with_textures_default("/Users/a/Docs");
    std::atomic<bool> go{false};
    std::vector<const PluginSettings*> seen(8, nullptr);
    std::vector<std::string> folders(seen.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &PluginSettings::instance();
            folders[i] = seen[i]->default_textures_folder();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(folders[i], "/Users/a/Docs/Tessiva");
    }
}

// Each read and save parses on a thread of its own: what it found and what
// it wrote must reach the caller, and the next call must see the file.
TEST_F(SettingsInstance, ReadsAndSavesSeeEachOtherAcrossTheirThreads) {
    const PluginSettings settings = fresh_plugin_settings();
    for (int round = 0; round < 3; ++round) {
        const std::string folder = "/Users/a/Out" + std::to_string(round);
        settings.save_values(round % 2 == 0 ? "true" : "false", folder);
        EXPECT_EQ(settings.textures_folder(), folder);
        EXPECT_EQ(settings.include_avatar(), round % 2 == 0 ? "true" : "false");
    }
}

// Saves in quick succession leave their flushes to disk running on threads
// of their own, each after the one before: every save reads back at once,
// and the last one's file is there once they are done.
TEST_F(SettingsInstance, SavesReadBackWhileTheirFlushesRunInTheBackground) {
    const PluginSettings settings = fresh_plugin_settings();
    for (int round = 0; round < 20; ++round) {
        const std::string folder = "/Users/a/Quick" + std::to_string(round);
        settings.save_values(round % 2 == 0 ? "true" : "false", folder);
        EXPECT_EQ(settings.textures_folder(), folder);
    }
    wait_for_saves_on_disk();
    EXPECT_EQ(settings.textures_folder(), "/Users/a/Quick19");
    EXPECT_EQ(settings.include_avatar(), "false");
}

}  // namespace
