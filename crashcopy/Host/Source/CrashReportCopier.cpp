/*
 * Chooses a copier for a device, keeps its progress and decides where its crash logs go.
 * CrashReportCopierWithTarget builds the copier; in the shared base, device() looks up the
 * attached device, its name gives the local folder, and name and folder give the lock names. A
 * copied log passes through processAndAddCopiedLog, which converts property lists and counts the
 * log; addCopiedLog and setState both notify the status callback. Choices per target and the date
 * of the last clean-up are kept in the kCopyDomain preferences, while kReporterDomain is read here
 * and not written.
 */
#include "CrashReportCopier.hpp"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "CrashReportCopierLog.hpp"
#if CRASHCOPY_FILE_CONDUIT
#include "CrashReportCopierOFC.hpp"
#endif
#include "CrashReportCopierWR.hpp"
#include "DNFileManager.hpp"
#include "UTF8Wrappers.hpp"
#include "zo/TQHostInfo.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoFileManager.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace crashcopy {

using namespace zo;
using dunmarch::RZFileManager;

ZO_DEFINE_CLASS(CrashReportCopier, ZoObject)
ZO_DEFINE_CLASS(CrashReportCopierPrivate, CrashReportCopier)

namespace {

const ZoConstantString kReporterDomain("com.ostrel.MirraneCrashReporter");
const ZoConstantString kCopyDomain("com.ostrel.ParvexCrashCopy");
// 30 days of 86400 seconds.
constexpr double kThirtyDays = 2592000.0;
#ifdef O_BINARY
constexpr int kBinary = O_BINARY;  // the text form would turn "\n" into "\r\n"
#else
constexpr int kBinary = 0;
#endif

// Names that begin with one of these get the extension log instead of crash.
const char* const kSpecialPrefixes[] = {"log-aggregated-", "log-session", "ResetCounter", "LowMemory-",
                                        "TovinEvent-", "stacks-", "stacks+", "OTAUpdate",
                                        "periodic-microstackshot", "MOSSENDBUpload", "ExcResource",
                                        "StorageStatus", "SystemMemoryReset", "panic"};

// A missing value and one that is not a number both give absent.
bool reporterBool(const char* key, bool absent) {
    Ref<ZoObject> v = ZoPreferences::copyAppValue(ZoStr(key), kReporterDomain);
    auto* n = cast<ZoNumber>(v.get());
    return n ? n->boolValue() : absent;
}

double scaledEnv(const char* name, double fallback, bool positive) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Text that does not start with a number gives the fallback; with positive set, so do zero and
    // negative values. Trailing text is ignored, so 2x reads as 2.
    if (end == text || (positive && v <= 0)) return fallback;
    return v;
}

// The name with the characters a bare lock name cannot hold escaped.
std::string bareName(const std::string& name) {
    // The percent sign is escaped too, so different names stay different: a/b becomes a%2Fb, and
    // a%2Fb becomes a%252Fb.
    std::string out;
    for (char c : name) {
        if (c == '/') out += "%2F";
        else if (c == '\\') out += "%5C";
        else if (c == '%') out += "%25";
        else out += c;
    }
    // No other name gives a lone percent sign, since an escaped character puts two more characters
    // after it.
    return out.empty() ? std::string("%") : out;
}

}  // namespace

