/*
 * Declares the strings and codes through which a sync client and other processes talk over the
 * distributed notification centre. Outgoing notifications carry a dictionary with the display
 * name, client identifier, data class name and error code under the keys below; a progress
 * notification has one of the progress words as its object. The cancel notification comes the
 * other way: the client compares the value under the target key with its own target and stops its
 * run on a match.
 */
#pragma once
// The names, keys, words and codes of the sync tool's distributed
// notifications.

#include "zo/ZoString.hpp"

namespace synctool {

extern const zo::ZoConstantString SyncProgressNotification;                     // "com.ostrel.ParvexSync.progress"
extern const zo::ZoConstantString SyncVersionMismatchComputerGreaterNotification;
extern const zo::ZoConstantString SyncVersionMismatchDeviceGreaterNotification;
// Lower-case "tressel" as the other processes expect it.
extern const zo::ZoConstantString SyncStatusChangedNotification;
extern const zo::ZoConstantString SyncCancelNotification;  // "com.ostrel.Tressel.PellinSync.Cancel"

extern const zo::ZoConstantString SyncClientDisplayNameKey;  // "clientDisplayName"
extern const zo::ZoConstantString SyncClientIdentifierKey;   // "clientIdentifier"
extern const zo::ZoConstantString SyncDataClassNameKey;      // "dataClassName"
extern const zo::ZoConstantString SyncErrorCodeKey;          // "errorCode"
extern const zo::ZoConstantString SyncStateKey;              // "State"
extern const zo::ZoConstantString SyncCancelTargetKey;       // "target"

// Progress words.
extern const zo::ZoConstantString SyncProgressPendingSync;
extern const zo::ZoConstantString SyncProgressBeginSync;
extern const zo::ZoConstantString SyncProgressPushing;
extern const zo::ZoConstantString SyncProgressMingling;
extern const zo::ZoConstantString SyncProgressPulling;
extern const zo::ZoConstantString SyncProgressFinished;
extern const zo::ZoConstantString SyncProgressCancelled;

// Codes carried with "Cancelled".
enum SyncErrorCode : int {
    // Zero is the code of a cancel that was asked for, by cancelSync or the cancel notification,
    // so zero alone does not mean success.
    kSyncCancelled = 0,
    kSyncErrorNoSession = -2,
    kSyncErrorComputerNewer = -3,
    kSyncErrorNegotiation = -4,
    kSyncErrorDeviceRefused = -5,
    kSyncErrorMingle = -6,
    kSyncErrorPush = -7,
    kSyncErrorRemap = -8,
    kSyncErrorDeviceCancelled = -9,
    kSyncErrorDisconnected = -10,
    kSyncErrorNotConnected = -11,
    kSyncErrorAccept = -12,
    kSyncErrorCommit = -13,
    kSyncErrorConnectingGreater = -14,
    kSyncErrorAcceptingGreater = -15,
    kSyncErrorLockTimeout = -16,
    kSyncErrorException = -17,
    kSyncErrorAnotherInstance = -18,
    kSyncErrorDataClassDisabled = -34,
};

}  // namespace synctool
