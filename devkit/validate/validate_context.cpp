/*
 * Holds a test's settings, its random generator and its list of failures, and gives small helpers
 * for files and message texts. A failed check only appends its reason and hands the verdict back,
 * so the test body runs on and decides itself whether to return early. The generator is seeded
 * once from the run's seed, so the same draws in the same order repeat a run.
 */
#include "devkit/validate/validate_context.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace validate {

namespace fs = std::filesystem;

TestContext::TestContext(std::string plugin, RunSettings settings, std::uint64_t seed, std::string folder)
    : plugin_(std::move(plugin)), settings_(settings), seed_(seed), folder_(std::move(folder)), random_(seed) {}

int TestContext::random_between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

void TestContext::fail(const std::string& reason) { failures_.push_back(reason); }

bool TestContext::check(bool ok, const std::string& reason) {
    if (!ok) fail(reason);
    return ok;
}

std::string read_whole(const std::string& path) {
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

bool is_folder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

std::string json_quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace validate
