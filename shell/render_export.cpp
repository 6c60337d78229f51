/*
 * Carries out the two menu commands, most of it the render path: read the garment's name, settle
 * the output folder, claim the FBX path, let the host export to it, then hand the job its own
 * copies of the name, path and identifier together with the claim. The claim is what ties the
 * steps together: a failed export or a refused thread ends it here, while a started thread takes
 * it along into import_job_main. Failures seen on this side are shown in a host message box and
 * returned as non-zero codes. The text helpers only turn their arguments into strings and touch no
 * shared state.
 */
#include "shell/render_export.h"

#include <cstdio>

#include "settings/plugin_settings.h"
#include "settings/settings_window.h"
#include "shell/host_callback.h"
#include "shell/host_string.h"
#include "shell/import_job.h"
#include "shell/job_thread.h"
#include "shell/library_pin.h"
#include "shell/plugin_entry.h"

std::string current_garment_name;

namespace {

std::string folder_question_text(const std::string& configured_folder, const std::string& default_folder) {
    return "The path " + configured_folder + " is invalid so the path " + default_folder + " will be used instead";
}

// The job's thread, detached at once, with the render's claim on the file.
// When the system refuses the thread, the claim ends (the file that nobody
// will import is deleted, unless another job still needs it) and the
// failure is shown here, on the host's thread, as the job would have had it
// shown. The thread's stack is sized for TinyXML, so the job parses its
// scenes on its own thread.
int start_import_job(const std::string& garment_name, const std::string& fbx_path, const std::string& identifier,
                     ExportClaim claim) {
    bool started = false;
    try {
        // Comes before the start, because the detached thread may still be running this library's
        // code when the host unloads the plug-in.
        pin_plugin_library();
        // Captured by copy: the thread outlives this call, and garment_name refers to
        // current_garment_name, which the next render command overwrites.
        started = start_detached_job_thread([garment_name, fbx_path, identifier, claim] {
            import_job_main(garment_name, fbx_path, identifier, claim);
        });
    } catch (...) {
        // An exception, such as bad_alloc while the captures are copied, takes the same path as a
        // refused thread, so the claim is still ended below.
        started = false;
    }
    if (!started) {
        end_export_claim(fbx_path, claim);
        const std::string message = import_failure_message(CREATE_PROCESS_FAILED);
        int answer = 0;
        TzApiWndMessageBox(message.c_str(), TZAPI_MESSAGE_BOX_OK, &answer);
        return CREATE_PROCESS_FAILED;
    }
    return 0;
}

}  // namespace

// Works byte by byte and leaves the surrounding quotes to the caller. Bytes from 0x20 up, other
// than the quote and the backslash, pass unchanged, so UTF-8 sequences stay whole.
std::string json_string_body(const std::string& text) {
    static const char hex_digits[] = "0123456789abcdef";
    std::string body;
    body.reserve(text.size());
    for (const char character : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative; compared as a char it would
        // count as below 0x20 and index hex_digits out of range.
        const auto byte = static_cast<unsigned char>(character);
        switch (character) {
            case '"': body += "\\\""; break;
            case '\\': body += "\\\\"; break;
            case '\b': body += "\\b"; break;
            case '\f': body += "\\f"; break;
            case '\n': body += "\\n"; break;
            case '\r': body += "\\r"; break;
            case '\t': body += "\\t"; break;
            default:
                if (byte < 0x20) {
                    body += "\\u00";
                    body += hex_digits[byte >> 4];
                    body += hex_digits[byte & 0x0f];
                } else {
                    body += character;
                }
        }
    }
    return body;
}

// Only the avatar flag and the path vary. The type member comes last and has no comma after it, so
// a member added behind it must bring a comma of its own.
std::string export_options_text(const std::string& fbx_path, const std::string& include_avatar) {
    // The stored text goes in without quotes, so only the two literals may.
    const char* const include_avatar_literal = include_avatar == "true" ? "true" : "false";
    std::string options = "{";
    options += "\"include_avatar\":";
    options += include_avatar_literal;
    options += ",";
    options += "\"layout\":{\"layout_type\":\"layout_uv\",\"piece\":\"per_piece_square\",\"dpi\":300},";
    options += "\"export_inside\":true,";
    options += "\"scale\":1,";
    options += "\"up_axis\":\"z\",";
    options += "\"use_pattern_pieces_names\":true,";
    options += "\"3d_format\":\"autodesk_fbx\",";
    // The path holds the folder and garment name as the user wrote them; a quote in either would
    // end the JSON string early if it were not escaped.
    options += "\"path\":\"" + json_string_body(fbx_path) + "\",";
    options += "\"version\":\"FBX201800\",";
    options += "\"type\":\"binary\"";
    options += "}";
    return options;
}

