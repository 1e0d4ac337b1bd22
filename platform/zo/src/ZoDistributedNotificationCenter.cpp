/*
 * Carries notifications between processes as binary property lists sent as datagrams through a
 * shared folder. Posting encodes a dictionary and hands it to the sender; the first observer
 * starts a reader thread, which decodes each datagram, picks the matching registrations and queues
 * each call on the run loop of the thread that registered. One mutex guards the registrations and
 * the start of the receiver, another the sender, so posting does not wait for registration work.
 * The TQ functions at the end are thin wrappers over the same center.
 */
#include "zo/ZoDistributedNotificationCenter.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPrivateFolder.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"
#include "sys/zo_notes.hpp"
#include "sys/zo_sys.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoDistributedNotificationCenter, ZoObject)

namespace {

// 196608 bytes, measured on the encoded message; a message of exactly this size is still sent.
constexpr std::size_t kMaxDatagram = 192 * 1024;

// Casting to void yields the address of the complete object, so an observer has the same key
// whichever base class pointer it arrives through. Adding and removing must both use it.
const void* identity(const ZoObject* o) { return o ? dynamic_cast<const void*>(o) : nullptr; }

// Shared between the registration list and blocks already queued on a run loop, so it outlives its
// removal from the list until the last such block is gone. The observer pointer is only a key and
// keeps nothing alive.
struct Registration {
    const void* observer = nullptr;
    Ref<ZoString> name;    // null: any
    Ref<ZoString> object;  // null: any
    std::function<void(ZoString* name, ZoString* object, ZoDictionary* userInfo)> call;
    Ref<ZoRunLoop> loop;
    // Cleared on removal and read on the observer's thread just before the call, without the
    // mutex, hence atomic.
    std::atomic<bool> active{true};
};

std::shared_ptr<Registration> registration(const void* observer, const ZoString* name, const ZoString* object,
                                           decltype(Registration::call) call) {
    auto r = std::make_shared<Registration>();
    r->observer = observer;
    r->name = const_cast<ZoString*>(name);
    r->object = const_cast<ZoString*>(object);
    r->call = std::move(call);
    return r;
}

// Two nulls are equal, and a null never equals a string.
bool sameText(const ZoString* a, const ZoString* b) {
    if (a == b) return true;
    return a && b && a->isEqual(b);
}

}  // namespace

struct ZoDistributedNotificationCenter::Impl {
    ZoDistributedNotificationCenter* owner = nullptr;
    mutable std::mutex m;
    std::vector<std::shared_ptr<Registration>> regs;
    std::unique_ptr<sys::NoteInbox> inbox;
    std::thread reader;

    std::mutex sendMutex;
    sys::NoteSender sender;

    ~Impl() { shutdown(); }

    // Called by the center's destructor and again by ~Impl; the second call finds no thread left
    // to join. It must not hold m while joining, because the reader may be waiting for m in
    // dispatch and the two would block each other.
    void shutdown() {
        if (inbox) inbox->stop();
        if (reader.joinable()) {
            // If the last reference goes away on the reader thread itself, a join would be a
            // thread waiting for itself.
            if (reader.get_id() == std::this_thread::get_id()) reader.detach();
            else reader.join();
        }
        if (inbox && !reader.joinable()) inbox->close();
        std::lock_guard<std::mutex> g(sendMutex);
        sender.closeAll();
    }

    // With `m` held.
    bool ensureReceiverLocked() {
        // The receiver starts with the first observer, so a process that only posts has no reader
        // thread. After a failure inbox stays null and the next add tries again.
        if (inbox) return true;
        std::string why;
        const std::string dir = folder(&why);
        if (dir.empty()) {
            ZoLog("Distributed notifications: cannot observe: %s", why.c_str());
            return false;
        }
        auto made = std::make_unique<sys::NoteInbox>();
        if (!made->open(dir, why)) {
            ZoLog("Distributed notifications: cannot observe: %s", why.c_str());
            return false;
        }
        // Must be set before the thread starts, as the thread reads inbox at once.
        inbox = std::move(made);
        reader = std::thread([this] { inbox->run([this](const char* bytes, std::size_t n) { dispatch(bytes, n); }); });
        return true;
    }

