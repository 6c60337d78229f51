// Piece Counter with one fault: its entry registers a fork handler that
// kills every child the host forks.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "tests/validator/piece_counter_faults.h"

namespace {
void in_child() { kill(getpid(), SIGKILL); }
}  // namespace

extern "C" void piece_counter_fault_at_entry() { pthread_atfork(nullptr, nullptr, in_child); }
