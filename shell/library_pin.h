// Keeps the plug-in library mapped until the process ends. An import job runs
// on a detached thread that nobody joins; a host that unloads the plug-in
// (dlclose) while a job waits would otherwise unmap the code under it.
#pragma once

// Pins the library that holds this code (RTLD_NODELETE on the already loaded
// library, the same on Linux and macOS). Done once, before the first job
// starts, so that a host that loads and unloads the plug-in without ever
// rendering still unloads it. true when the library is pinned.
bool pin_plugin_library();
