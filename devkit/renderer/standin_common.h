// Pieces shared by the renderer stand-in's executable and its live library:
// where a bundle keeps its behaviour and where a running stand-in publishes
// its scene, both derived from the bundle's own location so that the same
// files work inside the sandbox (installation root "/") and under a test's
// root folder.
#pragma once

#include <cstdint>
#include <string>

namespace vantaro_standin {

// One line in the bundle's program folder naming the bundle's behaviour,
// "MODE" or "MODE:ARGUMENTS". A missing file means "confirm".
constexpr const char* BEHAVIOUR_FILE_NAME = "standin-behaviour";

// Milliseconds a started stand-in keeps running at most (default a minute).
constexpr const char* LIFETIME_VARIABLE = "VANTARO_STANDIN_LIFETIME_MS";
constexpr long long DEFAULT_LIFETIME_MS = 60 * 1000;

struct Behaviour {
    std::string mode;      // "confirm", "never", "scene-file", ...
    std::string argument;  // the text after the first ':', empty when none
};

// "MODE[:ARGUMENTS]", surrounding white space ignored; empty text is "confirm".
Behaviour parse_behaviour(const std::string& text);
Behaviour read_behaviour(const std::string& program_folder);

// The folder part of a path, ending in "/" ("" for a bare name).
std::string folder_of(const std::string& path);

// Everything in front of the last "/Applications/" of a program folder: ""
// for "/Applications/Vantaro9.app/Contents/MacOS/", "/tmp/r" for
// "/tmp/r/Applications/...". A folder outside any "Applications" folder is
// its own root (without the trailing "/").
std::string installation_root_of(const std::string& program_folder);

// "<root>/Library/Caches/VantaroStandIn/scenes/" and the scene of one
// renderer process in it, "<pid>.xml".
std::string scene_folder(const std::string& installation_root);
std::string scene_path(const std::string& installation_root, std::int64_t process_id);

// What a running stand-in inherited from its starter, beside its scene:
// "<pid>.descriptors.json", {"process":PID,"descriptors":[{"fd":N,"target":TEXT},...]}
// with each descriptor open when it started and what it points to.
std::string descriptors_path(const std::string& installation_root, std::int64_t process_id);

// The signal state a running stand-in started with, beside its scene:
// "<pid>.signals.json", {"process":PID,"blocked":[NAME,...],"ignored":[NAME,...]}
// with the signals blocked in its mask and those set to be ignored.
std::string signals_path(const std::string& installation_root, std::int64_t process_id);

// A signal's name without "SIG" ("TERM", "RTMIN+2"); the number as text for
// one without a name.
std::string signal_name(int signal_number);
// The number of a signal named with or without "SIG" ("TERM", "SIGTERM"),
// or given as a number; 0 for none.
int signal_number(const std::string& name);

bool read_whole_file(const std::string& path, std::string& contents);

}  // namespace vantaro_standin
