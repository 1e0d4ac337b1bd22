/*
 * Decides from the property lists in the backup folders which backup to use, which protocol
 * version an action runs with and whether it needs a target. The root path is the one piece of
 * shared state: it is built on first use, can be replaced, and is guarded by rootLock. The folder
 * files are read from disk again on each call, so a changed folder counts at once. A folder name
 * has to pass isPlainFolderName before a file below it is read or written.
 */
#include "DNBackupChoice.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "DNBackupUtilities.hpp"
#include "DNFileManager.hpp"
#include "DNLog.hpp"
#include "parvex/QVRAppData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace dunmarch {

using namespace zo;

namespace {

std::mutex rootLock;
Ref<ZoString> toolRoot;

// Takes rootLock through backupRootDirectory, so it must not be called while that lock is held:
// one thread cannot lock a std::mutex twice.
Ref<ZoString> folderPath(const ZoString* name) { return backupRootDirectory()->stringByAppendingPathComponent(name); }

// The result is never null: a file that yields no dictionary gives an empty one, so callers can
// look up keys without a test.
Ref<ZoDictionary> readDictionary(const ZoString* path) {
    Ref<ZoObject> o = ZoPropertyListSerialization::propertyListWithContentsOfFile(path, ZoPropertyListImmutable);
    Ref<ZoDictionary> d = cast<ZoDictionary>(o);
    return d ? d : ZoDictionary::dictionary();
}

Ref<ZoDictionary> folderFile(const ZoString* folderName, const char* file) {
    return readDictionary(folderPath(folderName)->stringByAppendingPathComponent(ZoStr(file).get()).get());
}

// "Product Version" as text or number; 0 when there is none.
std::string productVersionText(const ZoDictionary* info) {
    if (!info) return "0";
    ZoObject* v = info->objectForKey("Product Version");
    if (auto* s = dynamic_cast<ZoString*>(v)) return s->utf8();
    if (auto* n = dynamic_cast<ZoNumber*>(v)) return n->stringValue()->utf8();
    return "0";
}

}  // namespace

Ref<ZoString> backupRootDirectory() {
    std::lock_guard<std::mutex> g(rootLock);
    if (!toolRoot)
        toolRoot = _QVRGetWindowsOstrelAppDataDirectory()
                       ->stringByAppendingPathComponent(ZoStr("Sorrindel").get())
                       ->stringByAppendingPathComponent(ZoStr("Backup").get());
    return toolRoot;
}

// Independent of the root that sharedBackupRootDirectory keeps, which stays as it was. A caller
// that already holds the old path goes on with it.
void setBackupRootDirectory(const ZoString* path) {
    std::lock_guard<std::mutex> g(rootLock);
    toolRoot = ZoString::stringWithString(path);
}

void resetBackupChoiceForTesting() {
    std::lock_guard<std::mutex> g(rootLock);
    toolRoot = nullptr;
}

Ref<ZoDictionary> _backupInfoForIdentifier(const ZoString* folderName) {
    if (!folderName || !isPlainFolderName(folderName->utf8())) return nullptr;
    Ref<ZoObject> o = ZoPropertyListSerialization::propertyListWithContentsOfFile(
        folderPath(folderName)->stringByAppendingPathComponent(ZoStr("Info.plist").get()).get(), ZoPropertyListImmutable);
    return cast<ZoDictionary>(o);
}

bool _createPlaceholderInfo(const ZoString* target) {
    if (!target || !isPlainFolderName(target->utf8())) return false;
    Ref<ZoString> path = folderPath(target)->stringByAppendingPathComponent(ZoStr("Info.plist").get());
    // An existing file is left alone and gives false, the same answer as for a bad name or a
    // failed write.
    if (DNFileManager::defaultManager()->fileAttributesAtPath(path.get(), false)) return false;
    auto placeholder = ZoDictionary::dictionaryWithPairs({{ZoStr("OstrelDunmarch").get(), ZoNumber::yes()}});
    return ZoPropertyListSerialization::writePropertyListToFile(placeholder.get(), path.get(), ZoPropertyListXMLFormat_v1_0,
                                                                false);
}

// Only the presence of the two keys counts, so a "Backup Success" of false is still present.
// Neither key, as in a missing folder, gives 2; both leave it to "Version" in Manifest.plist;
// "Version" alone gives 1 if "BackupState" is "old" and else 2; "Backup Success" alone gives 1.
std::int32_t _backupFormatVersion(const ZoString* folderName) {
    Ref<ZoDictionary> status = folderName && isPlainFolderName(folderName->utf8()) ? folderFile(folderName, "Status.plist")
                                                                                    : ZoDictionary::dictionary();
    bool version = status->objectForKey("Version") != nullptr;
    bool success = status->objectForKey("Backup Success") != nullptr;
    if (!version && !success) {
        DNLog(6, "Using version 2 since neither Version or Backup Success exist in the Status.plist");
        return 2;
    }
    if (version && success) {
        Ref<ZoDictionary> manifest = folderFile(folderName, "Manifest.plist");
        return manifest->objectForKey("Version") ? 2 : 1;
    }
    if (version) {
        auto* state = dynamic_cast<ZoString*>(status->objectForKey("BackupState"));
        return state && state->isEqualToString("old") ? 1 : 2;
    }
    DNLog(6, "Using version 1 since Version doesn't exist and Backup Success=... in the Status.plist");
    return 1;
}

