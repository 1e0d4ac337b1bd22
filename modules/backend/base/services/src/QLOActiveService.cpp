/*
 * Runs the life of a service: its owner registers it, wakes it, activates it and later unregisters
 * it, through underscored entry points that call an overridable hook and then check that the base
 * version ran. On waking, the service observes its dependencies through the owner, and their
 * changes come back through observeValueForKeyPath, which updates its own functional state and
 * error. Users retain and release the functional state; the first retain activates it and the last
 * release queues a deactivation that a new retain can still call off. State setters wrap their
 * change in a will and did pair, so the owner sees nested changes as one. The recursive lock
 * guards the name, the change count and the volatile information, while the functional state and
 * its dependencies are meant for the main thread.
 */
#include "services/QLOActiveService.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "async/AYPerformPool.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOErrorFactory.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoError_QLO.hpp"
#include "base/ZoException_QLO.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

using namespace base;
using namespace async;

namespace services {

ZO_DEFINE_CLASS(QLOActiveService, ZoObject)

namespace {

// The deferred deactivation is sent by name.
[[maybe_unused]] const bool kServiceMethods = [] {
    // The text must match the name that setFunctionalRetainCount and _deactivateFunctionalState
    // pass when they queue or cancel the call; with another spelling the queued call would not
    // find this method.
    QLOActiveService::staticClass()->addMethod(
        "_deactivateFunctionalState", [](ZoObject* self, ZoObject*, ZoObject*) -> Ref<ZoObject> {
            static_cast<QLOActiveService*>(self)->_deactivateFunctionalState();
            return nullptr;
        });
    return true;
}();

// Builds the path under which the owner relays a service's changes. The service name is
// underscored first because observeValueForKeyPath takes the first dot as the end of the name.
Ref<ZoString> keyPathFor(const ZoString* serviceName, const char* key) {
    return ZoString::stringWithFormat("%@.%s", stringByConvertingToUnderscoredName(serviceName).get(), key);
}

// Null and objects that are not numbers read as false, so a change without a new value counts as a
// dependency going down.
bool boolOf(ZoObject* v) {
    if (auto* n = cast<ZoNumber>(v)) return n->boolValue();
    return false;
}

// Holds the service's lock for a scope, exceptions included.
class Locked {
public:
    // The lock has to be recursive: save() holds it while serviceWillChangeInternalState() takes
    // it again on the same thread.
    explicit Locked(ZoRecursiveLock* l) : l_(l) { l_->lock(); }
    ~Locked() { l_->unlock(); }
    // A copy would unlock a second time for a single lock call.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    // Not owned; the service that holds the lock object must outlive the scope.
    ZoRecursiveLock* l_;
};

}  // namespace

// ---- Creation ----

QLOActiveService::QLOActiveService() : _lock(make<ZoRecursiveLock>()) { setCanBecomeFunctional(true); }

// Takes the service out of the notification center, which could otherwise still address it after
// its memory is gone. Key observations are a separate matter and end when the service is
// unregistered.
QLOActiveService::~QLOActiveService() { ZoNotificationCenter::defaultCenter()->removeObserver(static_cast<const ZoObject*>(this)); }

// A call from another thread is logged with its stack but not stopped; the caller carries on
// afterwards.
void QLOActiveService::checkMainThread(const char* operation) const {
    if (ZoThread::isMainThread()) return;
    QLO_LOG("%s (for <%@ %p>) called in a non main thread. Stack trace:\n%@", operation, ZoStr(className()).get(),
            static_cast<const void*>(this), qloSymbolsForCurrentThreadStack().get());
}

// Works together with the entry points below, which clear the flag before they call a hook. The
// base hook sets it again, so a flag still down means that an override left the base out.
void QLOActiveService::checkSuperCalled(const char* operation) {
    if (!_reserved.superCalled) QLO_FATAL("-[%@ %s] did not call super implementation", ZoStr(className()).get(), operation);
}

// ---- Host entry points ----

bool QLOActiveService::_serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const ZoString* name) {
    _reserved.superCalled = false;
    // A hook that refuses may do so before it reaches the base version, so the flag is checked
    // only after success.
    if (!serviceWillBeRegisteredToActiveObject(owner, name)) return false;
    checkSuperCalled("serviceWillBeRegisteredToActiveObject:withName:");
    return true;
}

void QLOActiveService::_serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const ZoString* name) {
    _reserved.superCalled = false;
    serviceWillBeUnregisteredFromActiveObject(owner, name);
    checkSuperCalled("serviceWillBeUnregisteredFromActiveObject:withName:");
}

void QLOActiveService::_awakeFromBootstrapIfNeeded() {
    if (_awakenFromBootstrap) return;
    AYPerformPoolScope pool;
    // Set before the hook runs, so that a call to this method from inside the hook returns at once
    // instead of waking the service twice.
    _awakenFromBootstrap = true;
    QLO_LOG("Awaking from boostrap");
    _reserved.superCalled = false;
    awakeFromBootstrap();
    QLO_LOG("Done awaking from bootstrap");
    checkSuperCalled("awakeFromBootstrap");
}

void QLOActiveService::_activeObjectWasActivated() {
    _reserved.superCalled = false;
    activeObjectWasActivated();
    checkSuperCalled("activeObjectWasActivated");
}

void QLOActiveService::activeObjectWasActivated() { setSuperCalled(); }

