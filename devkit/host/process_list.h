// The processes of the machine as /proc shows them, for the simulator and
// the validator alike. Every reader tolerates a process that ends while it
// is read: it then gives what it got, or nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace process_list {

// A file of /proc read whole; empty when it cannot be read.
std::string proc_text(const std::string& path);

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    pid_t group;
    char state;  // 'Z' for a zombie
};

// Every process of the machine (of this process's pid namespace).
std::vector<ProcessEntry> all_processes();

// One process; false when it is gone.
bool process_entry(pid_t pid, ProcessEntry& entry);

// The NUL-separated words of /proc/PID/cmdline; empty when unreadable.
std::vector<std::string> command_line(pid_t pid);

// The ids of the processes whose parent is this process: from each thread's
// list of children where the kernel keeps one, else from every process.
std::vector<pid_t> own_children();

// Every process below ancestor (children, their children, ...), zombies
// left out.
std::vector<pid_t> descendants_of(pid_t ancestor);

}  // namespace process_list
