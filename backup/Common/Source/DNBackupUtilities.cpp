/*
 * Locates the shared backup root, judges whether a stored inner manifest can be used, and holds
 * the version and folder-name tests the other code relies on. innerManifestFromManifest unpacks
 * the inner dictionary and asks isInnerManifestVersionCompatible, which compares it with a current
 * version derived from the user preference. The root, the preference and that current version are
 * each worked out once, kept under keptLock, and not refreshed until the reset. A preference
 * changed while the process runs thus has no effect once it has been read.
 */
#include "DNBackupUtilities.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "DNLog.hpp"
#include "parvex/QVRAppData.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace dunmarch {

using namespace zo;

namespace {
std::mutex keptLock;
Ref<ZoString> keptRoot;
Ref<ZoString> keptPreference;
Ref<ZoString> keptInner;
}  // namespace

// The folder is made on the first call only; if it is deleted later, further calls return the kept
// path without making it again.
Ref<ZoString> sharedBackupRootDirectory() {
    std::lock_guard<std::mutex> g(keptLock);
    if (!keptRoot) {
        Ref<ZoString> base = _QVRGetWindowsOstrelAppDataDirectory();
        Ref<ZoString> root =
            base->stringByAppendingPathComponent(ZoStr("Sorrindel").get())->stringByAppendingPathComponent(ZoStr("Backup").get());
        wendrel::WREnsureDirectoryExists(root.get());
        keptRoot = root;
    }
    return keptRoot;
}

Ref<ZoString> manifestPathForBackup(const ZoString* backupFolder) {
    return backupFolder->stringByAppendingPathComponent(ZoStr("Manifest.plist").get());
}

Ref<ZoString> backupPreferenceVersion() {
    std::lock_guard<std::mutex> g(keptLock);
    if (!keptPreference) {
        Ref<ZoUserDefaults> d = ZoUserDefaults::userDefaultsForDomain(ZoStr("com.ostrel.Dunmarch").get());
        Ref<ZoString> v = d ? d->stringForKey("version") : nullptr;
        keptPreference = v ? v : ZoStr("1.7");
    }
    return keptPreference;
}

Ref<ZoString> currentInnerManifestVersion() {
    // Fetched before the lock is taken, since backupPreferenceVersion locks the same mutex. The
    // default "1.7" is not below "1.4" and so leads to "6.2".
    Ref<ZoString> pref = backupPreferenceVersion();
    std::lock_guard<std::mutex> g(keptLock);
    if (!keptInner) keptInner = ZoStr(compareDottedVersions(pref->utf8(), "1.4") < 0 ? "3.3" : "6.2");
    return keptInner;
}

// Text after the number is ignored, so "5.0.1" gives 5.0. "4.10" gives 4.1, which is why versions
// are ordered with compareDottedVersions instead. The copy supplies the ending null that strtod
// needs and a string_view may lack.
double leadingDouble(std::string_view text) {
    std::string t(text);
    const char* s = t.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
    char* end = nullptr;
    double d = std::strtod(s, &end);
    if (end == s || !std::isfinite(d)) return 0.0;
    return d;
}

bool isInnerManifestVersionCompatible(const ZoString* version) {
    if (!version) {
        DNLog(3, "Denying NULL inner manifest version");
        return false;
    }
    double d = leadingDouble(version->utf8());
    if (d == 0) {
        DNLog(3, "Denying an unparsable inner manifest version: %s", version->UTF8String());
        return false;
    }
    if (std::trunc(d) < 3) {
        DNLog(6, "Old inner manifest version below 3.0 is compatible.");
        return true;
    }
    // This must stand before the major comparison, which would let 3.0 through: 3 is not above 6.
    if (d == 3.0) {
        DNLog(3, "Refusing to backup or restore to a 3.0 inner manifest. If this is a backup, a full backup will now "
                 "be initiated");
        return false;
    }
    // With a current version of 3.3 these would fail the comparison below, as 5 is above 3.
    if (d == 5.0 || d == 5.1 || d == 5.2) {
        DNLog(4, "Dealing with a 5.0-5.2 inner manifest. Mistakes were made, but we're going to do our best to recover");
        return true;
    }
    double c = leadingDouble(currentInnerManifestVersion()->utf8());
    if (c == 0) {
        DNLog(3, "Could not get our current inner manifest version. Cannot use inner manifest.");
        return false;
    }
    // Only the whole parts are compared. With 6.2 as ours, 6.9 passes and 7.0 is refused.
    if (std::trunc(c) >= std::trunc(d)) {
        DNLog(6, "Our major version (%0.1f) is compatible with the inner manifest version (%0.1f).", c, d);
        return true;
    }
    DNLog(3, "Our major version (%0.1f) is NOT compatible with the inner manifest version (%0.1f). Cannot use inner "
             "manifest.", c, d);
    return false;
}

