// Piece Counter with one fault: its command ignores SIGPIPE for the whole
// host (to write to a pipe of its own safely).
#include <csignal>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { std::signal(SIGPIPE, SIG_IGN); }
