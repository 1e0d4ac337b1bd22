// Test programs built for Windows: setenv and unsetenv as the tests use them
// on POSIX, over the C run time's environment (which getenv reads and child
// processes inherit), and popen, pclose and system running their command
// lines on the host (tests/support/comando_host.hpp). Included into every
// test source of the Windows build.
#pragma once
#ifdef _WIN32
#include <stdio.h>
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  // The run time cannot hold an empty value: "" removes the variable.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

extern "C" FILE* quiral_host_popen(const char* command, const char* mode);
extern "C" int quiral_host_pclose(FILE* f);
extern "C" int quiral_host_system(const char* command);
#undef popen
#undef pclose
#define popen quiral_host_popen
#define pclose quiral_host_pclose
#endif
