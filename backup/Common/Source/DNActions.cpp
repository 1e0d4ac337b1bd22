/*
 * Runs each action as one short session with a computer manager, and finds an attached device to
 * run it on. Apart from _printFilename, an action refuses identifiers that are no plain folder
 * names with -2, picks a protocol version, and hands runOperation a lambda holding its one manager
 * call. runOperation alone creates, closes and deletes the manager. Backup and restore may first
 * replace the backup root, which is shared state kept in the backup choice code and stays in force
 * for later calls. _chooseTargetIdentifier stands apart and needs no manager: it compares a
 * backup's Info.plist with the devices attached at that moment.
 */
#include "DNActions.hpp"

#include <cstdlib>
#include <functional>
#include <string>

#include "DNBackupChoice.hpp"
#include "DNBackupUtilities.hpp"
#include "DNComputerManager.hpp"
#include "DNError.hpp"
#include "DNLog.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

namespace dunmarch {

using namespace zo;
using namespace wendrel;

namespace {

const char* text(const ZoString* s) { return s ? s->UTF8String() : "(null)"; }

// Source and target identifiers name folders below the backup root.
bool plainOrAbsent(const ZoString* identifier) { return !identifier || isPlainFolderName(identifier->utf8()); }

// Absent and empty differ here: a null identifier passes, while an empty one is refused, as are
// ".." and "a/b". Callers test this before a name is joined to the root path.
bool plainIdentifiers(const ZoString* source, const ZoString* target) {
    if (plainOrAbsent(source) && plainOrAbsent(target)) return true;
    DNLog(3, "An identifier must be one plain folder name");
    return false;
}

using Operation = std::function<std::int32_t(DNComputerManager&)>;

// Steps 3 to 8 of every action but the file-name one.
std::int32_t runOperation(const ZoString* target, std::int32_t version, bool connect, bool withDelegate,
                          DNProcessLinkProgressDelegate* delegate, const char* failureText, const Operation& op) {
    // The unique_ptr holds the manager until return, so op can use its reference throughout the
    // call. Without a manager the answer is -19, op is not run and failureText is not logged.
    std::unique_ptr<DNComputerManager> m = DNComputerManager::computerManagerWithTargetIdentifier(target, version, connect);
    if (!m) return -19;
    if (withDelegate) m->setProgressDelegate(delegate);
    const std::int32_t code = op(*m);
    // failureText is a printf format and must hold exactly one %d for the code.
    if (isFailureCode(code)) DNLog(3, failureText, code);
    // Both calls follow a failed operation too, and the operation's own code is returned
    // unchanged.
    m->closeConnection();
    m->deleteConnection();
    return code;
}

// Step 1 of a backup or restore.
bool korrinDeviceAndRoot(const ZoObject* deviceIdentifier, const ZoDictionary* options) {
    // The text "-1" and the number -1 both pass, while "abc" reads as 0 and is refused. The test
    // comes first, so a refused device leaves the root as it was.
    if (DNIntegerValue(deviceIdentifier) != -1) {
        DNLog(3, "Only a korrin device identifier is supported");
        return false;
    }
    // Without options, or without a text under this key, the current root stays in force.
    if (auto* root = options ? cast<ZoString>(options->objectForKey("RootDirectory")) : nullptr) {
        setBackupRootDirectory(root);
        WREnsureDirectoryExists(root);
    }
    return true;
}

// A boolean is a number object too, so it is ruled out before it can be read as a version. "0"
// stands for no usable version.
std::string versionText(const ZoObject* v) {
    if (auto* s = cast<const ZoString>(v)) return s->utf8();
    if (auto* n = cast<const ZoNumber>(v); n && !n->isBoolean()) return n->stringValue()->utf8();
    return "0";
}

}  // namespace

// atoll reads leading digits and ignores the rest, so "12x" gives 12 and "abc" gives 0. A result
// of 0 therefore does not tell a real zero from unreadable text.
long long DNIntegerValue(const ZoObject* value) {
    if (auto* n = cast<const ZoNumber>(value)) return n->longLongValue();
    if (auto* s = cast<const ZoString>(value)) return std::atoll(s->UTF8String());
    return 0;
}

std::int32_t _backup(const ZoObject* deviceIdentifier, const ZoString* target, const ZoDictionary* options,
                     DNProcessLinkProgressDelegate* delegate) {
    if (!korrinDeviceAndRoot(deviceIdentifier, options)) return -2;
    if (!plainIdentifiers(nullptr, target)) return -2;
    DNLog(4, "Backing up %s", text(target));
    // A backup takes its version from the preference and not from a folder; without a preference
    // it is 0, and connect is still true.
    const std::int32_t version = chooseBackupVersion(DNActionBackup, nullptr, target);
    return runOperation(target, version, true, true, delegate, "Backup error: %d",
                        [&](DNComputerManager& m) { return m.backupWithTargetIdentifier(target, options); });
}

std::int32_t _restore(const ZoObject* deviceIdentifier, const ZoString* source, const ZoString* target,
                      const ZoArray* applicationIDs, const ZoDictionary* options,
                      DNProcessLinkProgressDelegate* delegate) {
    // The root is set first because the version choice below reads the source folder under it; in
    // the other order the old root would be searched.
    if (!korrinDeviceAndRoot(deviceIdentifier, options)) return -2;
    if (!plainIdentifiers(source, target)) return -2;
    DNLog(4, "Restoring %s from %s", text(target), text(source));
    const std::int32_t version = chooseBackupVersion(DNActionRestore, source, target);
    return runOperation(target, version, true, true, delegate, "Restore error: %d", [&](DNComputerManager& m) {
        return m.restoreWithSourceIdentifier(source, target, applicationIDs, options);
    });
}

std::int32_t _changePassword(const ZoString* target, const ZoString* oldPassword, const ZoString* newPassword) {
    if (!plainIdentifiers(nullptr, target)) return -2;
    DNLog(6, "Changing password of %s", text(target));
    const std::int32_t version = chooseBackupVersion(DNActionChangePassword, nullptr, target);
    return runOperation(target, version, true, false, nullptr, "Password change error: %d", [&](DNComputerManager& m) {
        return m.changePasswordWithTargetIdentifier(target, oldPassword, newPassword);
    });
}

std::int32_t _setCloudBackupEnabled(const ZoString* target, bool enabled) {
    if (!plainIdentifiers(nullptr, target)) return -2;
    DNLog(4, "Setting cloud backup %sabled on %s", enabled ? "en" : "dis", text(target));
    const std::int32_t version = chooseBackupVersion(DNActionCloudBackup, target, nullptr);
    return runOperation(target, version, version >= 2, false, nullptr, "Enable cloud backup error: %d",
                        [&](DNComputerManager& m) { return m.setCloudBackupEnabled(enabled); });
}

std::int32_t _eraseDevice(const ZoString* target, DNProcessLinkProgressDelegate* delegate) {
    if (!plainIdentifiers(nullptr, target)) return -2;
    DNLog(4, "Erasing device %s", text(target));
    const std::int32_t version = chooseBackupVersion(DNActionErase, nullptr, target);
    return runOperation(target, version, true, true, delegate, "Error erasing device: %d",
                        [&](DNComputerManager& m) { return m.eraseDevice(target); });
}

std::int32_t _extract(const ZoString* source, const ZoString* target, const ZoString* domainName,
                      const ZoString* relativePath, const ZoString* password) {
    if (!plainIdentifiers(source, target)) return -2;
    DNLog(6, "Extracting %s:%s from %s using %s", text(domainName), text(relativePath), text(source), text(target));
    const std::int32_t version = chooseBackupVersion(DNActionExtract, source, target);
    // A version 1 backup is handled with connect false, a version 2 backup with connect true. A
    // source folder whose Status.plist has "Backup Success" but no "Version" gives 1 and so runs
    // with connect false.
    const std::int32_t code =
        runOperation(target, version, version >= 2, false, nullptr, "Extract error: %d", [&](DNComputerManager& m) {
            return m.extractWithSourceIdentifier(source, target, domainName, relativePath, password);
        });
    // Only a real extraction is announced (a refused password is no failure
    // code, but nothing was extracted).
    if (code == 0) {
        // Just the last component is joined to the root, so for "Library/a.txt" the printed path
        // ends in "Backup/a.txt" under the default root.
        Ref<ZoString> where = backupRootDirectory()->stringByAppendingPathComponent(
            relativePath ? relativePath->lastPathComponent().get() : ZoStr("").get());
        std::printf("File(s) extracted to %s\n", where->UTF8String());
        std::fflush(stdout);
    }
    return code;
}

std::int32_t _remove(const ZoString* source, const ZoString* target, const ZoString* domainName,
                     const ZoString* relativePath) {
    if (!plainIdentifiers(source, target)) return -2;
    DNLog(6, "Removing %s:%s from %s using %s", text(domainName), text(relativePath), text(source), text(target));
    const std::int32_t version = chooseBackupVersion(DNActionRemove, source, target);
    return runOperation(target, version, version >= 2, false, nullptr, "Remove error: %d", [&](DNComputerManager& m) {
        return m.removeWithSourceIdentifier(source, target, domainName, relativePath);
    });
}

std::int32_t _printFilename(const ZoString*, const ZoString*, std::FILE*) { return 0; }

std::int32_t _info(const ZoString* source, const ZoString* target, std::FILE* output) {
    if (!plainIdentifiers(source, target)) return -2;
    DNLog(4, "Getting info of %s using %s", text(source), text(target));
    // The source folder is passed in the target place. With no source given, chooseBackupVersion
    // falls back on that place, so the source's own Status.plist decides.
    const std::int32_t version = chooseBackupVersion(DNActionInfo, nullptr, source);
    if (version < 2) {
        DNLog(3, "Displaying backup info not supported for this backup format");
        return -2;
    }
    return runOperation(target, version, true, false, nullptr, "Info error: %d",
                        [&](DNComputerManager& m) { return m.infoWithSourceIdentifier(source, target, output); });
}

std::int32_t _list(const ZoString* source, const ZoString* target, std::FILE* output) {
    if (!plainIdentifiers(source, target)) return -2;
    DNLog(4, "Listing contents of %s using %s", text(source), text(target));
    // Unlike _info, this goes on with a version 1 backup, with connect false.
    const std::int32_t version = chooseBackupVersion(DNActionList, nullptr, source);
    return runOperation(target, version, version >= 2, false, nullptr, "List error: %d",
                        [&](DNComputerManager& m) { return m.listWithSourceIdentifier(source, target, output); });
}

// Walks the devices once, returning at the first identifier match and otherwise remembering the
// newest suitable one. Without an Info.plist there is no wanted identifier and the minimum is "0",
// so the newest activated device wins.
Ref<ZoString> _chooseTargetIdentifier(const ZoString* source) {
    Ref<ZoDictionary> info = _backupInfoForIdentifier(source);
    Ref<ZoString> wanted;
    std::string minimum = "0";
    if (info) {
        if (auto* id = cast<ZoString>(info->objectForKey("Unique Identifier"))) wanted = id->lowercaseString();
        minimum = versionText(info->objectForKey("Product Version"));
        // An Info.plist without a usable version ends the search, even if the device that made the
        // backup is attached. A placeholder from _createPlaceholderInfo ends here, as it has no
        // "Product Version".
        if (leadingDouble(minimum) <= 0) {
            DNLog(3, "Couldn't find product version of backup: %s", text(source));
            return nullptr;
        }
    } else {
        DNLog(4, "No Info.plist found for backup: %s", text(source));
    }
    // The listener lives across the half-second run loop turn and the device copy. Each way out
    // from here destroys it, and a new return must do so too.
    WRDeviceListenerRef listener = WRDeviceListenerCreate();
    ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.5, false);
    Ref<ZoArray> devices = WRCopyConnectedDeviceArray();
    if (!devices) {
        DNLog(3, "Error getting list of attached devices");
        WRDeviceListenerDestroy(listener);
        return nullptr;
    }
    Ref<ZoString> best;
    std::string bestVersion = "0";
    for (ZoUInteger i = 0; i < devices->count(); ++i) {
        // The library's array holds its own device objects.
        auto* device = reinterpret_cast<WRDeviceRef>(devices->objectAtIndex(i));
        ZoString* udid = WRDeviceGetUDID(device);
        if (!udid) {
            DNLog(4, "No UDID for a device");
            continue;
        }
        Ref<ZoObject> activation;
        if (WRDeviceCopyOMDValue(device, nullptr, ZoStr("ActivationState"), &activation, 1) != kWRSuccess) {
            DNLog(4, "Error copying activation state of device: %s", udid->UTF8String());
            continue;
        }
        // Only the text "Unactivated" rules a device out; an absent value or one of another type
        // lets it through.
        if (auto* a = cast<ZoString>(activation.get()); a && a->isEqualToString("Unactivated")) {
            DNLog(6, "Device not activated: %s", udid->UTF8String());
            continue;
        }
        // This stands before the version checks, so the device that made the backup is taken even
        // if its version is lower than the recorded one. The device's identifier is compared
        // exactly with the lowercased one.
        if (wanted && udid->isEqualToString(wanted.get())) {
            DNLog(6, "Using device used to create the backup: %s", udid->UTF8String());
            WRDeviceListenerDestroy(listener);
            return ZoString::stringWithString(udid);
        }
        Ref<ZoObject> product;
        if (WRDeviceCopyOMDValue(device, nullptr, ZoStr("ProductVersion"), &product, 1) != kWRSuccess) {
            DNLog(4, "Error copying product version of device: %s", udid->UTF8String());
            continue;
        }
        if (!product) {
            DNLog(4, "No product version found for device: %s", udid->UTF8String());
            continue;
        }
        // Dotted components, so "4.10" is newer than "4.9".
        const std::string v = versionText(product.get());
        if (compareDottedVersions(v, minimum) < 0) {
            DNLog(6, "Device product version is less than what was used to create the backup");
            continue;
        }
        // The comparison is strict, so of two devices with the same version the first in the array
        // is kept. A version read as "0" does not beat the starting "0", so such a device is never
        // chosen.
        if (compareDottedVersions(v, bestVersion) > 0) {
            bestVersion = v;
            best = ZoString::stringWithString(udid);
        }
    }
    WRDeviceListenerDestroy(listener);
    if (!best) {
        DNLog(3, "No suitable attached device found to run this tool. Please attach the device used to create the "
                 "backup or one with at-least version %s.", minimum.c_str());
        return nullptr;
    }
    DNLog(6, "Using device with newest product version %s: %s", bestVersion.c_str(), best->UTF8String());
    return best;
}

}  // namespace dunmarch
