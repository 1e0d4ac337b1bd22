/*
 * Finds the current user's name by trying sources in order: a non-empty ZO_USER_NAME, then the
 * system's account record, then, outside Windows, USER. When no source yields a name the result is
 * an empty string, not null.
 */
#include "zo/ZoUser.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace zo {

Ref<ZoString> ZoUserName() {
    if (const char* n = std::getenv("ZO_USER_NAME"); n && *n) {
        if (Ref<ZoString> s = ZoString::stringWithUTF8String(n)) return s;
    }
#ifdef _WIN32
    wchar_t buf[257];
    DWORD size = 257;
    // On success size counts the terminating null, so the text is size - 1 units long.
    if (GetUserNameW(buf, &size) && size > 0)
        return ZoString::stringWithU16(std::u16string(buf, buf + size - 1));
#else
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // found->pw_name points into buf, so the string must be built while buf is alive.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
        if (Ref<ZoString> s = ZoString::stringWithUTF8String(found->pw_name)) return s;
    }
    if (const char* u = std::getenv("USER"); u && *u) {
        if (Ref<ZoString> s = ZoString::stringWithUTF8String(u)) return s;
    }
#endif
    return ZoString::string();
}

}  // namespace zo
