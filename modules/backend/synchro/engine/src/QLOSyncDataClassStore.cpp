// The data-class store: its file and stored records, the device's changes
// in the push phase, the changes queued for the device, the commit and the
// device's answers.

#include "engine/QLOSyncDataClassStore.hpp"

#include <cstdio>
#include <string>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoString_QLO.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/QLOSyncTransportProxy.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoFileManager.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using shaping::GenericDataClass;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncDataClassStore, ZoObject)

constinit const ZoConstantString QLOSyncDataClassStoreVersion("1");

namespace {

// The version and the scheduled deletions live in the same key space as the records. Record keys
// start with the data class name and a colon, which is how allRecordsKeysOfDevice tells them from
// these two.
const ZoConstantString kVersionKey("version");
const ZoConstantString kKeysToDeleteKey("keysToDelete");
const ZoConstantString kPropertyKey("property");
// A stored record is a dictionary with up to three parts: the fields only the device has, the
// fields shared with the framework, and the engine's own property for the record. setPart and
// partOf work on one part and leave the others alone.
const char* const kDevicePart = "device";
const char* const kCommonPart = "common";
const char* const kEnginePart = "engine";

Ref<ZoDictionary> emptyIfNone(Ref<ZoDictionary> d) { return d ? d : ZoDictionary::dictionary(); }

// A null dictionary counts as an empty one, so a record with no common part equals a record
// without fields. Callers can pass the result of a storage lookup without testing it first.
bool equalDictionaries(const ZoDictionary* a, const ZoDictionary* b) {
    Ref<ZoDictionary> x = a ? Ref<ZoDictionary>(const_cast<ZoDictionary*>(a)) : ZoDictionary::dictionary();
    Ref<ZoDictionary> y = b ? Ref<ZoDictionary>(const_cast<ZoDictionary*>(b)) : ZoDictionary::dictionary();
    return x->isEqual(y);
}

// Runs f; what it throws is logged and answered as none.
template <class F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ZoRaised& raised) {
        QLO_LOG("%s raised %@: %@", what, raised.exception()->name(), raised.exception()->reason().get());
    } catch (const std::exception& e) {
        QLO_LOG("%s threw %s", what, e.what());
    } catch (...) {
        QLO_LOG("%s threw", what);
    }
    // The value answered after an exception is the empty one of the result type: a null reference
    // for a record or data, false for a comparison. A comparison that throws therefore means "not
    // the same record".
    return {};
}

// Control characters and the characters with a meaning in paths are refused. '%' is refused too,
// although it is legal in file names, because it marks an escaped byte. Bytes from 0x80 up pass,
// so UTF-8 names keep their letters.
bool plainFileNameCharacter(unsigned char c) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '%':
            return false;
        default:
            return true;
    }
}

}  // namespace

// ---- Creation and links ----

Ref<QLOSyncDataClassStore> QLOSyncDataClassStore::initWithDataClassName(const ZoString* name) {
    auto store = make<QLOSyncDataClassStore>();
    store->setDataClassName(name);
    return store;
}

// The database must be gone by now: privateCloseDatabase commits and drops it, invalidate rolls it
// back and drops it. One of the two has to run before the last reference goes.
QLOSyncDataClassStore::~QLOSyncDataClassStore() {
    QLO_ASSERT_MSG(!_deviceSyncDB, "unsetup was not called before deallocation");
}

// The prefix is kept beside the name because isPhoneIndex and toPhoneIndex use it for each
// identifier. For the name "Contacts" it is "Contacts:". The two must change together, or stored
// keys would no longer be recognized.
void QLOSyncDataClassStore::setDataClassName(const ZoString* name) {
    _dataClassName = name ? static_ref_cast<ZoString>(name->copy()) : nullptr;
    _dataClassNamePrefix = ZoString::stringWithFormat("%@:", _dataClassName.get());
}

DataClassManager* QLOSyncDataClassStore::dataClassManager() const {
    QLO_ASSERT_MSG(_manager, "condition \"%s\" failed", "_manager");
    return _manager;
}

void QLOSyncDataClassStore::setDataClassManager(DataClassManager* manager) { _manager = manager; }

Ref<ZoString> QLOSyncDataClassStore::standardDataClassName() const {
    return _manager ? _manager->standardDataClassName() : nullptr;
}

// Ends the store's part in a sync whether or not it was saved. After a normal saveInClient the
// database is already null and only the lists and links in memory are dropped; otherwise the open
// transaction is rolled back first.
void QLOSyncDataClassStore::invalidate() {
    if (_deviceSyncDB) {
        // Never closed: what this sync did goes, the file keeps its last commit.
        QLO_LOG("the store of %@ goes while open: its changes are rolled back", _dataClassName.get());
        _deviceSyncDB->execute(ZoStr("ROLLBACK"));
        _deviceSyncDB->close();
        _deviceSyncDB = nullptr;
    }
    _perRecordDelegate->removeAllObjects();
    _deleteAddDelegateMapping = nullptr;
    _deleteAddUIDMapping = nullptr;
    _added->removeAllObjects();
    _modified->removeAllObjects();
    _deleted->removeAllObjects();
    // What was kept stays in its file for the next sync.
    if (_keptAdditionsDB) _keptAdditionsDB->close();
    _keptAdditionsDB = nullptr;
    _keptAdditions->removeAllObjects();
    _sentThisSync->removeAllObjects();
    _takenAdditions->removeAllObjects();
    _takenToAnswer->removeAllObjects();
    _parser = nullptr;
    // The manager goes last. From here on logger() and _setupDBPath find no conduit and do
    // nothing.
    _manager = nullptr;
}

// Null when the manager or its conduit is not there, so callers test the result before they log to
// the history.
QLOSyncHistoryLogger* QLOSyncDataClassStore::logger() const {
    auto* conduit = _manager ? _manager->syncManager() : nullptr;
    return conduit ? conduit->historyLogger() : nullptr;
}

// ---- The file ----

Ref<ZoString> QLOSyncDataClassStore::fileNameForDataClass(const ZoString* name) {
    // A plain name is used as it stands: "Contacts" gives "Contacts.db". Any other is escaped:
    // "a/b" gives "a%2Fb.db" and ".x" gives "%2Ex.db". Changing this mapping would make the store
    // look for existing files under other names.
    std::string text = name ? name->utf8() : std::string();
    bool plain = !text.empty() && text[0] != '.';
    for (unsigned char c : text)
        if (!plainFileNameCharacter(c)) plain = false;
    if (plain) return ZoString::stringWithFormat("%@.db", name);
    // Escaped byte by byte, so no name can reach outside the folder and no
    // two names share a file; '%' only ever appears in escaped names.
    std::string out;
    // Room for '%', two hex digits and the closing zero.
    char hex[4];
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (plainFileNameCharacter(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // An empty name becomes "%.db". It cannot meet the file of a data class called "%", which is
    // escaped to "%25.db".
    if (out.empty()) out.push_back('%');
    return ZoString::stringWithUTF8String(out + ".db");
}

// The path stays null when there is no phone to ask or when the phone's lookup throws.
// privateOpenDatabase then fails, and asks again the next time it is called.
void QLOSyncDataClassStore::_setupDBPath() {
    auto* conduit = _manager ? _manager->syncManager() : nullptr;
    TQPhone* phone = conduit ? conduit->phone() : nullptr;
    if (!phone) return;
    _deviceSyncDBPath = guarded("the folder of the per-device files",
                                [&] { return phone->pathForSyncResourcesWithFile(fileNameForDataClass(_dataClassName)); });
}

// Opens the file and begins the one transaction that spans the sync. What is stored until
// privateCloseDatabase becomes lasting only with its commit. On failure the error is filled in if
// the caller gave a place for it, and no database is set.
bool QLOSyncDataClassStore::privateOpenDatabase(Ref<ZoError>* error) {
    if (!_deviceSyncDBPath) _setupDBPath();
    QLO_LOG("open DB - %@", _deviceSyncDBPath.get());
    // These two hold changes that wait for the device's answer: records to be stored, and
    // identifiers to be removed. They exist only while the store is open, which is why the notify
    // and ack methods test them for null.
    _prestoreAddOrModified = ZoMutableDictionary::dictionary();
    _prestoreDeleted = ZoMutableSet::set();
    if (!_deviceSyncDBPath) {
        QLO_LOG("ERROR ! database could not be opened");
        if (error) *error = base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, ZoStr("no folder for the store"));
        return false;
    }
    ZoFileManager::defaultManager()->createDirectoryAtPath(_deviceSyncDBPath->stringByDeletingLastPathComponent(),
                                                           nullptr);
    // Asked before opening, since opening may create the file and the answer would then be lost.
    _databaseCreated = !base::QLOSQLDB::dataBaseExistsAtPath(_deviceSyncDBPath);
    QLO_LOG("database created %i", _databaseCreated ? 1 : 0);
    auto db = base::QLOSQLDB::initWithFilename(_deviceSyncDBPath);
    Ref<ZoError> opened;
    if (!db->open(&opened)) {
        // Without its file the data class would be reset and re-sent at every sync.
        QLO_LOG("ERROR ! database could not be opened");
        if (error) *error = opened ? opened : base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr);
        return false;
    }
    db->setGlobalCacheEnabled(true);
    if (!db->beginTransaction()) {
        QLO_LOG("ERROR ! database could not begin its transaction");
        if (error) *error = db->lastError() ? Ref<ZoError>(db->lastError()) : base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr);
        db->close();
        return false;
    }
    // Set only once the transaction has begun, so a non-null _deviceSyncDB stands for an open
    // transaction that must be either committed or rolled back.
    _deviceSyncDB = db;
    // Inside the transaction: a sync that never closes leaves the old file.
    auto* version = cast<ZoString>(_deviceSyncDB->objectForKey(kVersionKey).get());
    // A new file has no version and takes this way too. The version itself is written at the
    // close, in the same transaction as the emptying; if the sync is rolled back, the old content
    // and version return and the next open empties the store again.
    if (!version || !version->isEqualToString(QLOSyncDataClassStoreVersion.get())) {
        if (!_databaseCreated) QLO_LOG("the store %@ has version %@: emptied", _deviceSyncDBPath.get(), version);
        _databaseCreated = true;
        _deviceSyncDB->removeAllObjects();
    }
    // Starts from what the side file holds rather than from memory. The file is opened without
    // being created, so a device with nothing unanswered gets no side file. Entries that are not
    // dictionaries are passed over.
    _keptAdditions->removeAllObjects();
    _sentThisSync->removeAllObjects();
    _takenAdditions->removeAllObjects();
    _takenToAnswer->removeAllObjects();
    if (openKeptAdditions(false))
        if (Ref<ZoDictionary> all = _keptAdditionsDB->allObjects())
            for (auto keys = all->allKeys(); const auto& k : *keys)
                if (auto* record = cast<ZoDictionary>(all->objectForKey(k.get())))
                    _keptAdditions->setObject(record, cast<ZoString>(k.get()));
    if (_keptAdditions->count() != 0)
        QLO_LOG("%d additions sent to the device were never answered", static_cast<int>(_keptAdditions->count()));
    return true;
}

