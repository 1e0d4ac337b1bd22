// Backup information and archives on real backup trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DNBackupUtilities.hpp"
#include "devicehelper/Helper.hpp"
#include "pasta_temp.hpp"
#include "parvex/QVRNames.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace devicehelper;
using namespace zo;

namespace {

namespace fs = std::filesystem;

// One root per process: the helper keeps it, as it keeps its folder cache.
std::string Root() {
    // These statics are initialized in order on the first call: the directory first, then the
    // variables that point into it. The root is asked for last, because the helper keeps the one
    // it first finds.
    static teste::PastaTemp dir;
    static std::string root = [] {
        setenv("PARVEX_APPDATA_DIR", dir.caminho().string().c_str(), 1);
        setenv("ZO_PREFERENCES_DIR", (dir / "prefs").string().c_str(), 1);
        // The archive test expects a folder name dated in UTC.
        setenv("TZ", "UTC", 1);
        return dunmarch::sharedBackupRootDirectory()->utf8();
    }();
    return root;
}

bool exists(const std::string& path) { return fs::exists(fs::u8path(path)); }

// Writes one property list into a folder of the shared root. Tests can meet each other's folders
// there, so each uses names of its own.
void put(const std::string& folder, const char* file, const ZoDictionary* d) {
    std::error_code ec;
    // The folder may exist already, as when a test writes Info.plist and then Manifest.plist. The
    // error is ignored, and a real failure shows in the write below. The assertion ends only this
    // helper, not the calling test.
    fs::create_directory(fs::u8path(Root() + "/" + folder), ec);
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(
        d, ZoStr(Root() + "/" + folder + "/" + file).get(), ZoPropertyListXMLFormat_v1_0, false));
}

Ref<ZoMutableDictionary> dict() { return ZoMutableDictionary::dictionary(); }

RequestArguments args(std::initializer_list<Ref<ZoObject>> v) { return RequestArguments(std::vector<Ref<ZoObject>>(v)); }

// Builds a manifest of the nested kind: the outer dictionary has version 6.0 and carries the inner
// one, with its own version and the applications, as serialized data. One application has AppInfo
// and the other does not, so a reader that filters on it must find one.
Ref<ZoDictionary> manifestWithInnerApps(const char* innerVersion) {
    auto app = dict();
    app->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("Name").get(), ZoStr("Notes").get()}}).get(), "AppInfo");
    auto apps = dict();
    apps->setObject(app.get(), "com.example.notes");
    apps->setObject(dict().get(), "com.example.noinfo");
    auto inner = dict();
    inner->setObject(ZoStr(innerVersion).get(), "Version");
    inner->setObject(apps.get(), "Applications");
    auto m = dict();
    m->setObject(ZoPropertyListSerialization::dataWithPropertyList(inner.get(), ZoPropertyListXMLFormat_v1_0).get(), "Data");
    m->setObject(ZoNumber::numberWithDouble(6.0).get(), "Version");
    return m;
}

// Null both for a missing entry and for one of another type, so the caller's assertion catches
// either.
ZoDictionary* infoOf(const ZoDictionary* reply) { return dynamic_cast<ZoDictionary*>(reply->objectForKey(parvex::QVRBackupInfo.get())); }

}  // namespace

TEST(BackupCompatibility, Versions) {
    struct Row { const char* b; const char* h; const char* want; };
    // A backup suits a device of the same or a later version. The parts compare as numbers: 4.9
    // comes before 4.10, where plain text would put it after. A leading V is ignored, and 3.1.3
    // against 4 shows that the number of parts may differ. Null is unfit on the backup side but no
    // obstacle on the device side.
    const Row rows[] = {{"4.1", "4.0", "Not Compatible"},  {"V1.0", "1.0", "Fully Compatible"},
                        {"4.9", "4.10", "Fully Compatible"}, {"4.10", "4.9", "Not Compatible"},
                        {"4.0", "4.0", "Fully Compatible"}, {"3.1.3", "4", "Fully Compatible"},
                        {nullptr, "4.0", "Not Compatible"}, {"9.0", nullptr, "Fully Compatible"}};
    for (const Row& r : rows) {
        Ref<ZoString> b = r.b ? ZoStr(r.b) : nullptr, h = r.h ? ZoStr(r.h) : nullptr;
        EXPECT_EQ(backupVersionCompatibility(b.get(), h.get()), r.want) << (r.b ? r.b : "-") << " vs " << (r.h ? r.h : "-");
    }
}

