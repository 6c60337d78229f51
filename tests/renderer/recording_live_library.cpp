/*
 * Stands in for the live library and counts the calls made to its query interface.
 * vantaro_live_initialize hands out one live object, which hands out its one query object;
 * selecting an instance stores a scene named after the process id, and scene_xml returns that
 * scene. Record, scene and selecting thread are shared by all callers and guarded by one mutex
 * inside these methods.
 */
#include "tests/renderer/recording_live_library.h"

#include <mutex>
#include <string>
#include <thread>

#include "renderer/vantaro_live_api.h"

namespace {

std::mutex record_mutex;
RecordingLiveLibraryRecord record{true, 0, 0, 0, -1, 0};
std::thread::id selecting_thread;
std::string scene;

class RecordingQueryApi final : public QueryApi {
public:
    void unused_slot_1() override {}
    bool select_instance(std::int64_t process_id) override {
        {
            // This lock ends before the yield; held across it, no other thread could select in
            // between and interleaving would go unseen.
            std::lock_guard<std::mutex> lock(record_mutex);
            ++record.select_instance_calls;
            record.last_selected_process_id = process_id;
            selecting_thread = std::this_thread::get_id();
            scene = "<scene><m name=\"" + std::string(RECORDING_SCENE_GARMENT_PREFIX) + std::to_string(process_id) +
                    "\"/></scene>";
        }
        // Leaves room for another caller to come between the two calls.
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(record_mutex);
        return record.select_answer;
    }
    void unused_slot_3() override {}
    void unused_slot_4() override {}
    void unused_slot_5() override {}
    void unused_slot_6() override {}
    const char* scene_xml() override {
        std::lock_guard<std::mutex> lock(record_mutex);
        ++record.scene_xml_calls;
        // Counts a read whose thread is not the one that selected last.
        if (selecting_thread != std::this_thread::get_id()) ++record.interleaved_calls;
        // The pointer is good only until the next selection replaces the string.
        return scene.c_str();
    }
};

class RecordingLive final : public VantaroLive {
public:
    void unused_slot_1() override {}
    void unused_slot_2() override {}
    void unused_slot_3() override {}
    QueryApi* get_query_api() override {
        std::lock_guard<std::mutex> lock(record_mutex);
        ++record.get_query_api_calls;
        return &query_api;
    }

private:
    RecordingQueryApi query_api;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) RecordingLiveLibraryRecord* recording_live_library_record() {
    return &record;
}

extern "C" __attribute__((visibility("default"))) VantaroLive* vantaro_live_initialize() {
    static RecordingLive live;
    return &live;
}
