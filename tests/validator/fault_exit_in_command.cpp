// Piece Counter with one fault: its command ends the whole host with
// exit(0), as if it were a program of its own.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { std::exit(0); }
