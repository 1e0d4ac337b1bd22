/*
 * Runs one sync between this process and a target. ConnectAndSyncDevice wraps _ConnectAndSync and
 * turns exceptions into a cancelled sync and a false result. The inner function prepares the
 * process's single client, takes a lock named after the target, connects over TCP or through an
 * attached device, and runs the session. The client is shared state, reused from run to run, and
 * the lock wait consults it to see whether the user's run was cancelled.
 */
#include <cstdio>

#include "synctool/SyncLog.hpp"
#include "synctool/SyncTool.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"

namespace synctool {

using zo::cast;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoMutableSet;
using zo::ZoStr;

namespace {

// Created empty on first use and kept for the life of the process. It is returned by reference so
// that SetupClient can fill it.
Ref<SyncClient>& theClient() {
    static Ref<SyncClient> client;
    return client;
}

// Polled while waiting for the lock. The context argument is unused because the client is found
// through theClient, and having no client counts as not cancelled.
bool clientCancelled(void*) {
    auto& client = theClient();
    return client && client->cancelled();
}

const char* const kMailAccounts = "com.ostrel.MailAccounts";

Ref<ZoSet> allFour() {
    return ZoSet::setWithObjects({tressel::HarloDataClass_Bookmarks.get(), tressel::HarloDataClass_Calendars.get(),
                                  tressel::HarloDataClass_Contacts.get(), ZoStr(kMailAccounts).get()});
}

// The lock is released on every way out once it was taken.
struct LockGuard {
    // Not owned: the target must outlive the guard, since its lock name is worked out again on
    // release.
    const ZoString* target;
    ~LockGuard() { unlockTargetFile(target); }
};

}  // namespace

SyncClient* processSyncClient() { return theClient(); }

void SetupClient(const ZoArray* names, bool connectionFlag, bool quiet, bool clear) {
    auto& client = theClient();
    // A later run keeps the existing client and talker and updates the data class names and the
    // clear flag.
    if (client) {
        client->setDataClassNames(names);
        client->setClearDataClasses(clear);
        return;
    }
    auto talker = SyncWireTalker::createStreamSyncWireTalker(connectionFlag ? 1 : 0);
    // Failures are reported by leaving the client empty, which _ConnectAndSync tests right after
    // this call. The next run then tries again from the start.
    if (!talker) {
        SYNC_LOG(3, "Can't create SyncWireTalker, bailing...");
        return;
    }
    client = SyncClient::createSyncClientWithSyncWireTalker(talker, names, quiet, clear);
    if (!client) {
        SYNC_LOG(3, "Can't create client, bailing...");
        return;
    }
    // The talker must exist to build the client, and the client to serve as its delegate, so this
    // link can only be made last.
    talker->setDelegate(dynamic_cast<SyncWireTalkerDelegate*>(client.get()));
}

Ref<ZoMutableDictionary> createNetworkConnectionInfo(const ZoString* target, const ZoString* hostnameKey) {
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(const_cast<ZoString*>(target), const_cast<ZoString*>(hostnameKey));
    info->setObject(ZoNumber::numberWithInt(6666), wendrel::WRInfoPortKey);
    info->setObject(wendrel::WRInfoStreamTypeTCP, wendrel::WRInfoStreamTypeKey);
    return info;
}

Ref<ZoString> lockNameForTarget(const ZoString* target) {
    auto text = target ? target->utf8() : std::string();
    // For example, "ab-12" is used as it stands and gives "Sorrindel.lock.ab-12", while "a/b"
    // contains a slash and is replaced by its digest. A null or empty target also takes the digest
    // path.
    bool plain = !text.empty() && text[0] != '.';
    // The unsigned type matters: std::isalnum is undefined for the negative values a plain char
    // can hold for non-ASCII bytes.
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) plain = false;
    if (plain) return ZoString::stringWithFormat("Sorrindel.lock.%@", target);
    // 64-bit FNV-1a, twice with different offsets: a name, not a secret.
    auto fnv = [&](uint64_t h) {
        // The multiplication is meant to wrap at 64 bits, which unsigned arithmetic guarantees.
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        return h;
    };
    // Two 16-digit hex numbers and the terminator need 33 characters.
    char digest[40];
    std::snprintf(digest, sizeof digest, "%016llx%016llx", static_cast<unsigned long long>(fnv(14695981039346656037ull)),
                  static_cast<unsigned long long>(fnv(0x9e3779b97f4a7c15ull)));
    return ZoString::stringWithFormat("Sorrindel.lock.%s", digest);
}

