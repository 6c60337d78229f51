// Piece Counter with one fault: its entry releases a host string handle
// twice.
#include "shell/host_api.h"
#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_at_entry() {
    TzApiString handle = TzApiStringCreate();
    TzApiStringRelease(handle);
    TzApiStringRelease(handle);
}
