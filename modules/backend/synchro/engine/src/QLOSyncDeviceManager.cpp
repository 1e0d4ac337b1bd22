/*
 * Runs one sync against a device: it sits between the conduit manager, a transport reached through
 * a proxy, and one store per device data class. setUp comes first, because the steps use the proxy
 * and the sync client without creating them. The steps then open the connection, load the stores,
 * fetch changes, commit, and save the stores before closing. In the other direction, the transport
 * calls back with progress, accepted or refused records and questions, which are routed to the
 * store of the data class concerned. The phase and current standard data class set by the steps
 * decide how progress is reported, and invalidate ends it all.
 */
#include "engine/QLOSyncDeviceManager.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "base/ZoError_QLO.hpp"

using namespace zo;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncDeviceManager, ZoObject)

namespace {
// Phase name sent with every progress notification, whether the device is being reset or read; the
// separate reset flag tells those two apart.
const ZoConstantString kDownloadingPhase("HarloClientDownloadingPhase");
const ZoConstantString kPercentKind("HarloClientPercentProgressionPhase");
const ZoConstantString kByteKind("HarloClientByteProgressionPhase");
const ZoConstantString kRecordKind("HarloClientRecordProgressionPhase");
}  // namespace

// The proxy goes with it; `invalidate` (the end of every sync) is what
// takes the device manager off the host's transport.
QLOSyncDeviceManager::~QLOSyncDeviceManager() = default;

// Returns false without a transport or a sync client, and in that case no proxy or store is made
// by this call. The conduit manager and sync client fields are already assigned by then, so a
// false result must not be followed by any step.
bool QLOSyncDeviceManager::setUp(SyncTransport* transport, ZoDictionary* parsers, SyncConduitManager* conduitManager) {
    _conduitManager = conduitManager;
    _syncClient = conduitManager ? conduitManager->syncClient() : nullptr;
    QLO_ASSERT_MSG(_syncClient, "condition \"%s\" failed", "_syncClient");
    if (!_syncClient || !transport) return false;
    _transport = QLOSyncTransportProxy::initWithTransport(transport, this);
    if (parsers) {
        auto names = parsers->allKeys();
        for (const auto& key : *names) {
            auto* name = cast<ZoString>(key.get());
            if (!name) continue;
            if (auto* store = makeStore(name)) store->setParser(cast<formats::CommonParser>(parsers->objectForKey(name)));
        }
    }
    // The delegate is set once the parsers' stores are in place, so a callback that names one of
    // these data classes can find its store.
    _transport->setDelegate(this);
    QLO_LOG("parsers are: %@", parsers);
    return true;
}

Ref<QLOSyncDataClassStore> QLOSyncDeviceManager::newStoreForDeviceDataClass(const ZoString* deviceDataClass) {
    return QLOSyncDataClassStore::initWithDataClassName(deviceDataClass);
}

// Registers a new store under the name, replacing an existing one. The returned pointer is
// borrowed: the dictionary keeps the store alive, so it must not be used once the entry is
// replaced or removed.
QLOSyncDataClassStore* QLOSyncDeviceManager::makeStore(const ZoString* deviceDataClass) {
    auto store = newStoreForDeviceDataClass(deviceDataClass);
    if (!store) return nullptr;
    store->setDataClassName(deviceDataClass);
    auto* key = const_cast<ZoString*>(deviceDataClass);
    // This test has to come before setObject, after which the key would always be found. It keeps
    // each name in the order list once, at its first position, even when its store is replaced.
    if (!_dataClassStores->objectForKey(key)) _storeOrder->addObject(key);
    _dataClassStores->setObject(store, key);
    return store;
}

// A data class that had no parser in setUp gets its store here, so such a store has a manager but
// no parser set by this class.
void QLOSyncDeviceManager::setDataClassManager(DataClassManager* manager, const ZoString* deviceDataClass) {
    auto* store = cast<QLOSyncDataClassStore>(_dataClassStores->objectForKey(deviceDataClass));
    if (!store) store = makeStore(deviceDataClass);
    if (store) store->setDataClassManager(manager);
}

