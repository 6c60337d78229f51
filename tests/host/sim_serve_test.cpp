// --serve-window: the page with the injected bridge, the bridge's endpoints
// driven by an HTTP client the way the page's script drives them, and the
// requests that are not the window's own (another origin, another host name,
// no token), which get 403.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <ostream>
#include <utility>
#include <vector>

#include <httplib.h>

#include "shell/host_api.h"
#include "sim_test_support.h"

namespace sim_test {
namespace {

// The tags are partly in capitals, so the bridge finds its place only if the simulator matches
// them without regard to case. The word "form" matters as well: the refusal test searches its
// responses for it to notice a leaked page, so a changed text here needs the same change there.
const char* const page =
    "<!DOCTYPE html>\n<html><HEAD><title>t</title></HEAD>\n<body><p>form</p>\n"
    "<script>/* page */</script></BODY></html>\n";
// Where the simulator serves the window: "http://127.0.0.1:PORT/TOKEN/settings.html".
struct WindowAddress {
    int port = 0;      // 0 when the simulator printed no such line
    std::string base;  // "/TOKEN"
};

WindowAddress window_address(RunningSimulator& simulator) {
    const std::string line = simulator.line_starting_with("window: ");
    const std::string before = "window: http://127.0.0.1:";
    const std::string after = "/settings.html";
    // The length is tested first because the later subtraction is unsigned and would wrap on a
    // short line. It also ensures that the start and the end don't overlap and that something
    // stands between them.
    if (line.size() <= before.size() + after.size() || line.compare(0, before.size(), before) != 0 ||
        line.compare(line.size() - after.size(), after.size(), after) != 0) {
        return {};
    }
    const std::string rest = line.substr(before.size(), line.size() - before.size() - after.size());
    const auto slash = rest.find('/');
    // A slash at the front means an empty port, on which std::stoi would throw; no slash at all
    // means that there is no token.
    if (slash == 0 || slash == std::string::npos) return {};
    const std::string port = rest.substr(0, slash);
    // std::stoi stops at the first character it can't use, so "80x" would pass as 80 without this
    // check.
    if (port.find_first_not_of("0123456789") != std::string::npos) return {};
    // The base keeps its leading slash, so a path such as "/bridge/next" can be appended as it is.
    // Tests that need the bare token drop the slash with substr(1).
    return {std::stoi(port), rest.substr(slash)};
}

// Has to equal the simulator's element byte for byte, as the tests compare whole page bodies with
// it.
std::string bridge_element(const std::string& base) {
    return "<script src=\"" + base + "/tessiva-bridge.js\"></script>";
}

// The server holds a GET of /bridge/next open while it has no text, so the read timeout must be
// longer than the poll time. If it were shorter, a quiet poll would end as a missing response
// instead of a 204.
httplib::Client client_for(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    return client;
}

// The next text of the window; the status when it is not 200.
std::string next_text(httplib::Client& client, const std::string& base) {
    const auto response = client.Get((base + "/bridge/next").c_str());
    // The result is empty when the transfer itself failed, and must not be dereferenced then.
    // Returning words for this and for other statuses lets a test check text, 204 and 410 with one
    // comparison of strings.
    if (!response) return "(no response)";
    if (response->status != 200) return "status " + std::to_string(response->status);
    return response->body;
}

// The status of a POST of body to path; -1 when there was no response.
int post_status(httplib::Client& client, const std::string& path, const std::string& body) {
    const auto response = client.Post(path.c_str(), body, "text/plain");
    return response ? response->status : -1;
}

// In expected_page, BRIDGE stands for the bridge's script element.
struct InjectionCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    // True adds --bridge-first, which moves the element from before the last </body> to just after
    // the opening head tag. Where that tag is missing, the element goes to the very end or the
    // very start of the page.
    bool bridge_first;
    std::string page;
    std::string expected_page;
};

// The cases are built before a simulator runs, when the token isn't known yet, so they carry a
// mark that is filled in here. The 6 is the length of "BRIDGE"; only the first mark is replaced,
// and a text without one comes back unchanged.
std::string with_bridge(std::string expected, const std::string& base) {
    const auto at = expected.find("BRIDGE");
    if (at != std::string::npos) expected.replace(at, 6, bridge_element(base));
    return expected;
}

class ServedPage : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(ServedPage, CarriesTheBridgeWhereAsked) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", GetParam().page);
    std::vector<std::string> arguments{"--plugin",       fixture_plugin, "--serve-window", "--pages",
                                       folder / "pages", "menu",         "Window"};
    if (GetParam().bridge_first) arguments.push_back("--bridge-first");
    RunningSimulator simulator(folder, arguments);
    const WindowAddress address = window_address(simulator);
    ASSERT_GT(address.port, 0) << simulator.output();
    auto client = client_for(address.port);

