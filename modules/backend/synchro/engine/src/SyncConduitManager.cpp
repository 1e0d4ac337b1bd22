/*
 * Keeps the state of one sync and makes it reachable from the sync thread or by client identifier.
 * The initialiser stores the client, phone, settings and entities and points the phone back at the
 * manager; setTransport() then builds the device manager and a manager for each device data class
 * from the phone's description. _attachToThread() publishes the object in the thread dictionary
 * and the registry and lets go of the service, and _detachFromThread() undoes the publishing.
 * _sharedStateLock covers changes of session, the record snapshot, the properties and the global
 * identifier cache, and calls into the framework for a snapshot are made without holding it.
 */
#include "engine/SyncConduitManager.hpp"
#include "shaping/QLOSyncCalendarList.hpp"

#include <mutex>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

ZO_DEFINE_CLASS(SyncConduitManager, ZoObject)
ZO_DEFINE_CLASS(SyncTransport, async::QLOAYOperation)

constinit const ZoConstantString QLOSyncManagerThreadKey("com.ostrel.sollan.syncmanager");
constinit const ZoConstantString QLOSyncSessionKey("QLOSyncSessionKey");
constinit const ZoConstantString QLODataClassesToDisableKey("DataClassesToDisable");

namespace {

// The field of a client record that globalIDForClientIDList() reads and caches as the record's
// global identifier.
const ZoConstantString kGlobalIdentifierKey("com.ostrel.PhoneConduitExtension.uid");

// The registry of running managers by client identifier.
std::mutex& registryLock() {
    // Allocated once and never deleted, so the lock can still be taken while other static objects
    // are being destroyed at exit. The language makes the first initialisation safe against
    // concurrent callers.
    static std::mutex* m = new std::mutex;
    return *m;
}
ZoMutableDictionary* registry() {
    // The dictionary lives as long as the process. It has no lock of its own: registryLock() has
    // to be held around each access.
    static ZoMutableDictionary* d = ZoMutableDictionary::dictionary().leak();
    return d;
}

// The comma expression runs useSyncErrorTexts() during static initialisation and then yields true.
// The value carries no information; the initialiser below mentions it only to have it used.
const bool kErrorTexts = (useSyncErrorTexts(), true);

// The road maps its managers to their standard names by message name.
[[maybe_unused]] const bool kManagerMethods = [] {
    // The lambda that fills kManagerMethods runs once, during static initialisation. The
    // static_cast holds because the method is added to the DataClassManager class, so self is an
    // instance of it.
    DataClassManager::staticClass()->addMethod("standardDataClassName", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        return static_cast<DataClassManager*>(self)->standardDataClassName();
    });
    DataClassManager::staticClass()->addMethod("localizedDataClassName", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
        return static_cast<DataClassManager*>(self)->localizedDataClassName();
    });
    return true;
}();

}  // namespace

SyncConduitManager::~SyncConduitManager() = default;

void SyncConduitManager::logNoPhone() { QLO_LOG("no phone description from the service: no conduit manager"); }

ZoBundle* SyncConduitManager::bundle() {
    ZoBundle* b = base::canonicalBundle();
    QLO_ASSERT_MSG(b, "condition \"%s\" failed", "sBundle");
    return b;
}

// Answers null on a thread where _attachToThread() has not run. The test after the assertion keeps
// a null dictionary from being dereferenced if the assertion lets execution go on.
SyncConduitManager* SyncConduitManager::managerForCurrentThread() {
    ZoMutableDictionary* threadDic = ZoThread::currentThread()->threadDictionary();
    QLO_ASSERT_MSG(threadDic, "condition \"%s\" failed", "threadDic");
    return threadDic ? cast<SyncConduitManager>(threadDic->objectForKey(QLOSyncManagerThreadKey.get())) : nullptr;
}

// For callers that cannot work without a manager: the same lookup as managerForCurrentThread(),
// but a missing manager is asserted on.
SyncConduitManager* SyncConduitManager::defaultManager() {
    SyncConduitManager* m = managerForCurrentThread();
    QLO_ASSERT_MSG(m, "no manager available at this stage");
    return m;
}

