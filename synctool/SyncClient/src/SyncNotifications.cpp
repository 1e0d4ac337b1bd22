/*
 * Gives the string values behind a sync run's notifications: their names, the keys of the
 * dictionaries sent with them, and the words for the stages of a run. Posters and observers meet
 * on the text alone, even across processes, so changing a value breaks a listener without any
 * build error.
 */
#include "synctool/SyncNotifications.hpp"

namespace synctool {

using zo::ZoConstantString;

const ZoConstantString SyncProgressNotification{"com.ostrel.ParvexSync.progress"};
const ZoConstantString SyncVersionMismatchComputerGreaterNotification{
    "com.ostrel.Tressel.PellinSync.syncVersionMismatchComputerGreater"};
const ZoConstantString SyncVersionMismatchDeviceGreaterNotification{
    "com.ostrel.Tressel.PellinSync.syncVersionMismatchDeviceGreater"};
const ZoConstantString SyncStatusChangedNotification{"com.ostrel.tressel.PellinSync.SyncStatusChangedNotification"};
const ZoConstantString SyncCancelNotification{"com.ostrel.Tressel.PellinSync.Cancel"};

const ZoConstantString SyncClientDisplayNameKey{"clientDisplayName"};
const ZoConstantString SyncClientIdentifierKey{"clientIdentifier"};
const ZoConstantString SyncDataClassNameKey{"dataClassName"};
const ZoConstantString SyncErrorCodeKey{"errorCode"};
const ZoConstantString SyncStateKey{"State"};
const ZoConstantString SyncCancelTargetKey{"target"};

// A plain run goes PendingSync, BeginSync, Pushing, Mingling, Pulling, Finished; a reset run goes
// without Mingling, and a Cancelled can take the place of Finished.
const ZoConstantString SyncProgressPendingSync{"PendingSync"};
const ZoConstantString SyncProgressBeginSync{"BeginSync"};
const ZoConstantString SyncProgressPushing{"Pushing"};
const ZoConstantString SyncProgressMingling{"Mingling"};
const ZoConstantString SyncProgressPulling{"Pulling"};
const ZoConstantString SyncProgressFinished{"Finished"};
const ZoConstantString SyncProgressCancelled{"Cancelled"};

}  // namespace synctool
