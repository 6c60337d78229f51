// A small host that treats the plug-in as real hosts do outside the
// simulator's care: it loads the shipped library, renders once against a
// renderer that never confirms, and then, while the import job waits,
// either quits with exit() (the library's static destructors run while the
// job still polls) or unloads the library with dlclose. It then ends the
// renderer, so that the job's wait ends and its failure request arrives,
// and prints one JSON line: the request's identifier and text, the
// identifier that the plug-in gave at its start, and whether the exported
// file is gone. Exit status 0 when that line was printed.
//
// usage: guest-host PLUGIN quit|unload
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/host_standin.h"
#include "devkit/host/sim_records.h"

namespace {

using Json = nlohmann::json;
namespace field = sim_records::field;
namespace host_call = sim_records::host_call;

std::string given_identifier;
std::string exported_path;

// Processes whose parent is this one.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return children;
    while (const dirent* entry = readdir(processes)) {
        const pid_t process = static_cast<pid_t>(std::atoi(entry->d_name));
        if (process <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ppid ...; the name may hold blanks and parentheses.
        const std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 && parent == getpid() &&
            state != 'Z') {
            children.push_back(process);
        }
    }
    closedir(processes);
    return children;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Ends the renderer and reports the job's failure request.
int end_renderer_and_report(const char* moment) {
    for (const pid_t child : child_processes()) kill(child, SIGTERM);
    const auto requests = host_standin::take_update_requests(std::chrono::seconds(30));
    Json report = {{"moment", moment},
                   {"given_identifier", given_identifier},
                   {"export_deleted", !exported_path.empty() && !exists(exported_path)},
                   {"requests", Json::array()}};
    for (const auto& request : requests) {
        report["requests"].push_back(
            {{"identifier", request.identifier}, {"callback_id", request.callback_id}, {"data", request.data}});
    }
    std::cout << report.dump() << std::endl;
    return requests.empty() ? 1 : 0;
}

// Runs at exit after the plug-in's own destructors (it was registered
// before the plug-in was loaded).
void after_quit() {
    const int status = end_renderer_and_report("after-quit");
    std::cout.flush();
    if (status != 0) _exit(status);
}

bool wait_for_renderer() {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (!child_processes().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "quit" && std::string(argv[2]) != "unload")) {
        std::cerr << "usage: guest-host PLUGIN quit|unload\n";
        return 2;
    }
    const std::string mode = argv[2];
    host_standin::reset();
    if (mode == "quit") std::atexit(after_quit);

    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::cerr << "guest-host: " << dlerror() << "\n";
        return 3;
    }
    using Entry = int (*)();
    Entry entry = nullptr;
    void* symbol = dlsym(plugin, "TzApiPluginInit");
    static_assert(sizeof entry == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&entry, &symbol, sizeof entry);
    if (entry == nullptr || entry() != 1) return 4;

    TzApiCallbackBase* render = nullptr;
    std::int64_t render_id = -1;
    for (const auto& command : host_standin::menu_commands()) {
        if (command.label == "Render to Vantaro") {
            render = command.callback;
            render_id = command.callback_id;
        }
    }
    if (render == nullptr) return 5;
    for (const Json& record : host_standin::records()) {
        if (record.value(field::call, "") == host_call::TzApiIdentifierSet) {
            given_identifier = record.value(field::identifier, "");
        }
    }
    if (render->run(reinterpret_cast<TzApiGarmentId>(0x51), render_id, "") != 0) return 6;
    for (const Json& record : host_standin::records()) {
        if (record.value(field::call, "") != host_call::TzApiRenderExport3DObject) continue;
        const Json options = Json::parse(record.value(field::options, ""), nullptr, false);
        if (options.is_object()) exported_path = options.value("path", "");
    }
    if (!wait_for_renderer()) return 7;
    // Let the job reach its wait: at least one poll and pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    if (mode == "quit") std::exit(0);

    if (dlclose(plugin) != 0) return 8;
    return end_renderer_and_report("after-unload");
}
