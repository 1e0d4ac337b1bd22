// The tool's reading of backup folders and its interactive choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DNBackupChoice.hpp"
#include "pasta_temp.hpp"
#include "DNBackupUtilities.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

using namespace dunmarch;
using namespace zo;

namespace {

// Gives each test its own temporary folder with an empty backup root, plus helpers that fill it
// with backup folders and their property lists.
class Choice : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.caminho().generic_string();
        setenv("PARVEX_APPDATA_DIR", (dir_ + "/appdata").c_str(), 1);
        setenv("ZO_PREFERENCES_DIR", (dir_ + "/prefs").c_str(), 1);
        // The backup root is kept after its first reading, so the resets are needed for a test to
        // see the variables set above and not the folder of the test before.
        resetBackupChoiceForTesting();
        resetBackupUtilitiesForTesting();
        root_ = dir_ + "/appdata/Sorrindel/Backup";
        std::filesystem::create_directories(root_);
    }
    void folder(const std::string& name) { std::filesystem::create_directory(root_ + "/" + name); }
    // Creating a folder that already exists is no error, so a test can call this twice for one
    // name, as FormatVersions does for Status.plist and Manifest.plist.
    void plist(const std::string& name, const char* file, const ZoDictionary* d) {
        folder(name);
        ZoPropertyListSerialization::writePropertyListToFile(d, ZoStr(root_ + "/" + name + "/" + file).get(),
                                                             ZoPropertyListXMLFormat_v1_0, false);
    }
    // The list holds plain pointers. Objects made inside the call, such as ZoStr("Phone").get(),
    // live until the end of the full expression, long enough for the dictionary to be filled.
    static Ref<ZoDictionary> dict(std::initializer_list<std::pair<const char*, ZoObject*>> kv) {
        auto d = ZoMutableDictionary::dictionary();
        for (auto& [k, v] : kv) d->setObject(v, k);
        return d;
    }
    teste::PastaTemp tmp_;
    std::string dir_, root_;
};

}  // namespace

// Once read, the root no longer follows the environment variable; only setBackupRootDirectory
// moves it.
TEST_F(Choice, RootIsKeptUntilReplaced) {
    EXPECT_EQ(backupRootDirectory()->utf8(), root_);
    setenv("PARVEX_APPDATA_DIR", "/elsewhere", 1);
    EXPECT_EQ(backupRootDirectory()->utf8(), root_);
    setBackupRootDirectory(ZoStr(dir_ + "/moved").get());
    EXPECT_EQ(backupRootDirectory()->utf8(), dir_ + "/moved");
}

// A placeholder holds the single key OstrelDunmarch, set to true. An existing Info.plist keeps its
// content, and a folder that does not exist is refused.
TEST_F(Choice, PlaceholderNeverOverwrites) {
    folder("new");
    EXPECT_TRUE(_createPlaceholderInfo(ZoStr("new").get()));
    auto info = _backupInfoForIdentifier(ZoStr("new").get());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->count(), 1u);
    EXPECT_TRUE(cast<ZoNumber>(Ref<ZoObject>(info->objectForKey("OstrelDunmarch")))->boolValue());
    plist("old", "Info.plist", dict({{"Device Name", ZoStr("Phone").get()}}).get());
    EXPECT_FALSE(_createPlaceholderInfo(ZoStr("old").get()));
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(_backupInfoForIdentifier(ZoStr("old").get())->objectForKey("Device Name"))));
    EXPECT_FALSE(_createPlaceholderInfo(ZoStr("missing").get()));
    for (const char* bad : {"..", ".", "", "a/b", "a\\b", "c:"}) EXPECT_FALSE(_createPlaceholderInfo(ZoStr(bad).get())) << bad;
    // Had \"..\" been accepted, the placeholder would have landed one level above the backup root,
    // at this path.
    struct stat st {};
    EXPECT_NE(stat((dir_ + "/appdata/Sorrindel/Info.plist").c_str(), &st), 0);
}

// Rows vary which keys are present. Version with Backup Success gives 2 if Manifest.plist has a
// Version, else 1; Backup Success alone gives 1; Version alone with the state \"old\" gives 1,
// with \"new\" 2. No keys at all give 2.
TEST_F(Choice, FormatVersions) {
    auto anyRef = ZoStr("x");
    auto* any = anyRef.get();
    struct Row { const char* name; bool version, success, manifestVersion; const char* state; int expected; };
    const Row rows[] = {
        {"none", false, false, false, nullptr, 2}, {"both_manifest", true, true, true, nullptr, 2},
        {"both_nomanifest", true, true, false, nullptr, 1}, {"old", true, false, false, "old", 1},
        {"other_state", true, false, false, "new", 2}, {"only_success", false, true, false, nullptr, 1},
    };
    for (const Row& r : rows) {
        auto s = ZoMutableDictionary::dictionary();
        if (r.version) s->setObject(any, "Version");
        if (r.success) s->setObject(any, "Backup Success");
        if (r.state) s->setObject(ZoStr(r.state).get(), "BackupState");
        plist(r.name, "Status.plist", s.get());
        if (r.manifestVersion) plist(r.name, "Manifest.plist", dict({{"Version", any}}).get());
        EXPECT_EQ(_backupFormatVersion(ZoStr(r.name).get()), r.expected) << r.name;
    }
    EXPECT_EQ(_backupFormatVersion(ZoStr("no_such_folder").get()), 2);
    folder("garbage");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the next line reads it.
    std::ofstream(root_ + "/garbage/Status.plist") << "not a plist";
    EXPECT_EQ(_backupFormatVersion(ZoStr("garbage").get()), 2);
}