// Returns a counted reference, taken while the registry lock is held, so the manager stays alive
// for the caller even if the sync thread detaches it right afterwards.
Ref<SyncConduitManager> SyncConduitManager::managerForClientIdentifier(const ZoString* clientIdentifier) {
    if (!clientIdentifier) return nullptr;
    std::lock_guard<std::mutex> g(registryLock());
    return cast<SyncConduitManager>(registry()->objectForKey(clientIdentifier));
}

void SyncConduitManager::_initWithServicePhone(SyncConduitManagerDelegateProtocol* service, TQPhone* phone,
                                               HarloClient* client, const ZoDictionary* settings,
                                               const ZoArray* entitiesToSync) {
    (void)kErrorTexts;
    _syncService = service;
    _harloClient = client;
    _phone = phone;
    QLO_ASSERT_MSG(_phone, "condition \"%s\" failed", "_phone");
    // The phone needs this back pointer before setTransport() runs, because it hands the pointer
    // to each data class manager it makes.
    if (_phone) _phone->setManager(this);
    _properties = ZoMutableDictionary::dictionary();
    _mingleTime = _writeTime = _readTime = _resetTime = 0;
    _globalIDCache = ZoMutableDictionary::dictionary();
    // The settings go into a new mutable dictionary, so changes made during the sync do not reach
    // the caller's one. Missing settings or entities become empty containers, which spares later
    // code a null test.
    _syncSettings = settings ? ZoMutableDictionary::dictionaryWithDictionary(settings) : ZoMutableDictionary::dictionary();
    _entitiesToSync = entitiesToSync ? static_ref_cast<ZoArray>(entitiesToSync->copy()) : ZoArray::array();
    auto* main = ZoBundle::mainBundle();
    Ref<ZoString> identifier = main ? main->bundleIdentifier() : nullptr;
    // Stays false when there is no main bundle or the bundle has no identifier.
    _isInGaldera = identifier && identifier->isEqualToString(std::string_view("com.ostrel.tesmora"));
}

void SyncConduitManager::setTransport(SyncTransport* transport) {
    QLO_ASSERT_MSG(!_transport, "condition \"%s\" failed", "nil == _transport");
    QLO_ASSERT_MSG(transport, "condition \"%s\" failed", "_transport");
    // The transport is set once. A second call, or a null transport, changes nothing, so the
    // managers already built stay tied to the first transport.
    if (_transport || !transport) return;
    _transport = transport;
    // What the phone description cannot give is the host's description's
    // fault: it is kept and becomes the sync's error, never a stop.
    try {
        setTransportParts();
    } catch (const ZoRaised& raised) {
        QLO_LOG("can't set up the data classes: %@: %@", raised.exception()->name(), raised.exception()->reason().get());
        _setupError = base::qlo_syncError(raised.exception());
    } catch (...) {
        // Catches what is not a ZoRaised, such as a standard C++ exception, and turns it into a
        // ZoException first so that both paths end in the same kind of sync error.
        auto e = ZoException::fromCurrent(std::current_exception());
        QLO_LOG("can't set up the data classes: %@", e.get());
        _setupError = base::qlo_syncError(e);
    }
    // A failure can come halfway: if the third of three data classes has no manager,
    // _deviceManager already exists with two managers registered. Both members are cleared so that
    // nobody works with a partial set. _transport stays set, and _setupError tells what happened.
    if (_setupError) {
        _deviceManager = nullptr;
        _deviceDataClassToManager = nullptr;
    }
}

