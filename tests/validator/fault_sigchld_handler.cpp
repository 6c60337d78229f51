// Piece Counter with one fault: its entry installs a SIGCHLD handler of its
// own and never takes it back, so after an unload the handler points at
// unmapped code and the host dies when any of its children ends.
#include <signal.h>

#include "tests/validator/piece_counter_faults.h"

namespace {
volatile sig_atomic_t children_ended = 0;
void on_child_ended(int) { children_ended = children_ended + 1; }
}  // namespace

extern "C" void piece_counter_fault_at_entry() {
    struct sigaction action {};
    action.sa_handler = on_child_ended;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
}