std::filesystem::path fsPath(const std::string& utf8) {
    // Going through u8string makes the library read the bytes as UTF-8; a plain std::string would
    // be read in the system's narrow encoding, which on Windows need not be UTF-8.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Multiplies the wait for a device; zero and negative values are refused, as they would leave no
// wait.
double crashCopyTimeScale() { return scaledEnv("CRASHCOPY_TIME_SCALE", 1.0, true); }
double crashCopyNowOffset() { return scaledEnv("CRASHCOPY_NOW_OFFSET", 0.0, false); }

// ---- module functions ----

Ref<ZoString> crashReportSavePath() {
    static std::mutex guard;
    static Ref<ZoString> kept;
    // The path is worked out and its folder created under the lock. kept is set after success, so
    // a call that found no app data folder leaves the next one free to try again.
    std::lock_guard<std::mutex> g(guard);
    if (kept) return kept;
    Ref<ZoString> appData = _TQGetWindowsOstrelAppDataDirectory();
    if (!appData || appData->length() == 0) {
        CRLOG(3, "crashReportSavePath: Can't get app data directory!");
        return nullptr;
    }
    ZoLog("App data path is: %@", appData);
    Ref<ZoString> root = appData->stringByAppendingPathComponent(ZoStr("Logs"))
                             ->stringByAppendingPathComponent(ZoStr("CrashReporter"))
                             ->stringByAppendingPathComponent(ZoStr("Parvex"));
    wendrel::WREnsureDirectoryExists(root);
    kept = root;
    return kept;
}

Ref<ZoString> sanitizePathForm(const ZoString* text, bool windowsForm) {
    if (!text) return nullptr;
    std::string s = text->utf8();
    const char separator = windowsForm ? '\\' : '/';
    for (char& c : s) {
        if (c == '/' || c == '\\') c = separator;
    }
    std::size_t start = 0;
    // The leading part is copied unfiltered, because the colon is not in kKept and would be lost.
    // For C:/logs the slash has already become a backslash, the colon pair is found at 1 and
    // filtering starts at 3; a leading double backslash gives 2.
    if (windowsForm) {
        if (s.rfind("\\\\?\\", 0) == 0) start = 4;
        std::size_t at = s.find("\\\\", start);
        if (at != std::string::npos) {
            start = at + 2;
        } else if ((at = s.find(":\\", start)) != std::string::npos) {
            start = at + 2;
        }
    }
    static const std::string kKept = ". $%'`-@{}~!#()&_^";
    std::string out = s.substr(0, start);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t i = static_cast<int32_t>(start);
    while (i < length) {
        const int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;  // a broken sequence is dropped
        bool keep = false;
        // ASCII goes by the list; beyond it, letters, marks and numbers of any script stay while
        // symbols such as emoji go. Dots and separators stay, so a result like ../x is possible
        // and pathLiesUnder has to judge the full path.
        if (c < 0x80) {
            keep = c == separator || kKept.find(static_cast<char>(c)) != std::string::npos ||
                   (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        } else {
            keep = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        }
        if (keep) out.append(s, static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin));
    }
    return ZoStr(out);
}

Ref<ZoString> sanitizePath(const ZoString* text) {
#ifdef _WIN32
    return sanitizePathForm(text, true);
#else
    return sanitizePathForm(text, false);
#endif
}

// Works on the text of the paths alone, so neither has to exist. Comparing component by component
// keeps /logs2 from counting as inside /logs, and a folder does not count as lying under itself.
// Empty and relative paths give false.
bool pathLiesUnder(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    if (path.empty() || folder.empty()) return false;
    // Normalizing folds the dots first: /logs/a/../../x becomes /x and fails at the first
    // component that differs.
    const fs::path p = fsPath(path).lexically_normal();
    const fs::path base = fsPath(folder).lexically_normal();
    if (!p.is_absolute() || !base.is_absolute()) return false;
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty()) continue;  // the trailing separator of a folder
        if (pi == p.end() || *pi != *bi) return false;
        ++pi;
    }
    // At least one real name must remain below the folder; a trailing separator alone is not
    // enough.
    for (; pi != p.end(); ++pi) {
        if (!pi->empty() && *pi != "." && *pi != "..") return true;
    }
    return false;
}

// ---- class operations ----

bool CrashReportCopier::targetWithIDIsSynthetic(const ZoString* target) {
    return target && (target->isEqualToString("RestoreLogs") || target->isEqualToString("localhost"));
}

Ref<CrashReportCopier> CrashReportCopier::CrashReportCopierWithTarget(const ZoString* target,
                                                                      CrashReportStatusCallback callback,
                                                                      void* context) {
    auto wr = [&]() -> Ref<CrashReportCopier> {
        auto copier = make<CrashReportCopierWR>();
        if (!copier->initWithTarget(target, callback, context)) return nullptr;
        return copier;
    };
    if (!target) return wr();
#if CRASHCOPY_FILE_CONDUIT
    auto ofc = make<CrashReportCopierOFC>();
    if (ofc->initWithTarget(target, callback, context)) {
        // These two names are returned without connecting; every other target has to connect with
        // result 0 or the WR copier takes its place.
        if (targetWithIDIsSynthetic(target)) return ofc;
        if (ofc->connectToCrashReportCopyTarget() == 0) return ofc;
    }
    // Releases the copier that failed before the other one is made.
    ofc = nullptr;
#endif
    return wr();
}