    const auto served = client.Get((address.base + "/settings.html").c_str());
    // A failed transfer leaves nothing to dereference, so this has to stop the test before the
    // status and body are read.
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, with_bridge(GetParam().expected_page, address.base));
    const auto script = client.Get((address.base + "/tessiva-bridge.js").c_str());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    // The script's requests go below the token.
    const std::vector<std::string> parts{"window.tessivaHost",     "\"tessiva-message\"",
                                         "\"tessiva-host-ready\"", "var base = \"" + address.base + "\";",
                                         "fetch(base + path",      "\"/bridge/send\"",
                                         "\"/bridge/ready\"",      "fetch(base + \"/bridge/next\""};
    // Looks for fragments instead of comparing the whole script, so its wording can change while
    // the names and routes that a page depends on stay fixed.
    for (const std::string& part : parts) {
        EXPECT_NE(script->body.find(part), std::string::npos) << part;
    }
    const auto missing = client.Get((address.base + "/other.html").c_str());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // The empty message makes the fixture plug-in close its window. Without it the simulator would
    // go on serving until its time limit and end with status 3 instead of 0, as the last test
    // shows.
    ASSERT_EQ(post_status(client, address.base + "/bridge/send", ""), 200);
    EXPECT_EQ(simulator.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServedPage,
    ::testing::Values(
        InjectionCase{"after_the_pages_script", false, page,
                      std::string("<!DOCTYPE html>\n<html><HEAD><title>t</title></HEAD>\n<body><p>form</p>\n"
                                  "<script>/* page */</script>BRIDGE</BODY></html>\n")},
        InjectionCase{"first_in_head", true, page,
                      std::string("<!DOCTYPE html>\n<html><HEAD>BRIDGE<title>t</title></HEAD>\n<body><p>form</p>\n"
                                  "<script>/* page */</script></BODY></html>\n")},
        // Only the last </body> counts, and a <header> is no <head>.
        InjectionCase{"last_body_end", false, "<body><pre>&lt;/body&gt; </body></pre></body>",
                      "<body><pre>&lt;/body&gt; </body></pre>BRIDGE</body>"},
        InjectionCase{"head_with_attributes", true, "<header></header><head lang=\"en\"><title>t</title></head>",
                      "<header></header><head lang=\"en\">BRIDGE<title>t</title></head>"},
        InjectionCase{"no_body_end", false, "<p>form</p>", "<p>form</p>BRIDGE"},
        InjectionCase{"no_head", true, "<p>form</p>", "BRIDGE<p>form</p>"}),
    [](const ::testing::TestParamInfo<InjectionCase>& param_info) { return std::string(param_info.param.name); });

