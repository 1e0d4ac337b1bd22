#pragma once
// The mobile-device library's device sessions, secure service starts and
// file-conduit (OFC) connections. A device is the device-link library's
// device record (WRDeviceGetOMDevice); its entry names the service sockets
// and holds the pairing record. Secure services speak TLS: the computer
// presents the pairing record's host certificate and accepts only a
// handset whose certificate the pairing's root signed. The file-conduit
// wire is in platform/parvex/README.md. Calls answer 0 on success.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace parvex {

using OMDeviceRef = const void*;
struct OMDServiceConnection;
using OMDServiceConnectionRef = OMDServiceConnection*;

enum : int32_t {
    kOMDSuccess = 0,
    kOMDErrorInvalidArgument = -2,
    kOMDErrorNoDevice = -5,
    kOMDErrorNotPaired = -6,
    kOMDErrorIO = -7,
    kOMDErrorNoService = -10,
    kOMDErrorNotConnected = -3,
    kOMDErrorTLS = -11,
};

int32_t OMDeviceConnect(OMDeviceRef device);
int32_t OMDeviceValidatePairing(OMDeviceRef device);
int32_t OMDeviceStartSession(OMDeviceRef device);
int32_t OMDeviceStopSession(OMDeviceRef device);
int32_t OMDeviceDisconnect(OMDeviceRef device);
// A value of the device (no domain: the top-level values); none when absent.
zo::Ref<zo::ZoObject> OMDeviceCopyValue(OMDeviceRef device, const zo::ZoString* domain, const zo::ZoString* key);
// Opens the service's socket and makes the TLS handshake; needs a session.
int32_t OMDeviceSecureStartService(OMDeviceRef device, const zo::ZoString* service, const zo::ZoDictionary* options,
                                   OMDServiceConnectionRef* connection);
SSL* OMDServiceConnectionGetSecureIOContext(OMDServiceConnectionRef connection);
int OMDServiceConnectionGetSocket(OMDServiceConnectionRef connection);
// Closes the link; the handle stays valid until released.
int32_t OMDServiceConnectionInvalidate(OMDServiceConnectionRef connection);
void OMDServiceConnectionRelease(OMDServiceConnectionRef connection);

// ---- file conduit ----
struct OFCConnection;
using OFCConnectionRef = OFCConnection*;
struct OFCKeyValue;
using OFCKeyValueRef = OFCKeyValue*;
struct OFCDirectory;
using OFCDirectoryRef = OFCDirectory*;
using OFCFileRef = uint64_t;

enum : int32_t { kOFCModeRead = 1 };

// No run loop and no callbacks are used: every call is answered in turn.
int32_t OFCConnectionCreate(void* runLoop, int socket, const void* callbacks, OFCConnectionRef* connection);
int32_t OFCConnectionSetSecureContext(OFCConnectionRef connection, SSL* ssl);
// Frees the connection (the socket is the service connection's).
int32_t OFCConnectionClose(OFCConnectionRef connection);

int32_t OFCDeviceInfoOpen(OFCConnectionRef connection, OFCKeyValueRef* info);
int32_t OFCFileInfoOpen(OFCConnectionRef connection, const char* path, OFCKeyValueRef* info);
// The next pair (key none at the end); valid until the list is closed.
int32_t OFCKeyValueRead(OFCKeyValueRef info, const char** key, const char** value);
int32_t OFCKeyValueClose(OFCKeyValueRef info);

int32_t OFCDirectoryOpen(OFCConnectionRef connection, const char* path, OFCDirectoryRef* directory);
// The next entry name (none at the end).
int32_t OFCDirectoryRead(OFCConnectionRef connection, OFCDirectoryRef directory, const char** name);
int32_t OFCDirectoryClose(OFCConnectionRef connection, OFCDirectoryRef directory);

int32_t OFCFileRefOpen(OFCConnectionRef connection, const char* path, int32_t mode, OFCFileRef* file);
// Up to *length bytes; *length becomes what came (0 at the end of the file).
int32_t OFCFileRefRead(OFCConnectionRef connection, OFCFileRef file, void* buffer, std::size_t* length);
int32_t OFCFileRefClose(OFCConnectionRef connection, OFCFileRef file);
int32_t OFCRemovePath(OFCConnectionRef connection, const char* path);
int32_t OFCRenamePath(OFCConnectionRef connection, const char* from, const char* to);

}  // namespace parvex
