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

// What else of the process a plug-in shares with the host, each piece as a
// name and a text for people ("the resource limit RLIMIT_NOFILE", "1024 /
// 4096"): timers, resource limits, the floating-point environment, the main
// thread's name, priority, affinity and locale, the standard streams'
// descriptor flags and stdio buffers, the alternate signal stack, the C++
// terminate handler and the format state of std::cout and std::cerr, and
// what becomes of a process that the host forks.
using Settings = std::vector<std::pair<std::string, std::string>>;

struct Snapshot {
    std::string working_folder;
    int file_mask = -1;
    std::vector<std::pair<std::string, std::string>> locale;  // category name, setting
    std::map<std::string, std::string> environment;
    std::map<int, Disposition> signals;
    std::vector<int> blocked;  // the calling thread's mask
    std::map<int, Descriptor> descriptors;
    Settings settings;
    // Pointers the process keeps that lead into a loaded library's own
    // memory (its code or data), by what they are ("the C++ terminate
    // handler"): after that library is unloaded each one is a fault.
    std::map<std::string, std::uintptr_t> pointers;
    std::map<std::string, std::string> pointer_owners;  // the object each led into then, empty for none
    // Environment entries that do not lie in readable memory (a putenv of a
    // text in a library that is gone), by address; they are not read.
    std::vector<std::uintptr_t> unreadable_environment;
};

// Taken on the thread whose settings count (the host's main thread).
// fork_probe: fork once to see what becomes of the host's children (the
// caller must keep its own reaper away meanwhile).
Snapshot take(bool fork_probe = true);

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

// After an unload: the pointers of before (taken while the library was
// loaded) that now lead into no loaded object, and the environment entries
// that cannot be read, each a phrase that names it and where it led.
std::vector<std::string> left_in_unmapped_memory(const Snapshot& before, const Snapshot& after);

// Whether address lies in memory that can be read.
bool is_readable(std::uintptr_t address);

// The loaded object that holds address ("libexample.so"), empty for none.
std::string object_at(std::uintptr_t address);

// Signals whose handler lies in no mapped object (left behind by a library
// that was unloaded); reset_to_default puts those back to the default, so
// that the process survives the next such signal.
std::vector<int> handlers_in_unmapped_code(const Snapshot& snapshot, bool reset_to_default);

// The name a thread of this process gave itself (/proc/self/task/ID/comm).
std::string thread_name(pid_t thread);

}  // namespace process_state
