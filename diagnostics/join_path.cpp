/*
 * Plain concatenation, so an empty folder yields "/" followed by the name.
 */
#include "diagnostics/join_path.h"

std::string join_path(const std::string& folder, const std::string& name) { return folder + "/" + name; }
