/*
 * Takes and frees named locks between processes, makes folder paths, and converts strings and
 * status codes. A lock name becomes a path in lockPath, tryLock asks the system for that file's
 * lock, and gHeld keeps the descriptor until WRReleaseFlockForFile is called with the same name.
 * Waiting means trying again, with the caller's run loop turning between tries. System errors from
 * making folders pass through WRStatusFromOSStatus to become the program's own codes.
 */
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "WRFileIO.hpp"
#include "internal.hpp"
#include "zo/ZoPrivateFolder.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoRunLoop.hpp"

namespace wendrel {

using namespace zo;

namespace {

std::mutex gLocksMutex;
// Guarded by gLocksMutex. An entry belongs to the whole process, not to a thread, so a second
// request for the same path is turned down even from the thread that holds it.
std::map<std::string, int> gHeld;  // lock file -> descriptor holding it

// The lock file of a name; empty when the name can be neither.
std::string lockPath(const ZoString* name, std::string* why) {
    if (!name || name->length() == 0) {
        *why = "no lock name";
        return {};
    }
    const std::string text = name->utf8();
    // A C string ends at the first NUL, so two different names could otherwise end up on one file.
    if (text.find('\0') != std::string::npos) {
        *why = "lock name holds a NUL";
        return {};
    }
    if (detail::pathIsAbsolute(text)) return text;
    if (detail::lastSeparator(text) != std::string::npos || text == "." || text == "..") {
        *why = "a lock name is a bare name or an absolute path: " + text;
        return {};
    }
    const std::string folder = detail::privateFolder("WENDREL_LOCK_DIR", ZoUserRuntimeFolder() + "/wendrel/locks", why);
    if (folder.empty()) return {};
    return folder + "/" + text;
}

// One try; true when this process now holds the lock.
bool tryLock(const std::string& path) {
    // Held from the look-up to the insert, so two threads cannot both pass the check and overwrite
    // each other's descriptor.
    std::lock_guard<std::mutex> g(gLocksMutex);
    if (gHeld.count(path)) return false;
    const int fd = detail::fileTryLock(path);
    if (fd < 0) return false;
    gHeld[path] = fd;
    return true;
}

}  // namespace

double WRTimeScale() {
    if (const char* v = std::getenv("WENDREL_TIME_SCALE"); v && *v) {
        char* end = nullptr;
        const double scale = std::strtod(v, &end);
        // The whole text must be a number: "2.5" gives 2.5, while "2x", "inf", "0" and "-1" fall
        // back to 1.0.
        if (end && *end == '\0' && std::isfinite(scale) && scale > 0) return scale;
    }
    return 1.0;
}

Ref<ZoString> WRCopyLockDirectory() {
    std::string why;
    const std::string folder = detail::privateFolder("WENDREL_LOCK_DIR", ZoUserRuntimeFolder() + "/wendrel/locks", &why);
    return folder.empty() ? nullptr : ZoStr(folder);
}

bool WRGetFlockForFileWithCancel(const ZoString* name, double seconds, WRFlockCancelCallback cancel, void* context) {
    std::string why;
    const std::string path = lockPath(name, &why);
    if (path.empty()) {
        detail::logf(3, __func__, "Cannot lock %@: %s", name, why.c_str());
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // Zero, negative and non-finite times leave a budget of 0, which still allows one try. With a
    // scale of 2, a request for 3 seconds waits up to 6.
    const double budget = std::isfinite(seconds) && seconds > 0 ? seconds * WRTimeScale() : 0.0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget));
    for (;;) {
        // Asked before each try, the first included, so a wait that is already cancelled takes no
        // lock.
        if (cancel && cancel(context)) {
            detail::logf(5, __func__, "Wait for lock %s cancelled", path.c_str());
            return false;
        }
        if (tryLock(path)) return true;
        const auto now = Clock::now();
        if (now >= deadline) {
            detail::logf(4, __func__, "Timed out waiting for lock %s", path.c_str());
            return false;
        }
        const double left = std::chrono::duration<double>(deadline - now).count();
        // Timers and sources of this thread keep running while it waits. Slices are at most 0.1 s
        // and the last is cut to the time left: with 0.25 s and full slices, the tries fall near
        // 0, 0.1, 0.2 and 0.25.
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, left < 0.1 ? left : 0.1, false);
    }
}

