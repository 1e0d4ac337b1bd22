#pragma once
// What the conduit adds to exceptions: stack listings, friendly exceptions
// (every exception keeps the stack where it was made) and conversion to
// errors.

#include "zo/ZoError.hpp"
#include "zo/ZoException.hpp"

namespace base {

extern const zo::ZoConstantString QLOFriendlyExceptionStackTraceKey;  // "QLOFriendlyException Stack Trace"
extern const zo::ZoConstantString QLOFriendlyExceptionGateKey;        // "QLOFriendlyException gate"

// Stack of the calling thread, one "    0x..." line per frame, innermost first.
zo::Ref<zo::ZoString> qloSymbolsForCurrentThreadStack();
zo::ZoMutableString* _qloAppendqloSymbolsForCurrentThreadStackToString(zo::ZoMutableString* text);
// The frames as texts; null when no stack can be walked.
zo::Ref<zo::ZoArray> _qloFriendlyqloSymbolsForCurrentThreadStack();

// Installs or removes the friendly creation, reason and raise for every
// exception of the process. Call only while no other thread makes exceptions.
void useQLOFriendlyExceptions(bool wanted);
bool qloFriendlyExceptionsInstalled();

zo::ZoString* _qloFriendlyStackTrace(const zo::ZoException* exception);
void _qloFriendlyGenerateStackTrace(zo::ZoException* exception);

// A plain error with the exception's user info and its reason as description.
zo::Ref<zo::ZoError> qloErrorWithCode(const zo::ZoException* exception, std::int32_t code, const zo::ZoString* domain);
// The exception as an error of the sync domain: 1005 for a cancelled
// session, 1000 otherwise.
zo::Ref<zo::ZoError> qlo_syncError(const zo::ZoException* exception);

}  // namespace base
