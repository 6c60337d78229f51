// Deep scenes: searched from a thread with the 512 KiB stack that macOS gives
// secondary threads (the recognizer does not recurse; where TinyXML must
// parse, it does so within the nesting limit on the stack that outside XML
// is handled on), and TinyXML's recursion at the limit on that stack.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "renderer/import_confirmation.h"
#include "shell/job_thread.h"
#include "tests/support/test_scenes.h"
#include "tests/support/test_xml.h"
#include "xml/outside_xml.h"
#include "xml/xml_stack.h"

namespace {

struct SearchRequest {
    std::string scene;
    bool found = false;
};

void* search_scene(void* argument) {
    auto* request = static_cast<SearchRequest*>(argument);
    request->found = scene_holds_garment(request->scene, "Coat");
    return nullptr;
}

bool search_on_small_stack(const std::string& scene) {
    SearchRequest request{scene};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    EXPECT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attributes, search_scene, &request), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return request.found;
}

// The garment at level 2, the scene depth levels deep.
std::string scene_nested(int depth) {
    std::string scene = "<scene><models><set modelset=\"active\" name=\"Coat\"/></models>";
    for (int level = 2; level <= depth; ++level) scene += "<group>";
    scene += "leaf";
    for (int level = 2; level <= depth; ++level) scene += "</group>";
    return scene + "</scene>";
}

TEST(DeepScene, HundredThousandLevelsAreReadWithoutRecursion) {
    EXPECT_TRUE(search_on_small_stack(scene_nested(100000)));
    EXPECT_TRUE(search_on_small_stack(scene_nested(OUTSIDE_XML_DEPTH_LIMIT)));
}

// Kept white space is a reading the recognizer leaves to TinyXML: its parse
// runs on the XML stack, within the limit; deeper scenes hold no element.
TEST(DeepScene, WhereTinyXmlParsesTheLimitStays) {
    TiXmlBase::SetCondenseWhiteSpace(false);
    SceneMemory memory;
    // Fewer '<' than the limit: no nesting pass needed before the parse.
    const std::string within = scene_nested(OUTSIDE_XML_DEPTH_LIMIT / 4);
    const bool found_within = memory.holds_garment(within.data(), within.size(), "Coat");
    const int parses = memory.parses();
    const bool found_deeper = search_on_small_stack(scene_nested(OUTSIDE_XML_DEPTH_LIMIT + 1));
    TiXmlBase::SetCondenseWhiteSpace(true);
    EXPECT_TRUE(found_within);
    EXPECT_EQ(parses, 1);
    EXPECT_FALSE(found_deeper);
}

// Parse, print (to a file and to a printer), copy and free a document of
// exactly the limit, each recursive over every level, on the stack sized
// for it; one level more is refused before TinyXML sees it.
TEST(XmlStack, HoldsTinyXmlAtTheLimit) {
    const std::string at_limit = scene_nested(OUTSIDE_XML_DEPTH_LIMIT);
    ASSERT_TRUE(outside_xml_within_depth_limit(at_limit.c_str()));
    EXPECT_FALSE(outside_xml_within_depth_limit(scene_nested(OUTSIDE_XML_DEPTH_LIMIT + 1).c_str()));
    std::size_t printed = 0;
    bool copied = false;
    ASSERT_TRUE(run_on_xml_stack([&] {
        TiXmlDocument document;
        document.Parse(at_limit.c_str());
        FILE* sink = std::fopen("/dev/null", "w");
        if (sink != nullptr) {
            document.Print(sink);
            std::fclose(sink);
        }
        TiXmlPrinter printer;
        printer.SetIndent("");
        document.Accept(&printer);
        printed = printer.Size();
        TiXmlDocument copy(document);
        copied = copy.FirstChildElement() != nullptr;
    }));
    EXPECT_GT(printed, at_limit.size() / 2);
    EXPECT_TRUE(copied);
}

TEST(XmlStack, NothingEscapesTheWork) {
    EXPECT_FALSE(run_on_xml_stack([] { throw 1; }));
    bool ran = false;
    EXPECT_TRUE(run_on_xml_stack([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A detached thread of the XML stack (an import job's) handles its
// documents itself, also one at the limit; an ordinary thread hands them to
// a thread of their own.
TEST(XmlStack, DetachedXmlThreadHandlesItsDocumentsItself) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool same_thread = false;
        bool searched = false;
    } outcome;
    const std::string at_limit = scene_nested(OUTSIDE_XML_DEPTH_LIMIT);
    ASSERT_TRUE(start_detached_job_thread([&] {
        const std::thread::id own = std::this_thread::get_id();
        std::thread::id worker;
        const bool ran = run_on_xml_stack([&] { worker = std::this_thread::get_id(); });
        const bool searched = scene_holds_garment(at_limit, "Coat");
        const std::lock_guard<std::mutex> lock(outcome.mutex);
        outcome.same_thread = ran && worker == own;
        outcome.searched = searched;
        outcome.finished = true;
        outcome.done.notify_one();
    }));
    std::unique_lock<std::mutex> lock(outcome.mutex);
    ASSERT_TRUE(outcome.done.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.finished; }));
    EXPECT_TRUE(outcome.same_thread);
    EXPECT_TRUE(outcome.searched);

    std::thread::id worker;
    ASSERT_TRUE(run_on_xml_stack([&] { worker = std::this_thread::get_id(); }));
    EXPECT_NE(worker, std::this_thread::get_id());
}

// An XML thread that has ended leaves nothing behind: ordinary threads
// started after it (the system hands out ended threads' ids and stacks
// again) still hand their documents to a thread of their own.
TEST(XmlStack, EndedXmlThreadsLeaveOrdinaryThreadsOrdinary) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(run_on_xml_stack([] {}));
        bool handed_over = false;
        std::thread ordinary([&] {
            std::thread::id worker;
            handed_over = run_on_xml_stack([&] { worker = std::this_thread::get_id(); }) &&
                          worker != std::this_thread::get_id();
        });
        ordinary.join();
        ASSERT_TRUE(handed_over) << "round " << round;
    }
}

// Jobs polling at the same time, each with its own memory, over texts that
// change: every answer is that of its own garment.
TEST(SceneMemoryJobs, EachJobKeepsItsOwnAnswer) {
    const std::vector<std::string> scenes = {"<r><set name=\"Coat\"/></r>", "<r><set name=\"Hat\"/></r>",
                                             "<r><set name=\"Coat\"/><set name=\"Hat\"/></r>"};
    const std::vector<std::string> garments = {"Coat", "Hat", "Coat", "Hat"};
    std::vector<int> wrong(garments.size(), 0);
    std::vector<std::thread> jobs;
    for (std::size_t job = 0; job < garments.size(); ++job) {
        jobs.emplace_back([&, job] {
            SceneMemory memory;
            for (int poll = 0; poll < 60; ++poll) {
                const std::string& scene = scenes[static_cast<std::size_t>(poll / 4) % scenes.size()];
                const bool expected = scene.find("\"" + garments[job] + "\"") != std::string::npos;
                if (memory.holds_garment(scene.data(), scene.size(), garments[job]) != expected) ++wrong[job];
            }
        });
    }
    for (std::thread& job : jobs) job.join();
    EXPECT_EQ(wrong, std::vector<int>(garments.size(), 0));
}

}  // namespace
