/*
 * Delivers posted notifications to callbacks registered by name and object. The addObserver and
 * removeObserver overloads reduce their observer to a plain address and end in one shared form,
 * which works on entries_ under mutex_. Posting selects the matching entries under the lock but
 * calls them after releasing it, in order of registration, so a callback may itself add, remove or
 * post.
 */
#include "zo/ZoNotificationCenter.hpp"

#include <algorithm>

namespace zo {

ZO_DEFINE_CLASS(ZoNotification, ZoObject)
ZO_DEFINE_CLASS(ZoNotificationCenter, ZoObject)

namespace {

// The address of the whole object, whatever base the caller holds it by.
const void* identity(const ZoObject* o) { return o ? dynamic_cast<const void*>(o) : nullptr; }

// Two null names count as equal through the pointer test; a null and a non-null name never do.
bool sameName(const ZoString* a, const ZoString* b) {
    if (a == b) return true;
    return a && b && a->isEqual(b);
}

// What addObserverForName hands out: the identity its registration uses.
class ObserverToken : public ZoObject {};

}  // namespace

Ref<ZoNotification> ZoNotification::notificationWithName(const ZoString* name, ZoObject* object,
                                                         const ZoDictionary* userInfo) {
    auto n = make<ZoNotification>();
    n->name_ = const_cast<ZoString*>(name);
    n->object_ = object;
    n->userInfo_ = const_cast<ZoDictionary*>(userInfo);
    return n;
}

Ref<ZoString> ZoNotification::description() const {
    return ZoString::stringWithFormat("<ZoNotification %p {name = %@; object = %@; userInfo = %@}>",
                                      static_cast<const void*>(this), name_.get(), object_.get(),
                                      userInfo_.get());
}

ZoNotificationCenter* ZoNotificationCenter::defaultCenter() {
    // Never destroyed: observers may still be removed during process exit.
    static ZoNotificationCenter* const center = make<ZoNotificationCenter>().leak();
    return center;
}

void ZoNotificationCenter::add(std::shared_ptr<Entry> e) {
    std::lock_guard<std::mutex> g(mutex_);
    entries_.push_back(std::move(e));
}

void ZoNotificationCenter::addObserver(ZoObject* observer, std::string_view selector,
                                       const ZoString* name, ZoObject* object) {
    if (!observer) return;
    // The selector is copied because the view may not outlive this call. The observer is captured
    // as a plain pointer, so it has to be removed before it is destroyed.
    std::string sel(selector);
    addObserver(identity(observer),
                [observer, sel](ZoNotification* n) { observer->performSelector(sel, n); }, name,
                object);
}

void ZoNotificationCenter::addObserver(const ZoObject* observer, ZoNotificationCallback callback,
                                       const ZoString* name, ZoObject* object) {
    addObserver(identity(observer), std::move(callback), name, object);
}

// All other ways of registering end here. A null observer or an empty callback is dropped
// silently, and repeating a registration adds a second entry, which means a second call per post.
void ZoNotificationCenter::addObserver(const void* observer, ZoNotificationCallback callback,
                                       const ZoString* name, ZoObject* object) {
    if (!observer || !callback) return;
    auto e = std::make_shared<Entry>();
    e->observer = observer;
    if (name) e->name = Ref<ZoString>(const_cast<ZoString*>(name));
    e->object = object;
    e->callback = std::move(callback);
    add(std::move(e));
}

Ref<ZoObject> ZoNotificationCenter::addObserverForName(const ZoString* name, ZoObject* object,
                                                       ZoNotificationCallback block) {
    // The entry stores just the token's address, so the caller needs the token to remove this
    // registration later. Dropping the token does not end the registration.
    Ref<ZoObject> token = make<ObserverToken>();
    addObserver(identity(token.get()), std::move(block), name, object);
    return token;
}

void ZoNotificationCenter::removeObserver(const ZoObject* observer) {
    removeObserver(identity(observer), nullptr, nullptr);
}

void ZoNotificationCenter::removeObserver(const void* observer) {
    removeObserver(observer, nullptr, nullptr);
}

void ZoNotificationCenter::removeObserver(const ZoObject* observer, const ZoString* name,
                                          ZoObject* object) {
    removeObserver(identity(observer), name, object);
}

// A null name or object matches anything. Removing with name "A" and a null object takes the
// observer's "A" entries for every object, but leaves an entry registered without a name, since
// null does not equal "A".
void ZoNotificationCenter::removeObserver(const void* observer, const ZoString* name,
                                          ZoObject* object) {
    if (!observer) return;
    // Destroyed outside the lock: a callback may own objects that come back here.
    std::vector<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The stable form keeps the remaining entries in order of registration, which is the order
        // of delivery.
        auto keep = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) {
            bool match = e->observer == observer && (!name || sameName(e->name, name)) &&
                         (!object || e->object == object);
            return !match;
        });
        for (auto it = keep; it != entries_.end(); ++it) {
            (*it)->removed.store(true, std::memory_order_release);
            // Marked as removed before this, the entry is skipped by a post that has already
            // copied it into its targets. A callback that is already running is not waited for.
            gone.push_back(std::move(*it));
        }
        entries_.erase(keep, entries_.end());
    }
}

void ZoNotificationCenter::postNotification(ZoNotification* n) {
    if (!n) return;
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& e : entries_) {
            // An entry without a name takes every notification; the object test below works the
            // same way.
            if (e->name && !sameName(e->name, n->name())) continue;
            if (e->object && e->object != n->object()) continue;
            targets.push_back(e);
        }
    }
    // Keeps the notification alive if a callback drops the last other reference to it.
    Ref<ZoNotification> hold(n);
    for (const auto& e : targets) {
        // Checked just before each call, so an observer removed by an earlier callback of this
        // same post is not called.
        if (e->removed.load(std::memory_order_acquire)) continue;
        e->callback(n);
    }
}

void ZoNotificationCenter::postNotificationName(const ZoString* name, ZoObject* object,
                                                const ZoDictionary* userInfo) {
    postNotification(ZoNotification::notificationWithName(name, object, userInfo));
}

std::size_t ZoNotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
}

}  // namespace zo
