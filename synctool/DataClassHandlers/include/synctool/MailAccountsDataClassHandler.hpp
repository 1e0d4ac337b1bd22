#pragma once
// The mail-accounts handler: the framework's accounts go to the device key by
// key under the device's names, some kinds reshaped for the device's own
// account types or refused; only the accounts chosen by identity pass the
// filter, and the device's deletions never delete accounts in the framework.

#include "synctool/DataClassHandler.hpp"

namespace synctool {

extern const zo::ZoConstantString MailAccountEntityName;  // "com.ostrel.mail.Account"

class MailAccountsDataClassHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(MailAccountsDataClassHandler)
public:
    MailAccountsDataClassHandler() = default;
    Ref<ZoArray> entityNamesToSync() override;
    Ref<ZoArray> entityNamesInOrderToPull() override;
    Ref<ZoSet> entityNamesOfRecordsToMutate() override;
    bool refreshIfSlowSync() override { return true; }
    bool noteTargetDeletedRecordWithIdentifier(const ZoString* recordIdentifier) override;
    Ref<ZoString> noteDeletedRecordFromTressel(const ZoString* recordIdentifier) override;
    void setFilteringCriteria(ZoObject* criteria) override;
    bool shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                       const ZoString* recordIdentifier, bool* sendNow) override;

    zo::ZoSet* mailAccountIdentityStrings() const { return mailAccountIdentityStrings_; }

private:
    Ref<ZoSet> mailAccountIdentityStrings_;
};

}  // namespace synctool
