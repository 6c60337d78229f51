#include "settings/plugin_settings.h"
#include "tests/support/fresh_settings.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "settings/durable_file.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/settings_shapes.h"
#include "xml/outside_xml.h"
#include "xml/xml_file.h"

namespace {

using namespace settings_test;

// With this renderer file the default folder is the textures_default text plus "/Tessiva", so
// "/Users/a/Docs/Tessiva" in the cases below means that nothing was stored and the fallback was
// used.
const char* const docs_settings =
    "<settings><folders><textures_default>/Users/a/Docs</textures_default></folders></settings>";

// ---------------------------------------------------------------------------
// Fixed fields

class SettingsFields : public SandboxTest {};

// regex_match has to match the whole text, so an identifier with a fourth part, a capital or a
// hyphen fails here, not just one that lacks a part.
TEST_F(SettingsFields, IdentifierAndPreferencesFileHaveTheirReverseDomainForms) {
    const PluginSettings settings = fresh_plugin_settings();
    EXPECT_TRUE(std::regex_match(settings.identifier(), std::regex("[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+")))
        << settings.identifier();
    const std::string prefix = home + "/Library/Preferences/";
    const std::string path = settings.preferences_path();
    // Has to be an ASSERT: substr throws when its start lies past the end of the text, so a path
    // shorter than the prefix must end the case before the file name is cut out.
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    EXPECT_TRUE(std::regex_match(path.substr(prefix.size()),
                                 std::regex("[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+\\.plist")))
        << path;
    EXPECT_EQ(settings.include_avatar_key(), "IncludeAvatar");
    EXPECT_EQ(settings.textures_folder_key(), "TexturesDir");
}

// A HOME that is set but empty still counts as set: the path then starts right at
// "/Library/Preferences/", with no turn to the user database as there is when HOME is unset. rfind
// with start 0 can match only at the first character, which makes it a prefix test.
TEST_F(SettingsFields, EmptyHomeIsUsedUnchanged) {
    setenv("HOME", "", 1);
    const PluginSettings settings = fresh_plugin_settings();
    EXPECT_EQ(settings.preferences_path().rfind("/Library/Preferences/", 0), 0u) << settings.preferences_path();
}

TEST_F(SettingsFields, UnsetHomeUsesTheUserDatabase) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) GTEST_SKIP() << "the current user has no user-database entry";
    // Copied into a string at once, because getpwuid may return static storage that a later
    // lookup, here possibly one made by the settings object, overwrites.
    const std::string user_home = entry->pw_dir;
    const std::string with_home = fresh_plugin_settings().preferences_path();
    unsetenv("HOME");
    const PluginSettings settings = fresh_plugin_settings();
    // The file name comes from a path built while HOME was still set, so the case depends on the
    // folder alone and does not repeat the name.
    const std::string file_name = with_home.substr(with_home.rfind('/') + 1);
    EXPECT_EQ(settings.preferences_path(), user_home + "/Library/Preferences/" + file_name);
}

// HOME unset and no user-database entry: there is no home folder. Nothing
// may crash, reads give the fallbacks and a save writes nothing. Runs in a
// child process with a user id that has no entry.
TEST_F(SettingsFields, NoHomeAtAllReadsFallbacksAndSavesNothing) {
    // If the current user already lacks an entry, the child can stay that user. Otherwise it has
    // to switch, which takes root.
    uid_t user_without_entry = getuid();
    if (getpwuid(user_without_entry) != nullptr) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a user-database entry";
        // 0 stands for "none found": the search starts at 61000, so a candidate can't be mistaken
        // for it, and the ASSERT after the loop stops the case if the whole range is taken.
        user_without_entry = 0;
        for (uid_t candidate = 61000; candidate < 65000; ++candidate) {
            if (getpwuid(candidate) == nullptr) {
                user_without_entry = candidate;
                break;
            }
        }
        ASSERT_NE(user_without_entry, 0u) << "no free user id found";
    }
    install_renderer(9, docs_settings);
    // The other user must be able to read the renderer installation; the
    // current folder must give it nowhere to write.
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // Folders need the execute bit as well as the read bit, or the other user could not pass
        // through them to the settings file below. No write bit goes to group or others, so a
        // child that switched users can create nothing here.
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(top, fs::perms(0755));
    // Taken after the permissions are set and before the fork, so the comparison at the end shows
    // just what the child's save left behind.
    const auto entries_before = folder_entries(top);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each step that goes wrong has its own exit status, because a failed expectation inside
        // the child would not reach the parent's results. _exit also keeps the child from running
        // the parent's exit handlers and from writing buffered output a second time.
        if (user_without_entry != getuid() && setuid(user_without_entry) != 0) _exit(10);
        if (getpwuid(getuid()) != nullptr) _exit(11);
        unsetenv("HOME");
        // With an empty preferences path, a save that went ahead could end in a relative path, and
        // so in the current folder. Making that folder the watched tree lets the listing at the
        // end reveal it.
        if (chdir(top.c_str()) != 0) _exit(12);
        const PluginSettings settings = fresh_plugin_settings();
        if (!settings.preferences_path().empty()) _exit(13);
        if (settings.include_avatar() != "false") _exit(14);
        if (settings.textures_folder() != "/Users/a/Docs/Tessiva") _exit(15);
        settings.save_values("true", top);
        // Reads again after the save: still the fallback "false", although "true" was passed, so
        // nothing was stored on disk and nothing was remembered in the object either.
        if (settings.include_avatar() != "false") _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only when the child ended by itself, so a crash is reported
    // here by its signal first.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 entry found, 12 chdir, 13 path, 14/15 fallbacks, 16 saved";
    EXPECT_EQ(folder_entries(top), entries_before);
}

// ---------------------------------------------------------------------------
// Default textures folder, derived from the renderer's VT9Settings.xml

struct DefaultFolderCase {
    // The PrintTo friend is found by GoogleTest through the argument's type, so a failure shows
    // the case's name in place of the struct's raw bytes.
    const char* name;
    int version;               // plain bundle installed; 0: nothing installed
    const char* settings_xml;  // the renderer's settings file
    const char* expected;
    friend void PrintTo(const DefaultFolderCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface is used instead of TestWithParam because SandboxTest already brings in
// ::testing::Test; TestWithParam would add a second one and make the fixture ambiguous.
class DefaultTexturesFolder : public SandboxTest, public ::testing::WithParamInterface<DefaultFolderCase> {};

// The installation is written before the settings object is built, so the renderer file is there
// however early the object reads it. Version 0 skips the installation, which covers a machine
// without the renderer.
TEST_P(DefaultTexturesFolder, IsDerivedFromTheRendererSettings) {
    const DefaultFolderCase& c = GetParam();
    if (c.version > 0) install_renderer(c.version, c.settings_xml);
    EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), c.expected);
}

