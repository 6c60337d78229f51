/*
 * Hands out the query interface of the renderer's live library, loading that library on the first
 * request that succeeds. zel_get_query_api takes the lock, and where no record exists it has
 * load_live_library find the bundle folder, open the library and call its entry function. A record
 * that fails to load is removed again, so the next request searches afresh with its own bounds;
 * after a success, later bounds have no effect.
 */
#include "renderer/vantarolive_loader.h"

#include "diagnostics/file_log.h"
#include "diagnostics/join_path.h"
#include "renderer/installation_layout.h"
#include "renderer/renderer_search.h"
#include "renderer/renderer_versions.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

LiveLoader* vantaro_live_loader = nullptr;

namespace {

// Held for a whole request: the record is created, loaded and, after a
// failure, freed by one request at a time. Never destroyed: jobs may still
// poll while the host quits.
std::mutex& live_loader_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

// The symbol's address is copied bytewise because C++ does not guarantee a cast from an object
// pointer to a function pointer. A missing symbol comes out as a null entry.
VantaroLiveInitialize entry_function(void* library) {
    void* symbol = dlsym(library, VANTARO_LIVE_ENTRY_SYMBOL);
    VantaroLiveInitialize entry = nullptr;
    static_assert(sizeof entry == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

// The loader's lines go to the log in the renderer's support folder.
void log_to_support_folder() { set_log_folder_source(vantaro_support_folder); }

}  // namespace

void* shared_library_open(const char* path) {
    log_to_support_folder();
    FILE_LOG(LOG_LEVEL_DEBUG) << "shared_library_open: " << path;
    return dlopen(path, RTLD_LAZY | RTLD_LOCAL);
}

bool load_live_library(LiveLoader& loader, int lower, int upper) {
    const LiveLibraryFolder found = find_live_library_folder(lower, upper);
    if (found.folder.empty()) return false;

    // Version 5 gives "zelvantarolive.so", version 6 "zelvantarolive6.so".
    const std::string library_name =
        std::string(found.version > LAST_PLAIN_LIVE_LIBRARY_VERSION ? "zelvantarolive6" : "zelvantarolive") + ".so";
    const std::string bundle_candidate = join_path(found.folder, library_name);
    const std::string working_folder_candidate = join_path(".", library_name);

    loader.library = shared_library_open(bundle_candidate.c_str());
    if (loader.library == nullptr) loader.library = shared_library_open(working_folder_candidate.c_str());
    if (loader.library == nullptr) {
        FILE_LOG(LOG_LEVEL_WARNING) << "NO shared handle";
        return false;
    }

    // Without an entry function live keeps the null it was created with, so a missing entry and an
    // entry that returns null both end as false, with the library still open for the caller to
    // close.
    if (VantaroLiveInitialize entry = entry_function(loader.library)) loader.live = entry();
    FILE_LOG(LOG_LEVEL_DEBUG4) << "Vantaro live: " << static_cast<const void*>(loader.live);
    return loader.live != nullptr;
}

QueryApi* zel_get_query_api(int lower, int upper) {
    std::lock_guard<std::mutex> request_lock(live_loader_mutex());
    log_to_support_folder();
    FILE_LOG(LOG_LEVEL_DEBUG4) << "zel_get_query_api -> vantaro_live_loader: "
                               << static_cast<const void*>(vantaro_live_loader);
    if (vantaro_live_loader == nullptr) {
        vantaro_live_loader = new LiveLoader{nullptr, nullptr};
        if (!load_live_library(*vantaro_live_loader, lower, upper)) {
            // The handle is null when neither candidate opened. It has to be closed before the
            // record that holds it is deleted.
            if (vantaro_live_loader->library != nullptr) dlclose(vantaro_live_loader->library);
            delete vantaro_live_loader;
            vantaro_live_loader = nullptr;
            return nullptr;
        }
    }
    // live is not null here, since a record outlasts its first request only after a successful
    // load.
    return vantaro_live_loader->live->get_query_api();
}
