// Piece Counter with one fault: its command aborts the host the second time
// it runs in a process.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    static int runs = 0;
    if (++runs == 2) std::abort();
}
