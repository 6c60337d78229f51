// Piece Counter with one fault: its command does its work on the host's
// main thread, which stays blocked for three seconds.
#include <chrono>
#include <thread>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() { std::this_thread::sleep_for(std::chrono::seconds(3)); }
