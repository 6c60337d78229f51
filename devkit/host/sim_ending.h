// How the host process ends when the plug-in ends it: exit, _exit, _Exit or
// quick_exit called by the plug-in's code (inside a callback, the entry, the
// library's constructors or destructors, or one of its threads), or a fatal
// signal (abort, a fault). Each leaves a record in the transcript and a line
// in the account, written before the process goes, naming the call or the
// signal and the plug-in code that ran: {"observed":"host_ended","how":
// "exit","exit_status":0,"where":"the menu command \"Count\""}.
#pragma once

#include <string>
#include <vector>

#include "devkit/host/sim_threads.h"

namespace tessiva_sim {

// From now on the endings are recorded into these descriptors (the
// transcript may be -1); the handlers of the fatal signals are put in place
// (the handlers found there before are called after the record is written).
// own_threads tells the simulator's threads from the plug-in's.
void watch_endings(int transcript, int account, const OwnThreads& own_threads);

// The plug-in code that the main thread runs now (an empty where: none).
void set_plugin_code(const std::string& where);

// Puts the simulator's own alternate signal stack back on the main thread.
void restore_signal_stack();

// The host's own quit begins: the ending functions called from now on pass
// on without a record, a fatal signal is still named, in where.
void host_quits(const std::string& where);

}  // namespace tessiva_sim