TEST(BackupCompatibility, TypesAndOrder) {
    struct Row { const char* b; const char* h; const char* want; };
    // Family and order both count. Quillo to Daskel or Daskel to Pellin moves application data
    // only, while Quillo to Pellin is full. Daskel1,1 may go to Daskel2,1, yet Tarrow2,1 suits its
    // own type and not Tarrow3,1.
    const Row rows[] = {{"Quillo2,1", "Daskel1,1", "Application Data Only Compatible"},
                        {"Daskel1,1", "Pellin1,2", "Application Data Only Compatible"},
                        {"Quillo2,1", "Pellin3,1", "Fully Compatible"}, {"Daskel1,1", "Daskel2,1", "Fully Compatible"},
                        {"Tarrow2,1", "Tarrow2,1", "Fully Compatible"}, {"Tarrow2,1", "Tarrow3,1", "Not Compatible"},
                        {nullptr, "Quillo1,1", "Not Compatible"}, {"Quillo1,1", nullptr, "Fully Compatible"}};
    for (const Row& r : rows) {
        Ref<ZoString> b = r.b ? ZoStr(r.b) : nullptr, h = r.h ? ZoStr(r.h) : nullptr;
        EXPECT_EQ(backupTypeCompatibility(b.get(), h.get()), r.want) << (r.b ? r.b : "-") << " vs " << (r.h ? r.h : "-");
    }
    // A higher number is a better match, except that unknown text gets 3, above the full match.
    struct Order { const char* c; int n; };
    for (const Order& o : {Order{"Not Compatible", 0}, Order{"Application Data Only Compatible", 1},
                           Order{"Fully Compatible", 2}, Order{"Maybe", 3}})
        EXPECT_EQ(_compatabilityOrder(ZoStr(o.c).get()), o.n) << o.c;
}

TEST(BackupInfo, DefaultsManifestsAndMissingFolders) {
    put("manifest_only", "Manifest.plist", manifestWithInnerApps("6.2").get());
    // With no Info.plist the name and type fall back to fixed defaults, and the folder name serves
    // as identifier.
    Ref<ZoDictionary> reply = _getBackupInfo(args({ZoStr("manifest_only")}));
    ZoDictionary* info = infoOf(reply.get());
    ASSERT_TRUE(info);
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(info->objectForKey("Device Name")))->isEqualToString("Unknown"));
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(info->objectForKey("Product Type")))->isEqualToString("Quillo1,1"));
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(info->objectForKey("Source Identifier")))->isEqualToString("manifest_only"));
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(info->objectForKey("Backup Path")))->isEqualToString(Root() + "/manifest_only"));
    EXPECT_TRUE(cast<ZoNumber>(Ref<ZoObject>(info->objectForKey("Contains Application Data")))->boolValue());

    fs::create_directory(fs::u8path(Root() + "/empty"));
    // The first two are ordinary names with nothing to read behind them; the others are not plain
    // folder names. Both kinds give the same error, -32.
    for (const char* t : {"empty", "missing", "..", ".", "", "a/b", "a\\b", "c:"}) {
        Ref<ZoDictionary> r = _getBackupInfo(args({ZoStr(t)}));
        EXPECT_EQ(cast<ZoNumber>(Ref<ZoObject>(r->objectForKey("errorCode")))->intValue(), -32) << t;
    }
    // The tree's parent has a manifest too; ".." must not reach it.
    put("../", "Manifest.plist", manifestWithInnerApps("6.2").get());
    EXPECT_TRUE(_getBackupInfo(args({ZoStr("..")}))->objectForKey("errorCode"));
}

