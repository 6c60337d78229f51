// The renderer processes that import jobs start. The plug-in starts each one
// without copying the host's memory, with a clean signal state and without
// handing it any descriptor but standard output and error (standard input
// is /dev/null), and collects each one's end itself: many hosts never reap
// their children, and a renderer that nobody reaps stays behind as a zombie
// for as long as the host runs.
#pragma once

#include <string>

// Starts executable with the arguments executable, "-import", fbx_path. The
// new process's id, or -1 when none was started (also when the executable
// could not be run at all). A thread of its own waits for the renderer's
// end and collects it as soon as it ends, unless the host reaps it first.
int spawn_renderer(const std::string& executable, const std::string& fbx_path);

// true once the renderer has ended: collected, or already reaped by the
// host itself. Never blocks and never reaps.
bool renderer_has_ended(int process_id);

// The job asks no more about the renderer: what is kept about its end goes
// once it has ended.
void forget_renderer(int process_id);

// How many started renderers have not ended yet, as far as their waiters
// know (for tests).
int renderers_running();
