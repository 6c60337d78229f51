// Piece Counter with one fault: every run of its command leaves a new file
// in the home folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    static int runs = 0;
    const char* home = std::getenv("HOME");
    const std::string path = std::string(home ? home : "/tmp") + "/piece-count-" + std::to_string(++runs) + ".log";
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file >= 0) close(file);
}
