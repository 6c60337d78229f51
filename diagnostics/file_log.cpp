#include "diagnostics/file_log.h"

#include "diagnostics/file_size_signal.h"
#include "diagnostics/join_path.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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

// Why a file at the log's path is refused after its open: it is not a
// regular file (a FIFO with a reader, a device), or it has another name
// elsewhere (a hard link to someone's file).
#ifdef EFTYPE
constexpr int not_a_log_file = EFTYPE;
#else
constexpr int not_a_log_file = EINVAL;
#endif
constexpr int linked_elsewhere = EMLINK;

// The log file for appending, created when missing. The open follows no
// link at the name (anyone who can write the support folder could aim one
// at the user's files) and waits for nothing (a FIFO without a reader fails
// at once); the opened file must be a regular file of one name. The size
// rule looks at that file, and a restart empties it through the same
// descriptor, never through the path. Close-on-exec, so that no process
// started from the host inherits the log. Null with errno set on failure.
std::FILE* open_log_at(const std::string& path) {
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    struct stat status;
    int failure = 0;
    if (fstat(descriptor, &status) != 0) {
        failure = errno;
    } else if (!S_ISREG(status.st_mode)) {
        failure = not_a_log_file;
    } else if (status.st_nlink > 1) {
        failure = linked_elsewhere;
    } else if ((status.st_size >= log_restart_size && ftruncate(descriptor, 0) != 0) ||
               fcntl(descriptor, F_SETFL, O_APPEND) != 0) {  // O_NONBLOCK served the open only
        failure = errno;
    }
    std::FILE* file = failure == 0 ? fdopen(descriptor, "a") : nullptr;
    if (file == nullptr) {
        if (failure == 0) failure = errno;
        close(descriptor);
        errno = failure;
    }
    return file;
}

std::FILE* open_log_file() {
    const LogFolderSource folder = log_folder_source.load(std::memory_order_acquire);
    std::FILE* file = nullptr;
    errno = ENOENT;
    if (folder != nullptr) {
        file = open_log_at(join_path(folder(), "sceneapi.log"));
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
    const FileSizeSignalHeld file_size_signal_held;
    // Errors of the write and the flush are ignored.
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}
