// tessiva-validate-probe: the validator's own small host. It loads a plug-in
// with the host stand-in library, as the real host executable does, and runs
// one scripted use of it, printing one JSON object a line. The validator
// runs it inside a sandbox and judges what it printed; a crash of the probe
// is a crash of the plug-in.
//
// usage: tessiva-validate-probe PLUGIN load
//        tessiva-validate-probe PLUGIN init HOST_TEXTS_FILE
//        tessiva-validate-probe PLUGIN init-cost RUNS
//        tessiva-validate-probe PLUGIN cycles COUNT COMMAND_CYCLES JOB_SECONDS [MENU_LABEL]
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/host/exit_handlers.h"
#include "devkit/host/host_standin.h"
#include "devkit/host/process_state.h"
#include "devkit/host/sim_threads.h"
#include "devkit/macho/macho_plugin.h"

namespace {

using Json = nlohmann::json;
using Entry = int (*)();

const TzApiGarmentId probe_garment = reinterpret_cast<TzApiGarmentId>(std::uintptr_t{0x9a0b0001});

void print(const Json& line) { std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl; }

// The plug-in loaded and its entry found; both null with a reason otherwise.
struct Loaded {
    void* library = nullptr;
    Entry entry = nullptr;
    std::string error;
};

Loaded load(const std::string& path) {
    Loaded loaded;
    loaded.library = macho::plugin_dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // a Mach-O file: the runner
    if (loaded.library == nullptr) {
        const char* reason = macho::plugin_dlerror();
        loaded.error = reason ? reason : "dlopen failed";
        return loaded;
    }
    void* symbol = macho::plugin_dlsym(loaded.library, "TzApiPluginInit");
    static_assert(sizeof loaded.entry == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&loaded.entry, &symbol, sizeof loaded.entry);
    if (loaded.entry == nullptr) loaded.error = "no TzApiPluginInit";
    return loaded;
}

// What the entry gave the host, from the stand-in's records.
Json registrations() {
    Json found{{"identifiers", Json::array()},
               {"names", Json::array()},
               {"menus", Json::array()},
               {"calls", Json::array()},
               {"misbehaviours", Json::array()}};
    for (const Json& record : host_standin::records()) {
        const std::string call = record.value("call", "");
        if (call.empty()) continue;
        if (record.value("observed", "") == "misbehaviour") {
            found["misbehaviours"].push_back(record.value("what", ""));
            continue;
        }
        found["calls"].push_back(call);
        if (call == "TzApiIdentifierSet") found["identifiers"].push_back(record.value("identifier", ""));
        if (call == "TzApiPluginNameSet") found["names"].push_back(record.value("name", ""));
    }
    for (const auto& command : host_standin::menu_commands()) {
        found["menus"].push_back({{"label", command.label}, {"callback_id", command.callback_id}});
    }
    found["open_string_handles"] = host_standin::open_string_handles();
    return found;
}

// Runs body in a child of its own and gives how it ended: the child's own
// line when it printed one, else its exit.
template <typename Body>
Json in_child(Body body) {
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) return Json{{"error", "fork failed"}};
    if (child == 0) {
        body();
        std::cout.flush();
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return Json{{"error", "waitpid failed"}};
    if (WIFSIGNALED(status)) return Json{{"signal", WTERMSIG(status)}};
    if (WEXITSTATUS(status) != 0) return Json{{"exit_status", WEXITSTATUS(status)}};
    return Json::object();
}

// Host texts travel in hexadecimal: they may hold any bytes.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// Whether the library loads and has its entry; the loader's reason if not.
int probe_load(const std::string& plugin) {
    const Loaded loaded = load(plugin);
    if (!loaded.entry) {
        print({{"error", loaded.error}});
        return 0;
    }
    print({{"loaded", true}});
    return 0;
}

// What changed in the process state since before, as phrases; fork_probe
// false after an unload (a child's exit could reach a handler that is gone).
Json changes_since(const process_state::Snapshot& before, bool fork_probe = true) {
    return process_state::differences(before, before, process_state::take(fork_probe));
}

// One fresh process per host text: the entry and what it registered.
int probe_init(const std::string& plugin, const std::string& texts_file) {
    std::ifstream file(texts_file, std::ios::binary);
    const Json texts = Json::parse(std::string(std::istreambuf_iterator<char>(file), {}), nullptr, false);
    if (!texts.is_array()) {
        std::cerr << "tessiva-validate-probe: " << texts_file << " is not a JSON array of hexadecimal texts\n";
        return 2;
    }
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const std::string text = from_hex(texts[index].get<std::string>());
        const Json ended = in_child([&] {
            host_standin::Settings settings;
            settings.host_text = text;
            host_standin::reset(settings);
            const process_state::Snapshot before = process_state::take();
            const Loaded loaded = load(plugin);
            if (!loaded.entry) {
                print({{"index", index}, {"error", loaded.error}});
                return;
            }
            const int result = loaded.entry();
            Json line = registrations();
            line["index"] = index;
            line["result"] = result;
            line["state_changes"] = changes_since(before);
            print(line);
        });
        if (!ended.empty()) {
            Json line = ended;
            line["index"] = index;
            line["ended"] = true;
            print(line);
        }
    }
    return 0;
}