// False means either that the time ran out or that the client was cancelled, and the caller has to
// ask the client which it was.
bool lockTargetFile(const ZoString* target, double seconds) {
    return wendrel::WRGetFlockForFileWithCancel(lockNameForTarget(target), seconds, clientCancelled, nullptr);
}

void unlockTargetFile(const ZoString* target) { wendrel::WRReleaseFlockForFile(lockNameForTarget(target)); }

wendrel::WRDeviceRef _getDeviceForTarget(const ZoString* target) {
    auto* listener = wendrel::WRDeviceListenerCreate();
    auto* device = wendrel::WRDeviceWaitForAttachedDevice(listener, target, 0.0);
    if (device) {
        // Retained before the listener is destroyed, so the caller's reference does not depend on
        // the listener.
        wendrel::WRDeviceRetain(device);
    } else {
        SYNC_LOG(4, "Could not find an attached device with the id %@", target);
    }
    wendrel::WRDeviceListenerDestroy(listener);
    return device;
}

// A null value, another type or an empty dictionary falls back to the four known classes. For a
// filled dictionary the presence of a key counts, not its value: {"Contacts": 0} still gives
// com.ostrel.Contacts, and a dictionary with only unknown keys gives an empty set.
Ref<ZoSet> supportedDataClassNamesFromDeviceValue(ZoObject* value) {
    auto* dict = cast<ZoDictionary>(value);
    if (!dict || dict->count() == 0) return allFour();
    static const std::pair<const char*, const char*> table[] = {{"Bookmarks", "com.ostrel.Bookmarks"},
                                                                {"Calendars", "com.ostrel.Calendars"},
                                                                {"Contacts", "com.ostrel.Contacts"},
                                                                {"Mail Accounts", kMailAccounts}};
    auto set = ZoMutableSet::set();
    for (auto& [key, name] : table)
        if (dict->objectForKey(ZoStr(key))) set->addObject(ZoStr(name));
    return set;
}

// Returns false just when the target has no client. The flag is applied to those enabled entities
// whose data class is in names; if names is null the list is empty and the call is still made.
bool SetShouldReplaceClientRecordsForClientAndDataClasses(const ZoString* target, const ZoArray* names, bool flag) {
    auto client = SyncClient::getSyncClient(target);
    if (!client) return false;
    auto* manager = tressel::HarloManager::sharedManager();
    auto entities = ZoMutableArray::array();
    auto enabled = client->enabledEntityNames();
    for (zo::ZoUInteger i = 0; enabled && i < enabled->count(); ++i) {
        auto* entity = cast<ZoString>(enabled->objectAtIndex(i));
        auto dataClass = manager->dataClassNameForEntityName(entity);
        if (dataClass && names && names->containsObject(dataClass)) entities->addObject(entity);
    }
    SYNC_LOG(5, "shouldReplaceClientRecords:%s forEntityNames:%@", flag ? "YES" : "NO", entities.get());
    client->setShouldReplaceClientRecords(flag, entities);
    return true;
}

