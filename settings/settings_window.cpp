/*
 * Shows the host's HTML settings page and handles its two events through the one global object
 * settings_callback. Opening the window stores its id in that object and registers the events;
 * when the page is ready it is sent the stored values, and its answer is checked, saved and
 * followed by closing the window. Both directions use a single text, the avatar value and the
 * folder joined by a colon.
 */
#include "settings/settings_window.h"

#include <string>

#include "settings/plugin_settings.h"
#include "shell/host_callback.h"

TessivaSettings settings_callback;

namespace {

std::string window_options_text() {
    std::string options = "{";
    const char* const members[] = {"allow_resize", "enable_maximize", "enable_minimize"};
    for (const char* member : members) {
        // The size is still 1, just the opening brace, for the first member, so a comma goes only
        // between members: {"allow_resize": false,"enable_maximize": false,"enable_minimize":
        // false}.
        if (options.size() > 1) options += ",";
        options += std::string("\"") + member + "\": false";
    }
    return options + "}";
}

}  // namespace

void TessivaSettings::set_window_id(TzApiWindowId window_id) { window_id_ = window_id; }

TzApiWindowId TessivaSettings::window_id() const { return window_id_; }

int TessivaSettings::run(TzApiGarmentId, std::int64_t callback_id, const char* data) {
    return guarded_host_callback(0, data, [&](const std::string& answer) { return handle_event(callback_id, answer); });
}

int TessivaSettings::handle_event(std::int64_t callback_id, const std::string& answer) {
    const PluginSettings& settings = PluginSettings::instance();
    if (callback_id == SETTINGS_VALUES_REQUEST_CALLBACK_ID) {
        const std::string values = settings.include_avatar() + ":" + settings.textures_folder();
        TzApiWndHTMLMessageSend(window_id_, values.c_str());
        return 0;
    }
    if (callback_id != SETTINGS_PAGE_ANSWER_CALLBACK_ID) return 0;

    if (answer.empty()) {
        TzApiWndHTMLClose(window_id_);
        return 0;
    }
    // The split is at the first colon, so a folder may hold colons itself: "true:/a:b" gives
    // "true" and "/a:b". Without a colon the whole answer stands for both values.
    std::string include_avatar = answer;
    std::string textures_folder = answer;
    const std::string::size_type colon = answer.find(':');
    if (colon != std::string::npos) {
        include_avatar = answer.substr(0, colon);
        textures_folder = answer.substr(colon + 1);
    }
    // The default folder is accepted even while it does not exist. A rejected answer saves nothing
    // and leaves the window open for another try.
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
    // The id has to be stored before the events are registered, because handle_event addresses the
    // window through window_id_ alone.
    settings_callback.set_window_id(window_id);
    TzApiWndHTMLEventRegister(window_id, TZAPI_HTML_EVENT_PAGE_READY, &settings_callback,
                              SETTINGS_VALUES_REQUEST_CALLBACK_ID);
    TzApiWndHTMLEventRegister(window_id, TZAPI_HTML_EVENT_PAGE_MESSAGE, &settings_callback,
                              SETTINGS_PAGE_ANSWER_CALLBACK_ID);
    return 0;
}
