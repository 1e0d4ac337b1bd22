// The data-class manager's record services: identifiers, per-record
// properties, the invalidated identifiers and the error hooks. The
// assemblers, truth look-ups, comparison and archiving are in
// DataClassManager+Assembly.cpp.

#include "base/QLOAssert.hpp"
#include "base/ZoError_QLO.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/SyncConduitManager.hpp"

using namespace zo;
using shaping::GenericDataClass;

namespace engine {

namespace {
// Translates identifiers between engine and phone through the device's store, keeps the list of
// sent masters right when an identifier changes, and passes errors on to the conduit manager as
// warnings. It also looks after the identifiers still to be re-sent: refreshAllRecordsOnDevice
// fills the set, archiveInDictionary saves it at the end of a sync and postInitWithDictionary
// loads it at the start of the next. A record's properties are stored as it is pushed, under its
// master identifier. Without a store the identifier look-ups answer false or null.
const ZoConstantString kInvalidatedIDsKey("invalidatedIDs");
}  // namespace

// True as soon as one identifier under one back relation is in _sentMasterRecordIds. The pull then
// passes over the sub-record, because the master was already sent.
bool DataClassManager::_hasProcessedMasterRecordOfRecord(ZoDictionary* record) {
    auto relations = backRelations();
    if (!record || !relations) return false;
    for (const auto& r : *relations) {
        auto* ids = cast<ZoArray>(record->objectForKey(r.get()));
        if (!ids) continue;
        for (const auto& i : *ids)
            if (_sentMasterRecordIds->containsObject(i.get())) return true;
    }
    return false;
}

// ---- Identifiers ----

namespace {
QLOSyncDataClassStore* storeOf(QLOSyncDeviceManager* deviceManager, const ZoString* dc) {
    return deviceManager ? deviceManager->storeForDeviceDataClass(dc) : nullptr;
}
}  // namespace

bool DataClassManager::_isIndexOnPhone(const ZoString* identifier) {
    auto* store = storeOf(_deviceManager, _deviceDataBase);
    return store && store->isPhoneIndex(identifier);
}

// The counterpart of _recordIdentifierForIndexOnThePhone. Null may mean that there is no store at
// all.
Ref<ZoString> DataClassManager::_indexOnPhoneForIdentifier(const ZoString* identifier) {
    auto* store = storeOf(_deviceManager, _deviceDataBase);
    return store ? store->toPhoneIndex(identifier) : nullptr;
}

Ref<ZoString> DataClassManager::_recordIdentifierForIndexOnThePhone(const ZoString* index) {
    auto* store = storeOf(_deviceManager, _deviceDataBase);
    return store ? store->fromPhoneIndex(index) : nullptr;
}

// Renames a sent master: with A and C sent, remapping A to B leaves B and C. An identifier that
// was not sent is not added.
void DataClassManager::_remapIdentifier(const ZoString* identifier, const ZoString* newIdentifier) {
    QLO_ASSERT_MSG(identifier && newIdentifier, "condition \"%s\" failed", "identifier && newIdentifier");
    if (!identifier || !newIdentifier || identifier->isEqual(newIdentifier)) return;
    if (_sentMasterRecordIds->containsObject(identifier)) {
        // Without this swap the pull would take the new identifier for an unsent master and send
        // the record a second time.
        _sentMasterRecordIds->removeObject(identifier);
        _sentMasterRecordIds->addObject(const_cast<ZoString*>(newIdentifier));
    }
}

// Here both sides use the same key, so the key itself comes back, and null stays null.
Ref<ZoString> DataClassManager::engineKeyForPhoneKey(const ZoString* key) { return Ref<ZoString>(const_cast<ZoString*>(key)); }

Ref<ZoArray> DataClassManager::allRecordsKeysOfDevice() {
    return _deviceManager ? _deviceManager->allRecordsKeysOfDataclass(_deviceDataBase) : nullptr;
}

void DataClassManager::refreshAllRecordsOnDevice() {
    // An existing set is added to, not replaced, so identifiers left over from a cancelled sync
    // are kept.
    if (!_invalidatedIDs) _invalidatedIDs = ZoMutableSet::set();
    auto* store = storeOf(_deviceManager, _deviceDataBase);
    Ref<ZoArray> keys = store ? store->allRecordsKeysOfDevice() : nullptr;
    if (keys)
        for (const auto& k : *keys)
            if (Ref<ZoString> engineKey = engineKeyForPhoneKey(cast<ZoString>(k.get())))
                _invalidatedIDs->addObject(engineKey);
}

// The data class name is part of the key, so managers of different data classes do not touch each
// other's object in the sync client.
Ref<ZoString> DataClassManager::_key() const {
    return ZoString::stringWithFormat("com.ostrel.harlo.dataclassManager.%@", _deviceDataBase.get());
}

// ---- Per-record properties ----

void DataClassManager::mangleAndStorePropertiesForRecord(GenericDataClass* object) {
    // Mangling comes first because the properties are read from the object afterwards, and what
    // the transformer puts there has to be stored with them.
    _transformer->mangleRecordBeforePushingToDevice(object);
    // An object without properties writes nothing, so those stored for the record earlier stay.
    // _deviceAddObject reads them back by the same identifier.
    if (ZoDictionary* properties = object->allProperties())
        _deviceManager->setProperty(properties, object->masterIdentifier(), _deviceDataBase);
}

void DataClassManager::restoreRecordForPhoneIdentifier(const ZoString* identifier) {
    clientLostRecordAndSubRecordsWithIdentifier(syncSession(), identifier, true, true);
}

// ---- Archiving ----

void DataClassManager::archiveInDictionary(ZoDictionary*) {
    // The set shares the data class's property storage with the properties of single records,
    // which are kept under their identifiers.
    if (_invalidatedIDs) _deviceManager->setProperty(_invalidatedIDs, kInvalidatedIDsKey, _deviceDataBase);
}

void DataClassManager::postInitWithDictionary(ZoDictionary*) {
    Ref<ZoObject> stored = _deviceManager ? _deviceManager->propertyForKey(kInvalidatedIDsKey, _deviceDataBase) : nullptr;
    auto* set = cast<ZoSet>(stored.get());
    // Stored data: anything but a set of texts counts as absent.
    if (set) {
        Ref<ZoArray> members = set->allObjects();
        // One bad member rejects the whole set: a text and a number together load as nothing, and
        // the log below tells of it.
        for (const auto& member : *members)
            if (!cast<ZoString>(member.get())) set = nullptr;
    }
    if (stored && !set) QLO_LOG("invalidatedIDs of %@ unreadable, taken as absent: %@", _deviceDataBase.get(), stored.get());
    // A mutable copy, since identifiers are taken out as their changes are pulled or acknowledged.
    _invalidatedIDs = set ? ZoMutableSet::setWithSet(set) : nullptr;
    if (_invalidatedIDs && _invalidatedIDs->count() != 0)
        QLO_LOG("%d records of %@ left to re-send by a cancelled sync", static_cast<int>(_invalidatedIDs->count()),
                _deviceDataBase.get());
}

// ---- Error hooks ----

Ref<ZoError> DataClassManager::specializeErrorIfPossible(ZoError* error) { return Ref<ZoError>(error); }

// Gives specializeErrorIfPossible the chance to replace the error before it is reported. Without a
// conduit manager the error goes no further.
void DataClassManager::reportNonFatalError(ZoError* error) {
    Ref<ZoError> special = specializeErrorIfPossible(error);
    if (_manager) _manager->reportWarning(special);
}

// This base version has no text to offer, so aclViolationOnRecord then builds its error with a
// null reason.
Ref<ZoString> DataClassManager::localizedReasonFromProperties(ZoDictionary*) {
    QLO_LOG("should be redifined for %s", className().c_str());
    return nullptr;
}

void DataClassManager::aclViolationOnRecord(ZoDictionary*, ZoDictionary* properties) {
    Ref<ZoString> reason = localizedReasonFromProperties(properties);
    auto error = base::qloErrorWithDomain(QLOSyncErrorDomain, 9500, reason);
    if (_manager) _manager->reportWarning(error);
}

// Called once a refused object has been handled in the session. The base class adds nothing to
// that.
void DataClassManager::reportRefusalOnRecord(ZoDictionary*, const ZoString*) {}

}  // namespace engine
