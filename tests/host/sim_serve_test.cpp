// --serve-window: the page with the injected bridge, and the bridge's
// endpoints driven by an HTTP client the way the page's script drives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <httplib.h>

#include "sim_test_support.h"

namespace sim_test {
namespace {

const char* const page = "<!DOCTYPE html>\n<html><HEAD><title>t</title></HEAD>\n<body><p>form</p>\n"
                         "<script>/* page */</script></BODY></html>\n";
const char* const bridge_element = "<script src=\"/tessiva-bridge.js\"></script>";

// Port of the "window: http://127.0.0.1:PORT/settings.html" line; 0 when
// the simulator printed none.
int window_port(RunningSimulator& simulator) {
    const std::string line = simulator.line_starting_with("window: ");
    const std::string before = "window: http://127.0.0.1:";
    const std::string after = "/settings.html";
    if (line.size() <= before.size() + after.size() || line.compare(0, before.size(), before) != 0 ||
        line.compare(line.size() - after.size(), after.size(), after) != 0) {
        return 0;
    }
    const std::string port = line.substr(before.size(), line.size() - before.size() - after.size());
    if (port.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoi(port);
}

httplib::Client client_for(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    return client;
}

// The next text of the window; the status when it is not 200.
std::string next_text(httplib::Client& client) {
    const auto response = client.Get("/bridge/next");
    if (!response) return "(no response)";
    if (response->status != 200) return "status " + std::to_string(response->status);
    return response->body;
}

struct InjectionCase {
    const char* name;
    bool bridge_first;
    std::string page;
    std::string expected_page;
};

class ServedPage : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(ServedPage, CarriesTheBridgeWhereAsked) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", GetParam().page);
    std::vector<std::string> arguments{"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                                       "menu", "Window"};
    if (GetParam().bridge_first) arguments.push_back("--bridge-first");
    RunningSimulator simulator(folder, arguments);
    const int port = window_port(simulator);
    ASSERT_GT(port, 0) << simulator.output();
    auto client = client_for(port);

    const auto served = client.Get("/settings.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, GetParam().expected_page);
    const auto script = client.Get("/tessiva-bridge.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    for (const char* part : {"window.tessivaHost", "\"tessiva-message\"", "\"tessiva-host-ready\"", "/bridge/send",
                             "/bridge/ready", "/bridge/next"}) {
        EXPECT_NE(script->body.find(part), std::string::npos) << part;
    }
    const auto missing = client.Get("/other.html");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    ASSERT_TRUE(client.Post("/bridge/send", "", "text/plain"));
    EXPECT_EQ(simulator.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServedPage,
    ::testing::Values(
        InjectionCase{"after_the_pages_script", false, page,
                      std::string("<!DOCTYPE html>\n<html><HEAD><title>t</title></HEAD>\n<body><p>form</p>\n"
                                  "<script>/* page */</script>") + bridge_element + "</BODY></html>\n"},
        InjectionCase{"first_in_head", true, page,
                      std::string("<!DOCTYPE html>\n<html><HEAD>") + bridge_element +
                          "<title>t</title></HEAD>\n<body><p>form</p>\n<script>/* page */</script></BODY></html>\n"},
        // Only the last </body> counts, and a <header> is no <head>.
        InjectionCase{"last_body_end", false, "<body><pre>&lt;/body&gt; </body></pre></body>",
                      std::string("<body><pre>&lt;/body&gt; </body></pre>") + bridge_element + "</body>"},
        InjectionCase{"head_with_attributes", true, "<header></header><head lang=\"en\"><title>t</title></head>",
                      std::string("<header></header><head lang=\"en\">") + bridge_element + "<title>t</title></head>"},
        InjectionCase{"no_body_end", false, "<p>form</p>", std::string("<p>form</p>") + bridge_element},
        InjectionCase{"no_head", true, "<p>form</p>", std::string(bridge_element) + "<p>form</p>"}),
    [](const ::testing::TestParamInfo<InjectionCase>& param_info) { return std::string(param_info.param.name); });

TEST(Bridge, RelaysBothWaysUntilThePluginClosesTheWindowAndThenGoesOn) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", page);
    const std::string transcript = folder / "transcript.jsonl";
    RunningSimulator simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                                        "--bridge-poll-seconds", "0.5", "menu", "Job", "menu", "Window", "menu", "Ask",
                                        // keeps the session, and so the server, going after the close
                                        "menu", "Slow job", "wait-jobs", "30"});
    const int port = window_port(simulator);
    ASSERT_GT(port, 0) << simulator.output();
    // The transcript is written line by line, not at the end.
    EXPECT_TRUE(transcript_gets(transcript, {{"call", "TzApiWndHTMLCreateUrl"}}));
    auto client = client_for(port);