QLOSyncDataClassStore* QLOSyncDeviceManager::storeForDeviceDataClass(const ZoString* deviceDataClass) const {
    auto* store = deviceDataClass ? cast<QLOSyncDataClassStore>(_dataClassStores->objectForKey(deviceDataClass))
                                  : nullptr;
    if (!store) QLO_LOG("no store for the data class %@", deviceDataClass);
    return store;
}

formats::CommonParser* QLOSyncDeviceManager::parserForDataClass(const ZoString* deviceDataClass) const {
    auto* store = storeForDeviceDataClass(deviceDataClass);
    return store ? store->parser() : nullptr;
}

DataClassManager* QLOSyncDeviceManager::dataClassManagerForDataClass(const ZoString* deviceDataClass) const {
    auto* store = storeForDeviceDataClass(deviceDataClass);
    return store ? store->dataClassManagerIfAny() : nullptr;
}

void QLOSyncDeviceManager::setProperty(ZoObject* value, const ZoString* identifier, const ZoString* deviceDataClass) {
    if (auto* store = storeForDeviceDataClass(deviceDataClass)) store->setProperty(value, identifier);
}

Ref<ZoObject> QLOSyncDeviceManager::propertyForKey(const ZoString* key, const ZoString* deviceDataClass) const {
    auto* store = storeForDeviceDataClass(deviceDataClass);
    return store ? store->propertyForKey(key) : nullptr;
}

Ref<ZoArray> QLOSyncDeviceManager::allRecordsKeysOfDataclass(const ZoString* deviceDataClass) const {
    auto* store = storeForDeviceDataClass(deviceDataClass);
    return store ? store->allRecordsKeysOfDevice() : nullptr;
}

// Hands out a copy so that a caller can loop over the names while stores are added or removed, for
// instance by disableDeviceDataClass.
Ref<ZoArray> QLOSyncDeviceManager::deviceDataClassesWithStores() const {
    return static_ref_cast<ZoArray>(_storeOrder->copy());
}

void QLOSyncDeviceManager::setCurrentStandardDataclass(const ZoString* name) {
    _currentStandardDataclass = name ? static_ref_cast<ZoString>(name->copy()) : nullptr;
}

QLOSyncHistoryLogger* QLOSyncDeviceManager::privateLogger() const {
    return _conduitManager ? _conduitManager->historyLogger() : nullptr;
}

// Null when the store is missing or has no manager yet; progress is then reported without a
// standard data class name.
Ref<ZoString> QLOSyncDeviceManager::standardNameOfStore(QLOSyncDataClassStore* store) const {
    auto* manager = store ? store->dataClassManagerIfAny() : nullptr;
    return manager ? manager->standardDataClassName() : nullptr;
}

// Drops the proxy first, so that takeCallback refuses callbacks from then on, and only then
// empties the stores. A second call finds no proxy and no names and does nothing more, but the
// steps dereference the proxy and need a new setUp.
void QLOSyncDeviceManager::invalidate() {
    if (_transport) _transport->invalidate();
    _transport = nullptr;
    auto names = deviceDataClassesWithStores();
    for (const auto& name : *names)
        if (auto* store = cast<QLOSyncDataClassStore>(_dataClassStores->objectForKey(name.get()))) store->invalidate();
    _dataClassStores->removeAllObjects();
    _storeOrder->removeAllObjects();
    _syncClient = nullptr;
}

// ---- Steps ----

