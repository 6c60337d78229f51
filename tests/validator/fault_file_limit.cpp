// Piece Counter with one fault: its entry lowers the host's limit of open
// files.
#include <sys/resource.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
}
