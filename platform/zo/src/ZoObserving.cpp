// Key-value observing side table.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

// One registration. The observer is a plain pointer that keeps nothing alive; the destructor of
// ZoObject takes it out of the table. The context is handed back to the observer as it was given.
struct ZoObservation {
    ZoObject* observer;
    std::string key;
    unsigned options;
    void* context;
};

namespace {
// byObject lists the registrations by observed object. oldValues holds values between
// willChangeValueForKey and didChangeValueForKey. Both use addresses as keys, so entries must go
// with their object, or a new one at the same address would inherit them.
struct Table {
    std::mutex lock;
    std::unordered_map<const ZoObject*, std::vector<ZoObservation>> byObject;
    std::unordered_map<const ZoObject*, std::unordered_map<std::string, Ref<ZoObject>>> oldValues;
};
Table& table() {
    static Table* t = new Table;
    return *t;
}
}  // namespace

ZoObject::~ZoObject() {
    // Objects that never took part in observing skip the lock and the scan.
    if (!observed_.load(std::memory_order_acquire)) return;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.byObject.erase(this);
    t.oldValues.erase(this);
    // The object may also be an observer of others, which only a pass over every list can find.
    for (auto& [obj, list] : t.byObject)
        std::erase_if(list, [this](const ZoObservation& o) { return o.observer == this; });
}

void ZoObject::addObserver(ZoObject* observer, const ZoString* keyPath, unsigned options, void* context) {
    if (!observer || !keyPath) return;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // Both sides are flagged because either one's destructor has to clean up. Removal leaves the
    // flag set, so it means only that the object may be in the table.
    observed_.store(true, std::memory_order_release);
    observer->observed_.store(true, std::memory_order_release);
    t.byObject[this].push_back({observer, keyPath->utf8(), options, context});
}

void ZoObject::removeObserver(ZoObject* observer, const ZoString* keyPath) {
    if (!observer || !keyPath) return;
    std::string k = keyPath->utf8();
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byObject.find(this);
    if (it == t.byObject.end()) return;
    // One registration goes per call, the latest first.
    auto& list = it->second;
    for (auto r = list.rbegin(); r != list.rend(); ++r)
        if (r->observer == observer && r->key == k) {
            // A reverse iterator's base lies one past its element, so the next one's base is the
            // element itself. The erase invalidates r, which the break makes harmless.
            list.erase(std::next(r).base());
            break;
        }
    if (list.empty()) t.byObject.erase(it);
}

// Call before the change, and didChangeValueForKey after it with the same key. The old value is
// fetched only if an observer of this key asked for it.
void ZoObject::willChangeValueForKey(const ZoString* key) {
    if (!key || !observed_.load(std::memory_order_acquire)) return;
    std::string k = key->utf8();
    bool wantOld = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.byObject.find(this);
        if (it == t.byObject.end()) return;
        for (auto& o : it->second)
            if (o.key == k && (o.options & ZoKeyValueObservingOptionOld)) wantOld = true;
    }
    if (!wantOld) return;
    // Read with the lock released, since a getter may run code that needs the table.
    Ref<ZoObject> old = valueForKey(key);
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.oldValues[this][k] = old;
}

// Copies the matching registrations and calls them without the lock, so an observer may add or
// remove registrations meanwhile.
void ZoObject::didChangeValueForKey(const ZoString* key) {
    if (!key || !observed_.load(std::memory_order_acquire)) return;
    std::string k = key->utf8();
    std::vector<ZoObservation> targets;
    Ref<ZoObject> old;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.byObject.find(this);
        if (it != t.byObject.end())
            for (auto& o : it->second)
                if (o.key == k) targets.push_back(o);
        auto ov = t.oldValues.find(this);
        if (ov != t.oldValues.end()) {
            auto e = ov->second.find(k);
            if (e != ov->second.end()) {
                old = e->second;
                // Taken out even if no target is left, so a later change cannot report this old
                // value.
                ov->second.erase(e);
            }
        }
    }
    if (targets.empty()) return;
    Ref<ZoObject> now;
    bool wantNew = std::any_of(targets.begin(), targets.end(),
                               [](const ZoObservation& o) { return o.options & ZoKeyValueObservingOptionNew; });
    if (wantNew) now = valueForKey(key);
    for (auto& o : targets) {
        // Each observer gets its own dictionary. A null value is left out, so "new" or "old" can
        // be missing even when asked for.
        auto change = ZoMutableDictionary::dictionary();
        change->setObject(ZoNumber::numberWithInt(1), "kind");
        if ((o.options & ZoKeyValueObservingOptionNew) && now) change->setObject(now, "new");
        if ((o.options & ZoKeyValueObservingOptionOld) && old) change->setObject(old, "old");
        o.observer->observeValueForKeyPath(key, this, change, o.context);
    }
}

void ZoObject::observeValueForKeyPath(const ZoString*, ZoObject*, ZoDictionary*, void*) {}

}  // namespace zo
