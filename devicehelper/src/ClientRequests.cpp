// The sync client of each target: registration, unregistration, which data
// classes it syncs and which are refreshed, and the device values of the
// handset that go with them.
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "Guarded.hpp"
#include "devicehelper/SyncClients.hpp"
#include "parvex/QVRNames.hpp"
#include "synctool/DataClassHandler.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloPlans.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using tressel::HarloClient;
using tressel::HarloManager;
using wendrel::_WRLog;

namespace {

const ZoConstantString kLocalhost{"localhost"};
// This handset domain holds one dictionary per data class, keyed by the handset's own name for it.
// The two keys that follow are read or written inside those dictionaries.
const ZoConstantString kTetheredDomain{"com.ostrel.mobile.tethered_sync"};
const ZoConstantString kDisableTethered{"DisableTethered"};
const ZoConstantString kSyncingOS{"SyncingOS"};
const ZoConstantString kProductVersion{"ProductVersion"};
// Looked up first in the helper's user defaults and then in the domain named below.
const ZoConstantString kTrickleSync{"TrickleSync"};
const ZoConstantString kFakeOrvidaDomain{"com.ostrel.sync.FakeOrvida"};

// Data class -> its name on the handset.
const std::pair<const char*, const char*> kDeviceNames[] = {
    {"com.ostrel.Bookmarks", "Bookmarks"},         {"com.ostrel.Calendars", "Calendars"},
    {"com.ostrel.Contacts", "Contacts"},           {"com.ostrel.MailAccounts", "Mail Accounts"},
    {"com.ostrel.Notes", "Notes"},
};

// Everything here runs on the request thread only.
std::map<std::u16string, Ref<HarloClient>>& clientCache() {
    // Allocated once and never deleted, so no client is released by static destruction while the
    // process exits. The key is the bare target, not the client identifier built from it.
    static auto* cache = new std::map<std::u16string, Ref<HarloClient>>;
    return *cache;
}
std::map<std::u16string, double>& versionCache() {
    static auto* cache = new std::map<std::u16string, double>;
    return *cache;
}
// Both answers stay empty until the framework has been asked successfully. A stored false is an
// answer too and is not asked for again.
std::optional<bool> gSupportsNotes;
std::optional<bool> gSupportsExtendedIM;
// The one listener for every target, made on first use and replaced by _listenerStopped.
wendrel::WRDeviceListenerRef gListener = nullptr;

bool isLocalhost(const ZoString* target) { return target && target->isEqualToString(kLocalhost.utf8()); }
bool empty(const ZoString* s) { return !s || s->length() == 0; }

// Declared ahead because makeListener registers it as a callback while it calls makeListener in
// turn.
void _listenerStopped(wendrel::WRDeviceListenerRef listener, void* context);

void makeListener() {
    // Six tries, of which the first two follow each other without a pause. If all fail, the
    // calling thread has slept 0+2+4+6+8 = 20 seconds, times the time scale. gListener then stays
    // null, so the next call of deviceListener() starts over.
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0) {
            // 0, 2, 4, 6 and 8 seconds between the tries.
            double seconds = 2.0 * (attempt - 1) * wendrel::WRTimeScale();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
        gListener = wendrel::WRDeviceListenerCreateWithCallbacks(nullptr, nullptr, _listenerStopped, nullptr);
        if (gListener) return;
    }
    _WRLog(__FILE__, __func__, 3,
           "Could not create a device listener. Things may not go so well from here on out.");
}

void _listenerStopped(wendrel::WRDeviceListenerRef, void*) {
    _WRLog(__FILE__, __func__, 4, "Device listener stopped. Restarting.");
    // The old listener is destroyed and forgotten first, because makeListener overwrites gListener
    // without looking at its previous value, and may leave it null.
    if (gListener) wendrel::WRDeviceListenerDestroy(gListener);
    gListener = nullptr;
    makeListener();
}

wendrel::WRDeviceListenerRef deviceListener() {
    if (!gListener) makeListener();
    return gListener;
}

// The attached handset of the target, or none (logged with `missing`).
wendrel::WRDeviceRef deviceForTarget(const ZoString* target, const char* function, const char* missing) {
    auto* listener = deviceListener();
    if (!listener) {
        _WRLog(__FILE__, function, 3, "Could not set up a device listener!");
        return nullptr;
    }
    auto* device = wendrel::WRDeviceWaitForAttachedDevice(listener, target, 0);
    // `missing` is a format that takes the target as its single argument. Each caller can thereby
    // log what it assumes when the handset is not there.
    if (!device) _WRLog(__FILE__, function, 3, missing, target);
    return device;
}

