// A plug-in written for the simulator's tests: each menu command calls the
// host functions in one scripted way. Files go into $FIXTURE_FOLDER; the
// launches start $FIXTURE_RENDERER.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/host_api.h"

namespace {

const char* const fixture_identifier = "org.example.fixture";

enum MenuId : std::int64_t {
    ASK,
    JOB,
    SLOW_JOB,
    UNREGISTERED_JOB,
    RENDER,
    FAILING_LAUNCH,
    WRITE_LOG,
    WINDOW,
    MEASURE_CLOCK,
    ENDLESS_JOB,
    REAPED_CHILD,
    LEAKY_LAUNCH,
    CLEAN_LAUNCH,
    CHILD_SWARM,
    CHILD_WAITER,
};

struct MenuEntry {
    const char* label;
    MenuId id;
};
const MenuEntry menu_entries[] = {
    {"Ask", ASK},
    {"Job", JOB},
    {"Slow job", SLOW_JOB},
    {"Unregistered job", UNREGISTERED_JOB},
    {"Render", RENDER},
    {"Failing launch", FAILING_LAUNCH},
    {"Write log", WRITE_LOG},
    {"Window", WINDOW},
    {"Measure clock", MEASURE_CLOCK},
    {"Endless job", ENDLESS_JOB},
    {"Reaped child", REAPED_CHILD},
    {"Leaky launch", LEAKY_LAUNCH},
    {"Clean launch", CLEAN_LAUNCH},
    {"Child swarm", CHILD_SWARM},
    {"Child waiter", CHILD_WAITER},
};

std::string read_host_string(int (*fill)(TzApiString)) {
    TzApiString handle = TzApiStringCreate();
    fill(handle);
    std::string text = TzApiStringGet(handle);
    TzApiStringRelease(handle);
    return text;
}

std::string garment_name(TzApiGarmentId garment_id) {
    TzApiString handle = TzApiStringCreate();
    TzApiGarmentNameGet(garment_id, handle);
    std::string text = TzApiStringGet(handle);
    TzApiStringRelease(handle);
    return text;
}

std::string fixture_folder() {
    const char* folder = std::getenv("FIXTURE_FOLDER");
    return folder ? folder : "/tmp";
}

void request_after(std::chrono::milliseconds pause, std::string text) {
    std::thread([pause, text] {
        std::this_thread::sleep_for(pause);
        TzApiUpdateSessionFunctionRequest_v2(fixture_identifier, 1, text.c_str());
    }).detach();
}

// Starts a child that runs program with arguments; the arguments are built
// before fork, so the child only calls execv. The child inherits every
// descriptor that is not close-on-exec.
pid_t start_child(const std::vector<std::string>& words) {
    std::vector<char*> arguments;
    for (const auto& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(arguments[0], arguments.data());
        _exit(255);
    }
    return child;
}

// The same with only standard input, output and error passed on.
pid_t spawn_clean(const std::vector<std::string>& words) {
    std::vector<char*> arguments;
    for (const auto& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    if (posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Its destructor runs when the library's static objects are destroyed (at
// dlclose, or at exit for a library that stays loaded) and says on which
// thread.
class DestructorWitness {
public:
    ~DestructorWitness() {
        const bool main_thread = syscall(SYS_gettid) == getpid();
        std::ofstream(fixture_folder() + "/static-destructors.txt", std::ios::app)
            << (main_thread ? "destroyed on the main thread\n" : "destroyed on another thread\n");
    }
} destructor_witness;

class ShowText : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t, const char* data) override {
        int answer = 0;
        TzApiWndMessageBox(data, 0, &answer);
        return 1;
    }
} show_text;

class Window : public TzApiCallbackBase {
public:
    TzApiWindowId window_id = 0;

    int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) override {
        if (callback_id == 0) {
            TzApiWndHTMLMessageSend(window_id, ("values:" + garment_name(garment_id)).c_str());
            return 0;
        }
        const std::string text = data;
        if (text.empty()) {
            TzApiWndHTMLClose(window_id);
            return 0;
        }
        TzApiWndHTMLMessageSend(window_id, ("got:" + text).c_str());
        return 7;
    }
} window_callback;

int ask() {
    int first = 0;
    TzApiWndMessageBox("First question", 1, &first);
    int second = 0;
    TzApiWndMessageBox(("Second question after " + std::to_string(first)).c_str(), 0, &second);
    return first * 10 + second;
}

void render(TzApiGarmentId garment_id) {
    const std::string path = fixture_folder() + "/" + garment_name(garment_id) + ".fbx";
    const std::string options = "{\"path\":\"" + path + "\"}";
    if (TzApiRenderExport3DObject(garment_id, options.c_str()) != 0) return;
    std::thread([path] {
        start_child({"/bin/sh", "-c", "sleep 0.5; exit 3", "-import", path});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::remove(path.c_str());
    }).detach();
}

// Keeps asking the host to show a tick, forever: a job that is still going
// when the host quits or unloads the plug-in. Touches no object of the
// library's own.
void endless_job() {
    std::thread([] {
        for (int tick = 1;; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            TzApiUpdateSessionFunctionRequest_v2(fixture_identifier, 1, ("tick " + std::to_string(tick)).c_str());
        }
    }).detach();
}

// A child that the plug-in's job reaps itself, looking now and then while
// it works.
void reaped_child() {
    std::thread([] {
        const pid_t child = start_child({"/bin/sh", "-c", "sleep 0.2; exit 5"});
        while (child > 0 && waitpid(child, nullptr, WNOHANG) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }).detach();
}

// A job that ends at once and leaves a thread blocked in waitpid until its
// child ends two seconds later.
void child_waiter() {
    const pid_t child = start_child({"/bin/sh", "-c", "sleep 2; exit 4"});
    std::thread([child] {
        if (child > 0) waitpid(child, nullptr, 0);
    }).detach();
    std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }).detach();
}

