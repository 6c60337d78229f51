#include "settings/plugin_settings.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <regex>

#include "tests/settings/settings_test_support.h"

namespace {

using namespace settings_test;

const char* const docs_settings =
    "<settings><folders><textures_default>/Users/a/Docs</textures_default></folders></settings>";

// ---------------------------------------------------------------------------
// Fixed fields

class SettingsFields : public SandboxTest {};

TEST_F(SettingsFields, IdentifierAndPreferencesFileHaveTheirReverseDomainForms) {
    const PluginSettings settings;
    EXPECT_TRUE(std::regex_match(settings.identifier(), std::regex("[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+")))
        << settings.identifier();
    const std::string prefix = home + "/Library/Preferences/";
    const std::string path = settings.preferences_path();
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    EXPECT_TRUE(std::regex_match(path.substr(prefix.size()),
                                 std::regex("[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+\\.[a-z0-9]+\\.plist")))
        << path;
    EXPECT_EQ(settings.include_avatar_key(), "IncludeAvatar");
    EXPECT_EQ(settings.textures_folder_key(), "TexturesDir");
}

TEST_F(SettingsFields, EmptyHomeIsUsedUnchanged) {
    setenv("HOME", "", 1);
    const PluginSettings settings;
    EXPECT_EQ(settings.preferences_path().rfind("/Library/Preferences/", 0), 0u) << settings.preferences_path();
}

TEST_F(SettingsFields, UnsetHomeUsesTheUserDatabase) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) GTEST_SKIP() << "the current user has no user-database entry";
    const std::string user_home = entry->pw_dir;
    const std::string with_home = PluginSettings().preferences_path();
    unsetenv("HOME");
    const PluginSettings settings;
    const std::string file_name = with_home.substr(with_home.rfind('/') + 1);
    EXPECT_EQ(settings.preferences_path(), user_home + "/Library/Preferences/" + file_name);
}

// HOME unset and no user-database entry: there is no home folder. Nothing
// may crash, reads give the fallbacks and a save writes nothing. Runs in a
// child process with a user id that has no entry.
TEST_F(SettingsFields, NoHomeAtAllReadsFallbacksAndSavesNothing) {
    uid_t user_without_entry = getuid();
    if (getpwuid(user_without_entry) != nullptr) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without a user-database entry";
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
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(top, fs::perms(0755));
    const auto entries_before = folder_entries(top);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (user_without_entry != getuid() && setuid(user_without_entry) != 0) _exit(10);
        if (getpwuid(getuid()) != nullptr) _exit(11);
        unsetenv("HOME");
        if (chdir(top.c_str()) != 0) _exit(12);
        const PluginSettings settings;
        if (!settings.preferences_path().empty()) _exit(13);
        if (settings.include_avatar() != "false") _exit(14);
        if (settings.textures_folder() != "/Users/a/Docs/Tessiva") _exit(15);
        settings.save_values("true", top);
        if (settings.include_avatar() != "false") _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 entry found, 12 chdir, 13 path, 14/15 fallbacks, 16 saved";
    EXPECT_EQ(folder_entries(top), entries_before);
}

// ---------------------------------------------------------------------------
// Default textures folder, derived from the renderer's VT9Settings.xml

struct DefaultFolderCase {
    const char* name;
    int version;               // plain bundle installed; 0: nothing installed
    const char* settings_xml;  // the renderer's settings file
    const char* expected;
    friend void PrintTo(const DefaultFolderCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultTexturesFolder : public SandboxTest, public ::testing::WithParamInterface<DefaultFolderCase> {};

TEST_P(DefaultTexturesFolder, IsDerivedFromTheRendererSettings) {
    const DefaultFolderCase& c = GetParam();
    if (c.version > 0) install_renderer(c.version, c.settings_xml);
    EXPECT_EQ(PluginSettings().default_textures_folder(), c.expected);
}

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
        DefaultFolderCase{"empty_resource_root", 9, "<s><folders><resource_root_folder></resource_root_folder>"
                                                    "</folders></s>",
                          ""},
        DefaultFolderCase{"folders_after_other_children", 9,
                          "<?xml version=\"1.0\"?><!-- c --><s><a/><folders><textures_default>/t</textures_default>"
                          "</folders></s>",
                          "/t/Tessiva"},
        DefaultFolderCase{"folders_not_a_child_of_the_root", 9,
                          "<s><x><folders><textures_default>/t</textures_default></folders></x></s>", ""},
        DefaultFolderCase{"no_folder_elements", 9, "<s><folders><other>/o</other></folders></s>", ""},
        DefaultFolderCase{"malformed_file", 9, "this is not xml", ""},
        DefaultFolderCase{"empty_file", 9, "", ""}),
    CaseName());

// ---------------------------------------------------------------------------
// Reading the two user settings

