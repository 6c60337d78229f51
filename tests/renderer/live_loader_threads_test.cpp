// Import jobs asking at the same moment: the loader loads once, and the
// confirmation keeps each job's selection and scene together.
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/import_confirmation.h"
#include "renderer/vantarolive_loader.h"
#include "tests/renderer/recording_library_fixture.h"
#include "tests/renderer/standin_sandbox.h"
#include "tests/support/test_scenes.h"

using namespace renderer_test;

namespace {

// Runs job(index) on thread_count threads released together.
template <class Job>
void run_together(int thread_count, Job job) {
    // Each thread takes one off and then spins until the count is zero, so no job starts before
    // the last thread exists. With 20 threads it is the twentieth decrement that releases them
    // all.
    std::atomic<int> waiting{thread_count};
    std::vector<std::thread> threads;
    for (int index = 0; index < thread_count; ++index) {
        // The index is copied because the loop goes on changing it. The counter and the job are
        // shared by reference, which holds only because the joins below keep this frame alive
        // until the last thread ends.
        threads.emplace_back([index, &waiting, &job] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            job(index);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// How a null pointer prints depends on the standard library, so the text is produced here instead
// of being spelled out.
std::string null_pointer_text() {
    std::ostringstream text;
    text << static_cast<const void*>(nullptr);
    return text.str();
}

using ConcurrentRequests = StandinSandboxTest;

TEST_F(ConcurrentRequests, TwentyFirstRequestsLoadTheLibraryOnce) {
    make_sandbox("--plain 9");
    constexpr int request_count = 20;
    // Sized before the threads start, so each job writes its own element without a lock and
    // nothing is read until after the joins.
    std::vector<QueryApi*> answers(request_count, nullptr);
    run_together(request_count, [&answers](int index) { answers[index] = zel_get_query_api(8, 9); });

    // Without this check, twenty null answers would also count as equal.
    ASSERT_NE(answers[0], nullptr);
    for (QueryApi* answer : answers) EXPECT_EQ(answer, answers[0]);

    const auto lines = log_lines(9);
    // Twenty request lines plus one open and one load make 22.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(request_count + 2)) << read_file(log_path(9));
    int requests = 0, requests_before_the_load = 0, opens = 0, loads = 0;
    const std::string request = "zel_get_query_api -> vantaro_live_loader: ";
    for (const std::string& line : lines) {
        LogLineParts parts;
        ASSERT_TRUE(parse_log_line(line, parts)) << line;
        if (parts.message.rfind(request, 0) == 0) {
            ++requests;
            if (parts.message == request + null_pointer_text()) ++requests_before_the_load;
        }
        if (parts.message.rfind("shared_library_open: ", 0) == 0) ++opens;
        if (parts.message.rfind("Vantaro live: ", 0) == 0) ++loads;
    }
    EXPECT_EQ(requests, request_count);
    // Only one request may log a null loader; the other 19 must already see the record.
    EXPECT_EQ(requests_before_the_load, 1);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(loads, 1);
}

using ConcurrentConfirmations = RecordingLibraryTest;

// No job reads a scene selected by another.
TEST_F(ConcurrentConfirmations, EachJobReadsTheSceneItSelected) {
    constexpr int job_count = 8;
    constexpr int polls = 50;
    std::atomic<int> confirmed{0};
    run_together(job_count, [&confirmed](int index) {
        // The ids 1000 to 1007 differ, so a scene selected by another job lacks the garment this
        // job asks for.
        const int process_id = 1000 + index;
        for (int poll = 0; poll < polls; ++poll) {
            if (confirm_import(RECORDING_SCENE_GARMENT_PREFIX + std::to_string(process_id), process_id)) ++confirmed;
        }
    });
    EXPECT_EQ(confirmed.load(), job_count * polls);
    RecordingLiveLibraryRecord* calls = record();
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls->interleaved_calls, 0);
    // Eight jobs of 50 polls give 400 reads, one for each confirmation.
    EXPECT_EQ(calls->scene_xml_calls, job_count * polls);
}

}  // namespace
