#include "zo/ZoDistributedNotificationCenter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace zo {

ZO_DEFINE_CLASS(ZoDistributedNotificationCenter, ZoObject)

namespace {

constexpr std::size_t kMaxDatagram = 192 * 1024;
// How long a post waits for an observer whose queue is full.
constexpr int kStuckWaitMs = 250;

const void* identity(const ZoObject* o) { return o ? dynamic_cast<const void*>(o) : nullptr; }

struct Registration {
    const void* observer = nullptr;
    Ref<ZoString> name;    // null: any
    Ref<ZoString> object;  // null: any
    std::function<void(ZoString* name, ZoString* object, ZoDictionary* userInfo)> call;
    Ref<ZoRunLoop> loop;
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

bool sameText(const ZoString* a, const ZoString* b) {
    if (a == b) return true;
    return a && b && a->isEqual(b);
}

struct Destination {
    int fd = -1;
    bool stuck = false;  // the last delivery timed out: later ones do not wait
};

}  // namespace

struct ZoDistributedNotificationCenter::Impl {
    ZoDistributedNotificationCenter* owner = nullptr;
    mutable std::mutex m;
    std::vector<std::shared_ptr<Registration>> regs;
    int sock = -1;
    int wakeFd = -1;
    std::string sockPath;
    std::thread reader;
    std::atomic<bool> stopping{false};

    std::mutex sendMutex;
    std::map<std::string, Destination> destinations;

    ~Impl() { shutdown(); }

