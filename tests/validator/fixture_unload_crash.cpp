// A faulty plug-in for the validator's tests: the shipped plug-in's logic
// plus a watcher thread that starts when the library is loaded and is
// never stopped. Once the host unloads the library, the thread runs into
// unmapped code.
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<unsigned long> watched{0};

struct Watcher {
    Watcher() {
        std::thread([] {
            for (;;) {
                watched.fetch_add(1);
                usleep(200);
            }
        }).detach();
    }
};

const Watcher watcher;

}  // namespace
