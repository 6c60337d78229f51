/*
 * Swaps descriptors 1 and 2 for Unix sockets and relays what arrives to saved copies of the
 * originals. The constructor makes those copies, start() installs the sockets and launches a
 * forwarding thread, and stop() undoes the swap. Both the thread and take() empty the sockets
 * through drain(), so mutex_ guards the counts and keeps pieces in order. take() can therefore
 * count bytes the thread has not reached yet.
 */
#include "devkit/host/sim_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Set by a sanitizer runtime when there is one: its reports go to the
// original standard error, not through the plug-in's stream, so that a
// report written just before the process dies is not lost in a socket.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace tessiva_sim {
namespace {

constexpr std::size_t kept_start = 160;

// Loops because write() may accept only part of the bytes; an interrupted call is retried with
// nothing skipped.
void write_all(int descriptor, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = write(descriptor, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nobody reads any more: the bytes are dropped
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// The copy is numbered 3 or higher, so it never takes a standard descriptor's place, and it closes
// on exec. On failure copy is -1 and the result null, which start() later checks through original.
std::FILE* stream_on_copy_of(int descriptor, const char* mode, int& copy) {
    copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    std::FILE* stream = fdopen(copy, mode);
    if (stream == nullptr) {
        close(copy);
        copy = -1;
    }
    return stream;
}

}  // namespace

GuestStreams::GuestStreams() {
    int copy = -1;
    if (std::FILE* account = stream_on_copy_of(STDOUT_FILENO, "w", copy)) {
        account_ = account;
        streams_[0].original = copy;
    }
    if (std::FILE* errors = stream_on_copy_of(STDERR_FILENO, "w", copy)) {
        errors_ = errors;
        streams_[1].original = copy;
        // Unbuffered, as standard error is.
        std::setvbuf(errors_, nullptr, _IONBF, 0);
    }
}

GuestStreams::~GuestStreams() { stop(); }

bool GuestStreams::start(OwnThreads& own_threads) {
    // Both copies must exist before the swap, since drain() writes to them and stop() restores
    // from them.
    if (streams_[0].original < 0 || streams_[1].original < 0) return false;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return false;
    // Text still buffered from before the swap goes to the original streams and is not counted.
    std::fflush(stdout);
    std::fflush(stderr);
    for (Stream& stream : streams_) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        const int on = 1;
        // Each piece read comes with its writer's process id.
        if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 || shutdown(ends[0], SHUT_WR) != 0 ||
            dup2(ends[1], stream.descriptor) < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        // The standard descriptor made by dup2() remains as the writing end; it lacks
        // close-on-exec, so child processes inherit it.
        close(ends[1]);
        stream.reading = ends[0];
    }
    if (__sanitizer_set_report_fd) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(streams_[1].original)));
    }
    started_ = true;
    forwarder_ = own_threads.start([this] { forward_loop(); });
    return true;
}

void GuestStreams::drain(Stream& stream) {
    if (stream.reading < 0) return;
    char bytes[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    const pid_t self = getpid();
    for (;;) {
        iovec piece{bytes, sizeof bytes};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = recvmsg(stream.reading, &message, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        // Negative here normally means the socket is empty for now, zero that no writing end is
        // left.
        if (count <= 0) return;
        pid_t writer = 0;
        // With SO_PASSCRED, Linux does not merge data from different writers in one read, so one
        // process id covers the whole piece.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                writer = credentials.pid;
            }
        }
        write_all(stream.original, bytes, static_cast<std::size_t>(count));
        if (writer != self) continue;
        stream.written.bytes += static_cast<std::uint64_t>(count);
        if (stream.written.start.size() < kept_start) {
            // With 150 bytes kept and a piece of 40, min(40, 160 - 150) appends 10, while the byte
            // count still grows by 40.
            stream.written.start.append(bytes, std::min(static_cast<std::size_t>(count),
                                                        kept_start - stream.written.start.size()));
        }
    }
}

void GuestStreams::forward_loop() {
    pollfd watched[3] = {{streams_[0].reading, POLLIN, 0},
                         {streams_[1].reading, POLLIN, 0},
                         {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
        if (poll(watched, 3, -1) < 0 && errno != EINTR) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Stream& stream : streams_) drain(stream);
        }
        // Checked after draining, so output already queued when the stop byte arrives is still
        // passed on.
        if (watched[2].revents != 0) return;
    }
}

void GuestStreams::take(Written& output, Written& error) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Stream& stream : streams_) drain(stream);
    // Copying and resetting under the same lock means no byte is lost or reported twice between
    // calls.
    output = streams_[0].written;
    error = streams_[1].written;
    streams_[0].written = Written();
    streams_[1].written = Written();
}

void GuestStreams::stop() {
    // Makes a repeated call harmless, such as the destructor's after an explicit stop().
    if (!started_) return;
    started_ = false;
    const char stop_byte = 0;
    write_all(stop_pipe_[1], &stop_byte, 1);
    // Joined before mutex_ is taken, because the thread needs that lock to finish its last round,
    // and before the descriptors it polls are closed.
    if (forwarder_.joinable()) forwarder_.join();
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Stream& stream : streams_) {
        drain(stream);
        // Whatever is written from now on goes straight to the original.
        dup2(stream.original, stream.descriptor);
        close(stream.reading);
        stream.reading = -1;
    }
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

}  // namespace tessiva_sim
