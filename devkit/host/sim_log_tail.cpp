/*
 * Follows files by byte offset and turns what is appended to them into one record per line. Each
 * poll expands the pattern again, so a file that appears later is read from its first byte, while
 * skip_existing, called before the first poll, starts the files already there at their current
 * end. The entry per path in files_ carries the offset and the unfinished line from one poll to
 * the next.
 */
#include "devkit/host/sim_log_tail.h"

#include <cerrno>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devkit/host/sim_records.h"

namespace tessiva_sim {

using namespace sim_records;
namespace {

// The bytes of the regular file at path from offset on, up to its size when
// it was opened; false for anything else at the path (a FIFO, a folder, a
// device: the plug-in may have met one there) or a failed read. The open
// does not wait for a FIFO's writer.
bool read_regular_file_from(const std::string& path, std::uint64_t& offset, std::string& added) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    bool read_all = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (read_all) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size < offset) offset = 0;  // written anew
        // The size seen by fstat is the limit: with offset 100 and size 130, 30 bytes are asked
        // for, and what is appended meanwhile waits for the next call.
        added.assign(static_cast<std::size_t>(size - offset), '\0');
        std::size_t used = 0;
        while (used < added.size()) {
            const ssize_t got = pread(descriptor, &added[used], added.size() - used, static_cast<off_t>(offset + used));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) read_all = false;
            // Zero means that the file got shorter after fstat. That is no failure; the resize
            // below drops the part that was not filled.
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        added.resize(used);
    }
    close(descriptor);
    return read_all;
}

}  // namespace

LogTail::LogTail(std::string pattern) : pattern_(std::move(pattern)) {}

std::vector<std::string> LogTail::matching_files() const {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern_.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    // Also reached when nothing matches, which glob reports as an error; the result is then an
    // empty list.
    globfree(&found);
    return paths;
}

void LogTail::skip_existing() {
    for (const auto& path : matching_files()) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            files_[path].offset = static_cast<std::uint64_t>(info.st_size);
        }
    }
}

void LogTail::poll(Report& report, bool flush) {
    for (const auto& path : matching_files()) {
        Followed& followed = files_[path];
        const std::uint64_t offset_before = followed.offset;
        std::string added;
        if (!read_regular_file_from(path, followed.offset, added)) continue;
        // The offset went back, so the file was written anew, and the kept half line belongs to
        // the old content.
        if (followed.offset < offset_before) followed.partial_line.clear();
        followed.offset += added.size();

        // With "ab" kept and "c\nde" added, "abc" is reported and "de" is kept.
        std::string text = followed.partial_line + added;
        std::string::size_type start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            report.record({{field::observed, observed::log_line},
                           {field::file, path},
                           {field::line, text.substr(start, end - start)}});
            start = end + 1;
        }
        followed.partial_line = text.substr(start);
        if (flush && !followed.partial_line.empty()) {
            report.record(
                {{field::observed, observed::log_line}, {field::file, path}, {field::line, followed.partial_line}});
            // Otherwise the next poll would report it again. Text that completes the line later is
            // reported as a line of its own.
            followed.partial_line.clear();
        }
    }
}

}  // namespace tessiva_sim
