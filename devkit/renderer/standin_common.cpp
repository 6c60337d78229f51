#include "devkit/renderer/standin_common.h"

#include <fstream>
#include <sstream>

namespace vantaro_standin {

namespace {

std::string trimmed(const std::string& text) {
    const char* const space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

Behaviour parse_behaviour(const std::string& text) {
    const std::string line = trimmed(text);
    if (line.empty()) return {"confirm", ""};
    const auto colon = line.find(':');
    if (colon == std::string::npos) return {line, ""};
    return {line.substr(0, colon), line.substr(colon + 1)};
}

Behaviour read_behaviour(const std::string& program_folder) {
    std::string text;
    if (!read_whole_file(program_folder + BEHAVIOUR_FILE_NAME, text)) return {"confirm", ""};
    return parse_behaviour(text);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string installation_root_of(const std::string& program_folder) {
    const std::string marker = "/Applications/";
    const auto found = program_folder.rfind(marker);
    if (found != std::string::npos) return program_folder.substr(0, found);
    std::string own = program_folder;
    while (!own.empty() && own.back() == '/') own.pop_back();
    return own;
}

std::string scene_folder(const std::string& installation_root) {
    return installation_root + "/Library/Caches/VantaroStandIn/scenes/";
}

std::string scene_path(const std::string& installation_root, std::int64_t process_id) {
    return scene_folder(installation_root) + std::to_string(process_id) + ".xml";
}

std::string descriptors_path(const std::string& installation_root, std::int64_t process_id) {
    return scene_folder(installation_root) + std::to_string(process_id) + ".descriptors.json";
}

bool read_whole_file(const std::string& path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad()) return false;
    contents = buffer.str();
    return true;
}

}  // namespace vantaro_standin
