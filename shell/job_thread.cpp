/*
 * Runs a function object on a detached thread whose stack is large enough for XML parsing. The
 * work is moved to the heap because the caller may return before the thread gets to it. Once
 * pthread_create succeeds, run_detached_job owns and deletes it; on a failure the starter does.
 */
#include "shell/job_thread.h"

#include <pthread.h>

#include <new>
#include <utility>

#include "xml/xml_stack.h"

namespace {

// Room for the frames of the job around its documents (its wait, the
// renderer's start).
constexpr std::size_t job_frames_stack_bytes = 1u << 20;

void* run_detached_job(void* argument) {
    std::function<void()>* work = static_cast<std::function<void()>*>(argument);
    {
        const XmlStackScope on_xml_stack;
        try {
            (*work)();
        } catch (...) {
        }
    }
    delete work;
    return nullptr;
}

}  // namespace

bool start_detached_job_thread(std::function<void()> work) {
    std::function<void()>* detached_work = new (std::nothrow) std::function<void()>(std::move(work));
    if (detached_work == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete detached_work;
        return false;
    }
    pthread_t thread;
    // The chain stops at the first failure, so no thread is created unless both the stack size and
    // the detached state were accepted.
    const bool started = pthread_attr_setstacksize(&attributes, xml_stack_bytes() + job_frames_stack_bytes) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, run_detached_job, detached_work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) delete detached_work;
    return started;
}