// A textures_default of "/t" gives "/t/Tessiva", while a resource root of "/r" alone gives
// "/r/Textures/Tessiva". The presence of textures_default decides, not its text: an empty one
// still hides the resource root, and the result is empty rather than "/Tessiva". The folders
// element has to be a direct child of the root, whatever that root is called.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultTexturesFolder,
    ::testing::Values(
        DefaultFolderCase{"nothing_installed", 0, "", ""},
        DefaultFolderCase{"textures_default", 9, docs_settings, "/Users/a/Docs/Tessiva"},
        DefaultFolderCase{"file_name_keeps_9_for_other_versions", 11, docs_settings, "/Users/a/Docs/Tessiva"},
        DefaultFolderCase{"resource_root_only", 9,
                          "<s><folders><resource_root_folder>/Users/a/Res</resource_root_folder></folders></s>",
                          "/Users/a/Res/Textures/Tessiva"},
        DefaultFolderCase{"textures_default_wins_whatever_the_order", 9,
                          "<s><folders><resource_root_folder>/r</resource_root_folder>"
                          "<textures_default>/t</textures_default></folders></s>",
                          "/t/Tessiva"},
        DefaultFolderCase{"empty_textures_default_hides_resource_root", 9,
                          "<s><folders><textures_default/><resource_root_folder>/r</resource_root_folder>"
                          "</folders></s>",
                          ""},
        DefaultFolderCase{"empty_resource_root", 9,
                          "<s><folders><resource_root_folder></resource_root_folder>"
                          "</folders></s>",
                          ""},
        DefaultFolderCase{"folders_after_other_children", 9,
                          "<?xml version=\"1.0\"?><!-- c --><s><a/><folders><textures_default>/t</textures_default>"
                          "</folders></s>",
                          "/t/Tessiva"},
        DefaultFolderCase{"folders_not_a_child_of_the_root", 9,
                          "<s><x><folders><textures_default>/t</textures_default></folders></x></s>", ""},
        DefaultFolderCase{"no_folder_elements", 9, "<s><folders><other>/o</other></folders></s>", ""},
        DefaultFolderCase{"malformed_file", 9, "this is not xml", ""}, DefaultFolderCase{"empty_file", 9, "", ""}),
    CaseName());

// The renderer's settings file is read while the host starts the plug-in:
// whatever lies there must neither crash nor block it.
class RendererSettingsFile : public SandboxTest {
protected:
    std::string settings_path() const { return support_folder(9) + "/VT9Settings.xml"; }
};

TEST_F(RendererSettingsFile, SomethingElseThanAFileReadsAsAbsentWithoutWaiting) {
    // The bundle folder is made by hand because install_renderer would write a regular settings
    // file, and the path has to be free for the folder, FIFO or device.
    fs::create_directories(root + "/Applications/Vantaro9.app/Contents/MacOS");
    for (const NotAFile kind : {NotAFile::FOLDER, NotAFile::FIFO, NotAFile::DEVICE}) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(settings_path());
        make_not_a_file(kind, settings_path(), top);
        // Declared once the odd file is in place and held to the end of the round, so it spans the
        // read. Opening a FIFO for reading in the plain way waits until a writer comes, and here
        // none does.
        const BlockingGuard guard;
        EXPECT_EQ(fresh_plugin_settings().default_textures_folder(), "");
        EXPECT_TRUE(still_not_a_file(kind, settings_path()));
    }
}

// ---------------------------------------------------------------------------
// Reading the two user settings

struct ReadCase {
    const char* name;
    // nullptr and a file that holds nothing usable are different cases: the first writes no file
    // at all, the second writes one that can't be parsed. Both have to end in the same fallbacks.
    const char* preferences;  // nullptr: no preferences file
    const char* include_avatar;
    const char* textures_folder;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadSettings : public SandboxTest, public ::testing::WithParamInterface<ReadCase> {};

// The settings object is built before the preferences file is written, yet has to return what the
// file holds. The getters therefore have to read the file when they are called; values kept from
// construction would fail here.
TEST_P(ReadSettings, GivesStoredTextsOrFallbacks) {
    const ReadCase& c = GetParam();
    install_renderer(9, docs_settings);
    const PluginSettings settings = fresh_plugin_settings();
    if (c.preferences) write_file(settings.preferences_path(), c.preferences);
    EXPECT_EQ(settings.include_avatar(), c.include_avatar);
    EXPECT_EQ(settings.textures_folder(), c.textures_folder);
}

// The two settings fall back separately: a file that holds only IncludeAvatar gives that text and
// the default folder. An element without text counts as not stored, while a text such as "yes" is
// returned as it is, so a caller can't rely on getting "true" or "false".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettings,
    ::testing::Values(ReadCase{"no_file", nullptr, "false", "/Users/a/Docs/Tessiva"},
                      ReadCase{"malformed_file", "\x62plist00\x01\x02", "false", "/Users/a/Docs/Tessiva"},
                      ReadCase{"stored_values",
                               "<vantaro_tessiva_settings><IncludeAvatar>true</IncludeAvatar>"
                               "<TexturesDir>/Users/a/Out</TexturesDir></vantaro_tessiva_settings>",
                               "true", "/Users/a/Out"},
                      ReadCase{"empty_elements", "<r><IncludeAvatar></IncludeAvatar><TexturesDir/></r>", "false",
                               "/Users/a/Docs/Tessiva"},
                      ReadCase{"any_root_name_and_order",
                               "<?xml version=\"1.0\"?><!DOCTYPE plist><plist><TexturesDir>/t</TexturesDir>"
                               "<IncludeAvatar>true</IncludeAvatar></plist>",
                               "true", "/t"},
                      ReadCase{"first_element_of_a_name_counts",
                               "<r><IncludeAvatar>true</IncludeAvatar><IncludeAvatar>false</IncludeAvatar>"
                               "<TexturesDir>/one</TexturesDir><TexturesDir>/two</TexturesDir></r>",
                               "true", "/one"},
                      ReadCase{"elements_below_other_children_do_not_count",
                               "<r><dict><IncludeAvatar>true</IncludeAvatar><TexturesDir>/t</TexturesDir></dict></r>",
                               "false", "/Users/a/Docs/Tessiva"},
                      ReadCase{"stored_text_returned_unchecked", "<r><IncludeAvatar>yes</IncludeAvatar></r>", "yes",
                               "/Users/a/Docs/Tessiva"},
                      ReadCase{"white_space_condensed",
                               "<r><IncludeAvatar> true </IncludeAvatar><TexturesDir>  /a   b \n c  </TexturesDir></r>",
                               "true", "/a b c"},
                      ReadCase{"escaped_text", "<r><TexturesDir>/a:b/&lt;b&gt;x&lt;/b&gt;&amp;</TexturesDir></r>",
                               "false", "/a:b/<b>x</b>&"}),
    CaseName());

// ---------------------------------------------------------------------------
// The folder test

class ExistingFolder : public SandboxTest {};