// The tethered-sync domain of the handset as a dictionary, or none.
Ref<ZoDictionary> tetheredDomain(wendrel::WRDeviceRef device, const char* function) {
    Ref<ZoObject> value;
    int32_t status = wendrel::WRDeviceCopyOMDValue(device, kTetheredDomain.get(), nullptr, &value, 1);
    if (status != 0) {
        _WRLog(__FILE__, function, 4, "Could not read %@ from the device: %d", kTetheredDomain, status);
        return nullptr;
    }
    // `domain` points into the object held by `value`. The returned reference is made before
    // `value` goes out of scope, so the dictionary outlives this function.
    auto* domain = cast<ZoDictionary>(value.get());
    // A successful read that delivers no value is passed on as none without a log line, and only a
    // value of the wrong type is reported.
    if (value && !domain) _WRLog(__FILE__, function, 4, "The device's %@ is not a dictionary: %@", kTetheredDomain, value);
    return domain;
}

// Collects the data classes the handset has switched off for itself. An absent handset or an
// unreadable domain gives an empty set, so in doubt nothing counts as disabled. "localhost" is
// answered without looking for a device.
Ref<ZoSet> _getDisabledDataClassNamesFromKorrinForTarget(const ZoString* target) {
    auto disabled = ZoMutableSet::set();
    if (isLocalhost(target)) return disabled;
    auto* device = deviceForTarget(
        target, __func__,
        "Could not find a device with the target identifier %@. Assuming there are no disabled data classes.");
    if (!device) return disabled;
    auto domain = tetheredDomain(device, __func__);
    if (!domain) return disabled;
    domain->forEach([&](ZoObject* key, ZoObject* value) {
        auto* entry = cast<ZoDictionary>(value);
        auto* off = entry ? cast<ZoNumber>(entry->objectForKey(kDisableTethered.get())) : nullptr;
        // Only a true boolean disables a data class. A plain number such as 1 is ignored, as is a
        // missing key.
        if (!off || !off->isBoolean() || !off->boolValue()) return;
        // Keys here are handset names, so "Mail Accounts" becomes "com.ostrel.MailAccounts". The
        // set uses the computer's names and can be compared directly with those from the sync
        // framework.
        auto name = dataClassNameForDeviceDataClassName(cast<ZoString>(key));
        if (!name) {
            _WRLog(__FILE__, __func__, 3, "Coudn't get a data class name for %@", key);
            return;
        }
        disabled->addObject(name);
    });
    _WRLog(__FILE__, __func__, 6, "Disabled data class set: %@", disabled);
    return disabled;
}

// Data class -> enabled, written to the handset's tethered-sync domain.
void _setTetheredSyncKorrinInfoForTarget(const ZoString* target, const ZoDictionary* enabledByDataClass) {
    // With nothing to switch, the handset is neither searched for nor written to.
    if (!enabledByDataClass || enabledByDataClass->count() == 0) return;
    _WRLog(__FILE__, __func__, 6, "Setting enabled in Korrin for data classes: %@", enabledByDataClass);
    if (isLocalhost(target)) return;
    auto* device = deviceForTarget(target, __func__, "Could not find a device with the target identifier %@.");
    if (!device) return;
    // Read once before the writes so that each data class can start from its present entry. If the
    // domain cannot be read, the entries are built from scratch.
    auto current = tetheredDomain(device, __func__);
    enabledByDataClass->forEach([&](ZoObject* key, ZoObject* value) {
        auto* dataClass = cast<ZoString>(key);
        auto deviceName = deviceDataClassNameForDataClassName(dataClass);
        if (!deviceName) {
            _WRLog(__FILE__, __func__, 3, "Unknown data class name: %@", key);
            return;
        }
        bool enabled = cast<ZoNumber>(value) && cast<ZoNumber>(value)->boolValue();
        auto* old = current ? cast<ZoDictionary>(current->objectForKey(deviceName)) : nullptr;
        // Working on a copy of the old entry carries over keys this code does not know about,
        // which a fresh dictionary would drop.
        auto entry = old ? ZoMutableDictionary::dictionaryWithDictionary(old) : ZoMutableDictionary::dictionary();
        // Only switching on touches this key, clearing a block set on the handset. Switching off
        // leaves it as found and changes just the SyncingOS value below.
        if (enabled) entry->setObject(ZoNumber::no(), kDisableTethered.get());
        entry->setObject(ZoStr(enabled ? "Windows" : "Quillo"), kSyncingOS.get());
        // Each data class is written on its own, so a failed write is logged and the remaining
        // ones are still attempted.
        int32_t status = wendrel::WRDeviceSetOMDValue(device, kTetheredDomain.get(), deviceName, entry);
        if (status != 0)
            _WRLog(__FILE__, __func__, 3, "Could not set tethered sync info (%@) in Korrin for %@ (%@): %d", entry,
                   deviceName, target, status);
    });
}

