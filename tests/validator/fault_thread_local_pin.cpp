// Piece Counter with one fault: its entry uses a thread_local with a
// destructor on the host's main thread, which keeps the library mapped
// after every dlclose.
#include <string>

#include "tests/validator/piece_counter_faults.h"

namespace {
thread_local std::string last_text;
}  // namespace

extern "C" void piece_counter_fault_at_entry() { last_text = "entered"; }