// The position in the table is the mapping: code c reads entry -c - 1, so -4 reads entry 3,
// INVALID GARMENT. A code without a text must keep its nullptr entry, or the later reasons would
// shift by one. Such a code, zero, positive codes and those below the table's end all read as
// UNKNOWN.
std::string export_error_text(int result_code) {
    static const char* const reasons[] = {
        "UNDEFINED",                        // -1
        "INTERNAL ERROR",                   // -2
        "PARAMS INVALID",                   // -3
        "INVALID GARMENT",                  // -4
        "GARMENT ID MISMATCH",              // -5
        "GARMENT SIZE",                     // -6
        "OBJECT CREATION FAILED",           // -7
        "OBJECT DELETION FAILED",           // -8
        "EDGE POINTS METHOD",               // -9
        "PARAMETER NOT FOUND",              // -10
        "SIZE MISMATCH",                    // -11
        "SYMMETRY",                         // -12
        "RENAMING FAILED",                  // -13
        "POINT CREATION FAILED",            // -14
        "USER DATA KEY INVALID",            // -15
        "OBJECT NOT FOUND",                 // -16
        "WRONG POINT TYPE",                 // -17
        "INVALID CONTEXT",                  // -18
        "SHAPE INCOMPLETE",                 // -19
        "INVALID IDENTIFIER",               // -20
        "DEPRECATED FUNCTION",              // -21
        "SET MATERIAL WRONG TYPE",          // -22
        nullptr,                            // -23 has no text of its own
        "MATERIAL TYPE IS GROUP MATERIAL",  // -24
        "USER ACTION ONLY",                 // -25
        "NO SNAPSHOT AVAILABLE. THE AVATAR MUST BE DRESSED BEFORE THE GARMENT CAN BE TRANSFERED TO VANTARO",  // -26
        "API NOT SUPPORTED",                                                                                  // -27
    };
    constexpr int reason_count = static_cast<int>(sizeof(reasons) / sizeof(reasons[0]));
    const char* reason = nullptr;
    // The range is tested before the negation, so the lowest int, which has no positive
    // counterpart, is never negated.
    if (result_code <= -1 && result_code >= -reason_count) reason = reasons[-result_code - 1];
    return std::string("Export failed with error: ") + (reason ? reason : "UNKNOWN");
}

// "Coat 3/4" becomes "Coat 3_4.fbx". Two names can meet in one file, as "a/b" and "a_b" do, and an
// empty name gives ".fbx".
std::string export_file_name(const std::string& garment_name) {
    std::string file_name = garment_name;
    for (char& character : file_name) {
        if (character == '/') character = '_';
    }
    return file_name + ".fbx";
}

// The folder question comes before the claim and the export, so a user who declines leaves no
// claim to end and no file to delete.
int render_export(TzApiGarmentId garment_id) {
    const HostString garment_name;
    TzApiGarmentNameGet(garment_id, garment_name.handle());
    current_garment_name = garment_name.text();

    const PluginSettings& settings = PluginSettings::instance();
    const std::string default_folder = settings.default_textures_folder();
    const std::string configured_folder = settings.textures_folder();

    std::string output_folder = configured_folder;
    // A configured folder that is itself the default has no replacement to offer, so even when it
    // is missing no question is asked and the export is tried there.
    if (!settings.is_existing_folder(configured_folder) && configured_folder != default_folder) {
        const std::string question = folder_question_text(configured_folder, default_folder);
        int answer = 0;
        TzApiWndMessageBox(question.c_str(), TZAPI_MESSAGE_BOX_OK_CANCEL, &answer);
        // Only this answer stops the command; any other value goes on with the default folder.
        if (answer == TZAPI_MESSAGE_BOX_DECLINED) return 1;
        output_folder = default_folder;
    }
    // Emptiness is tested first because back() is undefined on an empty string. "/tmp/out" gains a
    // slash, "/tmp/out/" stays as it is.
    if (output_folder.empty() || output_folder.back() != '/') output_folder += '/';

    const std::string fbx_path = output_folder + export_file_name(current_garment_name);
    const std::string options = export_options_text(fbx_path, settings.include_avatar());

    // Claimed before the host writes the file, so that no earlier job of the
    // same path deletes it from under this one.
    const ExportClaim claim = claim_export_file(fbx_path);
    const int result = TzApiRenderExport3DObject(garment_id, options.c_str());
    if (result != 0) {
        // No job will take the claim over on this path, so it has to end here.
        end_export_claim(fbx_path, claim, false);
        const std::string message = export_error_text(result);
        int answer = 0;
        TzApiWndMessageBox(message.c_str(), TZAPI_MESSAGE_BOX_OK, &answer);
        return result;
    }

    // Set before the job's thread starts, so that a job that fails at once finds the handler
    // already in place.
    TzApiUpdateSessionFunctionSet_v2(&import_error_handler);
    return start_import_job(current_garment_name, fbx_path, settings.identifier(), claim);
}

int TessivaMenu::run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) {
    // The lambda's return type is deduced, so every case has to return an int. The text it is
    // handed goes unused, as neither command needs it.
    return guarded_host_callback(1, data, [&](const std::string&) {
        switch (callback_id) {
            case MENU_RENDER_CALLBACK_ID: return render_export(garment_id);
            case MENU_SETTINGS_CALLBACK_ID: open_settings_window(); return 0;
            default: return 1;
        }
    });
}