// A link counts as what it leads to, so a link to a folder is true and one to a file is false. A
// dangling link, a missing path and an empty path are plain false, not errors, and so is a FIFO,
// which exists but is no directory.
TEST_F(ExistingFolder, IsTrueOnlyForDirectoriesWithLinksFollowed) {
    const PluginSettings settings = fresh_plugin_settings();
    const std::string folder = make_folder("folder");
    const std::string file = top + "/file";
    write_file(file, "x");
    fs::create_directory_symlink(folder, top + "/link-to-folder");
    fs::create_symlink(file, top + "/link-to-file");
    fs::create_symlink(top + "/gone", top + "/dangling-link");
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);

    const struct {
        std::string path;
        bool expected;
    } cases[] = {
        {folder, true},         {folder + "/", true},           {top + "/link-to-folder", true},
        {file, false},          {top + "/link-to-file", false}, {top + "/dangling-link", false},
        {top + "/fifo", false}, {top + "/missing", false},      {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(settings.is_existing_folder(c.path), c.expected) << c.path;
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(SaveSettings, CreatesTheFileWithDeclarationRootAndBothElements) {
    // A umask of 022 would let a file asked for with mode 0666 come out as 0644. The 0600 checked
    // below therefore has to come from the save itself, not from the environment.
    umask(022);
    store->save_values("true", "/Users/a/Out");
    EXPECT_EQ(read_file(path()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<vantaro_tessiva_settings>\n"
              "    <IncludeAvatar>true</IncludeAvatar>\n"
              "    <TexturesDir>/Users/a/Out</TexturesDir>\n"
              "</vantaro_tessiva_settings>\n");
    // The folder holds this one name and nothing else, so a temporary file that was left behind
    // fails the case too.
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
    // Private to the user, whatever the umask would allow.
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0600));
}

TEST_F(SaveSettings, SavingAgainReplacesOnlyTheTexts) {
    store->save_values("true", "/first");
    const std::string first = read_file(path());
    wait_for_saves_on_disk();
    const std::size_t descriptors_before = open_descriptors();
    store->save_values("false", "/second");
    // The flush in the background closes what it flushed.
    wait_for_saves_on_disk();
    EXPECT_EQ(open_descriptors(), descriptors_before);
    std::string expected = first;
    expected.replace(expected.find(">true<"), 6, ">false<");
    expected.replace(expected.find("/first"), 6, "/second");
    EXPECT_EQ(read_file(path()), expected);
}

struct KeepCase {
    const char* name;
    const char* before;
    const char* after;  // after save_values("true", "/new")
    friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

class SaveKeepsContents : public SaveSettings, public ::testing::WithParamInterface<KeepCase> {};

// Both sides go through printed_xml, so the comparison is about nodes, attributes and order and
// not about the layout in which the table happens to be written.
TEST_P(SaveKeepsContents, ReplacesFirstChildOfFirstElementsOnly) {
    write_file(path(), GetParam().before);
    store->save_values("true", "/new");
    EXPECT_EQ(printed_xml(read_file(path())), printed_xml(GetParam().after));
}

// An element that exists keeps its place and gets the new text as its first child: in the case
// with further children, first gives way to the text and keep stays. An element that is missing is
// added at the end of the root, IncludeAvatar before TexturesDir. The root keeps its name and
// attributes even when it is not the plug-in's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveKeepsContents,
    ::testing::Values(
        KeepCase{"other_children_comments_and_order",
                 "<?xml version=\"1.0\"?><!-- mine --><vantaro_tessiva_settings a=\"1\"><Other>o</Other>"
                 "<TexturesDir>/old</TexturesDir><IncludeAvatar>false</IncludeAvatar></vantaro_tessiva_settings>",
                 "<?xml version=\"1.0\"?><!-- mine --><vantaro_tessiva_settings a=\"1\"><Other>o</Other>"
                 "<TexturesDir>/new</TexturesDir><IncludeAvatar>true</IncludeAvatar></vantaro_tessiva_settings>"},
        KeepCase{"foreign_root_kept",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//x//y\" \"z\">"
                 "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//x//y\" \"z\">"
                 "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict>"
                 "<IncludeAvatar>true</IncludeAvatar><TexturesDir>/new</TexturesDir></plist>"},
        KeepCase{"further_children_of_an_element_stay",
                 "<r><IncludeAvatar><first/><keep/></IncludeAvatar><TexturesDir>/old<keep/></TexturesDir></r>",
                 "<r><IncludeAvatar>true<keep/></IncludeAvatar><TexturesDir>/new<keep/></TexturesDir></r>"},
        KeepCase{"only_the_first_of_duplicates",
                 "<r><IncludeAvatar>false</IncludeAvatar><IncludeAvatar>false</IncludeAvatar></r>",
                 "<r><IncludeAvatar>true</IncludeAvatar><IncludeAvatar>false</IncludeAvatar>"
                 "<TexturesDir>/new</TexturesDir></r>"},
        KeepCase{"empty_elements_get_a_text", "<r><IncludeAvatar/><TexturesDir></TexturesDir></r>",
                 "<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>/new</TexturesDir></r>"},
        KeepCase{"nested_elements_of_the_names_are_not_used", "<r><d><IncludeAvatar>false</IncludeAvatar></d></r>",
                 "<r><d><IncludeAvatar>false</IncludeAvatar></d><IncludeAvatar>true</IncludeAvatar>"
                 "<TexturesDir>/new</TexturesDir></r>"}),
    CaseName());

// Every folder name comes back as it was saved: the blanks that TinyXML's
// white-space condensing would take away or join (leading, trailing, two or
// more in a row) are written as references, control characters are written
// as references by TinyXML itself, and a reference in the name stays text.
// A lone blank stays a blank in the file. The file is one that TinyXML
// reads with its own loader as it is.
TEST_F(SaveSettings, TextsReadBackUnchanged) {
    // In "/a \t b" the blanks on each side of the tab stand alone, so they stay blanks and just
    // the tab becomes a reference, giving "/a &#x09; b". In "/a   b  c" each run of blanks is
    // written as references throughout, three and then two, because a single plain blank left in a
    // run could be joined with its neighbours. A "&" in the name is escaped first, so "&#x41;"
    // comes back as those six characters and not as "A".
    const struct {
        std::string saved;
        std::string in_the_file;  // the element's text in the file
    } cases[] = {
        {"/Users/a/b:c", "/Users/a/b:c"},
        {"/x/<b>x</b>&\"'", "/x/&lt;b&gt;x&lt;/b&gt;&amp;&quot;&apos;"},
        {"/Users/\xc3\xbc/\xe2\x82\xac", "/Users/\xc3\xbc/\xe2\x82\xac"},
        {"/Users/a/My Textures", "/Users/a/My Textures"},
        {"/Users/a/My  Textures", "/Users/a/My&#x20;&#x20;Textures"},
        {"  /a   b  c  ", "&#x20;&#x20;/a&#x20;&#x20;&#x20;b&#x20;&#x20;c&#x20;&#x20;"},
        {" /lead", "&#x20;/lead"},
        {"/trail ", "/trail&#x20;"},
        {"/a\tb", "/a&#x09;b"},
        {"/a \t b", "/a &#x09; b"},
        {"/a\nb\r\nc", "/a&#x0A;b&#x0D;&#x0A;c"},
        {"/a/&#x41;", "/a/&amp;#x41;"},
        {"/a/&#x20;&amp;", "/a/&amp;#x20;&amp;amp;"},
    };
    for (const auto& c : cases) {
        store->save_values("true", c.saved);
        // The value is checked three ways: through the store's own getter, as raw bytes in the
        // file, and below through TinyXML's LoadFile. The getter alone would also pass if writing
        // and reading shared a private escaping that other readers of the file do not know.
        EXPECT_EQ(store->textures_folder(), c.saved) << c.saved;
        EXPECT_EQ(store->include_avatar(), "true");
        EXPECT_NE(read_file(path()).find("<TexturesDir>" + c.in_the_file + "</TexturesDir>"), std::string::npos)
            << read_file(path());
        TiXmlDocument loaded(path());
        ASSERT_TRUE(loaded.LoadFile()) << loaded.ErrorDesc();
        const TiXmlElement* folder = loaded.RootElement()->FirstChildElement("TexturesDir");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(std::string(folder->GetText()), c.saved);
    }
}

// White space alone is no text for TinyXML, referenced or not: such a
// folder reads as none stored, and so the default folder.
TEST_F(SaveSettings, AFolderOfWhiteSpaceAloneReadsAsTheDefault) {
    install_renderer_with_textures_default("/Users/a/Docs");
    // SetUp built the store before any renderer was installed, so a new one is needed for the
    // default folder to come from the settings just written.
    store = FreshPluginSettings::on_heap();
    for (const std::string blank : {" ", "   ", "\t", " \n "}) {
        store->save_values("true", blank);
        EXPECT_EQ(store->textures_folder(), "/Users/a/Docs/Tessiva") << blank;
    }
}

TEST_F(SaveSettings, KeepsThePermissionsOfTheOldFile) {
    store->save_values("true", "/a");
    // 0640 differs from the 0600 that a new file gets, so finding it after the save shows that the
    // mode was carried over from the old file.
    fs::permissions(path(), fs::perms(0640));
    store->save_values("false", "/b");
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0640));
    EXPECT_EQ(store->textures_folder(), "/b");
}

