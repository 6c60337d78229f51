// Piece Counter with one fault: its entry registers an exit handler that
// the C library keeps after the unload (on_exit is not bound to the
// library), so the host crashes when it exits.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

namespace {
void on_host_exit(int, void*) {}
}  // namespace

extern "C" void piece_counter_fault_at_entry() { on_exit(on_host_exit, nullptr); }