// Each key stores one dictionary from target to number. A null target, a missing dictionary, a
// missing entry and a value of another type all give absent.
static bool targetFlag(const char* key, const ZoString* target, bool absent) {
    if (!target) return absent;
    Ref<ZoObject> stored = ZoPreferences::copyAppValue(ZoStr(key), kCopyDomain);
    auto* dict = cast<ZoDictionary>(stored.get());
    auto* value = dict ? cast<ZoNumber>(dict->objectForKey(target)) : nullptr;
    return value ? value->boolValue() : absent;
}

static void setTargetFlag(const char* key, const ZoString* target, bool value) {
    if (!target) return;
    Ref<ZoObject> stored = ZoPreferences::copyAppValue(ZoStr(key), kCopyDomain);
    auto* dict = cast<ZoDictionary>(stored.get());
    // The entries of other targets share this dictionary, so it is copied whole and one entry
    // replaced; storing a fresh dictionary would drop theirs.
    Ref<ZoMutableDictionary> copy =
        dict ? ZoMutableDictionary::dictionaryWithDictionary(dict) : ZoMutableDictionary::dictionary();
    copy->setObject(ZoNumber::numberWithBool(value), const_cast<ZoString*>(target));
    ZoPreferences::setAppValue(ZoStr(key), copy, kCopyDomain);
    ZoPreferences::appSynchronize(kCopyDomain);
}

bool CrashReportCopier::getShouldSubmitCrashReportsForTarget(const ZoString* target) {
    return targetFlag("ShouldSubmit", target, false);
}
bool CrashReportCopier::getShouldPromptBeforeSubmittingFromTarget(const ZoString* target) {
    return targetFlag("ShouldPrompt", target, true);
}
void CrashReportCopier::setShouldSubmitCrashReportsForTarget(const ZoString* target, bool shouldSubmit) {
    setTargetFlag("ShouldSubmit", target, shouldSubmit);
}
void CrashReportCopier::setShouldPromptBeforeSubmittingFromTarget(const ZoString* target, bool shouldPrompt) {
    setTargetFlag("ShouldPrompt", target, shouldPrompt);
}

static double nowSinceReferenceDate() { return ZoDate::timeIntervalSinceReferenceDateNow() + crashCopyNowOffset(); }

bool CrashReportCopier::shouldDeleteOldNuskLogs() {
    Ref<ZoObject> v = ZoPreferences::copyAppValue(ZoStr("LastDeleted"), kCopyDomain);
    auto* last = cast<ZoDate>(v.get());
    if (!last) return true;
    const double age = nowSinceReferenceDate() - last->timeIntervalSinceReferenceDate();
    // The negative side covers a clock that was set back: a date stored 40 days ahead gives an age
    // of -40 days, which counts as old.
    return age > kThirtyDays || age < -kThirtyDays;
}