// ---- Sent additions whose answers a kill may lose ----

Ref<ZoString> QLOSyncDataClassStore::keptAdditionsPathForStorePath(const ZoString* storePath) {
    // The side file lies next to the store: "Contacts.db" has "Contacts.db.sent". It is separate
    // because its content must survive even when the store's transaction is rolled back.
    return storePath ? storePath->stringByAppendingString(ZoStr(".sent")) : nullptr;
}

// Can be called again at any time: an open side file is simply kept. With create false a missing
// file gives false and is not made, so a caller that only wants to read or clean up leaves nothing
// behind.
bool QLOSyncDataClassStore::openKeptAdditions(bool create) {
    if (_keptAdditionsDB) return true;
    Ref<ZoString> path = keptAdditionsPathForStorePath(_deviceSyncDBPath);
    if (!path || (!create && !base::QLOSQLDB::dataBaseExistsAtPath(path))) return false;
    auto db = base::QLOSQLDB::initWithFilename(path);
    Ref<ZoError> opened;
    if (!db->open(&opened)) {
        QLO_LOG("the sent additions of %@ cannot be kept: %@", _dataClassName.get(), opened.get());
        return false;
    }
    _keptAdditionsDB = db;
    return true;
}

// Written (and committed) before the device sees it.
void QLOSyncDataClassStore::keepSentAddition(ZoDictionary* record, const ZoString* identifier) {
    // The record is noted in memory first, so settleKeptAdditions knows it as unanswered even if
    // the side file could not be written at this point. A failure here is logged and does not stop
    // the sending.
    if (!record || !identifier) return;
    _sentThisSync->setObject(record, const_cast<ZoString*>(identifier));
    if (!openKeptAdditions(true) || !_keptAdditionsDB->setObject(record, identifier))
        QLO_LOG("the sent addition %@ could not be kept", identifier);
}

// After the store's commit: only this sync's unanswered additions stay.
void QLOSyncDataClassStore::settleKeptAdditions() {
    // _sentThisSync holds the additions of this sync that have no answer yet, since acceptAddition
    // and refuseChangeForIdentifier take theirs out. With none left the side file has no further
    // use and is removed.
    if (_sentThisSync->count() == 0) {
        // Emptied first: a file that cannot be removed still keeps nothing.
        if (openKeptAdditions(false)) {
            _keptAdditionsDB->removeAllObjects();
            _keptAdditionsDB->close();
            _keptAdditionsDB = nullptr;
            ZoFileManager::defaultManager()->removeFileAtPath(keptAdditionsPathForStorePath(_deviceSyncDBPath));
        }
    } else if (openKeptAdditions(true)) {
        // The keys are listed first because the loop removes from the same database. Entries of
        // earlier syncs go here: they had their chance to be matched with a device record during
        // this sync.
        auto keys = _keptAdditionsDB->allKeys();
        for (const auto& k : *keys)
            if (!_sentThisSync->objectForKey(k.get())) _keptAdditionsDB->removeObjectForKey(cast<ZoString>(k.get()));
        QLO_LOG("WARNING, %d additions sent and not answered are kept", static_cast<int>(_sentThisSync->count()));
    }
    if (_keptAdditionsDB) _keptAdditionsDB->close();
    _keptAdditionsDB = nullptr;
    _keptAdditions->removeAllObjects();
    _sentThisSync->removeAllObjects();
    _takenAdditions->removeAllObjects();
    _takenToAnswer->removeAllObjects();
}

// A new device record equal to an addition whose answer was lost is that
// addition: it is stored for it and not given to the framework as new.
bool QLOSyncDataClassStore::takeDeviceRecordAsKeptAddition(ZoDictionary* device, ZoDictionary* common,
                                                           const ZoString* phoneId) {
    // Called for device records the store does not know. The first kept addition that matches wins
    // and leaves _keptAdditions, so if the device holds two equal records, the second is not
    // matched to the same addition and goes on as new. Returning true means the record is already
    // stored and needs no more handling.
    if (_keptAdditions->count() == 0 || !_manager || !common) return false;
    auto keys = _keptAdditions->allKeys();
    for (const auto& k : *keys) {
        auto* identifier = cast<ZoString>(k.get());
        auto* kept = cast<ZoDictionary>(_keptAdditions->objectForKey(identifier));
        if (!kept || _takenAdditions->objectForKey(identifier)) continue;
        // Plain equality is tried first; the manager's own comparison is asked only when it fails,
        // for records that the device gives back in a slightly different form.
        if (!equalDictionaries(kept, common) &&
            !guarded("comparing with a sent addition", [&] { return _manager->isRecord(kept, common); }))
            continue;
        QLO_LOG("%@ is the addition %@ whose answer was lost", phoneId, identifier);
        Ref<ZoDictionary> hold(kept);
        privateStorageDeviceAddOrModify(device, phoneId);
        // The common part stored is what was sent, not what came back. addRecordOnDevice can then
        // compare the framework's record with its own earlier form, free of changes made by the
        // device.
        privateStorageCommonAddOrModify(hold, phoneId);
        // Maps the framework's identifier to the device's. addRecordOnDevice looks it up when the
        // framework sends the addition again; what is still here in saveInClient was not sent
        // again.
        _takenAdditions->setObject(const_cast<ZoString*>(phoneId), identifier);
        _keptAdditions->removeObjectForKey(identifier);
        return true;
    }
    return false;
}

// Commits the sync and closes the file. Without an open database there is nothing to do and the
// answer is true, so a second call does no harm.
bool QLOSyncDataClassStore::privateCloseDatabase(Ref<ZoError>* error) {
    if (!_deviceSyncDB) return true;
    QLO_LOG("close DB - %@", _deviceSyncDBPath.get());
    _deviceSyncDB->setObject(const_cast<ZoString*>(QLOSyncDataClassStoreVersion.get()), kVersionKey);
    // Changes still waiting were never confirmed. They are only logged and then dropped, so the
    // store goes on describing what the device is known to have, and a later comparison still
    // finds the difference.
    if (_prestoreAddOrModified && _prestoreAddOrModified->count() != 0)
        QLO_LOG("WARNING, added or modified non ack %@", _prestoreAddOrModified->allKeys().get());
    if (_prestoreDeleted && _prestoreDeleted->count() != 0)
        QLO_LOG("WARNING, deleted non ack %@", _prestoreDeleted->allObjects().get());
    _prestoreAddOrModified = nullptr;
    _prestoreDeleted = nullptr;
    Ref<ZoError> committed;
    const bool ok = _deviceSyncDB->endTransaction(&committed);
    // Closed and dropped even if the commit failed, which leaves the store ready to be opened
    // again.
    _deviceSyncDB->close();
    _deviceSyncDB = nullptr;
    _databaseCreated = false;
    // Only after a successful commit. If the commit failed, the answers of this sync are not in
    // the store, so the side file must keep the sent additions for the next one.
    if (ok) settleKeptAdditions();
    if (!ok) {
        QLO_LOG("the store %@ could not be committed: %@", _deviceSyncDBPath.get(), committed.get());
        if (error) *error = committed ? committed : base::qloErrorWithDomain(QLOSyncErrorDomain, 1000, nullptr);
    }
    return ok;
}

