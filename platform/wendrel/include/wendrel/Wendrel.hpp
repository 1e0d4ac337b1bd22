#pragma once
// The device-link library: finds handsets, carries property-list messages to
// their services, named file locks and a level-gated log. C-style calls; a
// call answers 0 on success, else a non-zero status and (when asked for) a
// reason text in its last out-argument. The wire format is in README.md.
//
// Callbacks (connections and device listeners) come on the thread that made
// the object, while its run loop turns, and never inside the call that
// caused them.

#include <cstdint>
#include <memory>

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

namespace wendrel {

using zo::Ref;
using zo::ZoArray;
using zo::ZoData;
using zo::ZoDictionary;
using zo::ZoNumber;
using zo::ZoObject;
using zo::ZoString;

// ---- Statuses ----
enum : int32_t {
    kWRSuccess = 0,
    kWRErrorGeneric = -1,
    kWRErrorInvalidArgument = -2,
    kWRErrorNotConnected = -3,
    kWRErrorNotAllowed = -4,
    kWRErrorNoDevice = -5,
    kWRErrorNotPaired = -6,
    kWRErrorIO = -7,
    kWRErrorTimedOut = -8,
    kWRErrorBusy = -9,
    kWRErrorNoService = -10,
};

// The library's own version, sent in the hello; a peer with a greater one is
// refused.
inline constexpr int32_t kWRLibraryVersion = 300;
// Frames above this are refused (the connection ends as lost).
inline constexpr uint32_t kWRMaxFrameBytes = 64u << 20;

// ---- Log ----
// Levels: 3 error, 4 warning, 5 notice, 6 info, 7 debug. The gate is the
// number under "LogLevel" of the preference domain "com.ostrel.Wendrel"
// (default 5); a line passes when its level is at most the gate.
bool WRShouldLog(int level);
void WRSetProcessName(const ZoString* name);
// The folder (under the log root, WENDREL_LOG_DIR when set) the log file
// goes to.
void WRSetLogDirectoryName(const ZoString* name);
void _WRLogString(const char* sourceFile, const char* function, int level, const ZoString* text);
template <class... A>
void _WRLog(const char* sourceFile, const char* function, int level, const char* format, const A&... args) {
    if (!WRShouldLog(level)) return;
    _WRLogString(sourceFile, function, level, ZoString::stringWithFormat(format, args...));
}
// The file the log lines go to (for tests and tools).
Ref<ZoString> WRCopyLogFilePath();
// Reads the gate again on the next call (after a preference change).
void WRResetLogLevelForTesting();

// ---- Devices ----
class WRDevice;
using WRDeviceRef = WRDevice*;
struct WRDeviceListener;
using WRDeviceListenerRef = WRDeviceListener*;

using WRDeviceAttachedCallback = void (*)(WRDeviceListenerRef listener, WRDeviceRef device, void* context);
using WRDeviceDetachedCallback = void (*)(WRDeviceListenerRef listener, WRDeviceRef device, void* context);
using WRDeviceListenerStoppedCallback = void (*)(WRDeviceListenerRef listener, void* context);

// The folder of device entries: WENDREL_DEVICE_DIR, else a per-user folder.
Ref<ZoString> WRCopyDeviceDirectory();

// A listener reads the device folder at once and then reports attaches and
// detaches (and its own stop, when the folder goes) from the creating
// thread's run loop. Devices present at creation are reported as attached.
WRDeviceListenerRef WRDeviceListenerCreate();
WRDeviceListenerRef WRDeviceListenerCreateWithCallbacks(WRDeviceAttachedCallback attached,
                                                        WRDeviceDetachedCallback detached,
                                                        WRDeviceListenerStoppedCallback stopped, void* context);
void WRDeviceListenerSetAttachedCallback(WRDeviceListenerRef listener, WRDeviceAttachedCallback callback);
void WRDeviceListenerSetDetachedCallback(WRDeviceListenerRef listener, WRDeviceDetachedCallback callback);
void WRDeviceListenerSetStoppedCallback(WRDeviceListenerRef listener, WRDeviceListenerStoppedCallback callback);
void WRDeviceListenerSetContext(WRDeviceListenerRef listener, void* context);
void WRDeviceListenerDestroy(WRDeviceListenerRef listener);
// The attached device with that UDID (any device for none), waiting up to
// `seconds` while turning the current run loop; not retained for the caller.
WRDeviceRef WRDeviceWaitForAttachedDevice(WRDeviceListenerRef listener, const ZoString* udid, double seconds);

WRDeviceRef WRDeviceGetWithUDID(const ZoString* udid);
Ref<ZoArray> WRCopyConnectedDeviceArray();
WRDeviceRef WRDeviceRetain(WRDeviceRef device);
void WRDeviceRelease(WRDeviceRef device);
ZoString* WRDeviceGetUDID(WRDeviceRef device);
ZoString* WRDeviceGetName(WRDeviceRef device);
// The handle the mobile-device library knows the device by (the same record).
const void* WRDeviceGetOMDevice(WRDeviceRef device);
// 0 when the device is paired with this computer.
int32_t WRDeviceValidatePairing(WRDeviceRef device);
// A value of the device: a key of a domain, the whole domain without a key,
// the top-level values without either. Status 0 with none when absent.
// `flags` is accepted for its callers; every value is read afresh.
int32_t WRDeviceCopyOMDValue(WRDeviceRef device, const ZoString* domain, const ZoString* key, Ref<ZoObject>* value,
                             int32_t flags);
// Sets (none removes) a value; the device entry is written back atomically.
int32_t WRDeviceSetOMDValue(WRDeviceRef device, const ZoString* domain, const ZoString* key, ZoObject* value);

// ---- Connections ----
struct WendrelConnection;
using WendrelConnectionRef = WendrelConnection*;

// The connection's own callbacks, in the library's order (entries 0 to 11).
struct WendrelConnectionCallbacks {
    void (*incomingConnection)(WendrelConnectionRef connection);                         // 0
    void (*connected)(WendrelConnectionRef connection);                                  // 1
    void (*connectionFailed)(WendrelConnectionRef connection, ZoString* reason);         // 2
    void (*acceptFailed)(WendrelConnectionRef connection, ZoString* reason);             // 3
    void (*disconnected)(WendrelConnectionRef connection, ZoString* reason);             // 4
    void (*connectionLost)(WendrelConnectionRef connection);                             // 5
    void (*processMessage)(WendrelConnectionRef connection, ZoDictionary* message);      // 6
    void (*ping)(WendrelConnectionRef connection, ZoString* reason);                     // 7
    void (*unused)(WendrelConnectionRef connection);                                     // 8
    void (*filePiece)(WendrelConnectionRef connection, ZoData* data, ZoDictionary* info);  // 9
    void (*progress)(WendrelConnectionRef connection, ZoNumber* percent);               // 10
    void (*deviceReady)(WendrelConnectionRef connection);                                // 11
};

// A protocol connection hands each incoming protocol array (element 0 the
// message name) to its handler; an answer of -1 drops the message (logged).
using WRProtocolMessageHandler = int32_t (*)(WendrelConnectionRef connection, ZoArray* message);

namespace detail {
struct ConnectionImpl;
}

struct WendrelConnection {
    // The protocol step the connection is in; written by the protocol layer.
    int32_t state = 0;
    // 1 for the computer's side of a link (every connection made here).
    int32_t isComputer = 1;
    std::shared_ptr<detail::ConnectionImpl> impl;
};

// Reasons handed to connectionFailed / acceptFailed.
extern const char* const kWRErrorConnectingLocked;         // "WRErrorConnectingLocked"
extern const char* const kWRErrorConnectingWendrelGreater;  // "WRErrorConnectingWendrelGreater"
extern const char* const kWRErrorAcceptingWendrelGreater;   // "WRErrorAcceptingWendrelGreater"

// Keys of the connection information of WRConnect and WRWaitForConnection.
extern const zo::ZoConstantString WRInfoHostnameKey;
extern const zo::ZoConstantString WRInfoPortKey;
extern const zo::ZoConstantString WRInfoStreamTypeKey;
extern const zo::ZoConstantString WRInfoStreamTypeTCP;

// `flag`: the caller's connection flag (the sync tool's --direct clears it).
// Both values take the same path here: every link is a socket straight to
// the service. The callbacks table must outlive the connection.
int32_t WRCreateWendrelConnectionForComputer(int32_t flag, const WendrelConnectionCallbacks* callbacks, void* context,
                                             WendrelConnectionRef* connection, Ref<ZoString>* reason);
int32_t _WRCreateWendrelConnectionForComputer(int32_t flag, const WendrelConnectionCallbacks* callbacks, void* context,
                                              WendrelConnectionRef* connection, void* protocolContext,
                                              WRProtocolMessageHandler handler, int32_t protocolVersion,
                                              Ref<ZoString>* reason);
void* WRGetWendrelConnectionContext(WendrelConnectionRef connection);
// The protocol layer's context; it stays the caller's to free after
// WRDeleteWendrelConnection.
void* WRGetWendrelConnectionProtocolContext(WendrelConnectionRef connection);

// Opens a service of an attached device (its endpoint is in the device
// entry). Options: "TimeoutConnection" (boolean, default YES: the hello must
// be answered within 30 seconds).
int32_t WRConnectToServiceOnDeviceWithOptions(WendrelConnectionRef connection, WRDeviceRef device,
                                              const ZoString* service, const ZoDictionary* options,
                                              Ref<ZoString>* reason);
// Dials a host over TCP.
int32_t WRConnect(WendrelConnectionRef connection, const ZoDictionary* info, Ref<ZoString>* reason);
// Listens (TCP) for one device that dials in: incomingConnection, then the
// hello as for a dialled link.
int32_t WRWaitForConnection(WendrelConnectionRef connection, const ZoDictionary* info, Ref<ZoString>* reason);
// Turns the current run loop until the connection has delivered its next
// message, or has ended.
int32_t WRWaitForMessage(WendrelConnectionRef connection, Ref<ZoString>* reason);

// Frames received on the connection so far: a caller that must notice a
// silent peer watches it (file pieces the library keeps itself count too).
uint64_t WRConnectionActivityCount(WendrelConnectionRef connection);

// 0: the dictionary is on its way; answers come by callback.
int32_t WRProcessMessage(WendrelConnectionRef connection, const ZoDictionary* message, Ref<ZoString>* reason);
// Sends a protocol array [name, parameters...]; a null parameter travels as
// the null marker and reads back as none.
int32_t _WRRequestWrite(WendrelConnectionRef connection, const ZoString* name, int32_t count,
                        ZoObject* const* parameters, Ref<ZoString>* reason);
// Notes that an answer is awaited. Reading never stops on a connection, so
// this only checks that the link is up.
int32_t _WRRequestRead(WendrelConnectionRef connection, Ref<ZoString>* reason);
// Element `index` of a protocol array (0 is the name); none past the end or
// for the null marker.
ZoObject* _WRGetParameterAtIndex(const ZoArray* message, zo::ZoUInteger index);
ZoObject* _WRGetParameterAtIndexWithDefaultValue(const ZoArray* message, zo::ZoUInteger index,
                                                 ZoObject* defaultValue);
// Answers `status`, leaving `text` as the reason when one is asked for.
int32_t WRSetStatus(Ref<ZoString>* reason, int32_t status, const ZoString* text);

int32_t WRPing(WendrelConnectionRef connection, const ZoString* text, Ref<ZoString>* reason);
// File pieces are written only inside this folder. A connection without a
// file-piece callback keeps a backup service's files there itself (README).
int32_t WRSetRootDirectory(WendrelConnectionRef connection, const ZoString* path);
// Writes a received piece at its "WRFileDest" (inside the root directory)
// and "WRFileOffsetKey".
int32_t WRHandleSentFilePiece(WendrelConnectionRef connection, const ZoData* data, const ZoDictionary* info,
                              Ref<ZoString>* reason);
extern const char* const kWRFileDestKey;    // "WRFileDest"
extern const char* const kWRFileSourceKey;  // "WRFileSource"
extern const char* const kWRFileStatusKey;  // "WRFileStatusKey"
extern const char* const kWRFileOffsetKey;  // "WRFileOffsetKey"
inline constexpr int32_t kWRFileStatusComplete = 2;

// Says goodbye with the reason; the disconnected callback follows (with
// this reason) once the link is closed.
int32_t WRDisconnect(WendrelConnectionRef connection, const ZoString* reason, Ref<ZoString>* outReason);
// Ends the link at once; no callback follows.
int32_t WRKillConnection(WendrelConnectionRef connection, Ref<ZoString>* reason);
// Ends the link and frees the connection; no callback comes after this.
int32_t WRDeleteWendrelConnection(WendrelConnectionRef connection, Ref<ZoString>* reason);

// ---- Files ----
using WRFlockCancelCallback = bool (*)(void* context);
// The folder of named locks: WENDREL_LOCK_DIR, else a per-user folder.
Ref<ZoString> WRCopyLockDirectory();
// Takes the advisory lock of `name` (a bare name: a file in the lock folder;
// an absolute path: that file), waiting up to `seconds` (scaled by
// WENDREL_TIME_SCALE) and turning the current run loop between tries.
bool WRGetFlockForFile(const ZoString* name, double seconds);
// The same; the wait also ends when the callback answers true.
bool WRGetFlockForFileWithCancel(const ZoString* name, double seconds, WRFlockCancelCallback cancel, void* context);
void WRReleaseFlockForFile(const ZoString* name);
int32_t WREnsureDirectoryExists(const ZoString* path);
Ref<ZoString> WRCreateUUID();
// A new wide text (free it with free()).
wchar_t* WRCreateWideCStringFromTQString(const ZoString* text);
int32_t WRStatusFromOSStatus(int32_t osStatus);

// The factor WENDREL_TIME_SCALE sets for the library's waits (1 when unset).
double WRTimeScale();

}  // namespace wendrel
