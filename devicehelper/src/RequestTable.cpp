// The helper's request table.
#include "devicehelper/Helper.hpp"
#include "devicehelper/SyncClients.hpp"
#include "parvex/QVRNames.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;

namespace {

using A = ArgType;

}  // namespace

// Built on the first call and kept for the life of the process, so the entry pointers
// LookUpRequest returns stay valid. Initialization of a local static is thread-safe since C++11.
const RequestTable& HelperRequestTable() {
    static const RequestTable table = [] {
        const auto S = A::String, B = A::Boolean, N = A::Number, R = A::Array, D = A::Dictionary;
        RequestTable t;
        // The types stand in signature order: the n-th one checks the value found under the
        // message's n-th key, and the handler reads it by that same position. A handler and its
        // row must change together.
        auto row = [&t](const ZoConstantString& name, RequestHandler h, std::vector<ArgType> args) {
            t.emplace(name.utf8(), RequestEntry{h, std::move(args)});
        };
        // With an empty list the keys the parent sends are ignored, but the signature array itself
        // must still be in the message, or _handleMessage refuses it.
        row(QVRIsSyncEnabledRequest, _getEnabled, {});
        row(QVREnableSyncRequest, _enableSync, {B});
        row(QVRGetSupportedDataClassNamesRequest, _getSupportedDataClassNames, {});
        row(QVRGetLastSyncDateForDataClassRequest, _getLastSyncDateForDataClassRequest, {S, S});
        row(QVRGetApplicationProviderInfo, _getAppProviderInfo, {});
        row(QVRSetDesignatedProviderForDataClassName, _setAppProviderForDataClassName, {S, S});
        row(QVRRefreshCollectionsForDataClassName, _refreshCollectionsForDataClassName, {S});
        row(QVRGetQXSUsername, _getQXSUsername, {});
        row(QVRSetDefaultOutlookCalendarMapping, _setDefaultOutlookCalendarMapping, {S});
        row(QVRGetDefaultOutlookCalendarMapping, _getDefaultOutlookCalendarMapping, {});
        // The third string may be null, as it is for parents that send two keys.
        row(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest, _registerClientWithTargetIdentifierAndDisplayName, {S, S, S});
        row(QVRUnregisterTargetRequest, _unregisterDevice, {S});
        row(QVRGetClientIdentifierAndDisplayNameForTargetRequest, _getClientIdentifierAndDisplayName, {S});
        row(QVRGetDataClassInfoForTargetRequest, _getDataClassInfoForTarget, {S});
        row(QVRSetDataClassInfoForTargetRequest, _setDataClassInfoForTarget, {S, R});
        row(QVRSetRefreshForAllDataClassesForTargetRequest, _setRefreshForAllDataClassesForTarget, {S});
        row(QVRGetCalendarDayLimitRequest, _getCalendarDayLimit, {S});
        // A boolean sent as the limit does not pass as a number and reaches the handler as null.
        row(QVRSetCalendarDayLimitRequest, _setCalendarDayLimit, {S, N});
        row(QVRGetNewRecordCalendarNameRequest, _getNewRecordCalendarName, {S});
        row(QVRSetNewRecordCalendarNameRequest, _setNewRecordCalendarName, {S, S});
        row(QVRGetNewRecordGroupNameRequest, _getNewRecordGroupName, {S});
        row(QVRSetNewRecordGroupNameRequest, _setNewRecordGroupName, {S, S});
        row(QVRGetCollectionsForDataClassNameRequest, _getCollectionsForDataClassName, {S, S});
        row(QVRSetFilteredCollectionNamesForDataClassNameRequest, _setFilteredCollectionNamesForDataClassName, {S, S, R});
        // Read by _sync as device, target, tool path, data classes, reset and clear. Six is also
        // kMaxArguments, so a seventh argument needs that limit raised too.
        row(QVRBeginSyncRequest, _sync, {S, S, S, R, B, B});
        row(QVRResetSyncDataRequest, _resetSyncData, {});
        row(QVRGetDataChangeAlertConfigInfoRequest, _getDCAConfigInformation, {});
        row(QVRSetDataChangeAlertConfigInfoRequest, _setDCAConfigInformation, {B, N});
        row(QVRCancelSyncRequest, _cancelSync, {S});
        row(QVRCancelBackupRestoreRequest, _cancelBackupRestore, {S});
        row(QVRCancelCrashCopyRequest, _cancelCrashCopy, {S});
        // Plan-ended messages can reach the parent only after this request has opened the pipe.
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
