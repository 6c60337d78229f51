// The state of the host process that a plug-in shares and must leave as it
// found it: working folder, file-creation mask, locale, environment, signal
// dispositions, the calling thread's signal mask and the open descriptors.
// A host takes a snapshot before and after each piece of plug-in code it
// runs and names every difference.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace process_state {

struct Descriptor {
    std::string target;  // where /proc/self/fd points
    bool close_on_exec = false;
};

struct Disposition {
    std::uintptr_t handler = 0;  // 0: the default, 1: ignored, else the handler's address
    int flags = 0;
};

struct Snapshot {
    std::string working_folder;
    int file_mask = -1;
    std::vector<std::pair<std::string, std::string>> locale;  // category name, setting
    std::map<std::string, std::string> environment;
    std::map<int, Disposition> signals;
    std::vector<int> blocked;  // the calling thread's mask
    std::map<int, Descriptor> descriptors;
};

// Taken on the thread whose signal mask counts (the host's main thread).
Snapshot take();

// Every difference from before to after, each a phrase that names what
// changed ("the working folder changed from \"/a\" to \"/b\""). Of the
// descriptors, those of the host (open in host_baseline, the snapshot taken
// before the plug-in was loaded) count when they are closed or changed; new
// ones count, unless new_descriptors is false, only when they lack
// close-on-exec: a plug-in may keep a log open, but a program that it or the
// host starts must not inherit it.
std::vector<std::string> differences(const Snapshot& host_baseline, const Snapshot& before, const Snapshot& after,
                                     bool new_descriptors = true);

// "SIGCHLD", or "signal 40".
std::string signal_name(int signal);

// What a disposition is, for people: "the default", "ignored", "a handler
// at 0x7f3a... in libexample.so".
std::string describe(const Disposition& disposition);

// Signals whose handler lies in no mapped object (left behind by a library
// that was unloaded); reset_to_default puts those back to the default, so
// that the process survives the next such signal.
std::vector<int> handlers_in_unmapped_code(const Snapshot& snapshot, bool reset_to_default);

// The name a thread of this process gave itself (/proc/self/task/ID/comm).
std::string thread_name(pid_t thread);

}  // namespace process_state
