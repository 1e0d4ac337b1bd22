#pragma once
// The sync message layer over a device-link connection: each computer
// request goes out as a named array message, each device message reaches
// one entry of the sync callback table. Parameters are checked against the
// message's layout before a callback sees them; a message whose parameters
// are of the wrong kind goes to the malformed-message hook instead.

#include <cstdint>

#include "wendrel/Wendrel.hpp"

namespace synctool {

using wendrel::WendrelConnectionRef;
using zo::Ref;
using zo::ZoArray;
using zo::ZoDictionary;
using zo::ZoNumber;
using zo::ZoObject;
using zo::ZoString;

inline constexpr int32_t kSyncWendrelProtocolVersion = 100;

// State numbers stored in the connection after each request.
enum : int32_t {
    kSDStateSyncDataClass = 6,
    kSDStateClearAllRecords = 9,
    kSDStateGetChanges = 11,
    kSDStateGetAllRecords = 12,
    kSDStateProcessChanges = 13,
    kSDStateAcknowledgeChanges = 14,
    kSDStateFinishSession = 17,
    kSDStateCancelSession = 19,
};

// The protocol's own entries (12 to 19) after the library's twelve.
struct SyncWendrelCallbacks {
    wendrel::WendrelConnectionCallbacks connection;  // 0-11
    void (*processChanges)(WendrelConnectionRef, ZoString* dataClass, ZoDictionary* changes, ZoNumber* moreComing,
                           ZoDictionary* info);                                                  // 12
    void (*cancelSession)(WendrelConnectionRef, ZoString* dataClass, ZoString* reason);         // 13
    void (*syncDataClass)(WendrelConnectionRef, ZoString* dataClass, ZoString* lastComputerAnchor,
                          ZoString* nextDeviceAnchor, ZoString* syncType, ZoNumber* version,
                          ZoDictionary* info);                                                   // 14
    void (*refuseToSyncDataClass)(WendrelConnectionRef, ZoString* dataClass, ZoString* reason);  // 15
    void (*deviceWillClearAllRecords)(WendrelConnectionRef, ZoString* dataClass);                // 16
    void (*deviceReadyToReceiveChanges)(WendrelConnectionRef, ZoString* dataClass);              // 17
    void (*remapRecordIdentifiers)(WendrelConnectionRef, ZoString* dataClass, ZoDictionary* mapping);  // 18
    void (*deviceFinishedSession)(WendrelConnectionRef, ZoString* dataClass);                    // 19
    // Not one of the twenty: a known device message with a parameter of the
    // wrong kind (message name, data-class name when it is a text, what was
    // wrong).
    void (*malformedMessage)(WendrelConnectionRef, ZoString* messageName, ZoString* dataClass, ZoString* problem);
};

// Made with each connection and owned by it.
struct SyncWendrelProtocolContext {
    const SyncWendrelCallbacks* commonCallbacks = nullptr;    // entries 12 on
    const SyncWendrelCallbacks* deviceCallbacks = nullptr;    // none on the computer
    const SyncWendrelCallbacks* computerCallbacks = nullptr;  // entries 14-19
};

// Values that travel in the messages.
extern const zo::ZoConstantString SDNoDeviceAnchor;       // "---"
extern const zo::ZoConstantString SDDataClassCleared;     // "---DATACLASS_CLEARED---"
extern const zo::ZoConstantString HostVersion;            // key of the sync request's info
extern const zo::ZoConstantString SDSyncTypeFast;
extern const zo::ZoConstantString SDSyncTypeSlow;
extern const zo::ZoConstantString SDSyncTypeReset;
extern const zo::ZoConstantString SyncWendrelEntityNamesKey;
extern const zo::ZoConstantString SyncWendrelAllRecordsOfPulledEntityTypeSentKey;
extern const zo::ZoConstantString SDDeviceInfoPeerIdentifier;

int32_t SDCreateConnection(int32_t flag, const SyncWendrelCallbacks* callbacks, void* context,
                           WendrelConnectionRef* connection, Ref<ZoString>* error);
int32_t SDDeleteConnection(WendrelConnectionRef connection, Ref<ZoString>* error);

int32_t SDSyncDataClassWithDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                  const ZoString* lastDeviceAnchor, const ZoString* nextComputerAnchor,
                                  const ZoNumber* version, const ZoDictionary* info, Ref<ZoString>* error);
int32_t SDClearAllRecordsOnDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                  const ZoString* resetAnchor, Ref<ZoString>* error);
int32_t SDGetChangesFromDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error);
int32_t SDGetAllRecordsFromDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error);
int32_t SDProcessChanges(WendrelConnectionRef connection, const ZoString* dataClass, const ZoDictionary* changes,
                         const ZoNumber* moreComing, const ZoDictionary* info, Ref<ZoString>* error);
int32_t SDAcknowledgeChangesFromDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                       Ref<ZoString>* error);
int32_t SDFinishSessionOnDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error);
int32_t SDCancelSession(WendrelConnectionRef connection, const ZoString* dataClass, const ZoString* reason,
                        Ref<ZoString>* error);

// 0 when a callback was called, -1 otherwise.
int32_t _SyncHandleIncomingMessage(WendrelConnectionRef connection, ZoArray* message);

}  // namespace synctool
