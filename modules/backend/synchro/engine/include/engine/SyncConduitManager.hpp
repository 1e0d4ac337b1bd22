#pragma once
// The driver of one device sync for one sync client. A host makes one per
// sync, hands it the transport, a history logger, settings and the
// framework session, and calls synchronizeDevice on its own thread; the
// final error goes to the transport. While a sync runs the manager is
// registered for its thread and by client identifier, so that record
// filters the framework runs on other threads find it.
//
// The manager makes its device manager and negotiator through two members
// that a subclass may replace.

#include <atomic>
#include <functional>
#include <mutex>

#include "engine/DataClassManager.hpp"
#include "engine/QLOSyncChangeEnumerator.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncNegociator.hpp"
#include "engine/SyncConduitManagerDelegateProtocol.hpp"
#include "engine/SyncTransport.hpp"
#include "engine/TQPhone.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoDate.hpp"

namespace shaping {
class QLOSyncCalendarList;
}

namespace engine {

// How far the road got; it only rises.
enum SyncState : std::int32_t {
    SyncStateIdle = 0,
    SyncStateConnected = 1,
    SyncStateClassesAgreed = 2,
    SyncStatePushing = 3,
    SyncStatePushed = 4,
    SyncStatePulled = 5,
};

extern const zo::ZoConstantString QLOSyncManagerThreadKey;        // "com.ostrel.sollan.syncmanager"
extern const zo::ZoConstantString QLOSyncSessionKey;              // "QLOSyncSessionKey"
extern const zo::ZoConstantString HarloClientSyncNotification;    // "HarloClientSyncNotification"
extern const zo::ZoConstantString HarloClientCurrentPhase;
extern const zo::ZoConstantString HarloClientDataClassSyncing;
extern const zo::ZoConstantString HarloClientDataClassProgressionPhase;
extern const zo::ZoConstantString HarloClientDoingResetPhase;
extern const zo::ZoConstantString HarloClientPercentProgressionPhase;
extern const zo::ZoConstantString HarloClientByteProgressionPhase;
extern const zo::ZoConstantString HarloClientRecordProgressionPhase;
extern const zo::ZoConstantString HarloClientStatus;
extern const zo::ZoConstantString QLOSyncStatusLogKey;
extern const zo::ZoConstantString HarloClientConnectingPhase;
extern const zo::ZoConstantString HarloClientDownloadingPhase;
extern const zo::ZoConstantString HarloClientMinglingPhase;
extern const zo::ZoConstantString HarloClientUploadingPhase;
extern const zo::ZoConstantString HarloClientDisconnectingPhase;
extern const zo::ZoConstantString QLOSyncStatusAdded;
extern const zo::ZoConstantString QLOSyncStatusModified;
extern const zo::ZoConstantString QLOSyncStatusDeleted;
extern const zo::ZoConstantString QLODataClassesToDisableKey;     // "DataClassesToDisable"
extern const zo::ZoConstantString QLORecordListTooBig;            // "QLORecordListTooBig"

class SyncConduitManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(SyncConduitManager)
public:
    ~SyncConduitManager() override;

    // ---- Creation (a manager of class M), then each once before the sync ----
    // None when the service has no phone-conduit description (logged).
    template <class M>
    static zo::Ref<M> initWithService(SyncConduitManagerDelegateProtocol* service, tressel::HarloClient* client,
                                      const zo::ZoDictionary* settings, const zo::ZoArray* entitiesToSync) {
        auto phone = TQPhone::initWithDelegate(service);
        if (!phone) {
            logNoPhone();
            return nullptr;
        }
        return initWithServicePhone<M>(service, phone, client, settings, entitiesToSync);
    }
    template <class M>
    static zo::Ref<M> initWithServicePhone(SyncConduitManagerDelegateProtocol* service, TQPhone* phone,
                                           tressel::HarloClient* client, const zo::ZoDictionary* settings,
                                           const zo::ZoArray* entitiesToSync) {
        auto m = zo::make<M>();
        m->_initWithServicePhone(service, phone, client, settings, entitiesToSync);
        return m;
    }
    // Builds the device manager and the data-class managers. A phone that
    // declares no data class, or whose managers or parsers cannot be made,
    // leaves the failure kept: synchronizeDevice then ends at once with it.
    void setTransport(SyncTransport* transport);
    // Kept, not owned; none sends no entries.
    void setHistoryLogger(QLOSyncHistoryLogger* logger) { _historyLogger = logger; }
    QLOSyncHistoryLogger* historyLogger() const { return _historyLogger; }
    void setSyncSettings(zo::ZoMutableDictionary* settings);
    void setCurrentSession(tressel::HarloSession* session);
    // The whole sync, on the calling thread. Nothing is thrown to the host.
    void synchronizeDevice();