    EXPECT_EQ(next_text(client), "status 204");  // nothing within the poll time

    const auto ready = client.Post("/bridge/ready", "", "text/plain");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(next_text(client), "values:Shirt");

    ASSERT_TRUE(client.Post("/bridge/send", "h\xc3\xa9llo: a:b", "text/plain"));
    EXPECT_EQ(next_text(client), "got:h\xc3\xa9llo: a:b");

    // While serving, the main loop also delivers the job's request.
    EXPECT_TRUE(transcript_gets(transcript, {{"run", "update_session"}, {"main_thread", true}}));

    // A poll that waits while the plug-in closes the window ends with 410.
    auto waiting = std::async(std::launch::async, [port] {
        auto poller = client_for(port);
        return next_text(poller);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client.Post("/bridge/send", "", "text/plain"));
    EXPECT_EQ(waiting.get(), "status 410");
    EXPECT_EQ(next_text(client), "status 410");
    const auto late = client.Post("/bridge/send", "too late", "text/plain");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 410);

    EXPECT_EQ(simulator.wait(), 0);
    const auto records = read_transcript(transcript);
    const int raised = position_of(records, {{"run", "window_event"}, {"event_kind", 4}, {"main_thread", true}});
    const int answered =
        position_of(records, {{"run", "window_event"}, {"event_kind", 2}, {"data", "h\xc3\xa9llo: a:b"}, {"result", 7}});
    const int closed = position_of(records, {{"call", "TzApiWndHTMLClose"}, {"result", 0}});
    ASSERT_GE(raised, 0);
    EXPECT_GT(answered, raised);
    EXPECT_GT(closed, answered);
    EXPECT_EQ(records[static_cast<std::size_t>(closed)]["main_thread"], true);
    EXPECT_GT(position_of(records, {{"run", "menu"}, {"label", "Ask"}}), closed);
    EXPECT_EQ(position_of(records, {{"data", "too late"}}), -1);
}

TEST(Bridge, ThePagesComeFromThePluginsFolderByDefault) {
    TempFolder folder;
    const std::string plugin = folder / "libfixture_copy.so";
    std::filesystem::copy_file(fixture_plugin, plugin);
    write_file(folder / "settings.html", "<body>beside the plug-in</body>");
    RunningSimulator simulator(folder, {"--plugin", plugin, "--serve-window", "menu", "Window"});
    const int port = window_port(simulator);
    ASSERT_GT(port, 0) << simulator.output();
    auto client = client_for(port);
    const auto served = client.Get("/settings.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, std::string("<body>beside the plug-in") + bridge_element + "</body>");
    ASSERT_TRUE(client.Post("/bridge/send", "", "text/plain"));
    EXPECT_EQ(simulator.wait(), 0);
}

TEST(Bridge, GivesUpServingAWindowThatStaysOpen) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", page);
    const SimResult result = run_simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages",
                                                    folder / "pages", "--serve-seconds", "0.5", "menu", "Window", "menu", "Ask"});
    EXPECT_EQ(result.status, 3) << result.err;
    const int gave_up = position_of(result.transcript, {{"observed", "serve_gave_up"}});
    ASSERT_GE(gave_up, 0);
    EXPECT_GT(position_of(result.transcript, {{"run", "menu"}, {"label", "Ask"}}), gave_up);
}

}  // namespace
}  // namespace sim_test
