// The backup tree's shared utilities.
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <string>

#include "DNBackupUtilities.hpp"
#include "pasta_temp.hpp"
#include "DNFileManager.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace dunmarch;
using namespace zo;

namespace {

// Checks the backup utilities and file managers against a temporary folder and a preference
// version stored in the user defaults. Both are inputs that the utilities may hold on to, so each
// change of them in the fixture is followed by a reset. Tests of pure comparisons and name checks
// need neither and run without the fixture.
class Utilities : public ::testing::Test {
protected:
    void SetUp() override {
        // Forward slashes on each platform, so that paths built by joining text compare equal to
        // the ones returned.
        dir_ = tmp_.caminho().generic_string();
        setenv("PARVEX_APPDATA_DIR", (dir_ + "/appdata").c_str(), 1);
        setenv("ZO_PREFERENCES_DIR", (dir_ + "/prefs").c_str(), 1);
        // Comes after the variables are set, so that what the utilities look up next is taken from
        // this test's folder.
        resetBackupUtilitiesForTesting();
    }
    // The domain's defaults stay in memory past the folder: the next case
    // starts without the key, as a run of its own would.
    void TearDown() override {
        auto d = ZoUserDefaults::userDefaultsForDomain(ZoStr("com.ostrel.Dunmarch").get());
        d->removeObjectForKey("version");
        d->synchronize();
        resetBackupUtilitiesForTesting();
    }
    void setPreferenceVersion(const char* v) {
        auto d = ZoUserDefaults::userDefaultsForDomain(ZoStr("com.ostrel.Dunmarch").get());
        d->setObject(ZoStr(v).get(), "version");
        d->synchronize();
        // Without this reset a version already looked up could still answer, as when one test sets
        // two preferences in a row.
        resetBackupUtilitiesForTesting();
    }
    teste::PastaTemp tmp_;
    std::string dir_;
};

// The inner manifest travels as a serialized property list in "Data", not as a nested dictionary.
// A null auth leaves "AuthVersion" out altogether.
Ref<ZoDictionary> outer(ZoObject* auth, const char* innerVersion) {
    auto inner = ZoDictionary::dictionaryWithPairs({{ZoStr("Version").get(), ZoStr(innerVersion).get()},
                                                    {ZoStr("Applications").get(), ZoDictionary::dictionary().get()}});
    auto data = ZoPropertyListSerialization::dataWithPropertyList(inner.get(), ZoPropertyListXMLFormat_v1_0);
    auto m = ZoMutableDictionary::dictionary();
    m->setObject(data.get(), "Data");
    if (auth) m->setObject(auth, "AuthVersion");
    return m;
}

}  // namespace

TEST_F(Utilities, InnerVersionsUnderTheDefaultPreference) {
    struct Row { const char* v; bool ok; };
    // The accepted versions are not one range: 2.9 and 3.5 pass while 3.0 between them does not.
    // "3" and "3.0" fare alike, and text that is no number is refused.
    const Row rows[] = {{"2.9", true}, {"4", true},  {"5.1", true}, {"6.2", true}, {"6.9", true}, {"3.0", false},
                        {"3", false},  {"7.0", false}, {"abc", false}, {"0", false}, {"3.5", true}, {"5.0", true}};
    for (const Row& r : rows) EXPECT_EQ(isInnerManifestVersionCompatible(ZoStr(r.v).get()), r.ok) << r.v;
    EXPECT_FALSE(isInnerManifestVersionCompatible(nullptr));
    EXPECT_EQ(currentInnerManifestVersion()->utf8(), "6.2");
    EXPECT_EQ(backupPreferenceVersion()->utf8(), "1.7");
}

TEST_F(Utilities, AnOlderPreferenceNarrowsTheInnerVersions) {
    setPreferenceVersion("1.3");
    EXPECT_EQ(currentInnerManifestVersion()->utf8(), "3.3");
    struct Row { const char* v; bool ok; };
    // 3.5 and 5.1 lie above the current 3.3 and still pass, while 4.0, which the default
    // preference accepts, is now refused.
    const Row rows[] = {{"4.0", false}, {"2.9", true}, {"3.5", true}, {"3.0", false}, {"5.1", true}, {"5.3", false}};
    for (const Row& r : rows) EXPECT_EQ(isInnerManifestVersionCompatible(ZoStr(r.v).get()), r.ok) << r.v;
}

TEST_F(Utilities, PreferenceVersionsComparedByComponents) {
    // "1.10" is newer than "1.4", though it reads smaller as a number.
    setPreferenceVersion("1.10");
    EXPECT_EQ(currentInnerManifestVersion()->utf8(), "6.2");
    // The second component decides: 3 is below 4, and the trailing 9 does not lift the version.
    setPreferenceVersion("1.3.9");
    EXPECT_EQ(currentInnerManifestVersion()->utf8(), "3.3");
}

