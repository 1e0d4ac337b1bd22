/*
 * Converts byte data to and from text, mends one known flaw in XML listings, and offers small
 * helpers for dictionaries, URLs and resource descriptions. Conversions build new objects, while
 * the append and set helpers change the object passed in. Input that needs no change is handed
 * back as the same object. Malformed hexadecimal text is logged and answered with null, whereas a
 * resource description of the wrong type raises.
 */
#include "base/ZoData_QLO.hpp"

#include <cstring>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

namespace base {

using namespace zo;

Ref<ZoString> prettyPrintDescription(const ZoData* data) { return qlcHexDump(data->bytes(), data->length()); }

Ref<ZoString> asUTF8String(const ZoData* data) { return ZoString::stringWithData(data, ZoUTF8StringEncoding); }

// Inserts the space missing between SYSTEM and the quote in one particular document type line, and
// drops one zero byte at the end. If neither applies, the caller's own object is returned, not a
// copy.
Ref<ZoData> patchedXMLData(const ZoData* data) {
    Ref<ZoData> same(const_cast<ZoData*>(data));
    if (!data || data->length() == 0) return same;
    const bool zeroEnd = data->bytes()[data->length() - 1] == 0;
    static const std::string_view marker = "<!DOCTYPE folder-listing SYSTEM\"";
    const std::string_view all = data->view();
    const std::size_t at = all.find(marker);
    // Length without the trailing zero byte, so the mended copy leaves that byte out as well.
    const std::size_t used = zeroEnd ? all.size() - 1 : all.size();
    if (at != std::string_view::npos && at + marker.size() <= used) {
        // Index of the quote, which is the last of the marker's 32 characters. With the marker at
        // 0 this is 31: bytes 0 to 30 are copied, then the space, then everything from the quote
        // on.
        const std::size_t quote = at + marker.size() - 1;
        auto mended = ZoMutableData::dataWithBytes(data->bytes(), quote);
        mended->appendBytes(" ", 1);
        mended->appendBytes(data->bytes() + quote, used - quote);
        return ZoData::dataWithData(mended);
    }
    if (zeroEnd) return ZoData::dataWithBytes(data->bytes(), used);
    return same;
}

// Null is the answer for null or malformed text, while an empty text gives empty data, so callers
// can tell the two apart.
Ref<ZoMutableData> dataWithHexString(const ZoString* hex) {
    if (!hex) return nullptr;
    const char* ascii = hex->cStringUsingEncoding(ZoASCIIStringEncoding);
    // Hexadecimal texts come from devices: a malformed one is an input
    // error, logged and answered with none.
    if (!ascii) {
        QLO_LOG("problem to convert %@ to ascii string", hex);
        return nullptr;
    }
    const std::size_t n = std::strlen(ascii);
    // Each byte takes two digits, and the loop below reads ascii[i + 1], so an odd length has to
    // be refused before it.
    if (n % 2) {
        QLO_LOG("legnth of the supposed to be even %@", hex);
        return nullptr;
    }
    auto out = ZoMutableData::dataWithCapacity(n / 2);
    auto& v = out->mutableVector();
    for (std::size_t i = 0; i < n; i += 2) {
        const std::uint8_t hi = hexDigitValue(static_cast<unsigned char>(ascii[i]));
        const std::uint8_t lo = hexDigitValue(static_cast<unsigned char>(ascii[i + 1]));
        // A value above 15 marks a character that is not a hexadecimal digit. The bytes gathered
        // so far are discarded, so no partial result gets out.
        if (hi > 15 || lo > 15) {
            QLO_LOG("problem to convert %@ to ascii string", hex);
            return nullptr;
        }
        // The first digit is the high half: "2F" gives 2 * 16 + 15 = 47.
        v.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

Ref<ZoString> hexStringRepresentation(const ZoData* data) {
    // The buffer gets its full size beforehand, two characters for each byte, because
    // hexStringFromBytes writes straight into it.
    std::string out(data->length() * 2, '\0');
    hexStringFromBytes(data->bytes(), data->length(), out.data());
    return ZoStr(out);
}

void appendUnsignedChar(ZoMutableData* data, std::uint8_t byte) { data->appendBytes(&byte, 1); }

// Writes the high byte first whatever the byte order of the machine: 0x1234 is appended as 0x12,
// 0x34.
void appendUnsignedShort(ZoMutableData* data, std::uint16_t value) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)};
    data->appendBytes(b, 2);
}

