// The change exchange of one data class: push, mingle, batched pull, remap,
// commit and the anchors.
#include "CaughtException.hpp"
#include "synctool/DataClassFilter.hpp"
#include "synctool/SyncClient.hpp"
#include "synctool/SyncLog.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

namespace synctool {

using namespace tressel;
using zo::cast;
using zo::ZoException;
using zo::ZoMutableDictionary;
using zo::ZoRaised;
using zo::ZoStr;

namespace {

// Record contents only at debug level; below it the identifiers.
Ref<ZoObject> forLog(ZoDictionary* changes) {
    if (!changes) return nullptr;
    // Level 7 is also the level of the other messages here that print whole records. At level 6
    // processChangesFromDevice still logs the changes, but as the dictionary's keys.
    if (wendrel::WRShouldLog(7)) return Ref<ZoObject>(changes);
    return changes->allKeys();
}

}  // namespace

// ---- Device to computer ----

void ConcreteSyncClient::processChangesFromDevice(ZoDictionary* changes, ZoString* dataClass, bool moreComing,
                                                  ZoDictionary* info) {
    // Keeps this object alive until the method returns, even if a call below leads to the last
    // other reference being dropped. The other callbacks that take this hold do so for the same
    // reason.
    Ref<ConcreteSyncClient> hold(this);
    SYNC_LOG(6, "Process changes from device for data class %@, more coming %s, changes %@, info %@", dataClass,
             moreComing ? "YES" : "NO", forLog(changes).get(), info);
    if (!_dataClassHandler || !_session) {
        SYNC_LOG(4, "Changes for %@ without a session, ignored", dataClass);
        return;
    }
    // The helper hands an exception back instead of throwing it, so the cancel runs here, after
    // its loop has ended. On that path the device gets no acknowledgement for the batch.
    auto raised = _processChangesFromDevice(changes, dataClass);
    if (raised) {
        SYNC_LOG(3, "Canceling session, exception %@ pushing changes: %@", raised->name(), raised->reason().get());
        _cancelAndContinueToNextDataClassWithReason(ZoStr("Error pushing changes"), kSyncErrorPush);
        return;
    }
    // Reached once the whole batch has been walked without an exception; skipped entries count as
    // handled. A failed acknowledgement is logged and leaves the session open.
    Ref<ZoError> error;
    if (!_talker->acknowledgeChangesForDataClass(dataClass, &error))
        SYNC_LOG(3, "acknowledgeChangesForDataClass failed: %@", error.get());
}

// Walks one batch and returns null on success or the exception that stopped it. An entry whose
// value equals its own key is a deletion, and a dictionary is a record: {"A1": "A1", "B2": {...}}
// asks to delete A1 and pushes B2. Entries handled before an exception are not taken back here.
Ref<ZoException> ConcreteSyncClient::_processChangesFromDevice(ZoDictionary* changes, ZoString*) {
    if (!changes) return nullptr;
    Ref<ZoString> lastIdentifier;
    Ref<ZoObject> lastRecord;
    try {
        for (auto& entry : changes->entries()) {
            auto* identifier = cast<ZoString>(entry.key.get());
            ZoObject* value = entry.value.get();
            // Remembered outside the try block so that the handler at the end can say which entry
            // was in work.
            lastIdentifier = identifier;
            lastRecord = value;
            if (!identifier) continue;
            if (auto* text = cast<ZoString>(value); text && text->isEqual(identifier)) {
                // The handler has the last word on a deletion. If it returns false, the session
                // never hears of it and the record stays on the computer side.
                if (_dataClassHandler->noteTargetDeletedRecordWithIdentifier(identifier)) {
                    _session->deleteRecordWithIdentifier(identifier);
                } else {
                    SYNC_LOG(5, "Data Source says not to delete record from target with identifier %@", identifier);
                }
                continue;
            }
            auto* record = cast<ZoDictionary>(value);
            // A value that is neither a dictionary nor equal to its key also ends up with a null
            // entity name, so the check below catches it too.
            auto* entityName = record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
            if (!entityName) {
                SYNC_LOG(4, "Skipping bogus record from device: There is no entity name in the record: %@", identifier);
                continue;
            }
            // The handler sees the record as the device sent it, before any mutation, so it is
            // told even about records that are dropped further down.
            _dataClassHandler->noteTargetPushedRecord(record, identifier);
            Ref<ZoDictionary> pushed(record);
            auto mutate = _dataClassHandler->entityNamesOfRecordsToMutate();
            if (mutate && mutate->containsObject(entityName)) {
                // Three outcomes: the same pointer means unchanged, another dictionary replaces
                // the record, and null keeps it from being pushed. Entity names outside the set
                // skip this call and go through as they came.
                pushed = _dataClassHandler->mutateRecordFromTargetForTressel(record, identifier);
                if (pushed && pushed.get() != record)
                    SYNC_LOG(7, "Mutated record from target with identifier %@, new record:\n%@", identifier,
                             pushed.get());
            }
            if (pushed) {
                _session->pushChangesFromRecord(pushed, identifier);
            } else {
                SYNC_LOG(5, "Skipping record from device with id %@, mutateRecordFromTargetForTressel returned nil",
                         identifier);
            }
        }
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception pushing change for record %@", lastIdentifier.get());
        SYNC_LOG(7, "Exception pushing change for record %@:\nRecord = %@", lastIdentifier.get(), lastRecord.get());
        return e;
    }
    return nullptr;
}

// In a clear run there is nothing to send, so the device is asked to finish at once. Otherwise
// this goes straight to _sendChangesToDevice, without the end-of-push steps that
// deviceReadyToReceiveChanges takes first.
void ConcreteSyncClient::deviceWillClearAllRecordsForDataClass(ZoString* dataClass) {
    if (_clear) {
        Ref<ZoError> error;
        if (!_talker->finishSessionForDataClass(dataClass, &error))
            SYNC_LOG(3, "Error calling finishSessionForDataClass: %@", error.get());
        return;
    }
    if (!_dataClassHandler || !_session) return;
    _sendChangesToDevice(_dataClassHandler->dataClassName());
}

void ConcreteSyncClient::deviceReadyToReceiveChanges(ZoString* dataClass) {
    Ref<ConcreteSyncClient> hold(this);
    if (!_dataClassHandler || !_session) {
        SYNC_LOG(4, "Device ready to receive %@ without a session, ignored", dataClass);
        return;
    }
    // The handler must learn that pushing is over before it is asked for filter criteria below, as
    // those are the criteria for after the push.
    _dataClassHandler->clientFinishedPushingRecords();
    Ref<ZoError> error;
    if (!_talker->pingDevice(ZoStr("Preparing to get changes for device"), &error))
        SYNC_LOG(3, "pingDevice failed: %@", error.get());
    // The filter has to be in place before _sendChangesToDevice, whose first call starts the
    // mingling. Null criteria leave the current filter alone.
    if (auto criteria = _dataClassHandler->updateFilterCriteriaAfterPushing()) _updateDataClassFilterWithCriteria(criteria);
    _sendChangesToDevice(_dataClassHandler->dataClassName());
}

// ---- Mingling and pulling ----

void ConcreteSyncClient::_sendChangesToDevice(const ZoString* dataClass) {
    // Runs in two phases, told apart by _pulling. The first call just starts the preparation in
    // the background; _changesArePreparedToBePulledForClient then sets _pulling and calls again.
    // From there on, a call sends one batch, and remapRecordIdentifiers asks for the next.
    Ref<ConcreteSyncClient> hold(this);
    // A reference of its own, so the handler stays valid through the whole batch even if the
    // member is reset meanwhile.
    Ref<DataClassHandler> handler = _dataClassHandler;
    if (!handler || !_session) return;
    if (!_pulling) {
        // Sync types 3 and 4 get no mingling notification; the preparation itself is the same for
        // them.
        if (_syncType != 3 && _syncType != 4) _postNotification(SyncProgressNotification, SyncProgressMingling);
        try {
            // The callback is given by name in a string, so renaming the method means changing the
            // string as well.
            _session->prepareToPullChangesInBackgroundForEntityNames(handler->entityNamesToSync(), this,
                                                                     "_changesArePreparedToBePulledForClient:session:");
        } catch (...) {
            auto e = caught(std::current_exception());
            SYNC_LOG(3, "Exception %@ calling prepareToPullChangesForEntityNames: %@", e->name(), e->reason().get());
            _cancelAndContinueToNextDataClassWithReason(
                ZoStr("Error processing pushed changes or while waiting for Tressel to mingle changes"),
                kSyncErrorMingle);
        }
        return;
    }

    auto mutate = handler->entityNamesOfRecordsToMutate();
    auto changes = ZoMutableDictionary::dictionary();
    auto info = ZoMutableDictionary::dictionary();
    bool allSent = false;
    try {
        // A null enumerator means that the next group of entity names is due. One that is still
        // set belongs to a group whose last batch ended early, and reading goes on where it
        // stopped.
        if (!_pullEnumerator) {
            Ref<ZoArray> group;
            if (_entityNameArrayOfEntityNamesToPull &&
                _entityNameEnumeratorIndex < _entityNameArrayOfEntityNamesToPull->count()) {
                group = cast<ZoArray>(_entityNameArrayOfEntityNamesToPull->objectAtIndex(_entityNameEnumeratorIndex));
            }
            // Advanced when a group is opened, so the index already points at the following one.
            // With two groups it is 1 while the first is read and 2 while the second is, which is
            // what _moreChangesComing compares with the count.
            ++_entityNameEnumeratorIndex;
            // With no group left, or no array at all, an empty list is used. The device still gets
            // a processChanges call, which keeps the exchange going.
            _pullingEntityNames = group ? group : ZoArray::array();
            _pullEnumerator = _session->changeEnumeratorForEntityNames(_pullingEntityNames);
        }
        info->setObject(_pullingEntityNames, SyncWendrelEntityNamesKey);
        // Set by the handler through mutateRecordFromTresselForTarget to close the batch early.
        // The change in hand is still accepted or refused first; without it the loop runs until
        // the group is empty.
        bool sendNow = false;
        while (!sendNow) {
            auto change = _pullEnumerator ? _pullEnumerator->nextObject() : nullptr;
            if (!change) {
                allSent = true;
                break;
            }
            // Stays true when sendNow ends the batch, so _moreChangesComing reports more even in
            // the last group. If that change happened to be the last one, the next call sends an
            // empty batch that closes the group.
            _pendingChanges = true;
            ZoString* identifier = change->recordIdentifier();
            ZoDictionary* record = change->record();
            if (change->type() == HarloChangeTypeDelete) {
                if (identifier) {
                    // A deletion travels as the identifier mapped to itself, the same form
                    // _processChangesFromDevice reads in the other direction.
                    changes->setObject(identifier, identifier);
                    auto newIdentifier = handler->noteDeletedRecordFromTressel(identifier);
                    _session->clientAcceptedChangesForRecordWithIdentifier(identifier, nullptr, newIdentifier);
                } else {
                    SYNC_LOG(4, "Bogus delete from enumerator missing recordIdentifier: %@", change.get());
                }
            } else if (record && identifier) {
                auto* entityName = cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get()));
                // Told before mutation and with an entity name that may be null; a record without
                // one skips mutation and is sent as it is.
                handler->noteTargetPulledRecord(record, identifier, entityName);
                Ref<ZoDictionary> sent(record);
                if (entityName && mutate && mutate->containsObject(entityName)) {
                    sent = handler->mutateRecordFromTresselForTarget(record, change, identifier, &sendNow);
                }
                if (sent) {
                    changes->setObject(sent, identifier);
                    // Acceptance is reported as the record enters the batch, before the device has
                    // it. The commit waits for deviceFinishedSessionForDataClass.
                    _session->clientAcceptedChangesForRecordWithIdentifier(identifier, nullptr, nullptr);
                } else {
                    SYNC_LOG(4, "Data Handler couldn't mutate record in change, refusing: %@", identifier);
                    _session->clientRefusedChangesForRecordWithIdentifier(identifier);
                }
            } else {
                SYNC_LOG(4, "Bogus change from enumerator missing record or recordIdentifier: %@", identifier);
                // Without an identifier there is nothing to refuse by, so such a change is just
                // logged.
                if (identifier) _session->clientRefusedChangesForRecordWithIdentifier(identifier);
            }
        }
    } catch (...) {
        // The framework or the handler failed while reading the pull.
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ pulling changes: %@", e->name(), e->reason().get());
        // The changes gathered so far in this batch are not sent.
        _cancelAndContinueToNextDataClassWithReason(
            ZoStr("Error processing pushed changes or while waiting for Tressel to mingle changes"), kSyncErrorMingle);
        return;
    }
    // Must come before processChanges below, which asks _moreChangesComing. Clearing the
    // enumerator makes the next call open the next group, and clearing _pendingChanges leaves the
    // answer to the group index.
    if (allSent) {
        info->setObject(ZoNumber::yes(), SyncWendrelAllRecordsOfPulledEntityTypeSentKey);
        _pullEnumerator = nullptr;
        _pullingEntityNames = nullptr;
        _pendingChanges = false;
    }
    Ref<ZoError> error;
    if (!_talker->processChanges(changes, dataClass, _moreChangesComing(), info, &error))
        SYNC_LOG(3, "Error calling processChanges: %@", error.get());
}

