// Loads the renderer's live library once per process and hands out its
// query interface. Requests are serialised as a whole, so concurrent import
// jobs never create, load or free the loader record at the same time.
#pragma once

#include "renderer/vantaro_live_api.h"

// The one loader record: the entry function's object and the library
// handle, both null until set.
struct LiveLoader {
    VantaroLive* live;
    void* library;
};

// Null at start and after a failed load; once loaded it stays, and the
// library is never closed.
extern LiveLoader* vantaro_live_loader;

// The query interface, loading the library on the first request (lower and
// upper bound the plain-bundle pass of the folder search). Null when the
// library cannot be loaded or gives no interface.
QueryApi* zel_get_query_api(int lower, int upper);

// Finds, opens and initialises the library into a fresh record; true when
// the record now holds the entry function's object.
bool load_live_library(LiveLoader& loader, int lower, int upper);

// dlopen with RTLD_LAZY | RTLD_LOCAL, logged before every attempt.
void* shared_library_open(const char* path);