bool QLOActiveService::serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const ZoString* name) {
    if (_activeObject) QLO_FATAL("Registering the same service to an active object twice...");
    Locked g(_lock);
    _activeObject = owner;
    // The name is copied so that a mutable text changed later by its owner does not rename the
    // service.
    _serviceName = name ? static_ref_cast<ZoString>(name->copy()) : nullptr;
    setSuperCalled();
    return true;
}

void QLOActiveService::serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const ZoString*) {
    if (owner != _activeObject) QLO_FATAL("Unegistering the wrong active object from service");
    {
        Locked g(_lock);
        setSuperCalled();
        if (_functionalRetainCount != 0) QLO_LOG("Service should not be used at this time");
        if (_reserved.lockHolder) QLO_LOG("Service should not be locked by %@ at this time", _reserved.lockHolder.get());
    }
    // Runs a deactivation that is still queued right now, while _activeObject and the name are
    // set, so the hook can still reach the owner. The lock is released first, so the subclass code
    // does not run under it. Without a queued deactivation this does nothing.
    _deactivateFunctionalState();
    if (_smartSaving && owner) owner->unscheduleServiceSave(this);
    {
        Locked g(_lock);
        _activeObject = nullptr;
        _serviceName = nullptr;
    }
    // Observers were added on waking, so a service that was not woken has none to remove. The
    // owner comes from the parameter because _activeObject is already null here. The removals
    // mirror the additions in awakeFromBootstrap; a change to one side needs the same change on
    // the other.
    if (_awakenFromBootstrap && owner) {
        if (_reserved.dependencyCache)
            for (const auto& d : *_reserved.dependencyCache)
                if (auto* name = cast<ZoString>(d.get())) observeDependency(name, false, owner);
        if (Ref<ZoDictionary> observed = observedServices()) {
            observed->forEach([&](ZoObject* k, ZoObject* v) {
                auto* service = cast<ZoString>(k);
                auto* paths = cast<ZoArray>(v);
                if (!service || !paths) return;
                for (const auto& p : *paths)
                    if (auto* path = cast<ZoString>(p.get())) owner->removeObserverForServiceWithName(this, service, path);
            });
        }
    }
}

// Adds or removes the three observations for one dependency. They are placed on the owner and not
// on the dependency itself, so they are made by name even when no such service is registered yet.
void QLOActiveService::observeDependency(const ZoString* dependency, bool add, QLOActiveObject* owner) {
    for (const char* key : {"isFunctional", "canBecomeFunctional", "error"}) {
        Ref<ZoString> path = keyPathFor(dependency, key);
        if (add)
            owner->addObserver(this, path, ZoObject::ZoKeyValueObservingOptionNew | ZoObject::ZoKeyValueObservingOptionOld);
        else
            owner->removeObserver(this, path);
    }
}

void QLOActiveService::awakeFromBootstrap() {
    _awakenFromBootstrap = true;
    setSuperCalled();
    Ref<ZoArray> deps = dependencies();
    // The list is copied and kept, because unregistering must remove observers for the same names
    // even if dependencies() later answers something else.
    _reserved.dependencyCache = deps ? ZoArray::arrayWithArray(deps) : nullptr;
    bool canBecome = canBecomeFunctional();
    bool functional = isFunctional();
    if (_reserved.dependencyCache && _activeObject) {
        for (const auto& d : *_reserved.dependencyCache) {
            auto* name = cast<ZoString>(d.get());
            if (!name) continue;
            QLOActiveService* s = _activeObject->serviceWithName(name);
            // A dependency that is not registered counts as neither functional nor able to become
            // so. For example, a service that starts as functional with dependencies A
            // (functional) and B (missing) ends as not functional.
            canBecome = canBecome && s && s->canBecomeFunctional();
            functional = functional && s && s->isFunctional();
            observeDependency(name, true, _activeObject);
        }
    }
    // Set after the loop so that the owner hears of one change at most per flag, not of one for
    // each dependency.
    setIsFunctional(functional);
    setCanBecomeFunctional(canBecome);
    // Extra observations the subclass asks for, as a dictionary from service name to an array of
    // key paths. Entries of other types are skipped.
    if (Ref<ZoDictionary> observed = observedServices(); observed && _activeObject) {
        observed->forEach([&](ZoObject* k, ZoObject* v) {
            auto* service = cast<ZoString>(k);
            auto* paths = cast<ZoArray>(v);
            if (!service || !paths) return;
            for (const auto& p : *paths)
                if (auto* path = cast<ZoString>(p.get()))
                    _activeObject->addObserverForServiceWithName(
                        this, service, path,
                        ZoObject::ZoKeyValueObservingOptionNew | ZoObject::ZoKeyValueObservingOptionOld, nullptr);
        });
    }
}

// ---- Dependency changes ----

void QLOActiveService::forwardObservation(const ZoString* key, const ZoString* service, ZoDictionary* change) {
    observeValueForKeyPathOfServiceWithName(key, service, change);
}

