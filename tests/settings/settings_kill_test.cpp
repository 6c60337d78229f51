// Saves killed at random moments: a child process saves the settings over
// and over and is killed with SIGKILL. After each kill the preferences file
// is a whole document holding the values of one save, the last one that
// completed or the one under way, and the next save leaves no temporary
// file behind. The moments are drawn from a seed (VT_KILL_SEED, else a fresh
// one), printed so that a failing run can be repeated.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "settings/durable_file.h"
#include "settings/plugin_settings.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/fresh_settings.h"

namespace {

using namespace settings_test;

constexpr int kills = 200;

// The values of save number k of a round: they tell the round and the save
// apart, and the two of one save belong together.
std::string avatar_of(int save) { return save % 2 == 1 ? "true" : "false"; }
std::string folder_of(int round, int save) { return "/kills/" + std::to_string(round) + "/" + std::to_string(save); }

std::uint64_t kill_seed() {
    if (const char* given = std::getenv("VT_KILL_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device()();
}

class KilledSaves : public SandboxTest {
protected:
    // The sandbox goes into memory where the system has one: a kill tests
    // the order of the writes, not the disk, and each save waits for the
    // disk twice.
    void SetUp() override {
        if (const char* given = std::getenv("TMPDIR")) old_temporary_folder = given;
        if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
        SandboxTest::SetUp();
        store = FreshPluginSettings::on_heap();
        fs::create_directories(preferences_folder());
    }

    void TearDown() override {
        SandboxTest::TearDown();
        if (old_temporary_folder.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", old_temporary_folder.c_str(), 1);
        }
    }

    std::string file_name() const { return fs::path(store->preferences_path()).filename().string(); }

    // Names in the preferences folder other than the file itself.
    std::set<std::string> leftovers() const {
        std::set<std::string> names = folder_entries(preferences_folder());
        names.erase(file_name());
        return names;
    }

    // Starts a child that saves round's values 1, 2, 3, ... and writes to
    // the pipe the save's number before each save and its negative once the
    // save has returned.
    pid_t start_saver(int round, int& read_end) {
        int ends[2];
        if (pipe(ends) != 0) return -1;
        // The child has none of this process's threads: a flush of an
        // earlier save still running here could hold a lock of the
        // sanitizer's allocator, which the child would wait for forever.
        wait_for_saves_on_disk();
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            for (std::int32_t save = 1;; ++save) {
                if (write(ends[1], &save, sizeof save) != sizeof save) _exit(1);
                store->save_values(avatar_of(save), folder_of(round, save));
                const std::int32_t done = -save;
                if (write(ends[1], &done, sizeof done) != sizeof done) _exit(1);
            }
        }
        close(ends[1]);
        read_end = ends[0];
        return child;
    }

    // Reads the pipe until the child starts save number save (false when it
    // ended first); last: the last save it completed.
    static bool wait_for_start(int read_end, std::int32_t save, std::int32_t& last) {
        std::int32_t number = 0;
        while (read(read_end, &number, sizeof number) == sizeof number) {
            if (number < 0) last = -number;
            if (number == save) return true;
        }
        return false;
    }

    // The last save that the child completed; reads to the pipe's end.
    static std::int32_t last_completed(int read_end, std::int32_t last) {
        std::int32_t number = 0;
        while (read(read_end, &number, sizeof number) == sizeof number) {
            if (number < 0) last = -number;
        }
        return last;
    }

    std::unique_ptr<PluginSettings> store;
    std::string old_temporary_folder;
};

TEST_F(KilledSaves, LeaveTheOldOrTheNewValuesAndNoTemporaryAfterTheNextSave) {
    const std::uint64_t seed = kill_seed();
    std::cout << "kill moments from seed " << seed << " (VT_KILL_SEED=" << seed << " repeats them)" << std::endl;
    RecordProperty("kill_seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    // How long a save takes here.
    const auto start = std::chrono::steady_clock::now();
    for (int save = 1; save <= 20; ++save) store->save_values(avatar_of(save), folder_of(-1, save));
    const auto save_time = (std::chrono::steady_clock::now() - start) / 20;
    // Each kill comes at a random moment of one of the child's first saves.
    std::uniform_int_distribution<long long> pause(
        0, std::chrono::duration_cast<std::chrono::microseconds>(save_time).count());
    std::uniform_int_distribution<std::int32_t> killed_save(1, 3);

    int during_a_save = 0;  // kills that left the child's temporary file
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round) + " of seed " + std::to_string(seed));
        // The round's first save, in this process: it must clear what the
        // previous kill left.
        store->save_values(avatar_of(0), folder_of(round, 0));
        ASSERT_EQ(leftovers(), std::set<std::string>{}) << "left after the save that followed the kill";

        int read_end = -1;
        const pid_t saver = start_saver(round, read_end);
        ASSERT_GT(saver, 0);
        std::int32_t last = 0;
        const bool running = wait_for_start(read_end, killed_save(random), last);
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        kill(saver, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(saver, &status, 0), saver);
        last = last_completed(read_end, last);
        close(read_end);
        ASSERT_TRUE(running && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the saver ended by itself: " << status;

        const std::string content = read_file(store->preferences_path());
        TiXmlDocument document;
        document.Parse(content.c_str());
        ASSERT_FALSE(document.Error()) << content;
        ASSERT_NE(document.FirstChildElement(), nullptr) << content;
        const std::string folder = store->read_value("TexturesDir");
        const std::string avatar = store->read_value("IncludeAvatar");
        const bool old_values = folder == folder_of(round, last) && avatar == avatar_of(last);
        const bool new_values = folder == folder_of(round, last + 1) && avatar == avatar_of(last + 1);
        ASSERT_TRUE(old_values || new_values)
            << "after save " << last << " completed the file holds " << avatar << ", " << folder << ":\n"
            << content;
        for (const auto& name : leftovers()) {
            ASSERT_EQ(name.rfind(file_name() + ".tmp." + std::to_string(saver) + ".", 0), 0u) << name;
            ++during_a_save;
        }
    }
    store->save_values("true", "/kills/end");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    std::cout << kills << " kills, " << during_a_save << " of them while a temporary file was written" << std::endl;
}

}  // namespace
