/* The crash-dump library: whether dumps are wanted, a dump of the crashing
 * process and a copy of the system-log capture beside it. The dump folder is
 * $RARAREDARIR_DUMP_DIR, else a per-user folder; dumps are on when
 * $RARAREDARIR_MINIDUMPS is "yes", "true" or "1". */
#ifndef RARAREDARIR_RARAREDARIR_H
#define RARAREDARIR_RARAREDARIR_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
typedef EXCEPTION_POINTERS RARExceptionPointers;
#ifdef RARAREDARIR_BUILDING
#define RARAREDARIR_API __declspec(dllexport)
#else
#define RARAREDARIR_API
#endif
#else
#include <signal.h>
/* What a crash signal's handler was given. */
typedef struct RARExceptionPointers {
    int signal;
    const siginfo_t* info;
    void* context; /* the ucontext_t */
} RARExceptionPointers;
#define RARAREDARIR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

RARAREDARIR_API bool MiniDumpEnabled(void);
/* Writes the dump into the dump folder: a minidump on Windows; elsewhere a
 * small record of the signal, the thread and the memory map, written with
 * async-signal-safe calls only. */
RARAREDARIR_API void CreateMiniDump(RARExceptionPointers* pointers);
/* Copies the system-log capture file ($JORV_CAPTURE_FILE) into the dump
 * folder; async-signal-safe outside Windows. */
RARAREDARIR_API void CopyJorvLogs(void);

#ifdef __cplusplus
}
#endif

#endif
