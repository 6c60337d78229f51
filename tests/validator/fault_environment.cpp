// Piece Counter with one fault: its entry sets a variable in the host's
// environment, which every program the host starts then inherits.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() { setenv("PIECE_COUNTER_ACTIVE", "1", 1); }
