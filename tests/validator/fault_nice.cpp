// Piece Counter with one fault: its command lowers the priority of the
// thread it runs on, the host's main thread.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), now < 19 ? now + 1 : now);
}
