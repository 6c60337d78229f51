#include "devkit/host/sim_threads.h"

#include <cstdlib>
#include <future>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devkit/renderer/standin_common.h"

namespace tessiva_sim {

std::vector<pid_t> process_thread_ids() {
    std::vector<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return ids;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') ids.push_back(static_cast<pid_t>(id));
    }
    closedir(tasks);
    return ids;
}

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether process id names a process that runs (exists and is no zombie).
bool is_running_process(long process_id) {
    if (process_id <= 0) return false;
    std::string text;
    if (!vantaro_standin::read_whole_file("/proc/" + std::to_string(process_id) + "/stat", text)) return false;
    // "PID (COMMAND) STATE ...", the command may hold blanks and parentheses.
    const std::string::size_type close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A thread blocked waiting for one running child (a renderer's waiter), not
// one that is reaping a child that has already ended: glibc's posix_spawn
// reaps a child whose exec failed before it returns, and the job goes on
// after that.
bool is_waiting_for_a_child(pid_t thread_id) {
    // "NUMBER ARG1 ARG2 ..." (arguments in hex) while the thread is blocked
    // in a system call, "running" or "-1 ..." otherwise.
    std::string text;
    if (!vantaro_standin::read_whole_file("/proc/self/task/" + std::to_string(thread_id) + "/syscall", text)) {
        return false;
    }
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return false;
    const unsigned long first = std::strtoul(end, &end, 16);
    const unsigned long second = std::strtoul(end, &end, 16);
    if (number == SYS_wait4) return is_running_process(static_cast<long>(first));
    if (number == SYS_waitid) return first == P_PID && is_running_process(static_cast<long>(second));
    return false;
}

void OwnThreads::adopt_existing() {
    const std::vector<pid_t> ids = process_thread_ids();
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(ids.begin(), ids.end());
}

std::thread OwnThreads::start(std::function<void()> body) {
    std::promise<void> known;
    std::future<void> known_future = known.get_future();
    std::thread thread([this, known = std::move(known), body = std::move(body)]() mutable {
        // The host's SIGPIPE disposition is the plug-in's to see as given;
        // a write of the simulator's own threads to a reader that went away
        // (a browser that closed its connection) fails with EPIPE instead.
        // Threads started from here inherit it.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        adopt_current();
        known.set_value();
        body();
        forget_current();
    });
    known_future.wait();
    return thread;
}

void OwnThreads::adopt_current() {
    const pid_t id = current_thread_id();
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(id);
}

void OwnThreads::forget_current() {
    const pid_t id = current_thread_id();
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(id);
}

bool OwnThreads::owns(pid_t thread_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(thread_id) != 0;
}

int OwnThreads::foreign_thread_count() const { return static_cast<int>(foreign_thread_ids().size()); }

std::vector<pid_t> OwnThreads::foreign_thread_ids() const {
    const std::vector<pid_t> ids = process_thread_ids();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<pid_t> foreign;
    for (pid_t id : ids) {
        if (ids_.count(id) == 0 && !is_waiting_for_a_child(id)) foreign.push_back(id);
    }
    return foreign;
}

BusyThreads::~BusyThreads() { stop(); }

void BusyThreads::start(int count, OwnThreads& own_threads) {
    for (int i = 0; i < count; ++i) {
        threads_.push_back(own_threads.start([this] {
            // Plain arithmetic in a loop that the compiler cannot drop.
            volatile unsigned long sink = 0;
            while (!stopping_.load(std::memory_order_relaxed)) {
                for (int step = 0; step < 10000; ++step) sink = sink + static_cast<unsigned long>(step);
            }
        }));
    }
}

void BusyThreads::stop() {
    stopping_.store(true, std::memory_order_relaxed);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace tessiva_sim
