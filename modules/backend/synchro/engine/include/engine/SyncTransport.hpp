#pragma once
// The host's side of the device boundary. The host's transport is an
// asynchronous operation that reaches the device and moves records as text
// bytes keyed by the device's record keys; it calls the device side back
// through the delegate it was given; the history logger gets an entry for
// each connection and record event. None of these objects is the conduit's.
//
// A record batch is a dictionary from device record key to the record's
// bytes; a deletion batch is a list of device record keys. Error
// out-parameters carry the outcome of a step.

#include <cstdint>

#include "async/QLOAYOperation.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"

namespace engine {

// What the host's transport calls back on the device side.
class SyncTransportDelegate {
public:
    virtual ~SyncTransportDelegate() = default;
    virtual void currentProgress(std::uint32_t current, std::uint32_t total, zo::ZoInteger unit) = 0;
    virtual void currentProgressForDeviceDataClass(std::uint32_t current, std::uint32_t total, zo::ZoInteger unit,
                                                   const zo::ZoString* deviceDataClass) = 0;
    virtual void setHarloStatus(const zo::ZoString* status) = 0;
    virtual void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                                const zo::ZoString* deviceDataClass) = 0;
    virtual void acceptModification(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) = 0;
    virtual void acceptDeletion(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) = 0;
    virtual void errorOnRecord(zo::ZoError* error, const zo::ZoString* identifier,
                               const zo::ZoString* deviceDataClass) = 0;
    virtual bool recordExistWithIdentifier(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) = 0;
    virtual zo::Ref<zo::ZoArray> extraPropertiesCapabilitiesForDeviceDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual zo::Ref<zo::ZoDictionary> capabilitiesForDeviceDataClass(const zo::ZoString* deviceDataClass) = 0;
};

// The optional operations of a transport; `answers` tells which it has.
enum class SyncTransportOptional {
    StartTransportKeepAlive,
    EndTransportKeepAlive,
    WillEnterMinglePhase,
    DeviceWillBeAskedToResetDataClass,
    DeviceWillBeAskedToSlowSyncDataClass,
    DeviceWillBeAskedToSyncDataClass,
};

class SyncTransport : public async::QLOAYOperation {
    ZO_DECLARE_CLASS(SyncTransport)
public:
    SyncTransport() = default;

    virtual void setDelegate(SyncTransportDelegate* delegate) = 0;
    virtual SyncTransportDelegate* delegate() const = 0;

    virtual void openConnectionWithError(zo::Ref<zo::ZoError>* error) = 0;
    // None, with or without an error, fails the start.
    virtual zo::Ref<zo::ZoArray> deviceDataClassesToSyncWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual bool deviceWillSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                      zo::Ref<zo::ZoError>* error) = 0;
    virtual void forceDeviceToSlowSyncForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                         zo::Ref<zo::ZoError>* error) = 0;
    virtual bool resetDeviceForDeviceDataClass(const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error) = 0;
    virtual bool deviceHasBeenResetForDeviceDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual void disableDeviceDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual zo::Ref<zo::ZoDictionary> allRecordsForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                                   zo::Ref<zo::ZoError>* error) = 0;
    virtual zo::Ref<zo::ZoDictionary> addedForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                              zo::Ref<zo::ZoError>* error) = 0;
    virtual zo::Ref<zo::ZoDictionary> modifiedForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                                 zo::Ref<zo::ZoError>* error) = 0;
    virtual zo::Ref<zo::ZoArray> deletedForDeviceDataClass(const zo::ZoString* deviceDataClass,
                                                           zo::Ref<zo::ZoError>* error) = 0;
    // The device applies the batches and answers each record through the
    // delegate, within this call or from another thread while it waits.
    virtual void sendAdditions(zo::ZoDictionary* additions, zo::ZoDictionary* modifications, zo::ZoArray* deletions,
                               const zo::ZoString* deviceDataClass, zo::Ref<zo::ZoError>* error) = 0;
    virtual void endOfUpdateWithError(zo::Ref<zo::ZoError>* error) = 0;
    virtual void closeConnectionWithError(zo::Ref<zo::ZoError>* error) = 0;

    // Optional: only sent when `answers` says so.
    virtual bool answers(SyncTransportOptional) const { return false; }
    virtual void startTransportKeepAlive() {}
    virtual void endTransportKeepAlive() {}
    // An error makes the conduit finish the session at once.
    virtual zo::Ref<zo::ZoError> willEnterMinglePhase() { return nullptr; }
    virtual void deviceWillBeAskedToResetDataClass(const zo::ZoString*) {}
    virtual void deviceWillBeAskedToSlowSyncDataClass(const zo::ZoString*) {}
    virtual void deviceWillBeAskedToSyncDataClass(const zo::ZoString*) {}
};

// The host's history log: plain entries, nothing answered.
class QLOSyncHistoryLogger {
public:
    virtual ~QLOSyncHistoryLogger() = default;
    virtual void openConnection() = 0;
    virtual void closeConnection() = 0;
    virtual void deviceSlowSyncForDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual void kelvSlowSyncForDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual void kelvResetSyncForDataClass(const zo::ZoString* deviceDataClass) = 0;
    virtual void deviceResetSyncForDataClass(const zo::ZoString* deviceDataClass) = 0;
    // Records read from the device, queued for it and its answers; the
    // parser is the data class's (none when it has none).
    virtual void parseForDeviceDataClass(const zo::ZoString* deviceDataClass, const zo::ZoString* identifier,
                                         zo::ZoData* record, zo::ZoDictionary* parsed, zo::ZoObject* parser) = 0;
    virtual void phoneDeleteForDeviceDataClass(const zo::ZoString* deviceDataClass, const zo::ZoString* identifier) = 0;
    virtual void addedForDeviceDataClass(const zo::ZoString* deviceDataClass, const zo::ZoString* identifier,
                                         zo::ZoData* record, zo::ZoDictionary* parsed, zo::ZoObject* parser) = 0;
    virtual void modifiedForDeviceDataClass(const zo::ZoString* deviceDataClass, const zo::ZoString* identifier,
                                            zo::ZoData* record, zo::ZoDictionary* parsed, zo::ZoObject* parser) = 0;
    virtual void deletedForDeviceDataClass(const zo::ZoString* deviceDataClass, const zo::ZoString* identifier) = 0;
    virtual void acceptAddition(const zo::ZoString* identifier, const zo::ZoString* newIdentifier,
                                zo::ZoDictionary* parsed, const zo::ZoString* deviceDataClass) = 0;
    virtual void acceptModification(const zo::ZoString* identifier, zo::ZoDictionary* parsed,
                                    const zo::ZoString* deviceDataClass) = 0;
    virtual void acceptDeletion(const zo::ZoString* identifier, const zo::ZoString* deviceDataClass) = 0;
    virtual void refuse(const zo::ZoString* identifier, zo::ZoDictionary* parsed,
                        const zo::ZoString* deviceDataClass) = 0;
};

}  // namespace engine
