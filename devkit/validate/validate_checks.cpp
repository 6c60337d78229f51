/*
 * Turns what a finished host session left behind, its run result and its transcript of JSON
 * records, into failures reported through the test context. The checks keep no state between calls
 * and can run in any order; each goes through the session on its own and ends its messages with
 * the session's label, so failures of several sessions can be told apart. check_host_contract is
 * the broad one and also runs the main-thread timing check, while the checks for threads, renderer
 * descriptors and zombies are separate calls. Records are read with a default for each optional
 * key, so a record that lacks one still yields a message.
 */
#include "devkit/validate/validate_checks.h"

#include <map>

namespace validate {

namespace {

// What a record of a callback's run names: "the menu command \"Settings\"".
std::string run_text(const Json& record) {
    // A record without "run", or with a kind not handled below, ends up as "a callback", so the
    // caller always has a subject for its sentence.
    const std::string kind = record.value("run", "");
    if (kind == "menu") {
        // The run number is shown from the second run on: label "Settings" with run_number 2 gives
        // the menu command "Settings" (its run 2), while 1 or a missing number adds nothing.
        const int run = record.value("run_number", 1);
        return "the menu command " + json_quoted(record.value("label", "")) +
               (run > 1 ? " (its run " + std::to_string(run) + ")" : std::string());
    }
    if (kind == "window_event") {
        return "the window " + record.value("window_id", Json()).dump() + " event of kind " +
               record.value("event_kind", Json()).dump();
    }
    if (kind == "update_session") return "the update-session callback";
    return "a callback";
}

// Reports each timed record whose duration exceeds the context's bound; a duration equal to the
// bound passes. A record that is neither a callback's run, the entry nor the unload leaves `what`
// empty and is skipped, however long it took.
void check_main_thread_time(TestContext& context, const Session& session, const std::string& in) {
    const double bound = context.main_thread_bound();
    for (const Json& record : session.transcript) {
        std::string what;
        if (record.contains("run")) what = run_text(record);
        if (record.contains("entry")) what = "TzApiPluginInit";
        if (record.value("observed", "") == "unloaded") what = "the unload (dlclose and the static destructors)";
        // The null default makes a missing duration fail is_number(), so get<double>() is reached
        // only with a number.
        const Json seconds = record.value("seconds", Json());
        if (what.empty() || !seconds.is_number() || seconds.get<double>() <= bound) continue;
        context.fail(what + " held the host's main thread for " + seconds_text(seconds.get<double>()) +
                     " s; the bound is " + seconds_text(bound) + " s" + in);
    }
}

}  // namespace

// Checks the run result first, then each transcript record, then the timing and the entry's
// result. One session can produce many failures, since only a timeout ends the function early.
void check_host_contract(TestContext& context, const Session& session, const std::vector<int>& accepted_exits) {
    const std::string in = " (" + session.label + ")";
    for (const Survivor& survivor : session.run.survivors) {
        context.fail("process " + std::to_string(survivor.pid) + " " + Json(survivor.command_line).dump() +
                     " outlived the host: it was still running " + seconds_text(session.run.survivor_grace) +
                     " s after the host had ended" + in);
    }
    // Survivors are reported before this return, so they show up even for a session that timed
    // out. The exit status, sanitizer reports and transcript are not looked at in that case. The
    // cast drops the fraction: 59.9 is shown as 59 s.
    if (session.run.timed_out) {
        context.fail("the host did not get its main thread back: the session was still running after " +
                     std::to_string(static_cast<int>(session.run.seconds)) + " s" + in);
        return;
    }
    // An empty list of accepted exits accepts no status, so every session that did not time out
    // would fail here.
    bool accepted = false;
    for (int status : accepted_exits) accepted = accepted || session.run.exit_status == status;
    if (!accepted) {
        // The last four lines of output go below the message, each on an indented line of its own,
        // to show how the session ended.
        std::string tail;
        for (const auto& line : session.run.last_lines(4)) tail += "\n      " + line;
        context.fail("the session ended with exit status " + std::to_string(session.run.exit_status) + in + tail);
    }
    for (const auto& line : session.run.sanitizer_reports()) context.fail("sanitizer: " + line + in);
    for (const Json& record : session.transcript) {
        const std::string observed = record.value("observed", "");
        // An exception takes precedence over "observed": a record with both is reported as an
        // exception only, because the branches exclude each other.
        if (record.contains("exception")) {
            context.fail("an exception escaped into the host from " + run_text(record) + " (callback id " +
                         record.value("callback_id", Json()).dump() + "): " + record["exception"].dump() + in);
        } else if (observed == "left_behind") {
            context.fail("the unload left something behind: " + record.value("what", std::string("?")) + in);
        } else if (observed == "host_ended") {
            context.fail(ending_text(record) + in);
        } else if (observed == "misbehaviour") {
            context.fail("the plug-in misused the host: " + record.value("what", std::string("?")) + in);
        } else if (observed == "host_error") {
            context.fail("the host stand-in failed inside " + record.value("call", std::string("?")) + ": " +
                         record.value("what", std::string("?")) + in);
        } else if (observed == "state_changed") {
            for (const Json& change : record.value("changes", Json::array())) {
                // A change given as text is shown without JSON quotes; any other value is dumped
                // as JSON.
                context.fail("the plug-in changed the host's process state in " +
                             record.value("where", std::string("?")) + ": " +
                             (change.is_string() ? change.get<std::string>() : change.dump()) + in);
            }
        } else if (observed == "handler_left_behind") {
            const std::string signal = record.value("signal", std::string("?"));
            context.fail("a signal handler was left behind by the unload: " + signal + "'s handler, " +
                         record.value("handler", std::string("?")) + "; the host would die at the next " + signal + in);
        } else if (observed == "unloaded" && !record.value("still_mapped", true)) {
            // Children count as a failure only when the record says outright that the library is
            // no longer mapped; a missing "still_mapped" is taken as true and reports nothing.
            for (const Json& child : record.value("children", Json::array())) {
                context.fail("child process " + child.value("pid", Json()).dump() + " " +
                             child.value("command_line", Json()).dump() +
                             " outlived the unload: the library is unmapped, so nothing of the plug-in can stop "
                             "or collect it" +
                             in);
            }
        }
    }
    check_main_thread_time(context, session, in);
    if (session.entry() == nullptr) context.fail("the host never got TzApiPluginInit's result" + in);
}

// Judges the session by its last wait alone: a "wait_gave_up" followed by a later "jobs_ended"
// passes, and so does a session without any wait.
void check_threads_ended(TestContext& context, const Session& session) {
    // The session's last wait is the one meant to see every thread end.
    bool unloaded = false;
    const Json* last_wait = nullptr;
    // Holds the value of `unloaded` at the moment of the last wait, so an unload recorded after
    // that wait does not turn the message into "after the unload".
    bool unloaded_before_it = false;
    for (const Json& record : session.transcript) {
        const std::string observed = record.value("observed", "");
        if (observed == "unloaded") unloaded = true;
        if (observed == "jobs_ended" || observed == "wait_gave_up") {
            last_wait = &record;
            unloaded_before_it = unloaded;
        }
    }
    if (last_wait == nullptr || last_wait->value("observed", "") != "wait_gave_up") return;
    const Json threads = last_wait->value("threads", Json::array());
    // Without a list of threads the count comes from "jobs_running", so an empty list with
    // jobs_running 1 reads "1 thread" and no names follow.
    const std::string count = std::to_string(threads.empty() ? last_wait->value("jobs_running", 0) : threads.size());
    context.fail(count + (count == "1" ? " thread" : " threads") + " of the plug-in still ran " +
                 seconds_text(last_wait->value("seconds", 0.0)) + " s " +
                 (unloaded_before_it ? "after the unload" : "after the last command") +
                 ", when the host stopped waiting" + (threads.empty() ? std::string() : ": " + threads_text(threads)) +
                 " (" + session.label + ")");
}

// Gathers the descriptors of all renderers into one failure. If one renderer got 5 and another got
// 5 and 7, the message says 2 renderers and lists 5 and 7 once each, in ascending order.
void check_renderer_descriptors(TestContext& context, const Session& session) {
    const auto listed = session.observed("renderer_descriptors");
    std::map<int, std::string> leaked;  // descriptor -> what it pointed to, in the first renderer that got it
    std::size_t renderers = 0;
    for (const Json& record : listed) {
        bool leaky = false;
        for (const Json& descriptor : record.value("descriptors", Json::array())) {
            const int number = descriptor.value("fd", -1);
            // Standard input, output and error are expected in a renderer. An entry without "fd"
            // becomes -1, which is outside this range and therefore counts as leaked.
            if (number >= 0 && number <= 2) continue;
            leaky = true;
            leaked.emplace(number, descriptor.value("target", ""));
        }
        if (leaky) ++renderers;
    }
    if (leaked.empty()) return;
    std::string shown;
    for (const auto& [number, target] : leaked) {
        shown += (shown.empty() ? "" : ", ") + std::to_string(number) + " (" + target + ")";
    }
    context.fail(std::to_string(renderers) + " of " + std::to_string(listed.size()) +
                 " renderers inherited descriptors of the host beyond standard input, output and error: " + shown +
                 " (" + session.label + ")");
}

void check_no_zombies(TestContext& context, const Session& session) {
    for (const Json& record : session.observed("zombie")) {
        context.fail("child process " + record.value("pid", Json()).dump() + " " +
                     record.value("command_line", Json()).dump() + " was left a zombie (" + session.label + ")");
    }
}

// Joins the threads as id and quoted name, separated by commas, such as 12 "worker", 13 "" when
// the second has no name; an empty list gives empty text.
std::string threads_text(const Json& threads) {
    std::string text;
    for (const Json& thread : threads) {
        text += (text.empty() ? "" : ", ") + thread.value("id", Json()).dump() + " " +
                json_quoted(thread.value("name", std::string()));
    }
    return text;
}

}  // namespace validate
