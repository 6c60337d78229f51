// The renderer stand-in's executable, started as EXECUTABLE -import FILE the
// way the plug-in starts the renderer. It reads the placeholder that the host
// stand-in exported (it names the garment), publishes a scene description for
// its own process id where the stand-in live library looks for it, and keeps
// running like a renderer would. Beside the scene it records the descriptors
// and the signal state it inherited. It ends by itself when the process that
// started it ends, after its lifetime, or on SIGTERM/SIGINT/SIGHUP, and
// takes its files with it.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/renderer/standin_common.h"

namespace {

using namespace vantaro_standin;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void report(const std::string& text) { std::fprintf(stderr, "vantaro-standin: %s\n", text.c_str()); }

// The descriptors open now and what each points to, without the one that
// lists them.
nlohmann::json open_descriptors() {
    nlohmann::json descriptors = nlohmann::json::array();
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return descriptors;
    const int listing = dirfd(folder);
    std::vector<int> numbers;
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number != listing) numbers.push_back(static_cast<int>(number));
    }
    closedir(folder);
    std::sort(numbers.begin(), numbers.end());
    for (const int number : numbers) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(number);
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        descriptors.push_back({{"fd", number},
                               {"target", length > 0 ? std::string(target, static_cast<std::size_t>(length)) : ""}});
    }
    return descriptors;
}

// The signals blocked in the mask it started with and those it was started
// ignoring, by name.
nlohmann::json inherited_signals() {
    nlohmann::json blocked = nlohmann::json::array();
    nlohmann::json ignored = nlohmann::json::array();
    sigset_t mask;
    sigemptyset(&mask);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&mask, number) == 1) blocked.push_back(signal_name(number));
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_IGN) {
            ignored.push_back(signal_name(number));
        }
    }
    return {{"process", getpid()}, {"blocked", blocked}, {"ignored", ignored}};
}

std::string own_program_folder(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) return folder_of(std::string(path, static_cast<std::size_t>(length)));
    if (realpath(argv0, path) != nullptr) return folder_of(path);
    return folder_of(argv0);
}

long long lifetime_ms() {
    const char* text = std::getenv(LIFETIME_VARIABLE);
    if (text == nullptr || *text == '\0') return DEFAULT_LIFETIME_MS;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || value < 0) return DEFAULT_LIFETIME_MS;
    const long long a_day = 24LL * 60 * 60 * 1000;
    return value < a_day ? value : a_day;
}

// The garment that the placeholder names; empty when the file is missing or
// is not a placeholder of the host stand-in.
std::string imported_garment(const std::string& placeholder_path) {
    std::string text;
    if (!read_whole_file(placeholder_path, text)) {
        report("cannot read the import file " + placeholder_path);
        return "";
    }
    const auto placeholder = nlohmann::json::parse(text, nullptr, false);
    if (placeholder.is_discarded() || !placeholder.is_object() ||
        placeholder.value("format", "") != "tessiva-standin-export" || !placeholder.contains("garment") ||
        !placeholder["garment"].is_string()) {
        report("not an exported garment: " + placeholder_path);
        return "";
    }
    return placeholder["garment"].get<std::string>();
}

std::string xml_escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string scene_opening(const std::string& more_attributes = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene renderer=\"vantaro-standin\" process=\"" +
           std::to_string(getpid()) + "\"" + more_attributes + ">\n";
}

// A scene that holds no model set of any name (still loading, or a failed import).
std::string scene_without_garment() { return scene_opening() + "  <models/>\n  <lights count=\"0\"/>\n</scene>\n"; }

std::string scene_with_garment(const std::string& garment) {
    return scene_opening() + "  <models>\n    <model modelset=\"active\" name=\"" + xml_escaped(garment) +
           "\"/>\n  </models>\n  <lights count=\"0\"/>\n</scene>\n";
}