void CrashReportCopier::deleteOldNuskLogs() {
    Ref<ZoString> temp = TQCopyUserTemporaryDirectory();
    if (!temp) return;
    Ref<ZoString> lockName = temp->stringByAppendingString(ZoStr("CrashCopydeleteOldNuskLogsLock"));
    // Without the lock nothing is deleted and no date is written, so the answer of
    // shouldDeleteOldNuskLogs is not changed by this call.
    if (!wendrel::WRGetFlockForFile(lockName, 0)) return;
    if (Ref<ZoString> root = crashReportSavePath()) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const double now = nowSinceReferenceDate();
        // Paths are gathered first and removed after the walk, so the iterator does not run over
        // folders that are changing under it.
        std::vector<std::string> aged;
        for (fs::recursive_directory_iterator it(fsPath(root->utf8()), fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const std::string name = utf8Path(it->path().filename());
            if (name.rfind("log-aggregated", 0) != 0 || name.size() < 3 || name.compare(name.size() - 3, 3, "log") != 0)
                continue;
            Ref<ZoDictionary> attributes =
                RZFileManager::defaultManager()->fileAttributesAtPath(ZoStr(utf8Path(it->path())), false);
            auto* created = attributes ? cast<ZoDate>(attributes->objectForKey(ZoFileCreationDate)) : nullptr;
            // A file whose creation date cannot be read is kept.
            if (!created) continue;
            const double age = now - created->timeIntervalSinceReferenceDate();
            if (age > kThirtyDays || age < -kThirtyDays) aged.push_back(utf8Path(it->path()));
        }
        for (auto& path : aged) RZFileManager::defaultManager()->removeFileAtPath(ZoStr(path));
    }
    // Written even when nothing was deleted, which puts the next clean-up 30 days off, and while
    // the lock is still held.
    ZoPreferences::setAppValue(ZoStr("LastDeleted"), ZoDate::dateWithTimeIntervalSinceReferenceDate(nowSinceReferenceDate()),
                                kCopyDomain);
    ZoPreferences::appSynchronize(kCopyDomain);
    wendrel::WRReleaseFlockForFile(lockName);
}

// ---- the shared state ----

static void deviceDetachedCallback(wendrel::WRDeviceListenerRef, wendrel::WRDeviceRef device, void* context) {
    // context is the object that initWithTarget gave to the listener, so it has to outlive the
    // listener.
    static_cast<CrashReportCopierPrivate*>(context)->_deviceDetached(device);
}

bool CrashReportCopierPrivate::initWithTarget(const ZoString* target, CrashReportStatusCallback callback,
                                              void* context) {
    _totalLogs = -1;
    _submittedLogs = 0;
    _copyCanceled = false;
    _copiedLogs = ZoMutableDictionary::dictionary();
    _submitLogs = ZoMutableArray::array();
    _curState = 1;
    setTargetId(target);
    _statusCallback = callback;
    _statusCallbackContext = context;
    _shouldSubmitPowerLogs = false;
    // Comes last: once registered, the listener can call back into this object, whose fields must
    // be ready.
    _deviceListener = wendrel::WRDeviceListenerCreateWithCallbacks(nullptr, deviceDetachedCallback, nullptr, this);
    return true;
}

CrashReportCopierPrivate::~CrashReportCopierPrivate() {
    // The listener goes first because its callback holds a pointer to this object.
    if (_deviceListener) wendrel::WRDeviceListenerDestroy(_deviceListener);
    if (_holdsLock && _heldLockName) wendrel::WRReleaseFlockForFile(_heldLockName);
    if (_device) wendrel::WRDeviceRelease(_device);
}

void CrashReportCopierPrivate::setTargetId(const ZoString* target) {
    if (target == _targetId.get()) return;
    if (target && _targetId && target->isEqual(_targetId.get())) return;
    _targetId = target ? ZoString::stringWithString(target) : nullptr;
}

// Looks the device up anew on each call. The result belongs to this object and is released by a
// later call or the destructor, so a caller that keeps it longer must retain it. When no device is
// found the old one is dropped too and null is returned.
wendrel::WRDeviceRef CrashReportCopierPrivate::device() {
    wendrel::WRDeviceRef previous = _device;
    wendrel::WRDeviceRef current = nullptr;
    if (_targetId && _deviceListener)
        current = wendrel::WRDeviceWaitForAttachedDevice(_deviceListener, _targetId, 3.0 * crashCopyTimeScale());
    if (!current) CRLOG(3, "Could not find a device with UID %@", _targetId);
    // The name, and with it the folder, is refreshed when the device is a different one; an empty
    // name becomes Avelo.
    if (current && current != previous) {
        ZoString* name = wendrel::WRDeviceGetName(current);
        _setDeviceName(name && name->length() ? name : ZoStr("Avelo").get());
    }
    // Retain before release: if both are the same device, releasing first could give up the last
    // reference.
    if (current) wendrel::WRDeviceRetain(current);
    if (previous) wendrel::WRDeviceRelease(previous);
    _device = current;
    return current;
}

void CrashReportCopierPrivate::setState(int32_t state) {
    _curState = state;
    _sendStatusCallback();
}