struct ReadCase {
    const char* name;
    const char* preferences;  // nullptr: no preferences file
    const char* include_avatar;
    const char* textures_folder;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadSettings : public SandboxTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSettings, GivesStoredTextsOrFallbacks) {
    const ReadCase& c = GetParam();
    install_renderer(9, docs_settings);
    const PluginSettings settings;
    if (c.preferences) write_file(settings.preferences_path(), c.preferences);
    EXPECT_EQ(settings.include_avatar(), c.include_avatar);
    EXPECT_EQ(settings.textures_folder(), c.textures_folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettings,
    ::testing::Values(
        ReadCase{"no_file", nullptr, "false", "/Users/a/Docs/Tessiva"},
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
                 "<r><dict><IncludeAvatar>true</IncludeAvatar><TexturesDir>/t</TexturesDir></dict></r>", "false",
                 "/Users/a/Docs/Tessiva"},
        ReadCase{"stored_text_returned_unchecked", "<r><IncludeAvatar>yes</IncludeAvatar></r>", "yes",
                 "/Users/a/Docs/Tessiva"},
        ReadCase{"white_space_condensed",
                 "<r><IncludeAvatar> true </IncludeAvatar><TexturesDir>  /a   b \n c  </TexturesDir></r>", "true",
                 "/a b c"},
        ReadCase{"escaped_text", "<r><TexturesDir>/a:b/&lt;b&gt;x&lt;/b&gt;&amp;</TexturesDir></r>", "false",
                 "/a:b/<b>x</b>&"}),
    CaseName());

// ---------------------------------------------------------------------------
// The folder test

class ExistingFolder : public SandboxTest {};

TEST_F(ExistingFolder, IsTrueOnlyForDirectoriesWithLinksFollowed) {
    const PluginSettings settings;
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
        {folder, true},
        {folder + "/", true},
        {top + "/link-to-folder", true},
        {file, false},
        {top + "/link-to-file", false},
        {top + "/dangling-link", false},
        {top + "/fifo", false},
        {top + "/missing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(settings.is_existing_folder(c.path), c.expected) << c.path;
}

// ---------------------------------------------------------------------------
// Saving

class SaveSettings : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        fs::create_directories(preferences_folder());
        store = std::make_unique<PluginSettings>();
    }
    std::string path() const { return store->preferences_path(); }
    std::string file_name() const { return fs::path(path()).filename().string(); }
    // Built in SetUp, once HOME points at this case's home folder.
    std::unique_ptr<PluginSettings> store;
};

TEST_F(SaveSettings, CreatesTheFileWithDeclarationRootAndBothElements) {
    store->save_values("true", "/Users/a/Out");
    EXPECT_EQ(read_file(path()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<vantaro_tessiva_settings>\n"
              "    <IncludeAvatar>true</IncludeAvatar>\n"
              "    <TexturesDir>/Users/a/Out</TexturesDir>\n"
              "</vantaro_tessiva_settings>\n");
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
}

TEST_F(SaveSettings, SavingAgainReplacesOnlyTheTexts) {
    store->save_values("true", "/first");
    const std::string first = read_file(path());
    store->save_values("false", "/second");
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

TEST_P(SaveKeepsContents, ReplacesFirstChildOfFirstElementsOnly) {
    write_file(path(), GetParam().before);
    store->save_values("true", "/new");
    EXPECT_EQ(printed_xml(read_file(path())), printed_xml(GetParam().after));
}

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
        KeepCase{"nested_elements_of_the_names_are_not_used",
                 "<r><d><IncludeAvatar>false</IncludeAvatar></d></r>",
                 "<r><d><IncludeAvatar>false</IncludeAvatar></d><IncludeAvatar>true</IncludeAvatar>"
                 "<TexturesDir>/new</TexturesDir></r>"}),
    CaseName());

TEST_F(SaveSettings, TextsReadBackUnchangedOrCondensed) {
    const struct {
        std::string saved;
        std::string read;
    } cases[] = {
        {"/Users/a/b:c", "/Users/a/b:c"},
        {"/x/<b>x</b>&\"'", "/x/<b>x</b>&\"'"},
        {"/Users/\xc3\xbc/\xe2\x82\xac", "/Users/\xc3\xbc/\xe2\x82\xac"},
        {"  /a   b  c  ", "/a b c"},
        // Control characters are written as character references, which
        // the condensing does not touch.
        {"/a\tb", "/a\tb"},
    };
    for (const auto& c : cases) {
        store->save_values("true", c.saved);
        EXPECT_EQ(store->textures_folder(), c.read) << c.saved;
        EXPECT_EQ(store->include_avatar(), "true");
    }
}

TEST_F(SaveSettings, KeepsThePermissionsOfTheOldFile) {
    store->save_values("true", "/a");
    fs::permissions(path(), fs::perms(0640));
    store->save_values("false", "/b");
    EXPECT_EQ(fs::status(path()).permissions(), fs::perms(0640));
    EXPECT_EQ(store->textures_folder(), "/b");
}

