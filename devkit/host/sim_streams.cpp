#include "devkit/host/sim_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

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

namespace {

// The forwarder's answer to an ask: both streams' counts and first bytes.
struct Answer {
    std::uint64_t bytes[2];
    std::uint32_t start_length[2];
    char start[2][kept_start];
};

struct Forwarded {
    int reading;
    int original;
    std::uint64_t bytes = 0;
    std::string start;
};

// Reads what is there without waiting and passes it on; counts what the
// host's process (host) wrote.
void drain(Forwarded& stream, pid_t host) {
    char bytes[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        iovec piece{bytes, sizeof bytes};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = recvmsg(stream.reading, &message, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        pid_t writer = 0;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                writer = credentials.pid;
            }
        }
        write_all(stream.original, bytes, static_cast<std::size_t>(count));
        if (writer != host) continue;
        stream.bytes += static_cast<std::uint64_t>(count);
        if (stream.start.size() < kept_start) {
            stream.start.append(bytes, std::min(static_cast<std::size_t>(count), kept_start - stream.start.size()));
        }
    }
}

// The forwarder's life: passes the bytes on as they come and answers the
// host's asks; when the host's end of the line closes (the host ended,
// whatever way), it passes on what is left and ends.
[[noreturn]] void forward(Forwarded (&streams)[2], int control, pid_t host) {
    signal(SIGPIPE, SIG_IGN);  // a reader that went away drops the bytes, nothing more
    pollfd watched[3] = {{streams[0].reading, POLLIN, 0}, {streams[1].reading, POLLIN, 0}, {control, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 3, -1) < 0 && errno != EINTR) break;
        for (Forwarded& stream : streams) drain(stream, host);
        if (watched[2].revents == 0) continue;
        char asked = 0;
        const ssize_t got = read(control, &asked, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        Answer answer{};
        for (int index = 0; index < 2; ++index) {
            answer.bytes[index] = streams[index].bytes;
            answer.start_length[index] = static_cast<std::uint32_t>(streams[index].start.size());
            std::memcpy(answer.start[index], streams[index].start.data(), streams[index].start.size());
            streams[index].bytes = 0;
            streams[index].start.clear();
        }
        write_all(control, reinterpret_cast<const char*>(&answer), sizeof answer);
        if (asked == 's') break;
    }
    for (Forwarded& stream : streams) drain(stream, host);
    syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

}  // namespace

bool GuestStreams::start() {
    if (streams_[0].original < 0 || streams_[1].original < 0) return false;
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    int writing[2] = {-1, -1};
    for (int index = 0; index < 2; ++index) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        const int on = 1;
        // Each piece read comes with its writer's process id.
        if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || shutdown(ends[0], SHUT_WR) != 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        streams_[index].reading = ends[0];
        writing[index] = ends[1];
    }
    const pid_t host = getpid();
    // Twice forked, so that the forwarder is no child of the host: the
    // host's children are the plug-in's business.
    const pid_t middle = fork();
    if (middle < 0) return false;
    if (middle == 0) {
        if (fork() != 0) syscall(SYS_exit_group, 0);
        Forwarded streams[2] = {{streams_[0].reading, streams_[0].original, 0, {}},
                                {streams_[1].reading, streams_[1].original, 0, {}}};
        // Only what it forwards stays open.
        const int kept[] = {streams[0].reading, streams[0].original, streams[1].reading, streams[1].original, line[1]};
        for (int descriptor = 0; descriptor < 1024; ++descriptor) {
            if (std::find(std::begin(kept), std::end(kept), descriptor) == std::end(kept)) close(descriptor);
        }
        forward(streams, line[1], host);
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(line[1]);
    control_ = line[0];
    for (int index = 0; index < 2; ++index) {
        if (dup2(writing[index], streams_[index].descriptor) < 0) return false;
        close(writing[index]);
        close(streams_[index].reading);
        streams_[index].reading = -1;
    }
    if (__sanitizer_set_report_fd) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(streams_[1].original)));
    }
    started_ = true;
    return true;
}

bool GuestStreams::ask(char what, Written& output, Written& error) {
    output = Written();
    error = Written();
    if (control_ < 0) return false;
    write_all(control_, &what, 1);
    Answer answer{};
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t count = read(control_, reinterpret_cast<char*>(&answer) + got, sizeof answer - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        got += static_cast<std::size_t>(count);
    }
    output.bytes = answer.bytes[0];
    output.start.assign(answer.start[0], std::min<std::size_t>(answer.start_length[0], kept_start));
    error.bytes = answer.bytes[1];
    error.start.assign(answer.start[1], std::min<std::size_t>(answer.start_length[1], kept_start));
    return true;
}

void GuestStreams::take(Written& output, Written& error) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    ask('t', output, error);
}

void GuestStreams::stop() {
    if (!started_) return;
    started_ = false;
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard<std::mutex> lock(mutex_);
    Written output, error;
    ask('s', output, error);
    // Whatever is written from now on goes straight to the original.
    for (Stream& stream : streams_) dup2(stream.original, stream.descriptor);
    close(control_);
    control_ = -1;
}

}  // namespace tessiva_sim
