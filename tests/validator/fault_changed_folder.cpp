// Piece Counter with one fault: its command changes the host's working
// folder.
#include <unistd.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    if (chdir("/") != 0) return;
}
