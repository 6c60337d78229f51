// Piece Counter with one fault: its command uses a thread_local with a
// destructor on the host's main thread, which keeps the library mapped after
// every later dlclose. Its entry alone pins nothing.
#include <string>

#include "tests/validator/piece_counter_faults.h"

namespace {
thread_local std::string last_garment;
}  // namespace

extern "C" void piece_counter_fault_in_command() { last_garment = "counted"; }
