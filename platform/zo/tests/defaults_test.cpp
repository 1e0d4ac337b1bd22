// Preferences by domain, bundles and string tables.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pasta_temp.hpp"
#include "zo/Zo.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace zo;

namespace {

// Runs this test program again with one test selected and extra variables.
int runChild(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env) {
    // The child replaces itself with a fresh run of the program, so it starts without the parent's
    // cached preferences and has to read them from disk.
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's own environment stays as it was, while the new
        // program inherits the variables.
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::string f = "--gtest_filter=" + filter;
        execl("/proc/self/exe", "child", f.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers copied from the parent, which
        // could otherwise write the parent's pending preferences.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives -1, so a crash cannot pass for status 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class PreferencesTest : public ::testing::Test {
protected:
    teste::PastaTemp tmp;
    void SetUp() override {
        setenv("ZO_PREFERENCES_DIR", tmp.caminho().c_str(), 1);
        // Values cached by an earlier test belong to another folder and would hide what is in this
        // one.
        ZoPreferences::dropCaches();
    }
    void TearDown() override {
        // The order matters: pending changes are written while the variable still names the
        // temporary folder, then the caches are emptied, and only then is the variable removed.
        // Otherwise the exit hook could write test values to the usual folder.
        ZoPreferences::synchronizeAll();
        ZoPreferences::dropCaches();
        unsetenv("ZO_PREFERENCES_DIR");
    }
};

}  // namespace

// Child halves of the tests below; they do nothing when run on their own.
TEST(PreferencesChild, Write) {
    const char* key = std::getenv("ZO_CHILD_KEY");
    if (!key) {
        GTEST_SKIP() << "only run as a child";
    }
    // The value is used unchecked, so whoever sets ZO_CHILD_KEY must set ZO_CHILD_VALUE too.
    ZoPreferences::setAppValue(ZoStr(key), ZoStr(std::getenv("ZO_CHILD_VALUE")), ZoStr("com.ostrel.test"));
    if (std::getenv("ZO_CHILD_SYNC")) {
        ASSERT_TRUE(ZoPreferences::appSynchronize(ZoStr("com.ostrel.test")));
    }
    // Without a synchronisation the exit writes the change.
}

TEST_F(PreferencesTest, SurviveARestartOfTheProcess) {
    std::string dir = tmp.caminho().string();
    // Each child writes one key and ends before the next starts. A status of 0 is needed first, or
    // the reads below would say little about persistence.
    ASSERT_EQ(runChild("PreferencesChild.Write", {{"ZO_PREFERENCES_DIR", dir}, {"ZO_CHILD_KEY", "ShouldLog"},
                                                  {"ZO_CHILD_VALUE", "debug"}, {"ZO_CHILD_SYNC", "1"}}),
              0);
    // And one that never synchronises: the exit hook writes it.
    ASSERT_EQ(runChild("PreferencesChild.Write",
                       {{"ZO_PREFERENCES_DIR", dir}, {"ZO_CHILD_KEY", "Other"}, {"ZO_CHILD_VALUE", "x"}}),
              0);
    // This process has not touched the domain since its caches were dropped, so the value can only
    // come from the file.
    auto v = ZoPreferences::copyAppValue(ZoStr("ShouldLog"), ZoStr("com.ostrel.test"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isEqual(ZoStr("debug")));
    EXPECT_TRUE(ZoPreferences::copyAppValue(ZoStr("Other"), ZoStr("com.ostrel.test")));
    // The file is a property list that other tools read.
    auto plist = ZoPropertyListSerialization::propertyListWithContentsOfFile(
        ZoPreferences::pathForDomain(ZoStr("com.ostrel.test")), 0);
    ASSERT_TRUE(cast<ZoDictionary>(plist.get()));
    // Two keys mean that the second child added its own to the file and did not replace what the
    // first had saved.
    EXPECT_EQ(cast<ZoDictionary>(plist.get())->count(), 2u);
}

TEST_F(PreferencesTest, WritesAreAtomicReplacements) {
    auto domain = ZoStr("atomic.domain");
    ZoPreferences::setAppValue(ZoStr("a"), ZoNumber::numberWithInt(1), domain);
    ASSERT_TRUE(ZoPreferences::appSynchronize(domain));
    std::string file = ZoPreferences::pathForDomain(domain)->utf8();
    // The inode number identifies the file itself and not its name, so it is noted before the
    // second write.
    struct stat before{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::string oldBytes = teste::lerArquivo(file);

    // Far longer than the first content, so the second write differs plainly in size as well as in
    // keys.
    ZoPreferences::setAppValue(ZoStr("b"), ZoStr(std::string(100000, 'z')), domain);
    ASSERT_TRUE(ZoPreferences::appSynchronize(domain));
    struct stat after{};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A new file took the old one's name: a reader never sees half a file.
    EXPECT_NE(before.st_ino, after.st_ino);
    // Anything beside the property list and its lock file, such as a temporary file that was never
    // renamed, fails here.
    for (auto& e : std::filesystem::directory_iterator(tmp.caminho())) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "atomic.domain.plist" || n == "atomic.domain.plist.lock") << "left behind: " << n;
    }
    EXPECT_NE(oldBytes, teste::lerArquivo(file));
}

TEST_F(PreferencesTest, ConcurrentWritersMergeTheirKeys) {
    std::string dir = tmp.caminho().string();
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
        // No exec here: the six children carry on as copies of this process and write the same
        // domain at the same time.
        pid_t pid = fork();
        if (pid == 0) {
            // Drops whatever cache was copied by the fork, so each child starts from the file.
            ZoPreferences::dropCaches();
            ZoPreferences::setAppValue(ZoString::stringWithFormat("key%d", i), ZoNumber::numberWithInt(i),
                                       ZoStr("shared.domain"));
            // Leaves at once with the result as the status. Returning would make the child carry
            // on with the parent's loop and the tests after it.
            _exit(ZoPreferences::appSynchronize(ZoStr("shared.domain")) ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // The count has to come from the file. The keys are key0 to key5, so fewer than six would mean
    // that one writer overwrote another's change.
    ZoPreferences::dropCaches();
    auto keys = ZoPreferences::copyKeyList(ZoStr("shared.domain"));
    EXPECT_EQ(keys->count(), 6u);
}

TEST_F(PreferencesTest, ValuesAreCopiedAndChecked) {
    auto domain = ZoStr("copy.domain");
    auto list = ZoMutableArray::array();
    list->addObject(ZoStr("one"));
    ZoPreferences::setAppValue(ZoStr("list"), list, domain);
    list->addObject(ZoStr("two"));  // not seen by the store
    auto stored = cast<ZoArray>(ZoPreferences::copyAppValue(ZoStr("list"), domain));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->count(), 1u);
    // A null object has no place in a property list, and it is refused when set, not later when
    // the file is written.
    EXPECT_THROW(ZoPreferences::setAppValue(ZoStr("bad"), ZoNull::null(), domain), ZoRaised);
    // Setting nullptr removes the key, so the next read finds nothing.
    ZoPreferences::setAppValue(ZoStr("list"), nullptr, domain);
    EXPECT_FALSE(ZoPreferences::copyAppValue(ZoStr("list"), domain));
}

TEST_F(PreferencesTest, DomainNamesCannotLeaveTheFolder) {
    for (const char* bad : {"", ".", "..", "../escape", "a/b", ".hidden"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ZoPreferences::pathForDomain(ZoStr(bad)));
        Ref<ZoError> err;
        // Setting a value in such a domain does not throw; the failure shows up when it is
        // synchronised.
        ZoPreferences::setAppValue(ZoStr("k"), ZoStr("v"), ZoStr(bad));
        EXPECT_FALSE(ZoPreferences::appSynchronize(ZoStr(bad), &err));
    }
    // Discards the values set under the bad names, so TearDown does not try to write them.
    ZoPreferences::dropCaches();
    // A dot inside a name is fine; the refused names with dots all begin with one.
    EXPECT_TRUE(ZoPreferences::pathForDomain(ZoStr("Carvolet.exe")));
}

TEST_F(PreferencesTest, DamagedFilesAreKeptAsideAndReadAsEmpty) {
    auto domain = ZoStr("damaged.domain");
    std::string file = ZoPreferences::pathForDomain(domain)->utf8();
    // Begins with the signature of a binary property list, so the reader has to find the damage in
    // what follows.
    teste::escreverArquivo(file, "bplist00 this is not a property list at all............");
    // This read is what moves the damaged file aside, so it has to come before the check for the
    // copy.
    EXPECT_FALSE(ZoPreferences::copyAppValue(ZoStr("x"), domain));
    EXPECT_TRUE(std::filesystem::exists(file + ".damaged"));
}

TEST_F(PreferencesTest, UserDefaultsLayerRegisteredValues) {
    auto u = ZoUserDefaults::userDefaultsForDomain(ZoStr("defaults.domain"));
    // Registered values lie beneath stored ones. "level" reads 2 from here, 7 once it is stored,
    // and 2 again after the stored value is removed.
    u->registerDefaults(ZoDictionary::dictionaryWithPairs({{ZoStr("level"), ZoNumber::numberWithInt(2)},
                                                           {ZoStr("flag"), ZoStr("YES")}}));
    EXPECT_EQ(u->integerForKey("level"), 2);
    // The registered value is the string "YES", which has to read as true.
    EXPECT_TRUE(u->boolForKey("flag"));
    u->setInteger(7, "level");
    EXPECT_EQ(u->integerForKey("level"), 7);
    u->removeObjectForKey("level");
    EXPECT_EQ(u->integerForKey("level"), 2);
    // A stored false is still a value and hides the registered "YES"; it must not be taken for a
    // missing key.
    u->setBool(false, "flag");
    EXPECT_FALSE(u->boolForKey("flag"));
    EXPECT_TRUE(u->synchronize());
    EXPECT_FALSE(u->stringForKey("missing"));
}

// Bundles --------------------------------------------------------------------------

TEST(Bundle, StringTablesWithKeyFallBack) {
    teste::PastaTemp tmp;
    std::filesystem::create_directories(tmp / "My.bundle/Resources/en.lproj");
    std::filesystem::create_directories(tmp / "My.bundle/Resources/pt.lproj");
    teste::escreverArquivo(tmp / "My.bundle/Info.plist",
                           "<plist><dict><key>ZoBundleIdentifier</key><string>com.ostrel.my</string></dict></plist>");
    // Holds both kinds of comment, a key with escaped quotes, a \U escape with four hex digits and
    // a pair without quotes. The escape becomes U+2019, which is e2 80 99 in UTF-8.
    teste::escreverArquivo(tmp / "My.bundle/Resources/en.lproj/Errors.strings",
                           "/* comment */\n\"Hello\" = \"Hello there\";\n// line\n\"Quote \\\"x\\\"\" = \"Can\\U2019t\";\nBare = Word;\n");
    // Has "Hello" but not "Bare", so that a lookup of the latter must go on to the next language.
    teste::escreverArquivo(tmp / "My.bundle/Resources/pt.lproj/Errors.strings", "\"Hello\" = \"Ol\xc3\xa1\";\n");
    auto b = ZoBundle::bundleWithPath(ZoStr((tmp / "My.bundle").string()));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->bundleIdentifier()->isEqualToString(std::string_view("com.ostrel.my")));
    // The same object comes back, not a second one for the same folder.
    EXPECT_EQ(ZoBundle::bundleWithIdentifier(ZoStr("com.ostrel.my")).get(), b.get());

    setenv("ZO_LANGUAGES", "en", 1);
    struct {
        const char* key;
        const char* expected;
    } cases[] = {{"Hello", "Hello there"}, {"Quote \"x\"", "Can\xe2\x80\x99t"}, {"Bare", "Word"}, {"Missing key", "Missing key"}};
    for (auto& c : cases)
        EXPECT_EQ(b->localizedStringForKey(ZoStr(c.key), nullptr, ZoStr("Errors"))->utf8(), c.expected) << c.key;
    // With a fallback value given, a missing key yields that value; with nullptr, as in the table
    // above, it yields the key.
    EXPECT_EQ(b->localizedStringForKey(ZoStr("Missing"), ZoStr("Fallback"), ZoStr("Errors"))->utf8(), "Fallback");
    // Languages are tried in the order listed. The bundle is already in use with "en", so the
    // change must take effect without reloading it.
    setenv("ZO_LANGUAGES", "pt,en", 1);
    EXPECT_EQ(b->localizedStringForKey(ZoStr("Hello"), nullptr, ZoStr("Errors"))->utf8(), "Ol\xc3\xa1");
    EXPECT_EQ(b->localizedStringForKey(ZoStr("Bare"), nullptr, ZoStr("Errors"))->utf8(), "Word");
    unsetenv("ZO_LANGUAGES");
}

TEST(Bundle, ShippedConduitTableSpellsTypographicCharacters) {
    auto b = ZoBundle::bundleNamed("HarloConduit");
    ASSERT_TRUE(b);
    ZoBundle::registerBundleForClass("ZoArray", b);
    EXPECT_EQ(ZoBundle::bundleForClass(ZoMutableArray::staticClass()), b.get());  // through the superclass
    setenv("ZO_LANGUAGES", "en", 1);
    // The doubled backslash puts the six characters \U2019 into the key, while the expected text
    // has the real apostrophe. Simply handing the key back would therefore fail.
    EXPECT_EQ(b->localizedStringForKey(ZoStr("Service can\\U2019t become functional"), nullptr, ZoStr("Errors"))->utf8(),
              "Service can\xe2\x80\x99t become functional");
    unsetenv("ZO_LANGUAGES");
}

TEST(Bundle, MalformedTablesAreRefused) {
    // In turn: no semicolon, no value, an open string, an open comment and no key.
    for (const char* bad : {"\"a\" = \"b\"", "\"a\" = ;", "\"unterminated", "/* open", "= \"x\";"}) {
        Ref<ZoError> err;
        // The length from strlen leaves out the closing zero byte, so the parser has to stop at
        // the end of the data.
        auto d = ZoParseStringsTable(ZoData::dataWithBytes(bad, std::strlen(bad)), &err);
        EXPECT_FALSE(d) << bad;
        EXPECT_TRUE(err) << bad;
    }
}

TEST(ProcessInfo, NameAndUUIDs) {
    EXPECT_GT(ZoProcessInfo::processInfo()->processName()->length(), 0u);
    auto u = ZoUUID::UUID();
    auto text = u->UUIDString();
    // 32 hex digits and four hyphens.
    EXPECT_EQ(text->length(), 36u);
    // The groups start with 8 and 4 digits, so with two hyphens index 14 is the first digit of the
    // third group. That digit is the version, 4 for a random UUID.
    EXPECT_EQ(text->characterAtIndex(14), u'4');
    auto back = ZoUUID::UUIDWithString(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(u));
    // A fresh UUID must differ, which also shows that isEqual does not accept just any UUID.
    EXPECT_FALSE(ZoUUID::UUID()->isEqual(u));
    EXPECT_FALSE(ZoUUID::UUIDWithString(ZoStr("not-a-uuid")));
}