bool ConcreteSyncClient::_moreChangesComing() const {
    // An unfinished group counts as more, whatever the index says. Otherwise groups must remain:
    // index 1 of 2 gives true, 2 of 2 gives false, and a null array gives false.
    if (_pendingChanges) return true;
    return _entityNameArrayOfEntityNamesToPull &&
           _entityNameEnumeratorIndex < _entityNameArrayOfEntityNamesToPull->count();
}

void ConcreteSyncClient::_changesArePreparedToBePulledForClient(HarloClient*, HarloSession* session) {
    Ref<ConcreteSyncClient> hold(this);
    if (!_dataClassHandler || !_session) return;  // the data class ended meanwhile
    // Holds the name itself, since it is still needed after _cancelSyncing and that call may let
    // go of the handler.
    Ref<ZoString> name(_dataClassHandler->dataClassName());
    // No session means the preparation did not succeed. The sync is cancelled, and the device is
    // asked to finish so that deviceFinishedSessionForDataClass can move on to the next data
    // class.
    if (!session) {
        _cancelSyncing(nullptr, kSyncCancelled);
        Ref<ZoError> error;
        if (!_talker->finishSessionForDataClass(name, &error))
            SYNC_LOG(3, "finishSessionForDataClass failed: %@", error.get());
        return;
    }
    // Has to be set before _sendChangesToDevice below, which would otherwise start the preparation
    // over again.
    _pulling = true;
    _entityNameArrayOfEntityNamesToPull = _dataClassHandler->entityNamesInOrderToPull();
    _entityNameEnumeratorIndex = 0;
    // Applied before the first enumerator is created, so the new criteria are in the client's
    // filters when the pull begins.
    if (auto criteria = _dataClassHandler->updateFilterCriteriaAfterMingling()) _updateDataClassFilterWithCriteria(criteria);
    _postNotification(SyncProgressNotification, SyncProgressPulling);
    _sendChangesToDevice(name);
}

