#include "settings/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>

#include "diagnostics/file_size_signal.h"

namespace {

const char* const unreadable_suffix = ".unreadable";
const char* const temporary_infix = ".tmp.";
// path.unreadable and path.unreadable.1 to .99.
constexpr int unreadable_names = 100;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Temporary files of a save are named path.tmp.<pid>.<counter>.
std::string temporary_prefix(const std::string& path) { return path + temporary_infix; }

// The process id in a temporary file's name (name after the folder), or 0
// when the name is not one of prefix's temporaries.
pid_t temporary_owner(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string tail = name.substr(prefix.size());
    const std::string::size_type dot = tail.find('.');
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dot == std::string::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) return 0;
    const unsigned long long pid = std::stoull(tail.substr(0, dot));
    return pid <= static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()) ? static_cast<pid_t>(pid) : 0;
}

// Creates a new file beside path with a name nobody uses, with mode from the
// start, so the file is never more open than the one it replaces; -1 on
// failure.
int create_temporary_file(const std::string& path, mode_t mode, std::string& temporary_path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_path = temporary_prefix(path) + std::to_string(getpid()) + "." + std::to_string(++counter);
        const int descriptor =
            open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
        if (descriptor < 0 && errno == EEXIST) continue;
        if (descriptor < 0) return -1;
        // The creation mode is narrowed by the umask; the file gets exactly mode.
        if (fchmod(descriptor, mode) != 0) {
            close(descriptor);
            unlink(temporary_path.c_str());
            return -1;
        }
        return descriptor;
    }
    return -1;
}

// Writes size bytes at offset; false on any failure (EFBIG past the
// file-size limit, with SIGXFSZ held by the caller).
bool write_all_at(int descriptor, const char* bytes, std::size_t size, off_t offset) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = pwrite(descriptor, bytes + written, size - written, offset + static_cast<off_t>(written));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Whether the process's file-size limit lets a file reach size bytes.
bool within_file_size_limit(std::size_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// Flushes a file's written bytes (or a folder's entries) to the disk. On
// macOS fsync only hands them to the drive, which may hold them in its cache
// through a power loss; F_FULLFSYNC has the drive write them out. File
// systems that refuse it (some network shares) get fsync, the most they give.
bool flush_to_disk(int descriptor) {
#ifdef F_FULLFSYNC
    if (fcntl(descriptor, F_FULLFSYNC) != -1) return true;
#endif
    return fsync(descriptor) == 0;
}

// A saved file's bytes need only reach the disk before its folder's entry:
// on macOS a barrier orders them without waiting for the drive's cache, and
// the folder's full flush after it writes both out.
void flush_in_order(int descriptor) {
#ifdef F_BARRIERFSYNC
    if (fcntl(descriptor, F_BARRIERFSYNC) != -1) return;
#endif
    flush_to_disk(descriptor);
}

// The saves' flushes to disk, off the host's main thread: a save writes and
// renames on the caller's thread, and each flush runs on a thread of its
// own that first waits for the flush before it, so that the files reach the
// disk in the order of their saves. The last one is waited for when the
// library is unloaded (or the process exits), so that no flush runs the
// plug-in's code after its unload.
class BackgroundFlushes {
public:
    // Flushes file and then folder (-1: none), and closes both; here, when
    // no thread can be started.
    void flush(int file, int folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        forget_other_process();
        Flush* flush = new (std::nothrow) Flush{file, folder, last_, pending_};
        pthread_t thread;
        if (flush != nullptr && pthread_create(&thread, nullptr, run_flush, flush) == 0) {
            last_ = thread;
            pending_ = true;
            owner_ = getpid();
            return;
        }
        delete flush;
        wait_for_last();
        flush_and_close(file, folder);
    }

    void wait() {
        std::lock_guard<std::mutex> lock(mutex_);
        forget_other_process();
        wait_for_last();
    }

    ~BackgroundFlushes() { wait(); }

private:
    struct Flush {
        int file;
        int folder;
        pthread_t earlier;
        bool has_earlier;
    };

    static void flush_and_close(int file, int folder) {
        if (file >= 0) {
            flush_in_order(file);
            close(file);
        }
        if (folder >= 0) {
            flush_to_disk(folder);
            close(folder);
        }
    }

    static void* run_flush(void* argument) {
        const Flush flush = *static_cast<Flush*>(argument);
        delete static_cast<Flush*>(argument);
        if (flush.has_earlier) pthread_join(flush.earlier, nullptr);
        flush_and_close(flush.file, flush.folder);
        return nullptr;
    }

    // A child process that a fork made has none of its parent's threads.
    void forget_other_process() {
        if (pending_ && owner_ != getpid()) pending_ = false;
    }

    void wait_for_last() {
        if (!pending_) return;
        pthread_join(last_, nullptr);
        pending_ = false;
    }

    std::mutex mutex_;
    pthread_t last_{};
    bool pending_ = false;
    pid_t owner_ = 0;
};

BackgroundFlushes background_flushes;

// The folder of path, open for its flush; -1 on failure.
int open_folder(const std::string& path) {
    return open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes bytes over the regular file at path where it is, and ends it
// after them: not in one step (a save killed midway leaves a mix of the old
// and the new bytes), but the only save that a folder which takes no new
// file allows. The open follows no link at the name and waits for nothing.
// The room for the whole text comes first, so that a full disk or the
// file-size limit leaves the file as it was: a text beyond the limit is not
// written at all, and the bytes past the old end are written before any old
// byte is overwritten (and cut off again when that fails).
bool write_in_place(const std::string& path, const std::string& bytes) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status;
    bool written = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && within_file_size_limit(bytes.size());
    if (written) {
        const auto old_size = static_cast<std::size_t>(status.st_size);
        if (bytes.size() > old_size &&
            !write_all_at(descriptor, bytes.data() + old_size, bytes.size() - old_size, status.st_size)) {
            // The old bytes are all still there; what was added goes again.
            while (ftruncate(descriptor, status.st_size) != 0 && errno == EINTR) continue;
            written = false;
        }
        written = written && write_all_at(descriptor, bytes.data(), std::min(bytes.size(), old_size), 0) &&
                  ftruncate(descriptor, static_cast<off_t>(bytes.size())) == 0;
    }
    if (!written) {
        close(descriptor);
        return false;
    }
    background_flushes.flush(descriptor, -1);
    return true;
}

// Whether a's status changed before b's.
bool earlier_change(const struct stat& a, const struct stat& b) {
#ifdef __APPLE__
    const struct timespec& at = a.st_ctimespec;
    const struct timespec& bt = b.st_ctimespec;
#else
    const struct timespec& at = a.st_ctim;
    const struct timespec& bt = b.st_ctim;
#endif
    return at.tv_sec < bt.tv_sec || (at.tv_sec == bt.tv_sec && at.tv_nsec < bt.tv_nsec);
}

}  // namespace

