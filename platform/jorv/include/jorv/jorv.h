/* The system-log library: clients, message records and log lines. Lines go
 * to the local syslog socket; tests can take them through a capture sink. */
#ifndef JORV_JORV_H
#define JORV_JORV_H

#include <stdint.h>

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
jorv_client_t jorv_open(const char* sender, const char* facility, uint32_t options);
void jorv_close(jorv_client_t client);

/* A message record whose keys travel with each line logged through it. */
jorv_msg_t jorv_new(uint32_t type);
void jorv_free(jorv_msg_t msg);
int jorv_set(jorv_msg_t msg, const char* key, const char* value);
const char* jorv_get(jorv_msg_t msg, const char* key);

/* Formats and writes one line; answers 0, or -1 for a bad argument. A null
 * client writes as an unnamed client of the "user" facility. */
int jorv_log(jorv_client_t client, jorv_msg_t msg, int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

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
 * processes. JORV_SOCKET_PATH names another syslog socket than /dev/log. */
void jorv_set_capture(jorv_sink_fn sink, void* context);

#ifdef __cplusplus
}
#endif

#endif
