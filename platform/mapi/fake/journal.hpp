#pragma once
// One journal line per entry point: "<pid> <module> <what>", appended to
// $FAKEMAPI_JOURNAL in one write so processes never mix their lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fakemapi {

inline void journal(const std::string& module, const std::string& what) {
  const char* path = std::getenv("FAKEMAPI_JOURNAL");
  if (!path || !*path) return;
  std::string line = std::to_string(::getpid()) + " " + module + " " + what + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace fakemapi
