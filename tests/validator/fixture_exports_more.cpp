// A faulty plug-in for the validator's tests: the shipped plug-in's logic
// with one more function in its dynamic symbol table, as a library does
// that exports its debugging helpers.
extern "C" __attribute__((visibility("default"))) int TzApiPluginDebugDump() { return 0; }
