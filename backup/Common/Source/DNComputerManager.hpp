/*
 * Splits the work between a base class, which holds the handles and the shared steps for
 * attaching, cancelling and tearing down, and engine subclasses, which supply the callback table
 * and the operations. Callers get an engine from one of the two factories and use it through the
 * base pointer. The plain factory leaves device, listener and connection null, while the
 * connecting one fills them in. The owner calls deleteConnection before letting the manager go,
 * since the destructor releases neither the listener nor the connection.
 */
#pragma once
// The object through which an action talks to one handset's backup
// service: it picks the engine for the protocol version, finds the device,
// opens the service and turns the system-wide cancel notification into a
// cancel of its engine. The engines fill in the operations.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "wendrel/Wendrel.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

// A forward declaration is enough, as only a pointer to the delegate is kept.
class DNProcessLinkProgressDelegate;

extern const zo::ZoConstantString DNBackupCancelNotification;  // "com.ostrel.dunmarch.Cancel"
extern const zo::ZoConstantString QVRBackupCancelTarget;       // "QVRBackupCancelTarget"
extern const zo::ZoConstantString DNBackupServiceName;         // "com.ostrel.dunmarch2"

// DUNMARCH_TIME_SCALE (a positive number, default 1) multiplies the tool's
// fixed waits, so tests need not sit through them.
double DNTimeScale();

// Holds the connection handle and nothing more. It neither opens nor deletes the connection, so
// whoever replaces or clears the handle must have dealt with the old one.
class DNConnectionManager {
public:
    virtual ~DNConnectionManager() = default;
    wendrel::WendrelConnectionRef connection() const { return connection_; }
    // A plain store: setting null does not delete the connection, it only forgets it.
    void setConnection(wendrel::WendrelConnectionRef connection) { connection_ = connection; }

private:
    wendrel::WendrelConnectionRef connection_ = nullptr;
};

// Not for sharing between connections: the manager is registered by its address as callback
// context and as observer, so it must stay at one place in memory while those registrations last.
class DNComputerManager : public DNConnectionManager {
public:
    ~DNComputerManager() override;

    // Made without touching the device; the class follows the version.
    static std::unique_ptr<DNComputerManager> computerManagerWithTargetIdentifier(const zo::ZoString* target,
                                                                                std::int32_t version);
    // With connect: the device found within 30 s, its announced version read,
    // the service opened. None on any failure.
    static std::unique_ptr<DNComputerManager> computerManagerWithTargetIdentifier(const zo::ZoString* target,
                                                                                std::int32_t version, bool connect);

    wendrel::WRDeviceRef device() const { return device_; }
    // Kept only to recognise the target when a detach is reported; deleteConnection does not
    // release it.
    void setDevice(wendrel::WRDeviceRef device) { device_ = device; }
    wendrel::WRDeviceListenerRef listener() const { return listener_; }
    // Passes the listener to the manager, whose deleteConnection destroys it. Replacing a listener
    // that is already set does not destroy the earlier one.
    void setListener(wendrel::WRDeviceListenerRef listener) { listener_ = listener; }
    zo::ZoString* targetIdentifier() const { return targetIdentifier_; }
    // Null clears the identifier.
    void setTargetIdentifier(const zo::ZoString* target);
    // Not owned: the request that made the delegate outlives the manager.
    DNProcessLinkProgressDelegate* progressDelegate() const { return progressDelegate_; }
    void setProgressDelegate(DNProcessLinkProgressDelegate* delegate) { progressDelegate_ = delegate; }
    // The version the device announced, which can differ from the one that chose the engine. It
    // stays 0 for a manager made without connecting.
    double supportedVersion() const { return version_; }
    void setSupportedVersion(double version) { version_ = version; }

    // Handed over when the connection is created, with the manager as context. The table should
    // therefore live at least as long as the connection, as the static one of version 1 does.
    virtual const wendrel::WendrelConnectionCallbacks* callbacks() const = 0;
    // Used for the log line that tells which engine was picked.
    virtual const char* className() const = 0;
    // The same service for each engine, hence not virtual.
    zo::ZoString* serviceName() const;

