// Saves on a file system without hard links (some network and FAT volumes):
// link() fails with EPERM there. This program's own link() plays such a
// volume for every code in it.
#include <errno.h>
#include <unistd.h>

#include "settings/plugin_settings.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/fresh_settings.h"
#include "tests/support/test_files.h"

extern "C" int link(const char*, const char*) {
    errno = EPERM;
    return -1;
}

namespace {

using namespace settings_test;

using SaveWithoutHardLinks = SaveSettings;

const std::string binary_plist("bplist00\xd1\x01\x02\x00\x08\x0b", 14);

// The unreadable file is moved aside instead of linked, and the new values
// are written: the save is not dropped.
TEST_F(SaveWithoutHardLinks, AnUnreadableFileIsMovedAsideAndTheValuesAreWritten) {
    write_file(path(), binary_plist);
    store->save_values("true", "/new");
    EXPECT_EQ(store->include_avatar(), "true");
    EXPECT_EQ(store->textures_folder(), "/new");
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);

    // A second unreadable file takes the next name; the first copy stays.
    write_file(path(), "<truncated");
    store->save_values("false", "/second");
    EXPECT_EQ(store->textures_folder(), "/second");
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);
    EXPECT_EQ(read_file(path() + ".unreadable.1"), "<truncated");
}

TEST_F(SaveWithoutHardLinks, WithEveryNameTakenACopyGivesWayAndTheValuesAreWritten) {
    write_file(path() + ".unreadable", "copy");
    for (int number = 1; number < 100; ++number) write_file(path() + ".unreadable." + std::to_string(number), "copy");
    write_file(path(), binary_plist);
    store->save_values("true", "/new");
    EXPECT_EQ(store->textures_folder(), "/new");
    int holding_the_file = 0;
    for (int number = 0; number < 100; ++number) {
        const std::string aside = path() + ".unreadable" + (number > 0 ? "." + std::to_string(number) : "");
        holding_the_file += read_file(aside) == binary_plist;
    }
    EXPECT_EQ(holding_the_file, 1);
}

}  // namespace
