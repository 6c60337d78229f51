// Piece Counter with one fault: its command gives the host's main thread a
// locale of its own (uselocale) and leaves it there.
#include <locale.h>

#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    const locale_t own = newlocale(LC_ALL_MASK, "C", nullptr);
    if (own != nullptr) uselocale(own);
}
