#include "devkit/host/sim_log_tail.h"

#include <fstream>

#include <glob.h>
#include <sys/stat.h>
#include "devkit/host/sim_records.h"

namespace tessiva_sim {

using namespace sim_records;

LogTail::LogTail(std::string pattern) : pattern_(std::move(pattern)) {}

std::vector<std::string> LogTail::matching_files() const {
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern_.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return paths;
}

void LogTail::skip_existing() {
    for (const auto& path : matching_files()) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) files_[path].offset = static_cast<std::uint64_t>(info.st_size);
    }
}

void LogTail::poll(Report& report, bool flush) {
    for (const auto& path : matching_files()) {
        Followed& followed = files_[path];
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::uint64_t>(file.tellg());
        if (size < followed.offset) {  // written anew
            followed.offset = 0;
            followed.partial_line.clear();
        }
        std::string added(size - followed.offset, '\0');
        file.seekg(static_cast<std::streamoff>(followed.offset));
        file.read(added.data(), static_cast<std::streamsize>(added.size()));
        added.resize(static_cast<std::size_t>(file.gcount()));
        followed.offset += added.size();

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
            followed.partial_line.clear();
        }
    }
}

}  // namespace tessiva_sim
