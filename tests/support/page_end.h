// A text placed against a page that cannot be read, for the passes that
// must not read past the text's last byte.
#pragma once

#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

// A scene whose '\0' is the last byte of its page, with no page after it:
// a pass that reads beyond that page faults.
class SceneAtAPagesEnd {
public:
    SceneAtAPagesEnd() {
        void* const pages = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;
        pages_ = static_cast<char*>(pages);
        if (mprotect(pages_ + page_, page_, PROT_NONE) != 0) {
            munmap(pages_, 2 * page_);
            pages_ = nullptr;
        }
    }
    ~SceneAtAPagesEnd() {
        if (pages_ != nullptr) munmap(pages_, 2 * page_);
    }
    SceneAtAPagesEnd(const SceneAtAPagesEnd&) = delete;
    SceneAtAPagesEnd& operator=(const SceneAtAPagesEnd&) = delete;

    bool ready() const { return pages_ != nullptr; }
    // The text with its '\0' placed there (at most a page less one byte).
    char* place(const std::string& text) {
        char* const scene = pages_ + page_ - 1 - text.size();
        std::memcpy(scene, text.data(), text.size());
        scene[text.size()] = '\0';
        return scene;
    }
    std::size_t page() const { return page_; }

private:
    std::size_t page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    char* pages_ = nullptr;
};
