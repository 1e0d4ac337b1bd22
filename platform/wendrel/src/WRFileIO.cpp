/*
 * Gives the rest of the library one set of file, folder and lock calls, written once for Windows
 * and once for POSIX systems. Paths are UTF-8 strings, open files are int descriptors on both
 * sides, and failures come back as errno values, which the Windows half translates from system
 * codes. A lock is a descriptor too: the lock functions open the file and keep it open, and
 * fileUnlock both releases and closes it. A change to the behaviour of one half usually needs its
 * counterpart in the other.
 */
#include "WRFileIO.hpp"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wendrel::detail {

#ifdef _WIN32

namespace {

// The first call measures and the second converts. Text that is not valid UTF-8 measures as 0 and
// gives an empty string.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w) {
    // A length of -1 makes the count include the final null, so "ab" measures 3 and the string
    // gets 2 characters. The second call writes that null onto the string's own terminator.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Several system codes share one errno value, so a malformed name looks like a missing file and a
// sharing conflict looks like denied access. Unlisted codes become EIO.
int errnoOf(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

}  // namespace

int fileOpen(const std::string& path, int flags, int* error) {
    DWORD access = 0;
    if (flags & kFileRead) access |= GENERIC_READ;
    // Append takes precedence over write and asks for append access without general write access,
    // which makes the system put each write at the end of the file.
    if (flags & kFileAppend) access |= FILE_APPEND_DATA | SYNCHRONIZE;
    else if (flags & kFileWrite) access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    // The combined cases must be tested before plain create. Exclusive counts only together with
    // create, where an existing file makes the open fail.
    if ((flags & kFileCreate) && (flags & kFileExclusive)) disposition = CREATE_NEW;
    else if ((flags & kFileCreate) && (flags & kFileTruncate)) disposition = CREATE_ALWAYS;
    else if (flags & kFileCreate) disposition = OPEN_ALWAYS;
    else if (flags & kFileTruncate) disposition = TRUNCATE_EXISTING;
    // A link is opened as itself, so it can be seen and refused.
    const DWORD how = FILE_ATTRIBUTE_NORMAL | ((flags & kFileNoFollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    // Sharing for delete lets the file be renamed or removed while this descriptor is open, as on
    // POSIX systems.
    HANDLE h = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, how, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = errnoOf(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The check is made on the open handle, so it judges the object that was really opened, not
    // what the path may name a moment later.
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ELOOP;
        CloseHandle(h);
        return -1;
    }
    // Binary mode stops the runtime from translating line ends, and no-inherit keeps the
    // descriptor out of child processes.
    int crt = _O_BINARY | _O_NOINHERIT;
    if (!(flags & (kFileWrite | kFileAppend))) crt |= _O_RDONLY;
    if (flags & kFileAppend) crt |= _O_APPEND;
    // On success the descriptor owns the handle, and closing it closes both. On failure the handle
    // is still ours and is closed below.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
    if (fd < 0) {
        *error = EMFILE;
        CloseHandle(h);
        return -1;
    }
    return fd;
}

long long fileRead(int fd, char* buffer, std::size_t length, int* error) {
    // The runtime call takes an unsigned count and returns an int, so one read is capped at 1 GiB.
    // A larger request returns less than was asked, and the caller has to read again for the rest.
    const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
    const int n = _read(fd, buffer, chunk);
    if (n < 0) *error = errno;
    return n;
}

bool fileWriteAll(int fd, const void* bytes, std::size_t length, int* error) {
    const char* p = static_cast<const char*>(bytes);
    // A write may take fewer bytes than offered, so it goes on from where the last one ended: 2.5
    // GiB takes at least three turns. A write of nothing counts as EIO, since it would otherwise
    // loop forever.
    while (length > 0) {
        const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
        const int n = _write(fd, p, chunk);
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fileWriteAllAt(int fd, const void* bytes, std::size_t length, long long offset, int* error) {
    // Seeking moves the descriptor's position, which afterwards stands behind the bytes written.
    // The POSIX half leaves the position alone.
    if (_lseeki64(fd, offset, SEEK_SET) < 0) {
        *error = errno;
        return false;
    }
    return fileWriteAll(fd, bytes, length, error);
}

bool fileSync(int fd) { return _commit(fd) == 0; }
bool fileClose(int fd) { return _close(fd) == 0; }

bool fileIsRegular(int fd, long long* size) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || !(st.st_mode & _S_IFREG)) return false;
    if (size) *size = st.st_size;
    return true;
}

// Accepts a drive letter with colon and separator, such as "C:/x", or two leading separators, such
// as a network path. "C:x" and "\x" are refused, as they depend on the current folder or drive.
bool pathIsAbsolute(const std::string& p) {
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '/' || p[2] == '\\'))
        return true;
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

PathKind pathKind(const std::string& path, int* error) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        if (error) *error = errnoOf(GetLastError());
        return PathKind::None;
    }
    // The link test comes first, because a link to a folder carries the folder attribute as well.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

// Unlike pathKind, this accepts a link to a folder.
bool folderExists(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates one level, so the parent must exist. An existing folder gives EEXIST.
int makeFolder(const std::string& path) { return CreateDirectoryW(wide(path).c_str(), nullptr) ? 0 : errnoOf(GetLastError()); }

int removePath(const std::string& path, bool folder) {
    const bool ok = folder ? RemoveDirectoryW(wide(path).c_str()) : DeleteFileW(wide(path).c_str());
    return ok ? 0 : errnoOf(GetLastError());
}

int renamePath(const std::string& from, const std::string& to) {
    // Replaces an existing target file, as rename does on POSIX systems, and returns only after
    // the move has reached the disk.
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : errnoOf(GetLastError());
}

int folderNames(const std::string& path, std::vector<std::string>* names) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((wide(path) + L"\\*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return errnoOf(GetLastError());
    // Cleared only once the folder is open, so on failure the caller's list is unchanged.
    names->clear();
    // The opening call has already filled in the first entry, so it is handled before asking for
    // the next.
    do {
        const std::string n = narrow(d.cFileName);
        if (n != "." && n != "..") names->push_back(n);
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return 0;
}

namespace {
// Opens or creates the file and locks it. The returned descriptor is the lock and must go to
// fileUnlock; -1 means no lock was obtained.
int lockWith(const std::string& path, DWORD how) {
    int error = 0;
    const int fd = fileOpen(path, kFileRead | kFileWrite | kFileCreate | kFileNoFollow, &error);
    if (fd < 0) return -1;
    OVERLAPPED at{};
    // Locks one byte at offset 0. A range may lie past the end of the file, so an empty lock file
    // works. fileUnlock must name the same range.
    if (!LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), how, 0, 1, 0, &at)) {
        _close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// Returns -1 at once when another holder has the lock, whereas fileLockWait blocks until it is
// free.
int fileTryLock(const std::string& path) { return lockWith(path, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY); }
int fileLockWait(const std::string& path) { return lockWith(path, LOCKFILE_EXCLUSIVE_LOCK); }

void fileUnlock(int fd) {
    if (fd < 0) return;
    OVERLAPPED at{};
    UnlockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), 0, 1, 0, &at);
    _close(fd);
}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

#else

int fileOpen(const std::string& path, int flags, int* error) {
    int f = O_CLOEXEC;
    // The access modes are distinct values, not bits to combine, so reading together with writing
    // or appending needs its own case.
    if ((flags & kFileRead) && (flags & (kFileWrite | kFileAppend))) f |= O_RDWR;
    else if (flags & (kFileWrite | kFileAppend)) f |= O_WRONLY;
    else f |= O_RDONLY;
    if (flags & kFileCreate) f |= O_CREAT;
    if (flags & kFileTruncate) f |= O_TRUNC;
    if (flags & kFileAppend) f |= O_APPEND;
    if (flags & kFileNoFollow) f |= O_NOFOLLOW;
    if (flags & kFileExclusive) f |= O_EXCL;
    // A new file is readable and writable by its owner alone. The mode has no effect on a file
    // that exists.
    const int fd = ::open(path.c_str(), f, 0600);
    if (fd < 0) *error = errno;
    return fd;
}

long long fileRead(int fd, char* buffer, std::size_t length, int* error) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, length);
        // A signal may interrupt the call before any data arrives, so it is tried again. A result
        // of 0 is the end of the file, and a short count is normal.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *error = errno;
        return n;
    }
}

