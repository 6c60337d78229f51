// The transcript's names are its format: the validator, the browser tests and
// people read them as text, while the simulator and these tests use the
// names of devkit/host/sim_records.h. A value changed there would pass every
// other test here; this table holds each one to the text it must keep.
#include <string>

#include <gtest/gtest.h>

#include "devkit/host/sim_records.h"

namespace {

using namespace sim_records;

// Pairs one constant of sim_records.h with the text it must hold. The members are bare pointers,
// so a row copies no text, and they are filled by position: if value and expected were swapped in
// a row, it would still compile and still compare equal, but a failure would then report the two
// sides the wrong way round.
struct RecordName {
    // The constant's qualified C++ spelling, streamed into the failure message and not compared.
    // The text alone would not point to the row at fault: field::page and page_source both hold
    // "page".
    const char* name;
    // Taken from the header, so it follows each edit made there. A constant that is renamed or
    // removed breaks the build of this table; one whose text is changed still compiles and is
    // caught when the test runs.
    const char* value;
    // Spelled out as a literal on purpose. If field::pid became "process" in the header, this side
    // would still say "pid" and the row would fail. Putting the constant itself here would compare
    // it with itself, and the row could no longer fail.
    const char* expected;
};

// Starts no simulator and reads no transcript, so a failure here points straight at the header or
// at this table. Only the listed names are held to their text: a constant added to the header goes
// unchecked until it gets a row, and a deliberate change of the format has to be made in both
// places.
TEST(TranscriptNames, KeepTheirText) {
    // Rows are grouped by namespace. The tests that read transcripts use the field names as keys
    // and names such as those of run, observed and host_call as the values under them, for example
    // field::run with run::window_event. The array takes its size from the list, so a row can be
    // added without adjusting a count, and the order of rows has no effect on the result.
    const RecordName names[] = {
        {"field::call", field::call, "call"},
        {"field::entry", field::entry, "entry"},
        {"field::run", field::run, "run"},
        {"field::observed", field::observed, "observed"},
        {"field::main_thread", field::main_thread, "main_thread"},
        {"field::result", field::result, "result"},
        {"field::handle", field::handle, "handle"},
        {"field::identifier", field::identifier, "identifier"},
        {"field::name", field::name, "name"},
        {"field::label", field::label, "label"},
        {"field::callback", field::callback, "callback"},
        {"field::callback_id", field::callback_id, "callback_id"},
        {"field::garment_id", field::garment_id, "garment_id"},
        {"field::options", field::options, "options"},
        {"field::data", field::data, "data"},
        {"field::text", field::text, "text"},
        {"field::style", field::style, "style"},
        {"field::answer", field::answer, "answer"},
        {"field::page", field::page, "page"},
        {"field::title", field::title, "title"},
        {"field::size", field::size, "size"},
        {"field::minimum_size", field::minimum_size, "minimum_size"},
        {"field::window_id", field::window_id, "window_id"},
        {"field::event_kind", field::event_kind, "event_kind"},
        {"field::exception", field::exception, "exception"},
        {"field::pid", field::pid, "pid"},
        {"field::command_line", field::command_line, "command_line"},
        {"field::file", field::file, "file"},
        {"field::file_exists", field::file_exists, "file_exists"},
        {"field::exit_status", field::exit_status, "exit_status"},
        {"field::signal", field::signal, "signal"},
        {"field::count", field::count, "count"},
        {"field::descriptors", field::descriptors, "descriptors"},
        {"field::fd", field::fd, "fd"},
        {"field::target", field::target, "target"},
        {"field::blocked", field::blocked, "blocked"},
        {"field::ignored", field::ignored, "ignored"},
        {"field::still_mapped", field::still_mapped, "still_mapped"},
        {"field::windows_closed", field::windows_closed, "windows_closed"},
        {"field::jobs_running", field::jobs_running, "jobs_running"},
        {"field::error", field::error, "error"},
        {"field::path", field::path, "path"},
        {"field::exists", field::exists, "exists"},
        {"field::line", field::line, "line"},
        {"field::seconds", field::seconds, "seconds"},
        {"field::registered", field::registered, "registered"},
        {"field::action", field::action, "action"},
        {"field::reason", field::reason, "reason"},
        {"field::source", field::source, "source"},
        {"host_call::TzApiStringCreate", host_call::TzApiStringCreate, "TzApiStringCreate"},
        {"host_call::TzApiStringGet", host_call::TzApiStringGet, "TzApiStringGet"},
        {"host_call::TzApiStringRelease", host_call::TzApiStringRelease, "TzApiStringRelease"},
        {"host_call::TzApiHostApplicationGet", host_call::TzApiHostApplicationGet, "TzApiHostApplicationGet"},
        {"host_call::TzApiIdentifierSet", host_call::TzApiIdentifierSet, "TzApiIdentifierSet"},
        {"host_call::TzApiPluginNameSet", host_call::TzApiPluginNameSet, "TzApiPluginNameSet"},
        {"host_call::TzApiMenuFunctionAdd", host_call::TzApiMenuFunctionAdd, "TzApiMenuFunctionAdd"},
        {"host_call::TzApiMenuFunctionReloadAdd", host_call::TzApiMenuFunctionReloadAdd, "TzApiMenuFunctionReloadAdd"},
        {"host_call::TzApiGarmentNameGet", host_call::TzApiGarmentNameGet, "TzApiGarmentNameGet"},
        {"host_call::TzApiRenderExport3DObject", host_call::TzApiRenderExport3DObject, "TzApiRenderExport3DObject"},
        {"host_call::TzApiUpdateSessionFunctionSet_v2", host_call::TzApiUpdateSessionFunctionSet_v2,
         "TzApiUpdateSessionFunctionSet_v2"},
        {"host_call::TzApiUpdateSessionFunctionRequest_v2", host_call::TzApiUpdateSessionFunctionRequest_v2,
         "TzApiUpdateSessionFunctionRequest_v2"},
        {"host_call::TzApiWndMessageBox", host_call::TzApiWndMessageBox, "TzApiWndMessageBox"},
        {"host_call::TzApiWndHTMLCreateUrl", host_call::TzApiWndHTMLCreateUrl, "TzApiWndHTMLCreateUrl"},
        {"host_call::TzApiWndHTMLEventRegister", host_call::TzApiWndHTMLEventRegister, "TzApiWndHTMLEventRegister"},
        {"host_call::TzApiWndHTMLMessageSend", host_call::TzApiWndHTMLMessageSend, "TzApiWndHTMLMessageSend"},
        {"host_call::TzApiWndHTMLClose", host_call::TzApiWndHTMLClose, "TzApiWndHTMLClose"},
        {"entry::TzApiPluginInit", entry::TzApiPluginInit, "TzApiPluginInit"},
        {"run::menu", run::menu, "menu"},
        {"run::update_session", run::update_session, "update_session"},
        {"run::window_event", run::window_event, "window_event"},
        {"observed::renderer_started", observed::renderer_started, "renderer_started"},
        {"observed::renderer_descriptors", observed::renderer_descriptors, "renderer_descriptors"},
        {"observed::renderer_signals", observed::renderer_signals, "renderer_signals"},
        {"observed::renderer_exited", observed::renderer_exited, "renderer_exited"},
        {"observed::zombie", observed::zombie, "zombie"},
        {"observed::export_file", observed::export_file, "export_file"},
        {"observed::log_line", observed::log_line, "log_line"},
        {"observed::jobs_ended", observed::jobs_ended, "jobs_ended"},
        {"observed::wait_gave_up", observed::wait_gave_up, "wait_gave_up"},
        {"observed::serve_gave_up", observed::serve_gave_up, "serve_gave_up"},
        {"observed::garment_changed", observed::garment_changed, "garment_changed"},
        {"observed::menu_not_found", observed::menu_not_found, "menu_not_found"},
        {"observed::no_window", observed::no_window, "no_window"},
        {"observed::no_update_session_callback", observed::no_update_session_callback, "no_update_session_callback"},
        {"observed::page_event_dropped", observed::page_event_dropped, "page_event_dropped"},
        {"observed::unloaded", observed::unloaded, "unloaded"},
        {"observed::quit", observed::quit, "quit"},
        {"page_source", page_source, "page"},
    };
    // The std::string on the left makes this a comparison of characters. Two const char* operands
    // would be compared by address, and equal literals from different places need not share one.
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so a single run names each
    // constant that has changed.
    for (const auto& name : names) EXPECT_EQ(std::string(name.value), name.expected) << name.name;
}

}  // namespace