    // ---- Class-wide ----
    static zo::ZoBundle* bundle();
    static SyncConduitManager* managerForCurrentThread();
    static SyncConduitManager* defaultManager();
    // The running manager of that client, or none; safe from any thread.
    static zo::Ref<SyncConduitManager> managerForClientIdentifier(const zo::ZoString* clientIdentifier);

    // ---- Host entry points ----
    void resetDevice(zo::ZoObject* unused);
    void _setSyncClient(tressel::HarloClient* client);
    void setIsInGaldera(bool flag) { _isInGaldera = flag; }
    bool isInGaldera() const { return _isInGaldera; }
    void setEntitiesToSync(const zo::ZoArray* entities);
    zo::ZoArray* entitiesToSync() const { return _entitiesToSync; }
    zo::ZoMutableDictionary* syncSettings() const { return _syncSettings; }
    zo::ZoMutableDictionary* originalSyncSettings() const;
    void setInCancel(bool flag) { _inCancel = flag; }
    bool inCancel() const { return _inCancel; }
    void setAclExtraInfo(const zo::ZoString* text);
    zo::ZoString* aclExtraInfo() const { return _aclExtraInfo; }
    bool _migrationShouldBeCompatibility21();
    void setActivity(zo::ZoObject* activity);
    zo::ZoObject* mainActivity() const { return _mainActivity; }
    virtual void setupActivity() {}
    virtual void createSubActivitiesForDataClasses(const zo::ZoArray*) {}
    zo::ZoObject* activityForPhase(const zo::ZoString*, zo::ZoObject*) const { return nullptr; }
    void setForceReset(bool flag) { _forceReset = flag; }
    std::int32_t syncState() const { return _syncState; }
    // The failure setTransport kept, if any.
    zo::ZoError* setupError() const { return _setupError; }

