// Piece Counter with one fault: its command writes one byte past the end of
// a block of its own and frees it, corrupting the host's heap.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

extern "C" {
// Where the compiler cannot see the overrun coming.
char* piece_counter_name_copy = nullptr;
std::size_t piece_counter_name_size = 24;
}

extern "C" void piece_counter_fault_in_command() {
    piece_counter_name_copy = static_cast<char*>(std::malloc(piece_counter_name_size));
    if (piece_counter_name_copy == nullptr) return;
    // Byte by byte through a volatile pointer: the writes before free stay.
    volatile char* bytes = piece_counter_name_copy;
    for (std::size_t at = 0; at <= piece_counter_name_size; ++at) bytes[at] = 'x';
    std::free(piece_counter_name_copy);
}