// Drives the pull: after a batch, the device's identifier mapping arrives here and leads either to
// the next batch or to the end of the session.
void ConcreteSyncClient::remapRecordIdentifiers(ZoDictionary* mapping, ZoString* dataClass) {
    Ref<ConcreteSyncClient> hold(this);
    SYNC_LOG(6, "Remap record identifiers for data class %@", dataClass);
    SYNC_LOG(7, "Remap mapping: %@", mapping);
    if (!_dataClassHandler || !_session || !_pulling) {
        SYNC_LOG(4, "Remap for %@ outside a pull, ignored", dataClass);
        return;
    }
    try {
        // The session gets an empty dictionary in place of a null mapping, while the handler below
        // is passed the mapping as it came, null included.
        _session->clientChangedRecordIdentifiers(mapping ? mapping : ZoDictionary::dictionary().get());
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ calling clientChangedRecordIdentifiers: %@", e->name(), e->reason().get());
        _cancelAndContinueToNextDataClassWithReason(ZoStr("Failed to remap identifiers"), kSyncErrorRemap);
        return;
    }
    // Comes after the session has taken the mapping, so the handler does not record identifiers
    // that the session failed to change.
    _dataClassHandler->noteClientRemappedRecordIdentifiers(mapping);
    if (_moreChangesComing()) {
        _sendChangesToDevice(_dataClassHandler->dataClassName());
        return;
    }
    // The last batch is through. Nothing is committed yet; that happens when the device answers
    // the finish request.
    _dataClassHandler->clientFinishedPullingRecords();
    Ref<ZoError> error;
    if (!_talker->finishSessionForDataClass(_dataClassHandler->dataClassName(), &error)) {
        auto text = ZoString::stringWithFormat("finishSessionForDataClass failed: %@", error.get());
        SYNC_LOG(3, "%@", text.get());
        // If the finish request fails, no answer can be counted on, so the data class ends as
        // though the device had cancelled it and the run goes on.
        deviceCancelledSessionForDataClass(_dataClassHandler->dataClassName(), text);
    }
}