// The folder v1 has only Backup Success and so counts as format 1. Actions 2 and 7 take that from
// the source, 3 and 4 from the target, while 10 and 11 answer 2 whatever the folders hold.
TEST_F(Choice, VersionsByAction) {
    plist("v1", "Status.plist", dict({{"Backup Success", ZoNumber::yes()}}).get());
    auto v1 = ZoStr("v1");
    struct Row { int action; const ZoString* source; const ZoString* target; int expected; };
    const Row rows[] = {{1, v1.get(), v1.get(), 0}, {2, v1.get(), nullptr, 1}, {3, nullptr, v1.get(), 1},
                        {4, nullptr, v1.get(), 1},  {7, v1.get(), nullptr, 1}, {10, v1.get(), v1.get(), 2},
                        {11, v1.get(), v1.get(), 2}, {99, nullptr, nullptr, 0}};
    for (const Row& r : rows) EXPECT_EQ(chooseBackupVersion(r.action, r.source, r.target), r.expected) << r.action;
    auto d = ZoUserDefaults::userDefaultsForDomain(ZoStr("com.ostrel.Dunmarch").get());
    // The stored preference changes the answer for action 1 from 0 to 1 but leaves action 10 at 2.
    d->setInteger(1, "Version");
    d->synchronize();
    EXPECT_EQ(chooseBackupVersion(1, nullptr, nullptr), 1);
    EXPECT_EQ(chooseBackupVersion(10, nullptr, nullptr), 2);
}

TEST_F(Choice, WhichActionsNeedWhat) {
    for (int a : {2, 4, 5, 7, 8}) EXPECT_TRUE(_isSourceIdentifierRequired(a)) << a;
    for (int a : {1, 3, 6, 10, 11}) EXPECT_FALSE(_isSourceIdentifierRequired(a)) << a;
    EXPECT_THROW(_isSourceIdentifierRequired(9), std::logic_error);
    for (int a : {1, 2, 3, 7, 10, 11}) EXPECT_TRUE(_isTargetIdentifierRequired(a, nullptr)) << a;
    EXPECT_FALSE(_isTargetIdentifierRequired(6, nullptr));
    // For action 4 the answer hangs on the source's version, so asking without a source is a logic
    // error and not a plain false.
    EXPECT_THROW(_isTargetIdentifierRequired(4, nullptr), std::logic_error);
    struct Row { const char* name; Ref<ZoObject> version; bool needs; };
    // A target is needed from Product Version 4.0 up, given as text or number. \"10.0\" guards
    // against comparing text character by character, which would put it below \"4.0\". A source
    // without Info.plist needs none.
    const Row rows[] = {{"p39", ZoStr("3.9"), false}, {"p40", ZoStr("4.0"), true},
                        {"p410", ZoStr("4.10"), true}, {"p10", ZoStr("10.0"), true},
                        {"n5", ZoNumber::numberWithDouble(5.0), true}, {"n3", ZoNumber::numberWithDouble(3.5), false},
                        {"none", nullptr, false}};
    for (const Row& r : rows) {
        if (r.version) plist(r.name, "Info.plist", dict({{"Product Version", r.version.get()}}).get());
        for (int a : {4, 5, 8}) EXPECT_EQ(_isTargetIdentifierRequired(a, ZoStr(r.name).get()), r.needs) << r.name;
    }
}

// Numbers count listed folders only, so 3 means ddd because ccc is skipped. Display Name wins over
// Device Name, and the folder name stands in when both are missing. In the third row five lines
// are rejected before 2 picks bbb; in the last, input ends after two rejected lines and nothing is
// chosen.
TEST_F(Choice, PromptTakesNumbersInRangeAndEndsWithInput) {
    plist("aaa", "Info.plist", dict({{"Display Name", ZoStr("First").get()}, {"Device Name", ZoStr("X").get()}}).get());
    plist("bbb", "Info.plist", dict({{"Device Name", ZoStr("Second").get()}}).get());
    folder("ccc");  // no Info.plist: not listed
    plist("ddd", "Info.plist", ZoDictionary::dictionary().get());
    struct Row { const char* input; const char* chosen; };
    const Row rows[] = {{"1\n", "aaa"}, {"3\n", "ddd"}, {"0\n9\nabc\n2x\n\n2\n", "bbb"}, {"", nullptr}, {"4\nzz", nullptr}};
    for (const Row& r : rows) {
        std::istringstream in(r.input);
        std::ostringstream out;
        auto c = _chooseSourceIdentifier(in, out);
        if (r.chosen) {
            ASSERT_TRUE(c) << r.input;
            EXPECT_EQ(c->utf8(), r.chosen);
        } else {
            EXPECT_FALSE(c) << r.input;
        }
        // The first 54 characters cover the list, the blank line and the start of the prompt; the
        // rest of its wording is left open.
        EXPECT_EQ(out.str().substr(0, 54), "1. First (aaa)\n2. Second (bbb)\n3. ddd (ddd)\n\nPlease se");
    }
}

TEST_F(Choice, PromptWithOneOrNoEntries) {
    std::istringstream in("1\n");
    std::ostringstream out;
    // With an empty root there is nothing to choose, even though the input offers 1.
    EXPECT_FALSE(_chooseSourceIdentifier(in, out));
    folder("only");  // no Info.plist, taken as it is
    auto c = _chooseSourceIdentifier(in, out);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->utf8(), "only");
    folder("second");  // two entries, neither listable: none, no prompt
    std::ostringstream out2;
    EXPECT_FALSE(_chooseSourceIdentifier(in, out2));
    EXPECT_EQ(out2.str(), "\n");
}
