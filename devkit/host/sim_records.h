// The names of the simulator's records: the JSON objects that the host
// stand-in records, that tessiva-sim prints and writes as its transcript (one
// object a line), and that the tests and the validator read. A record's kind
// is the value of one of four members: "call" (a host function, named as the
// function), "entry" (the plug-in's entry), "run" (a callback the host ran)
// or "observed" (what the simulator saw; a few of these also name a host
// function in "call"). The values are the transcript's format: change none
// of them.
#pragma once

namespace sim_records {

// The members of records.
namespace field {
// The member that carries the kind.
inline constexpr char call[] = "call";
inline constexpr char entry[] = "entry";
inline constexpr char run[] = "run";
inline constexpr char observed[] = "observed";

// Every record: whether the host's main thread made it.
inline constexpr char main_thread[] = "main_thread";
inline constexpr char result[] = "result";

// Host calls and runs.
inline constexpr char handle[] = "handle";
inline constexpr char identifier[] = "identifier";
inline constexpr char name[] = "name";
inline constexpr char label[] = "label";
inline constexpr char callback[] = "callback";
inline constexpr char callback_id[] = "callback_id";
inline constexpr char garment_id[] = "garment_id";
inline constexpr char options[] = "options";
inline constexpr char data[] = "data";
inline constexpr char text[] = "text";
inline constexpr char style[] = "style";
inline constexpr char answer[] = "answer";
inline constexpr char page[] = "page";
inline constexpr char title[] = "title";
inline constexpr char size[] = "size";
inline constexpr char minimum_size[] = "minimum_size";
inline constexpr char window_id[] = "window_id";
inline constexpr char event_kind[] = "event_kind";
inline constexpr char exception[] = "exception";
inline constexpr char run_number[] = "run_number";  // of a menu run: 1 for the first run of its label
// Of a finished wait: what the process holds (resident_kib, descriptors,
// threads that do more than wait for a child, forks: children that never
// ran a program, programs: children that run one, home_files).
inline constexpr char holdings[] = "holdings";
inline constexpr char resident_kib[] = "resident_kib";
inline constexpr char forks[] = "forks";
inline constexpr char programs[] = "programs";
inline constexpr char home_files[] = "home_files";

// Observations.
inline constexpr char pid[] = "pid";
inline constexpr char command_line[] = "command_line";
inline constexpr char file[] = "file";
inline constexpr char file_exists[] = "file_exists";
inline constexpr char exit_status[] = "exit_status";
inline constexpr char signal[] = "signal";
inline constexpr char count[] = "count";
inline constexpr char descriptors[] = "descriptors";
inline constexpr char fd[] = "fd";            // of one descriptor
inline constexpr char target[] = "target";    // of one descriptor
inline constexpr char blocked[] = "blocked";  // signal names
inline constexpr char ignored[] = "ignored";  // signal names
inline constexpr char still_mapped[] = "still_mapped";
inline constexpr char windows_closed[] = "windows_closed";
inline constexpr char jobs_running[] = "jobs_running";
inline constexpr char error[] = "error";
inline constexpr char path[] = "path";
inline constexpr char exists[] = "exists";
inline constexpr char line[] = "line";
inline constexpr char seconds[] = "seconds";
inline constexpr char registered[] = "registered";
inline constexpr char action[] = "action";
inline constexpr char reason[] = "reason";
inline constexpr char source[] = "source";
inline constexpr char what[] = "what";
inline constexpr char where[] = "where";        // of a state change: which plug-in code, or the main loop
inline constexpr char changes[] = "changes";    // of a state change: one phrase each
inline constexpr char threads[] = "threads";    // the plug-in's threads: {"id":…,"name":…}
inline constexpr char children[] = "children";  // the host's running children: {"pid":…,"command_line":…}
inline constexpr char id[] = "id";              // of one thread
inline constexpr char handler[] = "handler";    // of a signal handler left behind
}  // namespace field

// Kinds of "call" records: the host functions, each under its own name.
namespace host_call {
inline constexpr char TzApiStringCreate[] = "TzApiStringCreate";
inline constexpr char TzApiStringGet[] = "TzApiStringGet";
inline constexpr char TzApiStringRelease[] = "TzApiStringRelease";
inline constexpr char TzApiHostApplicationGet[] = "TzApiHostApplicationGet";
inline constexpr char TzApiIdentifierSet[] = "TzApiIdentifierSet";
inline constexpr char TzApiPluginNameSet[] = "TzApiPluginNameSet";
inline constexpr char TzApiMenuFunctionAdd[] = "TzApiMenuFunctionAdd";
inline constexpr char TzApiMenuFunctionReloadAdd[] = "TzApiMenuFunctionReloadAdd";
inline constexpr char TzApiGarmentNameGet[] = "TzApiGarmentNameGet";
inline constexpr char TzApiRenderExport3DObject[] = "TzApiRenderExport3DObject";
inline constexpr char TzApiUpdateSessionFunctionSet_v2[] = "TzApiUpdateSessionFunctionSet_v2";
inline constexpr char TzApiUpdateSessionFunctionRequest_v2[] = "TzApiUpdateSessionFunctionRequest_v2";
inline constexpr char TzApiWndMessageBox[] = "TzApiWndMessageBox";
inline constexpr char TzApiWndHTMLCreateUrl[] = "TzApiWndHTMLCreateUrl";
inline constexpr char TzApiWndHTMLEventRegister[] = "TzApiWndHTMLEventRegister";
inline constexpr char TzApiWndHTMLMessageSend[] = "TzApiWndHTMLMessageSend";
inline constexpr char TzApiWndHTMLClose[] = "TzApiWndHTMLClose";
}  // namespace host_call

// The kind of the "entry" record.
namespace entry {
inline constexpr char TzApiPluginInit[] = "TzApiPluginInit";
}  // namespace entry

// Kinds of "run" records.
namespace run {
inline constexpr char menu[] = "menu";
inline constexpr char update_session[] = "update_session";
inline constexpr char window_event[] = "window_event";
}  // namespace run

// Kinds of "observed" records.
namespace observed {
inline constexpr char renderer_started[] = "renderer_started";
inline constexpr char renderer_descriptors[] = "renderer_descriptors";
inline constexpr char renderer_signals[] = "renderer_signals";
inline constexpr char renderer_exited[] = "renderer_exited";
inline constexpr char zombie[] = "zombie";
inline constexpr char export_file[] = "export_file";
inline constexpr char log_line[] = "log_line";
inline constexpr char jobs_ended[] = "jobs_ended";
inline constexpr char wait_gave_up[] = "wait_gave_up";
inline constexpr char serve_gave_up[] = "serve_gave_up";
inline constexpr char garment_changed[] = "garment_changed";
inline constexpr char menu_not_found[] = "menu_not_found";
inline constexpr char no_window[] = "no_window";
inline constexpr char no_update_session_callback[] = "no_update_session_callback";
inline constexpr char page_event_dropped[] = "page_event_dropped";
inline constexpr char unloaded[] = "unloaded";
// The plug-in is a Mach-O file (the macOS build): the Mach-O runner loaded it.
inline constexpr char macho_runner[] = "macho_runner";
inline constexpr char quit[] = "quit";
// A host function refused a call that it cannot carry out (a null text, a
// handle that is not live, a main-thread function on another thread): "call"
// names the function, "what" says what the plug-in did.
inline constexpr char misbehaviour[] = "misbehaviour";
// The process state that the plug-in shares with the host (working folder,
// umask, locale, environment, signals, descriptors, the standard streams)
// changed while the plug-in's code ran: "where" says which, "changes" what.
inline constexpr char state_changed[] = "state_changed";
// After the unload a signal's handler points into code that is gone; the
// host has put the default back.
inline constexpr char handler_left_behind[] = "handler_left_behind";
// After the unload something the host keeps (its terminate handler, its
// alternate signal stack, a stdio buffer, an environment entry) leads into
// the library's memory: "what" names it.
inline constexpr char left_behind[] = "left_behind";
// The plug-in ended the host's process: "how" is "exit" (with "call" and
// "exit_status") or "signal" (with "signal"), "where" names the plug-in code.
inline constexpr char host_ended[] = "host_ended";
// The stand-in itself failed inside a host function.
inline constexpr char host_error[] = "host_error";
}  // namespace observed

// The "source" of a dropped page event that came from the served page (the
// actions name themselves: "window-ready", "window-answer").
inline constexpr char page_source[] = "page";

}  // namespace sim_records