// About `megabytes` of inactive filler models, then the garment's active
// model set `depth` levels below the root (0: the root itself carries it).
std::string large_scene(const std::string& garment, double megabytes, long depth) {
    const std::string name = xml_escaped(garment);
    std::string scene = scene_opening(depth == 0 ? " modelset=\"active\" name=\"" + name + "\"" : "");
    const auto target = static_cast<std::size_t>(megabytes * 1024.0 * 1024.0);
    char filler[160];
    for (unsigned long index = 0; scene.size() < target; ++index) {
        std::snprintf(filler, sizeof filler,
                      "<model modelset=\"inactive\" name=\"filler-%08lu\"><mesh vertices=\"1024\"/></model>\n", index);
        scene += filler;
    }
    for (long level = 1; level < depth; ++level) scene += "<group level=\"" + std::to_string(level) + "\">";
    if (depth > 0) scene += "<model modelset=\"active\" name=\"" + name + "\"/>";
    for (long level = 1; level < depth; ++level) scene += "</group>";
    scene += "\n</scene>\n";
    return scene;
}

// About `megabytes` of chains of elements 250 levels deep below the root,
// then the garment's model set, "active" or still "loading". The root
// carries the revision, so that each publication differs from the one
// before from its first bytes on.
std::string changing_scene(const std::string& garment, double megabytes, int revision, bool active) {
    std::string scene = scene_opening(" revision=\"" + std::to_string(revision) + "\"");
    std::string chain;
    for (int level = 1; level < 250; ++level) chain += "<node>";
    for (int level = 1; level < 250; ++level) chain += "</node>";
    chain += "\n";
    const auto target = static_cast<std::size_t>(megabytes * 1024.0 * 1024.0);
    scene.reserve(target + 256);
    while (scene.size() + chain.size() < target) scene += chain;
    scene += std::string("<model modelset=\"") + (active ? "active" : "loading") + "\" name=\"" + xml_escaped(garment) +
             "\"/>\n</scene>\n";
    return scene;
}

bool make_folders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Writes a temporary file beside the file and renames it into place, so a
// reader sees either the old contents or the whole new ones.
bool publish_file(const std::string& path, const std::string& contents) {
    const std::string folder = folder_of(path);
    if (!make_folders(folder)) {
        report("cannot create " + folder);
        return false;
    }
    const std::string temporary = folder + "." + path.substr(folder.size()) + ".partial";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        report("cannot write " + temporary);
        return false;
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        report("cannot publish " + path);
        return false;
    }
    return true;
}

// What the bundle's behaviour publishes at start; `later` is what follows
// after `delay_ms` (empty when nothing follows); `revision` makes the
// publications that follow, one a second, up to `revisions`. With
// `exit_after_ms` of 0 or more the renderer ends that long after its start.
struct Plan {
    std::string first;
    std::string later;
    long long delay_ms = -1;
    long long exit_after_ms = -1;
    std::function<std::string(int)> revision;
    int revisions = 0;
};

