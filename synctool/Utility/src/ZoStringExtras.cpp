/*
 * Converts one host name inside a longer text between Unicode and ASCII with ICU and answers null
 * when there is nothing to change. The yes-or-no questions and the conversions share one mapping
 * function and differ only in its two flags, so a question and the conversion that follows it
 * agree. No state is kept between calls.
 */
#include "synctool/ZoStringExtras.hpp"

#include <unicode/uidna.h>

namespace synctool {

using zo::ZoCharacterSet;
using zo::ZoStr;

namespace {

// Counts UTF-16 units and bounds both the input and the result buffer on the stack.
constexpr zo::ZoUInteger kHostNameBufferLength = 2048;

// A host that percent-decoding gave one of these is no longer one host: the
// conversion would move the authority (an "@" makes what follows the host).
bool decodedHostIsUsable(const ZoString* host) {
    for (char16_t c : host->u16()) {
        if (c < 0x20 || c == 0x7F || c == ' ') return false;
        for (char16_t bad : std::u16string_view(u"@:/?#[]\\%"))
            if (c == bad) return false;
    }
    return true;
}

}  // namespace

bool _webkit_hasCaseInsensitivePrefix(const ZoString* self, const ZoString* prefix) {
    if (!self || !prefix) return false;
    // An anchored search can match only at the start, so a location that was found means the
    // prefix is there.
    return self->rangeOfString(prefix, zo::ZoCaseInsensitiveSearch | zo::ZoAnchoredSearch).location != zo::ZoNotFound;
}

Ref<ZoString> _webkit_stringByTrimmingWhitespace(const ZoString* self) {
    if (!self) return nullptr;
    return self->stringByTrimmingCharactersInSet(ZoCharacterSet::whitespaceAndNewlineCharacterSet());
}

Ref<ZoString> _web_mapHostNameWithRange(const ZoString* self, ZoRange range, bool encode, bool makeString) {
    if (!self || range.length > kHostNameBufferLength || self->length() == 0) return nullptr;
    if (range.end() > self->length()) return nullptr;
    Ref<ZoString> host = self->substringWithRange(range);
    if (encode && host->rangeOfString(std::string_view("%"), zo::ZoLiteralSearch).location != zo::ZoNotFound) {
        if (auto decoded = host->stringByReplacingPercentEscapesUsingEncoding(zo::ZoUTF8StringEncoding)) {
            if (!decodedHostIsUsable(decoded)) return nullptr;
            host = decoded;
        }
    }
    const std::u16string& source = host->u16();
    if (source.size() > kHostNameBufferLength) return nullptr;
    UChar destination[kHostNameBufferLength];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length;
    // The IDNA2003 calls, with unassigned code points allowed (option 1).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (encode)
        length = uidna_IDNToASCII(reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                  destination, kHostNameBufferLength, UIDNA_ALLOW_UNASSIGNED, nullptr, &status);
    else
        length = uidna_IDNToUnicode(reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                    destination, kHostNameBufferLength, UIDNA_ALLOW_UNASSIGNED, nullptr, &status);
#pragma GCC diagnostic pop
    // Covers names ICU rejects as well as results too long for the buffer; the buffer is not to be
    // read then.
    if (U_FAILURE(status)) return nullptr;
    // The length is given because a result of exactly 2048 units leaves no room for a closing
    // zero, which ICU reports as a warning and not as a failure.
    std::u16string result(reinterpret_cast<const char16_t*>(destination), static_cast<std::size_t>(length));
    // "example.com" encodes to itself and counts as no change, while "bücher.de" becomes
    // "xn--bcher-kva.de".
    if (result == source) return nullptr;
    // The receiver only stands for yes here and is not a converted name, so this answer may only
    // be compared with null.
    if (!makeString) return Ref<ZoString>(const_cast<ZoString*>(self));
    return ZoString::stringWithU16(std::move(result));
}

bool _web_hostNameNeedsEncodingWithRange(const ZoString* self, ZoRange range) {
    return _web_mapHostNameWithRange(self, range, true, false) != nullptr;
}

bool _web_hostNameNeedsDecodingWithRange(const ZoString* self, ZoRange range) {
    return _web_mapHostNameWithRange(self, range, false, false) != nullptr;
}

Ref<ZoString> _web_encodeHostNameWithRange(const ZoString* self, ZoRange range) {
    return _web_mapHostNameWithRange(self, range, true, true);
}

Ref<ZoString> _web_decodeHostNameWithRange(const ZoString* self, ZoRange range) {
    return _web_mapHostNameWithRange(self, range, false, true);
}

}  // namespace synctool
