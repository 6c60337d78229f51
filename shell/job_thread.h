// The import job's thread: detached, with a stack that holds TinyXML's
// recursion, so that the job parses its scenes on its own thread instead of
// starting one for every parse.
#pragma once

#include <functional>

// Starts work on a detached thread with the XML stack and room for the
// job's own frames. Nothing work throws escapes. false when the system
// refuses the thread (work does not run).
bool start_detached_job_thread(std::function<void()> work);
