/*
 * Turns a folder of property list files, one per device and named after its UDID, into device
 * objects, and reports changes in that folder through callbacks. Lookups read the files through
 * readEntry or scan, then pass the UDID to intern, which gives back the shared object from a
 * registry. A listener remembers the devices it last saw, watches the folder from the run loop it
 * was created on, and compares a new scan with that memory. Reads and writes of values go to the
 * device's file again rather than to the object, which caches just the UDID and the name. Writers
 * take a lock file per device around their read, change and write.
 */
#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WRFileIO.hpp"
#include "internal.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

namespace wendrel {

using namespace zo;

// A device as the library hands it out. One object per UDID for the life of
// the process, so a pointer handed out without a retain never dangles.
class WRDevice : public ZoObject {
    ZO_DECLARE_CLASS(WRDevice)
public:
    WRDevice() = default;
    // The string object is built from udidText_, not from the parameter, which has already been
    // moved from. This relies on udidText_ being declared before udid_, since members are
    // initialised in declaration order.
    explicit WRDevice(std::string udid) : udidText_(std::move(udid)), udid_(ZoStr(udidText_)) {}
    ZoString* udid() const { return udid_; }
    ZoString* name() const {
        std::lock_guard<std::mutex> g(m_);
        return name_;
    }
    void setName(ZoString* name) {
        std::lock_guard<std::mutex> g(m_);
        // A null name keeps the old one, so an entry without a Name string does not blank a name
        // learned earlier.
        if (name) name_ = name;
    }
    const std::string& udidText() const { return udidText_; }
    Ref<ZoString> description() const override {
        return ZoString::stringWithFormat("<WRDevice %@ \"%@\">", udid_, name());
    }

private:
    std::string udidText_;
    Ref<ZoString> udid_;
    // Guards name_ alone. The UDID members are set in the constructor and not changed afterwards,
    // so they are read without it.
    mutable std::mutex m_;
    Ref<ZoString> name_ = ZoStr("");
};

ZO_DEFINE_CLASS(WRDevice, ZoObject)

namespace {

// Guards the registry map. intern takes a device's own mutex while holding this one, so code
// holding a device's mutex must not call intern.
std::mutex gRegistryMutex;
std::map<std::string, Ref<WRDevice>>& registry() {
    // Allocated once and not deleted, so the map and its references outlive static destruction and
    // late calls still find it.
    static auto* r = new std::map<std::string, Ref<WRDevice>>();
    return *r;
}

// Accepts 1 to 200 ASCII letters, digits, hyphens and underscores. The text becomes part of a
// path, so keeping out dots and separators holds it inside the device folder. At 200 characters
// both the entry name (200 + 6) and the lock name (1 + 200 + 5) come to 206.
bool isPlainUDID(const std::string& udid) {
    if (udid.empty() || udid.size() > 200) return false;
    return std::all_of(udid.begin(), udid.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Finds or creates the one object for a UDID and refreshes its name from the entry, if given. The
// returned pointer is borrowed: the registry holds the reference, and no code here removes a slot.
// Callers pass UDIDs that isPlainUDID has accepted, because the object later builds paths from
// them.
WRDevice* intern(const std::string& udid, const ZoDictionary* entry) {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    Ref<WRDevice>& slot = registry()[udid];
    if (!slot) slot = make<WRDevice>(udid);
    if (entry) slot->setName(cast<ZoString>(entry->objectForKey("Name")));
    return slot.get();
}

// The entry of a device file; none when it is missing or not an entry.
Ref<ZoDictionary> readEntry(const std::string& path, const std::string& udid,
                            ZoPropertyListMutabilityOptions options = ZoPropertyListImmutable,
                            ZoPropertyListFormat* format = nullptr) {
    // A file that cannot be read gives null without a log line, since asking for an absent device
    // is ordinary. A file with the wrong content is logged.
    Ref<ZoData> data = ZoData::dataWithContentsOfFile(ZoStr(path));
    if (!data) return nullptr;
    Ref<ZoError> error;
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(data, options, format, &error);
    auto entry = cast<ZoDictionary>(plist);
    if (!entry) {
        detail::logf(4, "readEntry", "Ignoring device entry %s: not a dictionary", path.c_str());
        return nullptr;
    }
    // The UDID inside must equal the one asked for, so a file copied to another name does not pose
    // as a second device. With udid "abc", an entry that says "abd" is ignored.
    auto* id = cast<ZoString>(entry->objectForKey("UDID"));
    if (!id || id->utf8() != udid) {
        detail::logf(4, "readEntry", "Ignoring device entry %s: its UDID does not match its name", path.c_str());
        return nullptr;
    }
    return entry;
}

// UDID -> entry of every device in the folder.
std::map<std::string, Ref<ZoDictionary>> scan(const std::string& folder) {
    std::map<std::string, Ref<ZoDictionary>> found;
    std::vector<std::string> names;
    // A folder that cannot be listed gives an empty map, the same as a folder without devices.
    // Listeners depend on this to report their devices as detached when the folder vanishes.
    if (detail::folderNames(folder, &names) != 0) return found;
    for (const std::string& name : names) {
        // The suffix is 6 characters long, so a name must be longer than that to leave a UDID:
        // "ab.plist" has 8 and yields "ab". Names with a leading dot are skipped, which includes
        // the lock files made by WRDeviceSetOMDValue.
        if (name.empty() || name[0] == '.' || name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0)
            continue;
        const std::string udid = name.substr(0, name.size() - 6);
        if (!isPlainUDID(udid)) continue;
        if (auto entry = readEntry(folder + "/" + name, udid)) found[udid] = entry;
    }
    return found;
}

// Gives an empty string, with the reason in why, when there is no device folder. The file itself
// need not exist.
std::string entryPath(WRDeviceRef device, std::string* why) {
    const std::string folder = detail::deviceFolder(why);
    if (folder.empty()) return {};
    return folder + "/" + device->udidText() + ".plist";
}

}  // namespace

// ---- Listener ----

struct WRDeviceListener {
    // The callbacks and context are read at the moment of each report, so a change made between
    // two reports applies to the next one. The listener has no lock for these fields.
    WRDeviceAttachedCallback attached = nullptr;
    WRDeviceDetachedCallback detached = nullptr;
    WRDeviceListenerStoppedCallback stopped = nullptr;
    void* context = nullptr;
    std::string folder;
    // The devices present at the last scan, by UDID. The difference between this and a new scan
    // decides what is reported.
    std::map<std::string, Ref<WRDevice>> known;
#ifdef _WIN32
    // No folder watch fits the run loop there: the folder is looked at
    // every tenth of a second, and read again when its names change.
    Ref<ZoTimer> timer;
    // Sorted, so that comparing with a new listing does not depend on the order the system returns
    // names in.
    std::vector<std::string> lastNames;
#else
    int inotifyFd = -1;
    Ref<ZoFileDescriptorSource> source;
#endif
    // Set before the stopped callback runs, so that callback comes at most once.
    bool isStopped = false;
    // Set by WRDeviceListenerDestroy. The memory stays until busy falls to zero, so code further
    // up the stack can still read this flag.
    bool destroyed = false;
    int busy = 0;  // callbacks in progress

    ~WRDeviceListener() { close(); }

    // Ends the watch but keeps the object. It can run more than once: stop,
    // WRDeviceListenerDestroy and the destructor all call it, and each handle is cleared once
    // released.
    void close() {
#ifdef _WIN32
        if (timer) {
            timer->invalidate();
            timer.reset();
        }
#else
        // The source goes before the descriptor is closed; otherwise the run loop could still be
        // watching a number the system may give to another file.
        if (source) {
            source->invalidate();
            source.reset();
        }
        if (inotifyFd >= 0) {
            ::close(inotifyFd);
            inotifyFd = -1;
        }
#endif
    }

    // Calls out; false when the listener was destroyed by the callback.
    template <class F>
    bool callOut(F&& f) {
        // The count stops a destroy inside the callback from deleting the object before the flag
        // is read below. It does not delete anything itself: the handler that called rescan or
        // stop holds a count of its own and finishes the job.
        ++busy;
        f();
        --busy;
        return !destroyed;
    }

    void finishIfDestroyed() {
        // Nothing may touch the object after this call, so handlers make it their last step.
        if (destroyed && busy == 0) delete this;
    }

    void stop() {
        if (isStopped) return;
        isStopped = true;
        close();
        detail::logf(4, "WRDeviceListener", "Device listener on %s stopped", folder.c_str());
        if (stopped) callOut([&] { stopped(this, context); });
    }

    // Brings known up to date first and calls out afterwards. With A and B known and B and C in
    // the folder, known becomes B and C, then A is reported detached and C attached. Since known
    // is already current, a nested pass, started when a callback runs the run loop, does not
    // report the same change twice.
    void rescan() {
        auto found = scan(folder);
        // Holds references of its own, because known drops its reference in the loop below and may
        // change again during the callbacks.
        std::vector<Ref<WRDevice>> gone;
        for (auto it = known.begin(); it != known.end();) {
            if (!found.count(it->first)) {
                gone.push_back(it->second);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<Ref<WRDevice>> added;
        for (auto& [udid, entry] : found) {
            // Done for devices already known too, so a rewritten entry updates the name even
            // though it causes no report.
            WRDevice* device = intern(udid, entry);
            if (!known.count(udid)) {
                known[udid] = device;
                added.push_back(device);
            }
        }
        for (auto& d : gone) {
            detail::logf(6, "WRDeviceListener", "Device detached: %@", d->udid());
            // A false result means the callback destroyed the listener, so the remaining reports
            // are dropped.
            if (detached && !callOut([&] { detached(this, d.get(), context); })) return;
        }
        for (auto& d : added) {
            detail::logf(6, "WRDeviceListener", "Device attached: %@", d->udid());
            if (attached && !callOut([&] { attached(this, d.get(), context); })) return;
        }
    }

#ifdef _WIN32
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        detail::folderNames(folder, &n);
        std::sort(n.begin(), n.end());
        return n;
    }

    void onTick() {
        // A missing folder counts as an empty list of names, but always goes on to the rescan, so
        // the known devices are reported detached before the listener stops.
        const bool gone = !detail::folderExists(folder);
        std::vector<std::string> now = gone ? std::vector<std::string>() : names();
        if (!gone && now == lastNames) return;
        lastNames = std::move(now);
        // Holds the object across both rescan and stop. The destroyed flag is tested between them
        // because a callback in rescan may have set it.
        ++busy;
        rescan();
        if (!destroyed && gone) stop();
        --busy;
        finishIfDestroyed();
    }
#else
    void onReadable() {
        // Event records are read in place, so the buffer needs their alignment.
        alignas(inotify_event) char buf[4096];
        bool stopNow = false;
        for (;;) {
            // The descriptor is non-blocking, so once the queue is empty read fails and ends the
            // loop. Draining it first means a burst of events costs one rescan.
            const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                // Each of these means the watch no longer covers the folder at its path. Stopping
                // waits until after the rescan, so detach reports come before the stopped report.
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) stopNow = true;
                // Records vary in length: a 16-byte header is followed by len bytes of padded
                // name. With len 16 the next record starts 32 bytes on.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        ++busy;
        rescan();
        if (!destroyed && stopNow) stop();
        --busy;
        finishIfDestroyed();
    }
#endif
};

namespace {
// Listeners not yet destroyed; a queued report checks here first.
std::mutex gLiveMutex;
// Maps each listener to its serial number. The address alone is not enough, since a new listener
// may be allocated where a deleted one was.
std::map<WRDeviceListener*, uint64_t>& live() {
    static auto* v = new std::map<WRDeviceListener*, uint64_t>();
    return *v;
}
// Guarded by gLiveMutex, like the map.
uint64_t gNextSerial = 1;
// Compares the pointer as a value and does not follow it, so it may be called with a listener that
// has been deleted.
bool isLive(WRDeviceListener* l, uint64_t serial) {
    std::lock_guard<std::mutex> g(gLiveMutex);
    auto it = live().find(l);
    return it != live().end() && it->second == serial;
}
}  // namespace

WRDeviceListenerRef WRDeviceListenerCreateWithCallbacks(WRDeviceAttachedCallback attached,
                                                        WRDeviceDetachedCallback detached,
                                                        WRDeviceListenerStoppedCallback stopped, void* context) {
    std::string why;
    const std::string folder = detail::deviceFolder(&why);
    if (folder.empty()) {
        detail::logf(3, __func__, "No device folder: %s", why.c_str());
        return nullptr;
    }
    auto* listener = new WRDeviceListener();
    listener->attached = attached;
    listener->detached = detached;
    listener->stopped = stopped;
    listener->context = context;
    listener->folder = folder;
    // Reports arrive on the run loop of the creating thread, so that thread has to run its loop to
    // receive them.
    ZoRunLoop* loop = ZoRunLoop::currentRunLoop();
#ifdef _WIN32
    // The names are taken before the scan. A device that appears between the two then makes the
    // next tick see a difference, instead of being missed.
    listener->lastNames = listener->names();
    for (auto& [udid, entry] : scan(folder)) listener->known[udid] = intern(udid, entry);
    listener->timer = ZoTimer::timerWithTimeInterval(0.1, true, [listener](ZoTimer*) { listener->onTick(); });
    loop->addTimer(listener->timer, ZoRunLoopCommonModes);
#else
    // The watch is in place before the folder is scanned below, so a device arriving in between
    // leaves an event behind. If the scan saw it as well, the rescan finds it known and adds no
    // second report.
    listener->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (listener->inotifyFd < 0 ||
        ::inotify_add_watch(listener->inotifyFd, folder.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        detail::logf(3, __func__, "Cannot watch the device folder %s", folder.c_str());
        // The destructor closes the inotify descriptor, if it was opened.
        delete listener;
        return nullptr;
    }
    // What is there now is known at once; its attach reports come later from
    // the run loop, like every other report.
    for (auto& [udid, entry] : scan(folder)) listener->known[udid] = intern(udid, entry);
    listener->source = ZoFileDescriptorSource::sourceWithDescriptor(
        listener->inotifyFd, ZoFileDescriptorSource::kRead, [listener](int, short) { listener->onReadable(); });
    loop->addFileDescriptorSource(listener->source, ZoRunLoopCommonModes);
#endif
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> g(gLiveMutex);
        serial = gNextSerial++;
        live()[listener] = serial;
    }
    // A copy with its own references, since known can change before the block runs and while it
    // calls out.
    std::vector<Ref<WRDevice>> initial;
    for (auto& [udid, device] : listener->known) initial.push_back(device);
    if (!initial.empty()) {
        loop->performBlock([listener, serial, initial]() {
            // The listener may have been destroyed before the loop reached this block, so this
            // check must come before any use of the pointer.
            if (!isLive(listener, serial)) return;
            ++listener->busy;
            for (auto& d : initial) {
                // Skips devices that have left since creation, and the rest of the list once a
                // callback has destroyed the listener. Reading the flag is valid then because busy
                // is still raised.
                if (listener->destroyed || !listener->known.count(d->udidText())) continue;
                if (listener->attached) listener->attached(listener, d.get(), listener->context);
            }
            --listener->busy;
            listener->finishIfDestroyed();
        });
    }
    return listener;
}

// The first attach reports are queued even without callbacks, so a callback set before the run
// loop next runs still receives them.
WRDeviceListenerRef WRDeviceListenerCreate() { return WRDeviceListenerCreateWithCallbacks(nullptr, nullptr, nullptr, nullptr); }

void WRDeviceListenerSetAttachedCallback(WRDeviceListenerRef listener, WRDeviceAttachedCallback callback) {
    if (listener) listener->attached = callback;
}
void WRDeviceListenerSetDetachedCallback(WRDeviceListenerRef listener, WRDeviceDetachedCallback callback) {
    if (listener) listener->detached = callback;
}
void WRDeviceListenerSetStoppedCallback(WRDeviceListenerRef listener, WRDeviceListenerStoppedCallback callback) {
    if (listener) listener->stopped = callback;
}
void WRDeviceListenerSetContext(WRDeviceListenerRef listener, void* context) {
    if (listener) listener->context = context;
}

// May be called from inside a callback. The listener leaves the live map first, so a queued first
// report will not use it. It is then deleted at once if no callback is in progress, or by the
// outermost handler when that ends.
void WRDeviceListenerDestroy(WRDeviceListenerRef listener) {
    if (!listener) return;
    {
        std::lock_guard<std::mutex> g(gLiveMutex);
        live().erase(listener);
    }
    listener->destroyed = true;
    listener->close();
    listener->finishIfDestroyed();
}

// Looks at the folder, then runs the loop in short turns until a device is there or time is up. A
// null or empty udid accepts any device and gives the one whose UDID sorts first. Zero or negative
// seconds means one look without waiting.
WRDeviceRef WRDeviceWaitForAttachedDevice(WRDeviceListenerRef listener, const ZoString* udid, double seconds) {
    if (!listener) return nullptr;
    const std::string wanted = udid ? udid->utf8() : std::string();
    if (!wanted.empty() && !isPlainUDID(wanted)) return nullptr;
    using Clock = std::chrono::steady_clock;
    const double budget = seconds > 0 ? seconds : 0.0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
    for (;;) {
        // The folder itself, so a wait inside a listener callback sees it too.
        if (wanted.empty()) {
            auto found = scan(listener->folder);
            if (!found.empty()) return intern(found.begin()->first, found.begin()->second);
        } else if (auto entry = readEntry(listener->folder + "/" + wanted + ".plist", wanted)) {
            return intern(wanted, entry);
        }
        const auto now = Clock::now();
        if (now >= deadline) return nullptr;
        const double left = std::chrono::duration<double>(deadline - now).count();
        // A turn lasts at most 0.1 seconds, so the folder is looked at again even if no event
        // arrives. A wait of 0.25 seconds takes turns of about 0.1, 0.1 and 0.05.
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, left < 0.1 ? left : 0.1, false);
    }
}

// ---- Devices ----

WRDeviceRef WRDeviceGetWithUDID(const ZoString* udid) {
    if (!udid) return nullptr;
    const std::string text = udid->utf8();
    if (!isPlainUDID(text)) return nullptr;
    std::string why;
    const std::string folder = detail::deviceFolder(&why);
    if (folder.empty()) return nullptr;
    // The file decides, not the registry: a device that has been detached still has an object, but
    // gives null here.
    auto entry = readEntry(folder + "/" + text + ".plist", text);
    return entry ? intern(text, entry) : nullptr;
}

// Gives an empty array, not null, when there is no folder or no device.
Ref<ZoArray> WRCopyConnectedDeviceArray() {
    auto out = ZoMutableArray::array();
    std::string why;
    const std::string folder = detail::deviceFolder(&why);
    if (folder.empty()) return out;
    for (auto& [udid, entry] : scan(folder)) out->addObject(intern(udid, entry));
    return out;
}

WRDeviceRef WRDeviceRetain(WRDeviceRef device) {
    if (device) device->retain();
    return device;
}

// Gives up just the caller's reference; the registry still holds its own.
void WRDeviceRelease(WRDeviceRef device) {
    if (device) device->release();
}

ZoString* WRDeviceGetUDID(WRDeviceRef device) { return device ? device->udid() : nullptr; }
ZoString* WRDeviceGetName(WRDeviceRef device) { return device ? device->name() : nullptr; }
const void* WRDeviceGetOMDevice(WRDeviceRef device) { return device; }

// Tells the failures apart: no device folder is an I/O error, no valid entry means no device, and
// a Paired value that is absent, false or not a number means not paired.
int32_t WRDeviceValidatePairing(WRDeviceRef device) {
    if (!device) return kWRErrorInvalidArgument;
    std::string why;
    const std::string path = entryPath(device, &why);
    if (path.empty()) return kWRErrorIO;
    auto entry = readEntry(path, device->udidText());
    if (!entry) return kWRErrorNoDevice;
    auto* paired = cast<ZoNumber>(entry->objectForKey("Paired"));
    return paired && paired->boolValue() ? kWRSuccess : kWRErrorNotPaired;
}

int32_t WRDeviceCopyOMDValue(WRDeviceRef device, const ZoString* domain, const ZoString* key, Ref<ZoObject>* value,
                             int32_t /*flags*/) {
    // Cleared before any check, so no earlier value is left behind when the call fails.
    if (value) value->reset();
    if (!device || !value) return kWRErrorInvalidArgument;
    std::string why;
    const std::string path = entryPath(device, &why);
    if (path.empty()) return kWRErrorIO;
    auto entry = readEntry(path, device->udidText());
    if (!entry) return kWRErrorNoDevice;
    // A null domain selects the Values dictionary, otherwise the one of that name under Domains. A
    // missing domain or key is not an error: the call succeeds with a null value. A null key gives
    // the whole selected object.
    ZoObject* scope = nullptr;
    if (domain) {
        auto* domains = cast<ZoDictionary>(entry->objectForKey("Domains"));
        scope = domains ? domains->objectForKey(domain) : nullptr;
    } else {
        scope = entry->objectForKey("Values");
    }
    if (!key) {
        *value = scope;
        return kWRSuccess;
    }
    auto* dict = cast<ZoDictionary>(scope);
    *value = dict ? dict->objectForKey(key) : nullptr;
    return kWRSuccess;
}

int32_t WRDeviceSetOMDValue(WRDeviceRef device, const ZoString* domain, const ZoString* key, ZoObject* value) {
    if (!device || !key) return kWRErrorInvalidArgument;
    // A null value is allowed and means removing the key. Anything else must be storable in a
    // property list, which is checked before the lock is taken.
    if (value && !ZoPropertyListSerialization::propertyListIsValidForFormat(value, ZoPropertyListBinaryFormat_v1_0))
        return kWRErrorInvalidArgument;
    std::string why;
    const std::string path = entryPath(device, &why);
    if (path.empty()) return kWRErrorIO;
    const std::string folder = path.substr(0, path.rfind('/'));
    // A separate file beside the entry. For device "ab" it is ".ab.lock", which scan passes over
    // because of the dot.
    const std::string lockFile = folder + "/." + device->udidText() + ".lock";
    // Held from the read to the write. Without it, two writers could both start from the same
    // entry and the later one would undo the other's change. The readers in this code do not take
    // it.
    const int lockFd = detail::fileLockWait(lockFile);
    if (lockFd < 0) return kWRErrorIO;
    int32_t status = kWRSuccess;
    ZoPropertyListFormat format = ZoPropertyListBinaryFormat_v1_0;
    // Mutable containers are needed because the nested dictionaries are edited in place. The
    // format found is kept, so an XML entry is written back as XML; other formats become binary.
    auto entry = readEntry(path, device->udidText(), ZoPropertyListMutableContainers, &format);
    auto* mutableEntry = cast<ZoMutableDictionary>(entry.get());
    if (!mutableEntry) {
        status = kWRErrorNoDevice;
    } else {
        ZoMutableDictionary* scope = nullptr;
        if (domain) {
            auto* domains = cast<ZoMutableDictionary>(mutableEntry->objectForKey("Domains"));
            // A missing dictionary, or a value of another type in its place, is replaced by a new
            // empty one. The same goes for the domain and for Values below.
            if (!domains) {
                auto fresh = ZoMutableDictionary::dictionary();
                mutableEntry->setObject(fresh, "Domains");
                domains = fresh.get();
            }
            scope = cast<ZoMutableDictionary>(domains->objectForKey(domain));
            if (!scope) {
                auto fresh = ZoMutableDictionary::dictionary();
                domains->setObject(fresh, const_cast<ZoString*>(domain));
                scope = fresh.get();
            }
        } else {
            scope = cast<ZoMutableDictionary>(mutableEntry->objectForKey("Values"));
            if (!scope) {
                auto fresh = ZoMutableDictionary::dictionary();
                mutableEntry->setObject(fresh, "Values");
                scope = fresh.get();
            }
        }
        if (value) scope->setObject(value, const_cast<ZoString*>(key));
        else scope->removeObjectForKey(key);
        Ref<ZoError> error;
        Ref<ZoData> bytes = ZoPropertyListSerialization::dataWithPropertyList(
            mutableEntry, format == ZoPropertyListXMLFormat_v1_0 ? format : ZoPropertyListBinaryFormat_v1_0, 0, &error);
        if (!bytes ||
            !detail::writeFileAtomically(path, std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->length()),
                                         &why)) {
            status = kWRErrorIO;
        }
    }
    // Every path after the lock is taken ends here, so a failure is recorded in status rather than
    // returned at once.
    detail::fileUnlock(lockFd);
    return status;
}

// Gives null when there is no device folder.
Ref<ZoString> WRCopyDeviceDirectory() {
    std::string why;
    const std::string folder = detail::deviceFolder(&why);
    return folder.empty() ? nullptr : ZoStr(folder);
}

}  // namespace wendrel
