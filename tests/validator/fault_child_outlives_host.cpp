// Piece Counter with one fault: its command starts a helper process that
// nobody stops, so it goes on running after the host has quit.
#include <spawn.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    char program[] = "/bin/sleep";
    char seconds[] = "300";
    char* const arguments[] = {program, seconds, nullptr};
    char* const environment[] = {nullptr};
    pid_t helper = 0;
    posix_spawn(&helper, program, nullptr, nullptr, arguments, environment);
}
