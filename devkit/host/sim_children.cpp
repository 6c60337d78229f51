#include "devkit/host/sim_children.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devkit/host/process_list.h"
#include "devkit/host/sim_records.h"
#include "devkit/renderer/standin_common.h"

namespace tessiva_sim {

using namespace sim_records;
namespace {

// The installation root of the renderer stand-in running as pid ("" inside
// the sandbox), where it lists what it inherited; for any other program a
// root without such lists. false when the process is gone.
bool installation_root_of(pid_t pid, std::string& root) {
    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    if (length <= 0) return false;
    root = vantaro_standin::installation_root_of(
        vantaro_standin::folder_of(std::string(path, static_cast<std::size_t>(length))));
    return true;
}

// What a renderer stand-in published about itself as pid: a JSON object with
// "process" pid; false while there is none.
bool read_published(const std::string& path, pid_t pid, Json& published) {
    std::string text;
    if (path.empty() || !vantaro_standin::read_whole_file(path, text)) return false;
    // Parsing without exceptions turns a half-written file into a discarded value, which is no
    // object, so the caller simply tries again at its next look.
    published = Json::parse(text, nullptr, false);
    // The pid check rejects a file that another process left at this path.
    return published.is_object() && published.contains("process") && published["process"] == Json(pid);
}

bool is_array_member(const Json& object, const char* name) { return object.contains(name) && object[name].is_array(); }

bool file_exists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

}  // namespace

bool is_zombie(pid_t pid) {
    // WNOWAIT leaves the child waitable. With WNOHANG a child that still runs also gives 0, so the
    // zeroed si_pid tells the two apart.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

ChildWatcher::ChildWatcher(Report& report, std::chrono::milliseconds interval, bool reap)
    : report_(report), interval_(interval), reap_(reap), own_command_line_(process_list::command_line(getpid())) {}

// May still write records, so the report must outlive the watcher.
ChildWatcher::~ChildWatcher() { stop(); }

void ChildWatcher::start(OwnThreads& own_threads) {
    thread_ = own_threads.start([this] {
        while (!stopping_.load()) {
            {
                // Released before the sleep, so that a caller of pause() gets its turn between two
                // looks.
                std::lock_guard<std::mutex> lock(looking_);
                poll();
            }
            std::this_thread::sleep_for(interval_);
        }
    });
}

void ChildWatcher::stop() {
    stopping_.store(true);
    // Joined before the last look, because both use children_; the wait can last a whole interval.
    if (thread_.joinable()) thread_.join();
    // The destructor calls stop() again; the last look and the zombie records must come only once.
    if (stopped_) return;
    stopped_ = true;
    if (!reap_) {
        poll();
        report_zombies();
    }
}

void ChildWatcher::poll() {
    const std::vector<pid_t> current = process_list::own_children();
    for (pid_t pid : current) children_.emplace(pid, Child());

    for (auto it = children_.begin(); it != children_.end();) {
        const pid_t pid = it->first;
        Child& child = it->second;
        if (child.exit_reported) {
            // A zombie left for someone else to reap, forgotten once reaped.
            // (Not by the lists: a child moves between them when the thread
            // that started it ends.)
            if (is_zombie(pid)) {
                ++it;
            } else {
                it = children_.erase(it);
            }
            continue;
        }
        if (!child.started_reported) {
            // Until exec the child shows the simulator's own command line; a
            // child that has ended shows none.
            std::vector<std::string> words = process_list::command_line(pid);
            if (!words.empty() && words != own_command_line_) {
                child.started_reported = true;
                child.command_line = words;
                std::string root;
                // If the program cannot be looked up, both paths stay empty and no lists are ever
                // reported for this child.
                if (installation_root_of(pid, root)) {
                    child.descriptors_file = vantaro_standin::descriptors_path(root, pid);
                    child.signals_file = vantaro_standin::signals_path(root, pid);
                }
                // The last argument is taken as the file: for the words "r", "-q", "a.xml" it is
                // a.xml; a program name alone gives an empty file.
                const std::string file = words.size() > 1 ? words.back() : std::string();
                report_.record({{field::observed, observed::renderer_started},
                                {field::pid, pid},
                                {field::command_line, words},
                                {field::file, file},
                                {field::file_exists, file_exists(file)}});
            }
        }
        // Tried at each look until the lists appear, and before the exit check, since a reaped
        // child's entry is erased there.
        if (child.started_reported && !child.descriptors_reported) report_descriptors(pid, child);
        if (child.started_reported && !child.signals_reported) report_signals(pid, child);

        // Kept while it runs, or as a zombie already reported; erased once reaped here or by
        // someone else, so that a reused pid starts with a fresh entry.
        if (!look_for_exit(pid, child) || child.exit_reported) {
            ++it;
        } else {
            it = children_.erase(it);
        }
    }
}

void ChildWatcher::report_descriptors(pid_t pid, Child& child) {
    Json listed;
    if (!read_published(child.descriptors_file, pid, listed) || !is_array_member(listed, "descriptors")) return;
    child.descriptors_reported = true;
    report_.record({{field::observed, observed::renderer_descriptors},
                    {field::pid, pid},
                    {field::count, listed["descriptors"].size()},
                    {field::descriptors, listed["descriptors"]}});
}

void ChildWatcher::report_signals(pid_t pid, Child& child) {
    Json listed;
    if (!read_published(child.signals_file, pid, listed) || !is_array_member(listed, "blocked") ||
        !is_array_member(listed, "ignored")) {
        return;
    }
    child.signals_reported = true;
    report_.record({{field::observed, observed::renderer_signals},
                    {field::pid, pid},
                    {field::blocked, listed["blocked"]},
                    {field::ignored, listed["ignored"]}});
}

bool ChildWatcher::look_for_exit(pid_t pid, Child& child) {
    Json exited{{field::observed, observed::renderer_exited}, {field::pid, pid}};
    // null when the child ended before it was seen running a program of its own.
    exited[field::command_line] = child.started_reported ? Json(child.command_line) : Json();
    if (reap_) {
        int status = 0;
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == 0 || (waited < 0 && errno == EINTR)) return false;
        if (waited == pid && WIFEXITED(status)) {
            exited[field::exit_status] = WEXITSTATUS(status);
        } else if (waited == pid && WIFSIGNALED(status)) {
            exited[field::signal] = WTERMSIG(status);
        } else {
            exited[field::exit_status] = nullptr;  // someone else reaped it
        }
    } else {
        // Looks at the exit and leaves the child a zombie.
        siginfo_t info{};
        const int peeked = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((peeked == 0 && info.si_pid == 0) || (peeked < 0 && errno == EINTR)) return false;
        // si_status holds the exit status after CLD_EXITED, otherwise the number of the signal
        // that ended the child.
        if (peeked == 0 && info.si_code == CLD_EXITED) {
            exited[field::exit_status] = info.si_status;
        } else if (peeked == 0) {
            exited[field::signal] = info.si_status;
        } else {
            exited[field::exit_status] = nullptr;  // someone else reaped it
        }
        // Stays false when the wait failed: there is no zombie to keep, so poll() drops the entry.
        child.exit_reported = peeked == 0;
    }
    report_.record(std::move(exited));
    return true;
}

void ChildWatcher::report_zombies() {
    std::vector<pid_t> candidates = process_list::own_children();
    for (const auto& [pid, child] : children_) {
        if (child.exit_reported) candidates.push_back(pid);
    }
    // A pid can come from both sources. unique drops only equal neighbours, hence the sort: 9, 7,
    // 9 becomes 7, 9, 9 and then 7, 9.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (pid_t pid : candidates) {
        if (!is_zombie(pid)) continue;
        const auto known = children_.find(pid);
        Json zombie{{field::observed, observed::zombie}, {field::pid, pid}};
        zombie[field::command_line] =
            known != children_.end() && known->second.started_reported ? Json(known->second.command_line) : Json();
        report_.record(std::move(zombie));
    }
}

}  // namespace tessiva_sim
