// The "Settings" window: an HTML page shown by the host, which shows and
// edits the two user settings.
#pragma once

#include <cstdint>
#include <string>

#include "shell/host_api.h"

class TessivaSettings : public TzApiCallbackBase {
public:
    ~TessivaSettings() override {}
    // Callback id 0: the page is ready, send it the values. Callback id 1:
    // the page's answer. Returns 1 for a rejected folder, otherwise 0.
    int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) override;
    void set_window_id(TzApiWindowId window_id);
    TzApiWindowId window_id() const;

private:
    int handle_event(std::int64_t callback_id, const std::string& answer);

    TzApiWindowId window_id_ = 0;
};

extern TessivaSettings settings_callback;

// The window's events: the page asks for its values; the page sends its
// answer.
constexpr std::int64_t SETTINGS_VALUES_REQUEST_CALLBACK_ID = 0;
constexpr std::int64_t SETTINGS_PAGE_ANSWER_CALLBACK_ID = 1;

// Opens the window and registers its two events; always 0.
int open_settings_window();
