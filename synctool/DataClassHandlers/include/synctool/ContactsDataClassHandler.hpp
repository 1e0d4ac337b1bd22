#pragma once
// The contacts handler: only contacts of the chosen groups reach the device
// (and those the device made outside every group), such contacts are filed
// into the new-record group, URLs and some IM services are converted,
// unchanged pictures are not sent again, and pulled contacts are cut into
// batches by the size of their pictures.

#include <cstdint>

#include "synctool/DataClassHandler.hpp"

namespace synctool {

extern const zo::ZoConstantString SDImageUnchangedMarker;

class ContactsDataClassHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(ContactsDataClassHandler)
public:
    ContactsDataClassHandler() = default;
    // Picture bytes a batch may carry before it is cut.
    static constexpr std::int64_t kImageBatchLimit = 4000000;

    void initWithDataClassName(const ZoString* dataClassName, tressel::HarloClient* client) override;
    Ref<ZoNumber> getVersion() override;
    bool canSyncWithVersion(const ZoNumber* version) override;
    Ref<ZoArray> entityNamesToSync() override;
    Ref<ZoArray> entityNamesInOrderToPull() override;
    Ref<ZoSet> entityNamesOfRecordsToMutate() override;
    bool refreshIfSlowSync() override { return false; }

    void setFilteringCriteria(ZoObject* criteria) override;
    void clientWillStartPushingRecords(int syncType) override;
    void noteTargetPushedRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;
    bool noteTargetDeletedRecordWithIdentifier(const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString* recordIdentifier) override;
    void clientFinishedPushingRecords() override;
    Ref<ZoObject> updateFilterCriteriaAfterPushing() override;
    Ref<ZoString> noteDeletedRecordFromTressel(const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                       const ZoString* recordIdentifier, bool* sendNow) override;
    void clientCommittedPulledRecords() override;
    bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;

    bool shouldApplyContact(ZoDictionary* record, const ZoString* recordIdentifier);
    bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier, const ZoArray* groupRecordIdentifiers);

    // What the session has shown so far (for the tests).
    bool batching() const { return batching_; }
    std::int64_t totalImageSizes() const { return totalImageSizes_; }
    zo::ZoSet* devicePushedContactsSet() const { return devicePushedContactsSet_; }
    zo::ZoSet* groupNames() const { return groupNames_; }

private:
    bool _acceptRecordWithIdentifier(const ZoString* recordIdentifier);
    bool _rejectRecordWithIdentifier(const ZoString* recordIdentifier);
    Ref<ZoDictionary> _createGroupRecordWithPushedContacts(ZoDictionary* group);

    Ref<zo::ZoMutableSet> groupNames_;
    Ref<zo::ZoMutableSet> groupMemberSet_;
    Ref<zo::ZoMutableSet> devicePushedContactsSet_;
    Ref<zo::ZoMutableDictionary> groupNamesMap_;
    Ref<zo::ZoMutableSet> acceptedRecords_;
    Ref<zo::ZoMutableSet> rejectedRecords_;
    Ref<ZoString> defaultGroupName_;
    Ref<ZoDictionary> defaultGroupRecord_;
    Ref<ZoString> defaultGroupRecordIdentifier_;
    Ref<ZoSet> subEntityEntityNameSet_;
    bool rebuildFilterCriteria_ = false;
    // 64 bits: with batching off it grows for the whole session.
    std::int64_t totalImageSizes_ = 0;
    bool batching_ = true;
};

}  // namespace synctool