// Wall time of load and entry, each in a fresh process.
int probe_init_cost(const std::string& plugin, int runs) {
    for (int run = 0; run < runs; ++run) {
        const Json ended = in_child([&] {
            host_standin::reset();
            const auto start = std::chrono::steady_clock::now();
            const Loaded loaded = load(plugin);
            if (!loaded.entry) {
                print({{"run", run}, {"error", loaded.error}});
                return;
            }
            const int result = loaded.entry();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            print({{"run", run}, {"result", result}, {"seconds", seconds}});
        });
        if (!ended.empty()) {
            Json line = ended;
            line["run"] = run;
            line["ended"] = true;
            print(line);
        }
    }
    return 0;
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int entries_in(const char* folder) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the listing's own descriptor
}

// A thread that only waits for a child to end (a renderer's waiter) belongs
// to that child, which the host's other tests judge.
Json sample(int cycle) {
    int threads = 0;
    for (const pid_t id : tessiva_sim::process_thread_ids()) threads += tessiva_sim::is_waiting_for_a_child(id) ? 0 : 1;
    return {{"cycle", cycle},
            {"resident_kib", resident_kib()},
            {"descriptors", entries_in("/proc/self/fd")},
            {"threads", threads}};
}

// The page-ready event and then an empty answer on the window, as the host
// raises them; false when the plug-in registered no such events.
bool exchange_on(const host_standin::HtmlWindow& window) {
    auto raise = [&](int kind) {
        for (const auto& [event_kind, registration] : window.events) {
            if (event_kind != kind) continue;
            registration.callback->run(probe_garment, registration.callback_id, "");
            return true;
        }
        return false;
    };
    return raise(TZAPI_HTML_EVENT_PAGE_READY) && raise(TZAPI_HTML_EVENT_PAGE_MESSAGE);
}

// Each step of a cycle on a line of its own, flushed at once: a crash or an
// exit may follow any step, and the validator names the last one.
void step(int cycle, const std::string& what) { std::cout << "cycle " << cycle << ": " << what << std::endl; }

// The host's main loop until the plug-in's jobs have ended (a thread that
// only waits for its child counts as ended), delivering their update-session
// requests on the main thread; false when they still ran after seconds.
bool wait_for_jobs(const tessiva_sim::OwnThreads& own_threads, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (const auto& request : host_standin::take_update_requests(std::chrono::milliseconds(10))) {
            if (TzApiCallbackBase* callback = host_standin::update_session_callback()) {
                callback->run(probe_garment, request.callback_id, request.data.c_str());
            }
        }
        if (own_threads.foreign_thread_count() == 0) return true;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
    }
}

// Runs every registered menu command once, as the host's user picks them,
// with the window's first exchange when a command opens one, and waits for
// what they started; with a label, that command alone. false with a line
// when the jobs did not end.
bool run_commands(int cycle, const std::string& label, const tessiva_sim::OwnThreads& own_threads, double job_seconds,
                  bool& window_exchanged) {
    for (const auto& command : host_standin::menu_commands()) {
        if (!label.empty() && command.label != label) continue;
        const std::string named = Json(command.label).dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::size_t windows_before = host_standin::windows().size();
        step(cycle, "the menu command " + named);
        command.callback->run(probe_garment, command.callback_id, "");
        const auto windows = host_standin::windows();
        if (windows.size() > windows_before) {
            step(cycle, "the window of the menu command " + named);
            window_exchanged = exchange_on(windows.back()) && window_exchanged;
        } else if (!label.empty()) {
            window_exchanged = false;
        }
    }
    if (label.empty()) step(cycle, "waiting for the jobs of the menu commands");
    if (wait_for_jobs(own_threads, job_seconds)) return true;
    print({{"cycle", cycle},
           {"error", "the jobs of the menu commands still ran " + std::to_string(static_cast<int>(job_seconds)) +
                         " s after the last command"}});
    return false;
}

// What the loader keeps after an unload that leads into the library (its
// stdio buffer, an exit handler): the report goes out past stdio, and the
// probe ends at once, before the host uses any of it.
void end_with_left_behind(int cycle, const Json& state_changes, const std::vector<std::string>& left) {
    const std::string line =
        Json{{"cycles", cycle}, {"state_changes", state_changes}, {"left_behind", {{"cycle", cycle}, {"left", left}}}}
            .dump(-1, ' ', false, Json::error_handler_t::replace) +
        "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) syscall(SYS_exit_group, 1);
    syscall(SYS_exit_group, 0);
}