// Keeps the rule that the entities of a data class are either all enabled or all disabled. A mixed
// class is switched off completely: with three entities of which two are on, all three are turned
// off.
void _sanitizeClientRegistration(HarloClient* client) {
    auto* manager = HarloManager::sharedManager();
    auto supported = client->supportedEntityNames();
    auto enabled = ZoSet::setWithArray(client->enabledEntityNames());
    // Data class -> its entities, and how many of them are on.
    std::vector<std::pair<Ref<ZoString>, std::pair<Ref<ZoMutableArray>, std::size_t>>> groups;
    for (const auto& o : *supported) {
        auto* entity = cast<ZoString>(o.get());
        auto dataClass = entity ? manager->dataClassNameForEntityName(entity) : nullptr;
        if (!dataClass) continue;
        auto it = groups.begin();
        while (it != groups.end() && !it->first->isEqual(dataClass)) ++it;
        // Inserting may move the vector's elements, so `it` is taken anew from the result before
        // the entity is added through it. Groups stay in the order in which their data classes
        // first appear.
        if (it == groups.end()) it = groups.insert(groups.end(), {dataClass, {ZoMutableArray::array(), 0}});
        it->second.first->addObject(entity);
        if (enabled->containsObject(entity)) ++it->second.second;
    }
    auto off = ZoMutableArray::array();
    for (auto& [dataClass, group] : groups) {
        auto& [entities, on] = group;
        // None on and all on are the two consistent states, and anything between falls through to
        // be switched off.
        if (on == 0 || on == entities->count()) continue;
        _WRLog(__FILE__, __func__, 4,
               "Bad news everybody! The entity registration for %@ is inconsistent. We'll have to turn off this "
               "dataclass. %@",
               dataClass, entities);
        // The whole group is listed, including entities that are already off, so no part of the
        // class can remain on.
        off->addObjectsFromArray(entities);
    }
    if (off->count() == 0) return;
    _WRLog(__FILE__, __func__, 4,
           "Not so fast, buddy. We found some inconsistencies in your client registration. Here, let me take those "
           "for you: %@",
           off);
    client->setEnabled(false, off);
}

void _setDisplayNameForClient(HarloClient* client, const ZoString* displayName, const ZoString* target) {
    // An absent or empty name is replaced by one made from the target, for example "Quillo @ abc".
    Ref<ZoString> name = empty(displayName) ? ZoString::stringWithFormat("Quillo @ %@", target)
                                            : Ref<ZoString>(const_cast<ZoString*>(displayName));
    // Guarded separately from the surrounding registration, so that a name the framework rejects
    // does not stop the steps that follow it.
    guarded(__func__, "Exception %@ setting the display name %@: %@", [&] { client->setDisplayName(name); }, name);
}

// A boolean preference, or none when it is not set (or not a boolean).
std::optional<bool> booleanValue(const ZoObject* value) {
    // The const_cast is there only because cast takes a non-const pointer. A number 0 or 1 is
    // accepted here just like a boolean.
    if (auto* n = cast<ZoNumber>(const_cast<ZoObject*>(value))) return n->boolValue();
    return std::nullopt;
}

Ref<ZoString> resourcePath(const char* name, const char* type) {
    return ZoBundle::mainBundle()->pathForResource(ZoStr(name), ZoStr(type));
}

}  // namespace

Ref<ZoString> clientIdentifierForTarget(const ZoString* target) {
    return ZoString::stringWithFormat("com.ostrel.Sorrindel.%@", target);
}

