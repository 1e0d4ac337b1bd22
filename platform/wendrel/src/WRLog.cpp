/*
 * Writes log lines to a per-process file in a private folder, and holds the private-folder and
 * atomic-write helpers that other code shares. A line first passes the level gate in WRShouldLog,
 * then logFolder and processName give its path, and the file is opened, appended to and closed
 * again. The names can be changed at run time and are guarded by gNamesMutex, while the level is a
 * cached atomic read on first use.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "WRFileIO.hpp"
#include "internal.hpp"
#include "zo/ZoPrivateFolder.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace wendrel {

using namespace zo;

namespace {

// Marks the level as not read yet; it lies far outside the levels levelName knows.
constexpr int kUnread = -1000;
constexpr int kDefaultLevel = 5;
std::atomic<int> gLevel{kUnread};

std::mutex gNamesMutex;
std::string gProcessName;
std::string gDirectoryName = "Wendrel";

// The setting may be a number or a text that is wholly decimal: "7" gives 7, while "7a" and an
// empty text give kDefaultLevel.
int readLevel() {
    Ref<ZoObject> value = ZoPreferences::copyAppValue(ZoStr("LogLevel"), ZoStr("com.ostrel.Wendrel"));
    if (auto* n = cast<ZoNumber>(value.get())) return n->intValue();
    if (auto* s = cast<ZoString>(value.get())) {
        const std::string text = s->utf8();
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (end && end != text.c_str() && *end == '\0') return static_cast<int>(v);
    }
    return kDefaultLevel;
}

std::string processName() {
    {
        // The lock covers just the copy of the name and is let go before the system is asked.
        std::lock_guard<std::mutex> g(gNamesMutex);
        if (!gProcessName.empty()) return gProcessName;
    }
    Ref<ZoString> name = ZoProcessInfo::processInfo()->processName();
    return name && name->length() > 0 ? name->utf8() : std::string("process");
}

// Only names that stay one path component.
bool isPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Makes the root private first and then the named folder inside it. Returns an empty string, with
// the reason in why, when either fails.
std::string logFolder(std::string* why) {
    std::string dir;
    {
        std::lock_guard<std::mutex> g(gNamesMutex);
        dir = gDirectoryName;
    }
    const std::string root = detail::privateFolder("WENDREL_LOG_DIR", ZoUserStateFolder() + "/wendrel/Logs", why);
    if (root.empty()) return {};
    const std::string folder = root + "/" + dir;
    if (!ZoEnsurePrivateFolder(folder, why)) return {};
    return folder;
}

const char* levelName(int level) {
    switch (level) {
        case 0: return "emergency";
        case 1: return "alert";
        case 2: return "critical";
        case 3: return "error";
        case 4: return "warning";
        case 5: return "notice";
        case 6: return "info";
        default: return "debug";
    }
}

}  // namespace

// Lower numbers are more severe, so a gate of 5 lets 0 to 5 through and drops 6 and 7. Threads
// that arrive together may each read the setting, which does no harm as each stores what it read;
// relaxed order is enough because no other data depends on this value.
bool WRShouldLog(int level) {
    int gate = gLevel.load(std::memory_order_relaxed);
    if (gate == kUnread) {
        gate = readLevel();
        gLevel.store(gate, std::memory_order_relaxed);
    }
    return level <= gate;
}

void WRResetLogLevelForTesting() { gLevel.store(kUnread, std::memory_order_relaxed); }

// A null or unusable name clears the setting, and processName goes back to the system's name for
// the process.
void WRSetProcessName(const ZoString* name) {
    std::lock_guard<std::mutex> g(gNamesMutex);
    gProcessName = name && isPlainName(name->utf8()) ? name->utf8() : std::string();
}

// A null or unusable name brings the default folder name back. Lines written afterwards go to the
// new folder, since the path is built afresh for each line.
void WRSetLogDirectoryName(const ZoString* name) {
    std::lock_guard<std::mutex> g(gNamesMutex);
    gDirectoryName = name && isPlainName(name->utf8()) ? name->utf8() : std::string("Wendrel");
}

Ref<ZoString> WRCopyLogFilePath() {
    std::string why;
    const std::string folder = logFolder(&why);
    if (folder.empty()) return nullptr;
    return ZoStr(folder + "/" + processName() + ".log");
}

// Failures are not reported to the caller: a line that cannot be written is dropped.
void _WRLogString(const char* sourceFile, const char* function, int level, const ZoString* text) {
    if (!WRShouldLog(level)) return;
    std::string why;
    const std::string folder = logFolder(&why);
    if (folder.empty()) {
        static std::atomic<bool> told{false};
        // The exchange lets one thread through, once per process, so a broken folder does not
        // flood stderr.
        if (!told.exchange(true)) std::fprintf(stderr, "Wendrel: no log folder: %s\n", why.c_str());
        return;
    }
    const std::string name = processName();
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The part below a second: 1700000000123 ms leaves 123, printed with three digits so the
    // stamps line up.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    ::localtime_r(&secs, &tm);
#endif
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    std::string line = std::string(stamp) + " " + name + "[" + std::to_string(detail::processId()) + "] <" +
                       levelName(level) + "> " + (sourceFile ? sourceFile : "") + " " + (function ? function : "") +
                       ": " + (text ? text->utf8() : std::string("(null)")) + "\n";
    const std::string path = folder + "/" + name + ".log";
    int err = 0;
    // Opening for each line means a log that was moved or deleted is made anew by the next line.
    const int fd = detail::fileOpen(path, detail::kFileAppend | detail::kFileCreate | detail::kFileNoFollow, &err);
    if (fd < 0) return;
    // One write per line, so lines of several processes never interleave.
    detail::fileWriteAll(fd, line.data(), line.size(), &err);
    detail::fileClose(fd);
}

namespace detail {

// A non-empty environment setting wins over the fallback. Trailing slashes are cut, so "/x/logs//"
// becomes "/x/logs" while "/" stays. Empty on failure, with the reason in why.
std::string privateFolder(const char* setting, const std::string& fallback, std::string* why) {
    std::string path;
    if (const char* v = std::getenv(setting); v && *v) {
        path = v;
    } else {
        // The runtime folder's own parent is made private too.
        const std::string runtime = ZoUserRuntimeFolder();
        // True when the fallback begins with the runtime path; a fallback elsewhere, such as the
        // log folder's, normally skips this step.
        if (fallback.rfind(runtime, 0) == 0 && !ZoEnsurePrivateFolder(runtime, why)) return {};
        path = fallback;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!ZoEnsurePrivateFolder(path, why)) return {};
    return path;
}

std::string deviceFolder(std::string* why) {
    return privateFolder("WENDREL_DEVICE_DIR", ZoUserRuntimeFolder() + "/wendrel/devices", why);
}

int32_t fail(Ref<ZoString>* reason, int32_t status, const std::string& text) {
    if (reason) *reason = ZoStr(text);
    return status;
}

// Readers see either the old content or the new, because the bytes go to a temporary file that is
// then renamed over the target. On failure the temporary file is removed and the target is left as
// it was.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* why) {
    const std::size_t slash = lastSeparator(path);
    // The temporary file must sit in the target's own folder, since a rename cannot cross file
    // systems. For "/x" dir is empty and the name still comes out as "/.x.…".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A fresh name of this process's, made only when nothing is there.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    int err = 0;
    // For "/d/state" in process 41 the first name is "/d/.state.41.0". A name left behind by an
    // earlier process with the same id gives EEXIST and the next number is tried; other errors end
    // the loop at once.
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        tmp = dir + "/." + base + "." + std::to_string(processId()) + "." + std::to_string(counter++);
        fd = fileOpen(tmp, kFileWrite | kFileCreate | kFileExclusive | kFileNoFollow, &err);
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
        if (why) *why = "cannot create a file beside " + path;
        return false;
    }
    // Synced before the rename, so that a crash cannot leave the target's name on data that never
    // reached the disk.
    bool ok = fileWriteAll(fd, bytes.data(), bytes.size(), &err) && fileSync(fd);
    // Some file systems report a failed write at close, so this counts as well.
    if (!fileClose(fd)) ok = false;
    if (ok && renamePath(tmp, path) != 0) ok = false;
    if (!ok) {
        removePath(tmp, false);
        if (why) *why = "cannot write " + path;
    }
    return ok;
}

}  // namespace detail

}  // namespace wendrel
