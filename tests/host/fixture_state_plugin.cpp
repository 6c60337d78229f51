// A plug-in for the simulator's tests of the process state: each menu
// command changes one piece of the state the host shares with it, or
// leaves it alone where a careless test might think it does not.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/host_api.h"

extern char** environ;

namespace {

void on_signal(int) {}

struct Command {
    const char* label;
    void (*run)();
};

const Command commands[] = {
    {"Print", [] { std::printf("printed by the plug-in\n"); }},
    {"Print an error", [] { std::fprintf(stderr, "complained by the plug-in\n"); }},
    // A child that inherits the host's standard output and writes to it.
    {"Child prints",
     [] {
         char shell[] = "/bin/sh";
         char option[] = "-c";
         char script[] = "echo printed by the child";
         char* const arguments[] = {shell, option, script, nullptr};
         pid_t child = 0;
         if (posix_spawn(&child, shell, nullptr, nullptr, arguments, environ) == 0) waitpid(child, nullptr, 0);
     }},
    {"Keep a descriptor",
     [] {
         static const int kept = open("/dev/null", O_RDONLY);
         (void)kept;
     }},
    {"Keep a close-on-exec descriptor",
     [] {
         static const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
         (void)kept;
     }},
    {"Change folder",
     [] {
         if (chdir("/") != 0) std::perror("chdir");
     }},
    {"Handle SIGUSR1",
     [] {
         struct sigaction action {};
         action.sa_handler = on_signal;
         sigemptyset(&action.sa_mask);
         sigaction(SIGUSR1, &action, nullptr);
     }},
    {"Block SIGUSR2",
     [] {
         sigset_t mask;
         sigemptyset(&mask);
         sigaddset(&mask, SIGUSR2);
         pthread_sigmask(SIG_BLOCK, &mask, nullptr);
     }},
    {"Hold the main thread", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }},
    // Ways to end the host's process: each says something first.
    {"Exit",
     [] {
         std::fprintf(stderr, "leaving with 3\n");
         std::exit(3);
     }},
    {"Abort",
     [] {
         // Unbuffered, and no line end: the last bytes before the end.
         std::fputs("last words before the abort", stderr);
         std::abort();
     }},
    {"Exit from a thread",
     [] {
         std::thread([] { _exit(4); }).detach();
         std::this_thread::sleep_for(std::chrono::seconds(5));
     }},
    // A thread that prints while the host's main loop runs.
    {"Print later",
     [] {
         std::thread([] {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             std::printf("printed by a thread\n");
             std::fflush(stdout);
         }).detach();
     }},
};

class Menu : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t callback_id, const char*) override {
        commands[callback_id].run();
        return 0;
    }
} menu;

}  // namespace

extern "C" __attribute__((visibility("default"))) int TzApiPluginInit() {
    TzApiIdentifierSet("org.example.state-fixture");
    TzApiPluginNameSet("State Fixture");
    for (std::size_t index = 0; index < sizeof commands / sizeof commands[0]; ++index) {
        TzApiMenuFunctionAdd(commands[index].label, &menu, static_cast<std::int64_t>(index));
    }
    return 1;
}
