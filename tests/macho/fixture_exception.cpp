// A macOS library in C++ with the cross build's libc++ and libc++abi inside,
// as the plug-in has them: exceptions thrown and caught inside it, through
// frames that clean up on the way, and a static initializer of a C++ object.
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

const std::string greeting = std::string("hello ") + "from the image";

struct Counter {
    int* count;
    ~Counter() { ++*count; }
};

[[gnu::noinline]] void inner(int* count) {
    Counter counter{count};
    throw 7;
}

[[gnu::noinline]] void middle(int* count) {
    Counter counter{count};
    inner(count);
}

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED const char* fixture_greeting() { return greeting.c_str(); }

// The length of the caught exception's text, or -1 when none was thrown.
EXPORTED int fixture_catch(int value) {
    try {
        if (value > 0) throw std::runtime_error("thrown " + std::to_string(value));
        return -1;
    } catch (const std::runtime_error& error) {
        return static_cast<int>(std::strlen(error.what()));
    }
}

// Both destructors run on the way to the handler: hundreds, then the value.
EXPORTED int fixture_cleanups() {
    int count = 0;
    try {
        middle(&count);
    } catch (int value) {
        return count * 100 + value;
    }
    return -1;
}

// An exception thrown and caught on a std::thread of the image's own.
EXPORTED int fixture_thread_catch() {
    int result = 0;
    std::thread thread([&result] { result = fixture_catch(12345); });
    thread.join();
    return result;
}