static double numberOrText(const ZoObject* o, double absent) {
    if (auto* n = dynamic_cast<const ZoNumber*>(o)) return n->doubleValue();
    if (auto* s = dynamic_cast<const ZoString*>(o)) return leadingDouble(s->utf8());
    return o ? 0.0 : absent;
}

Ref<ZoDictionary> innerManifestFromManifest(const ZoDictionary* m) {
    if (!m) return nullptr;
    // An absent "AuthVersion" gives -1 and passes; a value that is neither number nor text gives 0
    // and passes too. 2.9 is still accepted, 3.0 is not.
    double a = numberOrText(m->objectForKey("AuthVersion"), -1.0);
    if (a >= 3.0) {
        DNLog(3, "This manifest's auth version is higher than we understand (%0.2f). Refusing to use the existing inner "
                 "manifest", a);
        return nullptr;
    }
    auto* data = dynamic_cast<ZoData*>(m->objectForKey("Data"));
    if (!data) {
        DNLog(3, "No manifest data in manifest: %s", m->description()->UTF8String());
        return nullptr;
    }
    Ref<ZoError> err;
    Ref<ZoObject> inner = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &err);
    Ref<ZoDictionary> dict = cast<ZoDictionary>(inner);
    if (!dict) {
        DNLog(3, "Can't create dictionary for inner manifest from data in manifest: %s\nOuter Manifest = %s",
              err ? err->description()->UTF8String() : "not a dictionary", m->description()->UTF8String());
        return nullptr;
    }
    auto* v = dynamic_cast<ZoString*>(dict->objectForKey("Version"));
    if (!isInnerManifestVersionCompatible(v)) {
        DNLog(4, "Received manifest version (%s) doesn't match current (%s)", v ? v->UTF8String() : "(null)",
              currentInnerManifestVersion()->UTF8String());
        return nullptr;
    }
    return dict;
}

int compareDottedVersions(std::string_view a, std::string_view b) {
    // Takes one component off the front and clears more when no dot is left. For "4.10" and "4.9"
    // the first round gives 4 and 4, the second 10 and 9, so the result is 1. "4" equals "4.0",
    // because the side that has run out supplies 0.
    auto next = [](std::string_view& s, bool& more) {
        unsigned long long v = 0;
        std::size_t i = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Further digits are dropped once the value reaches 1000000000000, so a long run of
            // digits cannot overflow.
            if (v < 1000000000000ULL) v = v * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        std::size_t dot = s.find('.', i);
        if (dot == std::string_view::npos) {
            s = {};
            more = false;
        } else {
            s.remove_prefix(dot + 1);
        }
        return v;
    };
    bool ma = !a.empty(), mb = !b.empty();
    while (ma || mb) {
        unsigned long long x = ma ? next(a, ma) : 0;
        unsigned long long y = mb ? next(b, mb) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool isPlainFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // char may be signed; the bytes of a non-ASCII UTF-8 letter would then be negative and be
        // refused as control characters.
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

void resetBackupUtilitiesForTesting() {
    std::lock_guard<std::mutex> g(keptLock);
    keptRoot = nullptr;
    keptPreference = nullptr;
    keptInner = nullptr;
}

}  // namespace dunmarch
