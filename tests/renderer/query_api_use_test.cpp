// How the confirmation calls the query interface, seen by the recording
// live library.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "renderer/import_confirmation.h"
#include "renderer/vantarolive_loader.h"
#include "tests/renderer/recording_library_fixture.h"
#include "tests/support/test_scenes.h"

using namespace renderer_test;

namespace {

using QueryApiUse = RecordingLibraryTest;

std::string garment_of(long long process_id) { return RECORDING_SCENE_GARMENT_PREFIX + std::to_string(process_id); }

TEST_F(QueryApiUse, FailedSelectionLeavesTheSceneUnread) {
    ASSERT_NE(zel_get_query_api(8, 9), nullptr);
    RecordingLiveLibraryRecord* calls = record();
    ASSERT_NE(calls, nullptr);
    calls->select_answer = false;
    EXPECT_FALSE(confirm_import(garment_of(4321), 4321));
    EXPECT_EQ(calls->select_instance_calls, 1);
    EXPECT_EQ(calls->scene_xml_calls, 0);
}

// The process id is widened with its sign, and each confirmation asks the
// live object for its interface again.
TEST_F(QueryApiUse, SelectsTheProcessIdWidenedToSixtyFourBits) {
    const int process_ids[] = {4321, INT_MAX, -5, INT_MIN};
    for (int process_id : process_ids) {
        EXPECT_TRUE(confirm_import(garment_of(process_id), process_id)) << process_id;
        RecordingLiveLibraryRecord* calls = record();
        ASSERT_NE(calls, nullptr);
        EXPECT_EQ(calls->last_selected_process_id, static_cast<long long>(process_id));
    }
    RecordingLiveLibraryRecord* calls = record();
    EXPECT_EQ(calls->get_query_api_calls, 4);
    EXPECT_EQ(calls->select_instance_calls, 4);
    EXPECT_EQ(calls->scene_xml_calls, 4);
}

}  // namespace
