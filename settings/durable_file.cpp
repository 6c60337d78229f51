#include "settings/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace {

const char* const unreadable_suffix = ".unreadable";
const char* const temporary_infix = ".tmp.";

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

bool write_all(int descriptor, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Writes bytes over the regular file at path where it is, and ends it
// after them: not in one step (a save killed midway leaves a mix of the old
// and the new bytes), but the only save that a folder which takes no new
// file allows. The open follows no link at the name and waits for nothing.
bool write_in_place(const std::string& path, const std::string& bytes) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status;
    bool written = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && write_all(descriptor, bytes) &&
                   ftruncate(descriptor, static_cast<off_t>(bytes.size())) == 0 && fsync(descriptor) == 0;
    written = close(descriptor) == 0 && written;
    return written;
}

}  // namespace

std::string parent_folder(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string keep_aside_as_unreadable(const std::string& path) {
    for (int number = 0; number < 100; ++number) {
        std::string aside = path + unreadable_suffix;
        if (number > 0) aside += "." + std::to_string(number);
        if (link(path.c_str(), aside.c_str()) == 0) return aside;
        if (errno != EEXIST) return "";
    }
    return "";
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
    std::string temporary_path;
    const int descriptor = create_temporary_file(path, mode, temporary_path);
    // A folder that takes no new file (not the user's, or read-only to
    // them) may still hold a file that its user may write: that one is
    // written in place.
    if (descriptor < 0) return (errno == EACCES || errno == EPERM) && write_in_place(path, bytes);
    bool written = write_all(descriptor, bytes) && fsync(descriptor) == 0;
    written = close(descriptor) == 0 && written;
    written = written && rename(temporary_path.c_str(), path.c_str()) == 0;
    if (!written) {
        unlink(temporary_path.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int folder = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}
