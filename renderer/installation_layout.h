// Where an installed renderer lives: one application bundle per major
// version in /Applications, plain or "_floating", and a per-version support
// folder in /Library/Application Support. Nothing is cached; every call
// probes the file system.
#pragma once

#include <string>

// The two program-folder templates ("%d" is the major version), plain first.
// Both end in "/".
extern const char* const vantaro_program_folder_templates[2];
// The bundle variants, each the index of its template.
enum class BundleVariant : int { PLAIN = 0, FLOATING = 1 };

// Program folder of the given bundle variant and version, for example
// "/Applications/Vantaro11_floating.app/Contents/MacOS/".
std::string vantaro_program_folder(BundleVariant variant, int version);

// Newest installed version in lower..upper (both included): any plain bundle
// wins over every floating one. -1 when none.
int newest_vantaro_version(int lower, int upper);

// "/Library/Application Support/Vantaro<v>/" for the newest version in 5..20
// (v is -1 when none is installed). Never empty; not checked for existence.
std::string vantaro_support_folder();

// The one directory test: stat succeeds (links followed) and the file type
// is a directory.
bool is_existing_directory(const std::string& path);

// The installation's own looser test, kept as the bundle searches have always
// made it: stat succeeds and the S_IFDIR bit of the mode is set. That bit is
// also part of the block-device and socket types, so a bundle folder that is
// one of those counts as installed too.
bool is_directory(const std::string& path);

// Every absolute path of the installed layout above is placed under this
// prefix. It is empty in the shipped plug-in; only the logic library's own
// tests set it, to run the searches against a folder of their own. It is not
// exported from the plug-in and never read from the environment.
void set_filesystem_root_prefix(const std::string& prefix);