// Works in two passes because of what each step needs: the device manager takes the complete
// parser dictionary when it is made, and each data class manager needs the finished device
// manager. Failures leave either by an exception or through _setupError, and setTransport()
// handles both.
void SyncConduitManager::setTransportParts() {
    Ref<ZoArray> dataClassesToSync = _phone->deviceDataClasses();
    // Reached with an empty list of data classes; a description without the list has already
    // raised inside deviceDataClasses(). The error is stored directly and nothing is built.
    if (!dataClassesToSync || dataClassesToSync->count() == 0) {
        QLO_LOG("condition \"%s\" failed", "[dataClassesToSync count] > 0");
        _setupError = base::qloErrorWithDomain(QLOSyncErrorDomain, 1003, nullptr);
        return;
    }
    auto parsers = ZoMutableDictionary::dictionary();
    for (const auto& dc : *dataClassesToSync) {
        auto* name = cast<ZoString>(dc.get());
        // A null parser is accepted and the class is simply left out of the dictionary. A
        // malformed parser entry raises instead and ends the setup.
        if (auto parser = _phone->parserForDeviceDataClass(name))
            parsers->setObject(parser, name);
        else
            QLO_LOG("class %@ does not have any parser, this is ok", name);
    }
    _deviceManager = deviceManagerWithTransport(_transport, parsers);
    if (!_deviceManager) ZoException::raise(ZoInternalInconsistencyException, "no device manager");
    auto managers = ZoMutableDictionary::dictionary();
    for (const auto& dc : *dataClassesToSync) {
        auto* name = cast<ZoString>(dc.get());
        // Tested before anything is registered under the name, so a repeated entry cannot replace
        // a manager the device manager already knows.
        if (managers->objectForKey(name))
            ZoException::raise(ZoInvalidArgumentException, "the data class %@ is listed twice", name);
        Ref<DataClassManager> manager = _phone->managerForDeviceDataClass(name);
        if (!manager)
            ZoException::raise(ZoInvalidArgumentException, "bad plist, could not find a manager for the dataclass %@",
                               name);
        manager->setDeviceManager(_deviceManager);
        _deviceManager->setDataClassManager(manager, name);
        managers->setObject(manager, name);
        QLO_LOG("setting up the deviceDataClass %@", name);
    }
    // Assigned only after the loop has finished, so the member never shows a dictionary that is
    // still being filled.
    _deviceDataClassToManager = managers;
}

Ref<QLOSyncNegociator> SyncConduitManager::negociatorWithHarloSession(HarloSession* session) {
    return QLOSyncNegociator::initWithHarloSession(session);
}

Ref<QLOSyncChangeEnumerator> SyncConduitManager::qloChangeEnumeratorForEntitityNames(const ZoArray* entityNames) {
    // Needs a running session. The session's own enumerator is wrapped together with
    // _skippedChanges, so callers get the wrapper and not the original.
    Ref<HarloChangeEnumerator> original = currentSession()->changeEnumeratorForEntityNames(entityNames);
    return QLOSyncChangeEnumerator::initWithOriginalEnumerator(original, entityNames, _skippedChanges);
}

Ref<QLOSyncDeviceManager> SyncConduitManager::deviceManagerWithTransport(SyncTransport* transport,
                                                                        ZoDictionary* parsers) {
    return QLOSyncDeviceManager::initWithTransport(transport, parsers, this);
}

// Settings can be replaced once per sync, and even a call with the current dictionary uses up that
// one time. Replacing S0 by S1 keeps S0 for originalSyncSettings(); passing S0 itself stores no
// original, and originalSyncSettings() then falls back to the current settings, which are S0.
void SyncConduitManager::setSyncSettings(ZoMutableDictionary* settings) {
    QLO_ASSERT_MSG(!_syncSettingsReplaced, "we should call that just once!");
    _syncSettingsReplaced = true;
    if (settings == _syncSettings.get()) return;
    _originalSyncSettings = _syncSettings;
    _syncSettings = settings;
}

ZoMutableDictionary* SyncConduitManager::originalSyncSettings() const {
    return _originalSyncSettings ? _originalSyncSettings.get() : _syncSettings.get();
}

// A session must be given back with giveBackSession() before the next one is set. The lock is
// needed because sharedRecordSnapShot() reads the session under it and may run on another thread.
void SyncConduitManager::setCurrentSession(HarloSession* session) {
    QLO_ASSERT_MSG(!_harloSession, "session is already started");
    std::lock_guard<std::mutex> g(_sharedStateLock);
    _harloSession = session;
}

