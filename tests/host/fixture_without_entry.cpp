// A library that loads but has no TzApiPluginInit.
extern "C" __attribute__((visibility("default"))) int TzApiPluginStart() { return 1; }
