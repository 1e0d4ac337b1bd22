#pragma once
// Files by descriptor, the same on POSIX and Windows (there the C run
// time's descriptors over handles opened by wide name). Paths are UTF-8;
// failures leave the system's errno value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wendrel::detail {

enum : int {
    kFileRead = 1,
    kFileWrite = 2,
    kFileCreate = 4,     // made (mode 0600) when missing
    kFileTruncate = 8,
    kFileAppend = 16,
    kFileNoFollow = 32,  // a link (or junction) in the last place is refused (ELOOP)
    kFileExclusive = 64, // with kFileCreate: EEXIST when something is there
};

int fileOpen(const std::string& path, int flags, int* error);
// -1 on failure, else the bytes read (0 at the end).
long long fileRead(int fd, char* buffer, std::size_t length, int* error);
bool fileWriteAll(int fd, const void* bytes, std::size_t length, int* error);
bool fileWriteAllAt(int fd, const void* bytes, std::size_t length, long long offset, int* error);
bool fileSync(int fd);
bool fileClose(int fd);
// Of an open file: a regular file, and its size.
bool fileIsRegular(int fd, long long* size);

// "/x" here, "C:/x", "C:\\x" or "\\\\server\\x" on Windows.
bool pathIsAbsolute(const std::string& path);
// The last '/' (or, on Windows, '\\') of the path; npos without one.
std::size_t lastSeparator(const std::string& path);

// The kind of what is at the path, not following a link there.
enum class PathKind { None, File, Folder, Link, Other };
PathKind pathKind(const std::string& path, int* error);
// A folder there, or a link to one.
bool folderExists(const std::string& path);
// A folder (mode 0700); EEXIST when something is there.
int makeFolder(const std::string& path);
int removePath(const std::string& path, bool folder);
int renamePath(const std::string& from, const std::string& to);  // over an existing file
// The names in a folder, "." and ".." left out.
int folderNames(const std::string& path, std::vector<std::string>* names);

// A named advisory lock on a file, across processes; -1 when another
// holds it (or the file cannot be made). Released by fileUnlock.
int fileTryLock(const std::string& path);
int fileLockWait(const std::string& path);  // waits for it
void fileUnlock(int fd);

int processId();

}  // namespace wendrel::detail
