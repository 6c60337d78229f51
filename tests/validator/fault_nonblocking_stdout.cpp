// Piece Counter with one fault: its entry makes the host's standard output
// non-blocking, so the host's own writes may fail with EAGAIN.
#include <fcntl.h>
#include <unistd.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() {
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
}