// Empties the whole key space, records as well as the version and the scheduled deletions. Both of
// the latter are written again on the way to the close.
void QLOSyncDataClassStore::privateClearDatabase() {
    QLO_LOG("clear database - %@", _deviceSyncDBPath.get());
    if (_deviceSyncDB) _deviceSyncDB->removeAllObjects();
}

// The database comes first because the scheduled deletions are read from it. If it cannot be
// opened, the sets and mappings are not made either, and scheduleDelete and
// deleteAddRecordOnDevice do nothing lasting.
bool QLOSyncDataClassStore::loadFromClient(tressel::HarloClient*, Ref<ZoError>* error) {
    if (!privateOpenDatabase(error)) return false;
    _setupScheduledDelete();
    privateSetupDeleteAdd();
    return true;
}

// The order counts: scheduleDelete needs the set that _unsetupScheduledDelete writes out and
// drops, and that write must come before privateCloseDatabase commits.
bool QLOSyncDataClassStore::saveInClient(tressel::HarloClient*, Ref<ZoError>* error) {
    // Taken for an addition the framework did not send again (it is gone
    // there): the device's copy goes at the next commit.
    for (auto keys = _takenAdditions->allKeys(); const auto& k : *keys)
        if (auto* phoneId = cast<ZoString>(_takenAdditions->objectForKey(k.get()))) {
            QLO_LOG("%@ stood for %@, which the framework no longer sends: deleted", phoneId, k.get());
            scheduleDelete(phoneId);
        }
    _takenAdditions->removeAllObjects();
    privateUnsetupDeleteAdd();
    _unsetupScheduledDelete();
    return privateCloseDatabase(error);
}

void QLOSyncDataClassStore::resetInClient(tressel::HarloClient*) {
    privateClearDatabase();
    // The set in memory has to be emptied as well, or _unsetupScheduledDelete would write the old
    // deletions back into the cleared store.
    _resetScheduledDelete();
}

// Loaded once per sync; a second call keeps the set with whatever was added since. Stored entries
// that are not strings are left out.
void QLOSyncDataClassStore::_setupScheduledDelete() {
    if (_scheduledDelete) return;
    _scheduledDelete = ZoMutableSet::set();
    if (auto* keys = cast<ZoArray>(_deviceSyncDB ? _deviceSyncDB->objectForKey(kKeysToDeleteKey).get() : nullptr))
        for (const auto& k : *keys)
            if (cast<ZoString>(k.get())) _scheduledDelete->addObject(k.get());
}

void QLOSyncDataClassStore::_unsetupScheduledDelete() {
    if (!_scheduledDelete) return;
    // Deletions leave the set only when the device has answered them. The ones scheduled too late
    // or sent without an answer are therefore saved here and sent again in a later sync.
    if (_deviceSyncDB) _deviceSyncDB->setObject(_scheduledDelete->allObjects(), kKeysToDeleteKey);
    _scheduledDelete = nullptr;
    // The in-flight marks hold for one sync only. Kept longer, they would stop
    // commitOnPhoneForTransport from sending these deletions again.
    _scheduledInFlight->removeAllObjects();
}

void QLOSyncDataClassStore::_resetScheduledDelete() {
    if (_scheduledDelete) _scheduledDelete->removeAllObjects();
}

void QLOSyncDataClassStore::privateSetupDeleteAdd() {
    // Both are keyed by the temporary uid of a delete-and-add: one leads to the record's original
    // identifier, the other to the delegate that asked for the change. Entries are added and taken
    // out in pairs.
    _deleteAddUIDMapping = ZoMutableDictionary::dictionary();
    _deleteAddDelegateMapping = ZoMutableDictionary::dictionary();
}

void QLOSyncDataClassStore::privateUnsetupDeleteAdd() {
    _deleteAddUIDMapping = nullptr;
    _deleteAddDelegateMapping = nullptr;
}

// ---- Modes ----

void QLOSyncDataClassStore::forceSlowSync() {
    // With this flag the device is taken to send its whole content: each record that arrives is
    // noted as seen, and deviceEndsPushingPhase treats the stored records that did not arrive as
    // deleted.
    QLO_LOG("will slow sync");
    _isDeviceSlowSyncingDataClass = true;
}

void QLOSyncDataClassStore::simulateFastSyncWithSlowSyncingDevice() {
    QLO_LOG("will simulate fast sync");
    _isDeviceSlowSyncingDataClass = true;
}

// The framework's side of slow syncing, independent of the device's flag. It makes unchanged
// device records go to the framework as well, and makes deletions by omission informative only.
bool QLOSyncDataClassStore::_isPhoneConduitSlowSyncingDataClass() const { return _manager && _manager->isSlowSyncing(); }

// ---- Stored records ----

void QLOSyncDataClassStore::privateStorageAddOrModify(ZoDictionary* value, const ZoString* key) {
    QLO_LOG("STORAGE store object : %@", key);
    QLO_LOG_RECORD("STORAGE store object : %@ %@", key, value);
    // With no open database, no key or no value the write is dropped without an error.
    if (_deviceSyncDB && key && value) _deviceSyncDB->setObject(value, key);
}

void QLOSyncDataClassStore::privateStorageDelete(const ZoString* key) {
    QLO_LOG("STORAGE delete object : %@", key);
    if (_deviceSyncDB && key) _deviceSyncDB->removeObjectForKey(key);
}

Ref<ZoDictionary> QLOSyncDataClassStore::privateStorageRecordForKey(const ZoString* key) {
    if (!_deviceSyncDB || !key) return nullptr;
    Ref<ZoDictionary> value = cast<ZoDictionary>(_deviceSyncDB->objectForKey(key).get());
    QLO_LOG_RECORD("STORAGE object for key : %@ %@", key, value.get());
    return value;
}

Ref<ZoArray> QLOSyncDataClassStore::privateStorageAllKeys() {
    return _deviceSyncDB ? _deviceSyncDB->allKeys() : ZoArray::array();
}

// Reads the record, replaces one part and writes the whole record back. With {device: D, common:
// C} stored, setting common to C2 gives {device: D, common: C2}. A null value removes the part. A
// key not yet stored gets a record, after which the store counts it as known.
void QLOSyncDataClassStore::setPart(const char* part, ZoDictionary* value, const ZoString* key) {
    Ref<ZoDictionary> stored = privateStorageRecordForKey(key);
    // Works on a copy, so a dictionary someone else still holds from an earlier lookup does not
    // change under them.
    auto copy = stored ? ZoMutableDictionary::dictionaryWithDictionary(stored) : ZoMutableDictionary::dictionary();
    if (value)
        copy->setObject(value, ZoStr(part));
    else
        copy->removeObjectForKey(std::string_view(part));
    privateStorageAddOrModify(copy, key);
}

// Null stands both for an unknown record and for a known record without this part.
Ref<ZoDictionary> QLOSyncDataClassStore::partOf(const char* part, const ZoString* key) {
    Ref<ZoDictionary> stored = privateStorageRecordForKey(key);
    return stored ? Ref<ZoDictionary>(cast<ZoDictionary>(stored->objectForKey(std::string_view(part)))) : nullptr;
}

// The same read, copy and write one level deeper: one field of one part is set, or removed when
// the value is null. The other fields and parts stay.
void QLOSyncDataClassStore::setPartProperty(const char* part, ZoObject* value, const ZoString* key,
                                            const ZoString* recordKey) {
    Ref<ZoDictionary> stored = partOf(part, recordKey);
    auto copy = stored ? ZoMutableDictionary::dictionaryWithDictionary(stored) : ZoMutableDictionary::dictionary();
    if (value)
        copy->setObject(value, const_cast<ZoString*>(key));
    else
        copy->removeObjectForKey(key);
    setPart(part, copy, recordKey);
}