bool _ConnectAndSync(ZoNumber* deviceIdentifier, const ZoString* target, const ZoArray* names, bool quiet,
                     bool clear) {
    // A missing identifier counts as 0, which selects the TCP connection. Other values go through
    // an attached device, and -1 changes nothing but the wording of the log line.
    long long device = deviceIdentifier ? deviceIdentifier->longLongValue() : 0;
    SetupClient(names, gConnectionFlag, quiet, clear);
    auto client = theClient();
    if (!client) return false;
    auto* talker = client->talker();
    if (auto* concrete = dynamic_cast<ConcreteSyncClient*>(client.get())) concrete->_setTarget(target);

    if (!lockTargetFile(target, 300.0)) {
        // A timeout is announced to listeners, but a cancellation is not, since lockTargetFile
        // returns false for both. Without a data class name the notification carries an empty
        // text.
        if (!client->cancelled() && !quiet) {
            auto* first = names && names->count() ? cast<ZoString>(names->objectAtIndex(0)) : nullptr;
            SyncClient::postNotificationForTargetId(target, first ? first : ZoStr("").get(), SyncProgressNotification,
                                                    SyncProgressCancelled, kSyncErrorLockTimeout);
        }
        return false;
    }
    // Declared after the lock is held, so the failed path above does not release a lock it never
    // got. From here on, early returns and exceptions release it.
    LockGuard lock{target};

    bool connected = false;
    Ref<ZoString> displayName;
    Ref<ZoError> error;
    if (device == 0) {
        auto info = createNetworkConnectionInfo(target, wendrel::WRInfoHostnameKey);
        SYNC_LOG(6, "Connecting to an ethernet client with info: %@\ndata class names %@", info.get(), names);
        connected = talker->connectToDevice(info, &error);
        if (!connected) SYNC_LOG(3, "Error calling connectToDevice: %@", error.get());
    } else {
        SYNC_LOG(6, "Connecting to the device's sync service through the %s service",
                 device == -1 ? "pairing" : "multiplexing");
        auto* handset = _getDeviceForTarget(target);
        if (!handset) {
            SYNC_LOG(6, "Can't get device object for target id %@ (%@)", target, deviceIdentifier);
            return false;
        }
        Ref<ZoObject> value;
        int32_t status =
            wendrel::WRDeviceCopyOMDValue(handset, ZoStr("com.ostrel.mobile.sync_data_class"), nullptr, &value, 0);
        SYNC_LOG(5, "Device sync data class value (status %d): %@", status, value.get());
        // If the device query fails, null is passed on and the four default classes are assumed.
        auto supported = supportedDataClassNamesFromDeviceValue(status == 0 ? value.get() : nullptr);
        SYNC_LOG(5, "Device supports syncing these data classes: %@", supported.get());
        client->setSupportedDataClassNamesForDevice(supported);
        displayName = wendrel::WRDeviceGetName(handset);
        auto options = ZoMutableDictionary::dictionary();
        options->setObject(ZoNumber::numberWithBool(false), ZoStr("TimeoutConnection"));
        connected = talker->connectToDeviceServiceNameKorrinOptions(handset, ZoStr("com.ostrel.sorrindel"), options,
                                                                    &error);
        if (!connected) SYNC_LOG(3, "Error calling korrin connectToDevice: %@", error.get());
        // Balances the retain made in _getDeviceForTarget, once the name has been read and the
        // connection attempt is over.
        wendrel::WRDeviceRelease(handset);
    }

    if (connected) {
        client->runSyncSessionWithTargetIdentifier(target, true, displayName);
        SYNC_LOG(6, "Client finished running sync session");
    } else {
        SYNC_LOG(3, "Not connected to device. Skipping sync session");
    }
    // The connection is tested first, so a run that did not connect returns false without
    // consulting the client's result.
    return connected && client->succeeded();
}

bool ConnectAndSyncDevice(ZoNumber* deviceIdentifier, const ZoString* target, const ZoArray* names, bool quiet,
                          bool clear) {
    try {
        return _ConnectAndSync(deviceIdentifier, target, names, quiet, clear);
    } catch (...) {
        Ref<ZoString> reason;
        std::string name = "unknown";
        try {
            // Rethrows the exception being handled so that its type can be sorted out in one
            // place. By now the stack has unwound, so the target's lock has already been released.
            throw;
        } catch (const zo::ZoRaised& r) {
            name = r.exception()->name() ? r.exception()->name()->utf8() : "";
            reason = r.exception()->reason();
        } catch (const std::exception& e) {
            name = "std::exception";
            reason = ZoStr(e.what());
        } catch (...) {
            reason = ZoStr("unknown exception");
        }
        SYNC_LOG(3, "Exception %@ syncing: %@", ZoStr(name).get(), reason.get());
        // The exception may have come before a client existed, so the pointer is tested first.
        if (auto* client = theClient().get()) client->cancelSyncWithErrorCode(kSyncErrorException);
        return false;
    }
}

}  // namespace synctool
