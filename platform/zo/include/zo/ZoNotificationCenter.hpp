#pragma once
// Notifications and the local (in-process) notification centre.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoNotification : public ZoObject {
    ZO_DECLARE_CLASS(ZoNotification)
public:
    ZoNotification() = default;
    static Ref<ZoNotification> notificationWithName(const ZoString* name, ZoObject* object,
                                                    const ZoDictionary* userInfo = nullptr);
    ZoString* name() const { return name_; }
    ZoObject* object() const { return object_; }
    ZoDictionary* userInfo() const { return userInfo_; }  // may be null
    Ref<ZoString> description() const override;
    Ref<ZoObject> copy() const override { return self(); }

private:
    Ref<ZoString> name_;
    Ref<ZoObject> object_;
    Ref<ZoDictionary> userInfo_;
};

using ZoNotificationCallback = std::function<void(ZoNotification*)>;

// Observers are not retained: they are identities that must be removed before
// they go away (remove a ZoObject observer through a ZoObject pointer, or with
// the pointer it was added with). A null name or object in a registration
// matches any; names match by value, objects by identity. Posting is
// synchronous, on the posting thread, to the observers registered when the
// post began; one removed meanwhile is skipped. An exception raised by an
// observer reaches the poster, and the observers after it are not called.
class ZoNotificationCenter : public ZoObject {
    ZO_DECLARE_CLASS(ZoNotificationCenter)
public:
    ZoNotificationCenter() = default;
    static ZoNotificationCenter* defaultCenter();

    // The observer is sent `selector` (by name, from its class's table) with
    // the notification as argument.
    void addObserver(ZoObject* observer, std::string_view selector, const ZoString* name, ZoObject* object);
    // The same with a callable; `observer` is only the identity used for removal.
    void addObserver(const void* observer, ZoNotificationCallback callback, const ZoString* name,
                     ZoObject* object);
    void addObserver(const ZoObject* observer, ZoNotificationCallback callback, const ZoString* name,
                     ZoObject* object);
    // An observer made by the centre; keep the answer and remove it to stop.
    Ref<ZoObject> addObserverForName(const ZoString* name, ZoObject* object, ZoNotificationCallback block);

    // Every registration of the observer.
    void removeObserver(const void* observer);
    void removeObserver(const ZoObject* observer);
    // Its registrations that match: a null name or object stands for any.
    void removeObserver(const void* observer, const ZoString* name, ZoObject* object);
    void removeObserver(const ZoObject* observer, const ZoString* name, ZoObject* object);

    void postNotification(ZoNotification* notification);
    void postNotificationName(const ZoString* name, ZoObject* object, const ZoDictionary* userInfo = nullptr);

    // Registrations in the centre (for tests and leak checks).
    std::size_t observerCount() const;

private:
    struct Entry {
        const void* observer = nullptr;
        Ref<ZoString> name;          // null: any
        const ZoObject* object = nullptr;  // null: any; identity only, not retained
        ZoNotificationCallback callback;
        std::atomic<bool> removed{false};
    };
    void add(std::shared_ptr<Entry> e);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zo
