#pragma once
// UTF-8 twins of the system's wide file calls. Every text given here is
// UTF-8; the wrapper converts it, calls the system and returns the system's
// answer unchanged. Copies into a caller's buffer never pass its length
// (260 bytes for the folder-path members), the zero included. On Linux the
// system takes UTF-8 itself: the run-time members are the plain calls.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

extern "C" {

#ifdef _WIN32
// A new zero-terminated text on the malloc heap (free it); none for none
// and when the text cannot be converted (reported on the debugger output).
wchar_t* utf16FromUtf8(const char* text);
char* utf8FromUtf16(const wchar_t* text);

BOOL utf8_CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security);
BOOL utf8_RemoveDirectory(const char* path);
BOOL utf8_DeleteFile(const char* path);
DWORD utf8_GetFullPathName(const char* path, DWORD bufferLength, char* buffer, char** filePart);
DWORD utf8_GetModuleFileName(HMODULE module, char* buffer, DWORD size);
BOOL utf8_CreateProcess(const char* applicationName, char* commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                        LPSECURITY_ATTRIBUTES threadSecurity, BOOL inheritHandles, DWORD creationFlags,
                        LPVOID environment, const char* currentDirectory, LPSTARTUPINFOA startupInfo,
                        LPPROCESS_INFORMATION processInformation);
DWORD utf8_GetTempPath(DWORD bufferLength, char* buffer);
HANDLE utf8_CreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE templateFile);
HANDLE utf8_FindFirstFile(const char* pattern, LPWIN32_FIND_DATAA findData);
BOOL utf8_FindNextFile(HANDLE handle, LPWIN32_FIND_DATAA findData);
DWORD utf8_GetCurrentDirectory(DWORD bufferLength, char* buffer);
HMODULE utf8_LoadLibrary(const char* path);
HANDLE utf8_CreateFileMapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD sizeHigh,
                              DWORD sizeLow, const char* name);
HANDLE utf8_OpenFileMapping(DWORD access, BOOL inherit, const char* name);
BOOL utf8_MoveFileEx(const char* from, const char* to, DWORD flags);
BOOL utf8_CopyFile(const char* from, const char* to, BOOL failIfExists);
HRESULT utf8_SHGetFolderPathAndSubDir(HWND window, int folder, HANDLE token, DWORD flags, const char* subFolder,
                                      char* path);
HRESULT utf8_SHGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags, char* path);
BOOL utf8_GetFileAttributesEx(const char* path, GET_FILEEX_INFO_LEVELS level, LPVOID information);
DWORD utf8_GetFileAttributes(const char* path);
BOOL utf8_GetUserName(char* buffer, LPDWORD size);
BOOL utf8_SetFileAttributes(const char* path, DWORD attributes);
typedef struct _stat64i32 utf8_stat_t;
#else
typedef struct stat utf8_stat_t;
#endif

int utf8_chmod(const char* path, int mode);
int utf8_stat(const char* path, utf8_stat_t* status);
int utf8_open(const char* path, int flags, int mode);
FILE* utf8_fopen(const char* path, const char* mode);
// Fills the template's trailing "XXXXXX" and creates that file exclusively
// (read-write, 0600), taking another name while the one made exists; the
// descriptor, or -1 when no name can be made.
int utf8_mkstemp(char* templateText);
int utf8_mkdir(const char* path);
int utf8_rename(const char* from, const char* to);
int utf8_access(const char* path, int mode);
int utf8_unlink(const char* path);

}  // extern "C"