    // ---- For the other parts of the conduit ----
    SyncConduitManagerDelegateProtocol* syncService() const;
    SyncTransport* syncTransport() const;
    QLOSyncDeviceManager* deviceManager() const;
    tressel::HarloClient* syncClient() const;
    TQPhone* phone() const { return _phone; }
    tressel::HarloSession* currentSession() const;
    zo::ZoObject* localCopyStore() const;
    // The host's store of calendar records, when it supplied one.
    zo::ZoObject* localCopyStoreIfAny() const { return _copyStore; }
    void setLocalCopyStore(zo::ZoObject* store) { _copyStore = store; }
    // The calendar list of a sync that includes the Calendar entity.
    shaping::QLOSyncCalendarList* calendarsList() const;
    void _loadCalendarList();
    zo::Ref<zo::ZoArray> allClassManager() const;
    DataClassManager* managerForDeviceDataClass(const zo::ZoString* deviceDataClass) const;
    tressel::HarloRecordSnapshot* recordSnapShot();
    // The same, for other threads: held by the caller, so the sync may
    // replace it meanwhile; none when there is no session.
    zo::Ref<tressel::HarloRecordSnapshot> sharedRecordSnapShot();
    // The session's changes of the entities, after the changes postponed
    // earlier in this manager's life.
    zo::Ref<QLOSyncChangeEnumerator> qloChangeEnumeratorForEntitityNames(const zo::ZoArray* entityNames);
    QLOSyncSkippedChangesBag* skippedChanges() const { return _skippedChanges; }
    zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString* entityName);
    // Properties, the snapshot and the global identifiers are read by
    // record filters on the framework's threads: each read and write holds
    // _sharedStateLock, and readers get held references.
    zo::Ref<zo::ZoObject> propertyForKey(const zo::ZoString* key) const;
    void setProperty(zo::ZoObject* value, const zo::ZoString* key);
    void markDirtyForNextSync();
    zo::Ref<zo::ZoArray> globalIDForClientIDList(const zo::ZoArray* identifiers);
    zo::Ref<zo::ZoString> globalIDForClientID(const zo::ZoString* identifier);

    // ---- Progress, status and timing ----
    // What pings and timers read as the current date; tests set their own.
    // Set before the sync; none gives back the system's.
    using Clock = std::function<zo::Ref<zo::ZoDate>()>;
    void setClock(Clock clock) { _clock = std::move(clock); }
    zo::Ref<zo::ZoDate> now() const { return _clock ? _clock() : zo::ZoDate::date(); }
    void notifyWithDictionary(zo::ZoDictionary* dictionary);
    void notifyUIDataClassProgressProgressTypeDoingResetDataClasses(const zo::ZoString* phase,
                                                                    const zo::ZoString* dataClass, float progress,
                                                                    const zo::ZoString* progressType, bool doingReset,
                                                                    const zo::ZoArray* dataClasses);
    void notifyUIDataClassPercentDoingResetDataClasses(const zo::ZoString* phase, const zo::ZoString* dataClass,
                                                       float percent, bool doingReset, const zo::ZoArray* dataClasses);
    void notifyUIDataClassPercentDoingReset(const zo::ZoString* phase, const zo::ZoString* dataClass, float percent,
                                            bool doingReset);
    void notifyUIDataClassPercent(const zo::ZoString* phase, const zo::ZoString* dataClass, float percent);
    void notifyUIPercentDataClasses(const zo::ZoString* phase, float percent, const zo::ZoArray* dataClasses);
    void notifyUIPercent(const zo::ZoString* phase, float percent);
    void notifyUI(const zo::ZoString* phase);
    void setActivityToPushingToPhonePhase();
    void pingTressel();
    void setHarloStatus(const zo::ZoString* status);
    void phoneAcceptedAdditions(std::int32_t acceptedAdditions, std::int32_t sentAdditions,
                                std::int32_t acceptedModifications, std::int32_t sentModifications,
                                std::int32_t acceptedDeletions, std::int32_t sentDeletions,
                                const zo::ZoString* standardDataClass);
    zo::ZoDictionary* statusReport() const;
    // Kept as given; the end-of-sync text is made from them.
    void reportWarning(zo::ZoError* warning);
    void reportRefusal(const zo::ZoString* title, const zo::ZoString* type);
    void reportACLViolation(const zo::ZoString* title, const zo::ZoString* type);
    zo::ZoDictionary* warnings() const { return _warnings; }
    zo::ZoDictionary* refusals() const { return _refusals; }
    zo::ZoDictionary* ACLViolations() const { return _aclViolation; }
    // The titles as one text: all of them up to five, else the first five
    // and how many more; *tooBig tells whether it was cut.
    zo::Ref<zo::ZoString> _displayListOfTitles(const zo::ZoArray* titles, bool* tooBig = nullptr) const;
    // What the user is told after the sync: the warnings, then a line per
    // type of refused records, then a line per type of forbidden changes.
    // None when nothing was reported.
    zo::Ref<zo::ZoString> localizedWarnings() const;
    void _ping();
    double _pong();
    void _pongForReading() { _readTime += _pong(); }
    void _pongForWriting() { _writeTime += _pong(); }
    void _addResetTime(double seconds) { _resetTime += seconds; }
    void _addNumRecordRead(std::int32_t count) { numRecordRead += count; }
    void _addNumRecordWritten(std::int32_t count) { numRecordWritten += count; }

    // ---- The road ----
    void runWithError(zo::Ref<zo::ZoError>* error);
    void runWithErrorAndNegociator(zo::Ref<zo::ZoError>* error, zo::Ref<QLOSyncNegociator>* negociator);
    zo::Ref<zo::ZoArray> startSessionWithError(zo::Ref<zo::ZoError>* error, QLOSyncNegociator* negociator);
    zo::Ref<zo::ZoArray> _setupPipeline(const zo::ZoArray* deviceDataClasses);
    void performPreNegociationOnDataClasses(const zo::ZoArray* pipeline, QLOSyncNegociator* negociator);
    void negaciateSyncModeOnDataClasses(const zo::ZoArray* dataClasses, QLOSyncNegociator* negociator,
                                        zo::Ref<zo::ZoError>* error);
    void processChangesFromDeviceWithError(zo::Ref<zo::ZoError>* error);
    void processChangesFromEngineWithError(zo::Ref<zo::ZoError>* error);
    void cleanWithError(zo::Ref<zo::ZoError>* error);
    zo::Ref<zo::ZoError> commitAcceptedChangesToTressel();
    void cancelSyncing();
    void forceSlow(bool flag) { _forceSlow = flag; }

    SyncConduitManager() = default;

