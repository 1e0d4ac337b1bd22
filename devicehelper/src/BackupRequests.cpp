// What the backup tree holds: backup information, which backups can restore
// a handset, their applications, and archiving a target's backup.
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "DNBackupUtilities.hpp"
#include "DNFileManager.hpp"
#include "devicehelper/Helper.hpp"
#include "parvex/QVRNames.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/CalendarFormat.hpp"
#include "zo/ZoDateText.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using dunmarch::RZFileManager;
using wendrel::_WRLog;

namespace {

// These texts are compared as well as reported: order() ranks them by exact match, and the one
// chosen for a backup goes into the reply under "Restore Compatibility".
const char* kFully = "Fully Compatible";
const char* kAppDataOnly = "Application Data Only Compatible";
const char* kNot = "Not Compatible";

// The folder of a target; none for a name that is not one plain folder name.
Ref<ZoString> _backupFolderForTarget(const ZoString* target) {
    if (!target || !dunmarch::isPlainFolderName(target->utf8())) return nullptr;
    static std::mutex lock;
    static std::map<std::string, Ref<ZoString>> cache;
    std::lock_guard<std::mutex> g(lock);
    // A new target gets an empty slot here that the next line fills, so the path is built once per
    // target. The slot is a reference into the shared map, which is why the lock is held until the
    // result has been copied out.
    auto& slot = cache[target->utf8()];
    if (!slot) slot = dunmarch::sharedBackupRootDirectory()->stringByAppendingPathComponent(target);
    return slot;
}

Ref<ZoDictionary> readDictionary(const ZoString* path) {
    // A property list whose top level is something other than a dictionary ends up as none, the
    // same result the callers test for an unreadable file.
    return cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithContentsOfFile(path, ZoPropertyListImmutable));
}

Ref<ZoString> child(const ZoString* folder, const char* name) { return folder->stringByAppendingPathComponent(ZoStr(name).get()); }

bool hasType(const ZoDictionary* attrs, const ZoConstantString& type) {
    // Missing attributes, or a type entry that is not text, count as "not this type". A path that
    // does not exist is therefore neither a directory nor a regular file.
    auto* t = attrs ? dynamic_cast<ZoString*>(attrs->objectForKey(ZoFileType.get())) : nullptr;
    return t && t->isEqualToString(type.utf8());
}

// Text of a string or number value; none otherwise.
Ref<ZoString> textOf(ZoObject* o) {
    if (auto* s = dynamic_cast<ZoString*>(o)) return Ref<ZoString>(s);
    if (auto* n = dynamic_cast<ZoNumber*>(o)) return n->stringValue();
    return nullptr;
}

// Used for a backup folder whose Info.plist is absent or unreadable, and kept only if the manifest
// can be read. With version 1.1 and type "Quillo1,1" such a backup is rated fully compatible with
// a "Quillo" handset of version 1.1 or later.
Ref<ZoMutableDictionary> defaultBackupInfo() {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr("Unknown").get(), "Device Name");
    d->setObject(ZoStr("Unknown").get(), "Display Name");
    d->setObject(ZoDate::dateWithTimeIntervalSinceReferenceDate(0).get(), "Last Backup Date");
    d->setObject(ZoStr("Quillo1,1").get(), "Product Type");
    d->setObject(ZoStr("1.1").get(), "Product Version");
    d->setObject(ZoStr("00000000000").get(), "Serial Number");
    d->setObject(ZoStr("Unknown").get(), "Target Identifier");
    d->setObject(ZoStr("Device").get(), "Target Type");
    return d;
}

// Collects the applications of one backup, keyed as in its manifest. The result is a dictionary in
// every case, and an empty one stands for a bad name, a missing manifest or a backup without
// applications, so callers can use count() without a null test.
Ref<ZoDictionary> applicationsInBackup(const ZoString* folder, const ZoString* target) {
    auto result = ZoMutableDictionary::dictionary();
    if (!folder || !target || !dunmarch::isPlainFolderName(target->utf8())) return result;
    _WRLog(__FILE__, __func__, 6, "Gathering application info for device %@ at %@", target, folder);
    Ref<ZoDictionary> manifest =
        readDictionary(dunmarch::manifestPathForBackup(folder->stringByAppendingPathComponent(target).get()).get());
    if (!manifest) {
        _WRLog(__FILE__, __func__, 3, "No manifest found for %@ at %@", target, folder);
        return result;
    }
    Ref<ZoString> version = textOf(manifest->objectForKey("Version"));
    // The manifest version decides where the applications are found: below 7 they sit in an inner
    // manifest, from 7 on directly in the outer one.
    if (dunmarch::leadingDouble(version ? version->utf8() : "") < 7) {
        Ref<ZoDictionary> inner = dunmarch::innerManifestFromManifest(manifest.get());
        auto* apps = inner ? dynamic_cast<ZoDictionary*>(inner->objectForKey("Applications")) : nullptr;
        if (apps)
            for (const auto& e : apps->entries()) {
                // In the inner manifest the wanted data is one level deeper, under "AppInfo".
                // Entries of another type or without that key are left out instead of failing the
                // whole collection.
                auto* entry = dynamic_cast<ZoDictionary*>(e.value.get());
                if (e.key && entry)
                    if (ZoObject* info = entry->objectForKey("AppInfo")) result->setObject(info, e.key.get());
            }
    } else if (auto* apps = dynamic_cast<ZoDictionary*>(manifest->objectForKey("Applications"))) {
        // The outer manifest's entries are taken over whole, with no look inside for "AppInfo".
        result->addEntriesFromDictionary(apps);
    }
    return result;
}

