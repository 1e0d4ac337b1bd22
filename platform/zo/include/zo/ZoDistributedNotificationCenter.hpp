#pragma once
// The distributed notification centre: notifications between the processes
// of one user. A post reaches every observing process of the user (the
// poster too); each registration is called on the run loop of the thread
// that registered it (common modes), never inside the post.
//
// Linux: no broker. Each observing process binds a datagram socket in a
// per-user 0700 folder (ZO_DISTRIBUTED_NOTIFICATION_DIR moves it); a post
// sends one datagram to each socket there, in order per sender, removes the
// sockets whose process is gone, and waits at most a short while for an
// observer that does not read (that delivery is then dropped, logged).
// Windows: each observing process reads a mailslot open to its user only,
// announced by a file in the folder (under the local application data); a
// post writes to each one announced and removes the files of slots gone.
// Notifications carry a name, a text or no object, and a property-list user
// info of at most 192 KiB.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zo/ZoDictionary.hpp"
#include "zo/ZoNotificationCenter.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoRunLoop;
class ZoDistributedNotificationCenter;

using TQNotificationCenterRef = ZoDistributedNotificationCenter*;
// The C-style observer form: the object is a text or none.
using TQNotificationCallback = void (*)(TQNotificationCenterRef center, void* observer, ZoString* name,
                                        const void* object, ZoDictionary* userInfo);

// Accepted for its callers; every delivery is immediate here.
enum TQNotificationSuspensionBehavior : int {
    TQNotificationSuspensionBehaviorDrop = 1,
    TQNotificationSuspensionBehaviorCoalesce = 2,
    TQNotificationSuspensionBehaviorHold = 3,
    TQNotificationSuspensionBehaviorDeliverImmediately = 4,
};

class ZoDistributedNotificationCenter : public ZoObject {
    ZO_DECLARE_CLASS(ZoDistributedNotificationCenter)
public:
    ZoDistributedNotificationCenter();
    ~ZoDistributedNotificationCenter() override;
    static ZoDistributedNotificationCenter* defaultCenter();

    // The observer is sent `selector` (by name) with a ZoNotification. A null
    // name or object matches any; objects match by text. False when this
    // process cannot receive (the folder is refused), logged.
    bool addObserver(ZoObject* observer, std::string_view selector, const ZoString* name, const ZoString* object);
    bool addObserver(const void* observer, TQNotificationCallback callback, const ZoString* name,
                     const ZoString* object);
    bool addObserver(const void* observer, ZoNotificationCallback callback, const ZoString* name,
                     const ZoString* object);
    // Every registration of the observer; from then on it is not called.
    void removeObserver(const void* observer);
    void removeObserver(const ZoObject* observer);
    // Its registrations of that name and object (null: any).
    void removeObserver(const void* observer, const ZoString* name, const ZoString* object);

    // False when nothing could be sent (a refused folder, a notification that
    // is no property list or above the size cap), logged.
    bool postNotificationName(const ZoString* name, const ZoString* object, const ZoDictionary* userInfo = nullptr,
                              bool deliverImmediately = false);

    // The folder of observer sockets; empty (with the reason) when refused.
    static std::string folder(std::string* why = nullptr);
    // This process's registrations (for tests).
    std::size_t observerCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

ZoDistributedNotificationCenter* TQNotificationCenterGetDistributedCenter();
void TQNotificationCenterAddObserver(TQNotificationCenterRef center, const void* observer,
                                     TQNotificationCallback callback, const ZoString* name, const void* object,
                                     TQNotificationSuspensionBehavior behavior);
void TQNotificationCenterRemoveObserver(TQNotificationCenterRef center, const void* observer, const ZoString* name,
                                        const void* object);
void TQNotificationCenterRemoveEveryObserver(TQNotificationCenterRef center, const void* observer);
// `object` is a ZoString or null; `userInfo` a property-list dictionary or null.
void TQNotificationCenterPostNotification(TQNotificationCenterRef center, const ZoString* name, const void* object,
                                          const ZoDictionary* userInfo, bool deliverImmediately);

}  // namespace zo
