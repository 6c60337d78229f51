// Piece Counter with one fault: its command switches std::cout to
// hexadecimal and leaves it so for the host.
#include <iostream>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { std::cout << std::hex; }
