// The one guard around every callback body: a callback runs inside the
// host's event loop, so nothing may escape from it into the host.
#pragma once

#include <cstdint>
#include <string>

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
