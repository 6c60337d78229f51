#include "shell/import_job.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

namespace {

// The claims on each path; a path leaves the list with its last claim.
struct PathClaims {
    std::vector<ExportClaim> claims;
    bool left_to_later = false;  // a job ended while later claims still held the file
};

struct ExportClaims {
    std::mutex lock;
    std::map<std::string, PathClaims> paths;
    ExportClaim last = 0;
};

ExportClaims& export_claims() {
    // Never destroyed: jobs end while the host quits.
    static ExportClaims& claims = *new ExportClaims;
    return claims;
}

}  // namespace

ExportClaim claim_export_file(const std::string& fbx_path) {
    ExportClaims& all = export_claims();
    const std::lock_guard<std::mutex> hold(all.lock);
    const ExportClaim claim = ++all.last;
    all.paths[fbx_path].claims.push_back(claim);
    return claim;
}

bool end_export_claim(const std::string& fbx_path, ExportClaim claim, bool done) {
    ExportClaims& all = export_claims();
    {
        const std::lock_guard<std::mutex> hold(all.lock);
        const auto path = all.paths.find(fbx_path);
        if (path == all.paths.end()) return false;
        std::vector<ExportClaim>& claims = path->second.claims;
        const auto found = std::find(claims.begin(), claims.end(), claim);
        if (found == claims.end()) return false;
        claims.erase(found);
        if (!claims.empty()) {
            path->second.left_to_later = path->second.left_to_later || done;
            return false;
        }
        const bool deleted = done || path->second.left_to_later;
        all.paths.erase(path);
        if (!deleted) return false;
        // Under the lock: a render that claims the path now exports after
        // this removal.
        std::remove(fbx_path.c_str());
    }
    return true;
}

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

ImportJob::ImportJob(std::string garment_name, std::string fbx_path, ImportJobSystem& system, ExportClaim claim)
    : garment_name_(std::move(garment_name)), fbx_path_(std::move(fbx_path)), system_(system), claim_(claim) {}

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

void ImportJob::release_file() {
    if (claim_ == 0) {
        std::remove(fbx_path_.c_str());
    } else {
        end_export_claim(fbx_path_, claim_);
    }
}

void finish_import_job(ImportJob& job, const std::string& identifier) {
    job.start_and_wait();
    job.release_file();
    if (job.status() == IMPORT_OK) return;
    const std::string message = job.status_text();
    TzApiUpdateSessionFunctionRequest_v2(identifier.c_str(), IMPORT_FAILURE_CALLBACK_ID, message.c_str());
}

void import_job_main(std::string garment_name, std::string fbx_path, std::string identifier, ExportClaim claim) {
    // The thread is detached: nothing may escape from it, and the claim ends
    // whatever happened (a second end of it ends nothing).
    try {
        ImportJob job(garment_name, fbx_path, live_import_job_system(), claim);
        finish_import_job(job, identifier);
    } catch (...) {
        if (claim == 0) {
            std::remove(fbx_path.c_str());
        } else {
            end_export_claim(fbx_path, claim);
        }
    }
}

int TessivaImportErrorHandler::run(TzApiGarmentId, std::int64_t, const char* data) {
    return guarded_host_callback(1, data, [](const std::string& message) {
        int answer = 0;
        TzApiWndMessageBox(message.c_str(), TZAPI_MESSAGE_BOX_OK, &answer);
        return 1;
    });
}
