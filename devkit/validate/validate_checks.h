// The host contract that every session is judged by, and the checks that
// the tests share.
#pragma once

#include <string>
#include <vector>

#include "devkit/validate/validate_sessions.h"

namespace validate {

// What every session must show whatever it did: it ran to its end, no
// exception reached the host, no sanitizer spoke, the host was used rightly,
// the process state was left alone, no callback held the main thread past
// the bound, no handler was left behind and no process outlived the host.
// accepted_exits: the simulator's exit statuses that count as ran.
void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits = {0});

// After its last wait the session's plug-in threads had all ended: a wait
// that gave up names the threads still running, after the unload when there
// was one.
void check_threads_ended(TestContext& context, const Session& session);

// Renderers that got a descriptor beyond standard input, output and error;
// one failure per descriptor.
void check_renderer_descriptors(TestContext& context, const Session& session);
// No child left unreaped (the session must run with --no-reap).
void check_no_zombies(TestContext& context, const Session& session);

// A simulator record's list of threads, for failures: 12 "job", 13 "poll".
std::string threads_text(const Json& threads);

}  // namespace validate
