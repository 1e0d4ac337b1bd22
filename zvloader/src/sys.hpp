#pragma once
// The operating-system calls the loader makes, one backend per system
// (sys_posix.cpp, sys_win32.cpp). Error numbers are the system's own: Win32
// error codes on Windows, errno values elsewhere.
#include <cstdint>

#include "support.hpp"

namespace zvloader::sys {

// Separator of folders in a path, the body library's suffix and the support
// libraries' file extension.
extern const WChar kPathSeparator;
extern const WChar* const kBodySuffix;        // "_main.dll" / "_main.so"
extern const WChar* const kLibraryExtension;  // ".dll" / ".so"
// The error for an own path that filled its 260-character buffer.
extern const unsigned long kPathTooLong;

// The loader's own executable path, at most 259 characters. Raises
// (ThrowWin32Error) when it cannot be read or would not fit.
WString OwnModulePath();

// Environment variables; false when absent.
bool GetEnv(const WChar* name, WString& value);
// The same without allocating or locking, for the crash path: true when the
// variable exists and its value fits (with a terminator) in capacity units.
bool GetEnvSafe(const char* name, char* value, std::size_t capacity);

struct Attributes {
    unsigned long error = 0;  // 0 when read
    bool missing = false;     // the error says the object or a folder on its way does not exist
    bool folder = false;
};
Attributes FileAttributes(const WString& path);

// Sets the DLL search directory; false on failure (the error in LastError()).
bool SetDllSearchDirectory(const WString& directory);
unsigned long LastError();
void ClearLastError();

// Loads a library by its full path and never unloads it; null on failure.
void* LoadLibraryAt(const WString& path, unsigned long& error);
void* FindExport(void* library, const char* name, unsigned long& error);

// The debugger output (standard error on systems without one). Safe in the
// crash path.
void DebugOutput(const char* text);
void DebugBreakNow();

unsigned long CurrentThreadId();
unsigned long CurrentProcessId();

// Registers handler with the run-time library's on-exit list; false with the
// run-time library's error number.
bool RegisterOnExit(int (*handler)(), int& error);

// Process-list snapshots (SnapshotHandle's backend).
extern const std::intptr_t kInvalidSnapshot;
std::intptr_t CreateSnapshot(std::uint32_t flags, std::uint32_t processId);
void CloseSnapshot(std::intptr_t snapshot);
// Raises Exception("Win32 error %u attempting to find parent process").
unsigned long ParentProcessId(std::intptr_t snapshot, unsigned long processId);
// Empty when the process is not in the snapshot.
WString ProcessExeName(std::intptr_t snapshot, unsigned long processId);

// False when there is none.
bool CommandLine(WString& line);
// The environment block: entries "name=value", each zero-terminated, and an
// empty one at the end. Null when there is none.
const WChar* GetEnvironmentBlock();
bool FreeEnvironmentBlock(const WChar* block);

// UTF-16 to UTF-8 through the system's converter: the bytes needed for count
// units (0 on failure), then the conversion (answers the bytes written).
int Utf8Bytes(const WChar* text, int count);
int ToUtf8(const WChar* text, int count, char* out, int outSize);

// Installs the process's crash handling (LoaderExceptionFilter).
void InstallExceptionFilter();

}  // namespace zvloader::sys
