// Running a piece of a test as another user.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace test_users {

constexpr uid_t nobody = 65534;

// Runs body in a child process as user (group the same number, no
// supplementary groups; no change when the process already is user) and
// gives the child's exit status, body's result: 128 + the signal that ended
// the child, 101 when body threw, -1 when the child could not be started or
// could not become user (or could become root again). The child ends with
// _exit, so nothing of the test program's own clean-up runs there.
inline int run_as_user(uid_t user, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (geteuid() != user || getuid() != user) {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(100);
            if (user != 0 && setuid(0) == 0) _exit(100);  // privileges not really dropped
        }
        // Nothing may unwind into the test program's own machinery here.
        try {
            _exit(body());
        } catch (...) {
            _exit(101);
        }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WEXITSTATUS(status) == 100) return -1;
    return WEXITSTATUS(status);
}

// Runs body without root's privileges: as nobody when the test runs as
// root, otherwise as the test's own user; see run_as_user.
inline int run_unprivileged(const std::function<int()>& body) {
    return run_as_user(geteuid() == 0 ? nobody : geteuid(), body);
}

}  // namespace test_users