// A cached client is reused only if it still has an identifier and is still registered. Otherwise
// it is dropped and the sync framework is asked again, so callers can get none for a target that
// worked earlier.
Ref<HarloClient> _getClientForTargetIdentifier(const ZoString* target) {
    if (empty(target)) return nullptr;
    auto& cache = clientCache();
    auto it = cache.find(target->u16());
    if (it != cache.end()) {
        Ref<HarloClient> cached = it->second;
        try {
            // One unregistered meanwhile (by another process) is unusable too.
            if (cached->clientIdentifier() && cached->isRegistered()) return cached;
        } catch (const ZoRaised& raised) {
            // An exception raised by the check itself is taken as proof that the cached object is
            // unusable. Both handlers only log, and control goes on to the erase and the new
            // look-up.
            ZoException* e = raised.exception();
            _WRLog(__FILE__, __func__, 3, "Warning: Cached client for %@ is bad, accessing clientIdentifier raised %@ (%@)",
                   target, e ? e->name() : nullptr, e ? e->reason() : nullptr);
        } catch (const std::exception& e) {
            _WRLog(__FILE__, __func__, 3, "Warning: Cached client for %@ is bad, accessing clientIdentifier raised %s",
                   target, e.what());
        }
        cache.erase(target->u16());
    }
    Ref<HarloClient> client;
    guarded(__func__, "Exception %@ getting sync client: %@",
            [&] { client = HarloManager::sharedManager()->clientWithIdentifier(clientIdentifierForTarget(target)); });
    // Only a client that was found is stored. A target without one is looked up afresh each time,
    // so a later registration is noticed.
    if (client) cache[target->u16()] = client;
    return client;
}

double _getProductVersionForTarget(const ZoString* target) {
    // Higher than every version threshold in this code, so "localhost" is treated like the newest
    // handset. The failure value 0 lies below them all and leads to the plain "ClientDescription".
    if (isLocalhost(target)) return 100;
    if (empty(target)) return 0;
    auto& cache = versionCache();
    // A version once read is kept for the life of the process and saves looking for the handset
    // again.
    if (auto it = cache.find(target->u16()); it != cache.end()) return it->second;
    auto* device = deviceForTarget(target, __func__,
                                   "Could not find a device with the target identifier %@. Registering the old client "
                                   "description just to be safe.");
    if (!device) return 0;
    Ref<ZoObject> value;
    int32_t status = wendrel::WRDeviceCopyOMDValue(device, nullptr, kProductVersion.get(), &value, 1);
    if (status != 0) {
        _WRLog(__FILE__, __func__, 3, "Error %d getting the product version from Korrin", status);
        return 0;
    }
    auto* text = cast<ZoString>(value.get());
    if (!text) {
        // A value that is not text counts as none.
        _WRLog(__FILE__, __func__, 3, "We got a NULL version back from Korrin. Jerks.");
        return 0;
    }
    double version = text->doubleValue();
    // Reached only after a successful read. The 0 returned for a failure is not stored, so the
    // next call tries the handset again.
    cache[target->u16()] = version;
    return version;
}

bool computerSupportsNotes() {
    // The stored value itself may be false, so this tests whether an answer exists and not what it
    // is.
    if (gSupportsNotes) return *gSupportsNotes;
    bool answer = false;
    // `answer` is stored only if the query ran through. After an exception the caller gets false
    // this once, and the next call asks again.
    if (guarded(__func__, "Exception %@ asking for the data class names: %@", [&] {
            auto names = HarloManager::sharedManager()->allDataClassNames();
            answer = names && names->containsObject(tressel::HarloDataClass_Notes.get());
        }))
        gSupportsNotes = answer;
    return answer;
}

bool computerSupportsExtendedIMServices() {
    if (gSupportsExtendedIM) return *gSupportsExtendedIM;
    bool answer = false;
    if (guarded(__func__, "Exception %@ asking for the IM attributes: %@", [&] {
            auto names =
                HarloManager::sharedManager()->attributeNamesOnEntityName(tressel::HarloEntity_Contacts_IM.get());
            // Support is recognised by the presence of this attribute in the computer's contacts
            // schema, not by a version number.
            answer = names && names->containsObject(ZoStr("extended service type"));
        }))
        gSupportsExtendedIM = answer;
    return answer;
}

Ref<ZoArray> _supportedDataClassNames() {
    auto names = ZoMutableArray::array();
    names->addObject(tressel::HarloDataClass_Bookmarks.get());
    names->addObject(tressel::HarloDataClass_Calendars.get());
    names->addObject(tressel::HarloDataClass_Contacts.get());
    names->addObject(ZoStr("com.ostrel.MailAccounts"));
    // Notes is the only entry that depends on the computer. It comes last, so the other four keep
    // their places in replies built from this list.
    if (computerSupportsNotes()) names->addObject(ZoStr("com.ostrel.Notes"));
    return names;
}

