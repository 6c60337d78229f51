// Piece Counter with one fault: its command rounds upward and leaves the
// host's floating-point rounding mode so.
#include <cfenv>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { std::fesetround(FE_UPWARD); }