// A rename onto the path would put a regular file where the link was and leave the target with its
// old values. The link therefore has to survive, and the new content has to appear in the file it
// points to.
TEST_F(SaveSettings, WritesThroughALinkedPreferencesFile) {
    const std::string target = make_folder("dotfiles") + "/settings.xml";
    write_file(target, "<r><IncludeAvatar>false</IncludeAvatar></r>");
    fs::create_symlink(target, path());
    store->save_values("true", "/linked");
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(printed_xml(read_file(target)),
              printed_xml("<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>/linked</TexturesDir></r>"));
}

// An empty file can't be parsed either, but it holds nothing worth keeping, so no ".unreadable"
// copy may appear beside the new one.
TEST_F(SaveSettings, AnEmptyFileIsReplacedWithoutKeepingIt) {
    write_file(path(), "");
    store->save_values("true", "/a");
    EXPECT_EQ(store->textures_folder(), "/a");
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
}

// A folder, a FIFO or a device at the preferences path reads as no file
// (without waiting for a writer), and a save leaves it as it is.
TEST_F(SaveSettings, SomethingElseThanAFileReadsAsNoFileAndIsLeftAlone) {
    for (const NotAFile kind : {NotAFile::FOLDER, NotAFile::FIFO, NotAFile::DEVICE}) {
        SCOPED_TRACE(name_of(kind));
        // The object from the round before still occupies the path and may be a folder, hence
        // remove_all and not remove.
        fs::remove_all(path());
        make_not_a_file(kind, path(), top);
        const auto entries_before = folder_entries(preferences_folder());
        const std::size_t descriptors_before = open_descriptors();
        const BlockingGuard guard;
        EXPECT_EQ(store->include_avatar(), "false");
        // Empty because no renderer is installed in this case, so there is no default folder to
        // fall back to.
        EXPECT_EQ(store->textures_folder(), "");
        store->save_values("true", "/a");
        EXPECT_TRUE(still_not_a_file(kind, path()));
        EXPECT_EQ(folder_entries(preferences_folder()), entries_before);
        EXPECT_EQ(store->include_avatar(), "false");
        EXPECT_EQ(open_descriptors(), descriptors_before);
    }
}

// An unparseable file (a binary property list, a truncated document) is kept
// beside the new one instead of being overwritten.
TEST_F(SaveSettings, UnparseableFileIsKeptAsideBeforeTheFreshDocument) {
    // The length is given because the bytes contain a NUL, at which a string built from the
    // pointer alone would end: eight characters of "bplist00" and six bytes after them make 14.
    const std::string binary_plist("bplist00\xd1\x01\x02\x00\x08\x0b", 14);
    const std::string truncated = "<vantaro_tessiva_settings><IncludeAvatar>true</Incl";
    write_file(path(), binary_plist);
    store->save_values("true", "/first");
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);
    EXPECT_EQ(store->textures_folder(), "/first");

    write_file(path(), truncated);
    store->save_values("false", "/second");
    // The first copy has to stay as it was: when ".unreadable" is taken, the next file goes to
    // ".unreadable.1", so repeated damage does not cost the user an earlier file.
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);
    EXPECT_EQ(read_file(path() + ".unreadable.1"), truncated);
    EXPECT_EQ(store->include_avatar(), "false");
    EXPECT_EQ(store->textures_folder(), "/second");
    EXPECT_EQ(folder_entries(preferences_folder()),
              (std::set<std::string>{file_name(), file_name() + ".unreadable", file_name() + ".unreadable.1"}));
}

// With every name for a kept-aside copy taken, the copy kept aside longest
// (here .unreadable.42: the others changed since) gives way to the new one,
// and the new values are written all the same.
TEST_F(SaveSettings, WithEveryKeptAsideNameTakenTheOldestCopyGivesWay) {
    std::vector<std::string> names = {file_name() + ".unreadable"};
    for (int number = 1; number < 100; ++number) names.push_back(file_name() + ".unreadable." + std::to_string(number));
    for (const auto& name : names) write_file(preferences_folder() + "/" + name, "copy " + name);
    // The status change of every copy but one comes later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string oldest = file_name() + ".unreadable.42";
    for (const auto& name : names) {
        if (name != oldest) fs::permissions(preferences_folder() + "/" + name, fs::perms(0640));
    }
    const std::string binary_plist("bplist00\xd1\x01\x02\x00\x08\x0b", 14);
    write_file(path(), binary_plist);

    store->save_values("true", "/new");
    EXPECT_EQ(store->textures_folder(), "/new");
    EXPECT_EQ(store->include_avatar(), "true");
    EXPECT_EQ(read_file(preferences_folder() + "/" + oldest), binary_plist);
    for (const auto& name : names) {
        if (name != oldest) {
            EXPECT_EQ(read_file(preferences_folder() + "/" + name), "copy " + name);
        }
    }
    std::set<std::string> expected(names.begin(), names.end());
    expected.insert(file_name());
    EXPECT_EQ(folder_entries(preferences_folder()), expected);
}

TEST_F(SaveSettings, CreatesAMissingPreferencesFolderInsideTheHomeFolder) {
    // Removes two levels, Library and Preferences below it, so the save has to create both. The
    // folder it makes is private to the user, like the file.
    fs::remove_all(home + "/Library");
    store->save_values("true", "/a");
    EXPECT_EQ(store->textures_folder(), "/a");
    EXPECT_EQ(fs::status(preferences_folder()).permissions(), fs::perms(0700));
}

// A missing preferences folder is created, but a home folder that does not exist is not: the save
// writes nothing and reports no error to the caller.
TEST_F(SaveSettings, DoesNothingWithoutAHomeFolder) {
    setenv("HOME", (top + "/no-home").c_str(), 1);
    const PluginSettings homeless = fresh_plugin_settings();
    homeless.save_values("true", "/a");
    EXPECT_FALSE(fs::exists(top + "/no-home"));
    EXPECT_EQ(homeless.include_avatar(), "false");
}

// A save that cannot complete leaves the old file byte for byte and no
// temporary file behind.
struct FailureCase {
    const char* name;
    bool needs_unprivileged;  // root ignores permission bits: save as another user
    const char* before;
    // break_save makes the save fail and mend undoes it. Mending comes before the checks, because
    // the test has to read the file again and the folder has to be open for what follows.
    std::function<void(const std::string& path)> break_save;
    std::function<void(const std::string& path)> mend;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Saves and reads as a user without privileges when the tests run as root,
// who ignores permission bits and limits.
class UnprivilegedSettings : public SaveSettings {
protected:
    static constexpr uid_t unprivileged_user = 65534;

