// Windows: each member converts its UTF-8 texts to UTF-16, calls the wide
// function with everything else unchanged, frees, and returns its answer.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <wchar.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UTF8Wrappers.hpp"

namespace {

// Carries UTF-8 texts into the wide Windows calls and their answers back. utf16FromUtf8 and
// utf8FromUtf16 allocate the converted texts, and Wide and Narrow own them for the length of one
// call, so a member can return at any point without freeing them by hand. Results reach a caller's
// buffer through copyOut, which bounds them. A null text and one that cannot be converted both
// become null, and unless a member checks for that, Windows is given the null and its answer is
// returned. A conversion that fails while being measured is reported here with its error number.
void debugLine(const char* format, int error) {
    char line[1024];
    std::snprintf(line, sizeof line, format, error);
    OutputDebugStringA(line);
}

// The text, cut to the buffer (zero included); nothing for no buffer.
void copyOut(const char* text, char* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return;
    const std::size_t n = text ? std::strlen(text) : 0;
    // One byte is kept back for the zero: with a capacity of 4, "abc" fits whole and "hello"
    // becomes "hel". A null text gives an empty one.
    const std::size_t keep = n < capacity ? n : capacity - 1;
    if (keep) std::memcpy(buffer, text, keep);
    buffer[keep] = '\0';
}

// A converted text freed when it goes out of scope.
struct Wide {
    // w is null when there was no text or it could not be converted.
    explicit Wide(const char* text) : w(utf16FromUtf8(text)) {}
    ~Wide() { std::free(w); }
    // A copy would free the same text twice.
    Wide(const Wide&) = delete;
    Wide& operator=(const Wide&) = delete;
    wchar_t* w;
};

// The counterpart of Wide for texts that come back from Windows.
struct Narrow {
    explicit Narrow(const wchar_t* text) : s(utf8FromUtf16(text)) {}
    ~Narrow() { std::free(s); }
    Narrow(const Narrow&) = delete;
    Narrow& operator=(const Narrow&) = delete;
    char* s;
};

// The two structures agree up to the file name and differ after it, because their characters have
// different sizes. The front is copied as one block and the two names are converted one by one.
void copyFindData(const WIN32_FIND_DATAW& wide, LPWIN32_FIND_DATAA narrow) {
    std::memcpy(narrow, &wide, offsetof(WIN32_FIND_DATAW, cFileName));
    Narrow name(wide.cFileName);
    // One UTF-16 unit can take up to three bytes in UTF-8, so a name that fits the wide field may
    // be cut here.
    copyOut(name.s, narrow->cFileName, sizeof narrow->cFileName);
    Narrow alternate(wide.cAlternateFileName);
    copyOut(alternate.s, narrow->cAlternateFileName, sizeof narrow->cAlternateFileName);
}

}  // namespace

extern "C" {

// Works in two passes, the first to measure and the second to convert. The length -1 makes both
// include the closing zero: "é" is two bytes and a zero, which gives n = 2 units and 4 bytes of
// memory.
wchar_t* utf16FromUtf8(const char* text) {
    if (!text) return nullptr;
    // The flag makes malformed UTF-8 fail. Without it bad bytes would be replaced and the result
    // could name a different file.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0) {
        debugLine("Error preflighting utf8->utf16 conversion, error %d", static_cast<int>(GetLastError()));
        return nullptr;
    }
    // n counts UTF-16 units, and wchar_t has two bytes on Windows.
    auto* out = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(n) * 2));
    if (!out) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, n) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

// The same two passes the other way, with n in bytes: "é" is one unit and a zero, which gives n =
// 3.
char* utf8FromUtf16(const wchar_t* text) {
    if (!text) return nullptr;
    // Half of a surrogate pair on its own, which Windows allows in file names, makes this fail
    // instead of turning into a replacement character.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        debugLine("Error preflighting utf16->utf8 conversion, error %d", static_cast<int>(GetLastError()));
        return nullptr;
    }
    auto* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(n)));
    if (!out) return nullptr;
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, n, nullptr, nullptr) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

BOOL utf8_CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) {
    // The converted text lives until the function returns, so it is still there while Windows
    // reads it.
    Wide p(path);
    return CreateDirectoryW(p.w, security);
}

