// Piece Counter with one fault: its entry gives the host's standard output
// a buffer in the library's own memory, which is gone after the unload.
#include <cstdio>

#include "tests/validator/piece_counter_faults.h"

namespace {
char buffer[8192];
}  // namespace

extern "C" void piece_counter_fault_at_entry() { std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer); }
