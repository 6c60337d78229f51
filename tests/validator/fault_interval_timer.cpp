// Piece Counter with one fault: its command arms an interval timer and
// leaves it armed, so a host that idles long enough dies of SIGALRM.
#include <sys/time.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    itimerval timer{};
    timer.it_value.tv_sec = 600;
    setitimer(ITIMER_REAL, &timer, nullptr);
}
