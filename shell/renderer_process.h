// The renderer processes that import jobs start. The plug-in starts each one
// without copying the host's memory, with a clean signal state and without
// handing it any descriptor but standard output and error (standard input
// is /dev/null), and collects each one's end itself:
// many hosts never reap their children, and a renderer that nobody reaps
// stays behind as a zombie for as long as the host runs.
#pragma once

#include <string>

// Starts executable with the arguments executable, "-import", fbx_path. The
// new process's id, or -1 when none was started (also when the executable
// could not be run at all).
int spawn_renderer(const std::string& executable, const std::string& fbx_path);

// true once the renderer has ended: collected now, or already reaped by the
// host itself. Never blocks.
bool renderer_has_ended(int process_id);

// Keeps a renderer that outlives its job, to be collected once it ends.
void collect_renderer_later(int process_id);

// Collects every kept renderer that has ended since. Called at every poll of
// any job and at every render command.
void collect_ended_renderers();

// How many kept renderers are still running (for tests).
int renderers_kept_for_collection();
