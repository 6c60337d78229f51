// The renderer stand-in's live library. Its entry function returns the live
// object; the query interface reaches a running stand-in by its process id
// through the scene that process has published. The bundle's behaviour file
// beside the library can make each step fail the way a broken installation
// would. Built twice: once with the entry function and once without it.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "devkit/renderer/standin_common.h"
#include "renderer/vantaro_live_api.h"

namespace {

using namespace vantaro_standin;

bool process_is_running(std::int64_t process_id) {
    if (process_id <= 0 || process_id > INT_MAX) return false;
    return kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

// Each calling thread has a selection of its own, so that import jobs that
// poll at the same time never see each other's scenes; a thread's scene text
// stays put until that thread's next call.
class StandinQueryApi final : public QueryApi {
public:
    StandinQueryApi(std::string installation_root, Behaviour behaviour)
        : installation_root_(std::move(installation_root)), behaviour_(std::move(behaviour)) {}

    void unused_slot_1() override {}

    bool select_instance(std::int64_t process_id) override {
        struct stat status;
        const bool reachable = behaviour_.mode != "select-false" && process_is_running(process_id) &&
                               stat(scene_path(installation_root_, process_id).c_str(), &status) == 0;
        // The last scene text stays where it is until the next scene_xml call.
        Selection& selection = own_selection();
        const std::int64_t selected = reachable ? process_id : -1;
        if (selected != selection.process_id) {
            selection.process_id = selected;
            selection.scene_file.clear();
        }
        return reachable;
    }

    void unused_slot_3() override {}
    void unused_slot_4() override {}
    void unused_slot_5() override {}
    void unused_slot_6() override {}

    const char* scene_xml() override {
        if (behaviour_.mode == "null-scene") return nullptr;
        Selection& selection = own_selection();
        if (selection.process_id < 0) return nullptr;
        const std::string path = scene_path(installation_root_, selection.process_id);
        // A running renderer answers from the scene it holds; the stand-in
        // reads the published file again only when another one has been
        // published (each is renamed into place, so it is another file, with
        // another change time), so that a wait on a large scene costs the
        // host no more than it would with the renderer.
        struct stat status;
        if (stat(path.c_str(), &status) != 0) return nullptr;
        if (!selection.kept_file_is(path, status)) {
            std::string scene;
            if (!read_whole_file(path, scene)) return nullptr;
            selection.keep(path, status, scene);
        }
        return selection.scene.c_str();
    }

private:
    struct Selection {
        std::int64_t process_id = -1;
        std::string scene;
        std::string scene_file;  // where scene was read from, and that file's identity
        struct stat scene_status {};

        bool kept_file_is(const std::string& path, const struct stat& status) const {
            return !scene_file.empty() && path == scene_file && status.st_dev == scene_status.st_dev &&
                   status.st_ino == scene_status.st_ino && status.st_size == scene_status.st_size &&
                   status.st_mtim.tv_sec == scene_status.st_mtim.tv_sec &&
                   status.st_mtim.tv_nsec == scene_status.st_mtim.tv_nsec &&
                   status.st_ctim.tv_sec == scene_status.st_ctim.tv_sec &&
                   status.st_ctim.tv_nsec == scene_status.st_ctim.tv_nsec;
        }

        void keep(const std::string& path, const struct stat& status, std::string& text) {
            scene.swap(text);
            scene_file = path;
            scene_status = status;
        }
    };

    // Map nodes never move, so a reference stays good while other threads add theirs.
    Selection& own_selection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return selections_[std::this_thread::get_id()];
    }

    const std::string installation_root_;
    const Behaviour behaviour_;
    std::mutex mutex_;
    std::map<std::thread::id, Selection> selections_;
};

class StandinLive final : public VantaroLive {
public:
    StandinLive(const std::string& installation_root, const Behaviour& behaviour)
        : behaviour_(behaviour), query_api_(installation_root, behaviour) {}

    void unused_slot_1() override {}
    void unused_slot_2() override {}
    void unused_slot_3() override {}

    QueryApi* get_query_api() override { return behaviour_.mode == "null-query-api" ? nullptr : &query_api_; }

private:
    const Behaviour behaviour_;
    StandinQueryApi query_api_;
};

const char location_anchor = 0;

// The folder this library was loaded from, as an absolute path ending in "/".
std::string own_program_folder() {
    Dl_info info;
    if (dladdr(&location_anchor, &info) == 0 || info.dli_fname == nullptr) return "./";
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return folder_of(info.dli_fname);
    return folder_of(resolved);
}

VantaroLive* create_live() {
    const std::string program_folder = own_program_folder();
    const Behaviour behaviour = read_behaviour(program_folder);
    if (behaviour.mode == "null-entry") return nullptr;
    // Never destroyed, like the live library itself, which is never closed:
    // detached import jobs may still hold the object when the host ends.
    static StandinLive* const live = new StandinLive(installation_root_of(program_folder), behaviour);
    return live;
}

}  // namespace

// The variant without the entry symbol stands for a library of another
// generation, whose entry goes by another name.
#ifndef VANTARO_STANDIN_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) VantaroLive* vantaro_live_initialize() { return create_live(); }
#else
extern "C" __attribute__((visibility("default"))) VantaroLive* vantaro_live_initialize_v2() { return create_live(); }
#endif
