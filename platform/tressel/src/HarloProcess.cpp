/*
 * Wraps the process identifier, a liveness check and an immediate exit behind the same three
 * functions for Windows and for POSIX systems.
 */
#include "HarloProcess.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tressel::process {

#ifdef _WIN32
std::int64_t currentId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool isAlive(std::int64_t pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Access denied means the process exists but may not be opened, so it counts as alive.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

void endNow(int status) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    for (;;) {
    }
}
#else
std::int64_t currentId() { return static_cast<std::int64_t>(::getpid()); }

bool isAlive(std::int64_t pid) {
    // Zero and negative values address process groups in kill, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may not
    // be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void endNow(int status) {
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}
#endif

}  // namespace tressel::process