// Follows one window from opening to closing in a single simulator. The menu steps after "Window"
// run only once it has closed, which the transcript confirms at the end through the position of
// "Ask".
TEST(Bridge, RelaysBothWaysUntilThePluginClosesTheWindowAndThenGoesOn) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", page);
    const std::string transcript = folder / "transcript.jsonl";
    RunningSimulator simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                                        "--bridge-poll-seconds", "0.5", "menu", "Job", "menu", "Window", "menu", "Ask",
                                        // keeps the session, and so the server, going after the close
                                        "menu", "Slow job", "wait-jobs", "30"});
    const WindowAddress address = window_address(simulator);
    ASSERT_GT(address.port, 0) << simulator.output();
    const std::string& base = address.base;
    // The transcript is written line by line, not at the end.
    EXPECT_TRUE(transcript_gets(transcript, {{field::call, host_call::TzApiWndHTMLCreateUrl}}));
    auto client = client_for(address.port);

    EXPECT_EQ(next_text(client, base), "status 204");  // nothing within the poll time

    // Until this call the plug-in's values are held back, which is why the poll before it came
    // back empty.
    const auto ready = client.Post((base + "/bridge/ready").c_str(), "", "text/plain");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(next_text(client, base), "values:Shirt");

    // The bytes c3 a9 are one UTF-8 letter, and the colons and the space would show a message cut
    // at a separator. A hex escape runs on over following hex digits, so the letter after \xa9
    // must not be one of a to f.
    ASSERT_EQ(post_status(client, base + "/bridge/send", "h\xc3\xa9llo: a:b"), 200);
    EXPECT_EQ(next_text(client, base), "got:h\xc3\xa9llo: a:b");

    // While serving, the main loop also delivers the job's request.
    EXPECT_TRUE(transcript_gets(transcript, {{field::run, run::update_session}, {field::main_thread, true}}));

    // A poll that waits while the plug-in closes the window ends with 410.
    auto waiting = std::async(std::launch::async, [&address, &base] {
        auto poller = client_for(address.port);
        return next_text(poller, base);
    });
    // Gives the poll time to reach the server. If it arrives late the test still passes, because a
    // closed window also answers 410, but then the waiting case hasn't been exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(post_status(client, base + "/bridge/send", ""), 200);
    EXPECT_EQ(waiting.get(), "status 410");
    EXPECT_EQ(next_text(client, base), "status 410");
    // Gets an answer only because the slow job keeps the server running after the close; otherwise
    // there would be no response to check.
    const auto late = client.Post((base + "/bridge/send").c_str(), "too late", "text/plain");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 410);

    // The transcript is read after the process has ended, so the later steps are in it too.
    EXPECT_EQ(simulator.wait(), 0);
    const auto records = read_transcript(transcript);
    const int raised =
        position_of(records, {{field::run, run::window_event}, {field::event_kind, 4}, {field::main_thread, true}});
    const int answered = position_of(records, {{field::run, run::window_event},
                                               {field::event_kind, 2},
                                               {field::data, "h\xc3\xa9llo: a:b"},
                                               {field::result, 7}});
    const int closed = position_of(records, {{field::call, host_call::TzApiWndHTMLClose}, {field::result, 0}});
    // Positions are indexes into the transcript, and -1 means not found. Once raised is known to
    // be 0 or more, each following "greater than" proves both that its record exists and that it
    // came later.
    ASSERT_GE(raised, 0);
    EXPECT_GT(answered, raised);
    EXPECT_GT(closed, answered);
    EXPECT_EQ(records[static_cast<std::size_t>(closed)][field::main_thread], true);
    EXPECT_GT(position_of(records, {{field::run, run::menu}, {field::label, "Ask"}}), closed);
    // The 410 alone would not show that the late text was dropped; its absence from the transcript
    // does.
    EXPECT_EQ(position_of(records, {{field::data, "too late"}}), -1);
}

TEST(Bridge, ThePagesComeFromThePluginsFolderByDefault) {
    TempFolder folder;
    const std::string plugin = folder / "libfixture_copy.so";
    // Copying the fixture makes the temporary folder the plug-in's own folder, so the page can lie
    // beside it without touching the built one. No --pages is given below, which leaves that
    // folder as the place to look.
    std::filesystem::copy_file(fixture_plugin, plugin);
    write_file(folder / "settings.html", "<body>beside the plug-in</body>");
    RunningSimulator simulator(folder, {"--plugin", plugin, "--serve-window", "menu", "Window"});
    const WindowAddress address = window_address(simulator);
    ASSERT_GT(address.port, 0) << simulator.output();
    const std::string& base = address.base;
    auto client = client_for(address.port);
    const auto served = client.Get((base + "/settings.html").c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "<body>beside the plug-in" + bridge_element(base) + "</body>");
    ASSERT_EQ(post_status(client, base + "/bridge/send", ""), 200);
    EXPECT_EQ(simulator.wait(), 0);
}

// Header lines of a request; in a value, PORT stands for the server's port
// and NEXT_PORT for the one after it.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// What a browser sends with the page's own requests.
const HeaderLines own_lines{
    {"Host", "127.0.0.1:PORT"}, {"Origin", "http://127.0.0.1:PORT"}, {"Sec-Fetch-Site", "same-origin"}};

// Adds lines without replacing any, so a name given again is sent twice, with the page's own value
// first. A server that looked only at the first Origin or Host would let such a request through.
HeaderLines own_and(HeaderLines more) {
    more.insert(more.begin(), own_lines.begin(), own_lines.end());
    return more;
}

httplib::Headers headers_for(const HeaderLines& lines, int port) {
    httplib::Headers headers;
    for (const auto& [name, value] : lines) {
        std::string filled = value;
        for (const auto& [mark, number] : {std::pair<std::string, int>{"NEXT_PORT", port + 1}, {"PORT", port}}) {
            const auto at = filled.find(mark);
            if (at != std::string::npos) filled.replace(at, mark.size(), std::to_string(number));
        }
        // httplib::Headers is a multimap, so emplace keeps repeated names and their order.
        headers.emplace(name, filled);
    }
    return headers;
}