void SyncConduitManager::giveBackSession() {
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
    // released first and the reference to the session is dropped after it. Swapping the two lines
    // would run the session's release under the lock.
    Ref<HarloSession> released;
    std::lock_guard<std::mutex> g(_sharedStateLock);
    released.swap(_harloSession);
}

// Must run on the thread that does the sync, since it writes to the current thread's dictionary.
// An entry that an earlier manager left for the same client identifier is replaced.
void SyncConduitManager::_attachToThread() {
    ZoThread::currentThread()->threadDictionary()->setObject(this, QLOSyncManagerThreadKey.get());
    ZoString* clientId = _harloClient ? _harloClient->clientIdentifier() : nullptr;
    QLO_ASSERT_MSG(clientId, "condition \"%s\" failed", "clientId");
    if (clientId) {
        std::lock_guard<std::mutex> g(registryLock());
        registry()->setObject(this, clientId);
    }
    // From here on syncService() asserts, so whatever is wanted from the service has to be fetched
    // before this call.
    _syncService = nullptr;
}

void SyncConduitManager::_detachFromThread() {
    ZoMutableDictionary* threadDic = ZoThread::currentThread()->threadDictionary();
    // Call this on the thread that was attached. The entry is removed only if it is this manager,
    // so another manager attached to the thread since then keeps its place.
    if (threadDic->objectForKey(QLOSyncManagerThreadKey.get()) == this) threadDic->removeObjectForKey(QLOSyncManagerThreadKey.get());
    ZoString* clientId = _harloClient ? _harloClient->clientIdentifier() : nullptr;
    if (!clientId) return;
    std::lock_guard<std::mutex> g(registryLock());
    // A newer sync of the same client may have taken the entry: it stays.
    if (registry()->objectForKey(clientId) == this) registry()->removeObjectForKey(clientId);
}

void SyncConduitManager::resetDevice(ZoObject*) {
    auto* framework = HarloManager::sharedManager();
    auto dataClasses = _phone->deviceDataClasses();
    for (const auto& dc : *dataClasses) {
        // The framework knows the standard data class, not the device's name.
        auto* name = cast<ZoString>(dc.get());
        // After a failed setup, or before any setup, there is no dictionary and the phone is asked
        // instead. The two ways differ on a missing manager: the dictionary lookup gives null and
        // the class is skipped below, while the phone raises.
        Ref<DataClassManager> manager = _deviceDataClassToManager
                                            ? Ref<DataClassManager>(cast<DataClassManager>(
                                                  _deviceDataClassToManager->objectForKey(name)))
                                            : _phone->managerForDeviceDataClass(name);
        Ref<ZoString> standard = manager ? manager->standardDataClassName() : nullptr;
        auto entities = standard ? framework->entityNamesInDataClassName(standard) : nullptr;
        if (!entities) {
            QLO_LOG("no entities for %@ (%@)", name, standard.get());
            continue;
        }
        // Marks the entities of one data class at a time, so a class skipped above does not keep
        // the others from being reset.
        syncClient()->setShouldReplaceClientRecords(true, entities);
    }
}

void SyncConduitManager::_setSyncClient(HarloClient* client) {
    if (client != _harloClient.get()) _harloClient = client;
}

void SyncConduitManager::setEntitiesToSync(const ZoArray* entities) {
    _entitiesToSync = entities ? static_ref_cast<ZoArray>(entities->copy()) : ZoArray::array();
}

void SyncConduitManager::setAclExtraInfo(const ZoString* text) {
    if (text == _aclExtraInfo.get()) return;
    _aclExtraInfo = text ? static_ref_cast<ZoString>(text->copy()) : nullptr;
}

// Goes through syncService(), so it has to be asked before _attachToThread() drops the service.
bool SyncConduitManager::_migrationShouldBeCompatibility21() { return syncService()->_migrationShouldBeCompatibility21(); }