BOOL utf8_RemoveDirectory(const char* path) {
    Wide p(path);
    return RemoveDirectoryW(p.w);
}

BOOL utf8_DeleteFile(const char* path) {
    Wide p(path);
    return DeleteFileW(p.w);
}

// Returns the count Windows gives, which is in UTF-16 units and not in bytes of the UTF-8 text.
DWORD utf8_GetFullPathName(const char* path, DWORD bufferLength, char* buffer, char** filePart) {
    Wide p(path);
    // Cleared first, so that each way out without a file part leaves null.
    if (filePart) *filePart = nullptr;
    // At least one element is asked for, so that a null answer means lack of memory and not a
    // length of 0.
    auto* wide = static_cast<wchar_t*>(std::calloc(bufferLength ? bufferLength : 1, sizeof(wchar_t)));
    if (!wide) return 0;
    wchar_t* widePart = nullptr;
    const DWORD result = GetFullPathNameW(p.w, bufferLength, wide, &widePart);
    // On success the count leaves out the zero and is below the length. A larger count is the size
    // needed, and then the caller's buffer stays as it was.
    if (result > 0 && result < bufferLength) {
        Narrow text(wide);
        copyOut(text.s, buffer, bufferLength);
        if (filePart && widePart && text.s) {
            // The part's place in the UTF-8 text: the bytes of what precedes it.
            const wchar_t saved = *widePart;
            *widePart = L'\0';
            Narrow before(wide);
            *widePart = saved;
            // The wide position cannot be used directly: in "C:\é\a.txt" the part begins at unit 5
            // but at byte 6, since é takes two bytes.
            const std::size_t offset = before.s ? std::strlen(before.s) : 0;
            // If the copy was cut before the part begins, filePart stays null instead of pointing
            // past the text.
            if (offset < std::strlen(buffer)) *filePart = buffer + offset;
        }
    }
    std::free(wide);
    return result;
}

DWORD utf8_GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
    auto* wide = static_cast<wchar_t*>(std::calloc(size ? size : 1, sizeof(wchar_t)));
    // Lack of memory gives the largest DWORD, which differs from the 0 that Windows gives for its
    // own failures.
    if (!wide) return static_cast<DWORD>(-1);
    const DWORD result = GetModuleFileNameW(module, wide, size);
    if (result > 0) {
        Narrow text(wide);
        copyOut(text.s, buffer, size);
    }
    std::free(wide);
    return result;
}

BOOL utf8_CreateProcess(const char* applicationName, char* commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                        LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD creationFlags,
                        LPVOID environment, const char* currentDirectory, LPSTARTUPINFOA startupInfo,
                        LPPROCESS_INFORMATION processInformation) {
    // CreateProcessW may write into the command line it is given. It gets the converted copy, so
    // the caller's text is not changed.
    Wide application(applicationName), command(commandLine), directory(currentDirectory);
    STARTUPINFOW wideStartup{};
    // Declared outside the block below because the start-up structure points to these texts until
    // the call is over.
    Wide desktop(startupInfo ? startupInfo->lpDesktop : nullptr), title(startupInfo ? startupInfo->lpTitle : nullptr);
    if (startupInfo) {
        // The same layout with wide texts; the caller's structure stays as given.
        static_assert(sizeof(STARTUPINFOW) == sizeof(STARTUPINFOA), "start-up layouts differ");
        // Brings over the flags, sizes and handles, along with the structure size the caller set,
        // which holds for both layouts because they are equally large. The text pointers are
        // replaced next, as they still point to narrow texts.
        std::memcpy(&wideStartup, startupInfo, sizeof wideStartup);
        wideStartup.lpReserved = nullptr;
        wideStartup.lpDesktop = desktop.w;
        wideStartup.lpTitle = title.w;
    }
    // The environment block goes through unconverted, so its character form must match the
    // creation flags.
    return CreateProcessW(application.w, command.w, processSecurity, threadSecurity, inheritHandles, creationFlags,
                          environment, directory.w, startupInfo ? &wideStartup : nullptr, processInformation);
}