void QLOSyncDataClassStore::privateStorageDeviceAddOrModify(ZoDictionary* p, const ZoString* k) { setPart(kDevicePart, p, k); }
void QLOSyncDataClassStore::privateStorageCommonAddOrModify(ZoDictionary* p, const ZoString* k) { setPart(kCommonPart, p, k); }
void QLOSyncDataClassStore::privateStorageEngineAddOrModify(ZoDictionary* p, const ZoString* k) { setPart(kEnginePart, p, k); }
Ref<ZoDictionary> QLOSyncDataClassStore::privateStorageDeviceRecordForKey(const ZoString* k) { return partOf(kDevicePart, k); }
Ref<ZoDictionary> QLOSyncDataClassStore::privateStorageCommonRecordForKey(const ZoString* k) { return partOf(kCommonPart, k); }
Ref<ZoDictionary> QLOSyncDataClassStore::privateStorageEngineRecordForKey(const ZoString* k) { return partOf(kEnginePart, k); }
void QLOSyncDataClassStore::privateStorageDeviceSetProperty(ZoObject* v, const ZoString* k, const ZoString* r) {
    setPartProperty(kDevicePart, v, k, r);
}
void QLOSyncDataClassStore::privateStorageCommonSetProperty(ZoObject* v, const ZoString* k, const ZoString* r) {
    setPartProperty(kCommonPart, v, k, r);
}
void QLOSyncDataClassStore::privateStorageEngineSetProperty(ZoObject* v, const ZoString* k, const ZoString* r) {
    setPartProperty(kEnginePart, v, k, r);
}

Ref<ZoDictionary> QLOSyncDataClassStore::getPrivateStorageDeviceRecordForKey(const ZoString* key) {
    return privateStorageDeviceRecordForKey(key);
}

// ---- Pending acknowledgement bookkeeping ----

void QLOSyncDataClassStore::privateStorageNotifyAdded(ZoDictionary* record, const ZoString* identifier) {
    QLO_LOG("notify added %@", identifier);
    QLO_LOG_RECORD("notify added %@:\n%@", identifier, record);
    // Used for additions and for modifications. The record waits here under its identifier until
    // the device accepts it; a second change of the same record replaces the first.
    if (_prestoreAddOrModified && record) _prestoreAddOrModified->setObject(record, const_cast<ZoString*>(identifier));
}

void QLOSyncDataClassStore::privateStorageNotifyDeletedForKey(const ZoString* identifier) {
    QLO_LOG("notify deleted %@", identifier);
    if (_prestoreDeleted) _prestoreDeleted->addObject(const_cast<ZoString*>(identifier));
}

// Turns a waiting record into the stored common part, under the identifier the device gave it. If
// nothing waits under the old identifier, the store is left as it is.
void QLOSyncDataClassStore::privateStorageAckAdditionOldIdentifier(const ZoString* oldIdentifier,
                                                                   const ZoString* newIdentifier) {
    QLO_LOG("ack added %@ -> %@", oldIdentifier, newIdentifier);
    auto* record = _prestoreAddOrModified ? cast<ZoDictionary>(_prestoreAddOrModified->objectForKey(oldIdentifier)) : nullptr;
    if (!record) return;
    // Keeps the record alive: removing it from the dictionary in the next step may drop the last
    // other reference.
    Ref<ZoDictionary> hold(record);
    _prestoreAddOrModified->removeObjectForKey(oldIdentifier);
    privateStorageCommonAddOrModify(hold, newIdentifier);
}

void QLOSyncDataClassStore::privateStorageAckModificationForIdentifier(const ZoString* identifier) {
    QLO_LOG("ack modified %@", identifier);
    // A modification keeps its identifier, so it is an accepted addition whose old and new
    // identifiers are the same.
    privateStorageAckAdditionOldIdentifier(identifier, identifier);
}

void QLOSyncDataClassStore::privateStorageAckDeletionForIdentifier(const ZoString* identifier) {
    QLO_LOG("ack deleted %@", identifier);
    // The record goes with all its parts, and only now: until the device confirms the deletion,
    // the store still lists the record as present.
    privateStorageDelete(identifier);
    if (_prestoreDeleted) _prestoreDeleted->removeObject(identifier);
}

// ---- Properties and identifiers ----

void QLOSyncDataClassStore::setProperty(ZoObject* value, const ZoString* key) {
    QLO_LOG("Tressel property for %@", key);
    QLO_LOG_RECORD("Tressel property for %@ : %@", key, value);
    // The engine part is replaced as a whole. A null property leaves an empty part, for which
    // propertyForKey gives null again.
    privateStorageEngineAddOrModify(value ? ZoDictionary::dictionaryWithObjectForKey(value, kPropertyKey.get())
                                          : ZoDictionary::dictionary(),
                                    key);
}

Ref<ZoObject> QLOSyncDataClassStore::propertyForKey(const ZoString* key) {
    Ref<ZoDictionary> engine = privateStorageEngineRecordForKey(key);
    Ref<ZoObject> value = engine ? Ref<ZoObject>(engine->objectForKey(kPropertyKey.get())) : nullptr;
    QLO_LOG_RECORD("record %@ : %@", key, value.get());
    return value;
}

// The colon in the prefix matters: the store for "Contacts" does not take "ContactsOld:5" for one
// of its own.
bool QLOSyncDataClassStore::isPhoneIndex(const ZoString* identifier) const {
    return identifier && identifier->hasPrefix(_dataClassNamePrefix);
}

// The device speaks of bare indexes, the store and the framework of full identifiers. For
// "Contacts", index "12" becomes "Contacts:12", and toPhoneIndex gives back "12".
Ref<ZoString> QLOSyncDataClassStore::fromPhoneIndex(const ZoString* index) const {
    return ZoString::stringWithFormat("%@:%@", _dataClassName.get(), index);
}

Ref<ZoString> QLOSyncDataClassStore::toPhoneIndex(const ZoString* identifier) const {
    // An identifier of another kind is an error of the caller; the change methods ask isPhoneIndex
    // before they come here.
    if (!isPhoneIndex(identifier)) {
        QLO_FATAL("%@ does not start with %@", identifier, _dataClassNamePrefix.get());
        return nullptr;
    }
    return identifier->substringFromIndex(_dataClassNamePrefix->length());
}

Ref<ZoArray> QLOSyncDataClassStore::allRecordsKeysOfDevice() {
    auto out = ZoMutableArray::array();
    auto keys = privateStorageAllKeys();
    // Leaves out the version, the scheduled deletions and the records that deleteAddRecordOnDevice
    // has moved to a temporary uid, which has no prefix. Otherwise deviceEndsPushingPhase would
    // take those for records missing on the device.
    for (const auto& k : *keys)
        if (isPhoneIndex(cast<ZoString>(k.get()))) out->addObject(k.get());
    return out;
}

bool QLOSyncDataClassStore::_recordExistWithIdentifier(const ZoString* index) {
    return index && privateStorageRecordForKey(fromPhoneIndex(index)) != nullptr;
}

// The entity named in the record decides which keys are shared with the framework. Without an
// entity, a conduit or known keys the answer is an empty array, not null.
Ref<ZoArray> QLOSyncDataClassStore::engineKeysForRecord(const ZoDictionary* record) const {
    auto* entity = record ? cast<ZoString>(record->objectForKey(tressel::HarloRecordEntityNameKey.get())) : nullptr;
    auto* conduit = _manager ? _manager->syncManager() : nullptr;
    Ref<ZoArray> keys = entity && conduit ? conduit->allKeysForEntity(entity) : nullptr;
    return keys ? keys : ZoArray::array();
}

Ref<ZoDictionary> QLOSyncDataClassStore::getPhoneRecord(const ZoDictionary* record) const {
    if (!record) return ZoDictionary::dictionary();
    // A record without an entity name cannot be split. It counts entirely as the device's part,
    // and getEngineRecord gives an empty dictionary for it, so together the two still cover the
    // record.
    if (!record->objectForKey(tressel::HarloRecordEntityNameKey.get()))
        return static_ref_cast<ZoDictionary>(record->copy());
    return base::qlc_complementSlice(record, engineKeysForRecord(record));
}

Ref<ZoDictionary> QLOSyncDataClassStore::getEngineRecord(const ZoDictionary* record) const {
    if (!record || !record->objectForKey(tressel::HarloRecordEntityNameKey.get())) return ZoDictionary::dictionary();
    return base::qlc_slice(record, engineKeysForRecord(record));
}

// Sends the record through the parser and back, so that what the device's format drops or rewrites
// does not look like a change. Null means that it could not be written or read back, which a
// caller must not take for an empty record.
Ref<ZoDictionary> QLOSyncDataClassStore::engineRecordAsDeviceGivesBack(ZoDictionary* record) {
    if (!record) return nullptr;
    if (!_parser) return getEngineRecord(record);
    Ref<ZoData> bytes = guarded("writing a record to compare", [&] { return _parser->dumpDataFromObject(record); });
    Ref<ZoDictionary> parsed = bytes ? guarded("reading back a record to compare", [&] { return _parser->parseData(bytes); })
                                     : nullptr;
    return parsed ? getEngineRecord(parsed) : nullptr;
}

void QLOSyncDataClassStore::scheduleDelete(const ZoString* recordIdentifier) {
    // A set, so scheduling the same record twice sends one deletion. Outside the time between load
    // and save there is no set and the request is lost.
    if (_scheduledDelete && recordIdentifier) _scheduledDelete->addObject(const_cast<ZoString*>(recordIdentifier));
}

// ---- Delegates ----

