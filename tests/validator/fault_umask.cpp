// Piece Counter with one fault: its entry clears the host's file-creation
// mask, so every file the host makes from then on is writable by all.
#include <sys/stat.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() { umask(0); }
