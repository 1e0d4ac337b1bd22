/*
 * Names the per-user folders for runtime and state files, and makes sure a given folder exists and
 * is fit for private use. The two name functions only build a path; ZoEnsurePrivateFolder creates
 * what is missing and then judges what it finds, putting the reason for a refusal in `why` when
 * that is given. Windows and POSIX have separate versions: the first checks for a real folder, the
 * second also checks owner and mode.
 */
#include "zo/ZoPrivateFolder.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

namespace zo {

#ifdef _WIN32
// Windows: the folders live in the user's local application data, which the
// profile's access list keeps to the user; a folder here must be a real one
// (no link or junction) and is made with its parents.
namespace {

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // A first call with no buffer returns the size needed. The length is passed explicitly, so no
    // terminator is counted.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string localFolder() {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path) == S_OK && path) {
        // With a length of -1 the count includes the terminator, hence the n - 1 below.
        const int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
        out.assign(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), n, nullptr, nullptr);
        for (char& c : out)
            if (c == '\\') c = '/';
    }
    // The shell allocates the path, so it is released here on success and failure alike; null is
    // allowed.
    CoTaskMemFree(path);
    return out.empty() ? "C:/ProgramData" : out;
}

bool separator(char c) { return c == '/' || c == '\\'; }

// Accepts "C:/x" and "//server/share", with either slash. "C:x" is refused, since it depends on
// the drive's current folder.
bool absolute(const std::string& p) {
    return (p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && separator(p[2])) ||
           (p.size() > 1 && separator(p[0]) && separator(p[1]));
}

}  // namespace

std::string ZoUserRuntimeFolder() { return localFolder() + "/Ostrel/Runtime"; }

std::string ZoUserStateFolder() { return localFolder() + "/Ostrel/State"; }

bool ZoEnsurePrivateFolder(const std::string& path, std::string* why) {
    if (!absolute(path)) {
        if (why) *why = "not an absolute folder path: " + path;
        return false;
    }
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Parents first, past the drive or the server and share.
        std::size_t from = path[1] == ':' ? 3 : path.find_first_of("/\\", path.find_first_of("/\\", 2) + 1);
        // For "C:/a/b" the search starts at 3 and makes "C:/a". Failures are ignored here, because
        // a parent that is really missing makes the last creation below fail.
        for (std::size_t at = path.find_first_of("/\\", from); at != std::string::npos && from != std::string::npos;
             at = path.find_first_of("/\\", at + 1))
            CreateDirectoryW(wide(path.substr(0, at)).c_str(), nullptr);
        // Someone else may have made the folder since the first look; that is no error, and the
        // attributes are read again below.
        if (!CreateDirectoryW(wide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            if (why) *why = "cannot create " + path + " (system error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        attributes = GetFileAttributesW(wide(path).c_str());
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (why) *why = path + " is not a folder";
        return false;
    }
    // A junction or folder link carries the directory attribute too, so the test above does not
    // catch it.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (why) *why = path + " is a link, not a folder";
        return false;
    }
    return true;
}

#else

namespace {

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Without a usable HOME, the password database is asked for the effective user.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

bool makeOne(const std::string& path, std::string* why) {
    // An existing entry counts as success whatever it is; the caller examines the last one itself.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (why) *why = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace

std::string ZoUserRuntimeFolder() {
    // A relative value is ignored. The fallback name carries the user id, so that users sharing
    // /tmp get different folders.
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
    // lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
    // test below. Links among the parents are followed.
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a missing path leads to creation; other errors, such as a parent that cannot be
        // searched, are reported.
        if (errno != ENOENT) {
            if (why) *why = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        // Parents first; they get 0700 when we make them, and are left as
        // they are when they exist.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            // For "/a/b/c" this makes "/a" and then "/a/b"; the search starts at 1 to pass over
            // the root.
            if (!makeOne(path.substr(0, slash), why)) return false;
        }
        if (!makeOne(path, why)) return false;
        // Read again even after creation, as makeOne also succeeds on something another process
        // put there.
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
    // Any group or other permission is refused: 0750 leaves 050 under the mask, 0700 leaves
    // nothing. The mode is reported, not corrected.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        if (why) *why = path + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

#endif

}  // namespace zo
