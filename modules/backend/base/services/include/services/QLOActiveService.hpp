#pragma once
// Active services: named components that a host object (the active object,
// outside this library) registers, wakes, activates and unregisters. A
// service counts the users of its functional state and tears it down on a
// later pass after the last one leaves; mirrors the functional state and
// error of the services it depends on; can be locked by one other service
// at a time; reads its configuration from its owner under its own name; and
// saves through the owner's persistence service. Services live on the main
// thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ZoString_QLO.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoLock.hpp"
#include "zo/ZoObject.hpp"

namespace services {

class QLOActiveService;

// What the services need of their owner; the host implements it. The
// owner relays a service's announced key changes to the observers of the
// key path "<underscored service name>.<key>" (ZoObject observing).
class QLOActiveObject : public zo::ZoObject {
public:
    virtual QLOActiveService* serviceWithName(const zo::ZoString* name) = 0;
    virtual zo::Ref<zo::ZoObject> informationForKey(const zo::ZoString* key) = 0;
    virtual void setInformation(zo::ZoObject* value, const zo::ZoString* key) = 0;
    virtual zo::Ref<zo::ZoObject> objectForKey(const zo::ZoString* key, const zo::ZoString* serviceName) = 0;
    virtual zo::Ref<zo::ZoString> stringForKey(const zo::ZoString* key, const zo::ZoString* serviceName) = 0;
    virtual bool boolForKey(const zo::ZoString* key, const zo::ZoString* serviceName) = 0;
    virtual zo::Ref<zo::ZoString> resourcePathForFileWithName(const zo::ZoString* file,
                                                              const zo::ZoString* serviceName) = 0;
    virtual zo::Ref<zo::ZoString> resourcePathForKey(const zo::ZoString* key, const zo::ZoString* serviceName) = 0;
    virtual zo::Ref<zo::ZoDictionary> allPropertiesForServiceWithName(const zo::ZoString* serviceName) = 0;
    virtual bool savingIsForced() = 0;
    virtual void scheduleServiceSave(QLOActiveService* service) = 0;
    virtual void unscheduleServiceSave(QLOActiveService* service) = 0;
    virtual void serviceWillChange(QLOActiveService* service) = 0;
    virtual void serviceDidChange(QLOActiveService* service) = 0;
    virtual void serviceWillChangeValueForKey(QLOActiveService* service, const zo::ZoString* key) = 0;
    virtual void serviceDidChangeValueForKey(QLOActiveService* service, const zo::ZoString* key) = 0;
    virtual void addObserverForServiceWithName(zo::ZoObject* observer, const zo::ZoString* serviceName,
                                               const zo::ZoString* keyPath, unsigned options, void* context) = 0;
    virtual void removeObserverForServiceWithName(zo::ZoObject* observer, const zo::ZoString* serviceName,
                                                  const zo::ZoString* keyPath) = 0;
};

// The owner of the services of one connected device.
class QLODeviceObject : public QLOActiveObject {
public:
    // The device's unique identifier; none when the host does not know it.
    virtual zo::Ref<zo::ZoString> deviceUID() const { return nullptr; }
};

// The persistence service's messages: every service named
// "com.ostrel.persistence" answers them.
class QLOPersistence {
public:
    virtual ~QLOPersistence() = default;
    virtual void save() = 0;
    // Removes every state kept under the domain.
    virtual void cleanupDomain(const zo::ZoString* domain) = 0;
};

class QLOActiveService : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOActiveService)
public:
    QLOActiveService();
    ~QLOActiveService() override;

    // ---- Host entry points ----
    bool _serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const zo::ZoString* name);
    void _serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const zo::ZoString* name);
    void _awakeFromBootstrapIfNeeded();
    void _activeObjectWasActivated();
    virtual void prepareForApplicationQuit() {}
    virtual void commitOnChange() {}
    void _reorderServicesToUnregister(zo::ZoMutableArray* names);
    zo::ZoComparisonResult compare(QLOActiveService* other);
    bool dependsOnService(QLOActiveService* other);
    static zo::Ref<zo::ZoArray> dependentServiceNamesForServiceWithName(const zo::ZoString*, zo::ZoClass*) {
        return zo::ZoArray::array();
    }
    static zo::Ref<zo::ZoString> htmlDescriptionWithServiceName(const zo::ZoString*, zo::ZoClass*) { return nullptr; }
    virtual zo::Ref<zo::ZoString> htmlDescription() const { return nullptr; }

    // ---- State ----
    QLOActiveObject* activeObject() const { return _activeObject; }
    zo::Ref<zo::ZoString> serviceName() const;
    zo::Ref<zo::ZoString> serviceClass() const;
    zo::Ref<zo::ZoString> description() const override;
    zo::Ref<zo::ZoString> logDomain();
    bool wasAwakenFromBootstrap() const { return _awakenFromBootstrap; }
    std::uint32_t _changeCount() const;
    bool isFunctional() const { return _functional; }
    void setIsFunctional(bool flag);
    bool canBecomeFunctional() const { return _canBecomeFunctional; }
    void setCanBecomeFunctional(bool flag);
    bool isUpdating() const { return _isUpdating; }
    void setIsUpdating(bool flag);
    bool smartSaving() const { return _smartSaving; }
    void setSmartSaving(bool flag);
    bool needsSaving() const { return _needsSaving; }
    void setNeedsSaving(bool flag);
    zo::ZoError* error() const { return _reserved.error; }
    void setError(zo::ZoError* error);
    QLOActiveService* lockingService() const { return _reserved.lockHolder; }
    void setLockingService(QLOActiveService* service) { _reserved.lockHolder = service; }
    std::uint32_t functionalRetainCount() const { return _functionalRetainCount; }
    void setFunctionalRetainCount(std::uint32_t count);
    // The owner when it is a device object; none without owner; a broken
    // invariant otherwise.
    virtual QLODeviceObject* device() const;

    // ---- Functional state ----
    void retainFunctionalState();
    void releaseFunctionalState();
    zo::Ref<zo::ZoArray> functionalStateDependencies();
    virtual zo::Ref<zo::ZoArray> unregisterDependencies() { return functionalStateDependencies(); }
    void _deactivateFunctionalState();
    zo::Ref<zo::ZoError> makeServiceBecomeFunctional() { return makeServiceBecomeFunctionalWithParentActivity(nullptr); }
    virtual zo::Ref<zo::ZoError> makeServiceBecomeFunctionalWithParentActivity(zo::ZoObject* activity);
    zo::Ref<zo::ZoError> lockFunctionalStateForService(QLOActiveService* service);
    void unlockFunctionalStateForService(QLOActiveService* service);
    virtual zo::Ref<zo::ZoError> serviceClaimsLock(QLOActiveService* service);

    // ---- Configuration from the owner ----
    zo::Ref<zo::ZoObject> objectForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoString> stringForKey(const zo::ZoString* key);
    bool boolForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoString> resourcePathForFileWithName(const zo::ZoString* file);
    virtual zo::Ref<zo::ZoString> resourcePathForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoDictionary> allProperties();
    zo::Ref<zo::ZoString> localizedStringForKey(const zo::ZoString* key) { return stringForKey(key); }
    zo::ZoInteger intForKey(const zo::ZoString* key);
    zo::ZoInteger hexIntForKey(const zo::ZoString* key);
    zo::Ref<zo::ZoString> serviceVersion();
    zo::Ref<zo::ZoString> lastSeenVersion();
    void updateLastSeenVersion();
    zo::Ref<zo::ZoString> serviceHelp();
    virtual zo::Ref<zo::ZoString> builtinHelp() { return zo::ZoStr("Developer did not enter any useful information on that service"); }
    zo::Ref<zo::ZoObject> valueForUndefinedKey(const zo::ZoString* key) const override;

    // ---- Volatile information ----
    void storeVolatileInformation(zo::ZoObject* object, const zo::ZoString* key);
    zo::Ref<zo::ZoObject> volatileInformationForKey(const zo::ZoString* key);
    void removeVolatileInformationForKey(const zo::ZoString* key);

    // ---- Change notification and saving ----
    void serviceWillChangeInternalState();
    void serviceDidChangeInternalState();
    void serviceWillChangeValueForKey(const zo::ZoString* key);
    void serviceDidChangeValueForKey(const zo::ZoString* key);
    // The platform's announcements, extended for the owner.
    void willChangeValueForKey(const zo::ZoString* key);
    void didChangeValueForKey(const zo::ZoString* key);
    void willChangeValuesAtIndexesForKey(const zo::ZoString* key);
    void didChangeValuesAtIndexesForKey(const zo::ZoString* key);
    void save();
    bool shouldSaveNow();

    // ---- Subclass hooks ----
    virtual zo::Ref<zo::ZoArray> dependencies() { return nullptr; }
    virtual zo::Ref<zo::ZoDictionary> observedServices() { return nullptr; }
    virtual void activateFunctionalState() {}
    virtual void deactivateFunctionalState() {}
    virtual void finalizeUnlocking() {}
    virtual void observeValueForKeyPathOfServiceWithName(const zo::ZoString* keyPath, const zo::ZoString* serviceName,
                                                         zo::ZoDictionary* change) {
        (void)keyPath, (void)serviceName, (void)change;
    }
    virtual zo::Ref<zo::ZoArray> unusedDependencies() { return nullptr; }
    // Overrides must call these base implementations.
    virtual void awakeFromBootstrap();
    virtual bool serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const zo::ZoString* name);
    virtual void serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const zo::ZoString* name);
    virtual void activeObjectWasActivated();

    // The platform's observation callback: changes of the dependencies.
    void observeValueForKeyPath(const zo::ZoString* keyPath, zo::ZoObject* object, zo::ZoDictionary* change,
                                void* context) override;

