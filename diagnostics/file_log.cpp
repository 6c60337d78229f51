#include "diagnostics/file_log.h"

#include "diagnostics/join_path.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

const char* const log_level_names[9] = {"ERROR",  "WARNING", "INFO",   "DEBUG", "DEBUG1",
                                        "DEBUG2", "DEBUG3",  "DEBUG4", "NONE"};

int reporting_level = LOG_LEVEL_DEBUG4;

namespace {

// A log at or above this size is started afresh when the process opens it.
constexpr off_t log_restart_size = 20971520;

std::atomic<std::FILE*> log_stream{nullptr};
std::atomic<LogFolderSource> log_folder_source{nullptr};
// Held while an open is tried, so that concurrent first statements open the
// file once; a failed open leaves the stream null for the next statement.
// Never destroyed: jobs may still log while the host quits.
std::mutex& log_open_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

// The position at the end of the file; 0 when it cannot be opened for
// reading. Opened without blocking (a FIFO) and close-on-exec.
off_t file_size(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return 0;
    const off_t size = lseek(descriptor, 0, SEEK_END);
    close(descriptor);
    return size < 0 ? 0 : size;
}

// fopen's "a" or "w", with the descriptor close-on-exec so that no process
// started from the host inherits the log.
std::FILE* open_close_on_exec(const std::string& path, bool restart) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (restart ? O_TRUNC : O_APPEND), 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* file = fdopen(descriptor, restart ? "w" : "a");
    if (file == nullptr) {
        const int open_error = errno;
        close(descriptor);
        errno = open_error;
    }
    return file;
}

std::FILE* open_log_file() {
    const LogFolderSource folder = log_folder_source.load(std::memory_order_acquire);
    std::FILE* file = nullptr;
    errno = ENOENT;
    if (folder != nullptr) {
        const std::string path = join_path(folder(), "sceneapi.log");
        file = open_close_on_exec(path, file_size(path) >= log_restart_size);
    }
    if (file == nullptr) {
        const int open_error = errno;
        std::fputs("could not open log file:\n", stderr);
        std::fflush(stderr);
        errno = open_error;
        std::perror("opening log");
    }
    return file;
}

}  // namespace

std::string log_clock_text(const std::tm& local_time, const char* clock_format) {
    char clock_text[11];
    // strftime gives 0 when the text does not fit; its buffer is then unusable.
    if (std::strftime(clock_text, sizeof clock_text, clock_format, &local_time) == 0) {
        std::strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local_time);
    }
    return clock_text;
}

std::string log_time_text(const std::string& clock_text, long microseconds) {
    char time_text[32];
    std::snprintf(time_text, sizeof time_text, "%s.%03ld", clock_text.c_str(), microseconds / 1000);
    return time_text;
}

std::string log_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    localtime_r(&now, &local_time);
    const std::string clock_text = log_clock_text(local_time, "%X");
    struct timeval time_of_day;
    gettimeofday(&time_of_day, nullptr);
    return log_time_text(clock_text, static_cast<long>(time_of_day.tv_usec));
}

void set_log_folder_source(LogFolderSource source) { log_folder_source.store(source, std::memory_order_release); }

std::atomic<std::FILE*>& Output2FILE::log_file() {
    if (log_stream.load(std::memory_order_acquire) == nullptr) {
        std::lock_guard<std::mutex> open_lock(log_open_mutex());
        if (log_stream.load(std::memory_order_relaxed) == nullptr) {
            log_stream.store(open_log_file(), std::memory_order_release);
        }
    }
    return log_stream;
}

void Output2FILE::write_line(const std::string& text) {
    std::FILE* file = log_file().load(std::memory_order_acquire);
    if (file == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}