// The length comes from strlen, so the terminating zero is not appended.
void appendASCIIZ(ZoMutableData* data, const char* bytes) {
    const char* str = bytes;
    QLO_ASSERT(str);
    if (str) data->appendBytes(str, std::strlen(str));
}

// Treats a stored ZoNull like a missing key, so callers need to check for null only.
ZoObject* qloObjectForKey(const ZoDictionary* d, const ZoObject* key) {
    ZoObject* v = d ? d->objectForKey(key) : nullptr;
    return v == ZoNull::null() ? nullptr : v;
}
ZoObject* qloObjectForKey(const ZoDictionary* d, std::string_view key) {
    ZoObject* v = d ? d->objectForKey(key) : nullptr;
    return v == ZoNull::null() ? nullptr : v;
}

// A null object removes the key, so an old value does not linger.
void setObjectIfNotNil(ZoMutableDictionary* d, ZoObject* object, ZoObject* key) {
    if (object) d->setObject(object, key);
    else d->removeObjectForKey(key);
}
void setBool(ZoMutableDictionary* d, bool value, ZoObject* key) { d->setObject(ZoNumber::numberWithBool(value), key); }
void setInt(ZoMutableDictionary* d, std::int32_t value, ZoObject* key) {
    d->setObject(ZoNumber::numberWithInt(value), key);
}

// Adds a user to a URL that has none. A URL that already names a user, or an empty user, gives the
// same URL back. The new one is put together from scheme, user, host and path alone.
Ref<ZoURL> URLWithURL(ZoURL* url, const ZoString* user) {
    Ref<ZoURL> same(url);
    if (!url || (url->user() && url->user()->length()) || !user || user->length() == 0) return same;
    // Only unreserved characters stay as they are in the user part.
    Ref<ZoString> escaped = user->stringByAddingPercentEscapes(
        ZoUTF8StringEncoding, nullptr, ZoStr("!$&'()*+,;=:@/?#[]%"));
    Ref<ZoString> host = url->host();
    // A colon in the host means an IPv6 address, which needs brackets so that its colons are not
    // read as the start of a port: ::1 becomes [::1].
    if (host && host->rangeOfString(":", ZoLiteralSearch).location != ZoNotFound) host = ZoString::stringWithFormat("[%@]", host);
    Ref<ZoString> path = url->path();
    Ref<ZoString> escapedPath =
        path ? path->stringByAddingPercentEscapes(ZoUTF8StringEncoding, ZoStr("/!$&'()*+,;=:@"), nullptr) : nullptr;
    return ZoURL::URLWithString(ZoString::stringWithFormat("%@://%@@%@%@", url->scheme(), escaped, host,
                                                           escapedPath ? escapedPath.get() : ZoString::empty()));
}

// Orders by the absolute text, so two spellings of the same address count as different.
ZoComparisonResult compare(const ZoURL* url, const ZoURL* other) {
    return url->absoluteString()->compare(other->absoluteString());
}

Ref<ZoURL> qlo_truncationToMaxLength(ZoURL* url, std::int32_t maximum, const ZoArray*) {
    Ref<ZoString> text = url ? url->absoluteString() : nullptr;
    if (!text) return nullptr;
    // The maximum is compared as unsigned, so a negative one becomes very large and the URL comes
    // back uncut.
    if (text->length() <= static_cast<std::uint32_t>(maximum)) return Ref<ZoURL>(url);
    return ZoURL::URLWithString(text->substringToIndex(static_cast<std::uint32_t>(maximum)));
}

// Accepts either a plain string, which is the name itself, or a dictionary with the name under
// "Name". The dictionary as a whole is then handed out as the attributes; for a plain string they
// are set to null.
Ref<ZoString> resourceNameAttributes(ZoObject* description, Ref<ZoDictionary>* attributes) {
    Ref<ZoString> name;
    Ref<ZoDictionary> attrs;
    if (auto* t = cast<ZoString>(description)) {
        name = t;
    } else if (auto* d = cast<ZoDictionary>(description)) {
        name = cast<ZoString>(d->objectForKey("Name"));
        attrs = d;
    } else {
        const std::string cls = description ? description->className() : "nil";
        QLO_LOG("cannot extract name from the object type: %s", cls.c_str());
        ZoException::raise(ZoInvalidArgumentException, "cannot extract name from the object type: %s", cls.c_str());
    }
    ZoString* ret = name;
    QLO_ASSERT(ret);
    if (attributes) *attributes = attrs;
    return name;
}

}  // namespace base
