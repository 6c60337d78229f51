/*
 * Reads process facts out of /proc as text and turns them into entries, words and lists of ids.
 * proc_text does the reading, parse_stat turns one stat text into a ProcessEntry, and the listing
 * functions filter what these two give. Nothing is cached, so two calls can disagree about which
 * processes exist. A process that ends before its stat file is read leaves an empty text, which
 * parse_stat refuses, so it drops out of the list.
 */
#include "devkit/host/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace process_list {
namespace {

// Tells the process and thread folders of /proc, such as "1234", from entries such as "self" or
// "..".
bool is_number(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
bool parse_stat(pid_t pid, const std::string& text, ProcessEntry& entry) {
    // The last ")" ends the name: "7 (a) b) S 1 7" leaves " S 1 7", so state S, parent 1 and group
    // 7.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream rest(text.substr(name_end + 1));
    entry = ProcessEntry{pid, 0, 0, '?'};
    rest >> entry.state >> entry.parent >> entry.group;
    return static_cast<bool>(rest);
}

// The children that each thread of this process started, as the kernel
// lists them; false when the kernel has no such list.
bool children_from_task_lists(std::vector<pid_t>& children) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool listed = false;
    while (const dirent* entry = readdir(tasks)) {
        if (!is_number(entry->d_name)) continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
        if (access(path.c_str(), R_OK) != 0) continue;
        // One readable list counts as an answer: true with no ids means no children, and
        // own_children then skips its scan of all processes.
        listed = true;
        std::istringstream list(proc_text(path));
        long pid = 0;
        while (list >> pid) children.push_back(static_cast<pid_t>(pid));
    }
    closedir(tasks);
    return listed;
}

}  // namespace

std::string proc_text(const std::string& path) {
    std::string text;
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return text;
    char bytes[4096];
    for (;;) {
        // Files of /proc report no useful size, so this reads until nothing more comes; an error
        // other than EINTR ends the loop and keeps the bytes so far.
        const ssize_t count = read(file, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(bytes, static_cast<std::size_t>(count));
    }
    close(file);
    return text;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found;
    while (const dirent* entry = readdir(processes)) {
        if (!is_number(entry->d_name)) continue;
        ProcessEntry process{};
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (parse_stat(pid, proc_text(std::string("/proc/") + entry->d_name + "/stat"), process)) {
            found.push_back(process);
        }
    }
    closedir(processes);
    return found;
}

bool process_entry(pid_t pid, ProcessEntry& entry) {
    return parse_stat(pid, proc_text("/proc/" + std::to_string(pid) + "/stat"), entry);
}

std::vector<std::string> command_line(pid_t pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        // Steps over the NUL: "ls\0-l\0" gives "ls" and "-l" without an empty third word, while an
        // empty argument between two NULs stays as an empty word.
        start = end + 1;
    }
    return words;
}

std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    if (children_from_task_lists(children)) return children;
    const pid_t self = getpid();
    for (const ProcessEntry& process : all_processes()) {
        if (process.parent == self) children.push_back(process.pid);
    }
    return children;
}

std::vector<pid_t> descendants_of(pid_t ancestor) {
    // One listing serves the whole walk, so every level is judged by the same parent ids.
    const std::vector<ProcessEntry> processes = all_processes();
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{ancestor};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const ProcessEntry& process : processes) {
            if (process.parent == parent && process.state != 'Z') {
                found.push_back(process.pid);
                frontier.push_back(process.pid);
            }
        }
    }
    return found;
}

}  // namespace process_list
