#include "zo/TQHostInfo.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zo/ZoPrivateFolder.hpp"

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

zo::Ref<zo::ZoString> TQCopyUserTemporaryDirectory() {
    const std::string folder = zo::ZoUserRuntimeFolder() + "/tmp";
    if (!zo::ZoEnsurePrivateFolder(folder)) return nullptr;
    return zo::ZoStr(folder + "/");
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
