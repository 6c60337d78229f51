// The plug-in's entry: the host-version gate, the registration of the menu
// commands and their one callback object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "shell/host_api.h"

// The one callback object of both menu commands: callback id 0 renders the
// open garment, 1 opens the settings window.
class TessivaMenu : public TzApiCallbackBase {
public:
    ~TessivaMenu() override {}
    // 0: the result of render_export; 1: opens the settings window, 0;
    // any other id: nothing, 1.
    int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) override;
};

extern TessivaMenu menu_callback;

// The menu commands' callback ids.
constexpr std::int64_t MENU_RENDER_CALLBACK_ID = 0;
constexpr std::int64_t MENU_SETTINGS_CALLBACK_ID = 1;

// Lowest and highest host version (both included) per build key.
using HostVersionRange = std::pair<float, float>;
std::map<std::string, HostVersionRange> host_version_ranges();

// The key of this build in host_version_ranges.
extern const char* const plugin_build_key;

// Host version when the host text holds none.
constexpr float DEFAULT_HOST_VERSION = 8.0f;

// The host version read from the host-application text: the number that
// starts ten characters after the first "version", cut after the first
// digit behind the next '.'. Read the same under every locale.
// DEFAULT_HOST_VERSION when there is no key or no number.
float host_version_from_text(const std::string& host_text);

// true when the host's version lies within this build's range.
bool check_host_version();