    void shutdown() {
        stopping.store(true);
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof one);
        }
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id()) reader.detach();
            else reader.join();
        }
        if (sock >= 0) {
            ::close(sock);
            sock = -1;
            ::unlink(sockPath.c_str());
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
            wakeFd = -1;
        }
        std::lock_guard<std::mutex> g(sendMutex);
        for (auto& [path, d] : destinations)
            if (d.fd >= 0) ::close(d.fd);
        destinations.clear();
    }

    // With `m` held.
    bool ensureReceiverLocked() {
        if (sock >= 0) return true;
        std::string why;
        const std::string dir = folder(&why);
        if (dir.empty()) {
            ZoLog("Distributed notifications: cannot observe: %s", why.c_str());
            return false;
        }
        std::random_device rd;
        char name[64];
        std::snprintf(name, sizeof name, "/%d-%08x%08x.sock", static_cast<int>(::getpid()), rd(), rd());
        const std::string path = dir + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            ZoLog("Distributed notifications: the folder path %s is too long for a socket", dir.c_str());
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        int rcv = 4 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ZoLog("Distributed notifications: cannot bind %s: %s", path.c_str(), std::strerror(errno));
            ::close(s);
            return false;
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sock = s;
        sockPath = path;
        reader = std::thread([this] { readLoop(); });
        return true;
    }

    void readLoop() {
        std::vector<char> buf(kMaxDatagram + 1024);
        while (!stopping.load()) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping.load() || (fds[1].revents & POLLIN)) return;
            for (;;) {
                const ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) break;
                dispatch(buf.data(), static_cast<std::size_t>(n));
            }
        }
    }

    void dispatch(const char* bytes, std::size_t n) {
        Ref<ZoData> data = ZoData::dataWithBytes(bytes, n);
        Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, nullptr);
        auto* note = cast<ZoDictionary>(plist.get());
        auto* name = note ? cast<ZoString>(note->objectForKey("Name")) : nullptr;
        if (!name) {
            ZoLog("Distributed notifications: dropped a datagram that is no notification");
            return;
        }
        Ref<ZoString> nameRef = name;
        Ref<ZoString> object = cast<ZoString>(note->objectForKey("Object"));
        Ref<ZoDictionary> userInfo = cast<ZoDictionary>(note->objectForKey("UserInfo"));
        std::vector<std::shared_ptr<Registration>> matching;
        {
            std::lock_guard<std::mutex> g(m);
            for (auto& r : regs) {
                if (r->name && !sameText(r->name, name)) continue;
                if (r->object && !sameText(r->object, object)) continue;
                matching.push_back(r);
            }
        }
        for (auto& r : matching) {
            const bool queued = r->loop->performBlock([r, nameRef, object, userInfo] {
                if (r->active.load()) r->call(nameRef, object, userInfo);
            });
            // The registering thread has ended: nothing can reach it again.
            if (!queued) r->active.store(false);
        }
    }

    bool add(std::shared_ptr<Registration> r) {
        std::lock_guard<std::mutex> g(m);
        if (!ensureReceiverLocked()) return false;
        r->loop = ZoRunLoop::currentRunLoop();
        regs.push_back(std::move(r));
        return true;
    }

    void remove(const void* observer, bool all, const ZoString* name, const ZoString* object) {
        std::lock_guard<std::mutex> g(m);
        for (auto it = regs.begin(); it != regs.end();) {
            auto& r = *it;
            const bool hit = r->observer == observer &&
                             (all || ((!name || sameText(r->name, name)) && (!object || sameText(r->object, object))));
            if (hit) {
                r->active.store(false);
                it = regs.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One datagram to one observer socket; false when the socket is to be forgotten.
    bool sendTo(const std::string& path, const std::string& bytes) {
        Destination& d = destinations[path];
        if (d.fd < 0) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
            d.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (d.fd < 0) return false;
            int snd = 1 << 20;
            ::setsockopt(d.fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
            if (::connect(d.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                // Nobody bound there: its process is gone.
                if (errno == ECONNREFUSED) ::unlink(path.c_str());
                return false;
            }
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::send(d.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                d.stuck = false;
                return true;
            }
            if (errno == ECONNREFUSED || errno == ENOTCONN) {
                ::unlink(path.c_str());
                return false;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ZoLog("Distributed notifications: cannot deliver to %s: %s", path.c_str(), std::strerror(errno));
                return true;
            }
            if (d.stuck || attempt == 1) break;
            pollfd p{d.fd, POLLOUT, 0};
            ::poll(&p, 1, kStuckWaitMs);
        }
        if (!d.stuck) ZoLog("Distributed notifications: %s does not read; deliveries to it are dropped", path.c_str());
        d.stuck = true;
        return true;
    }

    bool post(const std::string& bytes) {
        std::string why;
        const std::string dir = folder(&why);
        if (dir.empty()) {
            ZoLog("Distributed notifications: cannot post: %s", why.c_str());
            return false;
        }
        std::vector<std::string> targets;
        if (DIR* dh = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(dh)) {
                const std::string n = e->d_name;
                if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) targets.push_back(dir + "/" + n);
            }
            ::closedir(dh);
        }
        std::lock_guard<std::mutex> g(sendMutex);
        const std::set<std::string> present(targets.begin(), targets.end());
        for (auto it = destinations.begin(); it != destinations.end();) {
            if (!present.count(it->first)) {
                if (it->second.fd >= 0) ::close(it->second.fd);
                it = destinations.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& path : targets) {
            if (!sendTo(path, bytes)) {
                auto it = destinations.find(path);
                if (it != destinations.end()) {
                    if (it->second.fd >= 0) ::close(it->second.fd);
                    destinations.erase(it);
                }
            }
        }
        return true;
    }
};

namespace {
std::mutex gDefaultMutex;
ZoDistributedNotificationCenter* gDefault = nullptr;

void closeDefaultAtExit() {
    std::lock_guard<std::mutex> g(gDefaultMutex);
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
        center->retain();
        gDefault = center.get();
        // The socket goes with the process, and the reader thread stops first.
        std::atexit(closeDefaultAtExit);
    }
    return gDefault;
}

std::string ZoDistributedNotificationCenter::folder(std::string* why) {
    std::string path;
    if (const char* v = std::getenv("ZO_DISTRIBUTED_NOTIFICATION_DIR"); v && *v) {
        path = v;
    } else {
        const std::string runtime = ZoUserRuntimeFolder();
        if (!ZoEnsurePrivateFolder(runtime, why)) return {};
        path = runtime + "/zo-notifications";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!ZoEnsurePrivateFolder(path, why)) return {};
    return path;
}

bool ZoDistributedNotificationCenter::addObserver(ZoObject* observer, std::string_view selector, const ZoString* name,
                                                  const ZoString* object) {
    if (!observer) return false;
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

void ZoDistributedNotificationCenter::removeObserver(const void* observer, const ZoString* name, const ZoString* object) {
    impl_->remove(observer, false, name, object);
}

bool ZoDistributedNotificationCenter::postNotificationName(const ZoString* name, const ZoString* object,
                                                           const ZoDictionary* userInfo, bool deliverImmediately) {
    if (!name) return false;
    auto note = ZoMutableDictionary::dictionary();
    note->setObject(const_cast<ZoString*>(name), "Name");
    if (object) note->setObject(const_cast<ZoString*>(object), "Object");
    if (userInfo) note->setObject(const_cast<ZoDictionary*>(userInfo), "UserInfo");
    note->setObject(ZoNumber::numberWithInt(static_cast<int>(::getpid())), "Sender");
    note->setObject(ZoNumber::numberWithBool(deliverImmediately), "Immediate");
    Ref<ZoError> error;
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(note, ZoPropertyListBinaryFormat_v1_0, 0, &error);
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

std::size_t ZoDistributedNotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->regs.size();
}

ZoDistributedNotificationCenter* TQNotificationCenterGetDistributedCenter() {
    return ZoDistributedNotificationCenter::defaultCenter();
}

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
