// Saving a file so that its path holds either the old or the complete new
// content at every moment: a temporary file beside it, renamed over it, and
// flushed to disk in the background (in place only where the folder allows
// nothing else). Beside that, what a save leaves behind: temporaries of a
// killed save, and a file kept aside before it is replaced.
#pragma once

#include <sys/types.h>

#include <string>

// The folder part of path ("." without one, "/" for a file in the root).
std::string parent_folder(const std::string& path);

// A second name for the file at path, beside it: path.unreadable, or
// path.unreadable.N (up to 99) when earlier ones are taken; when all are
// taken, the name of the copy kept aside longest. The file itself stays in
// place. Empty on failure.
std::string keep_aside_as_unreadable(const std::string& path);

// Removes the temporaries of earlier saves of path whose process has ended.
void remove_stale_temporaries(const std::string& path);

// Writes bytes to a new file beside path (with exactly mode) and renames it
// over path; the file and the folder are flushed to disk on a thread of
// their own, after the flushes of earlier saves. false, with path unchanged,
// on failure (a write past the process's file-size limit among them: it
// does not raise SIGXFSZ). Where the folder lets no new file be made there
// (a read-only folder), an existing regular file that may be written is
// written in place instead, keeping its own mode, and only when the whole
// text fits: otherwise it stays as it was.
bool replace_file(const std::string& path, const std::string& bytes, mode_t mode);

// Waits until the saves so far are flushed to disk.
void wait_for_saves_on_disk();
