// The plug-in's file log: "sceneapi.log" in the renderer's per-version
// support folder. Each line names its source location, the local time with
// milliseconds and a level:
//   loader_main:57 - 14:03:27.045 WARNING:  link refused
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

enum LogLevel : int {
    LOG_LEVEL_ERROR,
    LOG_LEVEL_WARNING,
    LOG_LEVEL_INFO,
    LOG_LEVEL_DEBUG,
    LOG_LEVEL_DEBUG1,
    LOG_LEVEL_DEBUG2,
    LOG_LEVEL_DEBUG3,
    LOG_LEVEL_DEBUG4,
    LOG_LEVEL_NONE
};

// Printed names, indexed by LogLevel.
extern const char* const log_level_names[9];

// Statements above this level are skipped without evaluating their pieces.
extern int reporting_level;

// The current local time as the locale's "%X" form and ".mmm" milliseconds.
std::string log_time_stamp();

// The two steps of log_time_stamp: the clock text of local_time in
// clock_format, falling back to 24-hour "%H:%M:%S" when the formatted text
// does not fit the 10 characters kept for it; then ".mmm" from microseconds.
std::string log_clock_text(const std::tm& local_time, const char* clock_format);
std::string log_time_text(const std::string& clock_text, long microseconds);

// Where the log lives: the folder of "sceneapi.log", asked at each attempt
// to open it. The renderer link hands in the renderer's support folder
// before it writes its first line; until a source is set, the log cannot be
// opened.
using LogFolderSource = std::string (*)();
void set_log_folder_source(LogFolderSource source);

// Output policy over the one process-wide log file stream.
class Output2FILE {
public:
    // The process-wide stream; opened first when it is still null. A failed
    // open is reported on standard error and tried again on the next call.
    static std::atomic<std::FILE*>& log_file();
    // Writes text in one call and flushes; dropped when the file is not open.
    static void write_line(const std::string& text);
};

// Collects one line and writes it when destroyed.
template <typename OutputPolicy>
class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    virtual ~Log();

    // Writes "<source name>:<line> - <time> <LEVEL>:  " and returns the
    // stream for the message pieces.
    std::ostringstream& begin_line(LogLevel level, const char* source_path, int line);

private:
    std::ostringstream line_text_;
};

class FILELog : public Log<Output2FILE> {};

// One log statement: FILE_LOG(LOG_LEVEL_WARNING) << "link refused";
// Above reporting_level nothing after the level is evaluated and the file is
// not opened; without an open file nothing is written. Use it as a whole
// statement (inside braces when under an if).
#define FILE_LOG(level)                                                           \
    if ((level) > reporting_level || Output2FILE::log_file().load() == nullptr) { \
    } else                                                                        \
        FILELog().begin_line((level), __FILE__, __LINE__)

template <typename OutputPolicy>
std::ostringstream& Log<OutputPolicy>::begin_line(LogLevel level, const char* source_path, int line) {
    const char* source_name = source_path;
    for (const char* cursor = source_path; *cursor != '\0'; ++cursor) {
        if (*cursor == '/' || *cursor == '\\') source_name = cursor + 1;
    }
    line_text_ << source_name << ":" << line << " "
               << "- " << log_time_stamp() << " " << log_level_names[level] << ": "
               << " ";
    return line_text_;
}

template <typename OutputPolicy>
Log<OutputPolicy>::~Log() {
    line_text_ << '\n';
    line_text_.flush();
    OutputPolicy::write_line(line_text_.str());
}