ZoObject* QLOSyncDataClassStore::delegateFor(const ZoString* identifier) const {
    // One delegate per identifier, and its presence also says that a change of this record is
    // queued or under way. The change methods rely on that to keep two changes of one record from
    // mixing.
    return identifier ? _perRecordDelegate->objectForKey(identifier) : nullptr;
}

void QLOSyncDataClassStore::rememberDelegate(ZoObject* delegate, const ZoString* identifier) {
    if (delegate && identifier)
        _perRecordDelegate->setObject(delegate, static_ref_cast<ZoString>(identifier->copy()));
}

void QLOSyncDataClassStore::forgetDelegate(const ZoString* identifier) {
    if (identifier) _perRecordDelegate->removeObjectForKey(identifier);
}

// For a delegate that must not be called any more. The changes it queued stay queued; when the
// device answers them, no delegate is found and only the store is updated. The keys are listed
// before the loops remove from the dictionaries.
void QLOSyncDataClassStore::dropDelegate(ZoObject* delegate) {
    if (!delegate) return;
    auto keys = _perRecordDelegate->allKeys();
    for (const auto& k : *keys)
        if (_perRecordDelegate->objectForKey(k.get()) == delegate) _perRecordDelegate->removeObjectForKey(k.get());
    if (_deleteAddDelegateMapping) {
        auto uids = _deleteAddDelegateMapping->allKeys();
        for (const auto& u : *uids)
            if (_deleteAddDelegateMapping->objectForKey(u.get()) == delegate)
                _deleteAddDelegateMapping->removeObjectForKey(u.get());
    }
}

// False as well when there are no properties, when they are not a dictionary or when the value is
// not a number. Records without properties are therefore open to changes by the device.
bool QLOSyncDataClassStore::propertyIsTrue(ZoObject* properties, const char* key) const {
    auto* d = cast<ZoDictionary>(properties);
    auto* n = d ? cast<ZoNumber>(d->objectForKey(std::string_view(key))) : nullptr;
    return n && n->boolValue();
}

// Gives the history logger a readable form of the stored record. Null when nothing is stored or
// normalizing fails, so a bad record does not disturb the handling of an answer.
Ref<ZoDictionary> QLOSyncDataClassStore::normalizedCommonPart(const ZoString* phoneIdentifier) {
    Ref<ZoDictionary> common = privateStorageCommonRecordForKey(phoneIdentifier);
    if (!common || !_manager) return nullptr;
    return guarded("normalizing a stored record",
                   [&] { return _manager->normalizeAssembledRecord(common, phoneIdentifier); });
}

// ---- The device's changes ----

void QLOSyncDataClassStore::deviceAddsRecord(ZoData* record, const ZoString* identifier) {
    deviceAddsRecordIsModify(record, identifier, false);
}

void QLOSyncDataClassStore::deviceModifiesRecord(ZoData* record, const ZoString* identifier) {
    deviceAddsRecordIsModify(record, identifier, true);
}

// The way in for new and changed device records. The record is parsed, split into its device and
// common parts, compared with the store, stored, and handed to the manager if the framework has to
// hear of it. What the device claims through isModify is corrected by what the store knows.
void QLOSyncDataClassStore::deviceAddsRecordIsModify(ZoObject* record, const ZoString* index, bool isModify) {
    Ref<ZoString> phoneId = fromPhoneIndex(index);
    const bool sendsAll = _isDeviceSlowSyncingDataClass;
    Ref<ZoDictionary> parsed;
    // With a parser the device must give raw data, without one a finished dictionary. Anything
    // else leaves parsed null and is treated like a record that could not be read.
    if (_parser) {
        if (auto* bytes = cast<ZoData>(record))
            parsed = guarded("parsing a device record", [&] { return _parser->parseData(bytes); });
    } else {
        parsed = cast<ZoDictionary>(record);
    }
    if (auto* log = logger()) {
        Ref<ZoDictionary> normalized =
            parsed ? guarded("normalizing a device record", [&] { return _manager->normalizeAssembledRecord(parsed, phoneId); })
                   : nullptr;
        log->parseForDeviceDataClass(_dataClassName, phoneId, cast<ZoData>(record), normalized, _parser);
    }
    if (!parsed) {
        QLO_LOG("could not parsed record with id %@", phoneId.get());
        QLO_LOG_RECORD("could not parsed record with id %@\n%@", phoneId.get(), record);
        // Seen all the same: taken for deleted, it would be deleted in the framework.
        if (sendsAll) {
            if (!_seenIdentifers) _seenIdentifers = ZoMutableSet::set();
            _seenIdentifers->addObject(phoneId);
        }
        return;
    }
    Ref<ZoDictionary> device = getPhoneRecord(parsed);
    Ref<ZoDictionary> common = getEngineRecord(parsed);
    // Noted before the early returns below. A record that is unchanged or was matched with a kept
    // addition is still on the device and must not count as missing in deviceEndsPushingPhase.
    if (sendsAll) {
        if (!_seenIdentifers) _seenIdentifers = ZoMutableSet::set();
        _seenIdentifers->addObject(phoneId);
    }
    const bool engineSlow = _isPhoneConduitSlowSyncingDataClass();
    bool modified = false, skipped = false;
    Ref<ZoDictionary> storedCommon;
    if (privateStorageRecordForKey(phoneId)) {
        if (!isModify && !sendsAll) QLO_LOG("phone claims record with id \"%@\" is new but we know it", phoneId.get());
        isModify = true;
        Ref<ZoDictionary> storedDevice = emptyIfNone(privateStorageDeviceRecordForKey(phoneId));
        storedCommon = emptyIfNone(privateStorageCommonRecordForKey(phoneId));
        modified = !equalDictionaries(common, storedCommon);
        QLO_LOG("identifier \"%@\" was modified: %s", phoneId.get(), modified ? "YES" : "NO");
        QLO_LOG_RECORD("device only attributes(device first):\n%@\n%@", device.get(), storedDevice.get());
        QLO_LOG_RECORD("common attributes:\n%@\n%@", common.get(), storedCommon.get());
        // Nothing new for the framework, unless it is slow syncing and needs each record. Only the
        // common part decides: a change in device-only fields is still stored below, but goes no
        // further.
        if (!modified && !engineSlow) {
            QLO_LOG("skipping record");
            skipped = true;
        }
    } else {
        if (isModify) {
            QLO_LOG("phone claims record with id \"%@\" is a modify but we don't know it", phoneId.get());
            isModify = false;
        }
        // Must come before the record is stored as new. When it matches, the store has been
        // written already and the framework, which made the record, is not told.
        if (takeDeviceRecordAsKeptAddition(device, common, phoneId)) return;
    }
    privateStorageDeviceAddOrModify(device, phoneId);
    privateStorageCommonAddOrModify(common, phoneId);
    if (skipped) return;
    Ref<ZoObject> properties = propertyForKey(phoneId);
    // A refused change: the device's copy is scheduled for deletion and the manager restores the
    // record. storedCommon was read before the new common part was written, so the violation is
    // reported with the record as it was before the device changed it.
    if (modified && (propertyIsTrue(properties, "NoModify") || propertyIsTrue(properties, "ReadOnly"))) {
        QLO_LOG("record modified by the device but was read-only.  Revert");
        scheduleDelete(phoneId);
        _manager->restoreRecordForPhoneIdentifier(phoneId);
        _manager->aclViolationOnRecord(storedCommon, cast<ZoDictionary>(properties.get()));
        return;
    }
    Ref<GenericDataClass> object =
        _manager->genericObjectWithDictionary(common, phoneId, cast<ZoDictionary>(properties.get()));
    if (!object) return;
    // The helper has to change the object before the manager passes it on. A null helper means the
    // object goes as it is.
    if (auto* helper = _manager->dataClassHelper()) helper->unmangleRecordAfterReadingFromDevice(object);
    if (isModify)
        _manager->deviceModifyObject(object);
    else
        _manager->deviceAddObject(object);
}

void QLOSyncDataClassStore::deviceDeletesRecordWithIdentifier(const ZoString* index) {
    // A slow-syncing device reports deletions by leaving records out, so an explicit one is
    // unexpected. It is logged and handled all the same.
    if (_isDeviceSlowSyncingDataClass) QLO_LOG("device is slow syncing and should not send explicit deletion");
    _deviceDeletesRecordWithPCIdentifier(fromPhoneIndex(index), false);
}