// ---- The end of a data class ----

void ConcreteSyncClient::deviceFinishedSessionForDataClass(ZoString* dataClass) {
    Ref<ConcreteSyncClient> hold(this);
    SYNC_LOG(5, "Device finished session for data class %@", dataClass);
    // A clear run, or a data class whose session is already gone, has nothing to commit and drops
    // through to the next data class.
    if (!_clear && _dataClassHandler && _session) {
        try {
            // The commit comes first, and everything after it depends on its success: the
            // handler's note, the anchors and the version. On failure the cancel call also takes
            // care of moving on, hence the early return.
            _session->clientCommittedAcceptedChanges();
        } catch (...) {
            auto e = caught(std::current_exception());
            SYNC_LOG(3, "Exception %@ committing: %@", e->name(), e->reason().get());
            _cancelAndContinueToNextDataClassWithReason(ZoStr("Failed to Commit records on computer"),
                                                        kSyncErrorCommit);
            return;
        }
        _dataClassHandler->clientCommittedPulledRecords();
        Ref<ZoString> name(_dataClassHandler->dataClassName());
        // Both anchors only now: a session that failed earlier keeps the
        // previous ones, so its device changes come again.
        if (_nextDeviceAnchor) _saveAnchorForDataClassName(name, _nextDeviceAnchor, PellinSyncClientDeviceAnchorKey);
        _saveAnchorForDataClassName(name, _nextComputerAnchor, PellinSyncClientComputerAnchorKey);
        // Stored after the commit like the anchors, so a failed session leaves the earlier version
        // in the client info.
        _setClientInfoVersion(_dataClassHandler->getVersion(), name);
        _finishSyncing();
    } else if (!_clear && _dataClassHandler && _dataClassCancelled) {
        SYNC_LOG(5, "Device finished the cancelled session of %@", dataClass);
    }
    _syncNextDataClassOrExit();
}

