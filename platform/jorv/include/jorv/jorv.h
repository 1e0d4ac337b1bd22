/* The system-log library: clients, message records and log lines. Lines go
 * to the local syslog socket; tests can take them through a capture sink. */
#ifndef JORV_JORV_H
#define JORV_JORV_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(JORV_BUILDING_DLL)
#define JORV_API __declspec(dllexport)
#else
#define JORV_API
#endif
#elif defined(JORV_BUILDING_DLL)
#define JORV_API __attribute__((visibility("default")))
#else
#define JORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, most severe first. */
#define JORV_LEVEL_EMERG 0
#define JORV_LEVEL_ALERT 1
#define JORV_LEVEL_CRIT 2
#define JORV_LEVEL_ERR 3
#define JORV_LEVEL_WARNING 4
#define JORV_LEVEL_NOTICE 5
#define JORV_LEVEL_INFO 6
#define JORV_LEVEL_DEBUG 7

/* Client options. */
#define JORV_OPT_STDERR 0x00000001u /* also write each line to standard error */
#define JORV_OPT_NO_DELAY 0x00000002u

#define JORV_TYPE_MSG 0

typedef struct jorv_client_s* jorv_client_t;
typedef struct jorv_msg_s* jorv_msg_t;

/* A client; sender null means the program's name, facility null "user". */
JORV_API jorv_client_t jorv_open(const char* sender, const char* facility, uint32_t options);
JORV_API void jorv_close(jorv_client_t client);

/* A message record whose keys travel with each line logged through it. */
JORV_API jorv_msg_t jorv_new(uint32_t type);
JORV_API void jorv_free(jorv_msg_t msg);
JORV_API int jorv_set(jorv_msg_t msg, const char* key, const char* value);
JORV_API const char* jorv_get(jorv_msg_t msg, const char* key);

/* Formats and writes one line (one final line feed is dropped, as syslog
 * does); answers 0, or -1 for a bad argument. A null client writes as an
 * unnamed client of the "user" facility. */
JORV_API int jorv_log(jorv_client_t client, jorv_msg_t msg, int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* Writes one finished message (no formatting) with only async-signal-safe
 * calls: no allocation, no lock, and no capture sink; for crash handlers.
 * A client whose socket is not open yet writes only the capture file. */
JORV_API int jorv_log_async_safe(jorv_client_t client, int level, const char* message);

/* One line as the capture sink sees it. */
typedef struct jorv_record {
    const char* sender;
    const char* facility;
    int level;
    const char* message;
    uint32_t pid;
} jorv_record;

typedef void (*jorv_sink_fn)(const jorv_record* record, void* context);

/* While a sink is set, lines go to it instead of the syslog socket (the
 * previous sink is replaced; null restores the socket). The environment
 * variable JORV_CAPTURE_FILE, when set, names a file that every line is
 * appended to as "level|facility|sender|message", for tests of other
 * processes. JORV_SOCKET_PATH names another syslog socket than /dev/log. On
 * Windows lines go to the capture file when it is set, else to the debugger
 * output. */
JORV_API void jorv_set_capture(jorv_sink_fn sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