// Shared by explicit deletions and those found by omission. onlyInformative selects which of the
// two manager calls reports the deletion; the store drops the record in both cases.
void QLOSyncDataClassStore::_deviceDeletesRecordWithPCIdentifier(const ZoString* identifier, bool onlyInformative) {
    if (!isPhoneIndex(identifier)) {
        QLO_LOG("the identifier is not properly mangled: %@", identifier);
        return;
    }
    Ref<ZoDictionary> stored = privateStorageRecordForKey(identifier);
    if (!stored) {
        // The device deletes what it never gave: nothing to do.
        QLO_LOG("we have never seen this record: %@, deletion ignored", identifier);
        return;
    }
    if (auto* log = logger()) log->phoneDeleteForDeviceDataClass(_dataClassName, identifier);
    Ref<ZoObject> properties = propertyForKey(identifier);
    // Only ReadOnly stops a deletion; NoModify alone does not. The restore and the report come
    // before the record is removed, because the report reads its common part from the store.
    if (propertyIsTrue(properties, "ReadOnly")) {
        QLO_LOG("record %@ delete by the device but was read-only.  Revert", identifier);
        _manager->restoreRecordForPhoneIdentifier(identifier);
        _manager->aclViolationOnRecord(privateStorageCommonRecordForKey(identifier),
                                       cast<ZoDictionary>(properties.get()));
        privateStorageDelete(identifier);
        return;
    }
    privateStorageDelete(identifier);
    if (onlyInformative)
        _manager->deviceDeleteOnSlowSyncForKey(identifier);
    else
        _manager->deviceDeleteForKey(identifier);
}

void QLOSyncDataClassStore::deviceEndsPushingPhase() {
    QLO_LOG("end of the pushing phase");
    // Only a device that sends all its records can delete by omission. If it sends changes only, a
    // record that did not arrive is simply unchanged.
    if (!_isDeviceSlowSyncingDataClass) return;
    auto keys = allRecordsKeysOfDevice();
    QLO_LOG("we have to handle the missings guys from %@", _dataClassName.get());
    _deletedByOmission = ZoMutableArray::array();
    const bool informative = _isPhoneConduitSlowSyncingDataClass();
    for (const auto& k : *keys) {
        // With records 1, 2 and 3 stored and 1 and 3 seen, 2 is deleted. If no record was seen at
        // all, each stored one counts as deleted. The keys were listed before the loop, which
        // removes records from the store.
        if (_seenIdentifers && _seenIdentifers->containsObject(k.get())) continue;
        _deletedByOmission->addObject(k.get());
        _deviceDeletesRecordWithPCIdentifier(cast<ZoString>(k.get()), informative);
    }
}

// ---- Changes for the device ----

void QLOSyncDataClassStore::_parserRefuseRecordWithIdentifier(const ZoString* identifier, ZoDictionary* originalRecord,
                                                              ZoObject* delegate) {
    QLO_LOG("parser refuse the data! this is bad, we should have refused it before: %@", identifier);
    QLO_LOG_RECORD("parser refuse the data! this is bad, we should have refused it before:%@", originalRecord);
    auto error = base::qloErrorWithDomain(QLOSyncErrorDomain, 5000, nullptr);
    // The delegate is told at once, inside the call that queued the change. Its entry is gone
    // before the callback, so it may queue this identifier again from there, and hold keeps it
    // alive meanwhile.
    rememberDelegate(delegate, identifier);
    Ref<ZoObject> hold(delegate);
    auto* acker = dynamic_cast<DataClassAcker*>(delegate);
    forgetDelegate(identifier);
    if (acker) acker->phoneRefusedChangeForIdentifier(identifier, error);
    if (auto* log = logger()) log->refuse(identifier, nullptr, _dataClassName);
}

// Queues an addition; nothing is sent before commitOnPhoneForTransport. A record that was already
// found on the device as a kept addition is settled without sending it a second time.
void QLOSyncDataClassStore::addRecordOnDevice(ZoDictionary* record, const ZoString* recordIdentifier,
                                              ZoObject* delegate) {
    QLO_ASSERT_MSG(delegate && recordIdentifier, "condition \"%s\" failed", "delegate && recordIdentifier");
    if (!delegate || !recordIdentifier) return;
    if (delegateFor(recordIdentifier)) {
        QLO_FATAL("we already have an invocation for this id:\n%@ %@", recordIdentifier, delegateFor(recordIdentifier));
        return;
    }
    if (auto* taken = cast<ZoString>(_takenAdditions->objectForKey(recordIdentifier))) {
        Ref<ZoString> phoneId(taken);
        _takenAdditions->removeObjectForKey(recordIdentifier);
        Ref<ZoDictionary> stored = privateStorageCommonRecordForKey(phoneId);
        // Compared with what was sent in the earlier sync, which takeDeviceRecordAsKeptAddition
        // stored as the common part. If it is still the same, the delegate is remembered and gets
        // the device's identifier at the commit.
        const bool same = equalDictionaries(stored, record) ||
                          (stored && _manager && guarded("comparing with a sent addition", [&] {
                               return _manager->isRecord(stored, record);
                           }));
        if (same) {
            // Answered at the commit, as the device would have.
            rememberDelegate(delegate, recordIdentifier);
            _takenToAnswer->setObject(phoneId, static_ref_cast<ZoString>(recordIdentifier->copy()));
            return;
        }
        // Changed since it was sent: the device's copy goes, this one is added.
        QLO_LOG("%@ changed since it was sent as %@: sent again", recordIdentifier, phoneId.get());
        scheduleDelete(phoneId);
    }
    Ref<ZoObject> bytes;
    if (_parser)
        bytes = guarded("writing a record for the device", [&] { return _parser->dumpDataFromObject(record); });
    else
        bytes = record;
    if (!bytes) {
        _parserRefuseRecordWithIdentifier(recordIdentifier, record, delegate);
        return;
    }
    // Remembered only once the record could be written. The bytes wait in _added for the commit,
    // the record itself waits in _prestoreAddOrModified for the answer, both under the framework's
    // identifier.
    rememberDelegate(delegate, recordIdentifier);
    _added->setObject(bytes, static_ref_cast<ZoString>(recordIdentifier->copy()));
    privateStorageNotifyAdded(record, recordIdentifier);
    if (auto* log = logger()) log->addedForDeviceDataClass(_dataClassName, recordIdentifier, cast<ZoData>(bytes.get()), record, _parser);
}

void QLOSyncDataClassStore::modifyRecordOnDevice(ZoDictionary* record, const ZoString* recordIdentifier,
                                                 ZoObject* delegate) {
    QLO_ASSERT_MSG(delegate && recordIdentifier, "condition \"%s\" failed", "delegate && recordIdentifier");
    if (!delegate || !recordIdentifier) return;
    // The stored common part is the last state the device is known to have. An equal record needs
    // no sending, but its delegate still gets its acceptance, at the next commit and not from
    // inside this call.
    if (equalDictionaries(privateStorageCommonRecordForKey(recordIdentifier), record)) {
        QLO_LOG("There is no useful changes for the phone, let's not send the vcard for %@", recordIdentifier);
        if (delegateFor(recordIdentifier)) {
            QLO_LOG("we already have a transaction on this id\n%@: the change waits", recordIdentifier);
            return;
        }
        if (!_irrelevantChanges) _irrelevantChanges = ZoMutableArray::array();
        _irrelevantChanges->addObject(const_cast<ZoString*>(recordIdentifier));
        rememberDelegate(delegate, recordIdentifier);
        return;
    }
    // Here a change is made by adding the new form and deleting the old one. This comes after the
    // comparison above, so an unchanged record is not replaced.
    if (_manager && _manager->needsDeleteAddOnModify()) {
        deleteAddRecordOnDevice(record, recordIdentifier, delegate);
        return;
    }
    if (!isPhoneIndex(recordIdentifier)) {
        QLO_LOG("what's going on with this id %@", recordIdentifier);
        return;
    }
    Ref<ZoString> index = toPhoneIndex(recordIdentifier);
    if (delegateFor(recordIdentifier)) {
        QLO_LOG("we already have a transaction on this id\n%@", recordIdentifier);
        // _modified is keyed by the bare index, unlike _added. A modification still in the queue
        // is overwritten by the newer one, together with its delegate.
        if (!_modified->objectForKey(index)) {
            // Another kind of change is queued for it: that one stands.
            QLO_LOG("the previous change of %@ was not a modification: this one waits", recordIdentifier);
            return;
        }
        QLO_LOG("modif over modif, fine");
    }
    // The device-only fields are added back so that the device does not lose them when it replaces
    // its record. Only the framework's record goes to privateStorageNotifyAdded, because it is to
    // become the common part.
    auto merged = ZoMutableDictionary::dictionaryWithDictionary(record);
    if (Ref<ZoDictionary> device = privateStorageDeviceRecordForKey(recordIdentifier)) merged->addEntriesFromDictionary(device);
    Ref<ZoObject> bytes;
    if (_parser)
        bytes = guarded("writing a record for the device", [&] { return _parser->dumpDataFromObject(merged); });
    else
        bytes = merged;
    if (!bytes) {
        _parserRefuseRecordWithIdentifier(recordIdentifier, record, delegate);
        return;
    }
    rememberDelegate(delegate, recordIdentifier);
    _modified->setObject(bytes, index);
    privateStorageNotifyAdded(record, recordIdentifier);
    if (auto* log = logger())
        log->modifiedForDeviceDataClass(_dataClassName, recordIdentifier, cast<ZoData>(bytes.get()), record, _parser);
}

