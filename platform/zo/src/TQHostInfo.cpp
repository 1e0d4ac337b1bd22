#include "zo/TQHostInfo.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zo/ZoPrivateFolder.hpp"

#ifdef _WIN32

zo::Ref<zo::ZoString> _TQGetWindowsOstrelAppDataDirectory() {
    const char* moved = std::getenv("PARVEX_APPDATA_DIR");
    if (moved && *moved) return zo::ZoStr(moved);
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path) == S_OK && path) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
        out.assign(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), n, nullptr, nullptr);
        for (char& c : out)
            if (c == '\\') c = '/';
    }
    CoTaskMemFree(path);
    if (out.empty()) return nullptr;
    return zo::ZoStr(out + "/Ostrel");
}

bool TQGetOperatingSystemVersion(int* major, int* minor, int* build) {
    // The true version: GetVersionExW answers what the program's manifest
    // claims to know.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    bool ok = false;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto query = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        ok = query && query(&info) == 0;
    }
    if (!ok) return false;
    if (major) *major = static_cast<int>(info.dwMajorVersion);
    if (minor) *minor = static_cast<int>(info.dwMinorVersion);
    if (build) *build = static_cast<int>(info.dwBuildNumber);
    return true;
}

#else

zo::Ref<zo::ZoString> _TQGetWindowsOstrelAppDataDirectory() {
    const char* moved = std::getenv("PARVEX_APPDATA_DIR");
    if (moved && *moved) return zo::ZoStr(moved);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return zo::ZoStr(std::string(xdg) + "/Ostrel");
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) return nullptr;
    return zo::ZoStr(h + "/.local/share/Ostrel");
}

bool TQGetOperatingSystemVersion(int* major, int* minor, int* build) {
    utsname names{};
    if (::uname(&names) != 0) return false;
    int a = 0, b = 0, c = 0;
    const int n = std::sscanf(names.release, "%d.%d.%d", &a, &b, &c);
    if (n < 2) return false;
    if (major) *major = a;
    if (minor) *minor = b;
    if (build) *build = n >= 3 ? c : 0;
    return true;
}

#endif

zo::Ref<zo::ZoString> TQCopyUserTemporaryDirectory() {
    const std::string folder = zo::ZoUserRuntimeFolder() + "/tmp";
    if (!zo::ZoEnsurePrivateFolder(folder)) return nullptr;
    return zo::ZoStr(folder + "/");
}
