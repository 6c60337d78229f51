// Threads of the simulator itself, told apart from the threads that the
// plug-in starts: the simulator keeps the ids of its own threads, and every
// other thread of the process is a background job of the plug-in.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tessiva_sim {

// Kernel ids of the threads of this process, from /proc/self/task.
std::vector<pid_t> process_thread_ids();
pid_t current_thread_id();
// Whether the thread is blocked in a wait for a child process, as
// /proc/self/task/ID/syscall shows it.
bool is_waiting_for_a_child(pid_t thread_id);

class OwnThreads {
public:
    // Every thread that exists now belongs to the simulator (the main thread
    // and any helper thread of the runtime).
    void adopt_existing();

    // Starts a thread of the simulator's own; its id is known before this
    // returns and forgotten when the body has ended.
    std::thread start(std::function<void()> body);

    // For threads that a library starts on the simulator's behalf: the
    // calling thread belongs to the simulator until forget_current.
    void adopt_current();
    void forget_current();

    // Threads of the process that are not the simulator's: the plug-in's
    // running jobs. A thread that does nothing but wait for a child process
    // to end (blocked in waitpid or waitid) is not counted: a plug-in may
    // keep one per running renderer.
    int foreign_thread_count() const;
    // Whether the thread is one of the simulator's.
    bool owns(pid_t thread_id) const;
    std::vector<pid_t> foreign_thread_ids() const;

private:
    mutable std::mutex mutex_;
    std::set<pid_t> ids_;
};

// Threads that burn processor time, so that the process's processor clock
// runs about count times faster than the wall clock.
class BusyThreads {
public:
    BusyThreads() = default;
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;
    ~BusyThreads();

    void start(int count, OwnThreads& own_threads);
    void stop();

private:
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace tessiva_sim