void QLOSyncDeviceManager::openConnectionWithError(Ref<ZoError>* error) {
    // The result is read back below to decide whether to go on, so a caller that passes null still
    // needs a real slot.
    Ref<ZoError> local;
    if (!error) error = &local;
    _transport->openConnectionWithError(error);
    if (*error) return;
    // Holds the first save failure of a sync, so it is cleared once the new connection is open.
    _storeError = nullptr;
    auto names = deviceDataClassesWithStores();
    // Remembers only the stores that loaded. If A and B load and C fails, A and B are invalidated
    // and C is not.
    auto opened = ZoMutableArray::array();
    for (const auto& name : *names) {
        auto* store = storeForDeviceDataClass(cast<ZoString>(name.get()));
        if (!store) continue;
        Ref<ZoError> loaded;
        if (store->loadFromClient(_syncClient, &loaded)) {
            opened->addObject(store);
            continue;
        }
        // Without its file the data class would start over at every sync:
        // the sync ends here and nothing is written.
        QLO_LOG("the store of %@ cannot be opened: %@", name.get(), loaded.get());
        for (const auto& o : *opened) cast<QLOSyncDataClassStore>(o.get())->invalidate();
        // The closing error is kept apart and dropped, so the caller sees why the load failed. If
        // the store gave no error, one with code 3000 takes its place, so a failure is never
        // reported as success.
        Ref<ZoError> closing;
        _transport->closeConnectionWithError(&closing);
        *error = loaded ? loaded : base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr);
        return;
    }
}

Ref<ZoArray> QLOSyncDeviceManager::deviceDataClassesToSyncWithError(Ref<ZoError>* error) {
    return _transport->deviceDataClassesToSyncWithError(error);
}

// Tells the transport, then saves the store before invalidating and removing it, so what it knows
// is offered to the client first. A failed save does not stop the removal; it is only kept in
// _storeError if no earlier failure is there.
void QLOSyncDeviceManager::disableDeviceDataClass(const ZoString* deviceDataClass) {
    _transport->disableDeviceDataClass(deviceDataClass);
    auto* key = const_cast<ZoString*>(deviceDataClass);
    if (auto* store = cast<QLOSyncDataClassStore>(_dataClassStores->objectForKey(key))) {
        // The dictionary may own the last reference, so this one keeps the store alive until both
        // the entry and the name are gone.
        Ref<QLOSyncDataClassStore> hold = store;
        Ref<ZoError> saved;
        if (!store->saveInClient(_syncClient, &saved) && !_storeError) _storeError = saved;
        store->invalidate();
        _dataClassStores->removeObjectForKey(key);
        _storeOrder->removeObject(key);
    }
}

void QLOSyncDeviceManager::deviceWillBeAskedToResetDataClass(const ZoString* dc) {
    _transport->deviceWillBeAskedToResetDataClass(dc);
}
void QLOSyncDeviceManager::deviceWillBeAskedToSlowSyncDataClass(const ZoString* dc) {
    _transport->deviceWillBeAskedToSlowSyncDataClass(dc);
}
void QLOSyncDeviceManager::deviceWillBeAskedToSyncDataClass(const ZoString* dc) {
    _transport->deviceWillBeAskedToSyncDataClass(dc);
}

// Returns whether the framework must treat the sync as slow, which can differ from what the device
// does. A newly created database forces a slow sync on both sides. Otherwise a device that goes
// slow without an error, and has a store, yields false; with an error or no store, the transport's
// own answer is passed on.
bool QLOSyncDeviceManager::deviceWillSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    Ref<ZoError> local;
    if (!error) error = &local;
    auto* store = storeForDeviceDataClass(dc);
    if (store && store->dataBaseCreated()) {
        _transport->forceDeviceToSlowSyncForDeviceDataClass(dc, error);
        store->forceSlowSync();
        return true;
    }
    bool slow = _transport->deviceWillSlowSyncForDeviceDataClass(dc, error);
    if (slow && !*error && store) {
        // The device sends everything; the store finds the changes in it and
        // the framework keeps a fast sync.
        store->simulateFastSyncWithSlowSyncingDevice();
        return false;
    }
    return slow;
}