std::string parent_folder(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

// Gives the file at path the name aside too, or where the file system has no
// hard links moves it there: it reads as no stored value either way, and
// the save then writes the new file in its place. false when aside exists.
bool name_aside(const std::string& path, const std::string& aside) {
    if (link(path.c_str(), aside.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    struct stat status;
    if (lstat(aside.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(path.c_str(), aside.c_str()) == 0;
}

}  // namespace

// The names are tried in order; when all are taken, the copy kept aside
// longest (the earliest change of status: its link was made then) gives way,
// so that the newest copies stay and the save goes on.
std::string keep_aside_as_unreadable(const std::string& path) {
    std::string oldest;
    struct stat oldest_status {};
    for (int number = 0; number < unreadable_names; ++number) {
        std::string aside = path + unreadable_suffix;
        if (number > 0) aside += "." + std::to_string(number);
        if (name_aside(path, aside)) return aside;
        if (errno != EEXIST) return "";
        struct stat status;
        if (lstat(aside.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (oldest.empty() || earlier_change(status, oldest_status))) {
            oldest = aside;
            oldest_status = status;
        }
    }
    if (oldest.empty() || unlink(oldest.c_str()) != 0 || !name_aside(path, oldest)) return "";
    return oldest;
}

// A save that was killed between creating its temporary file and renaming
// it leaves that file behind. Those of a process that still runs (or may:
// another user's, or a reused id) stay, and so does anything that is not a
// regular file.
void remove_stale_temporaries(const std::string& path) {
    const std::string prefix = base_name(temporary_prefix(path));
    const int folder = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    DIR* entries = fdopendir(folder);
    if (entries == nullptr) {
        close(folder);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        const pid_t owner = temporary_owner(entry->d_name, prefix);
        if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
        struct stat status;
        if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        unlinkat(folder, entry->d_name, 0);
    }
    closedir(entries);
}

bool replace_file(const std::string& path, const std::string& bytes, mode_t mode) {
    // A write past the file-size limit fails instead of ending the host.
    const FileSizeSignalHeld file_size_signal_held;
    std::string temporary_path;
    const int descriptor = create_temporary_file(path, mode, temporary_path);
    // A folder that takes no new file (not the user's, or read-only to
    // them) may still hold a file that its user may write: that one is
    // written in place.
    if (descriptor < 0) return (errno == EACCES || errno == EPERM) && write_in_place(path, bytes);
    const bool written = write_all_at(descriptor, bytes.data(), bytes.size(), 0) &&
                         rename(temporary_path.c_str(), path.c_str()) == 0;
    if (!written) {
        close(descriptor);
        unlink(temporary_path.c_str());
        return false;
    }
    // The file and then the rename reach the disk in the background.
    background_flushes.flush(descriptor, open_folder(path));
    return true;
}

void wait_for_saves_on_disk() { background_flushes.wait(); }
