// Piece Counter with one fault: its job prints a progress line to the
// host's standard output at every poll.
#include <cstdio>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_poll(int poll) { std::printf("piece counter: poll %d\n", poll); }