void QLOSyncDeviceManager::forceDeviceToSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    if (auto* store = storeForDeviceDataClass(dc)) store->forceSlowSync();
    _transport->forceDeviceToSlowSyncForDeviceDataClass(dc, error);
}

// The store is reset before the device is asked, so it stays reset even if the transport then
// fails. The phase remains at resetting on return; getChangesForDeviceDataClass or
// willEnterMinglePhase clears it later.
bool QLOSyncDeviceManager::resetDeviceForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    _conduitManager->_ping();
    auto* store = storeForDeviceDataClass(dc);
    if (store) store->resetInClient(_syncClient);
    _phase = QLOSyncDMResetting;
    setCurrentStandardDataclass(standardNameOfStore(store).get());
    // Calls the reporting method directly, since currentProgress drops reports made while no
    // transport call is under way. The phase must already be set, or this is dropped too. 0 of 1
    // gives 0 percent, and 1 of 1 after success gives 100.
    currentProgressForStandardDataClass(0, 1, 0, _currentStandardDataclass);
    bool reset = _transport->resetDeviceForDeviceDataClass(dc, error);
    if (reset) currentProgressForStandardDataClass(1, 1, 0, _currentStandardDataclass);
    // Runs on failure as well, so the time since the ping above is counted for every attempt.
    _conduitManager->_addResetTime(_conduitManager->_pong());
    return reset;
}

// A store whose database was just created has no earlier state to compare with, so it counts as
// reset without asking the transport.
bool QLOSyncDeviceManager::deviceHasBeenResetForDeviceDataClass(const ZoString* dc) {
    auto* store = storeForDeviceDataClass(dc);
    if (store && store->dataBaseCreated()) return true;
    return _transport->deviceHasBeenResetForDeviceDataClass(dc);
}

void QLOSyncDeviceManager::getChangesForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    Ref<ZoError> local;
    if (!error) error = &local;
    _conduitManager->_ping();
    auto* store = storeForDeviceDataClass(dc);
    if (!store) {
        // Closes the ping above on this early exit too. A missing store is skipped without setting
        // an error.
        _conduitManager->_pongForReading();
        return;
    }
    // The phase and name must be set before the transport call, because progress callbacks
    // arriving during it read both. They are cleared afterwards so that late reports are not shown
    // as reading.
    _phase = QLOSyncDMGetting;
    setCurrentStandardDataclass(standardNameOfStore(store).get());
    _transport->getChangesForDeviceDataClass(dc, error);
    _conduitManager->_pongForReading();
    _phase = QLOSyncDMNone;
    setCurrentStandardDataclass(nullptr);
}

void QLOSyncDeviceManager::endOfPushPhase() {
    auto names = deviceDataClassesWithStores();
    for (const auto& name : *names)
        if (auto* store = storeForDeviceDataClass(cast<ZoString>(name.get()))) store->deviceEndsPushingPhase();
}

Ref<ZoError> QLOSyncDeviceManager::willEnterMinglePhase() {
    auto error = _transport->willEnterMinglePhase();
    // Cleared only after the transport has finished, so progress sent during its call is still
    // reported under the phase in force before it.
    _phase = QLOSyncDMNone;
    setCurrentStandardDataclass(nullptr);
    return error;
}

void QLOSyncDeviceManager::commitOnPhoneForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    auto* store = storeForDeviceDataClass(dc);
    if (!store) return;
    // Keeps the store alive through the commit, even if its entry is removed from the dictionary
    // meanwhile.
    Ref<QLOSyncDataClassStore> hold = store;
    _conduitManager->_ping();
    // Counted before the commit runs, so the number covers changes the device later refuses or
    // that a failed commit leaves out.
    _conduitManager->_addNumRecordWritten(store->_numberOfChangesToCommit());
    _transport->willStartCommit();
    store->commitOnPhoneForTransport(_transport, error);
    _conduitManager->_pongForWriting();
}