    virtual std::int32_t backupWithTargetIdentifier(const zo::ZoString* target, const zo::ZoDictionary* options) = 0;
    // Also called from the cancel notification, not just by an action, so an engine must accept a
    // null target and a call that arrives while another operation is under way.
    virtual std::int32_t cancelBackupWithTargetIdentifier(const zo::ZoString* target) = 0;
    virtual std::int32_t restoreWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                                     const zo::ZoArray* applicationIDs,
                                                     const zo::ZoDictionary* options) = 0;
    virtual std::int32_t changePasswordWithTargetIdentifier(const zo::ZoString* target, const zo::ZoString* oldPassword,
                                                            const zo::ZoString* newPassword) = 0;
    virtual std::int32_t infoWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                                  std::FILE* output) = 0;
    virtual std::int32_t listWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                                  std::FILE* output) = 0;
    virtual std::int32_t extractWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                                     const zo::ZoString* domainName, const zo::ZoString* relativePath,
                                                     const zo::ZoString* password) = 0;
    virtual std::int32_t removeWithSourceIdentifier(const zo::ZoString* source, const zo::ZoString* target,
                                                    const zo::ZoString* domainName,
                                                    const zo::ZoString* relativePath) = 0;
    virtual std::int32_t setCloudBackupEnabled(bool enabled) = 0;
    virtual std::int32_t eraseDevice(const zo::ZoObject* unused) = 0;

    // Takes effect only while a connection is set.
    void setRootDirectory(const zo::ZoString* path);
    // Called from the listener's detach callback; closes the connection if the device is the
    // stored target.
    void _deviceDetached(wendrel::WRDeviceRef device);
    // Answers 0 when disconnected or when there was nothing to disconnect, and -1 on an error.
    std::int32_t _closeConnection();
    // The overridable form for callers. The listener callbacks go to _closeConnection directly, so
    // an engine's override does not run on a detach.
    virtual std::int32_t closeConnection() { return _closeConnection(); }
    void _addCancelationObserver();
    void _removeCancelationObserver();
    // Can be called again: steps already done are skipped, and 0 is answered when nothing is left.
    std::int32_t deleteConnection();

protected:
    DNComputerManager() = default;

private:
    wendrel::WRDeviceRef device_ = nullptr;
    wendrel::WRDeviceListenerRef listener_ = nullptr;
    zo::Ref<zo::ZoString> targetIdentifier_;
    DNProcessLinkProgressDelegate* progressDelegate_ = nullptr;
    double version_ = 0;
    // True between adding and removing the observer, which lets both calls be repeated without
    // effect.
    bool hasObserver_ = false;
};

// Version 1 is refused: every operation answers -43 (info -1).
class DNComputerManager1 final : public DNComputerManager {
public:
    const wendrel::WendrelConnectionCallbacks* callbacks() const override;
    const char* className() const override { return "DNComputerManager1"; }
    std::int32_t backupWithTargetIdentifier(const zo::ZoString*, const zo::ZoDictionary*) override;
    std::int32_t cancelBackupWithTargetIdentifier(const zo::ZoString*) override;
    std::int32_t restoreWithSourceIdentifier(const zo::ZoString*, const zo::ZoString*, const zo::ZoArray*,
                                             const zo::ZoDictionary*) override;
    std::int32_t changePasswordWithTargetIdentifier(const zo::ZoString*, const zo::ZoString*,
                                                    const zo::ZoString*) override;
    std::int32_t infoWithSourceIdentifier(const zo::ZoString*, const zo::ZoString*, std::FILE*) override;
    std::int32_t listWithSourceIdentifier(const zo::ZoString*, const zo::ZoString*, std::FILE*) override;
    std::int32_t extractWithSourceIdentifier(const zo::ZoString*, const zo::ZoString*, const zo::ZoString*,
                                             const zo::ZoString*, const zo::ZoString*) override;
    std::int32_t removeWithSourceIdentifier(const zo::ZoString*, const zo::ZoString*, const zo::ZoString*,
                                            const zo::ZoString*) override;
    std::int32_t setCloudBackupEnabled(bool) override;
    std::int32_t eraseDevice(const zo::ZoObject*) override;
};

}  // namespace dunmarch
