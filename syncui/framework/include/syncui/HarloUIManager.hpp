#pragma once
// The UI manager as its host sees it. The host loads TresselUI, takes the
// one UI manager from HarloUIManager::sharedUIManager() and calls it through
// HarloUIManaging; the sync framework's server reaches the same object over
// the object connection ("com.ostrel.tressel.uihandler"), through
// HarloServerUIHandling only.
//
// This header needs only zo: a host links no other part of the library.
#include "zo/ZoArray.hpp"
#include "zo/ZoConnection.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace syncui {

// Posted by nobody in the library; for the host's own use.
extern const zo::ZoConstantString HarloDCAShowingNotification;
extern const zo::ZoConstantString HarloDCAClearedNotification;

// The name the server looks the UI manager up by.
extern const zo::ZoConstantString kHarloUIHandlerConnectionName;

// The host's callbacks: the data-change alert (true lets the changes go
// ahead) and new conflicts.
using HarloDCACallback = bool (*)(zo::ZoDictionary* alert);
using HarloConflictsCallback = void (*)();

// The protocol the server may send, in declaration order (it adopts the
// base object protocol).
zo::ZoProtocol* HarloServerUIHandling();

// Everything the facade declares: the server's messages and the host's calls.
class HarloUIManaging {
public:
    virtual ~HarloUIManaging() = default;
    // The server's (HarloServerUIHandling, and two it never sends).
    virtual zo::Ref<zo::ZoArray> runAirbagForChanges(zo::ZoArray* contexts) = 0;
    virtual void noteNewConflictsGenerated() = 0;
    virtual zo::Ref<zo::ZoDictionary> runResolvePushersDialog(zo::ZoDictionary* info) = 0;
    virtual void runDatabaseRebuildNotice(zo::ZoString* reason, zo::ZoArray* entityNames, zo::ZoArray* clientIds,
                                          zo::ZoString* exceptionName, zo::ZoString* exceptionReason) = 0;
    virtual zo::ZoInteger runSyncAnchorMismatchDialog(zo::ZoArray* entityNames, zo::ZoString* clientId) = 0;
    virtual zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray* clients) = 0;
    virtual zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray* clients, bool hasBeenReset) = 0;
    virtual void runAccountExpiredDialog() = 0;
    virtual void runLoginFailureDialog() = 0;
    virtual bool runInconsistentDataDialogForDataclasses(zo::ZoArray* dataClasses) = 0;
    virtual void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray* dataClasses, zo::ZoString* version) = 0;
    virtual void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray* dataClasses, zo::ZoArray* invalidClients,
                                                                 zo::ZoString* osVersion) = 0;
    virtual void runLockFailureDialogForDataclasses(zo::ZoArray* dataClasses, zo::ZoString* owner) = 0;
    virtual bool runUnregisteredClientDialog() = 0;
    virtual void runInvalidClientVersionDialog() = 0;
    virtual void runQuotaExceededDialog() = 0;
    virtual void runNetworkErrorDialog() = 0;
    virtual void runAirbagForFirstTimeSyncers(zo::ZoArray* clients, zo::ZoSet* entityNames) = 0;
    virtual void runSyncStatusDialog(zo::ZoDictionary* status) = 0;
    // The host's.
    virtual void registerDCACallback(HarloDCACallback dca, HarloConflictsCallback conflicts) = 0;
    virtual zo::Ref<zo::ZoArray> dcaChangeInformationForIdentifiers(zo::ZoArray* identifiers) = 0;
    virtual zo::Ref<zo::ZoDictionary> conflictInformation() = 0;
    virtual zo::Ref<zo::ZoArray> conflictInformationForIdentifiers(zo::ZoArray* identifiers) = 0;
    virtual void setConflictWinners(zo::ZoArray* winners, zo::ZoArray* identifiers) = 0;
    virtual void setConflictWinner(zo::ZoString* winner, zo::ZoString* identifier) = 0;
    virtual void syncConflictSelections() = 0;
};

// The facade: only declares. Each method reports that it must not be called
// and answers nil, 0 or nothing.
class HarloUIManager : public zo::ZoObject, public HarloUIManaging {
    ZO_DECLARE_CLASS(HarloUIManager)
public:
    HarloUIManager() = default;
    // The process's UI manager, made on first use; none (reported) when the
    // connection name could not be registered.
    static HarloUIManaging* sharedUIManager();

    zo::Ref<zo::ZoArray> runAirbagForChanges(zo::ZoArray*) override;
    void noteNewConflictsGenerated() override;
    zo::Ref<zo::ZoDictionary> runResolvePushersDialog(zo::ZoDictionary*) override;
    void runDatabaseRebuildNotice(zo::ZoString*, zo::ZoArray*, zo::ZoArray*, zo::ZoString*, zo::ZoString*) override;
    zo::ZoInteger runSyncAnchorMismatchDialog(zo::ZoArray*, zo::ZoString*) override;
    zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray*) override;
    zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray*, bool) override;
    void runAccountExpiredDialog() override;
    void runLoginFailureDialog() override;
    bool runInconsistentDataDialogForDataclasses(zo::ZoArray*) override;
    void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray*, zo::ZoString*) override;
    void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray*, zo::ZoArray*, zo::ZoString*) override;
    void runLockFailureDialogForDataclasses(zo::ZoArray*, zo::ZoString*) override;
    bool runUnregisteredClientDialog() override;
    void runInvalidClientVersionDialog() override;
    void runQuotaExceededDialog() override;
    void runNetworkErrorDialog() override;
    void runAirbagForFirstTimeSyncers(zo::ZoArray*, zo::ZoSet*) override;
    void runSyncStatusDialog(zo::ZoDictionary*) override;
    void registerDCACallback(HarloDCACallback, HarloConflictsCallback) override;
    zo::Ref<zo::ZoArray> dcaChangeInformationForIdentifiers(zo::ZoArray*) override;
    zo::Ref<zo::ZoDictionary> conflictInformation() override;
    zo::Ref<zo::ZoArray> conflictInformationForIdentifiers(zo::ZoArray*) override;
    void setConflictWinners(zo::ZoArray*, zo::ZoArray*) override;
    void setConflictWinner(zo::ZoString*, zo::ZoString*) override;
    void syncConflictSelections() override;
};

// What a host looks up in the loaded library: HarloUIManager::sharedUIManager.
inline constexpr const char* kSharedUIManagerSymbol = "_ZN6syncui14HarloUIManager15sharedUIManagerEv";

}  // namespace syncui
