#include "shell/plugin_entry.h"

#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include "settings/plugin_settings.h"
#include "shell/host_callback.h"
#include "shell/host_string.h"

TessivaMenu menu_callback;

const char* const plugin_build_key = "2019_1";

std::map<std::string, HostVersionRange> host_version_ranges() {
    return {
        {"8_0", {FLT_MIN, 8.0f}},
        {"2019_1", {9.1f, FLT_MAX}},
    };
}

namespace {

// Decimal numbers in the host text use '.' whatever locale the host runs
// under, so they are read with the "C" locale's rules.
locale_t classic_numeric_locale() {
    static const locale_t classic = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return classic;
}

std::string host_application_text() {
    const HostString host_text;
    TzApiHostApplicationGet(host_text.handle());
    return host_text.text();
}

}  // namespace

float host_version_from_text(const std::string& host_text) {
    const std::string key = "version";
    // The key, then the three characters between it and the value (a
    // closing quote, a colon and an opening quote in the host's JSON).
    const std::size_t value_offset = key.size() + 3;

    const std::size_t key_start = host_text.find(key);
    if (key_start == std::string::npos) return DEFAULT_HOST_VERSION;
    const std::size_t value_start = key_start + value_offset;
    if (value_start >= host_text.size()) return DEFAULT_HOST_VERSION;

    // Only one digit after the first '.' counts: 2019.10.3 reads as 2019.1.
    std::size_t cut_end = host_text.size();
    const std::size_t dot = host_text.find('.', value_start);
    if (dot != std::string::npos) cut_end = std::min(dot + 2, host_text.size());
    const std::string cut = host_text.substr(value_start, cut_end - value_start);

    const locale_t classic = classic_numeric_locale();
    if (classic == static_cast<locale_t>(nullptr)) return DEFAULT_HOST_VERSION;
    char* number_end = nullptr;
    const float version = strtof_l(cut.c_str(), &number_end, classic);
    // No number there, or "nan", which is no version either.
    if (number_end == cut.c_str() || std::isnan(version)) return DEFAULT_HOST_VERSION;
    return version;
}

bool check_host_version() {
    const float version = host_version_from_text(host_application_text());
    const std::map<std::string, HostVersionRange> ranges = host_version_ranges();
    const HostVersionRange& range = ranges.at(plugin_build_key);
    return !(range.first > version || version > range.second);
}

extern "C" __attribute__((visibility("default"))) int TzApiPluginInit() {
    // Nothing may escape into the host; a failure before the registration
    // leaves the plug-in inactive.
    try {
        if (!check_host_version()) return 0;
        PluginSettings& settings = PluginSettings::instance();
        {
            const std::string identifier = settings.identifier();
            TzApiIdentifierSet(identifier.c_str());
        }
        TzApiPluginNameSet("Vantaro");
        TzApiMenuFunctionAdd("Render to Vantaro", &menu_callback, MENU_RENDER_CALLBACK_ID);
        TzApiMenuFunctionAdd("Settings", &menu_callback, MENU_SETTINGS_CALLBACK_ID);
        TzApiMenuFunctionReloadAdd();
        return 1;
    } catch (...) {
        return 0;
    }
}