Ref<ZoString> CrashReportCopierPrivate::currentStateString() const {
    switch (_curState) {
        case 1: return ZoStr("Disconnected");
        case 2: return ZoStr("Connecting");
        case 3: return ZoStr("Connected");
        case 4: return ZoStr("Getting device system info");
        case 5:
            return ZoString::stringWithFormat("Copying diagnostic log %lu of %d",
                                              static_cast<unsigned long>(_copiedLogs->count()), _totalLogs);
        case 6:
            return ZoString::stringWithFormat("Submitting diagnostic log %d of %lu", _submittedLogs,
                                              static_cast<unsigned long>(_submitLogs->count()));
        default: return ZoStr("");
    }
}

void CrashReportCopierPrivate::_sendStatusCallback() {
    if (!_statusCallback) return;
    auto status = ZoMutableDictionary::dictionary();
    status->setObject(ZoNumber::numberWithInt(static_cast<int>(_submitLogs->count())), "TotalCrashLogsToSubmit");
    status->setObject(ZoNumber::numberWithInt(_submittedLogs), "SubmittedCrashLogs");
    status->setObject(ZoNumber::numberWithInt(static_cast<int>(_copiedLogs->count())), "CurrentCrashLogNumber");
    status->setObject(ZoNumber::numberWithInt(_totalLogs), "TotalCrashLogs");
    status->setObject(currentStateString(), "CrashLogCopyStateString");
    status->setObject(ZoNumber::numberWithInt(_curState), "CrashLogCopyState");
    _statusCallback(status, _statusCallbackContext);
}

void CrashReportCopierPrivate::addCopiedLog(const ZoString* localPath, const ZoString* remotePath) {
    // Keyed by local path, so a log added twice counts once; a null remote path is stored as an
    // empty string.
    _copiedLogs->setObject(remotePath ? const_cast<ZoString*>(remotePath) : ZoStr("").get(),
                           const_cast<ZoString*>(localPath));
    _sendStatusCallback();
}

void CrashReportCopierPrivate::_setDeviceName(const ZoString* name) {
    // A null name keeps the old one, but the folder is worked out again.
    if (name && (!_deviceNameValue || !name->isEqual(_deviceNameValue.get())))
        _deviceNameValue = ZoString::stringWithString(name);
    _updateLocalCrashLogPath(_deviceNameValue);
}

void CrashReportCopierPrivate::_updateLocalCrashLogPath(const ZoString* given) {
    Ref<ZoString> root = crashReportSavePath();
    auto folderFor = [&](const ZoString* deviceName) -> Ref<ZoString> {
        // General names can be shared by several devices, so the first 8 characters of the target
        // id are added: Quillo with id a1b2c3d4e5 gives Quillo-a1b2c3d4. An id of 8 characters or
        // fewer is not used.
        Ref<ZoString> name = deviceName ? ZoString::stringWithString(deviceName) : ZoStr("Avelo");
        if ((name->isEqualToString("Quillo") || name->isEqualToString("Daskel") || name->isEqualToString("Avelo") ||
             name->isEqualToString("Pellin touch")) &&
            _targetId && _targetId->length() > 8)
            name = ZoString::stringWithFormat("%@-%@", name, _targetId->substringToIndex(8));
        if (reporterBool("MervossBadIdea", false)) {
            const std::time_t t = std::time(nullptr);
            std::tm local{};
#ifdef _WIN32
            localtime_s(&local, &t);
#else
            localtime_r(&t, &local);
#endif
            char clock[16];
            // Hyphens separate the parts because sanitizePath would remove colons; eight
            // characters and the terminator fit in clock.
            std::strftime(clock, sizeof clock, "%H-%M-%S", &local);
            name = ZoString::stringWithFormat("%@-%s", name, clock);
        }
        if (!root) return nullptr;
        return ZoStr(root->utf8() + "/" + sanitizePath(name)->utf8());
    };
    Ref<ZoString> folder = folderFor(given);
    // A device name must not lead out of the crash-report root: it then
    // counts as no name.
    if (folder && !pathLiesUnder(folder->utf8(), root->utf8())) {
        // Besides a name of two dots, this catches one such as ***, of which sanitizing leaves
        // nothing, so that the path would be the root itself.
        CRLOG(4, "The device name %@ leaves the crash report folder; using Avelo", given);
        folder = folderFor(ZoStr("Avelo"));
    }
    _localCrashLogPath = folder;
}

