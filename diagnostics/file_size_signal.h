// Writes that may pass the process's file-size limit (RLIMIT_FSIZE): the
// log's and a settings save's. Such a write raises SIGXFSZ, which ends the
// process unless it is blocked; blocked, the write fails with EFBIG like any
// other failed write.
#pragma once

#include <signal.h>

// Blocks SIGXFSZ in the calling thread for the object's lifetime. The signal
// that a failed write left pending is taken before the mask is restored. A
// thread that blocks SIGXFSZ itself is left as it is.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld();
    ~FileSizeSignalHeld();
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t file_size_signal_;
    sigset_t previous_mask_;
    bool held_ = false;
};
