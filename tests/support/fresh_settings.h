// A settings object built afresh, the way PluginSettings::instance() builds
// the process-wide one, for tests that change HOME or the renderer
// installation between cases.
#pragma once

#include <memory>

#include "settings/plugin_settings.h"

struct FreshPluginSettings {
    static PluginSettings build() { return PluginSettings(); }
    static std::unique_ptr<PluginSettings> on_heap() { return std::unique_ptr<PluginSettings>(new PluginSettings()); }
};

inline PluginSettings fresh_plugin_settings() { return FreshPluginSettings::build(); }