void QLOSyncDeviceManager::commitOnPhoneWithError(Ref<ZoError>* error) {
    Ref<ZoError> local;
    if (!error) error = &local;
    auto names = deviceDataClassesWithStores();
    for (const auto& name : *names) {
        commitOnPhoneForDeviceDataClass(cast<ZoString>(name.get()), error);
        // Stops at the first error and undoes nothing. With A, B and C in order and a failure in
        // B, A stays committed and C is not attempted.
        if (*error) return;
    }
}

void QLOSyncDeviceManager::endOfUpdateWithError(Ref<ZoError>* error) { _transport->endOfUpdateWithError(error); }

void QLOSyncDeviceManager::closeConnectionWithError(Ref<ZoError>* error) {
    // Saving precedes closing, and a save failure neither prevents the close nor appears in the
    // error given back here; it goes to _storeError.
    saveInternalState();
    _transport->closeConnectionWithError(error);
}

void QLOSyncDeviceManager::saveInternalState() {
    QLO_ASSERT_MSG(_syncClient, "condition \"%s\" failed", "_syncClient");
    if (!_syncClient) return;
    auto names = deviceDataClassesWithStores();
    for (const auto& name : *names) {
        auto* store = storeForDeviceDataClass(cast<ZoString>(name.get()));
        Ref<ZoError> saved;
        // One store's failure does not keep the others from being saved. If two fail with errors,
        // the first error is kept and the second is dropped.
        if (store && !store->saveInClient(_syncClient, &saved) && !_storeError) _storeError = saved;
    }
}

// ---- Host callbacks ----

bool QLOSyncDeviceManager::takeCallback(const char* what, std::unique_lock<std::mutex>* hold) const {
    bool allowed = false;
    if (_transport) *hold = _transport->callbackGuard(&allowed);
    if (!allowed) QLO_LOG("%s while no transport call is under way: dropped", what);
    return allowed;
}

// Looks the store up directly so that a miss logs the callback's name once. Callers must handle
// null, which covers both a null and an unknown data class.
QLOSyncDataClassStore* QLOSyncDeviceManager::callbackStore(const char* what, const ZoString* dc) const {
    auto* store = dc ? cast<QLOSyncDataClassStore>(_dataClassStores->objectForKey(dc)) : nullptr;
    if (!store) QLO_LOG("%s for the data class %@, which has no store: dropped", what, dc);
    return store;
}

void QLOSyncDeviceManager::currentProgress(std::uint32_t current, std::uint32_t total, ZoInteger unit) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("progress", &hold)) return;
    // No data class comes with this callback, so the report goes to the one set by the running
    // step.
    currentProgressForStandardDataClass(current, total, unit, _currentStandardDataclass);
}

void QLOSyncDeviceManager::currentProgressForDeviceDataClass(std::uint32_t current, std::uint32_t total,
                                                             ZoInteger unit, const ZoString* dc) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("progress", &hold)) return;
    auto* store = callbackStore("progress", dc);
    if (!store) return;
    currentProgressForStandardDataClass(current, total, unit, standardNameOfStore(store).get());
}

// Takes no lock itself, so it can serve both the callbacks that already hold one and the reset
// step. Outside a phase the report is logged and goes no further.
void QLOSyncDeviceManager::currentProgressForStandardDataClass(std::uint32_t current, std::uint32_t total,
                                                               ZoInteger unit, const ZoString* standardDataClass) {
    QLO_LOG("%d / %d (%d)", static_cast<int>(current), static_cast<int>(total), static_cast<int>(unit));
    if (_phase == QLOSyncDMNone) return;
    float value;
    const ZoString* kind;
    if (total > 0) {
        // The product is computed in double because 32-bit integers would overflow: 50000000 of
        // 100000000 needs 5000000000 before the division, and gives 50. With a total present the
        // unit is ignored, so 3 of 8 gives 37.5 for any unit.
        value = static_cast<float>(static_cast<double>(current) * 100.0 / total);
        kind = kPercentKind.get();
    } else if (unit == 1) {
        // Without a total there is nothing to divide by, so the raw count is sent and the kind
        // tells the receiver how to read it: unit 1 for bytes, unit 2 for records.
        value = static_cast<float>(current);
        kind = kByteKind.get();
    } else if (unit == 2) {
        value = static_cast<float>(current);
        kind = kRecordKind.get();
    } else {
        QLO_LOG("bad unit %d with no total: dropped", static_cast<int>(unit));
        return;
    }
    bool doingReset = _phase == QLOSyncDMResetting;
    _conduitManager->notifyUIDataClassProgressProgressTypeDoingResetDataClasses(kDownloadingPhase.get(),
                                                                               standardDataClass, value, kind,
                                                                               doingReset, nullptr);
}