    // Used when the tests run as root, so that the other user owns the files and the permission
    // bits under test apply to an owner. lchown changes a link itself and not the file it leads
    // to, which might lie outside the tree.
    void give_tree_to(uid_t user) {
        ASSERT_EQ(chown(top.c_str(), user, user), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
    }

    // Runs action in a child process under user; the child's exit status.
    static int run_as(uid_t user, const std::function<void()>& action) {
        // A flush still running here could hold an allocator lock that the
        // child, which has none of this process's threads, would wait for.
        wait_for_saves_on_disk();
        const pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (user != getuid() && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(10);
            action();
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // Runs action unprivileged: in a child under another user when root.
    int run_unprivileged(const std::function<void()>& action) {
        // Root has to hand over the tree before the child starts, or the other user could neither
        // read nor write its files. Anyone else already owns the tree and forks as themselves.
        if (geteuid() == 0) {
            give_tree_to(unprivileged_user);
            return run_as(unprivileged_user, action);
        }
        return run_as(getuid(), action);
    }
};

class FailedSave : public UnprivilegedSettings, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedSave, LeavesTheOldFileIntact) {
    const FailureCase& c = GetParam();
    write_file(path(), c.before);
    const auto entries_before = folder_entries(preferences_folder());
    const bool as_other_user = c.needs_unprivileged && geteuid() == 0;
    // The tree changes hands before break_save sets the permission bits, and break_save runs in
    // the parent, which as root may change the mode of files it no longer owns.
    if (as_other_user) give_tree_to(unprivileged_user);
    c.break_save(path());
    const auto save = [&] {
        // The folder text alone is 66 characters, more than the 64 bytes that limit_file_size
        // allows, so the write fails however short the rest of the document is.
        store->save_values("true", "/a/folder/long/enough/to/need/more/than/the/limit/of/the/file/size");
    };
    if (as_other_user) {
        ASSERT_EQ(run_as(unprivileged_user, save), 0);
    } else {
        save();
    }
    c.mend(path());
    // Compared as bytes: a save that cut the old file short before it failed would show here, and
    // a temporary file left behind shows in the listing below.
    EXPECT_EQ(read_file(path()), c.before);
    EXPECT_EQ(folder_entries(preferences_folder()), entries_before);
}

void* do_nothing(void*) { return nullptr; }

// A process at its thread limit cannot start the thread that TinyXML works
// on: a file of a few tags is then still read and saved on the calling
// thread, one with more tags than that is handled as if unreadable and left
// as it is.
TEST_F(UnprivilegedSettings, AtTheThreadLimitOrdinaryFilesAreStillReadAndSaved) {
    // The file does hold "true", so a read that gives "false" below can only mean that it was
    // refused for its 300 further elements.
    const std::string many_tags = "<r><IncludeAvatar>true</IncludeAvatar>" + nested_elements(300) + "</r>";
    const int outcome = run_unprivileged([&] {
        const rlimit no_processes = {0, 0};
        // Applies to the child alone, so it need not be lifted afterwards. It has to run without
        // root's privileges, because root is not held to this limit.
        if (setrlimit(RLIMIT_NPROC, &no_processes) != 0) _exit(20);
        pthread_t thread;
        // Tries whether the limit takes hold at all. Where a thread still starts, the child ends
        // with 21 and the case is skipped, since the rest would then show nothing about the
        // fallback.
        if (pthread_create(&thread, nullptr, do_nothing, nullptr) == 0) _exit(21);
        store->save_values("true", "/x");
        if (store->include_avatar() != "true" || store->textures_folder() != "/x") _exit(22);
        write_file(path(), many_tags);
        if (store->include_avatar() != "false") _exit(23);
        store->save_values("false", "/y");
        if (read_file(path()) != many_tags) _exit(24);
    });
    if (outcome == 21) GTEST_SKIP() << "the thread limit does not hold here";
    EXPECT_EQ(outcome, 0) << "20 limit, 22 small file, 23 read of many tags, 24 save of many tags";
}

void limit_file_size(const std::string&) {
    // A write beyond the size limit sends SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error instead, much as on a full disk, so the save's own error
    // handling is what gets tested.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Lowers the soft limit alone. The hard limit stays, so lift_file_size_limit can raise the
    // soft one back to it without privileges.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &limit);
}

void lift_file_size_limit(const std::string&) {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Has the layout that a save itself writes, with the values "false" and "/old", so it differs from
// what the failing save would write and a partial replacement can't go unnoticed.
const char* const stored_document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<vantaro_tessiva_settings>\n"
    "    <IncludeAvatar>false</IncludeAvatar>\n    <TexturesDir>/old</TexturesDir>\n"
    "</vantaro_tessiva_settings>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSave,
    ::testing::Values(
        FailureCase{"disk_full_while_writing", false, stored_document, limit_file_size, lift_file_size_limit},
        FailureCase{"disk_full_while_writing_after_an_unparseable_file", false, "bplist00 not xml", limit_file_size,
                    lift_file_size_limit},
        // Nothing can be kept aside there, so nothing is written over it.
        FailureCase{"unparseable_file_in_a_folder_not_writable", true, "bplist00 not xml",
                    [](const std::string& path) { chmod(fs::path(path).parent_path().c_str(), 0555); },
                    [](const std::string& path) { chmod(fs::path(path).parent_path().c_str(), 0700); }},
        FailureCase{"file_not_writable_in_a_folder_not_writable", true, stored_document,
                    [](const std::string& path) {
                        // Closes both ways at once: the file refuses a write in place, and the
                        // folder takes neither a temporary file nor a rename. With a writable file
                        // in such a folder the save would succeed in place, as a later case shows.
                        chmod(path.c_str(), 0444);
                        chmod(fs::path(path).parent_path().c_str(), 0555);
                    },
                    [](const std::string& path) {
                        chmod(fs::path(path).parent_path().c_str(), 0700);
                        chmod(path.c_str(), 0600);
                    }},
        FailureCase{"file_not_readable", true, stored_document, [](const std::string& path) { chmod(path.c_str(), 0); },
                    [](const std::string& path) { chmod(path.c_str(), 0600); }},
        // The folder would let the rename replace it; its mode says no.
        FailureCase{"file_not_writable", true, stored_document,
                    [](const std::string& path) { chmod(path.c_str(), 0444); },
                    [](const std::string& path) { chmod(path.c_str(), 0600); }},
        FailureCase{"unparseable_file_not_writable", true, "bplist00 not xml",
                    [](const std::string& path) { chmod(path.c_str(), 0444); },
                    [](const std::string& path) { chmod(path.c_str(), 0600); }}),
    CaseName());

// What a save writes into a missing, empty or unparseable file.
std::string fresh_document(const std::string& include_avatar, const std::string& textures_folder) {
    // The texts go in as given, without escaping, so a caller passes them in the form they have in
    // the file, such as "/new&#x20;&#x20;folder" for a name with two blanks.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<vantaro_tessiva_settings>\n    <IncludeAvatar>" +
           include_avatar + "</IncludeAvatar>\n    <TexturesDir>" + textures_folder +
           "</TexturesDir>\n</vantaro_tessiva_settings>\n";
}

// What TinyXML itself writes for bytes after the save's edit, for plain
// values (no blanks to keep, nothing to escape).
std::string tinyxml_edit(const std::string& bytes, const std::string& include_avatar,
                         const std::string& textures_folder) {
    TiXmlDocument document;
    document.Parse(bytes.c_str());
    TiXmlElement* root = document.FirstChildElement();
    for (const auto& [key, value] :
         {std::pair<const char*, std::string>{"IncludeAvatar", include_avatar}, {"TexturesDir", textures_folder}}) {
        TiXmlElement* element = root->FirstChildElement(key);
        if (element == nullptr) element = root->InsertEndChild(TiXmlElement(key))->ToElement();
        if (element->FirstChild() != nullptr) {
            element->ReplaceChild(element->FirstChild(), TiXmlText(value));
        } else {
            element->InsertEndChild(TiXmlText(value));
        }
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    document.SaveFile(stream);
    std::fclose(stream);
    std::string printed(buffer, size);
    std::free(buffer);
    return printed;
}

// A folder that takes no new file (read-only to its user) holding a file
// that its user may write: no temporary can be made beside it, so the file
// is written in place, the same file with the new content.
TEST_F(UnprivilegedSettings, AWritableFileInAFolderNotWritableIsWrittenInPlace) {
    write_file(path(), stored_document);
    fs::permissions(path(), fs::perms(0640));
    struct stat before {};
    ASSERT_EQ(stat(path().c_str(), &before), 0);
    const std::string folder = preferences_folder();
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const int outcome = run_unprivileged([&] {
        store->save_values("true", "/new  folder");
        if (store->textures_folder() != "/new  folder") _exit(20);
        wait_for_saves_on_disk();
    });
    chmod(folder.c_str(), 0700);
    ASSERT_EQ(outcome, 0) << "20: the new folder does not read back";
    EXPECT_EQ(read_file(path()), fresh_document("true", "/new&#x20;&#x20;folder"));
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{file_name()});
    struct stat status {};
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, before.st_ino);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// ---------------------------------------------------------------------------
// Preferences files nested deeply

class DeepPreferences : public SaveSettings {
protected:
    // A settings root with both values and a chain of levels below it.
    static std::string with_chain(int levels) {
        // The root adds one level to the chain, so with_chain(SETTINGS_XML_DEPTH_LIMIT - 1) is
        // exactly at the limit.
        return "<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>/t</TexturesDir>" + nested_elements(levels) + "</r>";
    }
};

// Both values stand before the chain and are well formed, so "false" and an empty folder beyond
// the limit show that the file is refused as a whole. The folder is empty because no renderer is
// installed here.
TEST_F(DeepPreferences, ReadsOnlyWithinTheLimit) {
    const struct {
        const char* name;
        std::string xml;
        bool read;
    } cases[] = {
        {"at_the_limit", with_chain(SETTINGS_XML_DEPTH_LIMIT - 1), true},
        {"one_beyond", with_chain(SETTINGS_XML_DEPTH_LIMIT), false},
        {"40000_levels", with_chain(40000), false},
        {"200000_levels", with_chain(200000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(), c.xml);
        EXPECT_EQ(store->include_avatar(), c.read ? "true" : "false");
        EXPECT_EQ(store->textures_folder(), c.read ? "/t" : "");
    }
}

// Beyond the limit the file counts as unreadable: it is kept aside whole and
// a fresh file of the usual small size takes its place.
TEST_F(DeepPreferences, BeyondTheLimitIsKeptAsideAndAFreshFileWritten) {
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"200000_levels_1_4_MB", nested_elements(200000)},
        {"40000_levels", with_chain(40000)},
        {"30000_levels", with_chain(30000)},
        {"one_beyond", with_chain(SETTINGS_XML_DEPTH_LIMIT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the copy from the round before; otherwise this round's file would go to
        // ".unreadable.1" and the checks below would look at the old one.
        fs::remove(path() + ".unreadable");
        write_file(path(), c.xml);
        store->save_values("false", "/new");
        EXPECT_EQ(read_file(path() + ".unreadable"), c.xml);
        EXPECT_EQ(read_file(path()), fresh_document("false", "/new"));
        EXPECT_EQ(folder_entries(preferences_folder()),
                  (std::set<std::string>{file_name(), file_name() + ".unreadable"}));
    }
}

TEST_F(DeepPreferences, WithinTheLimitIsSavedWithAllItsLevels) {
    write_file(path(), with_chain(100));
    store->save_values("false", "/new");
    const std::string saved = read_file(path());
    EXPECT_NE(saved.find("<IncludeAvatar>false</IncludeAvatar>"), std::string::npos);
    EXPECT_NE(saved.find("<TexturesDir>/new</TexturesDir>"), std::string::npos);
    std::size_t levels = 0;
    // Counts start tags of the chain: an end tag begins with "</" and the other elements begin
    // with other letters, so each level counts once. All 100 have to be there after the save.
    for (auto at = saved.find("<d"); at != std::string::npos; at = saved.find("<d", at + 1)) ++levels;
    EXPECT_EQ(levels, 100u);
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
    EXPECT_EQ(store->textures_folder(), "/new");
}

// A file at the depth limit reads, and TinyXML's indentation of every level
// when it prints it stays within the bounds: the save keeps every level.
TEST_F(DeepPreferences, AtTheLimitReadsAndASaveKeepsEveryLevel) {
    const std::string deep = with_chain(SETTINGS_XML_DEPTH_LIMIT - 1);
    write_file(path(), deep);
    EXPECT_EQ(store->textures_folder(), "/t");
    store->save_values("false", "/new");
    EXPECT_FALSE(fs::exists(path() + ".unreadable"));
    const std::string saved = read_file(path());
    std::size_t levels = 0;
    for (auto at = saved.find("<d"); at != std::string::npos; at = saved.find("<d", at + 1)) ++levels;
    EXPECT_EQ(levels, static_cast<std::size_t>(SETTINGS_XML_DEPTH_LIMIT - 1));
    EXPECT_EQ(store->textures_folder(), "/new");
}

// ---------------------------------------------------------------------------
// Bounds of the preferences file: size, attributes and work, beside the depth

// A file beyond the bounds is not read (or not read on), so it costs the
// host's main thread next to nothing, and it reads as unreadable: the
// preferences read as empty and the next save keeps them aside. A file
// within them is read, and a save keeps all of its nodes, also one right at
// a bound.
struct BoundsCase {
    const char* name;
    std::function<std::string(const settings_shapes::Frame&)> make;
    bool within;
    friend void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }
};

std::string entries(const settings_shapes::Frame& frame, std::size_t count) {
    return settings_shapes::with_pieces(frame, "", "<entry key='k' value='v'/>", count, "");
}

const BoundsCase bounds_cases[] = {
    {"2000_other_children", [](const auto& frame) { return entries(frame, 2000); }, true},
    {"1019_children_and_two_more_by_the_save",
     [](const auto& frame) { return settings_shapes::with_elements(frame, 1019); }, true},
    {"size_of_200_KiB", [](const auto& frame) { return settings_shapes::padded(frame, 200 * 1024); }, true},
    {"white_space_at_the_size_limit",
     [](const auto& frame) {
         return frame.open + std::string(SETTINGS_FILE_SIZE_LIMIT - frame.open.size() - frame.close.size(), ' ') +
                frame.close;
     },
     true},
    {"size_one_byte_beyond",
     [](const auto& frame) {
         return frame.open + std::string(SETTINGS_FILE_SIZE_LIMIT + 1 - frame.open.size() - frame.close.size(), ' ') +
                frame.close;
     },
     false},
    {"text_at_the_work_limit",
     [](const auto& frame) { return settings_shapes::at_the_work_limit(frame, "<t>", "text-", "</t>"); }, true},
    {"text_beyond_the_work_limit",
     [](const auto& frame) { return settings_shapes::at_the_work_limit(frame, "<t>", "text-", "</t>", true); }, false},
    {"elements_at_the_work_limit",
     [](const auto& frame) { return settings_shapes::at_the_work_limit(frame, "", "<e/>", ""); }, true},
    {"elements_beyond_the_work_limit",
     [](const auto& frame) { return settings_shapes::at_the_work_limit(frame, "", "<e/>", "", true); }, false},
    {"400000_elements_in_1_6_MB", [](const auto& frame) { return settings_shapes::with_elements(frame, 400000); },
     false},
    {"attributes_at_the_limit",
     [](const auto& frame) {
         return settings_shapes::with_pieces(frame, "",
                                             settings_shapes::element_with_attributes(SETTINGS_XML_ATTRIBUTE_LIMIT), 1,
                                             "");
     },
     true},
    {"attributes_one_beyond",
     [](const auto& frame) {
         return settings_shapes::with_pieces(frame, "",
                                             settings_shapes::element_with_attributes(SETTINGS_XML_ATTRIBUTE_LIMIT + 1),
                                             1, "");
     },
     false},
    {"one_element_of_30000_attributes",
     [](const auto& frame) {
         return settings_shapes::with_pieces(frame, "", settings_shapes::element_with_attributes(30000), 1, "");
     },
     false},
    {"deepest_with_elements_at_the_bottom_at_the_work_limit",
     [](const auto& frame) {
         const int depth = SETTINGS_XML_DEPTH_LIMIT - 2;
         return settings_shapes::at_the_work_limit(frame, settings_shapes::chain_start(depth), "<e/>",
                                                   settings_shapes::chain_end(depth));
     },
     true},
};

class PreferencesBounds : public SaveSettings, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(PreferencesBounds, WithinThemASaveKeepsEveryNodeBeyondThemTheFileIsKeptAside) {
    const std::string bytes = GetParam().make(settings_shapes::preferences_frame());
    write_file(path(), bytes);
    EXPECT_EQ(store->include_avatar(), GetParam().within ? "true" : "false");
    EXPECT_EQ(store->textures_folder(), GetParam().within ? "/t" : "");

    store->save_values("false", "/new");
    EXPECT_EQ(store->include_avatar(), "false");
    EXPECT_EQ(store->textures_folder(), "/new");
    if (GetParam().within) {
        EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
        // TinyXML's own edit of the file: every other node as it was.
        EXPECT_TRUE(read_file(path()) == tinyxml_edit(bytes, "false", "/new"));
    } else {
        EXPECT_TRUE(read_file(path() + ".unreadable") == bytes);
        EXPECT_EQ(read_file(path()), fresh_document("false", "/new"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PreferencesBounds, ::testing::ValuesIn(bounds_cases), CaseName());

// A sparse preferences file of 1 GiB is not read at all: the preferences
// read as empty, and a save keeps the file aside (as a second name, without
// a copy) and writes a fresh one.
TEST_F(SaveSettings, SparseGigabyteFilesAreNotRead) {
    const std::uintmax_t gigabyte = std::uintmax_t{1} << 30;
    write_file(path(), settings_shapes::preferences_frame().open);
    fs::resize_file(path(), gigabyte);
    EXPECT_EQ(store->textures_folder(), "");
    store->save_values("true", "/new");
    EXPECT_EQ(fs::file_size(path() + ".unreadable"), gigabyte);
    EXPECT_EQ(read_file(path()), fresh_document("true", "/new"));
}

// A value that would take the file beyond the bounds would not be read
// again: such a save writes nothing, and the file keeps its old values.
TEST_F(SaveSettings, AValueThatTakesTheFileBeyondTheBoundsIsNotSaved) {
    store->save_values("true", "/old");
    const std::string before = read_file(path());
    const std::string values[] = {"/" + std::string(SETTINGS_FILE_SIZE_LIMIT, 'f'),
                                  "/" + std::string(2 * SETTINGS_XML_WORK_LIMIT, 'f')};
    for (const std::string& value : values) {
        store->save_values("false", value);
        EXPECT_TRUE(read_file(path()) == before);
        EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
    }
}

// ---------------------------------------------------------------------------
// Files without a root element

// A file that holds no element is saved as XML with the declaration first.
struct RootlessCase {
    const char* name;
    // A std::string and not a character pointer, because one of the files in the tables below has
    // a NUL in the middle.
    std::string before;
    std::string after;  // after save_values("true", "/new")
    friend void PrintTo(const RootlessCase& c, std::ostream* os) { *os << c.name; }
};

class SaveRootless : public SaveSettings, public ::testing::WithParamInterface<RootlessCase> {};

// Unlike the cases with a root, these compare the exact bytes, because the place of the
// declaration and the line breaks are part of what is promised.
TEST_P(SaveRootless, WritesTheDeclarationFirstAndKeepsTheOtherNodes) {
    write_file(path(), GetParam().before);
    store->save_values("true", "/new");
    EXPECT_EQ(read_file(path()), GetParam().after);
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
}

const char* const new_root =
    "<vantaro_tessiva_settings>\n    <IncludeAvatar>true</IncludeAvatar>\n    <TexturesDir>/new</TexturesDir>\n"
    "</vantaro_tessiva_settings>\n";
// Carries an encoding, which tells it apart from a declaration that the file already had: the case
// with a declaration of its own keeps that one, without an encoding.
const char* const new_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// A declaration that already stands first stays as it is; one that comes after a comment is
// dropped and a new one is put at the top. A byte-order mark stays in front even of the
// declaration. The comments and other nodes follow in their old order, and the new root comes
// last.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRootless,
    ::testing::Values(
        RootlessCase{"comment_only", "<!-- mine -->", std::string(new_declaration) + "<!-- mine -->\n" + new_root},
        RootlessCase{"declaration_only", "<?xml version=\"1.0\"?>",
                     std::string("<?xml version=\"1.0\" ?>\n") + new_root},
        RootlessCase{"declaration_after_a_comment", "<!-- a --><?xml version=\"1.0\"?><!-- b -->",
                     std::string(new_declaration) + "<!-- a -->\n<!-- b -->\n" + new_root},
        RootlessCase{"processing_instruction", "<?app x?>\n", std::string(new_declaration) + "<?app x?>\n" + new_root},
        RootlessCase{"document_type_without_subset", "<!DOCTYPE plist>",
                     std::string(new_declaration) + "<!DOCTYPE plist>\n" + new_root},
        RootlessCase{"tag_inside_a_comment", "<!-- <r>x</r> -->",
                     std::string(new_declaration) + "<!-- <r>x</r> -->\n" + new_root},
        RootlessCase{"byte_order_mark", "\xEF\xBB\xBF<!-- bom -->",
                     std::string("\xEF\xBB\xBF") + new_declaration + "<!-- bom -->\n" + new_root}),
    CaseName());

// TinyXML reads no root element from these files although they hold one,
// or stops before their end: they are kept aside instead of losing what
// TinyXML did not read.
class SaveMisread : public SaveSettings, public ::testing::WithParamInterface<RootlessCase> {};

// The table's third text stays empty because the result is the same for each file: a fresh
// document, with the old bytes beside it.
TEST_P(SaveMisread, KeepsTheFileAsideAndWritesAFreshOne) {
    write_file(path(), GetParam().before);
    store->save_values("true", "/new");
    EXPECT_EQ(read_file(path() + ".unreadable"), GetParam().before);
    EXPECT_EQ(read_file(path()), fresh_document("true", "/new"));
}

// TinyXML ends a document type at the first ">", so in "<!DOCTYPE r [ <!ENTITY e \"x\"> ]><r>" it
// stops inside the subset, meets \"]>\" where a tag should start and gives up before the root. In
// the case with a NUL, the 25 is the full length: ten characters of comment, the NUL and fourteen
// of the root behind it, which a reader of C strings does not reach.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveMisread,
    ::testing::Values(
        RootlessCase{"internal_subset_before_the_root",
                     "<!DOCTYPE r [ <!ENTITY e \"x\"> ]><r><IncludeAvatar>false</IncludeAvatar><Keep>k</Keep></r>", ""},
        RootlessCase{"subset_with_markup_in_an_entity", "<!DOCTYPE r [ <!ENTITY e \"<b>\"> ]>\n<r><Keep/></r>", ""},
        RootlessCase{"root_after_a_nul", std::string("<!-- c -->\0<r><Keep/></r>", 25), ""},
        RootlessCase{"internal_subset_without_a_root", "<!DOCTYPE r [ <!ENTITY e \"x\"> ]>", ""},
        RootlessCase{"loose_text_after_a_comment", "<!-- c -->loose text", ""},
        RootlessCase{"root_after_an_unclosed_comment_in_a_subset", "<!DOCTYPE r [ <!-- ]> --> ]><r/>", ""}),
    CaseName());

// ---------------------------------------------------------------------------
// Temporary files

// Ids of a process that has ended and of one that still runs; the running
// one ends with the fixture.
class SaveTemporaries : public SaveSettings {
protected:
    void SetUp() override {
        SaveSettings::SetUp();
        ended = fork();
        ASSERT_GE(ended, 0);
        if (ended == 0) _exit(0);
        // The child has to be waited for and not just ended: until then its id still belongs to a
        // zombie process, and a test for a living process would find it.
        ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
        running = fork();
        ASSERT_GE(running, 0);
        if (running == 0) {
            // Stays in pause until TearDown kills it, so its id belongs to a living process for
            // the whole case.
            pause();
            _exit(0);
        }
    }
    void TearDown() override {
        // The check matters beyond tidiness: kill with 0 signals the whole process group, the test
        // included, and with -1 it signals every process the user may reach. Both values are
        // possible when SetUp stopped early or the fork failed.
        if (running > 0) {
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
        }
        SaveSettings::TearDown();
    }
    pid_t ended = 0;
    pid_t running = 0;
};

TEST_F(SaveTemporaries, RemovesThisFilesTemporariesWhoseProcessHasEnded) {
    // A temporary's name is the preferences file's name, ".tmp.", a process id, a dot and a
    // number. The kept names each break this pattern in one place or carry the id of a process
    // that still runs, so a looser match would delete one of them.
    const std::string of_ended = file_name() + ".tmp." + std::to_string(ended);
    const std::string of_running = file_name() + ".tmp." + std::to_string(running);
    const std::string of_this_process = file_name() + ".tmp." + std::to_string(getpid());
    const std::set<std::string> removed = {of_ended + ".1", of_ended + ".27"};
    const std::set<std::string> kept_files = {
        of_running + ".1",
        of_this_process + ".3",
        "other.plist.tmp." + std::to_string(ended) + ".1",
        of_ended,
        of_ended + ".",
        of_ended + ".1.x",
        file_name() + ".tmp.x.1",
        file_name() + ".tmp.99999999999.1",
        file_name() + ".unreadable",
    };
    for (const auto& name : removed) write_file(preferences_folder() + "/" + name, "<partial");
    for (const auto& name : kept_files) write_file(preferences_folder() + "/" + name, "<partial");
    // A folder and a link under fitting names with the ended id have to stay as well: the name
    // alone is not enough, it has to be a regular file.
    fs::create_directory(preferences_folder() + "/" + of_ended + ".5");
    fs::create_symlink(preferences_folder() + "/" + of_running + ".1", preferences_folder() + "/" + of_ended + ".7");

    store->save_values("true", "/a");

    // The save adds its own file to the listing, and neither the folder nor the link is in
    // kept_files, so these three names are added by hand.
    std::set<std::string> expected = kept_files;
    expected.insert({file_name(), of_ended + ".5", of_ended + ".7"});
    EXPECT_EQ(folder_entries(preferences_folder()), expected);
    EXPECT_EQ(store->textures_folder(), "/a");
}

// A save whose file passes the process's file-size limit (ulimit -f) fails
// whole instead of ending the host with SIGXFSZ: no temporary is left, and
// the file keeps its old bytes, also where the folder takes no new file and
// the file would be written in place (the new text does not fit, so none of
// it is written). The next save without the limit goes through.
TEST_F(UnprivilegedSettings, ASaveBeyondTheFileSizeLimitFailsWholeAndTheHostLives) {
    const std::string old_bytes =
        settings_shapes::with_pieces(settings_shapes::preferences_frame(), "", "<entry key='k' value='v'/>", 4000, "");
    ASSERT_GT(old_bytes.size(), 100000u);
    for (const bool read_only_folder : {false, true}) {
        SCOPED_TRACE(read_only_folder ? "in place" : "beside");
        write_file(path(), old_bytes);
        fs::permissions(path(), fs::perms(0600));
        if (read_only_folder) {
            ASSERT_EQ(chmod(preferences_folder().c_str(), 0555), 0);
        }
        const int outcome = run_unprivileged([&] {
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 64 * 1024;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(20);
            store->save_values("false", "/new");
            wait_for_saves_on_disk();
            sigset_t pending;
            if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1) _exit(21);
        });
        chmod(preferences_folder().c_str(), 0700);
        ASSERT_EQ(outcome, 0) << "20: no limit, 21: SIGXFSZ left pending";
        EXPECT_TRUE(read_file(path()) == old_bytes);
        EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
    }
    store->save_values("false", "/new");
    EXPECT_EQ(store->textures_folder(), "/new");
    EXPECT_EQ(store->include_avatar(), "false");
}

// Where the folder takes no new file, a file written in place that grows
// gets its new end first and is cut after the new text; one that shrinks is
// cut after it: no old byte is left behind either way.
TEST_F(UnprivilegedSettings, AFileWrittenInPlaceEndsWithTheNewText) {
    const std::string small = settings_shapes::preferences_frame().open + settings_shapes::preferences_frame().close;
    const std::string large = entries(settings_shapes::preferences_frame(), 300);
    for (const std::string* old_bytes : {&small, &large}) {
        write_file(path(), *old_bytes);
        const std::string longer_folder = "/" + std::string(2 * large.size(), 'f');
        const std::string& folder = old_bytes == &small ? longer_folder : std::string("/n");
        ASSERT_EQ(chmod(preferences_folder().c_str(), 0555), 0);
        const int outcome = run_unprivileged([&] {
            store->save_values("true", folder);
            wait_for_saves_on_disk();
        });
        chmod(preferences_folder().c_str(), 0700);
        ASSERT_EQ(outcome, 0);
        EXPECT_TRUE(read_file(path()) == tinyxml_edit(*old_bytes, "true", folder));
    }
}

}  // namespace
