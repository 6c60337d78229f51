// Piece Counter with one fault: its entry sets the process's C++ terminate
// handler to a function of its own and never takes it back.
#include <cstdlib>
#include <exception>

#include "tests/validator/piece_counter_faults.h"

namespace {
[[noreturn]] void on_terminate() { std::abort(); }
}  // namespace

extern "C" void piece_counter_fault_at_entry() { std::set_terminate(on_terminate); }
