// Piece Counter with one fault: its entry keeps a file open without
// close-on-exec, so every program the host starts inherits it.
#include <fcntl.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() {
    static const int kept = open("/dev/null", O_RDONLY);
    (void)kept;
}
