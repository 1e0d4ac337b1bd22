/*
 * Builds the manager for one device and ties it to the device listener and the cancel
 * notification. The connecting factory waits for the device, reads its version, creates an engine,
 * opens the service and only then installs the listener callbacks and the cancel observer. A
 * detach of the target, or the listener stopping, leads to _closeConnection, which disconnects but
 * keeps the connection handle. deleteConnection is the step that gives back the observer, the
 * listener and the handle. The version 1 engine at the end logs and refuses each operation.
 */
#include "DNComputerManager.hpp"

#include <cstdlib>
#include <stdexcept>

#include "DNBackupChoice.hpp"
#include "DNComputerManager2.hpp"
#include "DNLog.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoNumber.hpp"

namespace dunmarch {

using namespace zo;
using namespace wendrel;

// constinit makes these constant-initialized, so code running during static initialization
// elsewhere can already use them.
constinit const ZoConstantString DNBackupCancelNotification("com.ostrel.dunmarch.Cancel");
constinit const ZoConstantString QVRBackupCancelTarget("QVRBackupCancelTarget");
constinit const ZoConstantString DNBackupServiceName("com.ostrel.dunmarch2");

namespace {

// Multiplied by DNTimeScale() at the point of use: a scale of 0.1 turns the wait into 3 seconds.
constexpr double kAttachSeconds = 30.0;

// The context is the pointer registered with WRDeviceListenerSetContext. It is stored as a
// DNComputerManager*, so the cast back from void* must name that same type.
void deviceDetachedCallback(WRDeviceListenerRef, WRDeviceRef device, void* context) {
    DNLog(4, "Device detached %p/%s", static_cast<void*>(device), device ? WRDeviceGetUDID(device)->UTF8String() : "");
    if (context) static_cast<DNComputerManager*>(context)->_deviceDetached(device);
}

// Once the listener has stopped, no detach can be reported through it, so the connection is closed
// here as well.
void listenerStoppedCallback(WRDeviceListenerRef, void* context) {
    DNLog(4, "Device listener stopped");
    if (context) static_cast<DNComputerManager*>(context)->_closeConnection();
}

// The device's "Version" as an integer: a number, or a text that starts with
// digits. 0 when it is neither.
std::int32_t announcedVersion(const ZoObject* value) {
    // A boolean is also a ZoNumber and would otherwise pass as version 0 or 1. It is turned into
    // 0, which the caller rejects as invalid.
    if (auto* n = cast<const ZoNumber>(value)) return n->isBoolean() ? 0 : n->intValue();
    // atoi stops at the first character that is not a digit, so "2.4" gives 2 and "abc" gives 0.
    if (auto* s = cast<const ZoString>(value)) return static_cast<std::int32_t>(std::atoi(s->UTF8String()));
    return 0;
}

}  // namespace

// The whole text must parse as a number above zero, or the scale stays 1. "0.5" gives 0.5, while
// "2x", "0" and "-1" all give 1.
double DNTimeScale() {
    const char* s = std::getenv("DUNMARCH_TIME_SCALE");
    if (!s || !*s) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    return v > 0 && end && *end == '\0' ? v : 1.0;
}

// Only the observer is taken away here. The listener and the connection are released by
// deleteConnection, which the owner has to call first.
DNComputerManager::~DNComputerManager() {
    // deleteConnection has normally run; an observer must never outlive us.
    _removeCancelationObserver();
}

std::unique_ptr<DNComputerManager> DNComputerManager::computerManagerWithTargetIdentifier(const ZoString* target,
                                                                                        std::int32_t version) {
    std::unique_ptr<DNComputerManager> m;
    // Anything below 2 gets the refusing engine, including 0 and negative numbers; 2 and above get
    // DNComputerManager2.
    if (static_cast<double>(version) < 2.0) m.reset(new DNComputerManager1);
    else m.reset(new DNComputerManager2);
    DNLog(6, "Using %s", m->className());
    m->setTargetIdentifier(target);
    return m;
}

// A version of 0 means "use what the device announces", which is why it is refused when connect is
// false and there is no device to ask. Until the manager takes over the listener near the end,
// each failing return has to destroy it itself.
std::unique_ptr<DNComputerManager> DNComputerManager::computerManagerWithTargetIdentifier(const ZoString* target,
                                                                                        std::int32_t version,
                                                                                        bool connect) {
    if (!connect) {
        if (version == 0) throw std::logic_error("Version may not be zero when not connecting to device");
        return computerManagerWithTargetIdentifier(target, version);
    }
    DNLog(6, "Attaching to device with target identifier %s", target ? target->UTF8String() : "(null)");
    WRDeviceListenerRef listener = WRDeviceListenerCreate();
    WRDeviceRef device =
        listener && target ? WRDeviceWaitForAttachedDevice(listener, target, kAttachSeconds * DNTimeScale()) : nullptr;
    if (!device) {
        DNLog(3, "Error attaching to device");
        WRDeviceListenerDestroy(listener);
        return nullptr;
    }
    DNLog(6, "Getting 'Version' from korrin");
    Ref<ZoObject> value;
    // A failed query and a successful one without a value are different cases: the first gives up,
    // the second goes on as version 1.
    if (WRDeviceCopyOMDValue(device, ZoStr("com.ostrel.mobile.backup"), ZoStr("Version"), &value, 1) != kWRSuccess) {
        DNLog(3, "Error copying 'Version' from korrin");
        WRDeviceListenerDestroy(listener);
        return nullptr;
    }
    std::int32_t deviceVersion = 1;
    if (!value) {
        DNLog(6, "No 'Version' value in korrin (assuming version 1)");
    } else {
        deviceVersion = announcedVersion(value.get());
        if (deviceVersion == 0) {
            DNLog(3, "Invalid 'Version' string");
            WRDeviceListenerDestroy(listener);
            return nullptr;
        }
    }
    // The caller's version picks the engine, while deviceVersion is kept for setSupportedVersion.
    // With 2 requested and 3 announced, the engine is DNComputerManager2 and supportedVersion()
    // answers 3.0.
    if (version == 0) version = deviceVersion;
    std::unique_ptr<DNComputerManager> m = computerManagerWithTargetIdentifier(target, version);
    DNLog(6, "Creating connection");
    WendrelConnectionRef connection = nullptr;
    Ref<ZoString> reason;
    // The engine must exist before the connection, because it supplies the callback table and is
    // itself the callback context. The cast fixes the type behind the void* to the base class.
    if (std::int32_t r = WRCreateWendrelConnectionForComputer(1, m->callbacks(), static_cast<DNComputerManager*>(m.get()),
                                                              &connection, &reason)) {
        DNLog(3, "Error creating connection: %d %s", r, reason ? reason->UTF8String() : "");
        WRDeviceListenerDestroy(listener);
        return nullptr;
    }
    m->setConnection(connection);
    DNLog(6, "Setting root directory of connection");
    // Set before connecting, so the root is in place when the service starts talking.
    WRSetRootDirectory(connection, backupRootDirectory());
    DNLog(6, "Connecting");
    auto options = ZoDictionary::dictionaryWithPairs({{ZoStr("TimeoutConnection").get(), ZoNumber::no()},
                                                      {ZoStr("UnlockEscrowBag").get(), ZoNumber::yes()}});
    if (std::int32_t r = WRConnectToServiceOnDeviceWithOptions(connection, device, m->serviceName(), options, &reason)) {
        if (WRShouldLog(3))
            _WRLog("Common\\Source\\DNComputerManager",
                   "_C_DNComputerManager_computerManagerWithTargetIdentifier_version_connect_", 3,
                   "Error %d connecting to server: %@", r, reason.get());
        // The handle is deleted and then cleared in the manager, so no stale pointer stays behind
        // in it.
        WRDeleteWendrelConnection(connection, nullptr);
        m->setConnection(nullptr);
        WRDeviceListenerDestroy(listener);
        return nullptr;
    }
    // The device is stored before the callbacks are installed, because _deviceDetached compares
    // against it. The observer comes last, so none of the failing paths above has one to remove.
    m->setDevice(device);
    m->setListener(listener);
    m->setSupportedVersion(static_cast<double>(deviceVersion));
    WRDeviceListenerSetDetachedCallback(listener, deviceDetachedCallback);
    WRDeviceListenerSetStoppedCallback(listener, listenerStoppedCallback);
    WRDeviceListenerSetContext(listener, static_cast<DNComputerManager*>(m.get()));
    m->_addCancelationObserver();
    return m;
}

void DNComputerManager::setTargetIdentifier(const ZoString* target) {
    targetIdentifier_ = target ? ZoString::stringWithString(target) : nullptr;
}

ZoString* DNComputerManager::serviceName() const { return DNBackupServiceName.get(); }

// Without a connection the call does nothing; the path is not remembered for later.
void DNComputerManager::setRootDirectory(const ZoString* path) {
    if (connection()) WRSetRootDirectory(connection(), path);
}

void DNComputerManager::_deviceDetached(WRDeviceRef device) {
    // The listener may report other handsets too. Only the very handle stored by setDevice counts
    // as the target, and a null device never matches.
    if (device && device == device_) {
        DNLog(6, "Target device detached");
        _closeConnection();
    } else {
        DNLog(6, "Device other than target detached");
    }
}

// Having no connection counts as success. The handle is kept after disconnecting, whether that
// worked or not, so deleteConnection can still release it.
std::int32_t DNComputerManager::_closeConnection() {
    if (!connection()) return 0;
    DNLog(6, "Disconnecting");
    Ref<ZoString> reason;
    if (WRDisconnect(connection(), nullptr, &reason) != kWRSuccess) {
        DNLog(3, "Error disconnecting: %s", reason ? reason->UTF8String() : "");
        return -1;
    }
    return 0;
}

void DNComputerManager::_addCancelationObserver() {
    // The flag makes a repeated call harmless; a second registration would run the cancel twice
    // for one notification.
    if (hasObserver_) return;
    hasObserver_ = true;
    DNLog(6, "Adding observer for backup cancellation notifications");
    // The lambda holds a bare `this`, so the registration must be gone before the object is. The
    // same pointer serves as the observer key for removal.
    ZoDistributedNotificationCenter::defaultCenter()->addObserver(
        static_cast<const void*>(this),
        [this](ZoNotification* n) {
            ZoDictionary* info = n ? n->userInfo() : nullptr;
            // A notification without user info, or whose target is not a string, still reaches the
            // engine, with a null target.
            auto* target = info ? cast<ZoString>(info->objectForKey(QVRBackupCancelTarget.get())) : nullptr;
            cancelBackupWithTargetIdentifier(target);
        },
        DNBackupCancelNotification.get(), nullptr);
}

void DNComputerManager::_removeCancelationObserver() {
    if (!hasObserver_) return;
    hasObserver_ = false;
    DNLog(6, "Removing observer for backup cancellation notifications");
    ZoDistributedNotificationCenter::defaultCenter()->removeObserver(static_cast<const void*>(this),
                                                                      DNBackupCancelNotification.get(), nullptr);
}

// The observer and listener go first, so neither can call into the manager while its connection is
// being deleted. If the deletion fails, the handle stays set and -1 is returned; a second call
// skips the finished steps and tries the deletion again.
std::int32_t DNComputerManager::deleteConnection() {
    _removeCancelationObserver();
    if (listener_) {
        WRDeviceListenerDestroy(listener_);
        listener_ = nullptr;
    }
    if (connection()) {
        DNLog(6, "Deleting connection");
        Ref<ZoString> reason;
        if (WRDeleteWendrelConnection(connection(), &reason) != kWRSuccess) {
            DNLog(3, "Error deleting connection: %s", reason ? reason->UTF8String() : "");
            return -1;
        }
        setConnection(nullptr);
    }
    return 0;
}

// ---- version 1 ----

const WendrelConnectionCallbacks* DNComputerManager1::callbacks() const {
    // Static, so the returned address stays valid after the call; the empty braces leave each
    // entry zero.
    static const WendrelConnectionCallbacks none{};
    return &none;
}

namespace {
// Shared by the version 1 operations so that they log and answer alike; only info has its own
// message and code.
std::int32_t unsupported() {
    DNLog(3, "Unsupported backup version (version 1).");
    return -43;
}
}  // namespace

std::int32_t DNComputerManager1::backupWithTargetIdentifier(const ZoString*, const ZoDictionary*) { return unsupported(); }
std::int32_t DNComputerManager1::cancelBackupWithTargetIdentifier(const ZoString*) { return unsupported(); }
std::int32_t DNComputerManager1::restoreWithSourceIdentifier(const ZoString*, const ZoString*, const ZoArray*,
                                                             const ZoDictionary*) {
    return unsupported();
}
std::int32_t DNComputerManager1::changePasswordWithTargetIdentifier(const ZoString*, const ZoString*, const ZoString*) {
    return unsupported();
}
std::int32_t DNComputerManager1::infoWithSourceIdentifier(const ZoString*, const ZoString*, std::FILE*) {
    DNLog(3, "Backup is in format that doesn't support displaying info");
    return -1;
}
std::int32_t DNComputerManager1::listWithSourceIdentifier(const ZoString*, const ZoString*, std::FILE*) {
    return unsupported();
}
std::int32_t DNComputerManager1::extractWithSourceIdentifier(const ZoString*, const ZoString*, const ZoString*,
                                                             const ZoString*, const ZoString*) {
    return unsupported();
}
std::int32_t DNComputerManager1::removeWithSourceIdentifier(const ZoString*, const ZoString*, const ZoString*,
                                                            const ZoString*) {
    return unsupported();
}
std::int32_t DNComputerManager1::setCloudBackupEnabled(bool) { return unsupported(); }
std::int32_t DNComputerManager1::eraseDevice(const ZoObject*) { return unsupported(); }

}  // namespace dunmarch
