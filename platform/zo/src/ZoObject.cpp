/*
 * Provides classes as run-time objects, calls by selector and access to values by key. A
 * process-wide map owns one ZoClass per name, and each class has its own method and key tables.
 * Lookups walk from an object's class up through its superclasses, so the nearest definition wins.
 * A missing selector raises an exception, while an undefined key goes to a fallback that logs. The
 * registry lock guards the name map, and each class's tableLock_ guards its tables and
 * initializer.
 */
#include "zo/ZoObject.hpp"

#include <map>
#include <memory>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoString.hpp"

namespace zo {

namespace {
struct Registry {
    std::mutex lock;
    // The transparent std::less<> lets find take a string_view without building a string. Each
    // class sits behind a unique_ptr, so the pointers handed out stay valid as the map grows.
    std::map<std::string, std::unique_ptr<ZoClass>, std::less<>> byName;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: classes outlive every object
    return *r;
}
}  // namespace

ZoClass::ZoClass(std::string_view name, ZoClass* super, Factory f, bool codable)
    : name_(name), super_(super), factory_(f), codable_(codable) {}

// The superclass pointer is stored as given, null for a root class.
ZoClass* ZoClass::registerClass(std::string_view name, ZoClass* superclass, Factory factory, bool codable) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byName.find(name);
    if (it != r.byName.end()) {
        // Registering twice is a programming error; there is no safe way on.
        std::fprintf(stderr, "zo: class %.*s registered twice\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    auto cls = std::unique_ptr<ZoClass>(new ZoClass(name, superclass, factory, codable));
    // Taken before the move, which leaves cls empty.
    ZoClass* p = cls.get();
    r.byName.emplace(std::string(name), std::move(cls));
    return p;
}

ZoClass* ZoClass::classNamed(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second.get();
}

std::vector<ZoClass*> ZoClass::allClasses() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<ZoClass*> out;
    // The map is sorted, so classes come out in order of name.
    for (auto& [n, c] : r.byName) out.push_back(c.get());
    return out;
}

// A class counts as a subclass of itself. A null argument gives false, because the loop ends
// before it would compare against null.
bool ZoClass::isSubclassOfClass(const ZoClass* other) const {
    for (const ZoClass* c = this; c; c = c->super_)
        if (c == other) return true;
    return false;
}

// A class without a factory yields null, and its initializer is not run.
Ref<ZoObject> ZoClass::createInstance() {
    if (!factory_) return nullptr;
    ensureInitialized();
    return factory_();
}

void ZoClass::setInitializer(std::function<void(ZoClass*)> fn) {
    std::lock_guard<std::mutex> g(tableLock_);
    initializer_ = std::move(fn);
}

// Runs the initializers from the root down, each at most once to completion; other threads wait
// until a running one is done. An initializer must not come back here for its own class, as by
// createInstance, since call_once would wait on itself. One set after the first run has no effect.
void ZoClass::ensureInitialized() {
    if (super_) super_->ensureInitialized();
    std::call_once(initOnce_, [this] {
        std::function<void(ZoClass*)> fn;
        {
            std::lock_guard<std::mutex> g(tableLock_);
            // Copied under the lock and called outside it, so that the initializer can use
            // addMethod and addKey, which take the same lock.
            fn = initializer_;
        }
        if (fn) fn(this);
    });
}

void ZoClass::addMethod(std::string_view selector, ZoMethod method) {
    std::lock_guard<std::mutex> g(tableLock_);
    for (auto& [s, m] : methods_)
        if (s == selector) {
            // An existing selector gets the new body in place, so a class never holds two entries
            // for one selector.
            m = std::move(method);
            return;
        }
    methods_.emplace_back(std::string(selector), std::move(method));
}

const ZoMethod* ZoClass::methodFor(std::string_view selector) const {
    for (const ZoClass* c = this; c; c = c->super_) {
        // One class is locked at a time while climbing, never the whole chain at once.
        std::lock_guard<std::mutex> g(c->tableLock_);
        for (auto& [s, m] : c->methods_)
            if (s == selector) return &m;
    }
    return nullptr;
}

// Replaces a known key's accessor as a whole: a getter from the earlier one is lost unless the new
// one brings its own.
void ZoClass::addKey(std::string_view key, ZoKeyAccessor accessor) {
    std::lock_guard<std::mutex> g(tableLock_);
    for (auto& [k, a] : keys_)
        if (k == key) {
            a = std::move(accessor);
            return;
        }
    keys_.emplace_back(std::string(key), std::move(accessor));
}

// The nearest accessor wins even if it has only a getter. A setter for the same key in a
// superclass is then not reached, and setValueForKey treats the key as undefined.
const ZoKeyAccessor* ZoClass::accessorFor(std::string_view key) const {
    for (const ZoClass* c = this; c; c = c->super_) {
        std::lock_guard<std::mutex> g(c->tableLock_);
        for (auto& [k, a] : c->keys_)
            if (k == key) return &a;
    }
    return nullptr;
}

ZoClass* ZoObject::staticClass() {
    static ZoClass* const cls = ZoClass::registerClass("ZoObject", nullptr, detail::factoryFor<ZoObject>());
    return cls;
}
ZoClass* ZoObject::classObject() const { return staticClass(); }
namespace {
// Forces registration at startup, so classNamed can find "ZoObject" before anyone has asked for
// its class.
[[maybe_unused]] ZoClass* const zoClassRegistration_ZoObject = ZoObject::staticClass();
}

const std::string& ZoObject::className() const { return classObject()->name(); }

bool ZoObject::isKindOfClass(const ZoClass* cls) const { return cls && classObject()->isSubclassOfClass(cls); }

Ref<ZoString> ZoObject::description() const {
    return ZoString::stringWithFormat("<%s: %p>", className().c_str(), static_cast<const void*>(this));
}

Ref<ZoObject> ZoObject::copy() const {
    // No return follows, so this relies on raise never coming back.
    ZoException::raise(ZoInvalidArgumentException, "-[%s copy]: the class cannot be copied", className().c_str());
}

Ref<ZoObject> ZoObject::mutableCopy() const {
    ZoException::raise(ZoInvalidArgumentException, "-[%s mutableCopy]: the class has no mutable form",
                       className().c_str());
}

bool ZoObject::respondsToSelector(std::string_view selector) const {
    return classObject()->instancesRespondToSelector(selector);
}

Ref<ZoObject> ZoObject::performSelector(std::string_view selector, ZoObject* arg1, ZoObject* arg2) {
    const ZoMethod* m = classObject()->methodFor(selector);
    if (!m) {
        // Selector views need not end in a zero byte, hence the explicit length for %.*s.
        ZoException::raise(ZoInvalidArgumentException, "-[%s %.*s]: unrecognized selector sent to instance %p",
                           className().c_str(), static_cast<int>(selector.size()), selector.data(),
                           static_cast<void*>(this));
    }
    return (*m)(this, arg1, arg2);
}

// Looks only in this class's own table, so an inherited selector gives false and changes nothing.
// The bodies swap while the names stay: after exchanging "a" and "b", calling "a" runs what "b"
// ran.
bool ZoClass::exchangeMethods(std::string_view selector1, std::string_view selector2) {
    std::lock_guard<std::mutex> g(tableLock_);
    ZoMethod* a = nullptr;
    ZoMethod* b = nullptr;
    for (auto& [s, m] : methods_) {
        if (s == selector1) a = &m;
        if (s == selector2) b = &m;
    }
    if (!a || !b) return false;
    std::swap(*a, *b);
    return true;
}

// A null key and a key without a setter both end in the undefined-key handler.
void ZoObject::setValueForKey(ZoObject* value, const ZoString* key) {
    const ZoKeyAccessor* a = key ? classObject()->accessorFor(key->utf8()) : nullptr;
    if (a && a->set) {
        a->set(this, value);
        return;
    }
    setValueForUndefinedKey(value, key);
}

Ref<ZoObject> ZoObject::valueForKey(const ZoString* key) const {
    const ZoKeyAccessor* a = key ? classObject()->accessorFor(key->utf8()) : nullptr;
    if (a && a->get) return a->get(this);
    return valueForUndefinedKey(key);
}

void ZoObject::setValueForKey(ZoObject* value, std::string_view key) {
    auto k = ZoString::stringWithUTF8String(key);
    setValueForKey(value, k.get());
}

Ref<ZoObject> ZoObject::valueForKey(std::string_view key) const {
    auto k = ZoString::stringWithUTF8String(key);
    return valueForKey(k.get());
}

// Follows one key per part: "a.b.c" asks this object for a, that result for b, and the next for c.
// A null on the way ends the walk with null rather than an error.
Ref<ZoObject> ZoObject::valueForKeyPath(const ZoString* keyPath) const {
    if (!keyPath) return nullptr;
    auto parts = keyPath->componentsSeparatedByString(ZoStr("."));
    Ref<ZoObject> cur = self();
    for (auto& p : *parts) {
        if (!cur) return nullptr;
        cur = cur->valueForKey(static_cast<ZoString*>(p.get()));
    }
    return cur;
}

void ZoObject::setValueForKeyPath(ZoObject* value, const ZoString* keyPath) {
    if (!keyPath) return;
    // Splits at the last dot: for "a.b.c" the location is 3, so the owner is found by "a.b" and
    // receives the value under "c". If the owner is null, the value is dropped without notice.
    auto r = keyPath->rangeOfString(ZoStr("."), ZoBackwardsSearch);
    if (r.location == ZoNotFound) {
        setValueForKey(value, keyPath);
        return;
    }
    auto owner = valueForKeyPath(keyPath->substringToIndex(r.location));
    if (owner) owner->setValueForKey(value, keyPath->substringFromIndex(r.end()));
}

void ZoObject::setValuesForKeysWithDictionary(const ZoDictionary* keyedValues) {
    if (!keyedValues) return;
    keyedValues->forEach([this](ZoObject* k, ZoObject* v) {
        // Entries whose key is not a string are skipped.
        auto* key = cast<ZoString>(k);
        if (!key) return;
        // ZoNull stands for a null value in the dictionary and is turned back into a plain null
        // for the setter.
        setValueForKey(cast<ZoNull>(v) ? nullptr : v, key);
    });
}

void ZoObject::setNilValueForKey(const ZoString* key) {
    ZoException::raise(ZoInvalidArgumentException, "%s: nil given for the plain value of key %@", className().c_str(), key);
}

// Logs instead of raising, so one unknown key does not stop setValuesForKeysWithDictionary from
// setting the rest.
void ZoObject::setValueForUndefinedKey(ZoObject* value, const ZoString* key) {
    ZoLog("%s: ignoring undefined key %@ (value %@)", className().c_str(), key, value);
}

Ref<ZoObject> ZoObject::valueForUndefinedKey(const ZoString* key) const {
    ZoLog("%s: no value for undefined key %@", className().c_str(), key);
    return nullptr;
}

}  // namespace zo