void SyncConduitManager::setActivity(ZoObject* activity) {
    QLO_ASSERT_MSG(!_mainActivity, "condition \"%s\" failed", "_mainActivity == nil");
    _mainActivity = activity;
    setupActivity();
}

SyncConduitManagerDelegateProtocol* SyncConduitManager::syncService() const {
    QLO_ASSERT_MSG(_syncService, "you should not ask for the service while the sync is running");
    return _syncService;
}

SyncTransport* SyncConduitManager::syncTransport() const {
    QLO_ASSERT_MSG(_transport, "condition \"%s\" failed", "_transport");
    return _transport;
}

QLOSyncDeviceManager* SyncConduitManager::deviceManager() const {
    QLO_ASSERT_MSG(_deviceManager, "condition \"%s\" failed", "_deviceManager");
    return _deviceManager;
}

HarloClient* SyncConduitManager::syncClient() const {
    QLO_ASSERT_MSG(_harloClient, "condition \"%s\" failed", "_harloClient");
    return _harloClient;
}

HarloSession* SyncConduitManager::currentSession() const {
    QLO_ASSERT_MSG(_harloSession, "condition \"%s\" failed", "_harloSession");
    return _harloSession;
}

shaping::QLOSyncCalendarList* SyncConduitManager::calendarsList() const {
    // The cast relies on _loadCalendarList() having stored an object of this type. Before that
    // call the answer is null.
    return static_cast<shaping::QLOSyncCalendarList*>(_calendarList.get());
}

void SyncConduitManager::_loadCalendarList() {
    QLO_ASSERT_MSG(!_calendarList, "condition \"%s\" failed", "nil == _calendarList");
    if (_calendarList) return;
    // The path comes from the phone, which raises when it has no persistence path.
    _calendarList = shaping::QLOSyncCalendarList::initWithPath(_phone->pathForSyncResourcesWithFile(ZoStr("CalendarsList")), this);
}

ZoObject* SyncConduitManager::localCopyStore() const {
    QLO_ASSERT_MSG(_copyStore, "condition \"%s\" failed", "_copyStore");
    return _copyStore;
}

Ref<ZoArray> SyncConduitManager::allClassManager() const {
    QLO_ASSERT_MSG(_deviceDataClassToManager, "condition \"%s\" failed", "_deviceDataClassToManager");
    // After a failed setup the dictionary is gone, and the answer is an empty array instead of
    // null.
    return _deviceDataClassToManager ? _deviceDataClassToManager->allValues() : ZoArray::array();
}

DataClassManager* SyncConduitManager::managerForDeviceDataClass(const ZoString* deviceDataClass) const {
    QLO_ASSERT_MSG(_deviceDataClassToManager, "condition \"%s\" failed", "_deviceDataClassToManager");
    auto* m = _deviceDataClassToManager && deviceDataClass
                  ? cast<DataClassManager>(_deviceDataClassToManager->objectForKey(deviceDataClass))
                  : nullptr;
    if (!m) QLO_LOG("no manager found for %@", deviceDataClass);
    return m;
}

HarloRecordSnapshot* SyncConduitManager::recordSnapShot() {
    // On the sync thread, the only one that replaces _store: the kept one
    // outlives the answer.
    return sharedRecordSnapShot().get();
}

// Makes the snapshot on first use and then hands out the kept one. The counted reference lets
// another thread go on using it while replaceRecordSnapShot() puts a new one in place. Without a
// session and without a kept snapshot the answer is null.
Ref<HarloRecordSnapshot> SyncConduitManager::sharedRecordSnapShot() {
    Ref<HarloSession> session;
    {
        std::lock_guard<std::mutex> g(_sharedStateLock);
        if (_store) return _store;
        session = _harloSession;
    }
    if (!session) return nullptr;
    // Asked outside the lock: the framework may be running filters that
    // wait for it while holding the session.
    Ref<HarloRecordSnapshot> made = session->snapshotOfRecordsInTruth();
    std::lock_guard<std::mutex> g(_sharedStateLock);
    // Two threads can both find _store empty and both ask for a snapshot. The first to get here
    // wins and the other drops its own, so both return the same object.
    if (!_store) _store = made;
    return _store;
}