// Many children that end at once, each reaped as soon as it has ended: the
// host sees children vanish while it looks at them.
void child_swarm() {
    for (int thread = 0; thread < 8; ++thread) {
        std::thread([] {
            for (int child = 0; child < 300; ++child) {
                const pid_t pid = start_child({"/nonexistent/program"});
                if (pid > 0) waitpid(pid, nullptr, 0);
            }
        }).detach();
    }
}

// Starts $FIXTURE_RENDERER -import FILE, by fork and execv with a
// descriptor of the plug-in's own left open across exec, or spawned with
// only the standard three, and waits until it has published its scene.
void launch_renderer(bool leak) {
    const std::string folder = fixture_folder();
    const char* renderer = std::getenv("FIXTURE_RENDERER");
    const std::string executable = renderer ? renderer : "/nonexistent/renderer";
    std::thread([folder, executable, leak] {
        const std::vector<std::string> words{executable, "-import", folder + "/Shirt.fbx"};
        int leaked = -1;
        if (leak) leaked = open((folder + "/leaked.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const pid_t child = leak ? start_child(words) : spawn_clean(words);
        if (leaked >= 0) close(leaked);
        const std::string scene = folder + "/root/Library/Caches/VantaroStandIn/scenes/" + std::to_string(child) +
                                  ".xml";
        struct stat info {};
        for (int turn = 0; turn < 2000 && child > 0 && stat(scene.c_str(), &info) != 0; ++turn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Time for the host to look at its new child.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }).detach();
}

void write_log() {
    std::thread([] {
        const std::string path = fixture_folder() + "/Vantaro9/sceneapi.log";
        for (int poll = 1; poll <= 3; ++poll) {
            std::ofstream log(path, std::ios::app);
            log << "poll " << poll << (poll < 3 ? "\n" : "");
            log.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }).detach();
}

// Processor time and wall time over one second of sleep, in a message box.
void measure_clock() {
    const std::clock_t processor_start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double processor = static_cast<double>(std::clock() - processor_start) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    char text[100];
    std::snprintf(text, sizeof text, "processor %.3f wall %.3f", processor, wall);
    int answer = 0;
    TzApiWndMessageBox(text, 0, &answer);
}

class Menu : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char*) override {
        switch (callback_id) {
            case ASK: return ask();
            case JOB:
                TzApiUpdateSessionFunctionSet_v2(&show_text);
                request_after(std::chrono::milliseconds(200), "job done for " + garment_name(garment_id));
                return 0;
            case SLOW_JOB:
                TzApiUpdateSessionFunctionSet_v2(&show_text);
                request_after(std::chrono::milliseconds(2500), "slow job done");
                return 0;
            case UNREGISTERED_JOB: request_after(std::chrono::milliseconds(100), "nobody listens"); return 0;
            case RENDER: render(garment_id); return 0;
            case FAILING_LAUNCH:
                std::thread([] {
                    start_child({"/nonexistent/renderer", "-import", "/nonexistent/file.fbx"});
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }).detach();
                return 0;
            case WRITE_LOG: write_log(); return 0;
            case WINDOW:
                TzApiWndHTMLCreateUrl("/settings.html", "Fixture Settings", "{}", {660, 80}, {500, 200},
                                      &window_callback.window_id);
                TzApiWndHTMLEventRegister(window_callback.window_id, TZAPI_HTML_EVENT_PAGE_READY, &window_callback, 0);
                TzApiWndHTMLEventRegister(window_callback.window_id, TZAPI_HTML_EVENT_PAGE_MESSAGE, &window_callback,
                                          1);
                return 0;
            case MEASURE_CLOCK: measure_clock(); return 0;
            case ENDLESS_JOB:
                TzApiUpdateSessionFunctionSet_v2(&show_text);
                endless_job();
                return 0;
            case REAPED_CHILD: reaped_child(); return 0;
            case LEAKY_LAUNCH:
            case CLEAN_LAUNCH: launch_renderer(callback_id == LEAKY_LAUNCH); return 0;
            case CHILD_SWARM: child_swarm(); return 0;
            case CHILD_WAITER: child_waiter(); return 0;
            default: return -1;
        }
    }
} menu;

}  // namespace

extern "C" __attribute__((visibility("default"))) int TzApiPluginInit() {
    if (read_host_string(TzApiHostApplicationGet).find("refuse") != std::string::npos) return 0;
    TzApiIdentifierSet(fixture_identifier);
    TzApiPluginNameSet("Fixture");
    for (const auto& entry : menu_entries) TzApiMenuFunctionAdd(entry.label, &menu, entry.id);
    TzApiMenuFunctionReloadAdd();
    return 1;
}
