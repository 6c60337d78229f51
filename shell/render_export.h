// The "Render to Vantaro" command: the host exports the open garment as an
// FBX file, and a detached import job takes it to the renderer.
#pragma once

#include <string>

#include "shell/host_api.h"

// Name of the garment of the latest render command. Written only on the
// host's thread; each job gets its own copy.
extern std::string current_garment_name;

// 0: exported and the import job started; 1: the user declined the
// replacement folder; 2 (CREATE_PROCESS_FAILED): exported, but the system
// refused the job's thread, so the file was deleted and the failure shown;
// otherwise the host's non-zero export result.
int render_export(TzApiGarmentId garment_id);

// The exporter's options: one line of JSON. The include-avatar text gives
// the literal true only when it is exactly "true".
std::string export_options_text(const std::string& fbx_path, const std::string& include_avatar);

// "Export failed with error: " and the reason for the host's result code.
std::string export_error_text(int result_code);

// File name of a garment's export: its name with each '/' replaced by '_',
// and ".fbx", so that the name cannot point outside the output folder.
std::string export_file_name(const std::string& garment_name);

// Body of a JSON string: '"', '\\' and control characters escaped.
std::string json_string_body(const std::string& text);