std::int32_t chooseBackupVersion(int action, const ZoString* source, const ZoString* target) {
    std::int32_t fallback = 0;
    Ref<ZoUserDefaults> d = ZoUserDefaults::userDefaultsForDomain(ZoStr("com.ostrel.Dunmarch").get());
    // Only a number counts: the text "2" under this key leaves the fallback at 0. The value is
    // looked up for each action but returned just for a backup or an unknown action.
    if (d)
        if (auto* n = dynamic_cast<ZoNumber*>(d->objectForKey("Version").get())) {
            fallback = n->intValue();
            DNLog(6, "Default version overridden: %d", fallback);
        }
    switch (action) {
    case DNActionBackup: return fallback;
    case DNActionRestore: return _backupFormatVersion(source);
    case DNActionChangePassword: return _backupFormatVersion(target);
    case DNActionExtract:
    case DNActionRemove:
    case DNActionInfo:
    case DNActionList: return _backupFormatVersion(source ? source : target);
    case DNActionCloudBackup:
    case DNActionErase: return 2;
    default:
        DNLog(3, "Unexpected action: %d", action);
        return fallback;
    }
}

// The numbers are those of DNAction. There is no action 9, so it throws like other unlisted
// numbers.
bool _isSourceIdentifierRequired(int action) {
    switch (action) {
    case 2: case 4: case 5: case 7: case 8: return true;
    case 1: case 3: case 6: case 10: case 11: return false;
    default: throw std::logic_error("Unexpected action");
    }
}

bool _isTargetIdentifierRequired(int action, const ZoString* source) {
    switch (action) {
    case 1: case 2: case 3: case 7: case 10: case 11: return true;
    case 6: return false;
    // These need a target only if the backup's product version is 4.0 or later. A backup without
    // Info.plist reads as "0" and needs none, while "4" equals "4.0" and needs one.
    case 4: case 5: case 8:
        if (!source) throw std::logic_error("Source identifier required");
        // Compared by dotted components, so "10.0" is not below "4.0".
        return compareDottedVersions(productVersionText(_backupInfoForIdentifier(source).get()), "4.0") >= 0;
    default: throw std::logic_error("Unexpected action");
    }
}

Ref<ZoString> _chooseSourceIdentifier(std::istream& in, std::ostream& out) {
    Ref<ZoArray> names = DNFileManager::defaultManager()->directoryContentsAtPath(backupRootDirectory().get());
    if (!names || names->count() == 0) {
        DNLog(3, "No backups exist");
        return nullptr;
    }
    // A single entry is returned unasked and without a look for its Info.plist, unlike the folders
    // listed below.
    if (names->count() == 1) return cast<ZoString>(Ref<ZoObject>(names->objectAtIndex(0)));
    std::vector<Ref<ZoString>> listed;
    for (ZoUInteger i = 0; i < names->count(); ++i) {
        Ref<ZoString> name = cast<ZoString>(Ref<ZoObject>(names->objectAtIndex(i)));
        if (!name) continue;
        Ref<ZoDictionary> info = _backupInfoForIdentifier(name.get());
        // Skipped folders take no number: if the second of three has no Info.plist, the third is
        // shown as 2. The answer therefore indexes listed, not names.
        if (!info) continue;
        ZoString* label = dynamic_cast<ZoString*>(info->objectForKey("Display Name"));
        if (!label) label = dynamic_cast<ZoString*>(info->objectForKey("Device Name"));
        if (!label) label = name.get();
        listed.push_back(name);
        out << listed.size() << ". " << label->utf8() << " (" << name->utf8() << ")\n";
    }
    out << "\n";
    if (listed.empty()) return nullptr;
    std::string line;
    for (;;) {
        out << "Please select a backup (1-" << listed.size() << "): " << std::flush;
        if (!std::getline(in, line)) return nullptr;
        std::size_t b = line.find_first_not_of(" \t\r");
        std::size_t e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos) continue;
        std::string t = line.substr(b, e - b + 1);
        // Only digits are taken, so "-1" and "2x" ask again. At most nine digits fit even a 32-bit
        // long, as 999999999 is below 2147483647; "007" reads as 7.
        if (t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9) continue;
        long n = std::strtol(t.c_str(), nullptr, 10);
        if (n >= 1 && static_cast<std::size_t>(n) <= listed.size()) return listed[static_cast<std::size_t>(n) - 1];
    }
}

}  // namespace dunmarch
