#include "parvex/QVRAppData.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

zo::Ref<zo::ZoString> _QVRGetWindowsOstrelAppDataDirectory() {
    const char* moved = std::getenv("PARVEX_APPDATA_DIR");
    if (moved && *moved) return zo::ZoStr(moved);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return zo::ZoStr(std::string(xdg) + "/Ostrel");
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    return zo::ZoStr(h + "/.local/share/Ostrel");
}
