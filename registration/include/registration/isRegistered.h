/* The three functions every client registration plug-in exports by name.
 * Identifiers and data-class names are zero-terminated UTF-8 texts; a null
 * one is never recognised. */
#ifndef REGISTRATION_ISREGISTERED_H
#define REGISTRATION_ISREGISTERED_H

#if defined(_WIN32)
#define REGISTRATION_EXPORT __declspec(dllexport)
#else
#define REGISTRATION_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0: not this plug-in's client, or not one of its data classes; 1: its client
 * serves the class, but its application is not the system's default for it;
 * 2: its application is the default. */
REGISTRATION_EXPORT int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                                          const char* dataClassName);

/* Non-zero when the client keeps containers (groups, calendars, folders) for
 * the data class. */
REGISTRATION_EXPORT int clientWithIdentifierHasContainersForDataClassWithName(const char* clientIdentifier,
                                                                              const char* dataClassName);

/* The data classes the client serves, ended by a null pointer; null when the
 * identifier is not this plug-in's client or its application is not
 * installed. The list and its texts are constants that live as long as the
 * library: callers never free them, and every call answers the same list. */
REGISTRATION_EXPORT const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier);

#ifdef __cplusplus
}
#endif

#endif
