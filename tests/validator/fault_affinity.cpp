// Piece Counter with one fault: its command ties the host's main thread to
// one processor.
#include <sched.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    cpu_set_t now;
    CPU_ZERO(&now);
    if (sched_getaffinity(0, sizeof now, &now) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &now)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}
