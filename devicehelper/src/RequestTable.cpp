// The helper's request table. Rows whose handlers are not written yet answer
// the empty dictionary.
#include "devicehelper/Helper.hpp"
#include "parvex/QVRNames.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;

namespace {

Ref<ZoDictionary> notYet(const RequestArguments&) { return nullptr; }

using A = ArgType;

}  // namespace

const RequestTable& HelperRequestTable() {
    static const RequestTable table = [] {
        const auto S = A::String, B = A::Boolean, N = A::Number, R = A::Array, D = A::Dictionary;
        RequestTable t;
        auto row = [&t](const ZoConstantString& name, RequestHandler h, std::vector<ArgType> args) {
            t.emplace(name.utf8(), RequestEntry{h, std::move(args)});
        };
        row(QVRIsSyncEnabledRequest, notYet, {});
        row(QVREnableSyncRequest, notYet, {B});
        row(QVRGetSupportedDataClassNamesRequest, notYet, {});
        row(QVRGetLastSyncDateForDataClassRequest, notYet, {S, S});
        row(QVRGetApplicationProviderInfo, notYet, {});
        row(QVRSetDesignatedProviderForDataClassName, notYet, {S, S});
        row(QVRRefreshCollectionsForDataClassName, notYet, {S});
        row(QVRGetQXSUsername, notYet, {});
        row(QVRSetDefaultOutlookCalendarMapping, notYet, {S});
        row(QVRGetDefaultOutlookCalendarMapping, notYet, {});
        row(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest, notYet, {S, S, S});
        row(QVRUnregisterTargetRequest, notYet, {S});
        row(QVRGetClientIdentifierAndDisplayNameForTargetRequest, notYet, {S});
        row(QVRGetDataClassInfoForTargetRequest, notYet, {S});
        row(QVRSetDataClassInfoForTargetRequest, notYet, {S, R});
        row(QVRSetRefreshForAllDataClassesForTargetRequest, notYet, {S});
        row(QVRGetCalendarDayLimitRequest, notYet, {S});
        row(QVRSetCalendarDayLimitRequest, notYet, {S, N});
        row(QVRGetNewRecordCalendarNameRequest, notYet, {S});
        row(QVRSetNewRecordCalendarNameRequest, notYet, {S, S});
        row(QVRGetNewRecordGroupNameRequest, notYet, {S});
        row(QVRSetNewRecordGroupNameRequest, notYet, {S, S});
        row(QVRGetCollectionsForDataClassNameRequest, notYet, {S, S});
        row(QVRSetFilteredCollectionNamesForDataClassNameRequest, notYet, {S, S, R});
        row(QVRBeginSyncRequest, _sync, {S, S, S, R, B, B});
        row(QVRResetSyncDataRequest, notYet, {});
        row(QVRGetDataChangeAlertConfigInfoRequest, notYet, {});
        row(QVRSetDataChangeAlertConfigInfoRequest, notYet, {B, N});
        row(QVRCancelSyncRequest, _cancelSync, {S});
        row(QVRCancelBackupRestoreRequest, _cancelBackupRestore, {S});
        row(QVRCancelCrashCopyRequest, _cancelCrashCopy, {S});
        row(QVRSetUpNotificationPipeRequest, _setUpNotificationPipe, {S});
        row(QVRGetSourcesForRestoreRequest, _getSourcesForRestore, {S});
        row(QVRGetCompatibleSourcesForRestoreRequest, _getCompatibleSourcesForRestore, {S, D});
        row(QVRGetBackupApplications, _copyApplicationsInBackup, {S, S});
        row(QVRGetBackupInfo, _getBackupInfo, {S});
        row(QVBArchiveBackupRequest, _archiveBackup, {S});
        return t;
    }();
    return table;
}

}  // namespace devicehelper
