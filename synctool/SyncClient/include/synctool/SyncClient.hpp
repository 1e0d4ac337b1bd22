/*
 * Declares an abstract sync client and the concrete client that does the work. The concrete one is
 * also the talker's delegate, so device events arrive as calls on the same object that holds the
 * framework session and the run's progress. The run's steps take few arguments and share the
 * private fields instead, which makes the order of calls matter. Some fields belong to the whole
 * run and others to the data class in hand, and the latter must not carry over to the next one.
 */
#pragma once
// The engine of the handset sync tool: one framework session per data
// class, negotiated with the device and driven through the wire talker,
// each step reported as a progress notification. Everything runs on the
// thread that runs the session (the main thread): the device's events and
// the framework's callbacks arrive through its run loop, so nothing is
// locked.

#include "synctool/DataClassHandler.hpp"
#include "synctool/SyncNotifications.hpp"
#include "synctool/SyncWireTalker.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNotificationCenter.hpp"

namespace synctool {

// Has no fields, just the operations a caller needs and static helpers that work from a target
// identifier without an instance. Callers hold this type and get an object from
// createSyncClientWithSyncWireTalker, so changes to the concrete class stay hidden from them.
class SyncClient : public zo::ZoObject {
    ZO_DECLARE_CLASS(SyncClient)
public:
    SyncClient() = default;

    virtual void runSyncSessionWithTargetIdentifier(const ZoString* target, bool handleAppEvents,
                                                    const ZoString* displayName) = 0;
    virtual void cancelSync() = 0;
    // Takes a code so that the cancel can carry its cause; cancelSync is the form without one.
    virtual void cancelSyncWithErrorCode(ZoInteger code) = 0;
    virtual void waitForConnectionsFromClientWithTargetIdentifier(const ZoString* target, const ZoDictionary* info) = 0;
    virtual void stopWaitingForConnections() = 0;
    virtual bool succeeded() const = 0;
    virtual bool cancelled() const = 0;
    virtual SyncWireTalker* talker() const = 0;
    virtual ZoArray* dataClassNames() const = 0;
    virtual void setClearDataClasses(bool clear) = 0;
    virtual void setDataClassNames(const ZoArray* names) = 0;
    virtual void setSupportedDataClassNamesForDevice(const ZoSet* names) = 0;

    static Ref<SyncClient> createSyncClientWithSyncWireTalker(SyncWireTalker* talker, const ZoArray* dataClassNames,
                                                              bool suppressNotifications, bool clearDataClasses);
    // Posts with the target's framework client; callers check quiet.
    static void postNotificationForTargetId(const ZoString* target, const ZoString* dataClassName,
                                            const ZoString* notificationName, const ZoString* message,
                                            ZoInteger errorCode);
    static Ref<ZoString> clientIdForTarget(const ZoString* target);
    static Ref<tressel::HarloClient> getSyncClient(const ZoString* target);
    static void removeSyncClientForIdentifier(const ZoString* target);
};

// SyncWireTalkerDelegate is a second base, so a pointer to it may have another address than the
// object itself. Convert between the two by type and never through an untyped pointer.
class ConcreteSyncClient : public SyncClient, public SyncWireTalkerDelegate {
    ZO_DECLARE_CLASS(ConcreteSyncClient)
public:
    ConcreteSyncClient() = default;
    ~ConcreteSyncClient() override;
    // Second step of construction: the constructor alone leaves the client without a talker or
    // data classes.
    void initWithSyncWireTalker(SyncWireTalker* talker, const ZoArray* dataClassNames, bool suppressNotifications,
                                bool clearDataClasses);

    void runSyncSessionWithTargetIdentifier(const ZoString* target, bool handleAppEvents,
                                            const ZoString* displayName) override;
    void cancelSync() override;
    void cancelSyncWithErrorCode(ZoInteger code) override;
    void waitForConnectionsFromClientWithTargetIdentifier(const ZoString* target, const ZoDictionary* info) override;
    void stopWaitingForConnections() override;
    // Means "no failure recorded". It is therefore true on a client that has not run yet, and has
    // to be read together with cancelled(), which is a separate flag.
    bool succeeded() const override { return !_failed; }
    bool cancelled() const override { return _cancelled; }
    // Returns a bare pointer to an object held by this client, as dataClassNames and getTarget do.
    // A caller that needs it after the client is gone, or after the field is set anew, must hold
    // its own reference.
    SyncWireTalker* talker() const override { return _talker; }
    ZoArray* dataClassNames() const override { return _dataClassNames; }
    // Just stores the flag; nothing is started or cleared by this call.
    void setClearDataClasses(bool clear) override { _clear = clear; }
    void setDataClassNames(const ZoArray* names) override;
    void setSupportedDataClassNamesForDevice(const ZoSet* names) override;
    ZoString* getTarget() const { return _targetIdentifier; }
    void _setTarget(const ZoString* target);

    void handleSyncCancelNotification(zo::ZoNotification* notification);
    void deviceDetached(const ZoString* identifier);