DWORD utf8_GetTempPath(DWORD bufferLength, char* buffer) {
    wchar_t wide[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 2, wide);
    // The longest possible answer is MAX_PATH + 1 units, so a larger count means that the path did
    // not fit.
    if (n == 0 || n > MAX_PATH + 1) return 0;
    Narrow text(wide);
    if (!text.s) return 0;
    copyOut(text.s, buffer, bufferLength);
    // The full UTF-8 length without the zero, even when the copy was cut or there was no buffer. A
    // result not below bufferLength therefore tells the caller to bring a larger one.
    return static_cast<DWORD>(std::strlen(text.s));
}

HANDLE utf8_CreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile) {
    Wide p(path);
    return CreateFileW(p.w, access, share, security, disposition, flags, templateFile);
}

HANDLE utf8_FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData) {
    Wide p(pattern);
    WIN32_FIND_DATAW wide{};
    HANDLE h = FindFirstFileW(p.w, &wide);
    // On failure the caller's structure is left untouched. The handle goes out as it is, and the
    // caller closes it.
    if (h != INVALID_HANDLE_VALUE && findData) copyFindData(wide, findData);
    return h;
}

BOOL utf8_FindNextFile(HANDLE handle, LPWIN32_FIND_DATAA findData) {
    WIN32_FIND_DATAW wide{};
    const BOOL ok = FindNextFileW(handle, &wide);
    // At the end of the listing the caller's structure still holds the previous entry.
    if (ok && findData) copyFindData(wide, findData);
    return ok;
}

DWORD utf8_GetCurrentDirectory(DWORD bufferLength, char* buffer) {
    // Asked without a buffer, Windows gives the size needed in units, the zero included.
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return 0;
    auto* wide = static_cast<wchar_t*>(std::calloc(needed + 1, sizeof(wchar_t)));
    if (!wide) return 0;
    DWORD result = 0;
    if (GetCurrentDirectoryW(needed + 1, wide) > 0) {
        Narrow text(wide);
        if (text.s) {
            copyOut(text.s, buffer, bufferLength);
            // Counted in UTF-8 bytes and not cut to the buffer, as in utf8_GetTempPath.
            result = static_cast<DWORD>(std::strlen(text.s));
        }
    }
    std::free(wide);
    return result;
}

HMODULE utf8_LoadLibrary(const char* path) {
    Wide p(path);
    return LoadLibraryW(p.w);
}

HANDLE utf8_CreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD sizeHigh,
                              DWORD sizeLow, const char* name) {
    // A null name stays null, which asks Windows for a mapping without a name.
    Wide n(name);
    return CreateFileMappingW(file, security, protection, sizeHigh, sizeLow, n.w);
}

HANDLE utf8_OpenFileMapping(DWORD access, BOOL inherit, const char* name) {
    Wide n(name);
    return OpenFileMappingW(access, inherit, n.w);
}

BOOL utf8_MoveFileEx(const char* from, const char* to, DWORD flags) {
    // A null target is passed on, since MoveFileExW takes it as a request to delete the file at
    // the next restart when the flags say so.
    Wide a(from), b(to);
    return MoveFileExW(a.w, b.w, flags);
}

BOOL utf8_CopyFile(const char* from, const char* to, BOOL failIfExists) {
    Wide a(from), b(to);
    // Both paths must have converted, otherwise the answer is failure and Windows is not called.
    if (!a.w || !b.w) return 0;
    return CopyFileW(a.w, b.w, failIfExists);
}

HRESULT utf8_SHGetFolderPathAndSubDir(HWND window, int folder, HANDLE token, DWORD flags, const char* subFolder,
                                      char* path) {
    Wide sub(subFolder);
    wchar_t wide[MAX_PATH] = {};
    const HRESULT result = SHGetFolderPathAndSubDirW(window, folder, token, flags, sub.w, wide);
    if (SUCCEEDED(result)) {
        Narrow text(wide);
        // The caller gives no length, so its buffer must hold MAX_PATH bytes. A longer UTF-8 text
        // is cut to 259 bytes and the zero.
        if (text.s) copyOut(text.s, path, MAX_PATH);
    }
    return result;
}