// The sync framework keeps the last sync date per entity, so one entity is picked to answer for
// the whole data class. Unknown names give none, which the request turns into an empty reply.
Ref<ZoString> _representativeEntityNameForDataClassName(const ZoString* dataClassName) {
    if (!dataClassName) return nullptr;
    if (dataClassName->isEqualToString(tressel::HarloDataClass_Bookmarks.utf8()))
        return tressel::HarloEntity_Bookmarks_Bookmark.get();
    if (dataClassName->isEqualToString(tressel::HarloDataClass_Calendars.utf8()))
        return tressel::HarloEntity_Calendars_Event.get();
    if (dataClassName->isEqualToString(tressel::HarloDataClass_Contacts.utf8()))
        return tressel::HarloEntity_Contacts_Contact.get();
    if (dataClassName->isEqualToString(std::string_view("com.ostrel.MailAccounts")))
        return ZoStr("com.ostrel.mail.Account");
    if (dataClassName->isEqualToString(std::string_view("com.ostrel.Notes"))) return ZoStr("com.ostrel.notes.Note");
    _WRLog(__FILE__, __func__, 3, "Unknown DataClass: %@", dataClassName);
    return nullptr;
}

Ref<ZoString> deviceDataClassNameForDataClassName(const ZoString* dataClassName) {
    if (!dataClassName) return nullptr;
    // Matches the exact name against a short table that the function below reads in the other
    // direction. A data class added there is known to both conversions at once.
    for (auto& [ours, device] : kDeviceNames)
        if (dataClassName->isEqualToString(std::string_view(ours))) return ZoStr(device);
    return nullptr;
}

Ref<ZoString> dataClassNameForDeviceDataClassName(const ZoString* deviceName) {
    if (!deviceName) return nullptr;
    for (auto& [ours, device] : kDeviceNames)
        if (deviceName->isEqualToString(std::string_view(device))) return ZoStr(ours);
    return nullptr;
}

// Picks the description by handset version and by what the computer supports. Version 4.3 gives
// "ClientDescription40" with Notes and "ClientDescription40Brindel" without, 2.2 gives
// "ClientDescription20", and anything below 2, including the 0 of an unreadable version, keeps the
// plain name.
Ref<ZoString> _getClientDescriptionPathForTarget(const ZoString* target) {
    double version = _getProductVersionForTarget(target);
    const char* name = "ClientDescription";
    if (isLocalhost(target) || version >= 5) {
        // Notes is asked first, and without it the question about extended IM services is never
        // put. The unsuffixed name requires both, and "Quessan" stands for Notes without the IM
        // attribute.
        if (!computerSupportsNotes()) name = "ClientDescription50Brindel";
        else if (computerSupportsExtendedIMServices()) name = "ClientDescription50";
        else name = "ClientDescription50Quessan";
    } else if (version >= 4) {
        name = computerSupportsNotes() ? "ClientDescription40" : "ClientDescription40Brindel";
    } else if (version >= 3) {
        name = computerSupportsNotes() ? "ClientDescription33" : "ClientDescription33Brindel";
    } else if (version >= 2) {
        name = "ClientDescription20";
    }
    // A description missing from the bundle is replaced by the default one. That look-up can also
    // fail, so callers must be ready for a null path.
    auto path = resourcePath(name, "plist");
    if (!path) {
        _WRLog(__FILE__, __func__, 3,
               "Could not find a client description plist with the name %s. Falling back to default file", name);
        path = resourcePath("ClientDescription", "plist");
    }
    _WRLog(__FILE__, __func__, 5, "Registering client description at %@", path);
    return path;
}

// ---- Requests ----

Ref<ZoDictionary> _getSupportedDataClassNames(const RequestArguments&) {
    return ZoDictionary::dictionaryWithPairs({{QVRDataClassNamesKey.get(), _supportedDataClassNames()}});
}

Ref<ZoDictionary> _getLastSyncDateForDataClassRequest(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoString* dataClass = args.string(1);
    auto entity = _representativeEntityNameForDataClassName(dataClass);
    // Each case without a date is answered by an empty dictionary instead of none: an unknown data
    // class, an empty target, no client, or an exception.
    if (!entity) return ZoDictionary::dictionary();
    Ref<ZoDate> date;
    // Built outside the guarded block because it is also an argument of the log message there.
    Ref<ZoString> clientId = clientIdentifierForTarget(target);
    guarded(
        __func__, "Exception %@ getting last sync date for dataclass %@ (entity name %@) for sync client %@: %@",
        [&] {
            if (empty(target)) return;
            auto client = HarloManager::sharedManager()->clientWithIdentifier(clientId);
            if (client) date = client->lastSyncDateForEntityName(entity);
        },
        dataClass, entity, clientId);
    if (!date) return ZoDictionary::dictionary();
    return ZoDictionary::dictionaryWithPairs({{QVRLastSyncDateKey.get(), date.get()}});
}

