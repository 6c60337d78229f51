#include "xml/xml_stack.h"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_SANITIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_SANITIZED_STACK 1
#endif
#endif

// TinyXML's stack use per level of nesting, measured with TinyXML 2.6.2 on
// x86-64 (g++ 12): parse 223 bytes (-O2; 255 at -O0), free 96, Print 48,
// a TiXmlPrinter 32, a copy 96. Under AddressSanitizer, with TinyXML
// instrumented too, parse takes 448 bytes a level and free 192; the
// sanitizer runtimes add up to about 800 KiB at the deepest call.
// So 10,000 levels need about 2.2 MiB (4.5 MiB instrumented): 8 MiB leaves
// room for a build of TinyXML with three times the frames, 32 MiB for the
// sanitizer builds. The stack is reserved, not used: a thread touches only
// the depth of the text it handles.
#ifdef VT_SANITIZED_STACK
constexpr std::size_t xml_stack_size = 32u << 20;
#else
constexpr std::size_t xml_stack_size = 8u << 20;
#endif

// The running threads whose stacks are sized for TinyXML. A list and not a
// thread_local flag: the host may unload the plug-in, and a library's
// dynamic TLS left behind in the host's threads after its unload makes the
// leak checker crash at the host's exit. Never destroyed: detached threads
// may still run while the host quits.
class XmlStackThreads {
public:
    // false when there is no memory to note the thread (it then counts as
    // not on an XML stack, which only costs a thread start).
    bool add(pthread_t thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            threads_.push_back(thread);
            return true;
        } catch (...) {
            return false;
        }
    }
    void remove(pthread_t thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t index = 0; index < threads_.size(); ++index) {
            if (pthread_equal(threads_[index], thread) != 0) {
                threads_[index] = threads_.back();
                threads_.pop_back();
                return;
            }
        }
    }
    bool holds(pthread_t thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const pthread_t noted : threads_) {
            if (pthread_equal(noted, thread) != 0) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<pthread_t> threads_;
};

XmlStackThreads& xml_stack_threads() {
    static XmlStackThreads& threads = *new XmlStackThreads;
    return threads;
}

struct XmlWork {
    const std::function<void()>* work;
    bool completed;
};

void* run_xml_work(void* argument) {
    const XmlStackScope on_xml_stack;
    XmlWork& xml_work = *static_cast<XmlWork*>(argument);
    try {
        (*xml_work.work)();
        xml_work.completed = true;
    } catch (...) {
        xml_work.completed = false;
    }
    return nullptr;
}

}  // namespace

std::size_t xml_stack_bytes() { return xml_stack_size; }

XmlStackScope::XmlStackScope() : noted_(xml_stack_threads().add(pthread_self())) {}

XmlStackScope::~XmlStackScope() {
    if (noted_) xml_stack_threads().remove(pthread_self());
}

bool run_on_xml_stack(const std::function<void()>& work) {
    if (xml_stack_threads().holds(pthread_self())) {
        try {
            work();
            return true;
        } catch (...) {
            return false;
        }
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    XmlWork xml_work{&work, false};
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, xml_stack_size) == 0 &&
                         pthread_create(&thread, &attributes, run_xml_work, &xml_work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return xml_work.completed;
}