void ConcreteSyncClient::deviceCancelledSessionForDataClass(ZoString* dataClass, ZoString* reason) {
    Ref<ConcreteSyncClient> hold(this);
    SYNC_LOG(5, "Device cancelled session for data class %@: %@", dataClass, reason);
    if (!dataClassInProgress()) return;
    // A late cancel of a data class we already left must not end the next one.
    ZoString* current = _dataClassHandler ? _dataClassHandler->dataClassName() : currentDataClassName();
    if (dataClass && current && !dataClass->isEqual(current)) {
        SYNC_LOG(5, "Cancel for %@ while %@ syncs, ignored", dataClass, current);
        return;
    }
    // If the computer side cancelled first, its reason and error code stand and are not replaced
    // by the device's. The run still moves on below.
    if (!_dataClassCancelled)
        _cancelSyncing(ZoString::stringWithFormat("Device cancelled sync: %@", reason), kSyncErrorDeviceCancelled);
    _syncNextDataClassOrExit();
}

// A failing ping is logged and does not end the session.
void ConcreteSyncClient::pingFromDevice(ZoString* reason) {
    SYNC_LOG(6, "Ping from device: %@", reason);
    try {
        if (_session) _session->ping();
    } catch (...) {
        auto e = caught(std::current_exception());
        SYNC_LOG(3, "Exception %@ calling ping: %@", e->name(), e->reason().get());
    }
}