void QLOSyncDataClassStore::deleteRecordOnDeviceWithRecordIdentifier(const ZoString* recordIdentifier,
                                                                     ZoObject* delegate) {
    if (!recordIdentifier) return;
    // Protects the delegate of the change already queued, which would otherwise be overwritten and
    // never get its answer.
    if (delegateFor(recordIdentifier)) {
        // Another change is queued for it: that one stands.
        QLO_LOG("we already have a transaction on this id\n%@: the deletion waits", recordIdentifier);
        return;
    }
    if (!isPhoneIndex(recordIdentifier)) {
        QLO_LOG("what's going on with this id %@", recordIdentifier);
        return;
    }
    rememberDelegate(delegate, recordIdentifier);
    // The queue holds bare indexes for the device, while the waiting set and the delegates use the
    // full identifier. The stored record stays until acceptDeletion.
    _deleted->addObject(toPhoneIndex(recordIdentifier));
    privateStorageNotifyDeletedForKey(recordIdentifier);
    if (auto* log = logger()) log->deletedForDeviceDataClass(_dataClassName, recordIdentifier);
}

void QLOSyncDataClassStore::deleteAddRecordOnDevice(ZoDictionary* record, const ZoString* recordIdentifier,
                                                    ZoObject* delegate) {
    if (!_deleteAddUIDMapping) {
        QLO_LOG("the store of %@ is closed: %@ waits", _dataClassName.get(), recordIdentifier);
        return;
    }
    // The new form travels as an addition under a temporary uid, because its final identifier is
    // known only from the device's answer. The mappings lead back to the original identifier and
    // to the real delegate.
    Ref<ZoString> uid = base::uuidString();
    _deleteAddUIDMapping->setObject(const_cast<ZoString*>(recordIdentifier), uid);
    _deleteAddDelegateMapping->setObject(delegate, uid);
    // The stored parts follow the record to the uid, and acceptAddition moves them on to the new
    // identifier. Without this the device-only fields and the property would be lost with the old
    // key.
    if (Ref<ZoDictionary> stored = privateStorageRecordForKey(recordIdentifier)) {
        QLO_LOG("moving record with its properties %@ from %@ %@", uid.get(), recordIdentifier, uid.get());
        privateStorageAddOrModify(stored, uid);
        privateStorageDelete(recordIdentifier);
    }
    auto merged = ZoMutableDictionary::dictionaryWithDictionary(record);
    if (Ref<ZoDictionary> device = privateStorageDeviceRecordForKey(uid)) merged->addEntriesFromDictionary(device);
    // The store is its own delegate here: the answer comes to phoneAcceptedAdditionForIdentifier
    // or phoneRefusedChangeForIdentifier, which pass it on under the original identifier.
    addRecordOnDevice(merged, uid, this);
    scheduleDelete(recordIdentifier);
}

std::int32_t QLOSyncDataClassStore::_numberOfChangesToCommit() const {
    return static_cast<std::int32_t>(_added->count() + _modified->count() + _deleted->count());
}

// First turns scheduled deletions into queued ones, then answers the changes that need no sending,
// and last hands the queues to the transport. It may run several times in one sync, so each step
// takes care not to repeat what an earlier commit did.
void QLOSyncDataClassStore::commitOnPhoneForTransport(QLOSyncTransportProxy* transport, Ref<ZoError>* error) {
    QLO_ASSERT_MSG(error && !*error, "condition \"%s\" failed", "error && *error == nil");
    Ref<ZoError> local;
    if (!error) error = &local;
    if (_scheduledDelete) {
        auto scheduled = _scheduledDelete->allObjects();
        for (const auto& s : *scheduled) {
            auto* id = cast<ZoString>(s.get());
            // An earlier commit of this sync sent it: it waits for its answer.
            if (_scheduledInFlight->containsObject(id)) continue;
            if (!isPhoneIndex(id)) {
                QLO_LOG("a scheduled deletion of %@, which is on no device, is dropped", id);
                _scheduledDelete->removeObject(id);
                continue;
            }
            // Another change of this record is under way. The deletion stays scheduled and is
            // tried again at the next commit.
            if (delegateFor(id)) continue;
            deleteRecordOnDeviceWithRecordIdentifier(id, this);
            // Marks the deletion as sent while it stays in _scheduledDelete. It is thus not sent
            // twice in this sync, and not forgotten if the answer does not come.
            _scheduledInFlight->addObject(id);
        }
    }
    if (_irrelevantChanges) {
        auto irrelevant = _irrelevantChanges;
        // The list is taken out before the callbacks run, so a change queued from one of them
        // starts a new list and does not disturb this loop.
        _irrelevantChanges = nullptr;
        for (const auto& i : *irrelevant) {
            auto* id = cast<ZoString>(i.get());
            // Held and then forgotten before the call: the record is free for a new change while
            // its delegate is being told.
            Ref<ZoObject> delegate(delegateFor(id));
            forgetDelegate(id);
            if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneAcceptedModificationForIdentifier(id);
        }
    }
    if (_takenToAnswer->count() != 0) {
        auto taken = _takenToAnswer;
        _takenToAnswer = ZoMutableDictionary::dictionary();
        for (auto keys = taken->allKeys(); const auto& k : *keys) {
            auto* id = cast<ZoString>(k.get());
            Ref<ZoString> phoneId(cast<ZoString>(taken->objectForKey(id)));
            Ref<ZoObject> delegate(delegateFor(id));
            forgetDelegate(id);
            if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get()))
                acker->phoneAcceptedAdditionForIdentifier(id, phoneId);
        }
    }
    // Reached after the two rounds of answers above, which are due even when there is nothing to
    // send. The transport and the conduit's phase are left alone in that case.
    if (_numberOfChangesToCommit() == 0) return;
    if (auto* conduit = _manager ? _manager->syncManager() : nullptr) conduit->setActivityToPushingToPhonePhase();
    QLO_LOG("will commit %d additions %d modifications %d deletions on %@", static_cast<int>(_added->count()),
            static_cast<int>(_modified->count()), static_cast<int>(_deleted->count()), _dataClassName.get());
    auto addedKeys = _added->allKeys();
    auto modifiedKeys = _modified->allKeys();
    // One commit of the side file for the batch, before the device sees it.
    const bool keptInOne = addedKeys->count() != 0 && openKeptAdditions(true) && _keptAdditionsDB->beginTransaction();
    // If the transaction could not be started, each addition is still written, just one at a time.
    // _sendIDs takes the identifiers in the form in which the device will answer: as given for
    // additions, bare indexes for modifications and deletions.
    for (const auto& k : *addedKeys) {
        _sendIDs->addObject(k.get());
        auto* id = cast<ZoString>(k.get());
        // Such an addition runs under a uid whose mapping lives in memory only. Kept in the side
        // file, it could not be tied to its record in the next sync.
        const bool standsForModification = _deleteAddUIDMapping && _deleteAddUIDMapping->objectForKey(id);
        if (!standsForModification && _prestoreAddOrModified)
            keepSentAddition(cast<ZoDictionary>(_prestoreAddOrModified->objectForKey(id)), id);
    }
    if (keptInOne && !_keptAdditionsDB->endTransaction())
        QLO_LOG("the sent additions of %@ could not be kept", _dataClassName.get());
    for (const auto& k : *modifiedKeys) _sendIDs->addObject(k.get());
    for (const auto& k : *_deleted) _sendIDs->addObject(k.get());
    // These totals grow over all commits of the sync, as the _nbr counters do, so _notify reports
    // progress for the sync as a whole.
    _toAdd += static_cast<std::int32_t>(_added->count());
    _toModify += static_cast<std::int32_t>(_modified->count());
    _toDelete += static_cast<std::int32_t>(_deleted->count());
    // The queues are replaced before the transport is called. An answer that arrives during the
    // call, and a change queued because of it, then go into fresh queues and are not sent twice or
    // lost.
    auto added = _added, modified = _modified;
    auto deleted = _deleted;
    _added = ZoMutableDictionary::dictionary();
    _modified = ZoMutableDictionary::dictionary();
    _deleted = ZoMutableArray::array();
    transport->sendAdditions(added, modified, deleted, _dataClassName, error);
}

// ---- The device's answers ----

void QLOSyncDataClassStore::_notify() {
    if (auto* conduit = _manager ? _manager->syncManager() : nullptr)
        conduit->phoneAcceptedAdditions(_nbrAdded, _toAdd, _nbrModified, _toModify, _nbrDeleted, _toDelete,
                                        standardDataClassName());
}