HRESULT utf8_SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path) {
    wchar_t wide[MAX_PATH] = {};
    const HRESULT result = SHGetFolderPathW(window, folder, token, flags, wide);
    if (SUCCEEDED(result)) {
        Narrow text(wide);
        // The same fixed buffer size is taken for granted here.
        if (text.s) copyOut(text.s, path, MAX_PATH);
    }
    return result;
}

BOOL utf8_GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    Wide p(path);
    // The information holds numbers and times but no text, so Windows fills the caller's structure
    // directly.
    return GetFileAttributesExW(p.w, level, information);
}

DWORD utf8_GetFileAttributes(const char* path) {
    Wide p(path);
    return GetFileAttributesW(p.w);
}

// On entry size is the buffer's capacity and on success it becomes the length in bytes without the
// zero, whereas GetUserNameW itself counts the zero. If the call fails, both stay as they were.
BOOL utf8_GetUserName(char* buffer, LPDWORD size) {
    wchar_t wide[257] = {};
    DWORD wideSize = 257;
    const BOOL ok = GetUserNameW(wide, &wideSize);
    if (ok && size) {
        Narrow text(wide);
        copyOut(text.s, buffer, *size);
        *size = buffer && *size ? static_cast<DWORD>(std::strlen(buffer)) : 0;
    }
    return ok;
}

BOOL utf8_SetFileAttributes(const char* path, DWORD attributes) {
    Wide p(path);
    return SetFileAttributesW(p.w, attributes);
}

int utf8_chmod(const char* path, int mode) {
    Wide p(path);
    return _wchmod(p.w, mode);
}

int utf8_stat(const char* path, utf8_stat_t* status) {
    Wide p(path);
    return _wstat64i32(p.w, status);
}

int utf8_open(const char* path, int flags, int mode) {
    Wide p(path);
    // Other openers of the file are not shut out. The flags are used as given, so a caller who
    // wants no line-end translation must ask for binary mode itself.
    return _wsopen(p.w, flags, _SH_DENYNO, mode);
}

FILE* utf8_fopen(const char* path, const char* mode) {
    // The wide call takes its mode as wide text too, so both are converted.
    Wide p(path), m(mode);
    return _wfopen(p.w, m.w);
}

int utf8_mkstemp(char* templateText) {
    if (!templateText) return -1;
    const std::size_t length = std::strlen(templateText);
    // The length is tested first, since stepping back six characters in a shorter text would point
    // before its start.
    if (length < 6 || std::strcmp(templateText + length - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    // _mktemp overwrites the template, so a copy is kept to put back on failure.
    char* original = static_cast<char*>(std::malloc(length + 1));
    if (!original) return -1;
    std::memcpy(original, templateText, length + 1);
    int fd = -1;
    // The narrow name-maker cannot see files whose UTF-8 names it misreads,
    // so a name it makes may exist: the file is created exclusively (never
    // opened when there) and another first letter is tried instead.
    if (_mktemp(templateText)) {
        static const char kFirst[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        const char made = templateText[length - 6];
        // Round 0 tries the name as made, and rounds 1 to 62 put each letter or digit in its first
        // place. If the name began with 'a', round 1 is skipped as already tried and round 2 tries
        // 'b'.
        for (std::size_t i = 0; i <= sizeof kFirst - 1 && fd < 0; ++i) {
            if (i > 0) {
                if (kFirst[i - 1] == made) continue;
                templateText[length - 6] = kFirst[i - 1];
            }
            fd = utf8_open(templateText, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
            // Only a name already taken is worth another try. An error such as a missing folder
            // would come back for each name.
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    // The caller gets its Xs back after a failure and can use the template again. After success it
    // holds the name of the new file.
    if (fd < 0) std::memcpy(templateText, original, length + 1);
    std::free(original);
    return fd;
}

int utf8_mkdir(const char* path) {
    Wide p(path);
    return _wmkdir(p.w);
}

int utf8_rename(const char* from, const char* to) {
    Wide a(from), b(to);
    // Unlike the Linux call, this one fails when the target already exists, so a caller that means
    // to replace a file cannot rely on it here.
    return _wrename(a.w, b.w);
}

int utf8_access(const char* path, int mode) {
    Wide p(path);
    return _waccess(p.w, mode);
}

int utf8_unlink(const char* path) {
    Wide p(path);
    return _wunlink(p.w);
}

}  // extern "C"