// The rank serves to find the weaker of two verdicts, so a lower number means a stricter one.
// Unknown text ranks 3, above "Fully Compatible", and thus can never displace a known verdict when
// the smaller rank is chosen.
int order(const std::string& c) {
    if (c == kNot) return 0;
    if (c == kAppDataOnly) return 1;
    if (c == kFully) return 2;
    _WRLog(__FILE__, __func__, 4, "No ordering known for compatability: %s", c.c_str());
    return 3;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

// None is ranked as empty text, which is logged and gets 3 like any other unknown wording.
int _compatabilityOrder(const ZoString* compatibility) { return order(compatibility ? compatibility->utf8() : ""); }

// The order of the null tests matters: without a handset version there is nothing to restrict, so
// even a backup without a version passes. With one, a backup of unknown version is refused. Only a
// newer backup fails after that: 5.0 onto 5.1 is allowed, 5.1 onto 5.0 is not, and equal versions
// pass.
std::string backupVersionCompatibility(const ZoString* backup, const ZoString* handset) {
    if (!handset) return kFully;
    if (!backup) return kNot;
    // Accepted before the comparison because this text starts with a letter and is not a plain
    // dotted number.
    if (backup->isEqualToString("V1.0")) return kFully;
    // By dotted components: a 4.10 backup is newer than a 4.9 handset.
    return dunmarch::compareDottedVersions(backup->utf8(), handset->utf8()) > 0 ? kNot : kFully;
}

// "Quillo" and "Pellin" types form one family and "Daskel" types the other. Crossing families
// leaves only application data, so "Quillo3,1" onto "Daskel2,1" gives the middle verdict, while
// "Quillo3,1" onto "Pellin4,1" stays fully compatible. Missing values are treated as in the
// version check.
std::string backupTypeCompatibility(const ZoString* backup, const ZoString* handset) {
    if (!handset) return kFully;
    if (!backup) return kNot;
    std::string b = backup->utf8(), h = handset->utf8();
    bool bPhone = startsWith(b, "Quillo") || startsWith(b, "Pellin"), hPhone = startsWith(h, "Quillo") || startsWith(h, "Pellin");
    bool bTablet = startsWith(b, "Daskel"), hTablet = startsWith(h, "Daskel");
    if ((bPhone && hTablet) || (bTablet && hPhone)) return kAppDataOnly;
    if ((bPhone && hPhone) || (bTablet && hTablet)) return kFully;
    // Reached only when at least one side belongs to neither family. The backup's type must then
    // begin with the whole type text of the handset.
    return b.rfind(h, 0) == 0 ? kFully : kNot;
}

// Describes one backup folder. Either Info.plist or the manifest is enough: without the first the
// default values are used, without the second the encryption and application entries are not
// added. Only when neither can be read is the folder dropped.
Ref<ZoDictionary> _getBackupInfoForTarget(const ZoString* target) {
    Ref<ZoString> path = _backupFolderForTarget(target);
    if (!path) return nullptr;
    auto* fm = RZFileManager::defaultManager();
    if (!hasType(fm->fileAttributesAtPath(path.get(), false).get(), ZoFileTypeDirectory)) {
        _WRLog(__FILE__, __func__, 7, "Skipping path for restore, not a directory: %@", path.get());
        return nullptr;
    }
    Ref<ZoString> infoPath = child(path.get(), "Info.plist");
    Ref<ZoDictionary> infoAttrs = fm->fileAttributesAtPath(infoPath.get(), false);
    // An absent Info.plist is tolerated, but one that exists as something other than a regular
    // file disqualifies the whole backup.
    if (infoAttrs && !hasType(infoAttrs.get(), ZoFileTypeRegular)) {
        _WRLog(__FILE__, __func__, 7, "Skipping path for restore, %@ is not a regular file: %@", infoPath.get(), path.get());
        return nullptr;
    }
    Ref<ZoDictionary> read = infoAttrs ? readDictionary(infoPath.get()) : nullptr;
    // Remembered here because `info` is filled in both cases and no longer shows whether anything
    // was read from disk.
    bool isDefault = !read;
    Ref<ZoMutableDictionary> info = read ? ZoMutableDictionary::dictionaryWithDictionary(read.get()) : defaultBackupInfo();
    // Both entries replace whatever the file says, so they follow the folder's present name. After
    // _archiveBackup has renamed a folder, its new name is what appears as the source identifier.
    info->setObject(path.get(), "Backup Path");
    info->setObject(path->lastPathComponent().get(), "Source Identifier");
    Ref<ZoDictionary> manifest = readDictionary(dunmarch::manifestPathForBackup(path.get()).get());
    if (manifest) {
        // Copied as stored, and left out if the manifest does not mention it, so a reader has to
        // cope with the key being absent.
        if (ZoObject* enc = manifest->objectForKey("IsEncrypted")) info->setObject(enc, "Is Encrypted");
        Ref<ZoDictionary> apps = applicationsInBackup(dunmarch::sharedBackupRootDirectory().get(), target);
        info->setObject(apps->count() ? ZoNumber::yes() : ZoNumber::no(), "Contains Application Data");
    } else if (isDefault) {
        return nullptr;
    }
    return info;
}

// A missing folder argument or an unreadable listing gives an empty array, so the reply carries a
// list in every case. Names for which _getBackupInfoForTarget returns none are skipped.
static Ref<ZoArray> sourcesForRestore(const ZoString* folder) {
    auto out = ZoMutableArray::array();
    Ref<ZoArray> names = folder ? RZFileManager::defaultManager()->directoryContentsAtPath(folder) : nullptr;
    if (!names) return out;
    for (ZoUInteger i = 0; i < names->count(); ++i)
        if (auto* name = dynamic_cast<ZoString*>(names->objectAtIndex(i)))
            if (Ref<ZoDictionary> info = _getBackupInfoForTarget(name)) out->addObject(info.get());
    return out;
}

Ref<ZoDictionary> _getSourcesForRestore(const RequestArguments& args) {
    return ZoDictionary::dictionaryWithPairs({{QVRSourcesForRestoreKey.get(), sourcesForRestore(args.string(0)).get()}});
}

// Rates every source by version and by type and keeps those that can restore something. Without a
// device dictionary both handset values are none, both checks answer "Fully Compatible", and no
// source is dropped.
Ref<ZoDictionary> _getCompatibleSourcesForRestore(const RequestArguments& args) {
    ZoDictionary* device = args.dictionary(1);
    _WRLog(__FILE__, __func__, 6, "Looking for backups compatible with %@", device);
    Ref<ZoArray> sources = sourcesForRestore(args.string(0));
    auto kept = ZoMutableArray::array();
    Ref<ZoString> hVersion = device ? textOf(device->objectForKey("Product Version")) : nullptr;
    Ref<ZoString> hType = device ? textOf(device->objectForKey("Product Type")) : nullptr;
    for (ZoUInteger i = 0; i < sources->count(); ++i) {
        // A mutable copy is made because the verdict is added to it below. The unchecked cast
        // relies on sourcesForRestore putting nothing but dictionaries into its array.
        Ref<ZoMutableDictionary> info =
            ZoMutableDictionary::dictionaryWithDictionary(static_cast<ZoDictionary*>(sources->objectAtIndex(i)));
        auto* dataFlag = dynamic_cast<ZoNumber*>(info->objectForKey("Contains Application Data"));
        bool data = dataFlag && dataFlag->boolValue();
        std::string v = backupVersionCompatibility(textOf(info->objectForKey("Product Version")).get(), hVersion.get());
        std::string t = backupTypeCompatibility(textOf(info->objectForKey("Product Type")).get(), hType.get());
        // The weaker verdict wins: a version rated fully (2) with a type rated application data
        // only (1) yields application data only.
        std::string r = order(v) < order(t) ? v : t;
        info->setObject(ZoStr(r).get(), "Restore Compatibility");
        // A backup that could give back only application data is of no use if it holds none. A
        // missing flag counts as holding none.
        if (r == kNot || (r == kAppDataOnly && !data)) continue;
        kept->addObject(info.get());
    }
    return ZoDictionary::dictionaryWithPairs({{QVRSourcesForRestoreKey.get(), kept.get()}});
}

Ref<ZoDictionary> _copyApplicationsInBackup(const RequestArguments& args) {
    return ZoDictionary::dictionaryWithPairs(
        {{QVRBackupApplicationsKey.get(), applicationsInBackup(args.string(0), args.string(1)).get()}});
}

Ref<ZoDictionary> _getBackupInfo(const RequestArguments& args) {
    Ref<ZoDictionary> info = _getBackupInfoForTarget(args.string(0));
    // A target without usable backup information still gets a reply, with this error code in place
    // of the information.
    if (!info) return ZoDictionary::dictionaryWithPairs({{ZoStr("errorCode").get(), ZoNumber::numberWithInt(-32).get()}});
    return ZoDictionary::dictionaryWithPairs({{QVRBackupInfo.get(), info.get()}});
}

// Reading the bytes and parsing them are separate steps so that the log can tell a missing
// manifest from an unusable one. Each failure returns none, which _archiveBackup answers with the
// current time.
Ref<ZoDate> _dateOfBackup(const ZoString* folder) {
    Ref<ZoString> path = dunmarch::manifestPathForBackup(folder);
    Ref<ZoData> data = ZoData::dataWithContentsOfFile(path.get());
    if (!data) {
        _WRLog(__FILE__, __func__, 4, "Could not find backup manifest at: %@", path.get());
        return nullptr;
    }
    Ref<ZoDictionary> m = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data.get(), ZoPropertyListImmutable));
    if (!m) {
        _WRLog(__FILE__, __func__, 4, "Did not find backup manifest data in: %@", path.get());
        return nullptr;
    }
    auto* date = dynamic_cast<ZoDate*>(m->objectForKey("Date"));
    if (!date) {
        _WRLog(__FILE__, __func__, 4, "Did not find backup date in: %@", path.get());
        return nullptr;
    }
    return Ref<ZoDate>(date);
}