    // Runs on the reader thread and never calls an observer directly. Input that does not decode
    // to a dictionary with a string under Name is logged and dropped.
    void dispatch(const char* bytes, std::size_t n) {
        Ref<ZoData> data = ZoData::dataWithBytes(bytes, n);
        Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, nullptr);
        auto* note = cast<ZoDictionary>(plist.get());
        auto* name = note ? cast<ZoString>(note->objectForKey("Name")) : nullptr;
        if (!name) {
            ZoLog("Distributed notifications: dropped a datagram that is no notification");
            return;
        }
        // These references go into the queued blocks, which may run after the decoded dictionary
        // is gone.
        Ref<ZoString> nameRef = name;
        Ref<ZoString> object = cast<ZoString>(note->objectForKey("Object"));
        Ref<ZoDictionary> userInfo = cast<ZoDictionary>(note->objectForKey("UserInfo"));
        // Matches are collected under the lock and queued after it is released, so the run loops
        // are not entered with m held.
        std::vector<std::shared_ptr<Registration>> matching;
        {
            std::lock_guard<std::mutex> g(m);
            for (auto& r : regs) {
                if (r->name && !sameText(r->name, name)) continue;
                // A registration with an object filter misses posts that carry no object, while
                // one without a filter takes both kinds.
                if (r->object && !sameText(r->object, object)) continue;
                matching.push_back(r);
            }
        }
        for (auto& r : matching) {
            const bool queued = r->loop->performBlock([r, nameRef, object, userInfo] {
                // Checked when the block runs, not when it is queued, so a removal in between
                // still suppresses the call.
                if (r->active.load()) r->call(nameRef, object, userInfo);
            });
            // The registering thread has ended: nothing can reach it again.
            if (!queued) r->active.store(false);
        }
    }

    // Nothing is registered when the receiver cannot start. Duplicates are kept: adding the same
    // observer twice gives two calls per notification.
    bool add(std::shared_ptr<Registration> r) {
        std::lock_guard<std::mutex> g(m);
        if (!ensureReceiverLocked()) return false;
        // Fixes the delivery thread to the caller's, so add must be called on the thread that
        // should get the calls.
        r->loop = ZoRunLoop::currentRunLoop();
        regs.push_back(std::move(r));
        return true;
    }

    void remove(const void* observer, bool all, const ZoString* name, const ZoString* object) {
        std::lock_guard<std::mutex> g(m);
        for (auto it = regs.begin(); it != regs.end();) {
            auto& r = *it;
            // With all set, the filters are ignored. Otherwise a null filter matches anything, but
            // a given name matches only registrations made for that name: removing "A" leaves one
            // made for any name.
            const bool hit = r->observer == observer &&
                             (all || ((!name || sameText(r->name, name)) && (!object || sameText(r->object, object))));
            if (hit) {
                // Erasing alone would not stop blocks already queued, since they hold their own
                // reference.
                r->active.store(false);
                it = regs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // True means the bytes were handed to the sender, not that anyone received them.
    bool post(const std::string& bytes) {
        std::string why;
        const std::string dir = folder(&why);
        if (dir.empty()) {
            ZoLog("Distributed notifications: cannot post: %s", why.c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(sendMutex);
        sender.post(dir, bytes);
        return true;
    }
};

namespace {
std::mutex gDefaultMutex;
ZoDistributedNotificationCenter* gDefault = nullptr;

void closeDefaultAtExit() {
    std::lock_guard<std::mutex> g(gDefaultMutex);
    // Balances the extra retain in defaultCenter, so the destructor can stop the reader before the
    // process ends.
    if (gDefault) gDefault->release();
    gDefault = nullptr;
}
}  // namespace

ZoDistributedNotificationCenter::ZoDistributedNotificationCenter() : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
}

ZoDistributedNotificationCenter::~ZoDistributedNotificationCenter() { impl_->shutdown(); }

ZoDistributedNotificationCenter* ZoDistributedNotificationCenter::defaultCenter() {
    std::lock_guard<std::mutex> g(gDefaultMutex);
    if (!gDefault) {
        Ref<ZoDistributedNotificationCenter> center = make<ZoDistributedNotificationCenter>();
        // The local reference is dropped on leaving this scope; this retain is what keeps the
        // center alive behind the bare pointer.
        center->retain();
        gDefault = center.get();
        // The socket goes with the process, and the reader thread stops first.
        std::atexit(closeDefaultAtExit);
    }
    return gDefault;
}

// Used for both posting and receiving, so the two agree on the folder. An empty result means
// failure, with the reason left to why.
std::string ZoDistributedNotificationCenter::folder(std::string* why) {
    std::string path;
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv("ZO_DISTRIBUTED_NOTIFICATION_DIR"); v && *v) {
        path = v;
    } else {
        const std::string runtime = ZoUserRuntimeFolder();
        // The parent has to be in order first, as the notification folder lies inside it.
        if (!ZoEnsurePrivateFolder(runtime, why)) return {};
        path = runtime + "/zo-notifications";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now: "/a//" has become "/a", while a lone "/" stays.
    if (!ZoEnsurePrivateFolder(path, why)) return {};
    return path;
}

// The observer is held as a bare pointer, so it must be removed before it is destroyed.
bool ZoDistributedNotificationCenter::addObserver(ZoObject* observer, std::string_view selector, const ZoString* name,
                                                  const ZoString* object) {
    if (!observer) return false;
    // Copied into a string because the view may not outlive this call, while the callback does.
    std::string sel(selector);
    return addObserver(
        identity(observer),
        ZoNotificationCallback([observer, sel](ZoNotification* n) { observer->performSelector(sel, n); }), name,
        object);
}

bool ZoDistributedNotificationCenter::addObserver(const void* observer, ZoNotificationCallback callback,
                                                  const ZoString* name, const ZoString* object) {
    if (!observer || !callback) return false;
    return impl_->add(registration(observer, name, object,
                                   [callback = std::move(callback)](ZoString* n, ZoString* o, ZoDictionary* u) {
                                       callback(ZoNotification::notificationWithName(n, o, u));
                                   }));
}

// The stored call holds both the center and the observer as bare pointers, so both must be alive
// whenever a delivery runs.
bool ZoDistributedNotificationCenter::addObserver(const void* observer, TQNotificationCallback callback,
                                                  const ZoString* name, const ZoString* object) {
    if (!observer || !callback) return false;
    return impl_->add(registration(observer, name, object, [this, callback, observer](ZoString* n, ZoString* o,
                                                                                      ZoDictionary* u) {
        callback(this, const_cast<void*>(observer), n, o, u);
    }));
}

void ZoDistributedNotificationCenter::removeObserver(const void* observer) { impl_->remove(observer, true, nullptr, nullptr); }

void ZoDistributedNotificationCenter::removeObserver(const ZoObject* observer) { removeObserver(identity(observer)); }

// With name and object both null this removes every registration of the observer, like the short
// form.
void ZoDistributedNotificationCenter::removeObserver(const void* observer, const ZoString* name, const ZoString* object) {
    impl_->remove(observer, false, name, object);
}

// Name, Object and UserInfo are the keys dispatch reads, so both ends must change together. An
// absent object or userInfo leaves its key out, and deliverImmediately only travels along as a
// value.
bool ZoDistributedNotificationCenter::postNotificationName(const ZoString* name, const ZoString* object,
                                                           const ZoDictionary* userInfo, bool deliverImmediately) {
    if (!name) return false;
    auto note = ZoMutableDictionary::dictionary();
    note->setObject(const_cast<ZoString*>(name), "Name");
    if (object) note->setObject(const_cast<ZoString*>(object), "Object");
    if (userInfo) note->setObject(const_cast<ZoDictionary*>(userInfo), "UserInfo");
    note->setObject(ZoNumber::numberWithInt(sys::processId()), "Sender");
    note->setObject(ZoNumber::numberWithBool(deliverImmediately), "Immediate");
    Ref<ZoError> error;
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(note, ZoPropertyListBinaryFormat_v1_0, 0, &error);
    // Encoding fails here when userInfo holds something a property list cannot express.
    if (!data) {
        ZoLog("Distributed notifications: %@ is no property list; not posted", name);
        return false;
    }
    if (data->length() > kMaxDatagram) {
        ZoLog("Distributed notifications: %@ is above the size cap; not posted", name);
        return false;
    }
    return impl_->post(std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
}

// Counts registrations, not distinct observers.
std::size_t ZoDistributedNotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->regs.size();
}

ZoDistributedNotificationCenter* TQNotificationCenterGetDistributedCenter() {
    return ZoDistributedNotificationCenter::defaultCenter();
}

// The suspension behavior is ignored, and so is the result of addObserver, so a caller does not
// learn of a failure. object must really point to a ZoString or be null, since the cast does not
// check.
void TQNotificationCenterAddObserver(TQNotificationCenterRef center, const void* observer,
                                     TQNotificationCallback callback, const ZoString* name, const void* object,
                                     TQNotificationSuspensionBehavior) {
    if (center) center->addObserver(observer, callback, name, static_cast<const ZoString*>(object));
}

void TQNotificationCenterRemoveObserver(TQNotificationCenterRef center, const void* observer, const ZoString* name,
                                        const void* object) {
    if (center) center->removeObserver(observer, name, static_cast<const ZoString*>(object));
}

void TQNotificationCenterRemoveEveryObserver(TQNotificationCenterRef center, const void* observer) {
    if (center) center->removeObserver(observer);
}

void TQNotificationCenterPostNotification(TQNotificationCenterRef center, const ZoString* name, const void* object,
                                          const ZoDictionary* userInfo, bool deliverImmediately) {
    if (center) center->postNotificationName(name, static_cast<const ZoString*>(object), userInfo, deliverImmediately);
}

}  // namespace zo
