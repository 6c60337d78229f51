// Reading the records of the host stand-in and the simulator's transcript
// (devkit/host/sim_records.h names their kinds and members).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/sim_records.h"
#include "tests/support/test_files.h"

namespace test_records {

using Json = nlohmann::json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;
namespace observed = sim_records::observed;
namespace run = sim_records::run;

// The transcript's records, one JSON object a line; empty lines are passed
// over. A line that is not JSON throws, unless skip_unreadable (a last line
// that is still being written).
inline std::vector<Json> transcript_records(const std::string& text, bool skip_unreadable = false) {
    std::vector<Json> records;
    for (const auto& line : test_files::lines_of(text)) {
        if (line.empty()) continue;
        Json record = Json::parse(line, nullptr, false);
        if (record.is_discarded()) {
            if (skip_unreadable) continue;
            throw std::runtime_error("a transcript line that is not JSON: " + line);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The records whose member key is value, in order.
inline std::vector<Json> having(const std::vector<Json>& records, const std::string& key, const Json& value) {
    std::vector<Json> found;
    for (const auto& record : records) {
        const auto member = record.find(key);
        if (member != record.end() && *member == value) found.push_back(record);
    }
    return found;
}

// The record has every member of pattern, with its value.
inline bool has_members(const Json& record, const Json& pattern) {
    for (auto member = pattern.begin(); member != pattern.end(); ++member) {
        const auto found = record.find(member.key());
        if (found == record.end() || *found != member.value()) return false;
    }
    return true;
}

// Position of the first record at or after from that has all members of
// pattern; -1 when there is none.
inline int position_of(const std::vector<Json>& records, const Json& pattern, int from = 0) {
    for (int i = from; i < static_cast<int>(records.size()); ++i) {
        if (has_members(records[static_cast<std::size_t>(i)], pattern)) return i;
    }
    return -1;
}

// The names of the host functions called, in order; only those made on the
// host's main thread when main_thread_only.
inline std::vector<std::string> call_names(const std::vector<Json>& records, bool main_thread_only = false) {
    std::vector<std::string> names;
    for (const Json& record : records) {
        if (!record.contains(field::call) || record.contains(field::observed)) continue;
        if (main_thread_only && !record.value(field::main_thread, false)) continue;
        names.push_back(record[field::call]);
    }
    return names;
}

}  // namespace test_records