TEST_F(SaveSettings, WritesThroughALinkedPreferencesFile) {
    const std::string target = make_folder("dotfiles") + "/settings.xml";
    write_file(target, "<r><IncludeAvatar>false</IncludeAvatar></r>");
    fs::create_symlink(target, path());
    store->save_values("true", "/linked");
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(printed_xml(read_file(target)),
              printed_xml("<r><IncludeAvatar>true</IncludeAvatar><TexturesDir>/linked</TexturesDir></r>"));
}

TEST_F(SaveSettings, AnEmptyFileIsReplacedWithoutKeepingIt) {
    write_file(path(), "");
    store->save_values("true", "/a");
    EXPECT_EQ(store->textures_folder(), "/a");
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
}

TEST_F(SaveSettings, AFolderAtThePreferencesPathIsLeftAlone) {
    fs::create_directories(path());
    store->save_values("true", "/a");
    EXPECT_TRUE(fs::is_directory(path()));
    EXPECT_EQ(folder_entries(preferences_folder()), std::set<std::string>{file_name()});
}

// An unparseable file (a binary property list, a truncated document) is kept
// beside the new one instead of being overwritten.
TEST_F(SaveSettings, UnparseableFileIsKeptAsideBeforeTheFreshDocument) {
    const std::string binary_plist("bplist00\xd1\x01\x02\x00\x08\x0b", 14);
    const std::string truncated = "<vantaro_tessiva_settings><IncludeAvatar>true</Incl";
    write_file(path(), binary_plist);
    store->save_values("true", "/first");
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);
    EXPECT_EQ(store->textures_folder(), "/first");

    write_file(path(), truncated);
    store->save_values("false", "/second");
    EXPECT_EQ(read_file(path() + ".unreadable"), binary_plist);
    EXPECT_EQ(read_file(path() + ".unreadable.1"), truncated);
    EXPECT_EQ(store->include_avatar(), "false");
    EXPECT_EQ(store->textures_folder(), "/second");
    EXPECT_EQ(folder_entries(preferences_folder()),
              (std::set<std::string>{file_name(), file_name() + ".unreadable", file_name() + ".unreadable.1"}));
}

TEST_F(SaveSettings, CreatesAMissingPreferencesFolderInsideTheHomeFolder) {
    fs::remove_all(home + "/Library");
    store->save_values("true", "/a");
    EXPECT_EQ(store->textures_folder(), "/a");
    EXPECT_EQ(fs::status(preferences_folder()).permissions(), fs::perms(0700));
}

TEST_F(SaveSettings, DoesNothingWithoutAHomeFolder) {
    setenv("HOME", (top + "/no-home").c_str(), 1);
    const PluginSettings homeless;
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
    std::function<void(const std::string& path)> break_save;
    std::function<void(const std::string& path)> mend;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailedSave : public SaveSettings, public ::testing::WithParamInterface<FailureCase> {
protected:
    static constexpr uid_t unprivileged_user = 65534;

    void give_tree_to(uid_t user) {
        ASSERT_EQ(chown(top.c_str(), user, user), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            ASSERT_EQ(lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
    }

    // Runs action in a child process under user; the child's exit status.
    static int run_as(uid_t user, const std::function<void()>& action) {
        const pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(10);
            action();
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
};

TEST_P(FailedSave, LeavesTheOldFileIntact) {
    const FailureCase& c = GetParam();
    write_file(path(), c.before);
    const auto entries_before = folder_entries(preferences_folder());
    const bool as_other_user = c.needs_unprivileged && geteuid() == 0;
    if (as_other_user) give_tree_to(unprivileged_user);
    c.break_save(path());
    const auto save = [&] { store->save_values("true", "/a/folder/long/enough/to/need/more/than/the/limit/of/the/file/size"); };
    if (as_other_user) {
        ASSERT_EQ(run_as(unprivileged_user, save), 0);
    } else {
        save();
    }
    c.mend(path());
    EXPECT_EQ(read_file(path()), c.before);
    EXPECT_EQ(folder_entries(preferences_folder()), entries_before);
}

void limit_file_size(const std::string&) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &limit);
}

void lift_file_size_limit(const std::string&) {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
}

const char* const stored_document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<vantaro_tessiva_settings>\n"
    "    <IncludeAvatar>false</IncludeAvatar>\n    <TexturesDir>/old</TexturesDir>\n"
    "</vantaro_tessiva_settings>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSave,
    ::testing::Values(
        FailureCase{"disk_full_while_writing", false, stored_document, limit_file_size, lift_file_size_limit},
        FailureCase{"disk_full_while_writing_after_an_unparseable_file", false, "bplist00 not xml",
                    limit_file_size, lift_file_size_limit},
        FailureCase{"folder_not_writable", true, stored_document,
                    [](const std::string& path) { chmod(fs::path(path).parent_path().c_str(), 0555); },
                    [](const std::string& path) { chmod(fs::path(path).parent_path().c_str(), 0700); }},
        FailureCase{"file_not_readable", true, stored_document,
                    [](const std::string& path) { chmod(path.c_str(), 0); },
                    [](const std::string& path) { chmod(path.c_str(), 0600); }}),
    CaseName());

}  // namespace
