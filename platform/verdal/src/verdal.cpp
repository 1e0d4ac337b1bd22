/*
 * Decides whether the running executable may go on, by looking for its file name in the deny list
 * beside this library. The entry point gets both paths from the platform half, reads the list
 * whole and compares it line by line. The Win32 and the other half supply the same helpers, so the
 * code below them is shared. Nothing is kept between calls, so an edited list counts from the next
 * call.
 */
#include "verdal/verdal.h"

#include <cctype>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

#ifdef _WIN32
// With length -1 the size includes the closing null: "abc" gives n = 4, and the last resize brings
// the string back to 3.
std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}

std::string modulePath(HMODULE module) {
    wchar_t buf[32768];
    // A result equal to the buffer size means the path was cut off, so it counts as a failure. A
    // null module stands for the executable.
    DWORD n = GetModuleFileNameW(module, buf, 32768);
    if (n == 0 || n >= 32768) return std::string();
    return utf8(buf);
}

std::string ownLibraryPath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&CheckCompatibilityOfApplication), &self);
    return modulePath(self);
}

std::string executablePath() { return modulePath(nullptr); }

// 0 read, 1 absent, 2 unreadable.
int readFile(const std::string& path, std::string& out) {
    int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, w.data(), n);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        // Only a missing file or folder counts as absent; a denied or locked file is unreadable,
        // and that refuses.
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? 1 : 2;
    }
    char buf[4096];
    DWORD got = 0;
    // The read loop ends at end of file or on an error; ok tells the two apart.
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got) out.append(buf, got);
    CloseHandle(h);
    return ok ? 0 : 2;
}
const char kSeparators[] = "\\/";
#else
std::string ownLibraryPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&CheckCompatibilityOfApplication), &info) || !info.dli_fname) return std::string();
    return info.dli_fname;
}

std::string executablePath() {
    char buf[4096];
    // readlink adds no closing null and cuts long paths silently, so a completely filled buffer is
    // treated as a failure.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 && n < static_cast<ssize_t>(sizeof buf) ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

int readFile(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? 1 : 2;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt the read; without the retry it would turn into a refusal.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return 2;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}
const char kSeparators[] = "/";
#endif

std::string folded(std::string s) {
    // tolower is undefined for negative values, hence the cast for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Also removes the "\r" of lists saved with Windows line ends.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

extern "C" bool CheckCompatibilityOfApplication(void*, intptr_t) {
    const std::string library = ownLibraryPath();
    const std::string exe = executablePath();
    if (library.empty() || exe.empty()) return false;
    const std::size_t cut = library.find_last_of(kSeparators);
    // Keeps the separator: "/opt/x/libv.so" gives "/opt/x/Verdal.denylist".
    const std::string list = (cut == std::string::npos ? std::string() : library.substr(0, cut + 1)) + "Verdal.denylist";
    std::string text;
    const int got = readFile(list, text);
    if (got == 1) return true;
    if (got == 2) return false;
    const std::size_t slash = exe.find_last_of(kSeparators);
    const std::string name = folded(slash == std::string::npos ? exe : exe.substr(slash + 1));
    std::size_t pos = 0;
    // For "a\nb" (size 3) pos goes 0, 2, 4 and the loop stops; a final newline only adds an empty
    // line.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trimmed(line);
        // The whole name must match, not a part of it.
        if (!line.empty() && folded(line) == name) return false;
        pos = end + 1;
    }
    return true;
}
