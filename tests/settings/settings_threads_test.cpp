// Concurrent first calls of PluginSettings::instance() build one object and
// all see it complete.
#include "settings/plugin_settings.h"

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
