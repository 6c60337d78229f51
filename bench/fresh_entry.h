// TzApiPluginInit as the host makes it at start-up: the first call in a
// process. Each iteration forks a fresh process from this one, which has
// never called the entry, and times the call inside it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "devkit/host/host_standin.h"
#include "shell/host_api.h"

namespace bench {

inline void time_fresh_entries(benchmark::State& state) {
    struct Outcome {
        double seconds = 0;
        int result = -1;
    };
    host_standin::reset();
    int failures = 0;
    for (auto _ : state) {
        int channel[2];
        if (pipe(channel) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            Outcome outcome;
            const auto start = std::chrono::steady_clock::now();
            outcome.result = TzApiPluginInit();
            outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const bool sent = write(channel[1], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        Outcome outcome;
        const bool received = child > 0 &&
                              read(channel[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
        close(channel[0]);
        if (child > 0) waitpid(child, nullptr, 0);
        if (!received || outcome.result != 1) ++failures;
        state.SetIterationTime(outcome.seconds);
    }
    if (failures > 0) state.SkipWithError("TzApiPluginInit did not register the commands");
}

}  // namespace bench
