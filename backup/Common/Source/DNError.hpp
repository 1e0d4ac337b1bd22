#pragma once
// The backup engine's error domain and the tool error codes its actions
// answer (0 is success).
#include <cstdint>
#include <initializer_list>

#include "zo/ZoError.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

extern const zo::ZoConstantString DNErrorDomain;               // "DNErrorDomain"
extern const zo::ZoConstantString kDNUnderlyingErrorsKey;      // "kDNUnderlyingErrorsKey"
extern const zo::ZoConstantString kDNErrorDateKey;             // "kDNErrorDateKey"
extern const zo::ZoConstantString kDNBuildVersionKey;          // "BuildVersion"

// Codes of DNErrorDomain the tool raises or treats specially.
enum : zo::ZoInteger {
    DNErrorProtocol = 1,
    DNErrorDisconnected = 200,
    DNErrorConnectFailed = 201,
    DNErrorCancelled = 202,
    DNErrorWrongPassword = 207,
    DNErrorDeviceLocked = 208,
    DNErrorActivityDeferred = 223,
};

// Domain code to tool code; a code without a row is -1.
std::int32_t sorrindelCodeForBackupCode(zo::ZoInteger code);
// No error: 0; another domain: -1; else by the table.
std::int32_t sorrindelCodeForError(const zo::ZoError* error);
// False for 0 and -31 (the wrong-password answer), true otherwise.
bool isFailureCode(std::int32_t toolCode);

class DNError {
public:
    DNError() = delete;

    static bool isUnexpectedErrorCode(zo::ZoInteger code);
    static bool isTransientError(const zo::ZoError* error);
    static bool isCancelledError(const zo::ZoError* error);
    static bool isCancelledQuorvatActivityDeferredError(const zo::ZoError* error);
    static bool isError(const zo::ZoError* error, zo::ZoInteger code);
    // The list ends at its first 0.
    static bool isError(const zo::ZoError* error, std::initializer_list<zo::ZoInteger> codes);

    static zo::Ref<zo::ZoError> errorWithCode(zo::ZoInteger code, const zo::ZoString* description);
    // printf-style; "%@" is not supported, callers format objects themselves.
    static zo::Ref<zo::ZoError> errorWithCodeFormat(zo::ZoInteger code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static zo::Ref<zo::ZoError> errorWithCode(zo::ZoInteger code, const zo::ZoError* underlying,
                                              const zo::ZoString* description);
    static zo::Ref<zo::ZoError> errorWithCode(zo::ZoInteger code, const zo::ZoString* path,
                                              const zo::ZoString* description);
};

}  // namespace dunmarch

namespace dunmarch {

extern const zo::ZoConstantString DNURLErrorKey;  // "ZoURLErrorKey", a URL object

// Texts and the dictionary form of errors.
struct DNErrorText {
    // "DNErrorDomain(202)", with underlying errors appended.
    static zo::Ref<zo::ZoString> loggableDescriptionForError(const zo::ZoError* error);
    static zo::Ref<zo::ZoString> descriptionForError(const zo::ZoError* error, bool paths = true);
    // Arrays as [..], strings quoted, data as hex, dictionaries and sets as {..}.
    static zo::Ref<zo::ZoString> describeObject(const zo::ZoObject* object);

    static zo::Ref<zo::ZoDictionary> dictionaryRepresentationForError(const zo::ZoError* error, bool multi = false);
    static zo::Ref<zo::ZoError> errorWithDictionaryRepresentation(const zo::ZoDictionary* d, bool multi = false);
};

}  // namespace dunmarch