void QLOActiveService::observeValueForKeyPath(const ZoString* keyPath, ZoObject* object, ZoDictionary* change, void*) {
    checkMainThread("observeValueForKeyPath:ofObject:change:context:");
    auto* owner = cast<QLOActiveObject>(object);
    if (!owner || !keyPath) return;
    // In "a_b.isFunctional" the first dot ends the service part "a_b" and leaves "isFunctional" as
    // the key. Later dots stay in the key, so a nested path survives. A path without a dot names
    // no service and is dropped.
    ZoRange dot = keyPath->rangeOfString(ZoStr("."));
    if (dot.location == ZoNotFound) return;
    Ref<ZoString> service = stringByConvertingToDottedName(keyPath->substringToIndex(dot.location));
    Ref<ZoString> key = keyPath->substringFromIndex(dot.location + 1);
    Ref<ZoArray> cache = functionalStateDependencies();
    // Not a dependency, so the change stems from observedServices() and goes to the subclass hook
    // without touching this service's own state.
    if (!cache || !cache->containsObject(service)) {
        forwardObservation(key, service, change);
        return;
    }
    ZoObject* newValue = change ? change->objectForKey(std::string_view("new")) : nullptr;
    // A change dictionary cannot hold null, so a cleared value arrives as a ZoNull; from here on
    // both mean no value.
    if (cast<ZoNull>(newValue)) newValue = nullptr;
    // Asks the dependencies themselves through the owner, because the change tells about just one
    // of them. A name that is no text or has no registered service makes the answer false.
    auto allDependencies = [&](bool (QLOActiveService::*test)() const) {
        for (const auto& d : *cache) {
            auto* n = cast<ZoString>(d.get());
            QLOActiveService* s = n && _activeObject ? _activeObject->serviceWithName(n) : nullptr;
            if (!s || !(s->*test)()) return false;
        }
        return true;
    };
    const bool isFunctionalKey = key->isEqualToString(std::string_view("isFunctional"));
    const bool isCanBecomeKey = key->isEqualToString(std::string_view("canBecomeFunctional"));
    if (isFunctionalKey || isCanBecomeKey) {
        // Both keys follow the same rule, so the matching getter and setter are chosen here and
        // the logic is written once.
        bool (QLOActiveService::*get)() const =
            isFunctionalKey ? &QLOActiveService::isFunctional : &QLOActiveService::canBecomeFunctional;
        void (QLOActiveService::*set)(bool) =
            isFunctionalKey ? &QLOActiveService::setIsFunctional : &QLOActiveService::setCanBecomeFunctional;
        // One dependency going down is enough to take this service down, and that is passed to the
        // hook. Going up needs the whole list: with A and B both down, A's return changes nothing,
        // and B's return then finds both up and sets the flag.
        if (!boolOf(newValue) && (this->*get)()) {
            (this->*set)(false);
            forwardObservation(key, service, change);
        } else if (!(this->*get)() && allDependencies(get)) {
            (this->*set)(true);
        }
        return;
    }
    if (key->isEqualToString(std::string_view("error"))) {
        auto* newError = cast<ZoError>(newValue);
        // The first error of a dependency becomes this service's own. While an error is held,
        // later ones are ignored, also by setError.
        if (newError && !error()) {
            setError(newError);
            forwardObservation(key, service, change);
            return;
        }
        if (error()) return;
        // Reached when a dependency cleared its error and this service holds none. Another
        // dependency may still have one, and the first found in list order is taken over.
        for (const auto& d : *cache) {
            auto* n = cast<ZoString>(d.get());
            QLOActiveService* s = n && _activeObject ? _activeObject->serviceWithName(n) : nullptr;
            if (s && s->error()) {
                setError(s->error());
                return;
            }
        }
        forwardObservation(key, service, change);
        return;
    }
    forwardObservation(key, service, change);
}

// ---- State ----

Ref<ZoString> QLOActiveService::serviceName() const {
    // Answers a counted reference taken under the lock, so the text stays alive for the caller
    // even if the service is unregistered meanwhile.
    Locked g(_lock);
    return _serviceName;
}

Ref<ZoString> QLOActiveService::serviceClass() const { return ZoStr(className()); }

Ref<ZoString> QLOActiveService::description() const {
    if (!_activeObject)
        return ZoString::stringWithFormat("<%@ %p [unregistered]>", ZoStr(className()).get(), static_cast<const void*>(this));
    return ZoString::stringWithFormat("<%@ %@ %@>", ZoStr(className()).get(), serviceName().get(), _activeObject);
}

Ref<ZoString> QLOActiveService::logDomain() {
    Locked g(_lock);
    // The class name stands in while there is no service name and is not cached, so asking too
    // early does not fix the wrong domain.
    if (!_serviceName) return ZoStr(className());
    if (!_logDomain) _logDomain = ZoString::stringWithFormat(".service.%@", _serviceName.get());
    return _logDomain;
}

std::uint32_t QLOActiveService::_changeCount() const {
    Locked g(_lock);
    return _changeCount_;
}

// Setting true clears the error even when the flag was already true, since that step lies outside
// the test for a change.
void QLOActiveService::setIsFunctional(bool flag) {
    if (flag != _functional) {
        static const ZoConstantString key("isFunctional");
        serviceWillChangeValueForKey(key);
        _functional = flag;
        serviceDidChangeValueForKey(key);
    }
    if (flag) setError(nullptr);
}

void QLOActiveService::setCanBecomeFunctional(bool flag) {
    if (flag == _canBecomeFunctional) return;
    static const ZoConstantString key("canBecomeFunctional");
    serviceWillChangeValueForKey(key);
    _canBecomeFunctional = flag;
    serviceDidChangeValueForKey(key);
}

