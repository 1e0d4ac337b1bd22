#pragma once
// One journal line per entry point: "<pid> <module> <what>", appended to
// $FAKEMAPI_JOURNAL in one write so processes never mix their lines.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

// A registry text's literal, in the registry stand-in's character type.
#ifdef _WIN32
#define FAKE_REG(s) L##s
#else
#define FAKE_REG(s) u##s
#endif

namespace fakemapi {

inline void journal(const std::string& module, const std::string& what) {
  const char* path = std::getenv("FAKEMAPI_JOURNAL");
  if (!path || !*path) return;
#ifdef _WIN32
  std::string line = std::to_string(::GetCurrentProcessId()) + " " + module + " " + what + "\n";
  HANDLE h = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  ::CloseHandle(h);
#else
  std::string line = std::to_string(::getpid()) + " " + module + " " + what + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#endif
}

}  // namespace fakemapi