void SyncConduitManager::replaceRecordSnapShot(HarloSession* session) {
    Ref<HarloRecordSnapshot> old;
    {
        std::lock_guard<std::mutex> g(_sharedStateLock);
        old.swap(_store);
    }
    // Drops this reference outside the lock and before the new snapshot is requested, so the
    // manager does not hold two at once.
    old = nullptr;
    Ref<HarloRecordSnapshot> made = session->snapshotOfRecordsInTruth();
    std::lock_guard<std::mutex> g(_sharedStateLock);
    // Assigned without a test, unlike in sharedRecordSnapShot(): a snapshot that another thread
    // stored in the meantime has to give way to this one.
    _store = made;
}

Ref<ZoArray> SyncConduitManager::allKeysForEntity(const ZoString* entityName) { return _phone->allKeysForEntity(entityName); }

Ref<ZoObject> SyncConduitManager::propertyForKey(const ZoString* key) const {
    std::lock_guard<std::mutex> g(_sharedStateLock);
    return _properties->objectForKey(key);
}

void SyncConduitManager::setProperty(ZoObject* value, const ZoString* key) {
    // The extra reference keeps the old value alive while the dictionary lets go of it. Being
    // declared before the guard, it is released after the unlock, so a destructor that calls back
    // into this manager does not deadlock. A null value removes the key.
    Ref<ZoObject> replaced = propertyForKey(key);  // let go of outside the lock
    std::lock_guard<std::mutex> g(_sharedStateLock);
    if (value)
        _properties->setObject(value, const_cast<ZoString*>(key));
    else
        _properties->removeObjectForKey(key);
}

// Dirty is stored as the clean flag set to false, and on the client instead of in this object.
void SyncConduitManager::markDirtyForNextSync() { setBool(syncClient(), false, QLOCleanForNextSyncKey); }

// Collects the identifiers the cache lacks, fetches their records in one request, fills the cache
// and then answers from it. Identifiers without a global one are left out, so positions need not
// match: for A, B and C where B has none, the result has two entries and C's is at index 1.
Ref<ZoArray> SyncConduitManager::globalIDForClientIDList(const ZoArray* identifiers) {
    auto missing = ZoMutableArray::array();
    if (identifiers) {
        std::lock_guard<std::mutex> g(_sharedStateLock);
        for (const auto& id : *identifiers)
            if (!_globalIDCache->objectForKey(id.get())) missing->addObject(id.get());
    }
    if (missing->count() != 0) {
        // Must be called with _sharedStateLock free, because it takes that same non-recursive
        // mutex. Without a snapshot only the identifiers already cached are answered.
        if (Ref<HarloRecordSnapshot> snapshot = sharedRecordSnapShot()) {
            auto records = snapshot->recordsWithIdentifiers(missing);
            std::lock_guard<std::mutex> g(_sharedStateLock);
            for (const auto& entry : records->entries()) {
                auto* record = cast<ZoDictionary>(entry.value.get());
                // Records without the field are not cached, so a later call looks them up again.
                if (ZoObject* global = record ? record->objectForKey(kGlobalIdentifierKey.get()) : nullptr)
                    _globalIDCache->setObject(global, entry.key);
            }
        }
    }
    auto out = ZoMutableArray::array();
    if (identifiers) {
        std::lock_guard<std::mutex> g(_sharedStateLock);
        for (const auto& id : *identifiers)
            if (ZoObject* global = _globalIDCache->objectForKey(id.get())) out->addObject(global);
    }
    return out;
}

Ref<ZoString> SyncConduitManager::globalIDForClientID(const ZoString* identifier) {
    auto list = globalIDForClientIDList(ZoArray::arrayWithObject(const_cast<ZoString*>(identifier)));
    // The list is empty when the identifier has no global one, hence the count test before the
    // first element is read.
    return list->count() != 0 ? cast<ZoString>(list->objectAtIndex(0)) : nullptr;
}

}  // namespace engine
