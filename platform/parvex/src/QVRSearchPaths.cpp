/*
 * Appends two install folders, read from the registry or taken from defaults, to this process's
 * PATH. QVRAddOstrelSearchPathsToEnvironmentFromReg looks up each folder, skips those PATH already
 * holds and writes the variable back only if something was added. Character type, separator and
 * case rules differ between Windows and other systems.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "parvex/QVRSearchPaths.hpp"
#include "zo/ZoString.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using registry::WChar;
using registry::WString;

namespace {

#ifdef _WIN32
constexpr WChar kSeparator = L';';
#define W(s) L##s
#else
constexpr WChar kSeparator = u':';
#define W(s) u##s
#endif

// 260 two-byte characters; the buffer's 261st stays zero as the terminator.
constexpr std::uint32_t kInstallDirBytes = 520;

WString currentPath() {
#ifdef _WIN32
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    // The first call counts the terminator, the second does not: for "C:\a" they return 5, then 4,
    // and the resize drops the spare zero.
    n = GetEnvironmentVariableW(L"PATH", v.data(), n);
    v.resize(n);
    return v;
#else
    const char* p = std::getenv("PATH");
    if (!p) return {};
    return zo::ZoStr(p)->u16();
#endif
}

bool setPath(const WString& value) {
#ifdef _WIN32
    return SetEnvironmentVariableW(L"PATH", value.c_str()) != 0;
#else
    return ::setenv("PATH", zo::ZoString::stringWithU16(value)->utf8().c_str(), 1) == 0;
#endif
}

WString folded(WString s) {
#ifdef _WIN32
    // Folder names on Windows have no case.
    for (auto& c : s) c = static_cast<WChar>(towlower(c));
#endif
    return s;
}

bool pathHas(const WString& path, const WString& folder) {
    // Whole entries only; a folder may hold the separator itself (the
    // defaults' drive letter on Linux).
    const WString entry = kSeparator + folded(folder) + kSeparator;
    // Separators around both sides make the ends match too: ":/opt:" is found in ":/bin:/opt:" but
    // not in ":/bin:/opt2:". A trailing backslash makes a different entry.
    return (kSeparator + folded(path) + kSeparator).find(entry) != WString::npos;
}

}  // namespace

// A missing key, a failed query, a non-string type or an empty value all give defaultFolder.
WString QVRCopyInstallDirFromRegistry(const WChar* key, const WChar* defaultFolder) {
    registry::Key k = nullptr;
    if (registry::openKeyForQuery(registry::localMachine(), key, &k) != registry::kSuccess) return defaultFolder;
    std::vector<WChar> buf(261, 0);
    std::uint32_t type = 0, size = kInstallDirBytes;
    registry::Status s = registry::queryValue(k, W("InstallDir"), &type, buf.data(), &size);
    registry::closeKey(k);
    if (s != registry::kSuccess || size > kInstallDirBytes + 1 ||
        (type != registry::kTypeString && type != registry::kTypeExpandString))
        return defaultFolder;
    WString v(buf.data());  // the zeroed buffer ends every value
    return v.empty() ? WString(defaultFolder) : v;
}

int QVRAddOstrelSearchPathsToEnvironmentFromReg() {
    WString path = currentPath();
    const WString folders[] = {
        QVRCopyInstallDirFromRegistry(W("SOFTWARE\\Ostrel Inc.\\Tarnwick"),
                                   W("C:\\Program Files\\Common Files\\Ostrel\\Tarnwick\\")),
        QVRCopyInstallDirFromRegistry(W("SOFTWARE\\Ostrel Inc.\\Selvane"),
                                   W("C:\\Program Files\\Common Files\\Ostrel\\Selvane\\")),
    };
    // Only what PATH lacks, so repeated starts do not lengthen it.
    WString value = path;
    bool changed = false;
    for (const auto& f : folders) {
        // Tested against the growing value, not the original path, so two keys naming the same
        // folder add it once.
        if (pathHas(value, f)) continue;
        if (!value.empty()) value += kSeparator;
        value += f;
        changed = true;
    }
    // Returns 2 only when setting PATH fails; having nothing to add is success.
    if (changed && !setPath(value)) return 2;
    return 0;
}
