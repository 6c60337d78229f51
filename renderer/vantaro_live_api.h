// The renderer's live library as the plug-in sees it: the exported entry
// function, the object it returns and the query interface of a running
// renderer. Only the table slots that the plug-in calls carry meaning; the
// others are placeholders that keep those slots at their positions. The
// renderer stand-in under devkit/ is built against this header.
#pragma once

#include <cstdint>

class QueryApi {
public:
    virtual void unused_slot_1() = 0;
    // Reaches the running renderer instance of the given process; after true,
    // scene_xml describes that instance.
    virtual bool select_instance(std::int64_t process_id) = 0;
    virtual void unused_slot_3() = 0;
    virtual void unused_slot_4() = 0;
    virtual void unused_slot_5() = 0;
    virtual void unused_slot_6() = 0;
    // The selected instance's scene as NUL-terminated XML, or null. The
    // library owns the text; it stays valid until the next call.
    virtual const char* scene_xml() = 0;

protected:
    ~QueryApi() = default;  // never deleted through this view
};

class VantaroLive {
public:
    virtual void unused_slot_1() = 0;
    virtual void unused_slot_2() = 0;
    virtual void unused_slot_3() = 0;
    // The query interface, or null. The object keeps ownership.
    virtual QueryApi* get_query_api() = 0;

protected:
    ~VantaroLive() = default;
};

// Name and type of the library's exported entry function.
constexpr const char* VANTARO_LIVE_ENTRY_SYMBOL = "vantaro_live_initialize";
using VantaroLiveInitialize = VantaroLive* (*)();
