/*
 * Declares both halves of the conversation with the device: SyncWireTalker for what the computer
 * asks, SyncWireTalkerDelegate for what the device says or the connection does. A YES from an
 * operation means that its step was taken, not that the device has answered; the answer arrives
 * later as a delegate call. For a data class the order is syncDataClass, then
 * deviceWillSyncDataClass, then a request for changes, for all records or for a clearing. The
 * talker keeps a bare pointer to its delegate, so whoever is the delegate must take itself out
 * before it is destroyed.
 */
#pragma once
// The sync client's way to the device: one device-link connection and the
// sync message layer behind an object interface. Each operation sends one
// request or takes one connection step and answers YES, or NO with a
// talker error; each event of the connection reaches the delegate as one
// call, on the thread whose run loop delivers it.

#include <cstdint>

#include "synctool/SyncWendrelConnection.hpp"
#include "zo/ZoError.hpp"

namespace synctool {

using zo::ZoError;
using zo::ZoInteger;

extern const zo::ZoConstantString SyncWireTalkerErrorDomain;      // "SyncWireTalkerErrorDomain"
extern const zo::ZoConstantString SyncWireTalkerErrorReason;      // "SyncWireTalkerErrorReason"
extern const zo::ZoConstantString SyncWireTalkerErrorMethodName;  // "SyncWireTalkerErrorMethodName"

// Receives the connection's events. Every method but the destructor is pure, so an implementer has
// to decide on each event, even if it merely logs it as ConcreteSyncClient does in processMessage.
class SyncWireTalkerDelegate {
public:
    virtual ~SyncWireTalkerDelegate() = default;
    virtual void incomingConnectionFromDevice() = 0;
    virtual void connectedToDevice() = 0;
    // The client compares the reason with exact texts to choose its error code, so the wording
    // passed here is part of the contract.
    virtual void failedToConnectToDevice(ZoString* reason) = 0;
    virtual void failedToAcceptFromDevice(ZoString* reason) = 0;
    virtual void deviceReady() = 0;
    // Answers syncDataClass. The client checks lastComputerAnchor against the one it saved: equal
    // anchors let a fast sync stand, differing ones turn it into a slow sync, and a missing one
    // forces a reset.
    virtual void deviceWillSyncDataClass(ZoString* dataClass, ZoString* lastComputerAnchor, ZoString* nextDeviceAnchor,
                                         ZoString* syncType, ZoNumber* version, ZoDictionary* info) = 0;
    // The other answer to syncDataClass. The reason text matters here too, because the client
    // picks out the outdated-software and disabled-data-class cases by exact comparison.
    virtual void deviceRefusedToSyncDataClass(ZoString* dataClass, ZoString* reason) = 0;
    virtual void deviceWillClearAllRecordsForDataClass(ZoString* dataClass) = 0;
    virtual void processChangesFromDevice(ZoDictionary* changes, ZoString* dataClass, bool moreComing,
                                          ZoDictionary* info) = 0;
    virtual void deviceReadyToReceiveChanges(ZoString* dataClass) = 0;
    virtual void remapRecordIdentifiers(ZoDictionary* mapping, ZoString* dataClass) = 0;
    virtual void deviceFinishedSessionForDataClass(ZoString* dataClass) = 0;
    virtual void deviceCancelledSessionForDataClass(ZoString* dataClass, ZoString* reason) = 0;
    virtual void deviceDisconnected(ZoString* reason) = 0;
    // Carries no reason; the client supplies its own text and handles the event as
    // deviceDisconnected.
    virtual void lostConnectionToDevice() = 0;
    virtual void processMessage(ZoDictionary* message) = 0;
    virtual void pingFromDevice(ZoString* reason) = 0;
    // A device message whose parameters are of the wrong kind.
    virtual void deviceSentMalformedMessage(ZoString* messageName, ZoString* dataClass, ZoString* problem) = 0;
};

// Declared ahead because the factory in the base class returns a Ref to this subclass, which can
// only be defined after its base.
class StreamSyncWireTalker;

// The interface the client holds, so that it need not know which kind of talker it drives. The
// stream talker below overrides each of its virtual operations.
class SyncWireTalker : public zo::ZoObject {
    ZO_DECLARE_CLASS(SyncWireTalker)
public:
    SyncWireTalker() = default;
    // None when the connection cannot be made (logged).
    static Ref<StreamSyncWireTalker> createStreamSyncWireTalker(int32_t flag);

