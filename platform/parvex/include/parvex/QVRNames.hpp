/*
 * Holds one list of names and turns it into extern declarations of string constants, so that each
 * spelling stands in a single place. The list is a macro that applies another macro to every name;
 * here that is the declaring one, and a source file can apply its own to define the same objects.
 * A name added to the list is thereby declared, but using it links only when a definition exists
 * as well.
 */
#pragma once
// Request names and dictionary keys of the process link; each value is its
// own name. Shared by the tools and by their test parents.
#include "zo/ZoString.hpp"

namespace parvex {

// X is applied to the names with nothing in between, so its expansion must bring its own semicolon
// or comma. Every line but the last needs its closing backslash, and a "//" comment inside the
// list would swallow the names after it, since the lines are joined first. The macro stays defined
// for includers and, like any macro, ignores the namespace around it.
#define QVR_NAMES(X)                                                                                         \
    X(QVRRequestKey) X(QVRMessageSignatureKey) X(QVRStatus)                                                  \
    X(QVRIsSyncEnabledRequest) X(QVREnableSyncRequest) X(QVRGetSupportedDataClassNamesRequest)               \
    X(QVRGetLastSyncDateForDataClassRequest) X(QVRGetApplicationProviderInfo)                                \
    X(QVRSetDesignatedProviderForDataClassName) X(QVRRefreshCollectionsForDataClassName) X(QVRGetQXSUsername) \
    X(QVRSetDefaultOutlookCalendarMapping) X(QVRGetDefaultOutlookCalendarMapping)                            \
    X(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest) X(QVRUnregisterTargetRequest)              \
    X(QVRGetClientIdentifierAndDisplayNameForTargetRequest) X(QVRGetDataClassInfoForTargetRequest)           \
    X(QVRSetDataClassInfoForTargetRequest) X(QVRSetRefreshForAllDataClassesForTargetRequest)                 \
    X(QVRGetCalendarDayLimitRequest) X(QVRSetCalendarDayLimitRequest) X(QVRGetNewRecordCalendarNameRequest)  \
    X(QVRSetNewRecordCalendarNameRequest) X(QVRGetNewRecordGroupNameRequest) X(QVRSetNewRecordGroupNameRequest) \
    X(QVRGetCollectionsForDataClassNameRequest) X(QVRSetFilteredCollectionNamesForDataClassNameRequest)      \
    X(QVRBeginSyncRequest) X(QVRResetSyncDataRequest) X(QVRGetDataChangeAlertConfigInfoRequest)              \
    X(QVRSetDataChangeAlertConfigInfoRequest) X(QVRCancelSyncRequest) X(QVRCancelBackupRestoreRequest)       \
    X(QVRCancelCrashCopyRequest) X(QVRSetUpNotificationPipeRequest) X(QVRGetSourcesForRestoreRequest)        \
    X(QVRGetCompatibleSourcesForRestoreRequest) X(QVRGetBackupApplications) X(QVRGetBackupInfo)              \
    X(QVBArchiveBackupRequest) X(QVRBackupRequest) X(QVRRestoreWithApplicationsRequest)                      \
    X(QVRChangeBackupPassword) X(QVREnableCloudBackup) X(QVREraseDeviceRequest) X(QVRBackupPercentageKey)    \
    X(QVRIsSyncEnabledKey) X(QVRDataClassNamesKey) X(QVRDataClassNameKey) X(QVRLastSyncDateKey)              \
    X(QVRAppProviderInfoKey) X(QVRQXSUsernameKey) X(QVRDefaultOutlookCalendarKey) X(QVRClientIdentifierKey)  \
    X(QVRDisplayNameKey) X(QVRDataClassInfoKey) X(QVRCalendarDayLimitKey) X(QVRNewRecordCalendarNameKey)     \
    X(QVRNewRecordGroupNameKey) X(QVRDataClassCollectionsKey) X(QVRCollectionName)                           \
    X(QVRCollectionDisplayName) X(QVRCollectionFiltered) X(QVRCollectionReadOnly)                            \
    X(QVRDataChangeAlertEnabledKey) X(QVRDataChangeAlertThresholdKey) X(QVRSourcesForRestoreKey)             \
    X(QVRBackupApplicationsKey) X(QVRBackupInfo) X(QVRSyncToolPathKey) X(QVRResetDataClassesKey)             \
    X(QVRSyncPlanEndedPlanInfoKey) X(QVRSyncPlanEndedDataClassNames) X(QVRSyncPlanEndedClientIdentifiers)    \
    X(QVRSyncPlanEndedDidFinish) X(QVRSyncToolExitStatusKey)                                              \
    X(kQVRDataClassName) X(kQVRDataClassEnabled) X(kQVRDataClassReset)                                      \
    X(kQVRDataClassAvailableDataSourceDisplayName) X(kQVRDataClassDataSourceIsDesignated)                   \
    X(kQVRDataClassDataSourceHasContainers)

// Turns X(QVRStatus) into "extern const zo::ZoConstantString QVRStatus;". Without extern, a const
// object at namespace scope would be private to each source file and be defined there anew.
#define QVR_DECLARE_NAME(n) extern const zo::ZoConstantString n;
// No semicolon is needed, as each expansion ends with one. The names land in parvex, so their
// definitions must stand in that namespace too.
QVR_NAMES(QVR_DECLARE_NAME)
#undef QVR_DECLARE_NAME

}  // namespace parvex
