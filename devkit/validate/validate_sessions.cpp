/*
 * Builds a throwaway folder tree for a test, runs programs confined to it, and turns what the
 * simulator wrote there into records a test can query. A Sandbox must be constructed first,
 * because simulate() takes its root, its plug-in copy and its run(). simulate() reads the
 * transcript back line by line into a Session, whose query methods all filter that one list. If
 * the simulator died by a signal, the same records and the captured output are condensed into the
 * reason thrown as Crashed.
 */
#include "devkit/validate/validate_sessions.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "devkit/validate/validate_devkit.h"

namespace validate {

namespace fs = std::filesystem;

// The scale is kept as what one second becomes under the context, so run() can multiply its own
// limits by it later.
Sandbox::Sandbox(const TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
                 bool with_renderer_settings)
    : timeout_scale_(context.seconds(1)) {
    root_ = context.folder() + "/" + name;
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing; the create_directories calls
    // below do throw on failure.
    fs::remove_all(root_, error);
    fs::create_directories(root_ + "/plugin");
    fs::create_directories(root_ + "/Documents");

    std::vector<std::string> command = {devkit().make_sandbox, root_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (with_renderer_settings) {
        // Written before make-sandbox runs, since its path is handed over as an argument.
        const std::string settings = root_ + "/VT9Settings.xml";
        write_whole(settings, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><folders><textures_default>" +
                                  root_ + "/Documents</textures_default></folders></settings>\n");
        command.insert(command.end(), {"--renderer-settings", settings});
    }
    command.insert(command.end(), {"--standins", devkit().standins});
    const ProgramRun made = run_program(command, root_ + "/make-sandbox.txt", context.seconds(120));
    if (made.exit_status != 0) {
        throw std::runtime_error("make-sandbox failed for " + name + ": " + made.output);
    }
    // The copy keeps the plug-in's own file name, and overwriting covers a file already present at
    // that path.
    plugin_ = root_ + "/plugin/" + fs::path(context.plugin()).filename().string();
    fs::copy_file(context.plugin(), plugin_, fs::copy_options::overwrite_existing);
}

// Everything after "--" is the command to run inside. With a scale of 2, a limit of 120 seconds
// becomes 240.
ProgramRun Sandbox::run(const std::vector<std::string>& command, const std::string& output_name,
                        double time_limit_seconds) const {
    std::vector<std::string> arguments = {devkit().sandbox_run, root_, "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return run_program(arguments, root_ + "/" + output_name, time_limit_seconds * timeout_scale_, true, timeout_scale_);
}

// Matches come back as copies in transcript order. The contains() test must come first, because
// indexing a const Json with a missing key is undefined; a value that is not a string never
// matches.
std::vector<Json> Session::records(const std::string& key, const std::string& value) const {
    std::vector<Json> found;
    for (const Json& record : transcript) {
        if (record.contains(key) && record[key].is_string() && record[key] == value) found.push_back(record);
    }
    return found;
}

std::vector<Json> Session::calls(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& record : records("call", name)) {
        if (!record.contains("observed")) found.push_back(record);
    }
    return found;
}

// A record without a text still yields an empty string, so the result has one entry per call.
std::vector<std::string> Session::message_boxes() const {
    std::vector<std::string> texts;
    for (const Json& record : calls("TzApiWndMessageBox")) texts.push_back(record.value("text", ""));
    return texts;
}

std::vector<std::string> Session::menu_labels() const {
    std::vector<std::string> labels;
    for (const Json& call : calls("TzApiMenuFunctionAdd")) labels.push_back(call.value("label", ""));
    return labels;
}

// Points into transcript, so it is valid only while this session lives and its transcript is
// unchanged; null when no record has an "entry" key.
const Json* Session::entry() const {
    for (const Json& record : transcript) {
        if (record.contains("entry")) return &record;
    }
    return nullptr;
}

std::string ending_text(const Json& ending) {
    const std::string where = ending.value("where", std::string("?"));
    // rfind from position 0 is a prefix test: "a thread it started" gives " on a thread it
    // started", while "the menu command" gives " in the menu command".
    const std::string in = where.rfind("a thread", 0) == 0 ? " on " + where : " in " + where;
    if (ending.value("how", "") == "exit") {
        // dump() prints the number as JSON, so a status of 3 reads "exit(3)" and an absent one
        // "exit(null)".
        return "the plug-in ended the host: it called " + ending.value("call", std::string("exit")) + "(" +
               ending.value("exit_status", Json()).dump() + ")" + in;
    }
    std::string text = "the plug-in ended the host with " + ending.value("signal", std::string("a signal")) + in;
    // "what" takes precedence: a record that has both keys shows no address.
    if (ending.contains("what")) {
        text += ": " + ending.value("what", std::string()) + " (TzApiStringRelease)";
    } else if (ending.contains("address")) {
        text += " (address " + ending.value("address", std::string()) + ")";
    }
    return text;
}

// Each output line gives at most one message, cut to start at the first marker in list order that
// it contains: "host: free(): invalid pointer" becomes "free(): invalid pointer".
std::vector<std::string> c_library_messages(const std::string& output) {
    static const char* const markers[] = {"malloc(): ",
                                          "free(): ",
                                          "realloc(): ",
                                          "double free or corruption",
                                          "corrupted size vs. prev_size",
                                          "corrupted double-linked list",
                                          "malloc_consolidate(): ",
                                          "munmap_chunk(): ",
                                          "*** stack smashing detected ***",
                                          "*** buffer overflow detected ***",
                                          "Fatal glibc error"};
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const char* marker : markers) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            found.push_back(line.substr(at));
            break;
        }
    }
    return found;
}

Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds,
                 const std::vector<std::string>& environment) {
    // Counts across all sandboxes in this process, so sessions sharing a sandbox don't overwrite
    // each other's transcript and output.
    static int sessions = 0;
    const std::string name = "session-" + std::to_string(++sessions);
    const std::string transcript_path = sandbox.root() + "/" + name + ".jsonl";
    std::vector<std::string> command;
    if (!environment.empty()) {
        // env sets the variables and then starts the simulator, so the entries must precede its
        // path.
        command.push_back("/usr/bin/env");
        command.insert(command.end(), environment.begin(), environment.end());
    }
    command.insert(command.end(), {devkit().simulator, "--plugin", sandbox.plugin(), "--transcript", transcript_path});
    command.insert(command.end(), arguments.begin(), arguments.end());

    Session session;
    session.label = label;
    session.run = sandbox.run(command, name + ".txt", time_limit_seconds);
    std::istringstream lines(read_whole(transcript_path));
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, an unparsable line, such as one cut short when the simulator
        // died, is dropped and the records before it are kept.
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_discarded()) session.transcript.push_back(record);
    }
    // Only death by a signal throws; a non-zero exit status is left in session.run for the caller
    // to judge.
    if (session.run.signal != 0) {
        // What led to the crash may have been named before it.
        for (const Json& left : session.observed("left_behind")) {
            context.fail("the unload left something behind: " + left.value("what", std::string("?")) + " (" + label +
                         ")");
        }
        const std::vector<Json> endings = session.observed("host_ended");
        // The transcript's own account is preferred; the general wording serves when no
        // "host_ended" record was written.
        std::string what = endings.empty() ? "the host (tessiva-sim) died" : ending_text(endings.front());
        const std::vector<std::string> said = c_library_messages(session.run.output);
        if (!said.empty()) what += ": the C library said " + json_quoted(said.front());
        throw Crashed{session.run.signal, what + " (" + label + ")", session.run.last_lines()};
    }
    // Reached only by sessions that did not crash; the count starts from 0 when the key is absent.
    context.details["sessions"] = context.details.value("sessions", 0) + 1;
    return session;
}

}  // namespace validate