protected:
    void setSuperCalled() { _reserved.superCalled = true; }

private:
    struct Reserved {
        zo::Ref<zo::ZoMutableDictionary> volatileInformation;
        bool lockInProgress = false;
        bool superCalled = false;
        zo::Ref<QLOActiveService> lockHolder;
        std::int32_t lockCount = 0;
        zo::Ref<zo::ZoError> error;
        zo::Ref<zo::ZoArray> dependencyCache;
        // Services whose lock was taken from them by an automatic unlock.
        std::vector<const QLOActiveService*> automaticallyUnlocked;
    };
    void checkMainThread(const char* operation) const;
    void checkSuperCalled(const char* operation);
    void forwardObservation(const zo::ZoString* key, const zo::ZoString* service, zo::ZoDictionary* change);
    void observeDependency(const zo::ZoString* dependency, bool add, QLOActiveObject* owner);

    zo::Ref<zo::ZoString> _serviceName;
    QLOActiveObject* _activeObject = nullptr;
    std::uint32_t _changeCount_ = 0;
    zo::Ref<zo::ZoString> _logDomain;
    bool _functional = true;
    bool _canBecomeFunctional = false;
    bool _awakenFromBootstrap = false;
    bool _smartSaving = false;
    bool _needsSaving = false;
    std::uint32_t _functionalRetainCount = 0;
    bool _hasToCleanFunctionalState = false;
    bool _isUpdating = false;
    Reserved _reserved;
    zo::Ref<zo::ZoRecursiveLock> _lock;
};

