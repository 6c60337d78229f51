/*
 * Prepares a sandbox folder for each end-to-end test, runs programs against it and answers
 * questions about the records they leave. Set-up fixes the root path that the other fixture
 * methods build on, so it comes first; laying out the sandbox and storing settings then come
 * before the session that is to see them. Running a session turns its transcript file into JSON
 * records, and the session's query methods search those without changing them.
 */
#include "tests/e2e/e2e_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "settings/plugin_settings.h"
#include "tests/support/fresh_settings.h"

namespace e2e {

namespace fs = std::filesystem;

std::string plugin_path() { return PLUGIN_PATH; }
std::string simulator_path() { return SIMULATOR_PATH; }
std::string source_dir() { return SOURCE_DIR; }
std::string build_dir() { return BUILD_DIR; }

std::vector<Json> Session::calls(const std::string& name) const {
    return test_records::having(transcript, field::call, name);
}

std::vector<Json> Session::observed(const std::string& what) const {
    return test_records::having(transcript, field::observed, what);
}

std::vector<std::string> Session::call_names() const { return test_records::call_names(transcript); }

// The pointer leads into this session's own transcript, so it holds only while the session lives
// and its transcript is unchanged. It is null when no record carries an entry.
const Json* Session::entry() const {
    for (const Json& record : transcript) {
        if (record.contains(field::entry)) return &record;
    }
    return nullptr;
}

std::string Session::exported_path() const {
    const std::vector<Json> exports = calls(host_call::TzApiRenderExport3DObject);
    if (exports.empty()) return "";
    // The options are JSON text stored inside a JSON record, so they are parsed a second time.
    // With exceptions turned off, bad or missing text gives a value that is not an object, and the
    // answer is an empty string.
    const Json options = Json::parse(exports.back().value(field::options, ""), nullptr, false);
    if (!options.is_object() || !options.contains("path") || !options["path"].is_string()) return "";
    return options["path"];
}

void SandboxTest::SetUp() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have slashes in both names, which would make nested folders.
    // HostVersions/GateE2eTest with a test ending in /Refused_9_0 becomes one folder,
    // HostVersions_GateE2eTest and so on, ending in _Refused_9_0.
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& character : name) {
        if (character == '/') character = '_';
    }
    root = build_dir() + "/tests/e2e/sandboxes/" + name;
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root);
}

void SandboxTest::lay_out(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {source_dir() + "/devkit/make-sandbox", root};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--build", build_dir()});
    const std::string output = root + "/make-sandbox.txt";
    ASSERT_EQ(run_program(command, output), 0) << read_file(output);
}

std::string SandboxTest::renderer_settings_with_textures_default(const std::string& folder) {
    const std::string path = root + "/VT9Settings.xml";
    write_file(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><folders><textures_default>" + folder +
                         "</textures_default></folders></settings>\n");
    return path;
}

void SandboxTest::store_settings(const std::string& include_avatar, const std::string& textures_folder) {
    // The settings object of this program, pointed at the sandbox's home,
    // writes the file where the plug-in inside the sandbox reads it.
    const char* previous_home = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_home = previous_home ? previous_home : "";
    setenv("HOME", (root + "/home").c_str(), 1);
    const PluginSettings settings = fresh_plugin_settings();
    settings.save_values(include_avatar, textures_folder);
    if (previous_home) {
        setenv("HOME", saved_home.c_str(), 1);
    } else {
        // A HOME that was not set is removed again, since an empty value is not the same as none
        // for later code in this process.
        unsetenv("HOME");
    }
    ASSERT_TRUE(file_exists(settings.preferences_path()));
}

Session SandboxTest::simulate(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& extra_environment) {
    const std::string transcript_path = root + "/transcript.jsonl";
    const std::string account_path = root + "/account.txt";
    std::error_code error;
    // A test may run several sessions in one sandbox. Removing the old transcript keeps a session
    // that writes none from being credited with the records of the one before.
    fs::remove(transcript_path, error);
    std::vector<std::string> command = {source_dir() + "/devkit/sandbox-run",
                                        root,
                                        "--",
                                        simulator_path(),
                                        "--plugin",
                                        plugin,
                                        "--transcript",
                                        transcript_path};
    command.insert(command.end(), arguments.begin(), arguments.end());

    Session session;
    // The status is stored and not asserted here, so each test decides what it expects and can
    // print the account when it differs.
    session.exit_status = run_program(command, account_path, extra_environment);
    session.account = read_file(account_path);
    session.transcript = test_records::transcript_records(read_file(transcript_path), true);
    return session;
}

}  // namespace e2e
