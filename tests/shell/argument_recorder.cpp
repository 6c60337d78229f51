// Stands in for a renderer executable: writes its argument list, one per
// line, to the file named by its first argument with ".arguments" added, the
// descriptors it inherited beyond standard input, output and error to
// ".descriptors", what its standard input is to ".input", and the signals it
// started with blocked or ignored to ".signals" ("blocked N", "ignored N").
// When a file with ".stay" added exists, it then stays running until it is
// killed (at most a minute), as a renderer does.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string base = argv[0];
    std::vector<int> inherited;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder)) {
            const int descriptor = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || descriptor <= 2 || descriptor == dirfd(folder)) continue;
            inherited.push_back(descriptor);
        }
        closedir(folder);
    }
    {
        std::ofstream descriptors(base + ".descriptors", std::ios::binary | std::ios::trunc);
        for (const int descriptor : inherited) descriptors << descriptor << '\n';
    }
    {
        char target[PATH_MAX] = {};
        const ssize_t length = readlink("/proc/self/fd/0", target, sizeof target - 1);
        std::ofstream input(base + ".input", std::ios::binary | std::ios::trunc);
        input << (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("(closed)")) << '\n';
    }
    {
        std::ofstream signals(base + ".signals", std::ios::binary | std::ios::trunc);
        sigset_t mask;
        sigemptyset(&mask);
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (int number = 1; number < NSIG; ++number) {
            if (sigismember(&mask, number) == 1) signals << "blocked " << number << '\n';
            struct sigaction action {};
            if (sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
                signals << "ignored " << number << '\n';
            }
        }
    }
    // Renamed into place when complete: the tests wait for this file to
    // appear and then read it.
    const std::string partial = base + ".arguments.partial";
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    for (int index = 0; index < argc; ++index) file << argv[index] << '\n';
    file.close();
    if (!file || std::rename(partial.c_str(), (base + ".arguments").c_str()) != 0) return 1;
    if (access((base + ".stay").c_str(), F_OK) == 0) {
        for (int second = 0; second < 60; ++second) sleep(1);
    }
    return 0;
}
