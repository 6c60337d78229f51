// Piece Counter with one fault: the tenth run of its command in a process
// holds the host's main thread for 0.3 s (a cache it rebuilds).
#include <chrono>
#include <thread>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    static int runs = 0;
    if (++runs == 10) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