// Brings the client of a target up to date, whether it is new or already known. It is found or
// registered, given the description that fits handset and computer, checked for half-enabled data
// classes, and then given name, image, alert tool and trickle switches. The order counts: a second
// registration may replace the client object, so the later settings must go to the one that
// results. No outcome is reported to the caller.
Ref<ZoDictionary> _registerClientWithTargetIdentifierAndDisplayName(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoString* displayName = args.string(1);
    ZoString* toolPath = args.string(2);
    guarded(__func__, "Exception %@ registering sync client: %@", [&] {
        _WRLog(__FILE__, __func__, 6, "Register client called for target id %@, display name %@, sync tool path %@",
               target, displayName, toolPath);
        if (empty(target)) return;
        auto* manager = HarloManager::sharedManager();
        auto clientId = clientIdentifierForTarget(target);
        auto client = manager->clientWithIdentifier(clientId);
        // Determined before it is known whether a client exists, since both a first registration
        // and the comparison with an existing client need it.
        auto path = _getClientDescriptionPathForTarget(target);
        bool justRegistered = false;
        if (!client) {
            _WRLog(__FILE__, __func__, 5, "Client doesn't exist, registering");
            client = manager->registerClientWithIdentifier(clientId, path);
            if (!client) {
                _WRLog(__FILE__, __func__, 3, "Could not register the client %@ with %@", clientId, path);
                return;
            }
            // A new client starts with every entity off. Data classes are switched on later
            // through _setDataClassInfoForTarget.
            client->setEnabled(false, client->supportedEntityNames());
            // Stored before the day limit is set, since that call is given only the target and not
            // this client object.
            clientCache()[target->u16()] = client;
            _WRLog(__FILE__, __func__, 5, "Setting calendar day limit for %@ to %d days", target, 30);
            setCalendarDayLimitForTarget(target, ZoNumber::numberWithInt(30));
            justRegistered = true;
        }
        // Done on each registration request, not just the first. An unreadable version counts as 0
        // and skips it.
        if (_getProductVersionForTarget(target) >= 4) _excludeBirthdayCalendarInFilter(client);
        // `old` is a plain pointer into this object, so the reference has to live as long as `old`
        // is compared and logged.
        Ref<ZoObject> oldHeld = client->objectForKey(synctool::ClientDescriptionPath.get());
        auto* old = cast<ZoString>(oldHeld.get());
        // With no description path there is nothing to compare, and the client keeps its present
        // description. A newly registered client has no path stored yet and normally comes in here
        // to have it recorded.
        if (path && !path->isEqual(old)) {
            _WRLog(__FILE__, __func__, 4, "Client descriptions do not match: old (%@), new (%@)", old, path);
            // A client made a few lines above already uses this description, so registering it
            // again would be wasted work.
            if (!justRegistered) {
                _WRLog(__FILE__, __func__, 4,
                       "Reregistering client as client descriptions don't match, and we didn't just register it");
                if (auto again = manager->registerClientWithIdentifier(clientId, path)) client = again;
            }
            client->setObject(path, synctool::ClientDescriptionPath.get());
        }
        // Has to work on the client as it is after a possible second registration, because its
        // supported entities come from the description in force.
        _sanitizeClientRegistration(client);
        _setDisplayNameForClient(client, displayName, target);
        client->setImagePath(resourcePath("PellinSyncClientImages", "icns"));
        // An absent or empty tool path leaves the present alert tool alone, and an unchanged one
        // is not written again.
        if (!empty(toolPath)) {
            auto current = client->alertToolPath();
            if (!toolPath->isEqual(current)) {
                _WRLog(__FILE__, __func__, 5, "Setting alert tool to %@", toolPath);
                client->setAlertToolPath(toolPath);
            }
        }
        auto* defaults = ZoUserDefaults::standardUserDefaults();
        defaults->synchronize();
        std::optional<bool> trickle = booleanValue(defaults->objectForKey(kTrickleSync.get()));
        // The second domain is consulted only when the user defaults hold no value. A false there
        // is a value, so it wins over a true in the second domain.
        if (!trickle) {
            ZoPreferences::appSynchronize(kFakeOrvidaDomain.get());
            trickle = booleanValue(ZoPreferences::copyAppValue(kTrickleSync.get(), kFakeOrvidaDomain.get()));
        }
        bool on = trickle.value_or(false);
        if (on) _WRLog(__FILE__, __func__, 5, "Trickle sync is enabled for %@ (%@)", target, clientId);
        // The same value goes to all three client types, and it is written when false as well, so
        // that a switch left on by an earlier registration is cleared.
        for (const auto* type : {&tressel::HarloClientTypeApplication, &tressel::HarloClientTypeDevice,
                                 &tressel::HarloClientTypeServer})
            client->setShouldSynchronize(on, type->get());
        // Stored again because a second registration may have produced a different object from the
        // one cached before.
        clientCache()[target->u16()] = client;
    });
    return nullptr;
}

