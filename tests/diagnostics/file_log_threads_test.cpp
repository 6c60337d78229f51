// Many threads writing the log's first lines at the same moment: one open,
// and every line whole.
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/file_log.h"
#include "tests/diagnostics/log_test_support.h"

using namespace log_test;

namespace {

using ConcurrentLog = InstalledLogTest;

// All threads must first touch the log together, so that its opening is contended. The 16 writers
// of 200 lines each must leave 3200 lines that parse, with none torn, lost or repeated.
TEST_F(ConcurrentLog, FirstUseFromManyThreadsGivesWholeLines) {
    constexpr int thread_count = 16;
    constexpr int lines_per_thread = 200;
    // This is a starting gate: the count begins at 16, each thread takes one off, and none writes
    // until it reads 0.
    std::atomic<int> waiting{thread_count};
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < thread_count; ++thread_index) {
        threads.emplace_back([thread_index, &waiting] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int line = 0; line < lines_per_thread; ++line) {
                FILE_LOG(LOG_LEVEL_DEBUG) << "thread " << thread_index << " line " << line << " "
                                          << std::string(static_cast<std::size_t>(40 + thread_index), 'x');
            }
        });
    }
    // The threads hold a reference to the counter, and the log is complete only once they have all
    // ended, so joining comes before any reading.
    for (std::thread& thread : threads) thread.join();

    std::map<int, int> next_line_of_thread;
    const auto lines = whole_lines(log_text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(thread_count * lines_per_thread));
    for (const std::string& line : lines) {
        renderer_test::LogLineParts parts;
        ASSERT_TRUE(renderer_test::parse_log_line(line, parts)) << line;
        EXPECT_EQ(parts.source, "file_log_threads_test.cpp");
        EXPECT_EQ(parts.level, "DEBUG");
        std::istringstream message(parts.message);
        std::string thread_word, line_word, filler;
        int thread_index = -1, line_index = -1;
        // The filler is the last word, so reading it reaches the end of the message; anything left
        // after it would keep eof() false.
        message >> thread_word >> thread_index >> line_word >> line_index >> filler;
        ASSERT_TRUE(thread_word == "thread" && line_word == "line" && message.eof()) << line;
        // The range is checked before the index sizes the expected filler, which runs from 40
        // characters for thread 0 to 55 for thread 15.
        ASSERT_TRUE(thread_index >= 0 && thread_index < thread_count) << line;
        EXPECT_EQ(filler, std::string(static_cast<std::size_t>(40 + thread_index), 'x')) << line;
        // Each thread's lines arrive in its own order.
        EXPECT_EQ(line_index, next_line_of_thread[thread_index]++) << line;
    }
    EXPECT_EQ(next_line_of_thread.size(), static_cast<std::size_t>(thread_count));
}

}  // namespace
