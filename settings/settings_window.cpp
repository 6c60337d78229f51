#include "settings/settings_window.h"

#include <string>

#include "settings/plugin_settings.h"

TessivaSettings settings_callback;

namespace {

const std::int64_t VALUES_REQUEST = 0;
const std::int64_t PAGE_ANSWER = 1;

std::string window_options_text() {
    std::string options = "{";
    const char* const members[] = {"allow_resize", "enable_maximize", "enable_minimize"};
    for (const char* member : members) {
        if (options.size() > 1) options += ",";
        options += std::string("\"") + member + "\": false";
    }
    return options + "}";
}

}  // namespace

void TessivaSettings::set_window_id(TzApiWindowId window_id) { window_id_ = window_id; }

TzApiWindowId TessivaSettings::window_id() const { return window_id_; }

int TessivaSettings::run(TzApiGarmentId, std::int64_t callback_id, const char* data) {
    const PluginSettings& settings = PluginSettings::instance();
    if (callback_id == VALUES_REQUEST) {
        const std::string values = settings.include_avatar() + ":" + settings.textures_folder();
        TzApiWndHTMLMessageSend(window_id_, values.c_str());
        return 0;
    }
    if (callback_id != PAGE_ANSWER) return 0;

    const std::string answer = data;
    if (answer.empty()) {
        TzApiWndHTMLClose(window_id_);
        return 0;
    }
    std::string include_avatar = answer;
    std::string textures_folder = answer;
    const std::string::size_type colon = answer.find(':');
    if (colon != std::string::npos) {
        include_avatar = answer.substr(0, colon);
        textures_folder = answer.substr(colon + 1);
    }
    if (!settings.is_existing_folder(textures_folder) && textures_folder != settings.default_textures_folder()) {
        int ignored_answer = 0;
        TzApiWndMessageBox("Textures directory must be an exisiting directory", TZAPI_MESSAGE_BOX_OK, &ignored_answer);
        return 1;
    }
    settings.save_values(include_avatar, textures_folder);
    TzApiWndHTMLClose(window_id_);
    return 0;
}

int open_settings_window() {
    const std::string options = window_options_text();
    TzApiWindowId window_id = 0;
    TzApiWndHTMLCreateUrl("/settings.html", "Vantaro Settings", options.c_str(), TzApiIntPair{660, 80},
                          TzApiIntPair{500, 200}, &window_id);
    settings_callback.set_window_id(window_id);
    TzApiWndHTMLEventRegister(window_id, TZAPI_HTML_EVENT_PAGE_READY, &settings_callback, VALUES_REQUEST);
    TzApiWndHTMLEventRegister(window_id, TZAPI_HTML_EVENT_PAGE_MESSAGE, &settings_callback, PAGE_ANSWER);
    return 0;
}
