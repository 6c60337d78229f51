// The background import job: one detached thread per successful export. It
// starts the newest installed renderer with the exported file, waits until
// the renderer reports the garment, deletes the file and, on failure, asks
// the host to show a message through import_error_handler.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "renderer/import_confirmation.h"
#include "renderer/renderer_versions.h"
#include "shell/host_api.h"

enum ImportStatus : int {
    IMPORT_OK = 0,
    INSTALLATION_NOT_FOUND = 1,
    CREATE_PROCESS_FAILED = 2,
    IMPORT_FAILED = 3,
};

// The wait ends once the process has used this much processor time.
constexpr long IMPORT_WAIT_LIMIT_SECONDS = 20;
constexpr unsigned IMPORT_POLL_PAUSE_MICROSECONDS = 1000000;

// "Import failed with error: " followed by the status's reason; empty for IMPORT_OK.
std::string import_failure_message(ImportStatus status);

// What a job needs from the system around it. The live one is used by the
// plug-in; tests give their own clock, pause, search and confirmation.
class ImportJobSystem {
public:
    virtual ~ImportJobSystem() = default;
    virtual std::string find_executable(int lower, int upper) = 0;
    // The process's processor time, in CLOCKS_PER_SEC units.
    virtual std::clock_t processor_clock() = 0;
    virtual void pause(unsigned microseconds) = 0;
    // true when the renderer of process_id reports the garment's active
    // model set; memory is the polling job's own.
    virtual bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory) = 0;
};

// find_vantaro_executable, clock, usleep and confirm_import.
ImportJobSystem& live_import_job_system();

// The jobs of each exported file's path. A render of a path whose job still
// runs has the host write the file again for a job of its own, so the file
// goes only with the last of the jobs that claimed it: a render claims its
// path before the export (on the host's thread), and each claim ends once.
using ExportClaim = std::uint64_t;  // 0: none

ExportClaim claim_export_file(const std::string& fbx_path);

// Ends the claim (a claim ended before, or 0, ends nothing). The file is
// deleted when this was the path's last claim and the claim's job is done
// with it (done), or an earlier job left it to this claim; an export that
// failed (not done) deletes nothing of its own. true when the file was
// deleted.
bool end_export_claim(const std::string& fbx_path, ExportClaim claim, bool done = true);

class ImportJob {
public:
    ImportJob(std::string garment_name, std::string fbx_path, ImportJobSystem& system = live_import_job_system(),
              ExportClaim claim = 0);

    // Finds, starts and waits for the renderer; sets the status.
    void start_and_wait();
    // Starts executable_path with "-import" and the FBX path. The new
    // process's id, or -1 when none was created or the executable could not
    // be run.
    int launch_renderer(const std::string& executable_path);
    // "Import failed with error: " and the status's reason.
    std::string status_text() const;

    // Deletes the FBX file unless a later render of the same path still
    // needs it (end_export_claim); an unclaimed job deletes it at once.
    void release_file();

    ImportStatus status() const { return status_; }
    const std::string& fbx_path() const { return fbx_path_; }

private:
    std::string garment_name_;
    std::string fbx_path_;
    ImportStatus status_ = IMPORT_OK;
    ImportJobSystem& system_;
    ExportClaim claim_;
    // The scene this job searched last, so that an unchanged scene is not
    // parsed again.
    SceneMemory scene_memory_;
};

// Runs the job, releases its file whatever came of it, and on failure asks
// the host to show the job's message under the plug-in's identifier.
void finish_import_job(ImportJob& job, const std::string& identifier);

// The body of the job's thread. It gets its own copies of every text it
// needs, the identifier included: the host may quit while a job waits, and
// a job must not read objects that the library's destructors are tearing down.
void import_job_main(std::string garment_name, std::string fbx_path, std::string identifier, ExportClaim claim);

// Shows the text that a job's update-session request carries.
class TessivaImportErrorHandler : public TzApiCallbackBase {
public:
    ~TessivaImportErrorHandler() override {}
    // Shows data in a message box (style 0); always 1.
    int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) override;
};

extern TessivaImportErrorHandler import_error_handler;

// The callback id of the update-session request that carries a job's
// failure to import_error_handler.
constexpr std::int64_t IMPORT_FAILURE_CALLBACK_ID = 1;
