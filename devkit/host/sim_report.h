// The simulator's account of a session: every record goes, in order, as one
// JSON line into the transcript (when one was asked for) and as readable
// words onto standard output. Records come from any thread, also from the
// stand-in's record listener under the stand-in's lock, and are written
// before record() returns, so that a plug-in that ends the process next
// loses none of them.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessiva_sim {

using Json = nlohmann::json;

// One record as a transcript line (no line break); texts that are not valid
// UTF-8 get replacement characters.
std::string transcript_line(const Json& record);

// Readable lines for one record; page_base_url is the served page's address
// ("http://127.0.0.1:PORT"), empty when no page is served.
std::vector<std::string> describe_record(const Json& record, const std::string& page_base_url);

class Report {
public:
    explicit Report(std::FILE* out);
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    ~Report();

    // False when the file cannot be created.
    bool open_transcript(const std::string& path);
    void set_page_base_url(const std::string& url);
    // The descriptors written to, for the last words of a process that is
    // ending (-1 for no transcript).
    int transcript_descriptor() const { return transcript_; }
    int account_descriptor() const;

    // A record for the transcript and the account. Never calls a host
    // function, so it may be called under the stand-in's lock.
    void record(Json record);
    // A line of the account only.
    void say(const std::string& line);

    // Files that the plug-in exported or handed to a renderer, in the order
    // first seen.
    std::vector<std::string> files_seen() const;

private:
    void note_file(const std::string& path);

    std::FILE* out_;
    int transcript_ = -1;
    std::string page_base_url_;

    mutable std::mutex mutex_;
    std::vector<std::string> files_;
    std::set<std::string> file_set_;
};

// Writes all of the bytes, whatever signals come; false when the descriptor
// takes no more. Async-signal-safe.
bool write_fully(int descriptor, const char* bytes, std::size_t count);

}  // namespace tessiva_sim