void QLOSyncDeviceManager::setHarloStatus(const ZoString* status) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("status", &hold)) return;
    _conduitManager->setHarloStatus(status);
}

void QLOSyncDeviceManager::acceptAddition(const ZoString* identifier, const ZoString* newIdentifier,
                                          const ZoString* dc) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("acceptAddition", &hold)) return;
    auto* store = callbackStore("acceptAddition", dc);
    if (!store) return;
    // Marked only once the callback is admitted and its store found, so a dropped callback leaves
    // the next sync's state alone. The same order holds for modifications and deletions.
    _conduitManager->markDirtyForNextSync();
    store->acceptAddition(identifier, newIdentifier);
}

void QLOSyncDeviceManager::acceptModification(const ZoString* identifier, const ZoString* dc) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("acceptModification", &hold)) return;
    auto* store = callbackStore("acceptModification", dc);
    if (!store) return;
    _conduitManager->markDirtyForNextSync();
    store->acceptModification(identifier);
}

void QLOSyncDeviceManager::acceptDeletion(const ZoString* identifier, const ZoString* dc) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("acceptDeletion", &hold)) return;
    auto* store = callbackStore("acceptDeletion", dc);
    if (!store) return;
    _conduitManager->markDirtyForNextSync();
    store->acceptDeletion(identifier);
}

void QLOSyncDeviceManager::errorOnRecord(ZoError* error, const ZoString* identifier, const ZoString* dc) {
    std::unique_lock<std::mutex> hold;
    if (!takeCallback("error on record", &hold)) return;
    QLO_LOG("error with record with index %@\nin dataclass %@\n%@", identifier, dc, error);
    auto* store = callbackStore("error on record", dc);
    if (!store) return;
    // A refusal is passed on only when the store has a manager; otherwise it is logged and the
    // store is left unchanged.
    if (!store->dataClassManagerIfAny()) {
        QLO_LOG("error on record for %@, whose store has no manager: dropped", dc);
        return;
    }
    store->refuseChangeForIdentifier(identifier, error);
}

// This and the two capability queries below skip takeCallback, so they are answered even when no
// transport call is under way, and without holding its lock. An unknown data class gives false.
bool QLOSyncDeviceManager::recordExistWithIdentifier(const ZoString* identifier, const ZoString* dc) {
    auto* store = callbackStore("recordExist", dc);
    return store && store->_recordExistWithIdentifier(identifier);
}

// Null means that the store or its parser is missing, so the caller cannot read it as an empty
// list.
Ref<ZoArray> QLOSyncDeviceManager::extraPropertiesCapabilitiesForDeviceDataClass(const ZoString* dc) {
    auto* store = callbackStore("extra properties", dc);
    auto* parser = store ? store->parser() : nullptr;
    return parser ? parser->getExtraPropertiesCapabilities() : nullptr;
}

Ref<ZoDictionary> QLOSyncDeviceManager::capabilitiesForDeviceDataClass(const ZoString* dc) {
    auto* store = callbackStore("capabilities", dc);
    auto* parser = store ? store->parser() : nullptr;
    return parser ? parser->getCapabilities() : nullptr;
}

}  // namespace engine
