// For any host text, the gate reads the version by the rule, written here
// plainly: the value starts ten characters after the first "version" and is
// cut one character after the next '.', then read as a decimal number in
// the "C" locale; 8.0 when there is no key, no value or no number (or not a
// number). The whole gate, through the host's string handle, accepts exactly
// the versions from 9.1 to the largest float.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devkit/host/host_standin.h"
#include "shell/plugin_entry.h"

namespace {

float version_by_the_rule(const std::string& host_text) {
    const std::size_t key = host_text.find("version");
    if (key == std::string::npos || key + 10 >= host_text.size()) return 8.0f;
    const std::size_t start = key + 10;
    const std::size_t dot = host_text.find('.', start);
    std::string cut = host_text.substr(start);
    if (dot != std::string::npos) cut = host_text.substr(start, dot + 2 - start);
    char* end = nullptr;
    const float version = std::strtof(cut.c_str(), &end);
    if (end == cut.c_str() || std::isnan(version)) return 8.0f;
    return version;
}

void fail(const char* what, const std::string& host_text, float got, float expected) {
    std::fprintf(stderr, "%s: %a (%g), the rule gives %a (%g) for a host text of %zu bytes\n", what,
                 static_cast<double>(got), static_cast<double>(got), static_cast<double>(expected),
                 static_cast<double>(expected), host_text.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const float expected = version_by_the_rule(text);
    const float got = host_version_from_text(text);
    if (std::memcmp(&got, &expected, sizeof got) != 0) fail("host_version_from_text", text, got, expected);

    // The host hands the text over as a C string: it ends at a NUL.
    host_standin::Settings settings;
    settings.host_text = text.substr(0, text.find('\0'));
    host_standin::reset(settings);
    const float version = version_by_the_rule(settings.host_text);
    const bool accepted = version >= 9.1f && version <= FLT_MAX;
    if (check_host_version() != accepted) fail("check_host_version", settings.host_text, version, version);
    if (host_standin::open_string_handles() != 0) fail("a string handle is left open", settings.host_text, 0, 0);
    return 0;
}