bool plan_scenes(const Behaviour& behaviour, const std::string& program_folder, const std::string& garment,
                 Plan& plan) {
    const bool imported = !garment.empty();
    if (behaviour.mode == "never") {
        plan.first = scene_without_garment();
    } else if (behaviour.mode == "confirm-after") {
        plan.first = scene_without_garment();
        plan.later = imported ? scene_with_garment(garment) : scene_without_garment();
        plan.delay_ms = std::atoll(behaviour.argument.c_str());
    } else if (behaviour.mode == "import-after") {
        // The file is read later, in the renderer's loop.
        plan.first = scene_without_garment();
        plan.delay_ms = std::atoll(behaviour.argument.c_str());
    } else if (behaviour.mode == "confirm-then-exit") {
        plan.first = imported ? scene_with_garment(garment) : scene_without_garment();
        plan.exit_after_ms = std::atoll(behaviour.argument.c_str());
    } else if (behaviour.mode == "scene-file") {
        const std::string& file = behaviour.argument;
        const std::string path = (!file.empty() && file[0] == '/') ? file : program_folder + file;
        if (!read_whole_file(path, plan.first)) {
            report("cannot read the scene file " + path);
            return false;
        }
    } else if (behaviour.mode == "changing-scene") {
        const auto colon = behaviour.argument.find(':');
        const double megabytes = std::atof(behaviour.argument.substr(0, colon).c_str());
        const int steps = colon == std::string::npos ? 5 : std::atoi(behaviour.argument.c_str() + colon + 1);
        if (!imported) {
            plan.first = scene_without_garment();
        } else {
            plan.revision = [garment, megabytes, steps](int revision) {
                return changing_scene(garment, megabytes, revision, revision >= steps);
            };
            plan.revisions = steps;
            plan.first = plan.revision(0);
        }
    } else if (behaviour.mode == "large-scene") {
        const auto colon = behaviour.argument.find(':');
        const double megabytes = std::atof(behaviour.argument.substr(0, colon).c_str());
        const long depth = colon == std::string::npos ? 2 : std::atol(behaviour.argument.c_str() + colon + 1);
        plan.first = imported ? large_scene(garment, megabytes, depth) : scene_without_garment();
    } else {
        // "confirm", and every behaviour that only concerns the live library
        // or how the file is installed.
        plan.first = imported ? scene_with_garment(garment) : scene_without_garment();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything of its own is opened or set.
    const nlohmann::json inherited = open_descriptors();
    const nlohmann::json signal_state = inherited_signals();
    const std::string program_folder = own_program_folder(argv[0]);
    const Behaviour behaviour = read_behaviour(program_folder);
    if (behaviour.mode == "exits-at-once") return 0;

    const pid_t starter = getppid();
    const auto deadline = Clock::now() + std::chrono::milliseconds(lifetime_ms());

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);

    std::string garment;
    std::string import_file;
    const bool imports_later = behaviour.mode == "import-after";
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::strcmp(argv[index], "-import") != 0) continue;
        import_file = argv[index + 1];
        if (!imports_later) garment = imported_garment(import_file);
    }

    const std::string root = installation_root_of(program_folder);
    const std::string descriptors = descriptors_path(root, getpid());
    const bool descriptors_published =
        publish_file(descriptors, nlohmann::json{{"process", getpid()}, {"descriptors", inherited}}.dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                      "\n");
    const std::string signals = signals_path(root, getpid());
    const bool signals_published =
        publish_file(signals, signal_state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    const std::string scene = scene_path(root, getpid());
    Plan plan;
    bool published = plan_scenes(behaviour, program_folder, garment, plan) && publish_file(scene, plan.first);
    const auto later_at = Clock::now() + std::chrono::milliseconds(plan.delay_ms);
    const auto end = plan.exit_after_ms < 0
                         ? deadline
                         : std::min(deadline, Clock::now() + std::chrono::milliseconds(plan.exit_after_ms));
    int revision = 0;
    auto revision_at = Clock::now() + std::chrono::seconds(1);

    // Stays up like a renderer, until whoever started it goes away (the
    // process is handed to another parent), its lifetime ends, its
    // behaviour ends it or it is told to stop.
    while (!stop_requested && getppid() == starter && Clock::now() < end) {
        if (imports_later && !import_file.empty() && Clock::now() >= later_at) {
            garment = imported_garment(import_file);
            import_file.clear();
            if (garment.empty()) break;
            published = publish_file(scene, scene_with_garment(garment)) || published;
        }
        if (!plan.later.empty() && Clock::now() >= later_at) {
            published = publish_file(scene, plan.later) || published;
            plan.later.clear();
        }
        if (revision < plan.revisions && Clock::now() >= revision_at) {
            published = publish_file(scene, plan.revision(++revision)) || published;
            revision_at += std::chrono::seconds(1);
        }
        usleep(20 * 1000);
    }
    if (published) std::remove(scene.c_str());
    if (descriptors_published) std::remove(descriptors.c_str());
    if (signals_published) std::remove(signals.c_str());
    return 0;
}