httplib::Headers own_headers(int port) { return headers_for(own_lines, port); }

// A request that is not the window's own, beside the real address.
struct Refusal {
    const char* name;
    // Derives the address to try from the real one, which is known only once the simulator runs.
    // It is a plain function pointer, so the lambdas in the list can't capture anything.
    std::string (*base)(const std::string& real_base);
    HeaderLines headers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would print the bytes of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

std::string real_base(const std::string& base) { return base; }

// Every route the server has, and one it has not.
struct Route {
    const char* method;
    const char* path;
};
// The unknown path belongs here too: it must get 403 and not the 404 that the window's own page
// would get, so a refused request can't learn which routes exist.
const Route routes[] = {{"GET", "/settings.html"}, {"GET", "/tessiva-bridge.js"}, {"POST", "/bridge/send"},
                        {"POST", "/bridge/ready"}, {"GET", "/bridge/next"},       {"OPTIONS", "/bridge/send"},
                        {"GET", "/no-such-path"}};

// A method other than POST and OPTIONS is sent as a GET, so a new kind of route needs its own
// branch. The body "forged" is not empty, so a message that got through would stand out among the
// recorded events.
httplib::Result request(httplib::Client& client, const std::string& method, const std::string& path,
                        const httplib::Headers& headers) {
    if (method == "POST") return client.Post(path.c_str(), headers, "forged", "text/plain");
    if (method == "OPTIONS") return client.Options(path.c_str(), headers);
    return client.Get(path.c_str(), headers);
}

class RefusedRequest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedRequest, Gets403OnEveryRouteAndReachesNeitherThePluginNorThePage) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", page);
    const std::string transcript = folder / "transcript.jsonl";
    RunningSimulator simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                                        "--bridge-poll-seconds", "0.5", "menu", "Window"});
    const WindowAddress address = window_address(simulator);
    ASSERT_GT(address.port, 0) << simulator.output();
    auto client = client_for(address.port);
    const std::string refused_base = GetParam().base(address.base);
    const httplib::Headers refused_headers = headers_for(GetParam().headers, address.port);

    // ASSERT_TRUE leaves only this lambda, not the test, so later steps still run after a missing
    // response. The when text tells the two rounds apart in a failure.
    const auto refuse_all = [&](const char* when) {
        for (const Route& route : routes) {
            const auto response = request(client, route.method, refused_base + route.path, refused_headers);
            ASSERT_TRUE(response) << when << " " << route.method << " " << route.path;
            EXPECT_EQ(response->status, 403) << when << " " << route.method << " " << route.path;
            EXPECT_EQ(response->body.find(address.base.substr(1)), std::string::npos) << "the token leaked";
            EXPECT_EQ(response->body.find("form"), std::string::npos) << "the page leaked";
        }
    };
    // This round includes a POST to /bridge/ready, which must not count as the page's own.
    refuse_all("before the page is ready");

    // The real page goes on: its values wait for it, untouched by a refused poll.
    const auto ready =
        client.Post((address.base + "/bridge/ready").c_str(), own_headers(address.port), "", "text/plain");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    // Waits until the plug-in has sent its values, so the refused polls of the second round meet a
    // text they could take. Had one taken it, the page's own poll below would not get
    // "values:Shirt".
    ASSERT_TRUE(transcript_gets(transcript, {{field::call, host_call::TzApiWndHTMLMessageSend}}));
    refuse_all("with the values waiting");
    const auto values = client.Get((address.base + "/bridge/next").c_str(), own_headers(address.port));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->status, 200);
    EXPECT_EQ(values->body, "values:Shirt");
    const auto closing =
        client.Post((address.base + "/bridge/send").c_str(), own_headers(address.port), "", "text/plain");
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->status, 200);
    EXPECT_EQ(simulator.wait(), 0) << simulator.output();

    const auto records = read_transcript(transcript);
    std::vector<std::pair<int, std::string>> events;
    // Gathers all window events, whatever their kind, and compares the complete list. A forged
    // ready call or message that reached the plug-in would add an entry and fail the test. Records
    // without data count as an empty string.
    for (const Json& record : having(records, field::run, run::window_event)) {
        events.emplace_back(record[field::event_kind].get<int>(), record.value(field::data, std::string()));
    }
    const std::vector<std::pair<int, std::string>> expected{{TZAPI_HTML_EVENT_PAGE_READY, ""},
                                                            {TZAPI_HTML_EVENT_PAGE_MESSAGE, ""}};
    EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequest,
    ::testing::Values(
        // Another page open in the same browser.
        Refusal{"foreign_origin", real_base, {{"Host", "127.0.0.1:PORT"}, {"Origin", "http://attacker.example"}}},
        Refusal{"origin_of_another_local_port",
                real_base,
                {{"Host", "127.0.0.1:PORT"}, {"Origin", "http://127.0.0.1:NEXT_PORT"}}},
        // A sandboxed frame or a data: page.
        Refusal{"null_origin", real_base, {{"Host", "127.0.0.1:PORT"}, {"Origin", "null"}}},
        Refusal{"own_and_foreign_origin", real_base, own_and({{"Origin", "http://attacker.example"}})},
        // A name rebound to 127.0.0.1: the browser counts it as that name's origin.
        Refusal{"rebound_host", real_base, {{"Host", "rebound.example:PORT"}}},
        Refusal{"rebound_host_with_own_origin",
                real_base,
                {{"Host", "rebound.example:PORT"}, {"Origin", "http://127.0.0.1:PORT"}}},
        Refusal{"localhost_host", real_base, {{"Host", "localhost:PORT"}}},
        Refusal{"host_without_port", real_base, {{"Host", "127.0.0.1"}}},
        Refusal{"own_and_foreign_host", real_base, own_and({{"Host", "rebound.example:PORT"}})},
        // A "no-cors" GET of another page carries no Origin, only this mark.
        Refusal{"from_another_site", real_base, {{"Host", "127.0.0.1:PORT"}, {"Sec-Fetch-Site", "cross-site"}}},
        Refusal{"from_another_port", real_base, {{"Host", "127.0.0.1:PORT"}, {"Sec-Fetch-Site", "same-site"}}},
        Refusal{"own_and_foreign_site", real_base, own_and({{"Sec-Fetch-Site", "cross-site"}})},
        // Right headers, wrong address.
        Refusal{"missing_token", [](const std::string&) { return std::string(); }, own_lines},
        Refusal{"wrong_token",
                [](const std::string& base) {
                    std::string wrong = base;
                    // Changes the last digit to one that surely differs and keeps the length: a
                    // token ending in "a7" then ends in "a0", and one ending in "a0" ends in "a1".
                    wrong.back() = wrong.back() == '0' ? '1' : '0';
                    return wrong;
                },
                own_lines},
        Refusal{"token_cut_short", [](const std::string& base) { return base.substr(0, base.size() - 1); }, own_lines},
        Refusal{"token_run_on", [](const std::string& base) { return base + "0"; }, own_lines},
        Refusal{"token_in_a_later_step", [](const std::string& base) { return "/x" + base; }, own_lines}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

// Runs two sessions one after the other, each in its own folder and ended before the next begins,
// and compares their tokens. A failed ASSERT leaves the test, so both entries exist when the last
// line reads them.
TEST(Bridge, EachSessionServesBelowATokenOfItsOwn) {
    std::vector<std::string> tokens;
    for (int session = 0; session < 2; ++session) {
        TempFolder folder;
        write_file(folder / "pages/settings.html", page);
        RunningSimulator simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                                            "menu", "Window"});
        const WindowAddress address = window_address(simulator);
        ASSERT_GT(address.port, 0) << simulator.output();
        const std::string token = address.base.substr(1);
        // 32 lower-case hex digits stand for 128 bits.
        EXPECT_EQ(token.size(), 32u) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.push_back(token);
        auto client = client_for(address.port);
        ASSERT_EQ(post_status(client, address.base + "/bridge/send", ""), 200);
        EXPECT_EQ(simulator.wait(), 0);
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

// No client connects, so nothing closes the window and the limit of half a second has to end the
// serving. The run then reports status 3, yet it still carries out the remaining steps: "Ask" must
// come after the record of giving up.
TEST(Bridge, GivesUpServingAWindowThatStaysOpen) {
    TempFolder folder;
    write_file(folder / "pages/settings.html", page);
    const SimResult result =
        run_simulator(folder, {"--plugin", fixture_plugin, "--serve-window", "--pages", folder / "pages",
                               "--serve-seconds", "0.5", "menu", "Window", "menu", "Ask"});
    EXPECT_EQ(result.status, 3) << result.err;
    const int gave_up = position_of(result.transcript, {{field::observed, observed::serve_gave_up}});
    ASSERT_GE(gave_up, 0);
    EXPECT_GT(position_of(result.transcript, {{field::run, run::menu}, {field::label, "Ask"}}), gave_up);
}

}  // namespace
}  // namespace sim_test