ZoString* CrashReportCopierPrivate::localCrashLogPath() {
    // Filled on first use; the result is still null when there is no root folder.
    if (!_localCrashLogPath) _setDeviceName(ZoStr("Avelo"));
    return _localCrashLogPath;
}

void CrashReportCopierPrivate::setDeviceSystemInfo(const ZoDictionary* info) {
    _deviceSystemInfo = info ? ZoDictionary::dictionaryWithDictionary(info) : nullptr;
}

bool CrashReportCopierPrivate::_isSpecialLogFile(const ZoString* name) {
    if (!name) return false;
    for (const char* prefix : kSpecialPrefixes)
        if (name->hasPrefix(std::string_view(prefix))) return true;
    return false;
}

Ref<ZoString> CrashReportCopierPrivate::_extensionForFilename(const ZoString* name) {
    return ZoStr(_isSpecialLogFile(name) ? "log" : "crash");
}

void CrashReportCopierPrivate::_appendSystemInfo(ZoMutableDictionary* report) const {
    if (!_deviceSystemInfo || !report) return;
    Ref<ZoArray> keys = _deviceSystemInfo->allKeys();
    for (ZoUInteger i = 0; i < keys->count(); ++i) {
        ZoObject* key = keys->objectAtIndex(i);
        if (!report->objectForKey(key)) report->setObject(_deviceSystemInfo->objectForKey(key), key);
    }
}

Ref<ZoString> CrashReportCopierPrivate::_hostOSVersion() {
    static std::mutex guard;
    static Ref<ZoString> kept;
    std::lock_guard<std::mutex> g(guard);
    // Success is kept, an error is not, so a later call asks the system again.
    if (kept) return kept;
    int major = 0, minor = 0, build = 0;
    if (!TQGetOperatingSystemVersion(&major, &minor, &build)) {
        CRLOG(3, "Error obtaining version info");
        return ZoStr("OS:WINDOWS;ERROR");
    }
    // Version 10.0 build 19045 gives OS:Windows;OSBuild:19045;OSMajorVersion:10;OSMinorVersion:0;
    // with the closing semicolon.
    kept = ZoString::stringWithFormat("OS:Windows;OSBuild:%d;OSMajorVersion:%d;OSMinorVersion:%d;", build, major, minor);
    return kept;
}

static Ref<ZoString> withExtension(const ZoString* path, const char* extension) {
    return path->stringByDeletingPathExtension()->stringByAppendingPathExtension(ZoStr(extension));
}

