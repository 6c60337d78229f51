// The sandbox layouts a test runs in and simulator sessions inside them,
// with their transcripts.
#pragma once

#include <string>
#include <vector>

#include "devkit/validate/validate_context.h"
#include "devkit/validate/validate_processes.h"

namespace validate {

// One sandbox: a renderer installation made by make-sandbox, a home folder,
// a textures folder the renderer's own settings name, and a copy of the
// plug-in (so that it is reachable inside wherever it lay).
class Sandbox {
public:
    // make-sandbox ROOT ARGUMENTS...; with_renderer_settings: every version
    // asked for gets a VT9Settings.xml naming ROOT/Documents.
    Sandbox(const TestContext& context, const std::string& name, const std::vector<std::string>& arguments,
            bool with_renderer_settings = true);

    const std::string& root() const { return root_; }
    const std::string& plugin() const { return plugin_; }
    // What the plug-in derives from that file: ROOT/Documents/Tessiva.
    std::string textures_default() const { return root_ + "/Documents/Tessiva"; }
    std::string home() const { return root_ + "/home"; }
    // Runs COMMAND inside sandbox-run ROOT; the limit is scaled.
    ProgramRun run(const std::vector<std::string>& command, const std::string& output_name,
                   double time_limit_seconds) const;

private:
    std::string root_;
    std::string plugin_;
    double timeout_scale_;
};

// One simulator session on the sandbox's plug-in copy.
struct Session {
    ProgramRun run;
    std::vector<Json> transcript;
    std::string label;  // names the session in failures

    std::vector<Json> records(const std::string& key, const std::string& value) const;
    // Calls the host carried out (a refused call is an "observed" record).
    std::vector<Json> calls(const std::string& name) const;
    std::vector<Json> observed(const std::string& what) const { return records("observed", what); }
    // Texts of the message boxes shown, in order.
    std::vector<std::string> message_boxes() const;
    const Json* entry() const;
    // The labels of the menu commands registered, in order.
    std::vector<std::string> menu_labels() const;
};

// What a "host_ended" record of the simulator says, for people: "the
// plug-in ended the host: it called exit(0) in the menu command \"Count\"".
std::string ending_text(const Json& ending);

// tessiva-sim --plugin <copy> --transcript ... OPTIONS_AND_ACTIONS inside the
// sandbox. A simulator that died ends the test as crashed.
// environment: "NAME=value" entries the simulator gets besides its own.
Session simulate(TestContext& context, const Sandbox& sandbox, const std::string& label,
                 const std::vector<std::string>& arguments, double time_limit_seconds = 120,
                 const std::vector<std::string>& environment = {});

// What the C library said before it ended the process ("free(): invalid
// pointer", "*** stack smashing detected ***"), from a program's output.
std::vector<std::string> c_library_messages(const std::string& output);

}  // namespace validate