// ---- Client info ----

void ConcreteSyncClient::_saveAnchorForDataClassName(const ZoString* name, const ZoString* anchor,
                                                     const ZoString* key) {
    // One dictionary per anchor key holds the anchors of all data classes by name, so it is
    // copied, changed and written back whole. Saving 9 for A in {A: 5, B: 7} gives {A: 9, B: 7};
    // starting from an empty dictionary would lose B.
    if (!_client || !name) return;
    auto current = cast<ZoDictionary>(_client->objectForKey(key));
    SYNC_LOG(6, "Got current anchors for anchor key %@ to update for save: %@", key, current.get());
    auto anchors = current ? ZoMutableDictionary::dictionaryWithDictionary(current) : ZoMutableDictionary::dictionary();
    anchors->setObject(const_cast<ZoString*>(anchor), const_cast<ZoString*>(name));
    SYNC_LOG(6, "Setting new anchors for key %@: %@", key, anchors.get());
    _client->setObject(anchors, key);
}

// Returns null if there is no client, no version dictionary or no number stored under the name, so
// callers must allow for a data class without a version.
Ref<ZoNumber> ConcreteSyncClient::_clientInfoVersionForDataClass(const ZoString* name) {
    if (!_client) return nullptr;
    auto versions = cast<ZoDictionary>(_client->objectForKey(PellinSyncClientDataClassVersionKey));
    Ref<ZoNumber> version = versions ? Ref<ZoNumber>(cast<ZoNumber>(versions->objectForKey(name))) : nullptr;
    SYNC_LOG(6, "Client info returned version %@ for data class with name %@", version.get(), name);
    return version;
}

// Copies and rewrites the shared dictionary as _saveAnchorForDataClassName does. A null version
// leaves the stored one untouched.
void ConcreteSyncClient::_setClientInfoVersion(ZoNumber* version, const ZoString* name) {
    if (!_client || !name || !version) return;
    auto current = cast<ZoDictionary>(_client->objectForKey(PellinSyncClientDataClassVersionKey));
    auto versions = current ? ZoMutableDictionary::dictionaryWithDictionary(current) : ZoMutableDictionary::dictionary();
    SYNC_LOG(6, "Setting version to %@ for data class with name %@", version, name);
    versions->setObject(version, const_cast<ZoString*>(name));
    SYNC_LOG(6, "All data class versions from client info: %@", versions.get());
    _client->setObject(versions, PellinSyncClientDataClassVersionKey);
}

void ConcreteSyncClient::_updateDataClassFilterWithCriteria(ZoObject* criteria) {
    if (!_client || !_dataClassHandler) return;
    auto filters = _client->filters();
    // Looks up the data class's entry among the client's filters. If there is none, the criteria
    // are dropped and no filter is created.
    auto filter = DataClassFilter::filterForDataClassName(_dataClassHandler->dataClassName(), filters);
    if (filter) {
        filter->setCriteria(criteria);
        // The list is handed back to the client after the change, not just edited in place.
        _client->setFilters(filters);
    }
}

}  // namespace synctool
