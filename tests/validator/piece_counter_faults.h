// Where a faulty fixture puts its one fault into the Piece Counter plug-in:
// each hook is empty in the correct plug-in (a weak definition there) and
// defined by the file of one fault.
#pragma once

extern "C" {
// In TzApiPluginInit, after the registrations.
void piece_counter_fault_at_entry();
// In the "Count Pieces" command, on the host's main thread.
void piece_counter_fault_in_command();
// At each poll of the counting job, on its own thread.
void piece_counter_fault_at_poll(int poll);
}
