/* The version-compatibility library: may this executable run? It refuses
 * executables whose file names are listed, one a line and compared without
 * case, in "Verdal.denylist" beside the library ("#" starts a comment). */
#ifndef VERDAL_VERDAL_H
#define VERDAL_VERDAL_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef _WIN32
#ifdef VERDAL_BUILDING
#define VERDAL_API __declspec(dllexport)
#else
#define VERDAL_API
#endif
#else
#define VERDAL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* application null and version -1 ask about the running executable. False:
 * it must not run. A list that exists but cannot be read refuses too. */
VERDAL_API bool CheckCompatibilityOfApplication(void* application, intptr_t version);

#ifdef __cplusplus
}
#endif

#endif