    virtual bool _setError(Ref<ZoError>* error, ZoInteger code, const ZoString* reason, const char* selector);
    // The delegate is not retained; it clears itself before it goes.
    virtual void setDelegate(SyncWireTalkerDelegate* delegate);
    virtual SyncWireTalkerDelegate* delegate() const;
    // Hands the peer's description back through info. The client reads the peer identifier from it
    // when no target was set beforehand, as can happen in listening mode.
    virtual bool peerInfo(Ref<ZoDictionary>* info, Ref<ZoError>* error);
    // Asks for an incoming connection. The client repeats this call after a run or a disconnection
    // for as long as it is in listening mode, and gives up waiting when it answers NO.
    virtual bool waitForConnectionFromDevice(const ZoDictionary* info, Ref<ZoError>* error);
    virtual bool waitForMessage(Ref<ZoError>* error);
    virtual bool connectToDevice(const ZoDictionary* info, Ref<ZoError>* error);
    virtual bool connectToDeviceServiceNameKorrinOptions(wendrel::WRDeviceRef device, const ZoString* service,
                                                         const ZoDictionary* options, Ref<ZoError>* error);
    // Opens the exchange for one data class. To clear a data class the client sends a null
    // lastDeviceAnchor, SDDataClassCleared as nextComputerAnchor and version -1; in a normal sync
    // it sends SDNoDeviceAnchor when it has no saved device anchor.
    virtual bool syncDataClass(const ZoString* dataClass, const ZoString* lastDeviceAnchor,
                               const ZoString* nextComputerAnchor, const ZoNumber* version, const ZoDictionary* info,
                               Ref<ZoError>* error);
    virtual bool clearAllRecordsForDataClass(const ZoString* dataClass, const ZoString* resetAnchor,
                                             Ref<ZoError>* error);
    virtual bool getChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error);
    virtual bool getAllRecordsForDataClass(const ZoString* dataClass, Ref<ZoError>* error);
    virtual bool acknowledgeChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error);
    virtual bool processChanges(const ZoDictionary* changes, const ZoString* dataClass, bool moreComing,
                                const ZoDictionary* info, Ref<ZoError>* error);
    virtual bool finishSessionForDataClass(const ZoString* dataClass, Ref<ZoError>* error);
    virtual bool cancelSessionForDataClass(const ZoString* dataClass, const ZoString* reason, Ref<ZoError>* error);
    // The orderly goodbye with a reason for the device, used at the end of a run; killConnection
    // is what the client calls to cancel one.
    virtual bool disconnect(const ZoString* reason, Ref<ZoError>* error);
    virtual bool processMessage(const ZoDictionary* message, Ref<ZoError>* error);
    virtual bool pingDevice(const ZoString* reason, Ref<ZoError>* error);
    virtual bool killConnection(Ref<ZoError>* error);

private:
    bool notImplemented(Ref<ZoError>* error, const char* selector);
};

// The talker that works over a Wendrel connection. It keeps two things: the connection and the
// unowned delegate to which the callback table leads.
class StreamSyncWireTalker : public SyncWireTalker {
    ZO_DECLARE_CLASS(StreamSyncWireTalker)
public:
    StreamSyncWireTalker() = default;
    ~StreamSyncWireTalker() override;
    // None when the connection cannot be made (logged).
    static Ref<StreamSyncWireTalker> init(int32_t flag);
    // Makes the connection of a talker made otherwise (a subclass); false
    // when it cannot be made (logged).
    bool initConnection(int32_t flag);

    bool _setError(Ref<ZoError>* error, ZoInteger code, const ZoString* reason, const char* selector) override;
    // Stores the bare pointer with no reference count. Setting null detaches the delegate, and
    // ConcreteSyncClient does so in its destructor if it is still the one stored.
    void setDelegate(SyncWireTalkerDelegate* delegate) override { delegate_ = delegate; }
    SyncWireTalkerDelegate* delegate() const override { return delegate_; }
    bool peerInfo(Ref<ZoDictionary>* info, Ref<ZoError>* error) override;
    bool waitForConnectionFromDevice(const ZoDictionary* info, Ref<ZoError>* error) override;
    bool waitForMessage(Ref<ZoError>* error) override;
    bool connectToDevice(const ZoDictionary* info, Ref<ZoError>* error) override;
    bool connectToDeviceServiceNameKorrinOptions(wendrel::WRDeviceRef device, const ZoString* service,
                                                 const ZoDictionary* options, Ref<ZoError>* error) override;
    bool syncDataClass(const ZoString* dataClass, const ZoString* lastDeviceAnchor, const ZoString* nextComputerAnchor,
                       const ZoNumber* version, const ZoDictionary* info, Ref<ZoError>* error) override;
    bool clearAllRecordsForDataClass(const ZoString* dataClass, const ZoString* resetAnchor,
                                     Ref<ZoError>* error) override;
    bool getChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error) override;
    bool getAllRecordsForDataClass(const ZoString* dataClass, Ref<ZoError>* error) override;
    bool acknowledgeChangesForDataClass(const ZoString* dataClass, Ref<ZoError>* error) override;
    bool processChanges(const ZoDictionary* changes, const ZoString* dataClass, bool moreComing,
                        const ZoDictionary* info, Ref<ZoError>* error) override;
    bool finishSessionForDataClass(const ZoString* dataClass, Ref<ZoError>* error) override;
    bool cancelSessionForDataClass(const ZoString* dataClass, const ZoString* reason, Ref<ZoError>* error) override;
    bool disconnect(const ZoString* reason, Ref<ZoError>* error) override;
    bool processMessage(const ZoDictionary* message, Ref<ZoError>* error) override;
    bool pingDevice(const ZoString* reason, Ref<ZoError>* error) override;
    bool killConnection(Ref<ZoError>* error) override;

    WendrelConnectionRef connection() const { return connection_; }

private:
    bool answer(int32_t status, Ref<ZoString>& reason, Ref<ZoError>* error, const char* selector);
    // Starts null, so a talker built by the default constructor has no connection until one is
    // made for it.
    WendrelConnectionRef connection_ = nullptr;
    SyncWireTalkerDelegate* delegate_ = nullptr;
};

// The process's callback table (entries 0-7 and 11-19 lead to the delegate).
const SyncWendrelCallbacks* SyncWireTalkerCallbacks();

}  // namespace synctool
