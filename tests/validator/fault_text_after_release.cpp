// Piece Counter with one fault: its command releases a host text and reads
// it afterwards.
#include "shell/host_api.h"
#include "tests/validator/piece_counter_faults.h"

extern "C" void piece_counter_fault_in_command() {
    TzApiString handle = TzApiStringCreate();
    TzApiHostApplicationGet(handle);
    const char* text = TzApiStringGet(handle);
    TzApiStringRelease(handle);
    volatile char first = text[0];
    (void)first;
}