void CrashReportCopierPrivate::processAndAddCopiedLog(const ZoString* localPath, const ZoString* remotePath) {
    if (!localPath) return;
    // These paths are neither converted nor counted.
    if (localPath->rangeOfString(".Vespel").location != ZoNotFound) return;
    auto* fm = RZFileManager::defaultManager();
    if (localPath->hasSuffix(std::string_view(".plist"))) {
        Ref<ZoString> name = localPath->lastPathComponent();
        if (_isSpecialLogFile(name)) {
            fm->movePath(localPath, withExtension(localPath, "log"));
        } else {
            Ref<ZoData> bytes = ZoData::dataWithContentsOfFile(localPath);
            Ref<ZoError> error;
            // Mutable containers are asked for because the cast below needs a mutable dictionary,
            // which is later extended in place.
            Ref<ZoObject> plist =
                bytes ? ZoPropertyListSerialization::propertyListWithData(bytes, zo::ZoPropertyListMutableContainers,
                                                                          nullptr, &error)
                      : nullptr;
            auto* report = cast<ZoMutableDictionary>(plist.get());
            if (!report) {
                CRLOG(4, "Could not parse plist crash report at %@", localPath);
                // A list that cannot be parsed keeps its bytes and gets another extension.
                fm->movePath(localPath, withExtension(localPath, "crash"));
            } else {
                if (auto* description = cast<ZoString>(report->objectForKey("description"))) {
                    Ref<ZoString> crash = withExtension(localPath, "crash");
                    const std::string text = description->utf8();
                    // The mode applies when open creates the file; the chmod below covers one that
                    // already existed.
                    const int fd = utf8_open(crash->utf8().c_str(), O_WRONLY | O_CREAT | O_TRUNC | kBinary, 0600);
                    if (fd >= 0) {
                        std::size_t done = 0;
                        // write may take fewer bytes than asked, so the rest is offered again from
                        // done.
                        while (done < text.size()) {
                            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                            if (n <= 0) break;
                            done += static_cast<std::size_t>(n);
                        }
                        ::close(fd);
                    }
                    utf8_chmod(crash->utf8().c_str(), 0600);
                }
                // Where this holds, the list is removed once its description has been taken out;
                // otherwise it stays, completed with device and host details.
                if (supportsOTALogSubmission()) {
                    if (!fm->removeFileAtPath(localPath)) CRLOG(4, "Failed to delete plist crash report");
                } else {
                    _appendSystemInfo(report);
                    report->setObject(_hostOSVersion(), "host_os_version");
                    ZoPropertyListSerialization::writePropertyListToFile(report, localPath,
                                                                         zo::ZoPropertyListXMLFormat_v1_0, true, nullptr);
                    // The atomic write makes a new file: it stays the user's alone.
                    utf8_chmod(localPath->utf8().c_str(), 0600);
                }
            }
        }
    }
    // The log is counted under the path it arrived with, even if the file was renamed above.
    addCopiedLog(localPath, remotePath);
}

Ref<ZoString> CrashReportCopierPrivate::_lockNameForCurrentDevice() {
    // Sanitizing keeps separators, which a lock name cannot hold, hence bareName: outside Windows,
    // Lab/2 gives CrashReportCopyLock-Lab%2F2.
    Ref<ZoString> clean = sanitizePath(_deviceNameValue ? _deviceNameValue.get() : ZoStr("Avelo").get());
    return ZoStr("CrashReportCopyLock-" + bareName(clean->utf8()));
}

Ref<ZoString> CrashReportCopierPrivate::_submissionLockName() {
    // The device's folder names it, so the submission child (which knows
    // only the folder) and the tool lock the same name.
    ZoString* folder = localCrashLogPath();
    // bareName returns at least one character, so reading name[0] below is valid.
    std::string name = bareName(folder ? folder->lastPathComponent()->utf8() : std::string("Avelo"));
    // "." and ".." would name folders, and a dot file hides: escaped too.
    if (name[0] == '.') name = "%2E" + name.substr(1);
    return ZoStr(name);
}

bool CrashReportCopierPrivate::_lockDeviceWithErrorMessage(const ZoString* message) {
    Ref<ZoString> name = _lockNameForCurrentDevice();
    // Asking again for the lock already held succeeds without taking it twice, so one unlock is
    // enough.
    if (_holdsLock && _heldLockName && _heldLockName->isEqual(name.get())) return true;
    if (!wendrel::WRGetFlockForFile(name, 1.0)) {
        CRLOG(3, "Could not lock %@. %@", name, message ? Ref<ZoString>(const_cast<ZoString*>(message)) : ZoStr(""));
        return false;
    }
    _holdsLock = true;
    _heldLockName = name;
    return true;
}

void CrashReportCopierPrivate::_unlockDevice() {
    if (!_holdsLock) return;
    // The stored name is used because the device name may have changed since the lock was taken.
    wendrel::WRReleaseFlockForFile(_heldLockName);
    _holdsLock = false;
    _heldLockName = nullptr;
}

bool CrashReportCopierPrivate::shouldCopyCrashLogs() { return reporterBool("CrashCopyEnabled", true); }
bool CrashReportCopierPrivate::shouldSaveMIMECrashReports() { return reporterBool("CrashCopySaveMIMECrashLogs", false); }
// The preference says to keep the reports, so it is negated; without it the answer is true.
bool CrashReportCopierPrivate::shouldDeleteCrashReports() { return !reporterBool("SaveCrashPlists", false); }

}  // namespace crashcopy