Ref<ZoDictionary> _unregisterDevice(const RequestArguments& args) {
    ZoString* target = args.string(0);
    if (empty(target)) return nullptr;
    guarded(__func__, "Exception %@ unregistering sync client: %@", [&] {
        auto* manager = HarloManager::sharedManager();
        // Asks the sync framework directly and not the cache, so a client this process has never
        // used can be unregistered too.
        auto client = manager->clientWithIdentifier(clientIdentifierForTarget(target));
        if (!client) return;
        manager->unregisterClient(client);
        // Comes after the unregistration, so an exception there leaves the entry in place.
        // _getClientForTargetIdentifier checks the registration before it reuses one.
        clientCache().erase(target->u16());
    });
    return nullptr;
}

Ref<ZoDictionary> _getClientIdentifierAndDisplayName(const RequestArguments& args) {
    ZoString* target = args.string(0);
    if (empty(target)) return nullptr;
    Ref<ZoDictionary> reply;
    guarded(__func__, "Exception %@ getting the client identifier and display name: %@", [&] {
        // Without a client the reply stays none, which differs from a client that merely has no
        // display name, where just that key is missing.
        auto client = HarloManager::sharedManager()->clientWithIdentifier(clientIdentifierForTarget(target));
        if (!client) return;
        auto out = ZoMutableDictionary::dictionary();
        out->setObject(client->clientIdentifier(), QVRClientIdentifierKey.get());
        if (auto name = client->displayName()) out->setObject(name, QVRDisplayNameKey.get());
        reply = out;
    });
    return reply;
}

// Reports for each supported data class whether it is enabled and whether its records will be
// replaced. It is not a pure query: classes the handset has disabled are also switched off in the
// sync client, so the two sides agree afterwards.
Ref<ZoDictionary> _getDataClassInfoForTarget(const RequestArguments& args) {
    ZoString* target = args.string(0);
    auto disabledOnHandset = _getDisabledDataClassNamesFromKorrinForTarget(target);
    auto enabled = ZoMutableSet::set();
    auto reset = ZoMutableSet::set();
    guarded(__func__, "Exception %@ getting the data class info: %@", [&] {
        auto client = _getClientForTargetIdentifier(target);
        // Without a client the sets stay empty, and the reply still lists every supported data
        // class, each as neither enabled nor marked for reset.
        if (!client) return;
        auto* manager = HarloManager::sharedManager();
        auto on = ZoSet::setWithArray(client->enabledEntityNames());
        auto off = ZoMutableArray::array();
        auto supported = client->supportedEntityNames();
        for (const auto& o : *supported) {
            auto* entity = cast<ZoString>(o.get());
            auto dataClass = entity ? manager->dataClassNameForEntityName(entity) : nullptr;
            if (!dataClass) continue;
            if (on->containsObject(entity)) {
                // An entity that is on here but disabled on the handset is noted for switching off
                // and does not count towards its class being enabled.
                if (disabledOnHandset->containsObject(dataClass)) off->addObject(entity);
                else enabled->addObject(dataClass);
            }
            // One entity marked for replacement is enough to report the whole data class as being
            // reset. In the same way, one enabled entity makes the class count as enabled.
            if (client->shouldReplaceClientRecordsForEntityName(entity)) reset->addObject(dataClass);
        }
        if (off->count() != 0) {
            _WRLog(__FILE__, __func__, 4,
                   "The phone has disabled the following data classes. Unregistering our client for %@", off);
            // Done in a single call after the loop, with only those entities that were found to be
            // on.
            client->setEnabled(false, off);
        }
    });
    auto infos = ZoMutableArray::array();
    auto names = _supportedDataClassNames();
    // The list follows the supported names and not the client's entities. A data class the client
    // does not know thus appears as disabled, and one outside the supported names is not reported.
    for (const auto& o : *names) {
        bool isOn = enabled->containsObject(o.get()) && !disabledOnHandset->containsObject(o.get());
        infos->addObject(ZoDictionary::dictionaryWithPairs(
            {{kQVRDataClassName.get(), o.get()},
             {kQVRDataClassEnabled.get(), ZoNumber::numberWithBool(isOn)},
             {kQVRDataClassReset.get(), ZoNumber::numberWithBool(reset->containsObject(o.get()))}}));
    }
    return ZoDictionary::dictionaryWithPairs({{QVRDataClassInfoKey.get(), infos}});
}