TEST(Versions, DottedComparison) {
    struct Row { const char* a; const char* b; int sign; };
    // Components are compared as numbers, so 10 is above 9. Missing ones count as zero, which
    // makes "4" equal to "4.0.0", and empty or non-numeric text equals "0".
    const Row rows[] = {{"4.10", "4.9", 1}, {"4.9", "4.10", -1}, {"4", "4.0", 0}, {"4.0.0", "4", 0},
                        {"", "0", 0},       {"10.0", "9.9", 1},  {"4.0.1", "4", 1}, {"1.3", "1.4", -1},
                        {"7.1.2", "7.1.10", -1}, {"abc", "0", 0}};
    for (const Row& r : rows) {
        int c = compareDottedVersions(r.a, r.b);
        // Reduces the result to -1, 0 or 1, since just its sign is checked: 7 gives 1 - 0 and -5
        // gives 0 - 1.
        EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
    }
}

TEST(Names, PlainFolderNames) {
    struct Row { std::string n; bool ok; };
    // "." and ".." would name the folder itself or its parent, while "..." is an ordinary name.
    // Separators of both kinds, a colon and control characters, 0x7F included, are refused on
    // every platform.
    const Row rows[] = {{"abc123", true}, {"0123456789abcdef0123456789abcdef01234567", true}, {"a.b", true},
                        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/abs", false},
                        {"a\\b", false}, {"c:", false}, {std::string("a\nb"), false}, {std::string("a\x7f"), false},
                        {"...", true}};
    for (const Row& r : rows) EXPECT_EQ(isPlainFolderName(r.n), r.ok) << r.n;
}

TEST_F(Utilities, OuterManifests) {
    // A missing "AuthVersion" is accepted like 2.0. The next two refusals have one cause each:
    // first the outer version with a good inner one, then the inner version alone.
    EXPECT_TRUE(innerManifestFromManifest(outer(nullptr, "6.2").get()));
    EXPECT_TRUE(innerManifestFromManifest(outer(ZoNumber::numberWithDouble(2.0).get(), "6.2").get()));
    EXPECT_FALSE(innerManifestFromManifest(outer(ZoNumber::numberWithInt(3).get(), "6.2").get()));
    EXPECT_FALSE(innerManifestFromManifest(outer(nullptr, "7.0").get()));
    EXPECT_FALSE(innerManifestFromManifest(nullptr));
    // The 11 bytes are real data but do not parse; the empty dictionary further down has no "Data"
    // at all.
    auto bad = ZoDictionary::dictionaryWithPairs({{ZoStr("Data").get(), ZoData::dataWithBytes("not a plist", 11).get()}});
    EXPECT_FALSE(innerManifestFromManifest(bad.get()));
    EXPECT_FALSE(innerManifestFromManifest(ZoDictionary::dictionary().get()));
}

TEST_F(Utilities, SharedRootIsMadeAndKept) {
    auto root = sharedBackupRootDirectory();
    EXPECT_EQ(root->utf8(), dir_ + "/appdata/Sorrindel/Backup");
    EXPECT_TRUE(std::filesystem::is_directory(root->utf8()));
    // The root found first is kept although the variable now points elsewhere; a reset would be
    // needed to look it up again.
    setenv("PARVEX_APPDATA_DIR", (dir_ + "/other").c_str(), 1);
    EXPECT_EQ(sharedBackupRootDirectory()->utf8(), root->utf8());
    // The path is simply joined, so the backup folder need not exist.
    EXPECT_EQ(manifestPathForBackup(ZoStr("/x/y").get())->utf8(), "/x/y/Manifest.plist");
}

TEST_F(Utilities, ToolFileManagersAreSharedAndForward) {
    EXPECT_EQ(DNFileManager::defaultManager(), DNFileManager::defaultManager());
    EXPECT_EQ(RZFileManager::defaultManager(), RZFileManager::defaultManager());
    auto tree = ZoStr(dir_ + "/tree");
    ASSERT_TRUE(RZFileManager::defaultManager()->createDirectoryAtPath(tree.get(), nullptr));
    ASSERT_TRUE(RZFileManager::defaultManager()->createDirectoryAtPath(ZoStr(dir_ + "/tree/sub").get(), nullptr));
    EXPECT_TRUE(DNFileManager::defaultManager()->fileExistsAtPath(tree.get()));
    // The folder still holds "sub", so removal has to take the contents along. Listing the missing
    // folder afterwards gives null, not an empty list.
    EXPECT_TRUE(DNFileManager::defaultManager()->removeFileAtPath(tree.get()));
    EXPECT_FALSE(DNFileManager::defaultManager()->fileExistsAtPath(tree.get()));
    EXPECT_FALSE(RZFileManager::defaultManager()->directoryContentsAtPath(tree.get()));
}
