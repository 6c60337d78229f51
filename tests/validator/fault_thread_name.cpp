// Piece Counter with one fault: its command renames the thread it runs on,
// the host's main thread.
#include <pthread.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { pthread_setname_np(pthread_self(), "piece-counter"); }