// An update holds one retain on the functional state, so the service is not deactivated halfway
// through. The early return for an unchanged flag keeps retain and release in pairs.
void QLOActiveService::setIsUpdating(bool flag) {
    if (flag == _isUpdating) return;
    static const ZoConstantString key("isUpdating");
    serviceWillChangeValueForKey(key);
    _isUpdating = flag;
    serviceDidChangeValueForKey(key);
    if (flag)
        retainFunctionalState();
    else
        releaseFunctionalState();
}

void QLOActiveService::setSmartSaving(bool flag) {
    if (flag == _smartSaving) return;
    _smartSaving = flag;
    // Without smart saving nothing should wait for a scheduled save any more, so a pending change
    // is saved at once.
    if (!flag && _needsSaving) save();
}

void QLOActiveService::setNeedsSaving(bool flag) {
    if (flag != _needsSaving) {
        static const ZoConstantString key("needsSaving");
        serviceWillChangeValueForKey(key);
        _needsSaving = flag;
        serviceDidChangeValueForKey(key);
    }
    // Outside the test for a change on purpose of the schedule: clearing an already clear flag
    // still takes the service off the owner's list.
    if (!flag && _smartSaving && _activeObject) _activeObject->unscheduleServiceSave(this);
}

void QLOActiveService::setError(ZoError* newError) {
    ZoError* current = _reserved.error;
    // An error is not replaced by another one; the caller has to clear it with null first. Setting
    // null twice also ends here, so observers hear of real changes only.
    if (current == newError || (current && newError)) return;
    Ref<ZoError> stored(newError);
    if (stored) {
        // A name already present is kept, so an error handed up a chain still tells where it
        // began: when B fails and A takes the error over, it goes on naming B.
        if (!originalServiceName(stored) && _serviceName) stored = errorWithOriginalServiceName(stored, _serviceName);
        QLO_LOG("Error: %@ - %@", stored->description().get(), serviceName().get());
    }
    static const ZoConstantString key("error");
    serviceWillChangeValueForKey(key);
    _reserved.error = stored;
    serviceDidChangeValueForKey(key);
}

QLODeviceObject* QLOActiveService::device() const {
    if (!_activeObject) return nullptr;
    auto* d = dynamic_cast<QLODeviceObject*>(_activeObject);
    if (!d) QLO_FATAL("Accessing 'device' for %@ while device is not an QLODeviceObject instance", this);
    return d;
}

// ---- Functional state ----

void QLOActiveService::retainFunctionalState() { setFunctionalRetainCount(_functionalRetainCount + 1); }

void QLOActiveService::releaseFunctionalState() {
    checkMainThread("releaseFunctionalState");
    // Checked before subtracting, because the count is unsigned and 0 - 1 would wrap to its
    // largest value.
    if (_functionalRetainCount == 0) {
        QLO_FATAL("Service %@ released too much", serviceName().get());
        return;
    }
    setFunctionalRetainCount(_functionalRetainCount - 1);
}

// Does the work for retain and release, and accepts steps of one. Leaving or reaching zero touches
// the dependencies, so a user holds one retain on each registered dependency however often this
// service itself is retained.
void QLOActiveService::setFunctionalRetainCount(std::uint32_t n) {
    checkMainThread("setFunctionalRetainCount:");
    const std::uint32_t c = _functionalRetainCount;
    if (n == c) return;
    if (n != c + 1 && n + 1 != c) {
        QLO_FATAL("Service %@ tries to change its functional retain count from %u to %u", serviceName().get(), c, n);
        return;
    }
    Ref<ZoArray> deps = functionalStateDependencies();
    auto eachDependency = [&](void (QLOActiveService::*fn)()) {
        if (!deps || !_activeObject) return;
        for (const auto& d : *deps)
            if (auto* name = cast<ZoString>(d.get()))
                if (QLOActiveService* s = _activeObject->serviceWithName(name)) (s->*fn)();
    };
    if (c == 0) {
        // A deactivation may still be queued from the last release. It is called off, and if it
        // had not yet run, the state is still active and must not be activated a second time.
        // Going 1, 0, 1 within one pass therefore calls neither hook.
        cancelDelayedPerformWithTarget(this, "_deactivateFunctionalState");
        _functionalRetainCount = 1;
        if (_hasToCleanFunctionalState)
            _hasToCleanFunctionalState = false;  // still active
        else
            activateFunctionalState();
        eachDependency(&QLOActiveService::retainFunctionalState);
    } else if (n == 0) {
        _functionalRetainCount = 0;
        // Marks the state as due for cleaning and leaves the work to a later pass. The mark, not
        // the queued call, decides whether there is anything to clean.
        _hasToCleanFunctionalState = true;
        performSelectorDelayed(this, "_deactivateFunctionalState");
        eachDependency(&QLOActiveService::releaseFunctionalState);
    } else {
        _functionalRetainCount = n;
    }
}

Ref<ZoArray> QLOActiveService::functionalStateDependencies() {
    checkMainThread("functionalStateDependencies");
    // Filled on first use, since a retain can come before the service is woken. A null answer is
    // not remembered, so dependencies() is then asked again the next time.
    if (!_reserved.dependencyCache) {
        Ref<ZoArray> deps = dependencies();
        if (deps) _reserved.dependencyCache = ZoArray::arrayWithArray(deps);
    }
    return _reserved.dependencyCache;
}

