/*
 * Measures how deeply a text nests and runs work on a 64 MB stack. Each run starts a thread,
 * passes it one struct from the caller's stack and joins it. A failed start and a throwing task
 * both come back as false.
 */
#include "renderer/outside_xml.h"

#include <pthread.h>

#include <cstddef>

#include "renderer/xml_nesting_depth.h"

namespace {

// Stack for TinyXML's recursion over the depth limit, with room to spare.
constexpr std::size_t xml_stack_bytes = 64u << 20;

struct XmlWork {
    const std::function<void()>* work;
    bool completed;
};

void* run_xml_work(void* argument) {
    XmlWork& xml_work = *static_cast<XmlWork*>(argument);
    // An exception leaving a thread's start function would terminate the process.
    try {
        (*xml_work.work)();
        xml_work.completed = true;
    } catch (...) {
        xml_work.completed = false;
    }
    return nullptr;
}

}  // namespace

bool outside_xml_within_depth_limit(const char* text) {
    return xml_nesting_depth(text, OUTSIDE_XML_DEPTH_LIMIT) <= OUTSIDE_XML_DEPTH_LIMIT;
}

bool run_on_xml_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    XmlWork xml_work{&work, false};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, xml_stack_bytes) == 0 &&
                         pthread_create(&thread, &attributes, run_xml_work, &xml_work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    // Until this returns, the thread may still use xml_work and work.
    pthread_join(thread, nullptr);
    return xml_work.completed;
}