// The rename is the archiving itself, and the steps after it only relabel the backup. If one of
// them fails, the folder stays under its new name with its old display name. The request is
// answered with none on every path, so the outcome shows only in the log.
Ref<ZoDictionary> _archiveBackup(const RequestArguments& args) {
    ZoString* target = args.string(0);
    // One plain folder name only: nothing that climbs out or names a subfolder.
    if (!target || !dunmarch::isPlainFolderName(target->utf8()) || target->utf8().find('~') != std::string::npos ||
        target->utf8().find("..") != std::string::npos) {
        _WRLog(__FILE__, __func__, 3, "Invalid target %@", target);
        return nullptr;
    }
    Ref<ZoString> root = dunmarch::sharedBackupRootDirectory();
    Ref<ZoString> path = root->stringByAppendingPathComponent(target);
    Ref<ZoDate> date = _dateOfBackup(path.get());
    if (!date) date = ZoDate::date();
    _WRLog(__FILE__, __func__, 6, "Archiving backup %@", target);
    // Rounding down drops the fraction of a second, also for instants before 1970, where a plain
    // cast would round up.
    auto instant = static_cast<int64_t>(std::floor(date->timeIntervalSince1970()));
    // The stamp is in local time. A backup "abc" made on 4 March 2011 at 10:15:00 local time moves
    // to "abc-20110304-101500".
    std::string stamp = tz::formatInstant("%Y%m%d-%H%M%S", instant, *ZoTimeZone::localTimeZone()->zoneData());
    Ref<ZoString> newPath = root->stringByAppendingPathComponent(ZoStr(target->utf8() + "-" + stamp).get());
    if (!RZFileManager::defaultManager()->movePath(path.get(), newPath.get())) {
        _WRLog(__FILE__, __func__, 3, "Error archiving backup %@: %@", target, newPath.get());
        return nullptr;
    }
    // Info.plist has to be looked up below the new folder, since the old path is gone after the
    // move.
    Ref<ZoString> infoPath = child(newPath.get(), "Info.plist");
    Ref<ZoDictionary> info = readDictionary(infoPath.get());
    if (!info) {
        _WRLog(__FILE__, __func__, 4, "Error reading Info.plist while archiving backup %@", target);
        return nullptr;
    }
    auto* name = dynamic_cast<ZoString*>(info->objectForKey("Display Name"));
    if (!name) {
        _WRLog(__FILE__, __func__, 4, "No display name found while archiving backup %@", target);
        return nullptr;
    }
    auto updated = ZoMutableDictionary::dictionaryWithDictionary(info.get());
    // Built from the same date as the folder name, so label and folder agree even when the
    // manifest had no date and the current time was used.
    updated->setObject(ZoStr(name->utf8() + " - " + ZoMediumDateShortTimeString(date.get())).get(), "Display Name");
    if (!ZoPropertyListSerialization::writePropertyListToFile(updated.get(), infoPath.get(), ZoPropertyListXMLFormat_v1_0, true))
        _WRLog(__FILE__, __func__, 4, "Error writing Info.plist while archiving backup  %@", target);
    return nullptr;
}

}  // namespace devicehelper