protected:
    void _initWithServicePhone(SyncConduitManagerDelegateProtocol* service, TQPhone* phone,
                               tressel::HarloClient* client, const zo::ZoDictionary* settings,
                               const zo::ZoArray* entitiesToSync);
    // The device manager over the transport, with the parsers of the data
    // classes that have one.
    virtual zo::Ref<QLOSyncDeviceManager> deviceManagerWithTransport(SyncTransport* transport,
                                                                      zo::ZoDictionary* parsers);
    virtual zo::Ref<QLOSyncNegociator> negociatorWithHarloSession(tressel::HarloSession* session);

    void _attachToThread();
    void _detachFromThread();

private:
    static void logNoPhone();
    bool shouldResetDataClass(DataClassManager* manager);
    void setTransportParts();
    void endAtOnceWithSetupError();
    void giveBackSession();
    void replaceRecordSnapShot(tressel::HarloSession* session);

    bool _forceSlow = false;
    bool _forceReset = false;
    zo::Ref<tressel::HarloClient> _harloClient;
    zo::Ref<TQPhone> _phone;
    SyncTransport* _transport = nullptr;
    zo::Ref<tressel::HarloSession> _harloSession;
    zo::Ref<QLOSyncDeviceManager> _deviceManager;
    SyncConduitManagerDelegateProtocol* _syncService = nullptr;
    zo::Ref<zo::ZoMutableDictionary> _warnings;
    zo::Ref<zo::ZoMutableDictionary> _refusals;
    zo::Ref<zo::ZoMutableDictionary> _aclViolation;
    zo::Ref<zo::ZoString> _aclExtraInfo;
    zo::Ref<zo::ZoMutableDictionary> _properties;
    zo::Ref<tressel::HarloRecordSnapshot> _store;
    zo::Ref<zo::ZoMutableArray> _deviceDataClassToPushUp;    // a set, in the order added
    zo::Ref<zo::ZoMutableArray> _deviceDataClassToPushDown;  // a set, in the order added
    zo::Ref<zo::ZoDictionary> _deviceDataClassToManager;
    zo::Ref<zo::ZoMutableArray> _disabledDataclasses;
    std::int32_t _syncState = SyncStateIdle;
    zo::Ref<zo::ZoMutableArray> _lastDates;
    zo::Ref<zo::ZoDate> _lastPingDate;
    Clock _clock;
    double _totalSyncTime = 0, _resetTime = 0, _pushPhase = 0, _mingleTime = 0, _pullPhase = 0, _readTime = 0;
    std::int32_t numRecordRead = 0;
    double _writeTime = 0;
    std::int32_t numRecordWritten = 0;
    double _phoneConduitAssembler = 0;
    zo::Ref<zo::ZoObject> _mainActivity;
    zo::Ref<zo::ZoMutableDictionary> _statusReport;
    zo::Ref<zo::ZoMutableDictionary> _globalIDCache;
    zo::Ref<zo::ZoMutableDictionary> _syncSettings;
    zo::Ref<zo::ZoMutableDictionary> _originalSyncSettings;
    bool _syncSettingsReplaced = false;
    zo::Ref<zo::ZoObject> _copyStore;
    zo::Ref<zo::ZoObject> _calendarList;
    zo::Ref<zo::ZoArray> _entitiesToSync;
    bool _pushingToPhone = false;
    bool _inCancel = false;
    QLOSyncHistoryLogger* _historyLogger = nullptr;
    bool _isInGaldera = false;
    zo::Ref<zo::ZoError> _setupError;
    bool _storesFailed = false;
    zo::Ref<QLOSyncSkippedChangesBag> _skippedChanges = QLOSyncSkippedChangesBag::init();
    // Guards _properties, _store, _globalIDCache and _harloSession.
    mutable std::mutex _sharedStateLock;
};

}  // namespace engine