void QLOActiveService::_deactivateFunctionalState() {
    // Makes repeated calls harmless: the queued call, the unregistration and a lock claim can all
    // get here, and the first one does the work.
    if (!_hasToCleanFunctionalState) return;
    cancelDelayedPerformWithTarget(this, "_deactivateFunctionalState");
    _hasToCleanFunctionalState = false;
    deactivateFunctionalState();
}

// Walks down the dependency tree and stops at the first failure. The base raises no flag itself; a
// dependency that becomes functional is noticed through observeValueForKeyPath. An override that
// does the real start can use the answer to see whether the dependencies are ready.
Ref<ZoError> QLOActiveService::makeServiceBecomeFunctionalWithParentActivity(ZoObject* activity) {
    checkMainThread("makeServiceBecomeFunctionalWithParentActivity:");
    if (isFunctional()) return nullptr;
    // The old error has to go first, because setError would otherwise ignore the new one.
    setError(nullptr);
    Ref<ZoError> found;
    if (Ref<ZoArray> deps = functionalStateDependencies()) {
        for (const auto& d : *deps) {
            auto* name = cast<ZoString>(d.get());
            if (!name) continue;
            QLOActiveService* s = _activeObject ? _activeObject->serviceWithName(name) : nullptr;
            if (!s) {
                // Code 3 of the service domain reports a dependency that is not registered; its
                // name goes along as additional information.
                found = qloErrorWithDomain(QLOServiceErrorDomain, 3, name);
                break;
            }
            if (s->isFunctional()) continue;
            if (Ref<ZoError> e = s->makeServiceBecomeFunctionalWithParentActivity(activity)) {
                found = e;
                break;
            }
        }
    }
    setError(found);
    // Answers the stored error and not the local one: a dependency's error may have arrived by
    // observation during the loop, and setError then keeps that earlier one.
    return Ref<ZoError>(error());
}

// ---- Locking by another service ----

Ref<ZoError> QLOActiveService::lockFunctionalStateForService(QLOActiveService* s) {
    // Asking the holder to give way runs foreign code, which could ask for this lock again. Such a
    // nested request is turned down with an error, and each way out below must lower the flag
    // again.
    if (_reserved.lockInProgress) {
        QLO_LOG("Trying to acquire lock re-entrance error");
        return ZoError::errorWithDomain(ZoStr("ERROR"), 1, nullptr);
    }
    _reserved.lockInProgress = true;
    Ref<ZoError> answer;
    // A counted reference keeps the holder alive even if it gives up the lock while it is being
    // asked.
    Ref<QLOActiveService> holder = _reserved.lockHolder;
    if (holder.get() == s) {
        QLO_LOG("Increasing locking count for %@", s ? s->serviceName().get() : nullptr);
        ++_reserved.lockCount;
        _reserved.lockInProgress = false;
        return nullptr;
    }
    if (holder) {
        // The holder decides. A null answer means it gives way; an error leaves the lock where it
        // is and goes back to the caller.
        if (Ref<ZoError> e = holder->serviceClaimsLock(this)) {
            QLO_LOG("Can't give lock to %@ because %@ retains the lock. Error:\n%@", s ? s->serviceName().get() : nullptr,
                    holder->serviceName().get(), e.get());
            _reserved.lockInProgress = false;
            return e;
        }
        QLO_LOG("Automatic unlocking for %@", holder->serviceName().get());
        // Its own unlock later on is a no-op.
        _reserved.automaticallyUnlocked.push_back(holder.get());
    }
    QLO_LOG("Locking for %@", s ? s->serviceName().get() : nullptr);
    _reserved.lockCount = 1;
    _reserved.lockHolder = s;
    // The new holder may itself have lost the lock earlier. Its old entry is dropped, so that its
    // next unlock counts as a real one.
    std::erase(_reserved.automaticallyUnlocked, s);
    _reserved.lockInProgress = false;
    return answer;
}

Ref<ZoError> QLOActiveService::serviceClaimsLock(QLOActiveService*) {
    // This runs on the holder, and the argument is the service it has locked. With no users left,
    // a queued deactivation is carried out at once, so the next holder does not meet leftovers;
    // otherwise the claim is refused.
    if (_functionalRetainCount == 0) {
        _deactivateFunctionalState();
        return nullptr;
    }
    QLO_LOG("Claiming automatic unlock while we are still retaining our functional count");
    return ZoError::errorWithDomain(ZoStr("LOCKERROR"), 1, nullptr);
}

