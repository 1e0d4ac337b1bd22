/*
 * Exercises QLOActiveService, QLODeviceService and QLODaemonDeviceService against owners that live
 * only in memory. FakeHost plays a device owner: it registers services by name, answers their
 * configuration from dictionaries, counts the calls they make on it and relays their key changes
 * to observers. The small subclasses record which hooks were called, so a test drives a service
 * through its public methods and then reads the counters. Services must be added to a host before
 * use and removed at the end, and dependencies take effect once the host wakes its services.
 * Broken invariants are checked by turning the crash handler into a C++ exception for part of a
 * test.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "async/AYPerformPool.hpp"
#include "services/QLOActiveService.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOErrorFactory.hpp"
#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace base;
using namespace async;
using namespace services;
using namespace base_teste;

namespace {

// A broken invariant becomes a C++ exception for the length of a test.
struct FatalThrows {
    // The handler that was installed before, kept so that the destructor can put it back and later
    // tests see the normal behaviour again.
    QLOCrashHandler old;
    FatalThrows() {
        // Throwing leaves the failing call by unwinding, which is what lets EXPECT_THROW observe
        // it and the test carry on. A null message is replaced because std::runtime_error can't be
        // built from a null pointer.
        old = QLOSetCrashHandler([](const ZoString* m) { throw std::runtime_error(m ? m->utf8() : "fatal"); });
    }
    ~FatalThrows() { QLOSetCrashHandler(old); }
};

// The host: keeps services by name, relays their announced changes to the
// observers of "<underscored name>.<key>", and answers their configuration.
class FakeHost : public QLODeviceObject {
public:
    // Ordered by full dotted name, so wakeAll visits services alphabetically and not in the order
    // they were added.
    std::map<std::string, Ref<QLOActiveService>> services;
    // Two levels: the service name selects an inner dictionary, and the property key selects the
    // value in it. By contrast, information below is one flat dictionary shared by all services of
    // the host.
    Ref<ZoMutableDictionary> properties = ZoMutableDictionary::dictionary();
    Ref<ZoMutableDictionary> information = ZoMutableDictionary::dictionary();
    int willChange = 0, didChange = 0, scheduled = 0, unscheduled = 0;
    bool forced = false;

    void add(const char* name, QLOActiveService* s) {
        // Stored before registration, so that a lookup by name made while the service registers
        // already finds it.
        services[name] = s;
        EXPECT_TRUE(s->_serviceWillBeRegisteredToActiveObject(this, ZoStr(name)));
    }
    // Kept apart from add so that a test can register a service ahead of the ones it depends on
    // and wake them when all are present.
    void wakeAll() {
        for (auto& [n, s] : services) s->_awakeFromBootstrapIfNeeded();
    }
    void remove(const char* name) {
        // The name must have been added before, since the iterator is used without a check for
        // end().
        auto it = services.find(name);
        // Unregistering comes before the erase: the map entry still holds its reference, and the
        // service can still be found by name, while the call runs.
        it->second->_serviceWillBeUnregisteredFromActiveObject(this, ZoStr(name));
        services.erase(it);
    }
    QLOActiveService* serviceWithName(const ZoString* name) override {
        auto it = services.find(name->utf8());
        return it == services.end() ? nullptr : it->second.get();
    }
    // Resolves the key paths that observers register with. The path "x_y.error" splits at its
    // first dot into "x_y" and "error", and the underscores then become dots, giving the service
    // "x.y". A service name that itself contains an underscore would not survive this mapping, so
    // test names must not use one.
    Ref<ZoObject> valueForKey(const ZoString* key) const override {
        std::string path = key->utf8();
        auto dot = path.find('.');
        if (dot == std::string::npos) return nullptr;
        std::string name = path.substr(0, dot), k = path.substr(dot + 1);
        for (auto& c : name)
            if (c == '_') c = '.';
        auto it = services.find(name);
        if (it == services.end()) return nullptr;
        QLOActiveService* s = it->second;
        if (k == "isFunctional") return ZoNumber::numberWithBool(s->isFunctional());
        if (k == "canBecomeFunctional") return ZoNumber::numberWithBool(s->canBecomeFunctional());
        if (k == "error") return Ref<ZoObject>(s->error());
        // Other keys, such as needsSaving, read as null here, yet their change notifications are
        // still relayed.
        return nullptr;
    }
    Ref<ZoObject> informationForKey(const ZoString* key) override { return Ref<ZoObject>(information->objectForKey(key)); }
    void setInformation(ZoObject* value, const ZoString* key) override { information->setValue(value, const_cast<ZoString*>(key)); }
    Ref<ZoObject> objectForKey(const ZoString* key, const ZoString* service) override {
        // A service with no property dictionary reads as having no values at all, which is how the
        // tests reach the default version strings.
        auto* d = cast<ZoDictionary>(properties->objectForKey(service));
        return d ? Ref<ZoObject>(d->objectForKey(key)) : nullptr;
    }
    Ref<ZoString> stringForKey(const ZoString* key, const ZoString* service) override {
        return cast<ZoString>(objectForKey(key, service));
    }
    bool boolForKey(const ZoString* key, const ZoString* service) override {
        // A missing value and a value that is not a number both count as false.
        auto n = cast<ZoNumber>(objectForKey(key, service));
        return n && n->boolValue();
    }
    Ref<ZoString> resourcePathForFileWithName(const ZoString* file, const ZoString*) override { return Ref<ZoString>(const_cast<ZoString*>(file)); }
    Ref<ZoString> resourcePathForKey(const ZoString* key, const ZoString* service) override {
        // The service name and the key both appear in the result, so a test can tell from the path
        // which key finally arrived here.
        return ZoString::stringWithFormat("/res/%@/%@", service, key);
    }
    Ref<ZoDictionary> allPropertiesForServiceWithName(const ZoString* service) override {
        return cast<ZoDictionary>(Ref<ZoObject>(properties->objectForKey(service)));
    }
    bool savingIsForced() override { return forced; }
    void scheduleServiceSave(QLOActiveService*) override { ++scheduled; }
    // These overrides only count calls. No save is ever performed, so tests check the scheduling
    // decision and not its outcome.
    void unscheduleServiceSave(QLOActiveService*) override { ++unscheduled; }
    void serviceWillChange(QLOActiveService*) override { ++willChange; }
    void serviceDidChange(QLOActiveService*) override { ++didChange; }
    void serviceWillChangeValueForKey(QLOActiveService* s, const ZoString* key) override {
        // The change is posted on the host itself, because observers of a service are attached to
        // the host under the same "<underscored name>.<key>" path. The will and did calls must
        // build identical paths or the notification would not pair up.
        ZoObject::willChangeValueForKey(pathOf(s, key));
    }
    void serviceDidChangeValueForKey(QLOActiveService* s, const ZoString* key) override {
        ZoObject::didChangeValueForKey(pathOf(s, key));
    }
    void addObserverForServiceWithName(ZoObject* observer, const ZoString* service, const ZoString* keyPath,
                                       unsigned options, void* context) override {
        // The service name is underscored because its own dots would otherwise be taken as key
        // path separators. The format has to match pathOf, or observers would wait on a path that
        // is never announced.
        addObserver(observer, ZoString::stringWithFormat("%@.%@", stringByConvertingToUnderscoredName(service).get(), keyPath),
                    options, context);
    }
    void removeObserverForServiceWithName(ZoObject* observer, const ZoString* service, const ZoString* keyPath) override {
        removeObserver(observer, ZoString::stringWithFormat("%@.%@", stringByConvertingToUnderscoredName(service).get(), keyPath));
    }

private:
    static Ref<ZoString> pathOf(QLOActiveService* s, const ZoString* key) {
        return ZoString::stringWithFormat("%@.%@", stringByConvertingToUnderscoredName(s->serviceName()).get(), key);
    }
};

class Service : public QLODeviceService {
public:
    // Names of the services this one depends on. Tests fill it before adding the service to the
    // host.
    std::vector<std::string> deps;
    int activated = 0, deactivated = 0, finalized = 0;
    std::vector<std::string> otherChanges;
    Ref<ZoArray> dependencies() override {
        // An empty list is reported as null and not as an empty array, so services without
        // dependencies exercise the null case.
        if (deps.empty()) return nullptr;
        auto a = ZoMutableArray::array();
        for (auto& d : deps) a->addObject(ZoStr(d));
        return a;
    }
    void activateFunctionalState() override { ++activated; }
    void deactivateFunctionalState() override { ++deactivated; }
    void finalizeUnlocking() override { ++finalized; }
    // Appends "service:key" in order of arrival, which lets a test compare the whole sequence of
    // notifications at once.
    void observeValueForKeyPathOfServiceWithName(const ZoString* key, const ZoString* service, ZoDictionary*) override {
        otherChanges.push_back(service->utf8() + ":" + key->utf8());
    }
};

// Errors in these tests differ only by code, so comparing the code is enough to tell which one was
// kept.
Ref<ZoError> err(int code) { return ZoError::errorWithDomain(ZoStr("TestDomain"), code, nullptr); }

TEST(QLOActiveService, FunctionalStateActivatesOnceAndDeactivatesLaterAfterTheLastRelease) {
    auto host = make<FakeHost>();
    auto s = make<Service>();
    host->add("com.ostrel.one", s);
    {
        // The deferred deactivation runs when this scope closes. That is why deactivated is still
        // 0 inside the block and 1 right after it.
        AYPerformPoolScope pool;
        s->retainFunctionalState();
        // Only the step from zero to one activates; this second retain raises the count without
        // another call to the hook.
        s->retainFunctionalState();
        s->releaseFunctionalState();
        s->releaseFunctionalState();
        EXPECT_EQ(s->activated, 1);
        EXPECT_EQ(s->deactivated, 0);  // deferred
    }
    EXPECT_EQ(s->deactivated, 1);
    {
        AYPerformPoolScope pool;
        s->retainFunctionalState();
        s->releaseFunctionalState();
        s->retainFunctionalState();  // before the deferred call: it is cancelled
    }
    // The first retain of the block above activated again, from 1 to 2. The last retain added
    // nothing, because the cancelled deactivation meant the state was never left.
    EXPECT_EQ(s->activated, 2);
    EXPECT_EQ(s->deactivated, 1);
    {
        AYPerformPoolScope pool;
        s->releaseFunctionalState();
    }
    EXPECT_EQ(s->deactivated, 2);
    FatalThrows fatal;
    // The count is already zero, so one more release is a broken invariant.
    EXPECT_THROW(s->releaseFunctionalState(), std::runtime_error);
    // The count may change only through retain and release; setting it directly is refused.
    EXPECT_THROW(s->setFunctionalRetainCount(5), std::runtime_error);
    host->remove("com.ostrel.one");
}

TEST(QLOActiveService, TheFirstErrorStaysUntilCleared) {
    auto host = make<FakeHost>();
    auto s = make<Service>();
    host->add("com.ostrel.err", s);
    s->setError(err(1));
    s->setError(err(2));
    ASSERT_TRUE(s->error());
    EXPECT_EQ(s->error()->code(), 1);
    // The error remembers the name of the service it was set on.
    EXPECT_EQ(originalServiceName(s->error())->utf8(), "com.ostrel.err");
    s->setError(nullptr);
    EXPECT_EQ(s->error(), nullptr);
    // After clearing with null, the slot is free and a new error is accepted again.
    s->setError(err(3));
    EXPECT_EQ(s->error()->code(), 3);
    s->setIsFunctional(true);  // always clears the error
    EXPECT_EQ(s->error(), nullptr);
    host->remove("com.ostrel.err");
}

TEST(QLOActiveService, DependenciesDriveFunctionalStateAndTheFirstErrorWins) {
    auto host = make<FakeHost>();
    auto a = make<Service>(), b = make<Service>(), c = make<Service>();
    // Set before the host wakes its services. The dependent is also added before its two
    // dependencies, so it can't resolve them while it registers.
    a->deps = {"com.ostrel.b", "com.ostrel.c"};
    host->add("com.ostrel.a", a);
    host->add("com.ostrel.b", b);
    host->add("com.ostrel.c", c);
    host->wakeAll();
    EXPECT_TRUE(a->isFunctional());

    b->setIsFunctional(false);
    EXPECT_FALSE(a->isFunctional());
    c->setIsFunctional(false);
    b->setIsFunctional(true);
    // Regaining one dependency is not enough: b is back, but a stays non-functional until the last
    // missing dependency returns.
    EXPECT_FALSE(a->isFunctional());  // c still is not
    c->setIsFunctional(true);
    EXPECT_TRUE(a->isFunctional());

    b->setError(err(11));
    ASSERT_TRUE(a->error());
    EXPECT_EQ(a->error()->code(), 11);
    c->setError(err(12));
    // The error taken over from b is subject to the same first-error rule, so the later one from c
    // does not replace it.
    EXPECT_EQ(a->error()->code(), 11);

    b->setCanBecomeFunctional(false);
    EXPECT_FALSE(a->canBecomeFunctional());

    // Losses are passed on to the subclass hook, and so is a change of
    // another service's key.
    host->addObserverForServiceWithName(a, ZoStr("com.ostrel.c"), ZoStr("needsSaving"), 0, nullptr);
    c->setNeedsSaving(true);
    // Only what changed the state of a is listed. The loss of c is absent because b had already
    // made a non-functional, and the error of c is absent because a already carried 11. Regained
    // states leave no entry either. The needsSaving entry comes from the explicit observer added
    // just above.
    EXPECT_EQ(a->otherChanges, (std::vector<std::string>{"com.ostrel.b:isFunctional", "com.ostrel.b:error",
                                                         "com.ostrel.b:canBecomeFunctional", "com.ostrel.c:needsSaving"}));
    // The observer has to go while its service is still registered under that name, before the
    // removals below.
    host->removeObserverForServiceWithName(a, ZoStr("com.ostrel.c"), ZoStr("needsSaving"));

    for (const char* n : {"com.ostrel.a", "com.ostrel.b", "com.ostrel.c"}) host->remove(n);
}

TEST(QLOActiveService, MakingFunctionalReportsAMissingDependency) {
    auto host = make<FakeHost>();
    auto a = make<Service>();
    a->deps = {"com.ostrel.missing"};
    host->add("com.ostrel.a", a);
    // Starts from a non-functional state, so that the call below has something to do and must look
    // for the dependency.
    a->setIsFunctional(false);
    Ref<ZoError> e = a->makeServiceBecomeFunctional();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->domain()->isEqualToString(QLOServiceErrorDomain.get()));
    EXPECT_EQ(e->code(), 3);
    // The returned error is the very object stored on the service, not merely an equal one.
    EXPECT_EQ(a->error(), e.get());
    host->remove("com.ostrel.a");
}

TEST(QLOActiveService, LockHandOverAndUnlockAfterAnAutomaticUnlock) {
    auto host = make<FakeHost>();
    auto locked = make<Service>(), first = make<Service>(), second = make<Service>();
    host->add("com.ostrel.locked", locked);
    host->add("com.ostrel.first", first);
    host->add("com.ostrel.second", second);
    // Open until the end of the test, so deactivations deferred by a release are still pending
    // while the locks change hands.
    AYPerformPoolScope pool;

    EXPECT_EQ(locked->lockFunctionalStateForService(first), nullptr);
    EXPECT_EQ(locked->lockFunctionalStateForService(first), nullptr);  // the count rises
    EXPECT_EQ(locked->lockingService(), first.get());

    // The holder still has users: no hand-over.
    first->retainFunctionalState();
    // The refusal leaves the lock untouched: the error is returned and first remains the holder.
    Ref<ZoError> refused = locked->lockFunctionalStateForService(second);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain()->utf8(), "LOCKERROR");
    EXPECT_EQ(locked->lockingService(), first.get());

    // Without users it gives the lock up.
    first->releaseFunctionalState();
    // The hand-over asks only whether the holder's retain count is zero. It succeeds although
    // first had locked twice and its deactivation may still be waiting in the pool.
    EXPECT_EQ(locked->lockFunctionalStateForService(second), nullptr);
    EXPECT_EQ(locked->lockingService(), second.get());

    // The former holder's own unlocks are no-ops, not broken invariants.
    FatalThrows fatal;
    // A holder that lost its lock automatically doesn't know it and will still unlock. One such
    // call is absorbed without touching the new holder; the next one counts as unbalanced, even
    // though first had locked twice.
    EXPECT_NO_THROW(locked->unlockFunctionalStateForService(first));
    EXPECT_EQ(locked->lockingService(), second.get());
    EXPECT_THROW(locked->unlockFunctionalStateForService(first), std::runtime_error);  // only once

    locked->unlockFunctionalStateForService(second);
    EXPECT_EQ(locked->lockingService(), nullptr);
    // One call in total: passing the lock from first to second did not finalize, only giving it up
    // for good did.
    EXPECT_EQ(locked->finalized, 1);
    EXPECT_THROW(locked->unlockFunctionalStateForService(second), std::runtime_error);
    for (const char* n : {"com.ostrel.locked", "com.ostrel.first", "com.ostrel.second"}) host->remove(n);
}

TEST(QLOActiveService, DependencyOrderEndsOnCycles) {
    auto host = make<FakeHost>();
    auto a = make<Service>(), b = make<Service>(), c = make<Service>(), d = make<Service>();
    a->deps = {"com.ostrel.b"};
    b->deps = {"com.ostrel.c"};
    c->deps = {"com.ostrel.a"};  // a cycle
    host->add("com.ostrel.a", a);
    host->add("com.ostrel.b", b);
    host->add("com.ostrel.c", c);
    host->add("com.ostrel.d", d);
    // Dependence is transitive: a names only b, but b names c. The search must also stop when c
    // leads back to a.
    EXPECT_TRUE(a->dependsOnService(c));
    EXPECT_FALSE(a->dependsOnService(d));
    EXPECT_FALSE(d->dependsOnService(a));
    // Services with no dependence between them compare as equal, and so does a service with
    // itself.
    EXPECT_EQ(d->compare(a), ZoOrderedSame);
    EXPECT_EQ(a->compare(a), ZoOrderedSame);

    auto names = ZoMutableArray::array();
    for (const char* n : {"com.ostrel.c", "com.ostrel.b", "com.ostrel.d", "com.ostrel.a"}) names->addObject(ZoStr(n));
    a->_reorderServicesToUnregister(names);
    // Reordering must neither lose nor duplicate names, even when the cycle offers no valid order.
    // The service doing the reordering ends up last.
    EXPECT_EQ(names->count(), 4u);
    EXPECT_TRUE(names->lastObject()->isEqual(ZoStr("com.ostrel.a")));

    // Without a cycle dependencies go after their dependents.
    auto e = make<Service>(), f = make<Service>();
    e->deps = {"com.ostrel.f"};
    host->add("com.ostrel.e", e);
    host->add("com.ostrel.f", f);
    // Ascending puts e first, since e depends on f. Unregistering in this order means a service
    // goes away while what it relies on is still there.
    EXPECT_EQ(e->compare(f), ZoOrderedAscending);
    EXPECT_EQ(f->compare(e), ZoOrderedDescending);
    auto order = ZoMutableArray::array();
    order->addObject(ZoStr("com.ostrel.f"));
    order->addObject(ZoStr("com.ostrel.e"));
    e->_reorderServicesToUnregister(order);
    // The input was f, e and the result is e, f, so the dependency is unregistered last.
    EXPECT_TRUE(order->lastObject()->isEqual(ZoStr("com.ostrel.f")));
    for (const char* n : {"com.ostrel.a", "com.ostrel.b", "com.ostrel.c", "com.ostrel.d", "com.ostrel.e", "com.ostrel.f"})
        host->remove(n);
}

TEST(QLOActiveService, ConfigurationVersionsAndHexIntegers) {
    auto host = make<FakeHost>();
    auto s = make<Service>();
    host->add("com.ostrel.conf", s);
    // The host has no properties for this service yet, so both versions fall back to the default.
    EXPECT_EQ(s->serviceVersion()->utf8(), "0.0");
    EXPECT_EQ(s->lastSeenVersion()->utf8(), "0.0");
    auto props = ZoMutableDictionary::dictionary();
    // Inserted while still empty. The host keeps this same dictionary, so everything written to
    // props below is visible to the service at once.
    host->properties->setObject(props, ZoStr("com.ostrel.conf"));
    props->setObject(ZoNumber::numberWithInt(3), ZoStr("ServiceVersion"));
    // A numeric property is converted to text, so the number 3 reads as "3".
    EXPECT_EQ(s->serviceVersion()->utf8(), "3");
    s->updateLastSeenVersion();
    EXPECT_EQ(s->lastSeenVersion()->utf8(), "3");
    struct Case {
        const char* text;
        ZoInteger hex;
    };
    // Covers plain digits (1 * 16 + 15 = 31), text with no hex digit (0), an optional 0x prefix
    // (16), and parsing that stops at the first foreign character, so "ff;" gives 255.
    for (const Case& c : {Case{"1F", 31}, Case{"zz", 0}, Case{"0x10", 16}, Case{"ff;", 255}}) {
        props->setObject(ZoStr(c.text), ZoStr("Mask"));
        EXPECT_EQ(s->hexIntForKey(ZoStr("Mask")), c.hex) << c.text;
    }
    props->setObject(ZoStr("42"), ZoStr("Count"));
    // Read as decimal: the same text taken as hexadecimal would give 66.
    EXPECT_EQ(s->intForKey(ZoStr("Count")), 42);
    EXPECT_EQ(s->serviceHelp()->utf8(), "Developer did not enter any useful information on that service");
    EXPECT_EQ(s->logDomain()->utf8(), ".service.com.ostrel.conf");
    s->storeVolatileInformation(ZoStr("v"), ZoStr("k"));
    EXPECT_TRUE(s->volatileInformationForKey(ZoStr("k"))->isEqual(ZoStr("v")));
    s->removeVolatileInformationForKey(ZoStr("k"));
    EXPECT_EQ(s->volatileInformationForKey(ZoStr("k")), nullptr);
    host->remove("com.ostrel.conf");
    // Once unregistered the service has no name, so the log domain can't be built from it any
    // more.
    EXPECT_EQ(s->logDomain()->utf8(), "QLODeviceService");  // unnamed: the class name
}

TEST(QLOActiveService, NestedChangesReachTheOwnerOnceAndSmartSavingSchedules) {
    auto host = make<FakeHost>();
    auto s = make<Service>();
    host->add("com.ostrel.save", s);
    // Registration may already have announced changes, so the counters restart here to measure
    // only the block below.
    host->willChange = host->didChange = 0;
    s->serviceWillChangeInternalState();
    // setNeedsSaving announces a change of its own, nested in the explicit pair around it. The
    // host must see only the outermost pair, hence one call each.
    s->setNeedsSaving(true);
    s->serviceDidChangeInternalState();
    EXPECT_EQ(host->willChange, 1);
    EXPECT_EQ(host->didChange, 1);
    EXPECT_TRUE(s->shouldSaveNow());
    // Turning smart saving on while a save is needed hands the decision to the host: a save is
    // scheduled and shouldSaveNow turns false.
    s->setSmartSaving(true);
    EXPECT_FALSE(s->shouldSaveNow());
    EXPECT_EQ(host->scheduled, 1);
    host->forced = true;
    // A host that forces saving overrides smart saving, so the service saves without waiting for
    // the schedule.
    EXPECT_TRUE(s->shouldSaveNow());
    s->setNeedsSaving(false);
    // Nothing is left to save, so the scheduled save is withdrawn.
    EXPECT_EQ(host->unscheduled, 1);
    FatalThrows fatal;
    // A did-change call without a matching will-change call would take the nesting depth below
    // zero.
    EXPECT_THROW(s->serviceDidChangeInternalState(), std::runtime_error);
    host->remove("com.ostrel.save");
}

// ---- Device services ----

class PlainHost : public QLOActiveObject {
public:
    // This owner derives from QLOActiveObject alone and not from QLODeviceObject, which is the
    // point of the class. Its methods do nothing or return null or false, as the test needs only
    // its type.
    QLOActiveService* serviceWithName(const ZoString*) override { return nullptr; }
    Ref<ZoObject> informationForKey(const ZoString*) override { return nullptr; }
    void setInformation(ZoObject*, const ZoString*) override {}
    Ref<ZoObject> objectForKey(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoString> stringForKey(const ZoString*, const ZoString*) override { return nullptr; }
    bool boolForKey(const ZoString*, const ZoString*) override { return false; }
    Ref<ZoString> resourcePathForFileWithName(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoString> resourcePathForKey(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoDictionary> allPropertiesForServiceWithName(const ZoString*) override { return nullptr; }
    bool savingIsForced() override { return false; }
    void scheduleServiceSave(QLOActiveService*) override {}
    void unscheduleServiceSave(QLOActiveService*) override {}
    void serviceWillChange(QLOActiveService*) override {}
    void serviceDidChange(QLOActiveService*) override {}
    void serviceWillChangeValueForKey(QLOActiveService*, const ZoString*) override {}
    void serviceDidChangeValueForKey(QLOActiveService*, const ZoString*) override {}
    void addObserverForServiceWithName(ZoObject*, const ZoString*, const ZoString*, unsigned, void*) override {}
    void removeObserverForServiceWithName(ZoObject*, const ZoString*, const ZoString*) override {}
};

// Reports that it overrides the older device hooks, which makes the base class call them during
// registration and unregistration. The counters show that each is called once.
class Legacy : public QLODeviceService {
public:
    int registered = 0, unregistered = 0;
    bool overridesRegistrationToDevice() const override { return true; }
    bool overridesUnregistrationFromDevice() const override { return true; }
    bool serviceWillBeRegisteredToDevice(QLODeviceObject*, const ZoString*) override {
        ++registered;
        return true;
    }
    void serviceWillBeUnregisteredFromDevice(QLODeviceObject*, const ZoString*) override { ++unregistered; }
};

class Checker : public QLOActiveService, public QLORevisionChecker {
public:
    Ref<ZoString> replacementKeyForKey(const ZoString* key, const ZoString*) override {
        // Null means the key has no replacement and the caller keeps using the original one.
        return key->isEqualToString(std::string_view("Old")) ? ZoStr("New") : nullptr;
    }
};

TEST(QLODeviceService, NeedsADeviceOwnerAndCallsTheLegacyHooksOnce) {
    FatalThrows fatal;
    auto plain = make<PlainHost>();
    auto s = make<Service>();
    // A device service refuses an owner that is not a device object already at registration.
    EXPECT_THROW(s->_serviceWillBeRegisteredToActiveObject(plain, ZoStr("com.ostrel.x")), std::runtime_error);
    // A plain service on a plain owner asking for its device is a broken invariant too.
    auto active = make<Checker>();
    // A plain active service accepts the same owner; only asking it for a device fails.
    ASSERT_TRUE(active->_serviceWillBeRegisteredToActiveObject(plain, ZoStr("com.ostrel.plain")));
    EXPECT_THROW(active->device(), std::runtime_error);
    active->_serviceWillBeUnregisteredFromActiveObject(plain, ZoStr("com.ostrel.plain"));

    LogCapture log;
    // Raises the log level so that messages would reach the capture; the level is global and is
    // set back to 0 below.
    ZVL_SetLogLevel(3);
    auto host = make<FakeHost>();
    auto legacy = make<Legacy>();
    host->add("com.ostrel.legacy", legacy);
    host->remove("com.ostrel.legacy");
    EXPECT_EQ(legacy->registered, 1);
    EXPECT_EQ(legacy->unregistered, 1);
    auto modern = make<Service>();
    host->add("com.ostrel.modern", modern);
    // With a device object as owner, device() returns that same host.
    EXPECT_EQ(modern->device(), host.get());
    host->remove("com.ostrel.modern");
    EXPECT_FALSE(log.contains("is obsolete"));
    ZVL_SetLogLevel(0);
    // The two service kinds report different sides, so code can tell them apart by this value
    // without an instance.
    EXPECT_EQ(QLODeviceService::serviceSide(), 1);
    EXPECT_EQ(QLODaemonDeviceService::serviceSide(), 2);
}

TEST(QLODeviceService, ResourceKeysGoThroughTheRevisionChecker) {
    auto host = make<FakeHost>();
    auto s = make<Service>();
    host->add("com.ostrel.dev", s);
    EXPECT_EQ(s->resourcePathForKey(ZoStr("Old"))->utf8(), "/res/com.ostrel.dev/Old");
    auto checker = make<Checker>();
    // Placed straight into the map, so it can be found by name but is never registered. For the
    // same reason it is erased directly below and not through remove, which would unregister it.
    host->services["com.ostrel.revisionchecker"] = checker;
    EXPECT_EQ(s->resourcePathForKey(ZoStr("Old"))->utf8(), "/res/com.ostrel.dev/New");
    // The checker returns null for this key, so the lookup goes on with the key it was given.
    EXPECT_EQ(s->resourcePathForKey(ZoStr("Other"))->utf8(), "/res/com.ostrel.dev/Other");
    host->services.erase("com.ostrel.revisionchecker");
    host->remove("com.ostrel.dev");
}

}  // namespace
