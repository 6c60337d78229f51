// The plug-in library itself holds no code of its own: it is the logic
// library linked whole, with only the entry function exported.
#include "shell/plugin_version.h"

namespace {

// The version text, for whoever asks which build is installed: "what FILE"
// on macOS, "strings FILE | grep @(#)" anywhere. Nothing reads it, so the
// linker is told to keep it (on Linux also through --gc-sections).
#if defined(__APPLE__)
__attribute__((used))
#else
__attribute__((used, retain))
#endif
const char plugin_version_text[] = "@(#)" VT_PLUGIN_VERSION_TEXT;

}  // namespace