void QLOActiveService::unlockFunctionalStateForService(QLOActiveService* s) {
    if (_reserved.lockHolder.get() != s) {
        // A service that lost its lock does not know it and will still unlock. If A held the lock
        // and B took it over, A is in this list, its unlock removes the entry and B stays the
        // holder. The pointers are compared and not followed, so an entry may outlast its service.
        auto it = std::find(_reserved.automaticallyUnlocked.begin(), _reserved.automaticallyUnlocked.end(), s);
        if (it != _reserved.automaticallyUnlocked.end()) {
            _reserved.automaticallyUnlocked.erase(it);
            QLO_LOG("Unlocking %@ for %@ after an automatic unlock: nothing to do", serviceName().get(),
                    s ? s->serviceName().get() : nullptr);
            return;
        }
        QLO_FATAL("Trying to unlock %@ for %@ while it was locked by %@", serviceName().get(),
                  s ? s->serviceName().get() : nullptr,
                  _reserved.lockHolder ? _reserved.lockHolder->serviceName().get() : nullptr);
        return;
    }
    if (_reserved.lockCount < 1) {
        QLO_FATAL("Trying to unlock %@ for %@ too many times", serviceName().get(), s ? s->serviceName().get() : nullptr);
        return;
    }
    QLO_LOG("Unlocking service for %@ (lockCount: %i)", s ? s->serviceName().get() : nullptr,
            static_cast<int>(_reserved.lockCount));
    // Locks by the same service nest, so two locks need two unlocks before the holder is cleared.
    if (--_reserved.lockCount == 0) {
        _reserved.lockHolder = nullptr;
        // An unlock made from inside serviceClaimsLock comes while another service is waiting to
        // take over, so finalizing is left out then.
        if (!_reserved.lockInProgress) {
            QLO_LOG("Finalizing unlocking");
            finalizeUnlocking();
        }
    }
}

// ---- Dependency order ----

bool QLOActiveService::dependsOnService(QLOActiveService* other) {
    // Searches the dependencies breadth first, by name. If A needs B and B needs C, asking A about
    // C queues B, then C from B's list, and finds it. A name counts as a dependency even when no
    // service is registered for it, but its own dependencies are then unknown.
    if (!other) return false;
    Ref<ZoArray> deps = dependencies();
    if (!deps) return false;
    Ref<ZoString> target = other->serviceName();
    if (!target) return false;
    std::deque<Ref<ZoString>> queue;
    std::vector<Ref<ZoString>> seen;
    auto visit = [&](ZoArray* list) {
        for (const auto& d : *list) {
            auto* n = cast<ZoString>(d.get());
            if (!n) continue;
            // Names already seen are not queued again, which ends the search when dependencies
            // form a circle.
            if (std::any_of(seen.begin(), seen.end(), [n](const auto& s) { return s->isEqual(n); })) continue;
            seen.emplace_back(n);
            queue.emplace_back(n);
        }
    };
    visit(deps);
    while (!queue.empty()) {
        Ref<ZoString> n = queue.front();
        queue.pop_front();
        if (n->isEqual(target)) return true;
        QLOActiveService* s = _activeObject ? _activeObject->serviceWithName(n) : nullptr;
        if (!s) continue;
        if (Ref<ZoArray> more = s->dependencies()) visit(more);
    }
    return false;
}

ZoComparisonResult QLOActiveService::compare(QLOActiveService* other) {
    if (other == this) return ZoOrderedSame;
    // A service sorts before the ones it depends on. The result for two unrelated services is
    // ZoOrderedSame, which here means no required order and not equality.
    if (dependsOnService(other)) return ZoOrderedAscending;
    if (other && other->dependsOnService(this)) return ZoOrderedDescending;
    return ZoOrderedSame;
}

void QLOActiveService::_reorderServicesToUnregister(ZoMutableArray* names) {
    // Each service is walked once, so a dependency cycle ends.
    std::set<QLOActiveService*> walked;
    std::function<void(QLOActiveService*)> walk = [&](QLOActiveService* service) {
        // The insertion fails for a service already in the set.
        if (!walked.insert(service).second) return;
        Ref<ZoArray> deps = service->unregisterDependencies();
        if (!deps) return;
        for (const auto& d : *deps) {
            auto* name = cast<ZoString>(d.get());
            if (!name) continue;
            // Moves a dependency to the end, behind the service that needs it, so that the
            // dependent one is unregistered first. With A needing B and B needing C, the names C,
            // B, A become C, A, B and then A, B, C. Names not in the list are not added, but their
            // services are still walked.
            const ZoUInteger at = names->indexOfObject(name);
            if (at != ZoNotFound) {
                // Holds the name while it is in neither place of the array, where removal might
                // drop the last reference.
                Ref<ZoObject> moved(names->objectAtIndex(at));
                names->removeObjectAtIndex(at);
                names->addObject(moved);
            }
            if (QLOActiveService* s = _activeObject ? _activeObject->serviceWithName(name) : nullptr) walk(s);
        }
    };
    walk(this);
}

// ---- Configuration ----

Ref<ZoObject> QLOActiveService::objectForKey(const ZoString* key) {
    return _activeObject ? _activeObject->objectForKey(key, serviceName()) : nullptr;
}
Ref<ZoString> QLOActiveService::stringForKey(const ZoString* key) {
    return _activeObject ? _activeObject->stringForKey(key, serviceName()) : nullptr;
}
bool QLOActiveService::boolForKey(const ZoString* key) {
    return _activeObject && _activeObject->boolForKey(key, serviceName());
}
Ref<ZoString> QLOActiveService::resourcePathForFileWithName(const ZoString* file) {
    return _activeObject ? _activeObject->resourcePathForFileWithName(file, serviceName()) : nullptr;
}
Ref<ZoString> QLOActiveService::resourcePathForKey(const ZoString* key) {
    return _activeObject ? _activeObject->resourcePathForKey(key, serviceName()) : nullptr;
}
Ref<ZoDictionary> QLOActiveService::allProperties() {
    return _activeObject ? _activeObject->allPropertiesForServiceWithName(serviceName()) : nullptr;
}