    // SyncWireTalkerDelegate
    void incomingConnectionFromDevice() override;
    void connectedToDevice() override;
    void failedToConnectToDevice(ZoString* reason) override;
    void failedToAcceptFromDevice(ZoString* reason) override;
    void deviceReady() override;
    void deviceWillSyncDataClass(ZoString* dataClass, ZoString* lastComputerAnchor, ZoString* nextDeviceAnchor,
                                 ZoString* syncType, ZoNumber* version, ZoDictionary* info) override;
    void deviceRefusedToSyncDataClass(ZoString* dataClass, ZoString* reason) override;
    void deviceWillClearAllRecordsForDataClass(ZoString* dataClass) override;
    // Changes may come in several parts. While moreComing is true, further calls for the same data
    // class are to be expected, so one call must not be taken for the full set.
    void processChangesFromDevice(ZoDictionary* changes, ZoString* dataClass, bool moreComing,
                                  ZoDictionary* info) override;
    void deviceReadyToReceiveChanges(ZoString* dataClass) override;
    void remapRecordIdentifiers(ZoDictionary* mapping, ZoString* dataClass) override;
    void deviceFinishedSessionForDataClass(ZoString* dataClass) override;
    void deviceCancelledSessionForDataClass(ZoString* dataClass, ZoString* reason) override;
    void deviceDisconnected(ZoString* reason) override;
    void lostConnectionToDevice() override;
    void processMessage(ZoDictionary* message) override;
    void pingFromDevice(ZoString* reason) override;
    void deviceSentMalformedMessage(ZoString* messageName, ZoString* dataClass, ZoString* problem) override;

    // Framework callbacks (also sendable by name).
    void _syncClientCanBeginSession(tressel::HarloClient* client, tressel::HarloSession* session);
    // The session comes as an argument besides being held in _session, so an answer for a session
    // already given up can be told from one for the current session.
    void _changesArePreparedToBePulledForClient(tressel::HarloClient* client, tressel::HarloSession* session);

private:
    void _runSyncSession();
    void _waitForConnection();
    // These three steps take no data class, so which one comes next depends on the fields, above
    // all _dataClassIndex and _dataClassNames. Those have to be right before the call.
    void _syncNextDataClassOrExit();
    void _reallySyncNextDataClassOrExit();
    void _clearNextDataClassOrExit();
    void _setupClientForTargetIdentifier(const ZoString* target);
    void _setupFiltersAndSessionForDataClassHandler();
    int _determineSyncTypeForEntityNames(const ZoArray* entityNames, const ZoString* deviceType,
                                         const ZoSet* entityNamesToIgnoreForPullTruth);
    void _cancelSyncing(const ZoString* reason, ZoInteger code);
    // Takes the same arguments as _cancelSyncing but is meant to go on with the next data class,
    // so picking the wrong one of the two changes how much of the run is lost.
    void _cancelAndContinueToNextDataClassWithReason(const ZoString* reason, ZoInteger code);
    void _finishSyncing();
    void _cleanupSession();
    void _disconnect(const ZoString* reason);
    void _dropAttempt();
    void _releaseHandler();
    // Hands a failure back as a value instead of raising it. A caller that ignores the result
    // loses the failure without a trace.
    Ref<zo::ZoException> _processChangesFromDevice(ZoDictionary* changes, ZoString* dataClass);
    void _sendChangesToDevice(const ZoString* dataClass);
    bool _moreChangesComing() const;
    void _saveAnchorForDataClassName(const ZoString* name, const ZoString* anchor, const ZoString* key);
    Ref<ZoNumber> _clientInfoVersionForDataClass(const ZoString* name);
    void _setClientInfoVersion(ZoNumber* version, const ZoString* name);
    void _updateDataClassFilterWithCriteria(ZoObject* criteria);
    // Without a code the notification carries 0, so a call that reports an error has to pass its
    // code explicitly.
    void _postNotification(const ZoString* name, const ZoString* object, ZoInteger code = 0);
    ZoString* currentDataClassName() const;
    // Handler of the current data class (or of the clearing run's).
    bool dataClassInProgress() const;

    // Has meaning just as a position in _dataClassNames. Replacing that array in the middle of a
    // run would make the same index point to another data class.
    zo::ZoUInteger _dataClassIndex = 0;
    Ref<ZoArray> _dataClassNames;
    Ref<ZoSet> _supportedDataClassNamesForDevice;
    Ref<DataClassHandler> _dataClassHandler;
    Ref<ZoString> _syncSessionUUID;
    // The run's state is spread over separate flags rather than one value, so nothing in the types
    // rules out a contradictory mix. Code that changes one has to consider the others.
    bool _quiet = false;
    bool _clear = false;
    bool _running = false;
    bool _failed = false;
    bool _waiting = false;
    bool _handleAppEvents = false;
    bool _syncClientStateWaitingForSession = false;
    bool _cancelled = false;
    Ref<SyncWireTalker> _talker;
    Ref<tressel::HarloClient> _client;
    Ref<ZoString> _targetIdentifier;
    Ref<tressel::HarloSession> _session;
    bool _pulling = false;
    int _syncType = 0;
    Ref<ZoArray> _entityNameArrayOfEntityNamesToPull;
    // Position in the array above; the two have to be reset together, or a new list would be
    // started in the middle.
    zo::ZoUInteger _entityNameEnumeratorIndex = 0;
    Ref<ZoArray> _pullingEntityNames;
    bool _pendingChanges = false;
    Ref<tressel::HarloChangeEnumerator> _pullEnumerator;
    // Each side has a last and a next anchor. In anchor-based syncing a next anchor may replace
    // the last one just when the session has ended well; saved earlier, it would mark changes as
    // exchanged that never arrived, and a later fast sync would miss them.
    Ref<ZoString> _nextDeviceAnchor;
    Ref<ZoString> _nextComputerAnchor;
    Ref<ZoString> _lastDeviceAnchor;
    Ref<ZoString> _lastComputerAnchor;
    Ref<ZoDictionary> _info;
    wendrel::WRDeviceListenerRef _deviceListener = nullptr;
    Ref<ZoString> _displayName;
    // Cancels are per data class: this one's is set once it was cancelled.
    bool _dataClassCancelled = false;
    // Session requests given up while pending; their late answers are cancelled.
    int _abandonedSessionRequests = 0;
    bool _observing = false;
};

}  // namespace synctool