// Ties the identifier an addition was sent under to the index the device gave it. With "Contacts",
// an addition sent as U and answered with 57 is stored as "Contacts:57" and its delegate hears of
// both names.
void QLOSyncDataClassStore::acceptAddition(const ZoString* oldId, const ZoString* newIndex) {
    if (!oldId || !newIndex || !_sendIDs->containsObject(oldId)) {
        QLO_LOG("the device answers for %@, which was not sent (or was answered): ignored", oldId);
        return;
    }
    _sendIDs->removeObject(oldId);
    // Answered, so settleKeptAdditions will not keep it for the next sync.
    _sentThisSync->removeObjectForKey(oldId);
    Ref<ZoString> foundUnder(const_cast<ZoString*>(oldId));
    Ref<ZoObject> delegate(delegateFor(oldId));
    bool asModification = false;
    if (!delegate) {
        // The device may answer a modification with a new index. Modifications are sent by bare
        // index, so the delegate or the waiting record is looked up under the full identifier, and
        // the answer is counted as a modification.
        Ref<ZoString> phoneId = fromPhoneIndex(oldId);
        if (ZoObject* d = delegateFor(phoneId)) {
            delegate = d;
            foundUnder = phoneId;
            asModification = true;
        } else if (_prestoreAddOrModified && _prestoreAddOrModified->objectForKey(phoneId)) {
            foundUnder = phoneId;
            asModification = true;
        }
    }
    if (!delegate) QLO_LOG("phone acks for an unkownw ID: %@ -> %@", oldId, newIndex);
    auto* acker = delegate ? dynamic_cast<DataClassAcker*>(delegate.get()) : nullptr;
    QLO_ASSERT_MSG(!delegate || acker, "condition \"%s\" failed", "[delegate conformsToProtocol:@protocol(DataClassAcker)]");
    Ref<ZoString> newPhoneId = fromPhoneIndex(newIndex);
    if (!newPhoneId->isEqual(foundUnder)) {
        // The move has to come before the acknowledgement below. That one writes the new common
        // part into the record under newPhoneId; moved afterwards, the old record would overwrite
        // it.
        if (Ref<ZoDictionary> stored = privateStorageRecordForKey(foundUnder)) {
            QLO_LOG("moving record with its properties %@ from %@ %@", newPhoneId.get(), foundUnder.get(), newPhoneId.get());
            privateStorageAddOrModify(stored, newPhoneId);
            privateStorageDelete(foundUnder);
        }
    }
    privateStorageAckAdditionOldIdentifier(foundUnder, newPhoneId);
    forgetDelegate(foundUnder);
    if (acker) acker->phoneAcceptedAdditionForIdentifier(foundUnder, newPhoneId);
    if (auto* log = logger()) log->acceptAddition(oldId, newPhoneId, normalizedCommonPart(newPhoneId), _dataClassName);
    if (asModification)
        ++_nbrModified;
    else
        ++_nbrAdded;
    _notify();
}

// The answer carries the bare index. The waiting record becomes the common part before the
// delegate hears of it, so a new change made from the callback is compared with the state the
// device now has.
void QLOSyncDataClassStore::acceptModification(const ZoString* index) {
    if (!index || !_sendIDs->containsObject(index)) {
        QLO_LOG("the device answers for %@, which was not sent (or was answered): ignored", index);
        return;
    }
    _sendIDs->removeObject(index);
    Ref<ZoString> phoneId = fromPhoneIndex(index);
    privateStorageAckModificationForIdentifier(phoneId);
    Ref<ZoObject> delegate(delegateFor(phoneId));
    forgetDelegate(phoneId);
    if (!delegate) QLO_LOG("no delegate for the modification of %@", phoneId.get());
    if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneAcceptedModificationForIdentifier(phoneId);
    if (auto* log = logger()) log->acceptModification(phoneId, normalizedCommonPart(phoneId), _dataClassName);
    ++_nbrModified;
    _notify();
}

void QLOSyncDataClassStore::acceptDeletion(const ZoString* index) {
    if (!index || !_sendIDs->containsObject(index)) {
        QLO_LOG("the device answers for %@, which was not sent (or was answered): ignored", index);
        return;
    }
    _sendIDs->removeObject(index);
    Ref<ZoString> phoneId = fromPhoneIndex(index);
    // The stored record goes even if no delegate is left to be told, since the device no longer
    // has it.
    privateStorageAckDeletionForIdentifier(phoneId);
    if (auto* log = logger()) log->acceptDeletion(phoneId, _dataClassName);
    Ref<ZoObject> delegate(delegateFor(phoneId));
    forgetDelegate(phoneId);
    if (!delegate) QLO_LOG("no delegate for the deletion of %@", phoneId.get());
    if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneAcceptedDeletionForIdentifier(phoneId);
    ++_nbrDeleted;
    _notify();
}

// The store is not changed: the waiting record never becomes the common part, so the next
// comparison still sees the difference. Refused changes do not count in the progress numbers.
void QLOSyncDataClassStore::refuseChangeForIdentifier(const ZoString* identifier, ZoError* reason) {
    if (!identifier || !_sendIDs->containsObject(identifier)) {
        QLO_LOG("the device refuses %@, which was not sent (or was answered): ignored", identifier);
        return;
    }
    // Answered: a later answer for it is ignored.
    _sendIDs->removeObject(identifier);
    _sentThisSync->removeObjectForKey(identifier);
    Ref<ZoString> foundUnder(const_cast<ZoString*>(identifier));
    Ref<ZoObject> delegate(delegateFor(identifier));
    // An addition is found under the identifier itself, a modification or deletion only under the
    // full one made from its bare index.
    if (!delegate) {
        foundUnder = fromPhoneIndex(identifier);
        delegate = delegateFor(foundUnder);
    }
    if (!delegate) {
        QLO_LOG("strange we don't have any acker for %@", identifier);
        return;
    }
    forgetDelegate(foundUnder);
    if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneRefusedChangeForIdentifier(foundUnder, reason);
    if (auto* log = logger()) log->refuse(identifier, normalizedCommonPart(foundUnder), _dataClassName);
}

// ---- The store's own queued changes ----

void QLOSyncDataClassStore::phoneAcceptedAdditionForIdentifier(const ZoString* uid, const ZoString* newIdentifier) {
    // The answer for the addition half of a delete-and-add. Only uids are in the mapping, so other
    // identifiers end here. The real delegate hears of its original identifier together with the
    // new one, and can follow the record to it.
    auto* original = _deleteAddUIDMapping ? cast<ZoString>(_deleteAddUIDMapping->objectForKey(uid)) : nullptr;
    if (!original) return;
    // Keeps the original identifier alive, since it is used after its entry has been removed.
    Ref<ZoString> hold(original);
    Ref<ZoObject> delegate(_deleteAddDelegateMapping->objectForKey(uid));
    _deleteAddUIDMapping->removeObjectForKey(uid);
    _deleteAddDelegateMapping->removeObjectForKey(uid);
    if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneAcceptedAdditionForIdentifier(hold, newIdentifier);
}

void QLOSyncDataClassStore::phoneAcceptedModificationForIdentifier(const ZoString* uid) {
    // The same way back for a uid answered as a modification: the pair of entries is removed and
    // the real delegate is told under the original identifier.
    auto* original = _deleteAddUIDMapping ? cast<ZoString>(_deleteAddUIDMapping->objectForKey(uid)) : nullptr;
    if (!original) return;
    Ref<ZoString> hold(original);
    Ref<ZoObject> delegate(_deleteAddDelegateMapping->objectForKey(uid));
    _deleteAddUIDMapping->removeObjectForKey(uid);
    _deleteAddDelegateMapping->removeObjectForKey(uid);
    if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneAcceptedModificationForIdentifier(hold);
}

void QLOSyncDataClassStore::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    // Only the device's answer ends a scheduled deletion. Until then it stays in the set and is
    // saved for a later sync.
    if (_scheduledDelete) _scheduledDelete->removeObject(identifier);
    _scheduledInFlight->removeObject(identifier);
}

void QLOSyncDataClassStore::phoneRefusedChangeForIdentifier(const ZoString* identifier, ZoError* reason) {
    // Two kinds of change have the store as delegate. If the identifier is a known uid, the
    // refusal concerns a delete-and-add and goes on to the real delegate; otherwise it concerns a
    // scheduled deletion.
    if (auto* original = _deleteAddUIDMapping ? cast<ZoString>(_deleteAddUIDMapping->objectForKey(identifier)) : nullptr) {
        // The addition standing for a modification: its sender hears of it.
        Ref<ZoString> hold(original);
        Ref<ZoObject> delegate(_deleteAddDelegateMapping->objectForKey(identifier));
        _deleteAddUIDMapping->removeObjectForKey(identifier);
        _deleteAddDelegateMapping->removeObjectForKey(identifier);
        if (auto* acker = dynamic_cast<DataClassAcker*>(delegate.get())) acker->phoneRefusedChangeForIdentifier(hold, reason);
        return;
    }
    // A refused deletion is taken off the list like an accepted one, so it is not sent again at
    // each following sync.
    if (_scheduledDelete) _scheduledDelete->removeObject(identifier);
    _scheduledInFlight->removeObject(identifier);
}

}  // namespace engine
