// Watches the child processes of the simulator (the renderers that the
// plug-in starts): reports each one's command line once it runs a program of
// its own, the descriptors and signal state that a renderer stand-in says it
// inherited, and its exit, which it reaps unless told to leave children unreaped like many
// hosts do; then what is left a zombie is reported at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "devkit/host/sim_report.h"
#include "devkit/host/sim_threads.h"

namespace tessiva_sim {

// A child of this process that has ended and is not reaped yet.
bool is_zombie(pid_t pid);

class ChildWatcher {
public:
    // reap false: exits are seen without reaping (the children stay zombies).
    ChildWatcher(Report& report, std::chrono::milliseconds interval, bool reap = true);
    ChildWatcher(const ChildWatcher&) = delete;
    ChildWatcher& operator=(const ChildWatcher&) = delete;
    ~ChildWatcher();

    void start(OwnThreads& own_threads);
    // Ends the watch; without reaping, a last look reports the zombies left.
    void stop();
    // One look at the children, also usable without the thread.
    void poll();
    // Keeps the watcher from looking while the caller holds the lock: what
    // it opens in /proc must not show among the process's descriptors.
    std::unique_lock<std::mutex> pause() { return std::unique_lock<std::mutex>(looking_); }

private:
    struct Child {
        bool started_reported = false;
        std::vector<std::string> command_line;
        std::string descriptors_file;  // where a renderer stand-in lists them
        bool descriptors_reported = false;
        std::string signals_file;  // where a renderer stand-in lists its signal state
        bool signals_reported = false;
        bool exit_reported = false;  // only without reaping: the zombie stays
    };

    void report_descriptors(pid_t pid, Child& child);
    void report_signals(pid_t pid, Child& child);
    // Reports the child's exit once; false while it runs.
    bool look_for_exit(pid_t pid, Child& child);
    void report_zombies();

    Report& report_;
    std::chrono::milliseconds interval_;
    bool reap_;
    bool stopped_ = false;
    std::vector<std::string> own_command_line_;
    std::map<pid_t, Child> children_;
    std::mutex looking_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessiva_sim
