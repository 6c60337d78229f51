/*
 * The constructor saves the thread's mask and notes whether the block is its own; only then does
 * the destructor take a pending signal and restore the mask.
 */
#include "diagnostics/file_size_signal.h"

#include <pthread.h>

FileSizeSignalHeld::FileSizeSignalHeld() {
    sigemptyset(&file_size_signal_);
    sigaddset(&file_size_signal_, SIGXFSZ);
    held_ = pthread_sigmask(SIG_BLOCK, &file_size_signal_, &previous_mask_) == 0 &&
            sigismember(&previous_mask_, SIGXFSZ) == 0;
}

FileSizeSignalHeld::~FileSizeSignalHeld() {
    if (!held_) return;
    sigset_t pending;
    int taken = 0;
    // With nothing pending, sigwait would hang here, hence the sigpending check first.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) sigwait(&file_size_signal_, &taken);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}
