// Piece Counter with one fault: its command sets the numeric locale of the
// whole process (to read numbers its own way), and every number the host
// prints or parses afterwards follows it.
#include <clocale>
#include <cstring>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, now && std::strcmp(now, "C") == 0 ? "C.UTF-8" : "C");
}
