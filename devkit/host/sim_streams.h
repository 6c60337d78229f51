// The host's standard output and error as the plug-in sees them: sockets
// that a forwarder reads, passing every byte on unchanged to where the
// simulator's own output and error went, and counting the bytes that the
// simulator's process wrote (the plug-in's: the simulator's own account goes
// straight to the original streams). A socket tells who wrote each piece, so
// the bytes of child processes that inherited the streams are passed on
// without counting. The forwarder is a process of its own, no child of the
// simulator's: when the plug-in ends the simulator's process, whatever it
// wrote last still reaches the original streams (a C library's last words
// before an abort, say).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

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

    // Puts the sockets in place of descriptors 1 and 2 and starts the
    // forwarder; false when they cannot be made (the streams are then left
    // as they are, and nothing is counted).
    bool start();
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
        int reading = -1;   // the socket's end that the forwarder reads
        Written written;
    };
    // Asks the forwarder for what was written since the last ask
    // ('t'), or for that and its end ('s').
    bool ask(char what, Written& output, Written& error);

    Stream streams_[2] = {{1, -1, -1, {}}, {2, -1, -1, {}}};
    std::FILE* account_ = stdout;
    std::FILE* errors_ = stderr;
    int control_ = -1;  // the simulator's end of the line to the forwarder
    bool started_ = false;
    std::mutex mutex_;
};

}  // namespace tessiva_sim
