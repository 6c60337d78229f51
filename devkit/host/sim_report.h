// The simulator's account of a session: every record goes, in order, as one
// JSON line into the transcript (when one was asked for) and as readable
// words onto standard output. Records are queued by any thread, also by the
// stand-in's record listener under the stand-in's lock, and written by one
// writer thread.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/sim_threads.h"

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
    void start(OwnThreads& own_threads);

    // A record for the transcript and the account. Never calls a host
    // function, so it may be called under the stand-in's lock.
    void record(Json record);
    // A line of the account only.
    void say(std::string line);

    // Writes what is left and ends the writer.
    void finish();

    // Files that the plug-in exported or handed to a renderer, in the order
    // first seen.
    std::vector<std::string> files_seen() const;

private:
    struct Entry {
        bool is_record;
        Json record;
        std::string line;
    };
    void write_loop();
    void write(const Entry& entry);
    void note_file(const std::string& path);

    std::FILE* out_;
    std::ofstream transcript_;
    bool has_transcript_ = false;
    std::string page_base_url_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::vector<std::string> files_;
    std::set<std::string> file_set_;
    std::thread writer_;
};

}  // namespace tessiva_sim
