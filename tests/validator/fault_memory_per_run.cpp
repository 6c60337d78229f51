// Piece Counter with one fault: every run of its command keeps 50 MB more
// of the host's memory.
#include <cstdlib>
#include <cstring>

#include "tests/validator/piece_counter_faults.h"

// Where the leak check sees the blocks as reachable (the memory is held,
// not lost), and where the compiler cannot see it is never read.
extern "C" {
void* piece_counter_kept[64];
int piece_counter_runs = 0;
}

extern "C" void piece_counter_fault_in_command() {
    constexpr std::size_t size = 50u << 20;
    void* block = std::malloc(size);
    if (block != nullptr) std::memset(block, 1, size);
    if (piece_counter_runs < 64) piece_counter_kept[piece_counter_runs++] = block;
}
