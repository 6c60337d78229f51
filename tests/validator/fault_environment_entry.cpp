// Piece Counter with one fault: its entry puts a text of its own memory into
// the host's environment (putenv keeps the pointer, not a copy), so the
// environment leads into the library once it is unloaded.
#include <cstdlib>

#include "tests/validator/piece_counter_faults.h"

namespace {
char entry[] = "PIECE_COUNTER_HOME=/Library/Application Support/Piece Counter";
}  // namespace

extern "C" void piece_counter_fault_at_entry() { putenv(entry); }