// Load, entry, unload: COUNT cycles that run the label's command (none
// without a label) with its window's exchange, then COMMAND_CYCLES cycles
// that run every registered command and wait for its jobs, all in this
// process. Memory, descriptors and threads are sampled in each part, and
// the process state after each unload is compared with the state before
// the first load. Whether the library stayed mapped is told for each part:
// a plug-in may pin itself for its jobs once a command ran.
int probe_cycles(const std::string& plugin, int count, int command_cycles, double job_seconds,
                 const std::string& label) {
    tessiva_sim::OwnThreads own_threads;
    own_threads.adopt_existing();
    exit_handlers::watch();
    bool window_exchanged = true;
    bool still_mapped = false;
    bool still_mapped_after_commands = false;
    Json samples = Json::array();
    Json command_samples = Json::array();
    Json state_changes;  // the first unload after which the state differed
    const process_state::Snapshot before = process_state::take();
    const int total = count + command_cycles;
    for (int cycle = 1; cycle <= total; ++cycle) {
        const bool with_commands = cycle > count;
        host_standin::reset();
        const Loaded loaded = load(plugin);
        if (!loaded.entry) {
            print({{"cycle", cycle}, {"error", loaded.error}});
            return 0;
        }
        step(cycle, "loaded");
        const int result = loaded.entry();
        step(cycle, "TzApiPluginInit returned " + std::to_string(result));
        if (result != 1) {
            print({{"cycle", cycle}, {"error", "TzApiPluginInit returned " + std::to_string(result)}});
            return 0;
        }
        if ((with_commands || !label.empty()) &&
            !run_commands(cycle, with_commands ? "" : label, own_threads, job_seconds, window_exchanged)) {
            return 0;
        }
        const process_state::Snapshot loaded_state = process_state::take();
        host_standin::forget_plugin();
        step(cycle, "the unload");
        if (macho::plugin_dlclose(loaded.library) != 0) {
            const char* reason = macho::plugin_dlerror();
            print({{"cycle", cycle}, {"error", std::string("dlclose failed: ") + (reason ? reason : "")}});
            return 0;
        }
        std::vector<std::string> left =
            process_state::left_in_unmapped_memory(loaded_state, process_state::take(false));
        const std::vector<std::string> handlers = exit_handlers::in_unmapped_code();
        left.insert(left.end(), handlers.begin(), handlers.end());
        if (!left.empty()) end_with_left_behind(cycle, state_changes, left);
        step(cycle, "unloaded");
        void* again = macho::plugin_dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
        (with_commands ? still_mapped_after_commands : still_mapped) = again != nullptr;
        if (again) macho::plugin_dlclose(again);
        // A host goes on after an unload; whatever the library left running
        // gets its chance to run into the unmapped code.
        usleep(2000);
        const int part_start = with_commands ? count : 0;
        const int part_size = with_commands ? command_cycles : count;
        const int warm_up = part_start + (part_size >= 10 ? part_size / 10 : 1);
        if (cycle == warm_up || cycle == part_start + part_size) {
            (with_commands ? command_samples : samples).push_back(sample(cycle));
        }
        if (state_changes.is_null()) {
            const Json changes = process_state::differences(before, before, process_state::take(false));
            if (!changes.empty()) state_changes = {{"cycle", cycle}, {"changes", changes}};
        }
    }
    print({{"cycles", total},
           {"samples", samples},
           {"command_samples", command_samples},
           {"still_mapped", still_mapped},
           {"still_mapped_after_commands", still_mapped_after_commands},
           {"window_exchanged", window_exchanged},
           {"state_changes", state_changes}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[2] : "";
    const bool load_only = argc == 3 && mode == "load";
    const bool cycles = (argc == 6 || argc == 7) && mode == "cycles";
    if (!load_only && argc != 4 && !cycles) {
        std::cerr << "usage: tessiva-validate-probe PLUGIN load | init HOST_TEXTS_FILE | init-cost RUNS | cycles "
                     "COUNT COMMAND_CYCLES JOB_SECONDS [MENU_LABEL]\n";
        return 2;
    }
    const std::string plugin = argv[1];
    if (load_only) return probe_load(plugin);
    if (mode == "init") return probe_init(plugin, argv[3]);
    const int number = std::atoi(argv[3]);
    if (number < (cycles ? 0 : 1)) {
        std::cerr << "tessiva-validate-probe: not a number of runs: " << argv[3] << "\n";
        return 2;
    }
    if (mode == "init-cost") return probe_init_cost(plugin, number);
    if (cycles) {
        const int command_cycles = std::atoi(argv[4]);
        const double job_seconds = std::atof(argv[5]);
        if (command_cycles < 0 || !(job_seconds > 0)) {
            std::cerr << "tessiva-validate-probe: not a number of cycles and seconds: " << argv[4] << " " << argv[5]
                      << "\n";
            return 2;
        }
        return probe_cycles(plugin, number, command_cycles, job_seconds, argc == 7 ? argv[6] : "");
    }
    std::cerr << "tessiva-validate-probe: unknown mode " << mode << "\n";
    return 2;
}