// The service of one connected device (service side 1) and its daemon
// variant (side 2). Subclasses may still override the older device hooks.
class QLODeviceService : public QLOActiveService {
    ZO_DECLARE_CLASS(QLODeviceService)
public:
    QLODeviceService() = default;
    static int serviceSide() { return 1; }
    QLODeviceObject* device() const override;
    zo::Ref<zo::ZoString> resourcePathForKey(const zo::ZoString* key) override;
    bool serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const zo::ZoString* name) override;
    void serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const zo::ZoString* name) override;
    // Legacy hooks; a subclass that overrides one says so through the
    // matching query, so that the base can tell an override from its own.
    virtual bool serviceWillBeRegisteredToDevice(QLODeviceObject* device, const zo::ZoString* name);
    virtual void serviceWillBeUnregisteredFromDevice(QLODeviceObject* device, const zo::ZoString* name);
    virtual bool overridesRegistrationToDevice() const { return false; }
    virtual bool overridesUnregistrationFromDevice() const { return false; }

private:
    [[maybe_unused]] void* _reserved2 = nullptr;
};

class QLODaemonDeviceService : public QLODeviceService {
    ZO_DECLARE_CLASS(QLODaemonDeviceService)
public:
    QLODaemonDeviceService() = default;
    static int serviceSide() { return 2; }
};

// The revision checker a device object may hold under
// "com.ostrel.revisionchecker".
class QLORevisionChecker {
public:
    virtual ~QLORevisionChecker() = default;
    virtual zo::Ref<zo::ZoString> replacementKeyForKey(const zo::ZoString* key, const zo::ZoString* serviceName) = 0;
};

}  // namespace services