TEST(BackupInfo, ApplicationsByManifestVersion) {
    put("inner6", "Manifest.plist", manifestWithInnerApps("6.2").get());
    Ref<ZoDictionary> r = _copyApplicationsInBackup(args({ZoStr(Root()), ZoStr("inner6")}));
    auto* apps = dynamic_cast<ZoDictionary*>(r->objectForKey(parvex::QVRBackupApplicationsKey.get()));
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->count(), 1u);  // the entry without AppInfo is left out
    EXPECT_TRUE(apps->objectForKey("com.example.notes"));

    put("inner7", "Manifest.plist", manifestWithInnerApps("7.0").get());  // refused inner version
    r = _copyApplicationsInBackup(args({ZoStr(Root()), ZoStr("inner7")}));
    // The refused version still gives a dictionary, only an empty one.
    EXPECT_EQ(static_cast<ZoDictionary*>(r->objectForKey(parvex::QVRBackupApplicationsKey.get()))->count(), 0u);

    auto whole = dict();
    // At outer version 7 the applications stand directly in the manifest. The entry is a bare
    // string without AppInfo and is still expected, unlike in the nested form.
    whole->setObject(ZoNumber::numberWithInt(7).get(), "Version");
    whole->setObject(ZoDictionary::dictionaryWithPairs({{ZoStr("com.x").get(), ZoStr("entry").get()}}).get(), "Applications");
    put("v7", "Manifest.plist", whole.get());
    r = _copyApplicationsInBackup(args({ZoStr(Root()), ZoStr("v7")}));
    apps = static_cast<ZoDictionary*>(r->objectForKey(parvex::QVRBackupApplicationsKey.get()));
    EXPECT_TRUE(apps->objectForKey("com.x"));
}

TEST(BackupInfo, CompatibleSourcesForATablet) {
    // Both backups pass on version, 4.9 against 4.10, but a Quillo2,1 backup gives a Daskel1,1
    // only its application data. The backup without applications then has nothing to offer and
    // must be left out.
    auto info = dict();
    info->setObject(ZoStr("Quillo2,1").get(), "Product Type");
    info->setObject(ZoStr("4.9").get(), "Product Version");
    put("phone_apps", "Info.plist", info.get());
    put("phone_apps", "Manifest.plist", manifestWithInnerApps("6.2").get());
    put("phone_noapps", "Info.plist", info.get());
    put("phone_noapps", "Manifest.plist", dict().get());
    auto device = ZoDictionary::dictionaryWithPairs({{ZoStr("Product Type").get(), ZoStr("Daskel1,1").get()},
                                                     {ZoStr("Product Version").get(), ZoStr("4.10").get()}});
    Ref<ZoDictionary> r = _getCompatibleSourcesForRestore(args({ZoStr(Root()), device}));
    auto* list = dynamic_cast<ZoArray*>(r->objectForKey(parvex::QVRSourcesForRestoreKey.get()));
    ASSERT_TRUE(list);
    bool apps = false, noapps = false;
    // Folders written by other tests may be in the list too, so it is searched by identifier and
    // its length is not checked.
    for (ZoUInteger i = 0; i < list->count(); ++i) {
        auto* d = static_cast<ZoDictionary*>(list->objectAtIndex(i));
        std::string id = cast<ZoString>(Ref<ZoObject>(d->objectForKey("Source Identifier")))->utf8();
        apps |= id == "phone_apps";
        noapps |= id == "phone_noapps";
        if (id == "phone_apps") {
            EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(d->objectForKey("Restore Compatibility")))
                            ->isEqualToString("Application Data Only Compatible"));
        }
    }
    EXPECT_TRUE(apps);
    EXPECT_FALSE(noapps);
}

TEST(BackupArchive, DatedNameAndDisplayName) {
    auto info = dict();
    info->setObject(ZoStr("Phone").get(), "Display Name");
    put("archme", "Info.plist", info.get());
    auto m = dict();
    // 25 hours and 61 seconds after the start of 2001 is 01:01:01 on 2 January, hence the suffix
    // 20010102-010101 below.
    m->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(3600 * 25 + 61).get(), "Date");
    put("archme", "Manifest.plist", m.get());
    _archiveBackup(args({ZoStr("archme")}));
    EXPECT_FALSE(exists(Root() + "/archme"));
    std::string moved = Root() + "/archme-20010102-010101";
    ASSERT_TRUE(exists(moved));
    auto back = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithContentsOfFile(
        ZoStr(moved + "/Info.plist").get(), ZoPropertyListImmutable));
    std::string name = cast<ZoString>(Ref<ZoObject>(back->objectForKey("Display Name")))->utf8();
    // The prefix is 8 characters long, so the size check proves that something follows it without
    // fixing what.
    EXPECT_EQ(name.rfind("Phone - ", 0), 0u) << name;
    EXPECT_GT(name.size(), 8u);

    // Refused names leave everything where it is.
    put("keep", "Info.plist", info.get());
    for (const char* t : {"..", "a..b", "keep/..", "/", "a\\b", "~keep", ""}) _archiveBackup(args({ZoStr(t)}));
    EXPECT_TRUE(exists(Root() + "/keep"));
    // Names such as "/" or an empty one could resolve to the root itself, which must stay in
    // place.
    EXPECT_TRUE(exists(Root()));
}
