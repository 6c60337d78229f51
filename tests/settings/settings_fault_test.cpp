// Regression cases of faults that the fuzzers found (tests/fuzz).
#include <tinyxml.h>

#include "settings/plugin_settings.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/fresh_settings.h"
#include "tests/support/test_files.h"

namespace {

using namespace settings_test;
using test_files::file_exists;

using SavedBytes = SandboxTest;

// Found by preferences_fuzz and settings_answer_fuzz: the saved file
// declares UTF-8, but a value is written byte for byte. A
// value that is not UTF-8, such as a Latin-1 "é" (0xE9) or a UTF-8 character
// cut off at the end, gives TinyXML a lead byte that takes the next bytes
// with it, among them the '<' of the element's end tag. The file then no
// longer parses: the value reads back with the end tag in it
// ("/Users/caf\xE9</TexturesDir>"), the setting after it reads as unset, and
// the next save puts the whole file aside and starts a fresh one. The page's
// answer reaches the store through TessivaSettings::run unchanged, so a host
// that passes such bytes would lose the settings. The save now writes only a
// document whose bytes read back: here it writes nothing and the old file,
// if any, stays; any file it does write parses, the other value reads back
// and the odd one reads back as saved or as unset.
TEST_F(SavedBytes, AValueThatIsNotUtf8LeavesAFileThatStillReadsBack) {
    const struct {
        const char* name;
        std::string avatar;
        std::string folder;
        bool odd_avatar;  // which of the two is not UTF-8
    } cases[] = {
        {"latin1_folder", "true", "/Users/caf\xe9", false},
        {"cut_off_character_in_the_avatar_text", "true\xc3", "/Users/a/Out", true},
        {"lead_byte_inside_the_folder", "true", "/a\xe9/b", false},
    };
    fs::create_directories(preferences_folder());
    const auto store = FreshPluginSettings::on_heap();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(store->preferences_path());
        store->save_values(c.avatar, c.folder);
        if (!file_exists(store->preferences_path())) continue;
        const std::string saved = read_file(store->preferences_path());
        TiXmlDocument document;
        document.Parse(saved.c_str());
        EXPECT_FALSE(document.Error()) << document.ErrorDesc();
        const std::string avatar = store->include_avatar();
        const std::string folder = store->textures_folder();
        if (c.odd_avatar) {
            EXPECT_TRUE(avatar == c.avatar || avatar == "false") << avatar;
            EXPECT_EQ(folder, c.folder);
        } else {
            EXPECT_EQ(avatar, c.avatar);
            EXPECT_TRUE(folder == c.folder || folder == store->default_textures_folder()) << folder;
        }
    }
}

}  // namespace
