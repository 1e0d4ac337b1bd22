// The few system calls the runtime makes, behind one interface: a POSIX
// backend (sys_posix.cpp) and a Win32 one (sys_win32.cpp). Paths and texts
// are UTF-8; failures are errno values (ENOENT, EACCES...), the Win32
// backend mapping the system's codes onto them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace zo::sys {

int readFile(const std::string& path, std::vector<std::uint8_t>& out);
// atomically: written beside the target and renamed over it, so readers see
// the old file or the new one.
int writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, bool atomically);
int renameFile(const std::string& from, const std::string& to);
int removeFile(const std::string& path);  // ENOENT when there is none
int makeFolder(const std::string& path);  // EEXIST when there is one
bool isFolder(const std::string& path);
bool isRegularFile(const std::string& path);
// The folder separators the system accepts ('/' and, on Windows, '\\').
bool isSeparator(char c);

// An exclusive lock on a file, across processes, held until destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  int lock(const std::string& path);  // creates the file; waits for the lock

 private:
  std::intptr_t handle_ = -1;
};

// The per-user folder for settings, '/' between names; empty when unknown.
// POSIX: $XDG_CONFIG_HOME, else ~/.config; Windows: the roaming
// application-data folder.
std::string applicationDataFolder();

// Where the zone files are when TZDIR names none: POSIX the system's
// /usr/share/zoneinfo; Windows the "zoneinfo" folder shipped beside the
// runtime's own module.
std::string defaultZoneFolder();
// The computer's zone as an IANA name when the system says it by another
// name (Windows: its zone name mapped through ICU's table); empty elsewhere,
// where the zone files tell.
std::string systemZoneName();

std::string errorText(int errnoValue);
bool localTime(std::time_t when, std::tm& out);

int processId();
std::string executablePath();  // empty when unknown
std::string hostName();         // empty when unknown
std::vector<std::string> arguments();
std::vector<std::pair<std::string, std::string>> environment();
void randomBytes(void* buffer, std::size_t length);  // aborts without randomness

// The run loop's wake-up channel and its wait on descriptors. Readiness
// uses poll's values on every system.
constexpr short kPollIn = 0x1, kPollOut = 0x4, kPollErr = 0x8, kPollHup = 0x10, kPollInvalid = 0x20;
struct PollFd {
  int fd;
  short events;
  short revents;
};
class LoopWaiter {
 public:
  LoopWaiter();  // throws std::runtime_error when the system gives no channel
  LoopWaiter(const LoopWaiter&) = delete;
  LoopWaiter& operator=(const LoopWaiter&) = delete;
  ~LoopWaiter();
  // From any thread, never blocking; a wake-up not yet waited for is kept.
  void wake();
  // Sleeps until woken, a descriptor is ready (level-triggered) or the time
  // is up; takes the wake-up. The number of ready descriptors, or -1 when the
  // wait failed (EINTR: call again).
  int wait(std::vector<PollFd>& fds, std::int64_t timeoutNanoseconds, int& error);

 private:
  std::intptr_t wake_ = -1;
  std::intptr_t sockets_ = -1;
};

// Major and minor version and service pack (POSIX: the kernel's release
// numbers, no service pack).
void systemVersion(int& major, int& minor, int& servicePackMajor, int& servicePackMinor);

// A pointer per thread whose cleanup runs when a thread ends, while the
// value is still readable (Windows: fiber-local storage). POSIX code uses
// thread_local instead.
using ThreadEnd = void (*)(void*);
std::intptr_t newThreadValue(ThreadEnd cleanup);
void* threadValue(std::intptr_t key);
void setThreadValue(std::intptr_t key, void* value);

bool onProcessMainThread();
void nameThread(const std::string& name);

}  // namespace zo::sys