bool fileWriteAll(int fd, const void* bytes, std::size_t length, int* error) {
    const char* p = static_cast<const char*>(bytes);
    // Continues after short writes and interruptions. On failure, part of the data may already be
    // in the file.
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fileWriteAllAt(int fd, const void* bytes, std::size_t length, long long offset, int* error) {
    const char* p = static_cast<const char*>(bytes);
    // pwrite takes its own offset and leaves the descriptor's position unchanged, so the offset is
    // advanced here by each partial write.
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fileSync(int fd) { return ::fsync(fd) == 0; }
bool fileClose(int fd) { return ::close(fd) == 0; }

bool fileIsRegular(int fd, long long* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

bool pathIsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }
std::size_t lastSeparator(const std::string& path) { return path.rfind('/'); }

PathKind pathKind(const std::string& path, int* error) {
    struct stat st {};
    // lstat describes a link itself rather than its target, which is what lets the Link case
    // occur.
    if (::lstat(path.c_str(), &st) != 0) {
        if (error) *error = errno;
        return PathKind::None;
    }
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    return PathKind::Other;
}

bool folderExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int makeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }
int removePath(const std::string& path, bool folder) {
    return (folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0 ? 0 : errno;
}
int renamePath(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

// Names come in the order the system gives them, so callers that compare lists must sort them.
int folderNames(const std::string& path, std::vector<std::string>* names) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno;
    names->clear();
    while (dirent* ent = ::readdir(d)) {
        const std::string n = ent->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    ::closedir(d);
    return 0;
}

namespace {
int lockWith(const std::string& path, int how) {
    // The close-on-exec flag keeps a started program from inheriting the descriptor and holding
    // the lock with it. A link in place of the lock file is refused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    int rc;
    // A signal can interrupt the wait, which is then resumed. With LOCK_NB a lock held elsewhere
    // gives another error, so the loop ends and -1 is returned.
    while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

int fileTryLock(const std::string& path) { return lockWith(path, LOCK_EX | LOCK_NB); }
int fileLockWait(const std::string& path) { return lockWith(path, LOCK_EX); }

void fileUnlock(int fd) {
    // Accepts the -1 of a failed lock call. The lock is released explicitly before closing,
    // because a forked child's copy of the descriptor would otherwise keep it held.
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

int processId() { return static_cast<int>(::getpid()); }

#endif

}  // namespace wendrel::detail
