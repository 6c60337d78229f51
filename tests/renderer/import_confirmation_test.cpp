// The confirmation against running renderer stand-ins: scenes published
// through the stand-in's scene-file mode, and the ways its live library
// can fail.
#include <string>

#include <gtest/gtest.h>

#include "renderer/import_confirmation.h"
#include "tests/renderer/standin_sandbox.h"
#include "tests/support/test_scenes.h"
#include "xml/outside_xml.h"

using namespace renderer_test;

namespace {

// The scene cases repeat only opening tags, so their groups are never closed.
std::string repeated(const std::string& text, int count) {
    std::string result;
    for (int index = 0; index < count; ++index) result += text;
    return result;
}

// The garment is both the one the renderer is started with and the one asked for; scene is the
// full text of the published file, and confirmed the expected answer.
struct PublishedSceneCase {
    std::string name;
    std::string scene;
    std::string garment;
    bool confirmed;
};

const PublishedSceneCase published_scene_cases[] = {
    {"ThreeLevelsBelowRoot", "<scene><a><b><m modelset=\"active\" name=\"Coat\"/></b></a></scene>", "Coat", true},
    {"FourLevelsBelowRoot", "<scene><a><b><c><m modelset=\"active\" name=\"Coat\"/></c></b></a></scene>", "Coat",
     false},
    {"InactiveModelSetHidesItsSubtree",
     "<scene><m modelset=\"loading\" name=\"Hat\"><m modelset=\"active\" name=\"Coat\"/></m></scene>", "Coat", false},
    {"InactiveSiblingDoesNotHide",
     "<scene><m modelset=\"loading\" name=\"Hat\"/><m modelset=\"active\" name=\"Coat\"/></scene>", "Coat", true},
    {"NameDiffersInCase", "<scene><m modelset=\"active\" name=\"COAT\"/></scene>", "Coat", false},
    {"NameIsComparedByteForByte", "<scene><m modelset=\"active\" name=\"Coat \xC3\xA9t\xC3\xA9\"/></scene>",
     "Coat \xC3\xA9t\xC3\xA9", true},
    // Names longer than the blocks a scan takes, spelled out or ending in a
    // reference.
    {"NameLongerThanAScansChunk", "<s name=\"" + std::string(16386, 'N') + "\"/>", std::string(16386, 'N'), true},
    {"LongNameEndingInAReference", "<s name=\"" + std::string(16385, 'N') + "&#78;\"/>", std::string(16386, 'N'), true},
    {"EmptyScene", "", "Coat", false},
    {"SceneWithoutElement", "<!-- nothing yet -->", "Coat", false},
    {"DeepSceneWithinTheLimit", "<scene><m name=\"Coat\"/>" + repeated("<g>", 5000) + "</scene>", "Coat", true},
    // Read without TinyXML's recursion: answered as TinyXML would on a stack
    // big enough for it.
    {"SceneDeeperThanTheLimit", "<scene><m name=\"Coat\"/>" + repeated("<g>", OUTSIDE_XML_DEPTH_LIMIT) + "</scene>",
     "Coat", true},
    {"GarmentBelowTheLimit", "<scene>" + repeated("<g>", OUTSIDE_XML_DEPTH_LIMIT) + "<m name=\"Coat\"/></scene>",
     "Coat", false},
};

void PrintTo(const PublishedSceneCase& test_case, std::ostream* out) { *out << test_case.name; }

// StandinSandboxTest already brings GoogleTest's Test base, so only the parameter interface is
// added; TestWithParam would bring a second one.
class PublishedScene : public StandinSandboxTest, public ::testing::WithParamInterface<PublishedSceneCase> {};

TEST_P(PublishedScene, IsAnsweredFromTheRunningRenderer) {
    const std::string scene_file = sandbox.under("/scene.xml");
    // Written before the renderer starts, so that the first scene it can publish is already the
    // case's own.
    write_file(scene_file, GetParam().scene);
    make_sandbox("--plain 9 --behaviour " + shell_quoted("9=scene-file:" + scene_file));
    // The renderer is started with the garment even where the expected answer is false, so a yes
    // has to come from the published scene and not from the start arguments.
    const pid_t pid = start_renderer(program_folder("9") + "vantaro", GetParam().garment);
    // Holds for the empty scene too: a scene of no text still counts as published.
    ASSERT_TRUE(wait_for_scene(pid));
    EXPECT_EQ(confirm_import(GetParam().garment, pid), GetParam().confirmed);
    // A job's own memory gives the same answer, also for the unchanged scene
    // of its next poll.
    SceneMemory memory;
    // The first call with this memory has nothing to go back to and the second meets the same
    // scene again; both must agree with the call that had no memory.
    EXPECT_EQ(confirm_import(GetParam().garment, pid, memory), GetParam().confirmed);
    EXPECT_EQ(confirm_import(GetParam().garment, pid, memory), GetParam().confirmed);
}

INSTANTIATE_TEST_SUITE_P(Scenes, PublishedScene, ::testing::ValuesIn(published_scene_cases), CaseName());

using StandinConfirmation = StandinSandboxTest;

// The stand-in's own scene holds the garment it was started with, and only
// that process's scene is read.
TEST_F(StandinConfirmation, ConfirmsTheGarmentOfTheStartedProcessOnly) {
    // Both renderers are started with the same garment, but the one of version 10 is set never to
    // confirm it. If scenes were mixed up between processes, its answer would turn true.
    make_sandbox("--plain 9 --plain 10 --behaviour 10=never");
    const pid_t coat = start_renderer(program_folder("9") + "vantaro", "Coat");
    const pid_t other = start_renderer(program_folder("10") + "vantaro", "Coat");
    ASSERT_TRUE(wait_for_scene(coat));
    // Waiting for the second scene as well makes its refusal mean something: the scene is there
    // and does not confirm the garment.
    ASSERT_TRUE(wait_for_scene(other));
    EXPECT_TRUE(confirm_import("Coat", coat));
    EXPECT_FALSE(confirm_import("Hat", coat));
    EXPECT_FALSE(confirm_import("Coat", other));
    // The test's own process is alive but is no renderer, so the two running ones must not answer
    // for it.
    EXPECT_FALSE(confirm_import("Coat", getpid()));
}

// Polled until the renderer has loaded the garment, as a job polls, with
// its memory of the last scene; bounded, not timed.
TEST_F(StandinConfirmation, ConfirmsOnceTheRendererHasLoaded) {
    make_sandbox("--plain 9 --behaviour 9=confirm-after:300");
    const pid_t pid = start_renderer(program_folder("9") + "vantaro", "Coat");
    ASSERT_TRUE(wait_for_scene(pid));
    SceneMemory memory;
    bool confirmed = false;
    // Ends at the first yes. At most 500 polls with 20 ms between them give the renderer at least
    // ten seconds to load.
    for (int poll = 0; poll < 500 && !confirmed; ++poll) {
        confirmed = confirm_import("Coat", pid, memory);
        if (!confirmed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(confirmed);
}

// A job's polls of an unchanged scene that names the garment, still loading,
// read it once; each job keeps its own.
TEST_F(StandinConfirmation, UnchangedSceneIsReadOncePerJob) {
    const std::string scene_file = sandbox.under("/scene.xml");
    // The garment is named but still loading, so each poll answers no, and only the counters below
    // can show whether the scene was read again.
    write_file(scene_file, "<scene><models><m modelset=\"loading\" name=\"Coat\"/></models></scene>");
    make_sandbox("--plain 9 --behaviour " + shell_quoted("9=scene-file:" + scene_file));
    const pid_t pid = start_renderer(program_folder("9") + "vantaro", "Coat");
    ASSERT_TRUE(wait_for_scene(pid));
    SceneMemory first_job;
    SceneMemory second_job;
    // The two jobs take turns, so a memory of the last scene that leaked from one to the other
    // would show in their counts.
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_FALSE(confirm_import("Coat", pid, first_job));
        EXPECT_FALSE(confirm_import("Coat", pid, second_job));
    }
    // Three polls per job, one reading each: the second and third were answered from memory. No
    // parse in either job means that even the one reading did not need TinyXML.
    EXPECT_EQ(first_job.readings(), 1);
    EXPECT_EQ(second_job.readings(), 1);
    EXPECT_EQ(first_job.parses() + second_job.parses(), 0);
}

struct FailingLibraryCase {
    std::string name;
    std::string behaviour;
};

const FailingLibraryCase failing_library_cases[] = {
    {"NoEntrySymbol", "no-entry-symbol"}, {"NullEntry", "null-entry"}, {"NullQueryApi", "null-query-api"},
    {"SelectFalse", "select-false"},      {"NullScene", "null-scene"},
};

void PrintTo(const FailingLibraryCase& test_case, std::ostream* out) { *out << test_case.name; }

class FailingLibrary : public StandinSandboxTest, public ::testing::WithParamInterface<FailingLibraryCase> {};

TEST_P(FailingLibrary, GivesNoConfirmation) {
    make_sandbox("--plain 9 --behaviour 9=" + GetParam().behaviour);
    const pid_t pid = start_renderer(program_folder("9") + "vantaro", "Coat");
    // The renderer must be up with its scene published in every case, so that the refusal below
    // comes from the failing library and not from a renderer that is still starting.
    ASSERT_TRUE(wait_for_scene(pid));
    EXPECT_FALSE(confirm_import("Coat", pid));
    // Asked again because a failed attempt must not leave anything behind that changes the next
    // answer.
    EXPECT_FALSE(confirm_import("Coat", pid));
}

INSTANTIATE_TEST_SUITE_P(Behaviours, FailingLibrary, ::testing::ValuesIn(failing_library_cases), CaseName());

// No sandbox is made here, so there is no renderer to ask, and the pid is that of the test itself.
TEST_F(StandinConfirmation, NoRendererInstalledGivesNoConfirmation) { EXPECT_FALSE(confirm_import("Coat", getpid())); }

}  // namespace
