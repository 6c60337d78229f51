/*
 * Takes one exported FBX file through the renderer on a background thread and reports a failure to
 * the user. import_job_main builds the job, finish_import_job runs it and cleans up, and
 * start_and_wait searches, launches and polls. The job's thread may not open a message box, so it
 * posts the text with the host's thread-safe request, and import_error_handler shows it later on
 * the main thread. The status starts as IMPORT_OK and changes only when a step fails.
 */
#include "shell/import_job.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "renderer/renderer_search.h"
#include "shell/host_callback.h"
#include "shell/renderer_process.h"

TessivaImportErrorHandler import_error_handler;

namespace {

class LiveImportJobSystem : public ImportJobSystem {
public:
    std::string find_executable(int lower, int upper) override { return find_vantaro_executable(lower, upper); }
    std::clock_t processor_clock() override { return std::clock(); }
    void pause(unsigned microseconds) override { usleep(microseconds); }
    bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory) override {
        // The leading :: selects the free function; without it the call would find this member,
        // whose parameters are the same, and recurse without end.
        return ::confirm_import(garment_name, process_id, memory);
    }
};

}  // namespace

ImportJobSystem& live_import_job_system() {
    // Never destroyed: jobs may still poll through it while the host quits.
    static LiveImportJobSystem& system = *new LiveImportJobSystem;
    return system;
}

std::string import_failure_message(ImportStatus status) {
    const char* reason = nullptr;
    switch (status) {
        case IMPORT_OK: return "";
        case INSTALLATION_NOT_FOUND: reason = "VANTARO INSTALLATION NOT FOUND"; break;
        case CREATE_PROCESS_FAILED: reason = "CREATE VANTARO PROCESS FAILED"; break;
        case IMPORT_FAILED: reason = "VANTARO IMPORT FAILED"; break;
    }
    // A value outside the enumeration leaves reason null and gives the same empty text as success.
    if (!reason) return "";
    return std::string("Import failed with error: ") + reason;
}

// Only a reference to system is kept, so it must outlive the job.
ImportJob::ImportJob(std::string garment_name, std::string fbx_path, ImportJobSystem& system)
    : garment_name_(std::move(garment_name)), fbx_path_(std::move(fbx_path)), system_(system) {}

void ImportJob::start_and_wait() {
    const std::string executable =
        system_.find_executable(IMPORT_LOWEST_RENDERER_VERSION, IMPORT_HIGHEST_RENDERER_VERSION);
    if (executable.empty()) {
        status_ = INSTALLATION_NOT_FOUND;
        return;
    }
    const int process_id = launch_renderer(executable);
    if (process_id < 0) {
        status_ = CREATE_PROCESS_FAILED;
        return;
    }

    const std::clock_t start = system_.processor_clock();
    long elapsed_seconds = 0;
    bool found = false;
    // Poll first, then pause: a success on the pass that reaches the limit
    // still counts. A renderer that has ended without confirming never will.
    while (elapsed_seconds < IMPORT_WAIT_LIMIT_SECONDS && !found) {
        found = system_.confirm_import(garment_name_, process_id, scene_memory_);
        if (!found && renderer_has_ended(process_id)) break;
        // This is processor time of the whole process, not time on the wall: the pauses add next
        // to nothing, so an idle host may wait far longer than 20 seconds. The division drops
        // fractions, so 19.9 reads as 19 and polling goes on.
        elapsed_seconds = static_cast<long>((system_.processor_clock() - start) / CLOCKS_PER_SEC);
        system_.pause(IMPORT_POLL_PAUSE_MICROSECONDS);
    }
    // The renderer outlives the job; its waiter collects its end.
    forget_renderer(process_id);
    if (!found) status_ = IMPORT_FAILED;
}

int ImportJob::launch_renderer(const std::string& executable_path) {
    if (access(executable_path.c_str(), R_OK) != 0) return -1;
    return spawn_renderer(executable_path, fbx_path_);
}

std::string ImportJob::status_text() const { return import_failure_message(status_); }

void finish_import_job(ImportJob& job, const std::string& identifier) {
    job.start_and_wait();
    // The file must stay until the wait is over, since the renderer is started with its path.
    // Deleting before the status check covers success and failure alike.
    std::remove(job.fbx_path().c_str());
    if (job.status() == IMPORT_OK) return;
    const std::string message = job.status_text();
    // The request reaches import_error_handler because render_export registers it before the job's
    // thread starts.
    TzApiUpdateSessionFunctionRequest_v2(identifier.c_str(), IMPORT_FAILURE_CALLBACK_ID, message.c_str());
}

void import_job_main(std::string garment_name, std::string fbx_path, std::string identifier) {
    // The thread is detached: nothing may escape from it, and the file goes
    // whatever happened.
    try {
        // The path is copied into the job, not moved, because the handler below still needs it.
        ImportJob job(garment_name, fbx_path);
        finish_import_job(job, identifier);
    } catch (...) {
        std::remove(fbx_path.c_str());
    }
}

int TessivaImportErrorHandler::run(TzApiGarmentId, std::int64_t, const char* data) {
    return guarded_host_callback(1, data, [](const std::string& message) {
        int answer = 0;
        TzApiWndMessageBox(message.c_str(), TZAPI_MESSAGE_BOX_OK, &answer);
        return 1;
    });
}
