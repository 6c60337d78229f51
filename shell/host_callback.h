// What the host calls back: the callback ids that the plug-in registers, and
// the one guard around every callback body. A callback runs inside the host's
// event loop, so nothing may escape from it into the host.
#pragma once

#include <cstdint>
#include <string>

// Menu commands (menu_callback).
constexpr std::int64_t MENU_RENDER_CALLBACK_ID = 0;
constexpr std::int64_t MENU_SETTINGS_CALLBACK_ID = 1;
// Settings window events (settings_callback): the page asks for its values;
// the page sends its answer.
constexpr std::int64_t SETTINGS_VALUES_REQUEST_CALLBACK_ID = 0;
constexpr std::int64_t SETTINGS_PAGE_ANSWER_CALLBACK_ID = 1;
// The update-session request that carries an import job's failure
// (import_error_handler).
constexpr std::int64_t IMPORT_FAILURE_CALLBACK_ID = 1;

// Runs body with the host's data text (a null pointer reads as empty) and
// returns its result; failure_result when anything is thrown.
template <typename Body>
int guarded_host_callback(int failure_result, const char* data, Body&& body) noexcept {
    try {
        const std::string text = data != nullptr ? data : "";
        return body(text);
    } catch (...) {
        return failure_result;
    }
}
