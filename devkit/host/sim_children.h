// Watches the child processes of the simulator (the renderers that the
// plug-in starts): reports each one's command line once it runs a program of
// its own, and its exit, which it reaps.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "devkit/host/sim_report.h"
#include "devkit/host/sim_threads.h"

namespace tessiva_sim {

// The NUL-separated words of /proc/PID/cmdline; empty when unreadable.
std::vector<std::string> process_command_line(pid_t pid);
// Ids of the processes whose parent is this process.
std::vector<pid_t> child_process_ids();

class ChildWatcher {
public:
    ChildWatcher(Report& report, std::chrono::milliseconds interval);
    ChildWatcher(const ChildWatcher&) = delete;
    ChildWatcher& operator=(const ChildWatcher&) = delete;
    ~ChildWatcher();

    void start(OwnThreads& own_threads);
    void stop();
    // One look at the children, also usable without the thread.
    void poll();

private:
    struct Child {
        bool started_reported = false;
        std::vector<std::string> command_line;
    };

    Report& report_;
    std::chrono::milliseconds interval_;
    std::vector<std::string> own_command_line_;
    std::map<pid_t, Child> children_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessiva_sim