// Numbers and texts are both accepted, since a configuration may hold either; a missing key or
// another type gives 0.
ZoInteger QLOActiveService::intForKey(const ZoString* key) {
    Ref<ZoObject> v = objectForKey(key);
    if (auto* n = cast<ZoNumber>(v.get())) return n->integerValue();
    if (auto* s = cast<ZoString>(v.get())) return s->integerValue();
    return 0;
}

ZoInteger QLOActiveService::hexIntForKey(const ZoString* key) {
    Ref<ZoObject> v = objectForKey(key);
    // A stored number is taken as it is: the number 10 gives 10, while the text "10" gives 16.
    if (auto* n = cast<ZoNumber>(v.get())) return n->integerValue();
    auto* s = cast<ZoString>(v.get());
    if (!s) return 0;
    const std::string text = s->utf8();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    // Skips the prefix when both of its characters are present. "0x1F" leaves "1F", which gives 1
    // and then 1 * 16 + 15 = 31.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // Past 32 bits the value stays at its largest.
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Clamping after each digit also keeps the 64-bit product from overflowing, however long
        // the text is. The loop ends at the first character that is no digit, so "12zz" gives 18
        // and a text without digits gives 0.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    return static_cast<ZoInteger>(value);
}

namespace {
Ref<ZoString> versionText(ZoObject* v) {
    // A missing version reads as "0.0", so callers get a text to compare even for a service that
    // has not been seen before.
    if (!v) return ZoStr("0.0");
    if (auto* s = cast<ZoString>(v)) return Ref<ZoString>(s);
    return v->description();
}
}  // namespace

Ref<ZoString> QLOActiveService::serviceVersion() { return versionText(objectForKey(ZoStr("ServiceVersion"))); }

Ref<ZoString> QLOActiveService::lastSeenVersion() {
    Ref<ZoString> name = serviceName();
    if (!name) {
        QLO_FATAL("Service name for %@ should be set here", this);
        return ZoStr("0.0");
    }
    if (!_activeObject) return ZoStr("0.0");
    // The key is "ServiceVersion." followed by the service name. updateLastSeenVersion writes
    // under the same key, so the two must change together.
    return versionText(_activeObject->informationForKey(ZoString::stringWithFormat("%@.%@", ZoStr("ServiceVersion").get(), name.get())));
}

void QLOActiveService::updateLastSeenVersion() {
    Ref<ZoString> name = serviceName();
    if (!name) {
        QLO_FATAL("Service name for %@ should be set here", this);
        return;
    }
    Ref<ZoString> version = serviceVersion();
    QLO_LOG("Updating last seen version to %@", version.get());
    if (_activeObject)
        _activeObject->setInformation(version, ZoString::stringWithFormat("%@.%@", ZoStr("ServiceVersion").get(), name.get()));
}

Ref<ZoString> QLOActiveService::serviceHelp() {
    if (Ref<ZoString> doc = stringForKey(ZoStr("ServiceDocumentation"))) return doc;
    return builtinHelp();
}

Ref<ZoObject> QLOActiveService::valueForUndefinedKey(const ZoString* key) const {
    QLO_LOG("Asking for key %@", key);
    return ZoObject::valueForUndefinedKey(key);
}

// ---- Volatile information ----

void QLOActiveService::storeVolatileInformation(ZoObject* object, const ZoString* key) {
    if (!key) return;
    Locked g(_lock);
    // Storing null removes the entry; removeVolatileInformationForKey relies on this.
    if (!object) {
        if (_reserved.volatileInformation) _reserved.volatileInformation->removeObjectForKey(key);
        return;
    }
    if (!_reserved.volatileInformation) _reserved.volatileInformation = ZoMutableDictionary::dictionary();
    _reserved.volatileInformation->setObject(object, const_cast<ZoString*>(key));
}

Ref<ZoObject> QLOActiveService::volatileInformationForKey(const ZoString* key) {
    Locked g(_lock);
    // The reference is taken while the lock is held, so the object survives if another thread
    // removes the entry right afterwards.
    return _reserved.volatileInformation && key ? Ref<ZoObject>(_reserved.volatileInformation->objectForKey(key)) : nullptr;
}

void QLOActiveService::removeVolatileInformationForKey(const ZoString* key) { storeVolatileInformation(nullptr, key); }

// ---- Change notification and saving ----

void QLOActiveService::serviceWillChangeInternalState() {
    Locked g(_lock);
    // The owner is told when the count leaves zero and again when it returns to zero, so nested
    // changes reach it as one.
    if (_changeCount_ == 0 && _activeObject) _activeObject->serviceWillChange(this);
    ++_changeCount_;
}

void QLOActiveService::serviceDidChangeInternalState() {
    Locked g(_lock);
    // Guards the unsigned count against wrapping when a did call has no matching will call.
    if (_changeCount_ == 0) {
        QLO_FATAL("serviceDidChangeInternalState too many times");
        return;
    }
    if (--_changeCount_ == 0 && _activeObject) _activeObject->serviceDidChange(this);
}

void QLOActiveService::serviceWillChangeValueForKey(const ZoString* key) {
    serviceWillChangeInternalState();
    if (_activeObject) _activeObject->serviceWillChangeValueForKey(this, key);
}

