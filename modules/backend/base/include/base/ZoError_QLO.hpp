#pragma once
// The conduit's conventions on errors: a registry of factories by domain,
// one constructor filling up to five localised texts, flags telling real
// texts from generic defaults, and the chain to an original error.

#include "zo/ZoArray.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoError.hpp"

namespace base {

class QLOErrorFactory;

extern const zo::ZoConstantString QLOHasHumanReadableErrorDescriptionKey;
extern const zo::ZoConstantString QLOShortFailureDescription;
extern const zo::ZoConstantString QLOHasHumanReadableShortFailureDescriptionKey;
extern const zo::ZoConstantString QLOHasHumanReadableFailureDescriptionKey;
extern const zo::ZoConstantString QLOTechnicalErrorDescription;
extern const zo::ZoConstantString QLOOriginalError;
extern const zo::ZoConstantString QLOOriginalServiceName;
extern const zo::ZoConstantString AYErrorDomain;  // "AYErrorDomain"

// Class-wide state (class methods of the ZoError category).
void _bootstrapQLOCannonicalBundle();
zo::ZoBundle* canonicalBundle();
// The text for an English key in the "Errors" table of the library's bundle.
zo::Ref<zo::ZoString> qloLocalizedErrorText(const char* english);

zo::ZoMutableDictionary* factories();
zo::Ref<zo::ZoArray> allFactories();
void registerErrorFactory(QLOErrorFactory* factory, const zo::ZoString* domain);
QLOErrorFactory* factoryForDomain(const zo::ZoString* domain);
void initWellKnownErrorFactories();

// The constructor every factory uses. Each present text has "%@" replaced by
// the additional info's description (nothing when there is none); no text
// is ever used as a format.
zo::Ref<zo::ZoError> errorWithDomain(const zo::ZoString* domain, zo::ZoInteger code, const zo::ZoDictionary* userInfo,
                                     zo::ZoObject* additionalInfo, const zo::ZoString* errorDescription,
                                     const zo::ZoString* shortFailureDescription,
                                     const zo::ZoString* failureDescription, const zo::ZoString* recoverySuggestion,
                                     const zo::ZoString* technicalDescription, zo::ZoError* originalError);

zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code, zo::ZoObject* additionalInfo,
                                        zo::ZoError* originalError, const zo::ZoDictionary* extraUserInfo);
inline zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code,
                                               zo::ZoObject* additionalInfo, zo::ZoError* originalError) {
    return qloErrorWithDomain(domain, code, additionalInfo, originalError, nullptr);
}
inline zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code,
                                               zo::ZoObject* additionalInfo) {
    return qloErrorWithDomain(domain, code, additionalInfo, nullptr, nullptr);
}

zo::Ref<zo::ZoError> abortErrorWithOriginalError(zo::ZoError* original);

// Instance methods, the error first.
zo::ZoString* errorDescription(const zo::ZoError* error);
zo::ZoString* shortFailureDescription(const zo::ZoError* error);
zo::ZoString* failureDescription(const zo::ZoError* error);
zo::ZoString* recoverySuggestion(const zo::ZoError* error);
zo::ZoString* technicalDescription(const zo::ZoError* error);
zo::ZoError* originalError(const zo::ZoError* error);
zo::ZoString* originalServiceName(const zo::ZoError* error);
bool hasHumanReadableErrorDescription(const zo::ZoError* error);
bool hasHumanReadableShortFailureDescription(const zo::ZoError* error);
bool hasHumanReadableFailureDescription(const zo::ZoError* error);
zo::ZoString* deepHumanUnderstandableErrorDescription(const zo::ZoError* error);
zo::ZoString* deepHumanUnderstandableShortFailureDescription(const zo::ZoError* error);
zo::Ref<zo::ZoString> deepHumanUnderstandableFailureDescription(const zo::ZoError* error);
zo::Ref<zo::ZoError> errorWithOriginalServiceName(zo::ZoError* error, const zo::ZoString* name);
bool isAbortError(const zo::ZoError* error);
// Errors cross an object connection as copies.
inline zo::ZoError* replacementObjectForPortCoder(zo::ZoError* error) { return error; }

// "%@" in `text` replaced by `value` (literal search, every occurrence).
zo::Ref<zo::ZoString> qloSubstituteObjectPlaceholder(const zo::ZoString* text, const zo::ZoString* value);

}  // namespace base