// Applies the parent's switches, one dictionary per data class. Names are first sorted into sets,
// then each supported entity of the client is matched to its class, and the collected entities are
// switched in groups. A switch that is absent leaves the matching setting unchanged.
Ref<ZoDictionary> _setDataClassInfoForTarget(const RequestArguments& args) {
    ZoString* target = args.string(0);
    ZoArray* infos = args.array(1);
    guarded(__func__, "Exception %@ setting the data class info: %@", [&] {
        auto client = _getClientForTargetIdentifier(target);
        if (!client || !infos) return;
        // Two sets for each switch are needed because "not mentioned" must stay distinct from
        // "off": a class in neither set is left alone.
        auto on = ZoMutableSet::set(), off = ZoMutableSet::set(), replace = ZoMutableSet::set(),
             keep = ZoMutableSet::set();
        auto forHandset = ZoMutableDictionary::dictionary();
        // A switch that is not a boolean counts as absent.
        auto flag = [](ZoDictionary* info, const ZoConstantString& key) -> std::optional<bool> {
            auto* n = cast<ZoNumber>(info->objectForKey(key.get()));
            if (!n || !n->isBoolean()) return std::nullopt;
            return n->boolValue();
        };
        for (const auto& o : *infos) {
            auto* info = cast<ZoDictionary>(o.get());
            auto* name = info ? cast<ZoString>(info->objectForKey(kQVRDataClassName.get())) : nullptr;
            if (!name) continue;
            if (auto e = flag(info, kQVRDataClassEnabled)) {
                (*e ? on : off)->addObject(name);
                // Kept per data class, since the handset is told about classes while the client is
                // switched by entity.
                forHandset->setObject(ZoNumber::numberWithBool(*e), name);
            }
            if (auto r = flag(info, kQVRDataClassReset)) (*r ? replace : keep)->addObject(name);
        }
        auto* manager = HarloManager::sharedManager();
        auto switchOff = ZoMutableArray::array(), switchOn = ZoMutableArray::array(),
             replaceYes = ZoMutableArray::array(), replaceNo = ZoMutableArray::array();
        auto supported = client->supportedEntityNames();
        for (const auto& o : *supported) {
            auto* entity = cast<ZoString>(o.get());
            auto dataClass = entity ? manager->dataClassNameForEntityName(entity) : nullptr;
            if (!dataClass) continue;
            // If a class was listed both on and off, off wins here.
            if (off->containsObject(dataClass)) switchOff->addObject(entity);
            else if (on->containsObject(dataClass)) switchOn->addObject(entity);
            // Likewise a request to replace the records wins over one to keep them.
            if (replace->containsObject(dataClass)) replaceYes->addObject(entity);
            else if (keep->containsObject(dataClass)) replaceNo->addObject(entity);
        }
        if (switchOff->count()) client->setEnabled(false, switchOff);
        if (switchOn->count()) client->setEnabled(true, switchOn);
        // Placed after the client's own switches. If one of those raises, this call is skipped,
        // and the handset is not told of a change the client did not accept.
        _setTetheredSyncKorrinInfoForTarget(target, forHandset);
        if (replaceNo->count()) client->setShouldReplaceClientRecords(false, replaceNo);
        if (replaceYes->count()) client->setShouldReplaceClientRecords(true, replaceYes);
    });
    return nullptr;
}

Ref<ZoDictionary> _setRefreshForAllDataClassesForTarget(const RequestArguments& args) {
    ZoString* target = args.string(0);
    guarded(__func__, "Exception %@ setting all data classes to refresh: %@", [&] {
        auto client = _getClientForTargetIdentifier(target);
        if (!client) {
            // A missing client is a normal case here and is logged as information, not as an
            // error.
            _WRLog(__FILE__, __func__, 5, "No client for targetIdentifier %@, no need to set all data classes to refresh",
                   target);
            return;
        }
        _WRLog(__FILE__, __func__, 5, "Setting all data classes to refresh for %@", target);
        // Two separate means are used: the stored computer anchors are replaced by an empty
        // dictionary, and only the mail account entity is marked explicitly for replacement. The
        // anchors are cleared first, so an exception there leaves the replacement mark unset.
        client->setObject(ZoDictionary::dictionary(), synctool::PellinSyncClientComputerAnchorKey.get());
        client->setShouldReplaceClientRecords(true, ZoArray::arrayWithObject(ZoStr("com.ostrel.mail.Account")));
    });
    return nullptr;
}

}  // namespace devicehelper
