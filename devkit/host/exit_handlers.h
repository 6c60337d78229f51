// Exit handlers that a plug-in leaves behind: on_exit and __cxa_atexit (and
// atexit, which calls it) registered with a function in a library that the
// C library would not run at that library's dlclose. A host executable that
// links this file and exports its two functions (exit_handlers.list) sees
// every registration first; after an unload, the handlers whose function is
// gone are named, since the host would crash at its exit.
#pragma once

#include <string>
#include <vector>

namespace exit_handlers {

// Registrations are noted from now on.
void watch();

// Those whose function lies in code that is no longer mapped, as phrases
// ("an exit handler (on_exit) at 0x… in libexample.so, which is unloaded:
// the host crashes when it exits").
std::vector<std::string> in_unmapped_code();

}  // namespace exit_handlers