bool WRGetFlockForFile(const ZoString* name, double seconds) {
    return WRGetFlockForFileWithCancel(name, seconds, nullptr, nullptr);
}

// Works from any thread, and does nothing for a name not held. The name is resolved again, so
// WENDREL_LOCK_DIR must be the same as when the lock was taken.
void WRReleaseFlockForFile(const ZoString* name) {
    std::string why;
    const std::string path = lockPath(name, &why);
    if (path.empty()) return;
    std::lock_guard<std::mutex> g(gLocksMutex);
    auto it = gHeld.find(path);
    if (it == gHeld.end()) return;
    detail::fileUnlock(it->second);
    gHeld.erase(it);
}

int32_t WREnsureDirectoryExists(const ZoString* path) {
    if (!path || path->length() == 0) return kWRErrorInvalidArgument;
    const std::string text = path->utf8();
    if (text.find('\0') != std::string::npos) return kWRErrorInvalidArgument;
    std::string partial;
    std::size_t pos = 0;
#ifdef _WIN32
    const char* separators = "/\\";
#else
    const char* separators = "/";
#endif
    // Walks the path from the front, making each missing parent first. "/a/b" gives "" (skipped),
    // "/a" and "/a/b"; the loop runs while pos equals the size too, which ends a path with a
    // trailing separator cleanly.
    while (pos <= text.size()) {
        std::size_t slash = text.find_first_of(separators, pos);
        if (slash == std::string::npos) slash = text.size();
        partial = text.substr(0, slash);
        pos = slash + 1;
        // Nothing to make for the root, a drive ("C:") or a server's share.
        if (partial.empty() || partial.back() == ':' || partial.find_first_not_of(separators) == std::string::npos)
            continue;
        if (detail::folderExists(partial)) continue;
        // EEXIST is let through because another process may have made the folder since the check.
        // If a plain file is there instead, a later step or the final check fails.
        if (const int e = detail::makeFolder(partial); e != 0 && e != EEXIST) return WRStatusFromOSStatus(e);
    }
    return detail::folderExists(text) ? kWRSuccess : kWRErrorIO;
}

Ref<ZoString> WRCreateUUID() { return ZoUUID::UUID()->UUIDString(); }

// The result comes from malloc and the caller must free it. Null for null text or when memory runs
// out.
wchar_t* WRCreateWideCStringFromTQString(const ZoString* text) {
    if (!text) return nullptr;
    const std::u16string& units = text->u16();
    std::wstring wide;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + F400 + 200 =
            // 1F600 (hex). A surrogate without its partner is copied as it stands.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        // Where wchar_t has 16 bits the code point is split into a pair again; where it is wider,
        // one element holds it.
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
                wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                continue;
            }
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    auto* out = static_cast<wchar_t*>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
    if (!out) return nullptr;
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return out;
}

// Takes errno values. Codes without a case of their own become kWRErrorIO.
int32_t WRStatusFromOSStatus(int32_t osStatus) {
    switch (osStatus) {
        case 0: return kWRSuccess;
        case ENOENT: return kWRErrorNoDevice;
        case EACCES:
        case EPERM: return kWRErrorNotAllowed;
        case ETIMEDOUT: return kWRErrorTimedOut;
        case EBUSY:
        case EAGAIN: return kWRErrorBusy;
        case EINVAL: return kWRErrorInvalidArgument;
        default: return kWRErrorIO;
    }
}

// Hands the status back so a caller can set the reason and return in one statement. A null text
// clears an earlier reason.
int32_t WRSetStatus(Ref<ZoString>* reason, int32_t status, const ZoString* text) {
    if (reason) *reason = text ? Ref<ZoString>(const_cast<ZoString*>(text)) : nullptr;
    return status;
}

}  // namespace wendrel
