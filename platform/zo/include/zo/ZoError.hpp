#pragma once
// Error objects: domain, code and user info.

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

extern const ZoConstantString ZoLocalizedDescriptionKey;              // "ZoLocalizedDescription"
extern const ZoConstantString ZoLocalizedFailureReasonErrorKey;       // "ZoLocalizedFailureReasonErrorKey"
extern const ZoConstantString ZoLocalizedRecoverySuggestionErrorKey;  // "ZoLocalizedRecoverySuggestionErrorKey"
extern const ZoConstantString ZoUnderlyingErrorKey;
extern const ZoConstantString ZoFilePathErrorKey;

extern const ZoConstantString ZoPOSIXErrorDomain;
extern const ZoConstantString ZoOSStatusErrorDomain;
// Errors of the base library itself (files, property lists, archives).
extern const ZoConstantString ZoBaseErrorDomain;

// Codes of ZoBaseErrorDomain.
enum : ZoInteger {
    ZoFileNoSuchFileError = 4,
    ZoFileReadUnknownError = 256,
    ZoFileReadCorruptFileError = 259,
    ZoFileWriteUnknownError = 512,
    ZoPropertyListReadCorruptError = 3840,
    ZoPropertyListReadUnknownVersionError = 3841,
    ZoPropertyListReadStreamError = 3842,
    ZoPropertyListWriteStreamError = 3851,
    ZoPropertyListWriteInvalidError = 3852,
    ZoCoderReadCorruptError = 4864,
    ZoCoderValueNotFoundError = 4865,
    ZoCoderInvalidValueError = 4866,
};

class ZoError : public ZoObject {
    ZO_DECLARE_CLASS(ZoError)
public:
    ZoError() = default;
    static Ref<ZoError> errorWithDomain(const ZoString* domain, ZoInteger code, const ZoDictionary* userInfo = nullptr);
    // An error whose localised description is the given text.
    static Ref<ZoError> errorWithDescription(const ZoString* domain, ZoInteger code, const ZoString* description);
    // An error of ZoPOSIXErrorDomain for an errno value, with the path when given.
    static Ref<ZoError> posixError(int errnoValue, const ZoString* path = nullptr);

    ZoString* domain() const { return domain_; }
    ZoInteger code() const { return code_; }
    // Never null.
    ZoDictionary* userInfo() const { return userInfo_; }

    // The user info's description, else a text made of domain and code.
    Ref<ZoString> localizedDescription() const;
    ZoString* localizedFailureReason() const;
    ZoString* localizedRecoverySuggestion() const;
    ZoError* underlyingError() const;

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override { return static_cast<ZoUInteger>(code_); }
    Ref<ZoObject> copy() const override { return self(); }

private:
    Ref<ZoString> domain_;
    ZoInteger code_ = 0;
    Ref<ZoDictionary> userInfo_;
};

// Fills an error out-parameter when the caller gave one.
inline void ZoSetError(Ref<ZoError>* out, Ref<ZoError> error) {
    if (out) *out = std::move(error);
}

}  // namespace zo