void QLOActiveService::serviceDidChangeValueForKey(const ZoString* key) {
    // Reverses the order of the will call: the key's announcement closes before the state change
    // around it does.
    if (_activeObject) _activeObject->serviceDidChangeValueForKey(this, key);
    serviceDidChangeInternalState();
}

void QLOActiveService::willChangeValueForKey(const ZoString* key) {
    serviceWillChangeInternalState();
    if (_activeObject) _activeObject->serviceWillChangeValueForKey(this, key);
    // Unlike serviceWillChangeValueForKey, this also reaches observers registered on the service
    // itself. didChangeValueForKey undoes the three steps in reverse order.
    ZoObject::willChangeValueForKey(key);
}

void QLOActiveService::didChangeValueForKey(const ZoString* key) {
    ZoObject::didChangeValueForKey(key);
    if (_activeObject) _activeObject->serviceDidChangeValueForKey(this, key);
    serviceDidChangeInternalState();
}

void QLOActiveService::willChangeValuesAtIndexesForKey(const ZoString* key) {
    // The owner hears of the state change here but gets no announcement for the key.
    serviceWillChangeInternalState();
    ZoObject::willChangeValueForKey(key);
}

void QLOActiveService::didChangeValuesAtIndexesForKey(const ZoString* key) {
    ZoObject::didChangeValueForKey(key);
    serviceDidChangeInternalState();
}

void QLOActiveService::save() {
    Locked g(_lock);
    serviceWillChangeInternalState();
    // Closes the change on each way out, including the early return and an exception. It is
    // destroyed before the lock guard above it, so the count drops while the lock is still held.
    struct Done {
        QLOActiveService* s;
        ~Done() { s->serviceDidChangeInternalState(); }
    } done{this};
    if (!_activeObject) return;
    // QLOPersistence is no base of QLOActiveService, so the cast goes sideways through the real
    // object. It gives null when the service is missing or does not implement the interface, and
    // nothing is saved then.
    if (auto* p = dynamic_cast<QLOPersistence*>(_activeObject->serviceWithName(ZoStr("com.ostrel.persistence")))) p->save();
}

bool QLOActiveService::shouldSaveNow() {
    if (!_activeObject || !_needsSaving) return false;
    // With smart saving the answer is false and the owner is asked to schedule the save, unless it
    // forces saving now. A caller must therefore not read false as nothing to save.
    if (!_smartSaving) return true;
    if (_activeObject->savingIsForced()) return true;
    _activeObject->scheduleServiceSave(this);
    return false;
}

// ---- Device services ----

ZO_DEFINE_CLASS(QLODeviceService, QLOActiveService)
ZO_DEFINE_CLASS(QLODaemonDeviceService, QLODeviceService)

QLODeviceObject* QLODeviceService::device() const { return dynamic_cast<QLODeviceObject*>(activeObject()); }

Ref<ZoString> QLODeviceService::resourcePathForKey(const ZoString* key) {
    // The given key is used unless the owner has a revision checker that answers a replacement; a
    // null answer keeps it.
    Ref<ZoString> useKey(const_cast<ZoString*>(key));
    if (QLOActiveObject* owner = activeObject()) {
        auto* checker = dynamic_cast<QLORevisionChecker*>(owner->serviceWithName(ZoStr("com.ostrel.revisionchecker")));
        if (checker)
            if (Ref<ZoString> replacement = checker->replacementKeyForKey(key, serviceName())) useKey = replacement;
    }
    return QLOActiveService::resourcePathForKey(useKey);
}

bool QLODeviceService::serviceWillBeRegisteredToActiveObject(QLOActiveObject* owner, const ZoString* name) {
    // Tested before the base stores the owner, so a refused owner leaves no trace in the service.
    if (!dynamic_cast<QLODeviceObject*>(owner)) {
        QLO_FATAL("Registering device service %@ to %@, which is not a QLODeviceObject", name, owner);
        return false;
    }
    if (!QLOActiveService::serviceWillBeRegisteredToActiveObject(owner, name)) return false;
    // Runs after the base has stored the owner, so device() already answers inside the older hook.
    if (overridesRegistrationToDevice()) return serviceWillBeRegisteredToDevice(device(), name);
    return true;
}

void QLODeviceService::serviceWillBeUnregisteredFromActiveObject(QLOActiveObject* owner, const ZoString* name) {
    // Comes before the base call, which clears the owner; inside the older hook the service is
    // still registered and device() still works.
    if (overridesUnregistrationFromDevice()) serviceWillBeUnregisteredFromDevice(dynamic_cast<QLODeviceObject*>(owner), name);
    QLOActiveService::serviceWillBeUnregisteredFromActiveObject(owner, name);
}

bool QLODeviceService::serviceWillBeRegisteredToDevice(QLODeviceObject*, const ZoString* name) {
    QLO_LOG("%s is obsolete. Use serviceWillBeRegisteredToActiveObject:withName: instead!\ncall for service %@",
            "serviceWillBeRegisteredToDevice:withName:", name);
    return true;
}

void QLODeviceService::serviceWillBeUnregisteredFromDevice(QLODeviceObject*, const ZoString* name) {
    QLO_LOG("%s is obsolete. Use serviceWillBeRegisteredToActiveObject:withName: instead!\ncall for service %@",
            "serviceWillBeUnregisteredFromDevice:withName:", name);
}

}  // namespace services
