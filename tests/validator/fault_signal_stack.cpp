// Piece Counter with one fault: its entry puts the host's main thread's
// alternate signal stack into the library's memory.
#include <signal.h>

#include "tests/validator/piece_counter_faults.h"

namespace {
char stack_memory[1 << 16];
}  // namespace

extern "C" void piece_counter_fault_at_entry() {
    stack_t stack{};
    stack.ss_sp = stack_memory;
    stack.ss_size = sizeof stack_memory;
    sigaltstack(&stack, nullptr);
}
