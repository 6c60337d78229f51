// The one way the plug-in joins a folder and a name.
#pragma once

#include <string>

// Folder, one "/", name; the "/" is added even when the folder ends in one,
// as every installed path the plug-in builds has always been joined.
std::string join_path(const std::string& folder, const std::string& name);
