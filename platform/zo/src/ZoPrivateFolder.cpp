#include "zo/ZoPrivateFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>

namespace zo {

namespace {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

bool makeOne(const std::string& path, std::string* why) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (why) *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

std::string ZoUserRuntimeFolder() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return dir;
    return "/tmp/quiral-runtime-" + std::to_string(::geteuid());
}

std::string ZoUserStateFolder() {
    if (const char* dir = std::getenv("XDG_STATE_HOME"); dir && *dir == '/') return dir;
    return homeFolder() + "/.local/state";
}

bool ZoEnsurePrivateFolder(const std::string& path, std::string* why) {
    if (path.empty() || path[0] != '/') {
        if (why) *why = "not an absolute folder path: " + path;
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        // Parents first; they get 0700 when we make them, and are left as
        // they are when they exist.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (!makeOne(path.substr(0, slash), why)) return false;
        }
        if (!makeOne(path, why)) return false;
        if (::lstat(path.c_str(), &st) != 0) {
            if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (why) *why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        if (why) *why = path + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

}  // namespace zo
