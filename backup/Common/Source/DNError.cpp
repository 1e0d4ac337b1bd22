#include "DNError.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "DNLog.hpp"
#include "zo/ZoDictionary.hpp"

namespace dunmarch {

using namespace zo;

const ZoConstantString DNErrorDomain("DNErrorDomain");
const ZoConstantString kDNUnderlyingErrorsKey("kDNUnderlyingErrorsKey");
const ZoConstantString kDNErrorDateKey("kDNErrorDateKey");
const ZoConstantString kDNBuildVersionKey("BuildVersion");

std::int32_t sorrindelCodeForBackupCode(ZoInteger code) {
    switch (code) {
    case 0: return 0;
    case 22: return -39;
    case 25: return -44;
    case 104: return -41;
    case 105: return -36;
    case 106: return -40;
    case 200: return -10;
    case 201: return -2;
    case 202: return -21;
    case 203: return -43;
    case 204: return -32;
    case 205: return -42;
    case 207: return -31;
    case 208: return -35;
    case 211: return -37;
    case 212: return -38;
    default:
        DNLog(4, "No Sorrindel error code defined for error code: %d", static_cast<int>(code));
        return -1;
    }
}

static bool inDomain(const ZoError* e) { return e && e->domain() && e->domain()->isEqualToString(DNErrorDomain.utf8()); }

std::int32_t sorrindelCodeForError(const ZoError* error) {
    if (!error) return 0;
    if (!inDomain(error)) {
        DNLog(4, "Can't convert non-Dunmarch error to Sorrindel error code: %s", error->description()->UTF8String());
        return -1;
    }
    return sorrindelCodeForBackupCode(error->code());
}

bool isFailureCode(std::int32_t toolCode) { return toolCode != 0 && toolCode != -31; }

bool DNError::isUnexpectedErrorCode(ZoInteger code) { return code != 0 && code != 207; }

bool DNError::isTransientError(const ZoError* error) {
    if (!inDomain(error)) return false;
    switch (error->code()) {
    case 17: case 19: case 20: case 105: case 106: case 202: case 208: case 217: case 218: case 219:
    case 220: case 247: case 300: case 302: case 304: case 305: case 308: case 310: case 556: case 557:
        return true;
    default:
        return false;
    }
}

bool DNError::isCancelledError(const ZoError* error) {
    if (!inDomain(error)) return false;
    ZoInteger c = error->code();
    return c == 202 || (c >= 217 && c <= 224);
}

bool DNError::isCancelledQuorvatActivityDeferredError(const ZoError* error) {
    const ZoError* e = error;
    if (isError(e, DNErrorCancelled)) e = e->underlyingError();
    return isError(e, DNErrorActivityDeferred);
}

bool DNError::isError(const ZoError* error, ZoInteger code) { return inDomain(error) && error->code() == code; }

bool DNError::isError(const ZoError* error, std::initializer_list<ZoInteger> codes) {
    if (!inDomain(error)) return false;
    bool first = true;
    for (ZoInteger c : codes) {
        if (c == 0 && !first) break;
        if (error->code() == c) return true;
        first = false;
    }
    return false;
}

Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoString* description) {
    return ZoError::errorWithDescription(DNErrorDomain.get(), code, description);
}

Ref<ZoError> DNError::errorWithCodeFormat(ZoInteger code, const char* format, ...) {
    va_list a;
    va_start(a, format);
    va_list b;
    va_copy(b, a);
    int n = std::vsnprintf(nullptr, 0, format, a);
    va_end(a);
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) + 1 : 1);
    std::vsnprintf(buf.data(), buf.size(), format, b);
    va_end(b);
    return errorWithCode(code, ZoString::stringWithUTF8String(buf.data()).get());
}

Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoError* underlying, const ZoString* description) {
    auto info = ZoMutableDictionary::dictionary();
    if (description) info->setObject(const_cast<ZoString*>(description), ZoLocalizedDescriptionKey.get());
    if (underlying) info->setObject(const_cast<ZoError*>(underlying), ZoUnderlyingErrorKey.get());
    return ZoError::errorWithDomain(DNErrorDomain.get(), code, info.get());
}

Ref<ZoError> DNError::errorWithCode(ZoInteger code, const ZoString* path, const ZoString* description) {
    auto info = ZoMutableDictionary::dictionary();
    if (description) info->setObject(const_cast<ZoString*>(description), ZoLocalizedDescriptionKey.get());
    if (path) info->setObject(const_cast<ZoString*>(path), ZoFilePathErrorKey.get());
    return ZoError::errorWithDomain(DNErrorDomain.get(), code, info.get());
}

}  // namespace dunmarch
