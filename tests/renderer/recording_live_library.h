// A live library for tests that records how the plug-in calls the query
// interface. Built as zelvantarolive6.so and laid into a test's bundle; the
// test reaches its record through recording_live_library_record().
#pragma once

#include <cstdint>

struct RecordingLiveLibraryRecord {
    // Answers, set by the test before the calls.
    bool select_answer;
    // calls
    int get_query_api_calls;
    int select_instance_calls;
    int scene_xml_calls;
    std::int64_t last_selected_process_id;
    // scene_xml called by another thread than the one that selected the
    // instance, while that selection was still in use
    int interleaved_calls;
};

// The scene that scene_xml gives for a selected process id: its garment
// is named after the id.
constexpr const char* RECORDING_SCENE_GARMENT_PREFIX = "garment-of-";

extern "C" RecordingLiveLibraryRecord* recording_live_library_record();
using RecordingLiveLibraryRecordFunction = RecordingLiveLibraryRecord* (*)();
