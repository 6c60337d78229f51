// Piece Counter with one fault: its entry starts a watcher thread that never
// ends. The library keeps itself loaded, so the thread does not crash after
// an unload: it just goes on for the rest of the host's life.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/validator/piece_counter_faults.h"

namespace {
std::atomic<unsigned long> watched{0};
}  // namespace

extern "C" void piece_counter_fault_at_entry() {
    Dl_info information{};
    if (dladdr(reinterpret_cast<void*>(&piece_counter_fault_at_entry), &information) != 0 && information.dli_fname) {
        dlopen(information.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    std::thread([] {
        for (;;) {
            watched.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();
}
