// The road of one sync: start, negotiation, push, mingle and pull, then the
// clean-up, which commits, closes and finishes or cancels by the state the
// road reached. Nothing thrown on the way reaches the host: a platform
// exception or any other becomes the sync's error (1005 for a cancelled
// session, else 1000) and the clean-up runs as for any failure.

#include "engine/SyncConduitManager.hpp"
#include "shaping/QLOSyncCalendarList.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "engine/AYSyncPullChanges.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

using namespace zo;
using namespace tressel;

namespace engine {

namespace {

// Accepts a null exception or one without a name. runWithError uses the answer only to choose the
// log line; the error is made by qlo_syncError in both cases.
bool isCancelledException(const ZoException* e) {
    return e && e->name() && e->name()->isEqualToString(HarloSessionCancelledException.get());
}

// What is being thrown, as the platform's exception (a C++ exception
// becomes a generic one with its text).
Ref<ZoException> currentException() {
    // The rethrow needs an exception being handled, so this may be called only from inside a catch
    // block; elsewhere the bare throw would end the program.
    try {
        throw;
    } catch (const ZoRaised& raised) {
        return raised.exception();
    } catch (...) {
        return ZoException::fromCurrent(std::current_exception());
    }
}

// Runs f; anything it throws is answered as the exception, else none.
template <class F>
Ref<ZoException> catching(F&& f) {
    // A null answer means that f ran to its end. What f changed before it threw stays changed.
    try {
        f();
    } catch (...) {
        return currentException();
    }
    return nullptr;
}

// Gives an error from the device or a manager the code of the step it broke: 3000 for the
// connection, 4242 for the negotiation, 4021 for the push and 4020 for the commit on the device.
Ref<ZoError> recoded(ZoError* error, ZoInteger code) { return reinterpretOnSyncDomainWithCode(error, code, nullptr); }

// A null list contains nothing. With no _entitiesToSync, _setupPipeline therefore disables each
// data class that names an entity.
bool containsObject(const ZoArray* list, const ZoObject* o) { return list && list->indexOfObject(o) != ZoNotFound; }

// Negotiation can take several rounds over the same classes; this keeps a class from being listed,
// and later processed, twice.
void addOnce(ZoMutableArray* set, ZoObject* o) {
    if (!containsObject(set, o)) set->addObject(o);
}

}  // namespace

// Runs the whole sync and leaves its outcome in the transport. A setup error ends it before the
// thread is attached or the device is used.
void SyncConduitManager::synchronizeDevice() {
    if (_setupError) {
        endAtOnceWithSetupError();
        return;
    }
    // Keeps this object alive to the end of the method, even if the last other reference goes
    // during the sync.
    Ref<SyncConduitManager> keep(this);
    _attachToThread();
    Ref<ZoError> error;
    // Catches what the clean-up itself lets through, since runWithError guards only the road
    // before it. Such an exception replaces an error already reported.
    if (Ref<ZoException> e = catching([&] { runWithError(&error); })) {
        QLO_LOG("exception in PhoneConduit: %@", e.get());
        error = base::qlo_syncError(e);
    }
    _detachFromThread();
    // Guarded on its own, so a failure here is logged and the error below still reaches the
    // transport.
    if (Ref<ZoException> e = catching([&] { _phone->invalidate(); })) QLO_LOG("exception in invalidate: %@", e.get());
    // An error the transport already has came first and is not replaced.
    if (error && _transport && !_transport->error()) _transport->setError(error);
}

void SyncConduitManager::endAtOnceWithSetupError() {
    QLO_LOG("the sync cannot start: %@", _setupError.get());
    if (_harloSession) {
        // Nothing was done: the session goes unused.
        if (Ref<ZoException> e = catching([&] { _harloSession->cancelSyncing(); }))
            QLO_LOG("got exception when cancelling: %@", e.get());
        // Reached even when the cancel threw, because catching() turned that into a log line.
        giveBackSession();
    }
    if (_transport && !_transport->error()) _transport->setError(_setupError);
}

// Guards the road and then runs the clean-up on each outcome: success, a reported error or an
// exception. The clean-up tells them apart by *error and _syncState.
void SyncConduitManager::runWithError(Ref<ZoError>* error) {
    syncTransport()->removeInfoForKey(QLOSyncSessionKey.get());
    // Starts the timer of the whole sync, which the end of cleanWithError takes off the stack.
    _ping();
    Ref<QLOSyncNegociator> negociator;
    if (Ref<ZoException> e = catching([&] { runWithErrorAndNegociator(error, &negociator); })) {
        if (isCancelledException(e))
            QLO_LOG("Catched Sync Session Cancelled exception");
        else
            QLO_LOG("Exception catch: %@", e.get());
        *error = base::qlo_syncError(e);
        _inCancel = true;
    }
    // The negotiator was made from the session, so it is let go before the clean-up finishes or
    // cancels that session.
    negociator = nullptr;
    cleanWithError(error);
}

void SyncConduitManager::runWithErrorAndNegociator(Ref<ZoError>* error, Ref<QLOSyncNegociator>* negociator) {
    *negociator = negociatorWithHarloSession(_harloSession);
    // A null answer comes with *error already set. The later steps answer nothing, so *error is
    // tested after each of them.
    Ref<ZoArray> agreed = startSessionWithError(error, *negociator);
    if (!agreed) {
        QLO_LOG("Can't initiate  session");
        return;
    }
    negaciateSyncModeOnDataClasses(agreed, *negociator, error);
    if (*error) {
        QLO_LOG("Can't negociate");
        return;
    }
    processChangesFromDeviceWithError(error);
    if (*error) {
        QLO_LOG("error during push phase");
        return;
    }
    processChangesFromEngineWithError(error);
    if (*error) QLO_LOG("error during pull phase");
}

// True when a reset is forced, or when the settings hold state 0 with first-sync mode 1. The
// clean-up of a sync without error puts the mode of contacts and calendars back to 0, so the reset
// is not asked for again next time.
bool SyncConduitManager::shouldResetDataClass(DataClassManager* manager) {
    Ref<ZoString> standard = manager->standardDataClassName();
    const std::int32_t state = qlo_dataClassState(_syncSettings, standard);
    const std::int32_t mode = qlo_modeOfFirstSyncForDataClass(_syncSettings, standard);
    return _forceReset || (state == 0 && mode == 1);
}

// Splits the device's classes into those to sync, which are returned, and _disabledDataclasses. A
// class is enabled only if all its entities are to be synced: with entities A and B and only A
// wanted, it is disabled. One that names no entities is enabled, and one without a manager goes in
// neither list.
Ref<ZoArray> SyncConduitManager::_setupPipeline(const ZoArray* deviceDataClasses) {
    _disabledDataclasses = ZoMutableArray::array();
    auto pipeline = ZoMutableArray::array();
    for (const auto& dc : *deviceDataClasses) {
        auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
        QLO_ASSERT_MSG(manager, "condition \"%s\" failed", "dataclassManager");
        if (!manager) continue;
        bool enabled = true;
        auto entities = manager->entities();
        if (entities)
            for (const auto& e : *entities)
                if (!containsObject(_entitiesToSync, e.get())) enabled = false;
        if (enabled) {
            QLO_LOG("%@ is enabled", dc.get());
            pipeline->addObject(dc.get());
        } else {
            QLO_LOG("%@ is disabled", dc.get());
            _disabledDataclasses->addObject(dc.get());
        }
    }
    return pipeline;
}

// Opens the device connection and settles which data classes take part. It answers the agreed
// classes, or null with *error set.
Ref<ZoArray> SyncConduitManager::startSessionWithError(Ref<ZoError>* error, QLOSyncNegociator* negociator) {
    QLO_ASSERT_MSG(error, "condition \"%s\" failed", "error");
    QLO_ASSERT_MSG(!*error, "condition \"%s\" failed", "!*error");
    QLOSyncDeviceManager* device = deviceManager();
    HarloClient* client = syncClient();
    // The client counts as dirty unless the last sync marked it clean, so a sync broken off
    // half-way is followed by a slow one.
    if (!boolForKey(client, QLOCleanForNextSyncKey, false)) {
        QLO_LOG("we are dirty for this sync, we slow sync");
        forceSlow(true);
    }
    notifyUIPercent(HarloClientConnectingPhase, 0);
    Ref<ZoArray> pipeline = _setupPipeline(_phone->deviceDataClasses());
    // Done before the connection opens, hence for the whole pipeline and not only for the classes
    // the device agrees to later.
    performPreNegociationOnDataClasses(pipeline, negociator);
    QLO_ASSERT_MSG(_harloSession, "argh");

    Ref<ZoError> opened;
    device->openConnectionWithError(&opened);
    if (opened) {
        *error = recoded(opened, 3000);
        return nullptr;
    }
    // From this state on the clean-up closes the connection, so it is set only once the opening
    // has succeeded.
    _syncState = SyncStateConnected;
    // The device learns what is disabled before it is asked below which classes it wants.
    for (const auto& dc : *_disabledDataclasses) device->disableDeviceDataClass(cast<ZoString>(dc.get()));

    Ref<ZoError> asked;
    Ref<ZoArray> wanted = device->deviceDataClassesToSyncWithError(&asked);
    QLO_LOG("Transport wants to sync %@", wanted.get());
    if (asked) {
        QLO_LOG("error reported by transport is %@", asked.get());
        *error = recoded(asked, 3000);
        return nullptr;
    }
    // No list and no error is taken as a lost connection. An empty list is another case: it goes
    // on and fails with 1004 if the pipeline has a class.
    if (!wanted) {
        QLO_LOG("transport connection goes down");
        *error = base::qloErrorWithDomain(QLOSyncErrorDomain, 3000, nullptr);
        return nullptr;
    }
    // It is all or nothing: with A and B in the pipeline and only A wanted by the device, the sync
    // ends with 1004, naming B. The localized names go into the message, the standard names into
    // the info under QLODataClassesToDisableKey. A class that only the device wants is ignored.
    auto agreed = ZoMutableArray::array();
    auto localizedNames = ZoMutableArray::array();
    auto standardNames = ZoMutableArray::array();
    for (const auto& dc : *pipeline) {
        if (containsObject(wanted, dc.get())) {
            agreed->addObject(dc.get());
            continue;
        }
        // Not tested for null, because _setupPipeline lets in only classes that have a manager.
        auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
        localizedNames->addObject(manager->localizedDataClassName());
        standardNames->addObject(manager->standardDataClassName());
    }
    if (localizedNames->count() != 0) {
        auto extra = ZoDictionary::dictionaryWithObjectForKey(standardNames, QLODataClassesToDisableKey.get());
        *error = base::qloErrorWithDomain(QLOSyncErrorDomain, 1004,
                                          localizedNames->componentsJoinedByString(ZoStr(", ")), nullptr, extra);
        return nullptr;
    }
    // From this state on the clean-up also commits the calendars and calls endOfSync() on the
    // managers.
    _syncState = SyncStateClassesAgreed;
    _deviceDataClassToManager = base::qlc_slice(_deviceDataClassToManager, agreed);
    auto standard = base::qlo_mapWithSelector(base::qlc_map(_deviceDataClassToManager, agreed), "standardDataClassName");
    QLO_LOG("standardDataClasses = %@", standard.get());
    notifyUIPercentDataClasses(HarloClientConnectingPhase, 100, standard);
    createSubActivitiesForDataClasses(standard);
    // The list is loaded only when calendars take part, which is why each use of calendarsList()
    // tests for null. It must be there before prepareToPushCalendar() below.
    if (_entitiesToSync && _entitiesToSync->containsObject(HarloEntity_Calendars_Calendar.get())) _loadCalendarList();
    for (const auto& dc : *agreed) managerForDeviceDataClass(cast<ZoString>(dc.get()))->willStartSync();
    notifyUI(HarloClientDownloadingPhase);
    if (auto* calendars = calendarsList()) calendars->prepareToPushCalendar();
    return agreed;
}

// Repeats full rounds over the pipeline until the negotiator no longer reports itself dirty; each
// round asks every manager again.
void SyncConduitManager::performPreNegociationOnDataClasses(const ZoArray* pipeline, QLOSyncNegociator* negociator) {
    do {
        negociator->beginNegociation();
        for (const auto& dc : *pipeline) {
            auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
            QLO_ASSERT_MSG(manager, "condition \"%s\" failed", "dataclassManager");
            if (!manager) continue;
            manager->preNegociateSynchronizationModeWithNegociator(negociator, shouldResetDataClass(manager), _forceSlow);
        }
    } while (negociator->endNegociationAndDirty());
}

void SyncConduitManager::negaciateSyncModeOnDataClasses(const ZoArray* dataClasses, QLOSyncNegociator* negociator,
                                                        Ref<ZoError>* error) {
    // Made once, before the rounds, so classes found in an early round stay listed in the later
    // ones.
    _deviceDataClassToPushUp = ZoMutableArray::array();
    _deviceDataClassToPushDown = ZoMutableArray::array();
    Ref<ZoError> failure;
    bool again = false;
    do {
        negociator->beginNegociation();
        for (const auto& dc : *dataClasses) {
            auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
            QLO_ASSERT_MSG(manager, "condition \"%s\" failed", "dataclassManager");
            if (!manager) continue;
            QLO_LOG("syncsettings = %@", _syncSettings.get());
            Ref<ZoError> roundError;
            manager->negociateSynchronizationModeWithNegociator(negociator, shouldResetDataClass(manager), _forceSlow,
                                                                &roundError);
            // Leaves only the loop over the classes: the round that was begun is still ended
            // below.
            if (roundError) {
                failure = roundError;
                break;
            }
            auto entities = manager->entities();
            // Pushing and pulling are asked for separately, so a class can be in both lists, in
            // one or in neither.
            if (shouldPushChangesForEntitiesWithNames(_harloSession, entities)) {
                addOnce(_deviceDataClassToPushUp, dc.get());
                QLO_LOG("%@ negociated mode for dataClass %@", ZoStr(manager->isSlowSyncing() ? "slowSync" : "FastSync").get(),
                        dc.get());
            } else {
                QLO_LOG("Strange, we are not allowed to push changes for dataClass %@", dc.get());
            }
            if (shouldPullChangesForEntitiesWithNames(_harloSession, entities)) addOnce(_deviceDataClassToPushDown, dc.get());
        }
        again = negociator->endNegociationAndDirty();
    } while (again);
    // The session is cancelled here, before the clean-up, and the caller stops at *error.
    if (failure) {
        QLO_LOG("negociation fails with %@", failure.get());
        *error = recoded(failure, 4242);
        cancelSyncing();
    } else {
        QLO_LOG("negociation phase ends successfully");
    }
}

// Sends the device's changes to the engine, class by class, and stops at the first error. Reaching
// SyncStatePushed at the end is what lets the clean-up finish the session rather than cancel it.
void SyncConduitManager::processChangesFromDeviceWithError(Ref<ZoError>* error) {
    QLO_ASSERT_MSG(_deviceDataClassToPushUp, "condition \"%s\" failed", "_deviceDataClassToPushUp");
    QLO_LOG("there are %d deviceDataclasses to sync", static_cast<int>(_deviceDataClassToPushUp->count()));
    // Dirty before any device change reaches a store: a sync that stops
    // between the stores' commit and the framework's makes the next slow.
    markDirtyForNextSync();
    forcePushingPhase(_harloSession);
    _syncState = SyncStatePushing;
    if (auto* calendars = calendarsList()) calendars->pushCalendarsIfNeeded();
    _ping();
    for (const auto& dc : *_deviceDataClassToPushUp) {
        auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
        QLO_ASSERT_MSG(manager, "condition \"%s\" failed", "dataClassManager");
        if (!manager) continue;
        manager->processChangesFromDeviceWithError(error);
        if (*error) break;
    }
    // Taken before the error is looked at, so the timer leaves the stack on both ways out.
    _pushPhase = _pong();
    if (*error) {
        cancelSyncing();
        *error = recoded(*error, 4021);
        return;
    }
    deviceManager()->endOfPushPhase();
    auto managers = allClassManager();
    for (const auto& m : *managers) cast<DataClassManager>(m.get())->endOfChangesFromDevice();
    // Set after all the end-of-push calls have returned. If one throws, the state stays at
    // SyncStatePushing and the clean-up cancels.
    _syncState = SyncStatePushed;
}

// Pulls the engine's changes, writes them to the device through the managers and commits there. It
// needs the list of classes to push down that the negotiation made.
void SyncConduitManager::processChangesFromEngineWithError(Ref<ZoError>* error) {
    QLO_ASSERT_MSG(error, "condition \"%s\" failed", "error");
    QLO_ASSERT_MSG(!*error, "condition \"%s\" failed", "!*error");
    QLO_ASSERT_MSG(_deviceDataClassToPushDown, "condition \"%s\" failed", "_deviceDataClassToPushDown");
    // When the device stops the sync at this point, the session is finished and not cancelled, as
    // the push is complete. The local reference keeps the session usable after it has been given
    // back.
    if (Ref<ZoError> mingle = deviceManager()->willEnterMinglePhase()) {
        Ref<HarloSession> session = _harloSession;
        giveBackSession();
        if (session) session->finishSyncing();
        *error = mingle;
        return;
    }
    notifyUIPercent(HarloClientDownloadingPhase, 100);
    notifyUI(HarloClientMinglingPhase);
    QLO_LOG("computed %@", _entitiesToSync.get());
    QLO_LOG("prepareToPullChangesForEntityNames:\n%@\nbeforeDate:%@", _entitiesToSync.get(), ZoDate::distantFuture().get());
    _ping();
    auto pull = AYSyncPullChanges::initWithSession(currentSession());
    pull->runPullForEntities(_entitiesToSync);
    _mingleTime = _pong();
    *error = pull->error();
    // Read before the pull object is let go on the next line.
    const bool pulled = pull->didPullChanges();
    pull = nullptr;
    if (*error) {
        QLO_LOG("session cancel: %@", error->get());
        cancelSyncing();
        return;
    }
    // With nothing pulled the state stays at SyncStatePushed: the clean-up then finishes the
    // session without committing accepted changes.
    if (pulled) _syncState = SyncStatePulled;
    // The snapshot is replaced before the loop below, where each manager is handed _store to read
    // from.
    replaceRecordSnapShot(currentSession());
    QLO_ASSERT_MSG(_store, "condition \"%s\" failed", "_store");
    if (auto* calendars = calendarsList()) calendars->pullCalendars();
    _ping();
    for (const auto& dc : *_deviceDataClassToPushDown) {
        auto* manager = managerForDeviceDataClass(cast<ZoString>(dc.get()));
        QLO_ASSERT_MSG(manager, "condition \"%s\" failed", "manager");
        if (!manager) continue;
        manager->setSnapShotForPullPhase(_store);
        manager->processChangesFromEngineWithError(error);
        if (*error) break;
    }
    // Lets the next write to the device announce the uploading phase again.
    _pushingToPhone = false;
    // The device commits only if each class was written without error, and endOfUpdateWithError
    // runs only if that commit succeeded. A failure of either becomes 4020.
    if (!*error) {
        Ref<ZoError> device;
        deviceManager()->commitOnPhoneWithError(&device);
        if (!device) deviceManager()->endOfUpdateWithError(&device);
        if (device) *error = recoded(device, 4020);
    }
    _pullPhase = _pong();
}

// Runs after each outcome of the road. The order matters: the stores and the connection are closed
// before the session, so a store that failed is known before the client could be marked clean.
// Steps that can throw are guarded one by one, so that a failure does not skip those after it.
void SyncConduitManager::cleanWithError(Ref<ZoError>* error) {
    auto notify = [&](auto&& post) {
        // A notification is no reason to skip the rest of the clean-up.
        if (Ref<ZoException> e = catching(post)) QLO_LOG("exception while notifying: %@", e.get());
    };
    if (!*error) notify([&] { notifyUIPercent(HarloClientUploadingPhase, 100); });
    notify([&] { notifyUIPercent(HarloClientDisconnectingPhase, 0); });
    // An error so far leaves the settings alone, so a first sync that failed still asks for its
    // reset next time.
    if (!*error) {
        for (const ZoConstantString* dc : {&HarloDataClass_Contacts, &HarloDataClass_Calendars}) {
            qlo_setDataClass(_syncSettings, dc->get(), 1);
            qlo_setModeOfFirstSync(_syncSettings, 0, dc->get());
        }
        QLO_LOG("syncsettings at the end: %@", _syncSettings.get());
    }
    if (_syncState >= SyncStateClassesAgreed) {
        Ref<ZoException> e = catching([&] {
            if (auto* calendars = calendarsList()) calendars->commitChanges();
            auto managers = allClassManager();
            for (const auto& m : *managers) cast<DataClassManager>(m.get())->endOfSync();
        });
        // A failed commit here cancels the session and replaces any earlier error.
        if (e) {
            QLO_LOG("Exception when trying to commit our database:\n%@", e.get());
            cancelSyncing();
            *error = base::qlo_syncError(e);
        }
    }
    if (_syncState >= SyncStateConnected && _deviceManager) {
        notify([&] { notifyUIPercent(HarloClientDisconnectingPhase, 50); });
        Ref<ZoError> closing;
        if (Ref<ZoException> e = catching([&] { _deviceManager->closeConnectionWithError(&closing); }))
            QLO_LOG("exception on closing: %@", e.get());
        // An error on closing is only logged; the store error read next is the one that can fail
        // the sync.
        if (closing) QLO_LOG("got an error on closing:\n%@", closing.get());
        if (ZoError* stores = _deviceManager->storeError()) {
            // The device changed but the stores do not know it: the client
            // stays dirty, so the next sync is slow and rebuilds them.
            QLO_LOG("a store could not be committed: %@", stores);
            _storesFailed = true;
            if (!*error) *error = base::qloErrorWithDomain(QLOSyncErrorDomain, 1000, nullptr, stores);
        }
    }
    // Comes after storeError() has been read, as that asks the same manager.
    if (_deviceManager)
        if (Ref<ZoException> e = catching([&] { _deviceManager->invalidate(); }))
            QLO_LOG("exception in invalidate: %@", e.get());
    if (_harloSession) {
        // Accepted changes are confirmed only when some were pulled. An error found earlier is
        // kept over one from this commit.
        if (_syncState == SyncStatePulled) {
            Ref<ZoError> committed = commitAcceptedChangesToTressel();
            if (!*error) *error = committed;
        }
        // Read again, because a failed commit just above has cancelled the session and given it
        // back.
        if (Ref<HarloSession> session = _harloSession) {
            // Once the push is complete the session is finished, even if a later step reported an
            // error; before that it is cancelled.
            if (_syncState >= SyncStatePushed) {
                QLO_LOG("finishSyncing");
                Ref<ZoException> e = catching([&] { session->finishSyncing(); });
                if (e) {
                    // The framework did not take the changes: a success here
                    // would lose them.
                    QLO_LOG("exception in the finishSyncing: %@", e.get());
                    if (!*error) *error = base::qlo_syncError(e);
                    // Left open, it would hold the client until its lease ends.
                    if (Ref<ZoException> c = catching([&] { session->cancelSyncing(); }))
                        QLO_LOG("got exception when cancelling: %@", c.get());
                } else if (_syncState == SyncStatePushed && !_storesFailed) {
                    // This covers a sync that pulled nothing. After a pull,
                    // commitAcceptedChangesToTressel() sets the mark instead.
                    if (Ref<ZoException> c = catching([&] { setBool(syncClient(), true, QLOCleanForNextSyncKey); }))
                        QLO_LOG("can't mark the client clean: %@", c.get());
                }
            } else {
                QLO_LOG("cancelSyncing");
                if (Ref<ZoException> e = catching([&] { session->cancelSyncing(); }))
                    QLO_LOG("exception in the finishSyncing: %@", e.get());
            }
            giveBackSession();
        }
    } else {
        QLO_LOG("no sync session to finish");
    }
    // Ends the timer that runWithError started, so it has to follow all the work to be measured.
    _totalSyncTime = _pong();
    QLO_LOG("stat:\ntotal sync time: %g\nreset time:%g\npush phase: %g\n    read time:%g (%d records)\nmingle "
            "time:%g\npull phase: %g\n   write time:%g (%d)\n assemblage:%g",
            _totalSyncTime, _resetTime, _pushPhase, _readTime, numRecordRead, _mingleTime, _pullPhase, _writeTime,
            numRecordWritten, _phoneConduitAssembler);
}

// Confirms to the session what the device accepted and answers null on success or when there is no
// session. After an exception the session is cancelled and the exception is answered as an error.
Ref<ZoError> SyncConduitManager::commitAcceptedChangesToTressel() {
    if (!_harloSession) return nullptr;
    Ref<ZoException> e = catching([&] {
        QLO_LOG("call clientCommittedAcceptedChanges");
        _harloSession->clientCommittedAcceptedChanges();
        // Inside the same guard and after the confirmation: if that throws, the client is not
        // marked clean and the next sync is slow. A failed store holds the mark back too.
        if (!_storesFailed) setBool(syncClient(), true, QLOCleanForNextSyncKey);
    });
    if (!e) return nullptr;
    QLO_LOG("exception in  clientCommittedAcceptedChanges: %@", e.get());
    cancelSyncing();
    return base::qlo_syncError(e);
}

// Returns at once without a session. An exception from the cancel is only logged, so the error
// that led here stays the one reported.
void SyncConduitManager::cancelSyncing() {
    if (!_harloSession) return;
    QLO_LOG("cancelSync for %@", _harloClient ? _harloClient->displayName().get() : nullptr);
    // The local reference keeps the session alive for the cancel, since giveBackSession() comes
    // first.
    Ref<HarloSession> session = _harloSession;
    giveBackSession();
    if (Ref<ZoException> e = catching([&] { session->cancelSyncing(); }))
        QLO_LOG("got exception when cancelling: %@", e.get());
}

}  // namespace engine
