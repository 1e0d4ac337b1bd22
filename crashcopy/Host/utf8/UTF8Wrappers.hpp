#pragma once
// UTF-8 twins of the system's wide file calls. Every text given here is
// UTF-8; the wrapper converts it, calls the system and returns the system's
// answer unchanged. On Linux the system takes UTF-8 itself: the run-time
// members are the plain calls.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>


extern "C" {

typedef struct stat utf8_stat_t;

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
