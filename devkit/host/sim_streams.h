// The host's standard output and error as the plug-in sees them: sockets
// that the simulator reads, passing every byte on unchanged to where its own
// output and error went, and counting the bytes that this process wrote (the
// plug-in's: the simulator's own account goes straight to the original
// streams). A socket tells who wrote each piece, so the bytes of child
// processes that inherited the streams are passed on without counting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "devkit/host/sim_threads.h"

namespace tessiva_sim {

class GuestStreams {
public:
    // What this process wrote to one stream since the last look.
    struct Written {
        std::uint64_t bytes = 0;
        std::string start;  // the first bytes of it
    };

    GuestStreams();
    GuestStreams(const GuestStreams&) = delete;
    GuestStreams& operator=(const GuestStreams&) = delete;
    ~GuestStreams();

    // The original standard output and error, for the simulator's own words.
    std::FILE* account() const { return account_; }
    std::FILE* errors() const { return errors_; }

    // Puts the sockets in place of descriptors 1 and 2; false when they
    // cannot be made (the streams are then left as they are, and nothing is
    // counted).
    bool start(OwnThreads& own_threads);
    // What was written since the last call; the stdio streams of the
    // process are flushed first, so what the plug-in printed is counted
    // where it printed it.
    void take(Written& output, Written& error);
    // Passes on what is left and puts the original streams back.
    void stop();

private:
    struct Stream {
        int descriptor;     // 1 or 2
        int original = -1;  // a copy of what it was
        int reading = -1;   // the socket's end that the simulator reads
        Written written;
    };
    void forward_loop();
    // Reads what is there without waiting; the caller holds mutex_.
    void drain(Stream& stream);

    Stream streams_[2] = {{1, -1, -1, {}}, {2, -1, -1, {}}};
    std::FILE* account_ = stdout;
    std::FILE* errors_ = stderr;
    int stop_pipe_[2] = {-1, -1};
    bool started_ = false;
    std::mutex mutex_;
    std::thread forwarder_;
};

}  // namespace tessiva_sim
