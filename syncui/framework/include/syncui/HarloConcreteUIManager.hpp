#pragma once
// The UI manager itself: the framework's manager for the UI host, serving
// the server's messages on the object connection of the thread that made it.
#include <mutex>

#include "syncui/ConflictsModel.hpp"
#include "syncui/HarloUIManager.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloRecordGraph.hpp"

namespace syncui {

class HarloConcreteUIManager : public tressel::HarloManager, public HarloUIManaging {
    ZO_DECLARE_CLASS(HarloConcreteUIManager)
public:
    HarloConcreteUIManager() = default;
    ~HarloConcreteUIManager() override;
    // Registers on this thread's default connection; none when the name is
    // held.
    static zo::Ref<HarloConcreteUIManager> create();

    zo::Ref<zo::ZoArray> runAirbagForChanges(zo::ZoArray* contexts) override;
    void noteNewConflictsGenerated() override;
    zo::Ref<zo::ZoDictionary> runResolvePushersDialog(zo::ZoDictionary* info) override;
    void runDatabaseRebuildNotice(zo::ZoString*, zo::ZoArray*, zo::ZoArray*, zo::ZoString*, zo::ZoString*) override;
    zo::ZoInteger runSyncAnchorMismatchDialog(zo::ZoArray*, zo::ZoString*) override;
    zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray*) override;
    zo::Ref<zo::ZoDictionary> runFirstSyncDialog(zo::ZoArray*, bool) override;
    void runAccountExpiredDialog() override;
    void runLoginFailureDialog() override;
    bool runInconsistentDataDialogForDataclasses(zo::ZoArray*) override;
    // Rows 11, 12 and 17 have no method: these only satisfy the interface
    // and are not in the class's message table.
    void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray*, zo::ZoString*) override {}
    void runInternalInconsistentDataDialogForDataclasses(zo::ZoArray*, zo::ZoArray*, zo::ZoString*) override {}
    void runLockFailureDialogForDataclasses(zo::ZoArray*, zo::ZoString*) override;
    bool runUnregisteredClientDialog() override;
    void runInvalidClientVersionDialog() override;
    void runQuotaExceededDialog() override;
    void runNetworkErrorDialog() override {}
    void runAirbagForFirstTimeSyncers(zo::ZoArray*, zo::ZoSet*) override;
    void runSyncStatusDialog(zo::ZoDictionary*) override;

    void registerDCACallback(HarloDCACallback dca, HarloConflictsCallback conflicts) override;
    zo::Ref<zo::ZoArray> dcaChangeInformationForIdentifiers(zo::ZoArray* identifiers) override;
    zo::Ref<zo::ZoDictionary> conflictInformation() override;
    zo::Ref<zo::ZoArray> conflictInformationForIdentifiers(zo::ZoArray* identifiers) override;
    void setConflictWinners(zo::ZoArray* winners, zo::ZoArray* identifiers) override;
    // The facade declares it; the UI manager has no such method.
    void setConflictWinner(zo::ZoString*, zo::ZoString*) override;
    void syncConflictSelections() override;

    // Rendering, also used for conflicts.
    zo::Ref<zo::ZoDictionary> dictionaryForRecordNode(tressel::HarloRecordGraphNode* node, zo::ZoSet* comparisonNodes);
    zo::Ref<zo::ZoDictionary> dictionaryForQVRWithTruthNode(tressel::HarloRecordGraphNode* truth,
                                                            tressel::HarloRecordGraphNode* client);
    void setupTruthNode(tressel::HarloRecordGraphNode* truth, tressel::HarloRecordGraphNode* client);
    void addChildrenToTruthNode(tressel::HarloRecordGraphNode* truth, tressel::HarloRecordGraphNode* client);

    // The distributed notification's handler, and the reload before reading.
    void conflictsHaveChanged();
    void loadConflictInformationIfNeeded();
    // How many times the conflicts model was reloaded for the host.
    int reloadCount() const { return reloads_; }

private:
    HarloDCACallback dcaCallback_ = nullptr;
    HarloConflictsCallback conflictsCallback_ = nullptr;
    ConflictsModel* conflictsModel_ = nullptr;
    bool reloadFlag_ = false;
    std::mutex conflictsLock_;
    zo::Ref<tressel::HarloRecordView> truthView_;
    zo::Ref<tressel::HarloRecordView> clientView_;
    zo::Ref<zo::ZoDictionary> truthParentToChildren_;
    zo::Ref<zo::ZoDictionary> clientParentToChildren_;
    zo::Ref<zo::ZoDictionary> childEntityNames_;
    zo::Ref<zo::ZoArray> clientsToSync_;
    int reloads_ = 0;
    bool observing_ = false;
};

// One changed record for the host to show; nothing in the library uses it.
class AirbagDetailModel : public zo::ZoObject {
    ZO_DECLARE_CLASS(AirbagDetailModel)
public:
    AirbagDetailModel() = default;
    static zo::Ref<AirbagDetailModel> initWithTruthRecordNode(tressel::HarloRecordGraphNode* truth,
                                                              tressel::HarloRecordGraphNode* client);
    tressel::HarloRecordGraphNode* truthRecordNode() const { return truth_; }
    tressel::HarloRecordGraphNode* clientRecordNode() const { return client_; }
    zo::Ref<zo::ZoAttributedString> displayStringForTruth();
    zo::Ref<zo::ZoAttributedString> displayStringForClient();
    zo::Ref<zo::ZoString> identityString();

private:
    zo::Ref<tressel::HarloRecordGraphNode> truth_;
    zo::Ref<tressel::HarloRecordGraphNode> client_;
    zo::Ref<zo::ZoAttributedString> clientString_;
    zo::Ref<zo::ZoAttributedString> truthString_;
    zo::Ref<zo::ZoString> identity_;
    bool clientDone_ = false;
    bool truthDone_ = false;
    bool identityDone_ = false;
};

}  // namespace syncui
