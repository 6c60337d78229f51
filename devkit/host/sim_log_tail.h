// Follows the renderer log files that the plug-in writes (a glob pattern) and
// reports each new complete line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devkit/host/sim_report.h"

namespace tessiva_sim {

class LogTail {
public:
    explicit LogTail(std::string pattern);

    // Lines already in the files are not news.
    void skip_existing();
    // Reports the lines added since the last look; with flush, also a last
    // line that has no line break yet.
    void poll(Report& report, bool flush = false);

private:
    struct Followed {
        std::uint64_t offset = 0;
        std::string partial_line;
    };

    std::vector<std::string> matching_files() const;

    std::string pattern_;
    std::map<std::string, Followed> files_;
};

}  // namespace tessiva_sim
