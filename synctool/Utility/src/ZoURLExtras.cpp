/*
 * Turns a text typed by a person into a URL: it trims blanks, converts host names to ASCII,
 * escapes the bytes a URL cannot hold and parses the result against an optional base. A walker
 * finds the host names and hands their ranges to a callback, which collects those that need
 * converting. Host names have to be converted before the escaping, since an escaped text is plain
 * ASCII and the conversion passes such a text by. The remaining functions cut or resolve existing
 * URLs by way of their bytes.
 */
#include "synctool/ZoURLExtras.hpp"

#include <algorithm>

#include "synctool/ZoStringExtras.hpp"

namespace synctool {

using zo::ZoCharacterSet;
using zo::ZoMutableString;
using zo::ZoNotFound;
using zo::ZoStr;
using zo::ZoUInteger;

namespace {

// Each set is made once and kept for the process.
const ZoCharacterSet* mailHostOrQuoteStart() {
    static Ref<ZoCharacterSet> set = ZoCharacterSet::characterSetWithCharactersInString(ZoStr("\"@?"));
    return set;
}
const ZoCharacterSet* mailHostEnd() {
    static Ref<ZoCharacterSet> set = ZoCharacterSet::characterSetWithCharactersInString(ZoStr(">,?"));
    return set;
}
const ZoCharacterSet* quotedStringSpecials() {
    static Ref<ZoCharacterSet> set = ZoCharacterSet::characterSetWithCharactersInString(ZoStr("\"\\"));
    return set;
}
const ZoCharacterSet* notSchemeCharacters() {
    static Ref<ZoCharacterSet> set =
        ZoCharacterSet::characterSetWithCharactersInString(
            ZoStr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-."))
            ->invertedSet();
    return set;
}
const ZoCharacterSet* hostTerminators() {
    static Ref<ZoCharacterSet> set = ZoCharacterSet::characterSetWithCharactersInString(ZoStr(":/?#"));
    return set;
}

// The location may equal the length, which gives an empty range, but must not pass it: the
// subtraction is unsigned and would wrap to a huge length.
ZoRange from(const ZoString* text, ZoUInteger location) { return {location, text->length() - location}; }

// A HostNameFunction is a plain function pointer and has no parameter for the direction, so each
// direction has its own wrapper.
void collectForEncoding(const ZoString* text, ZoRange range, void* context) {
    collectHostNameRangeIfMapped(text, range, context, true);
}
void collectForDecoding(const ZoString* text, ZoRange range, void* context) {
    collectHostNameRangeIfMapped(text, range, context, false);
}

// The URL's bytes, as the base library hands them out.
std::string bytesOf(const ZoURL* url) { return url->relativeString()->utf8(); }

Ref<ZoURL> urlFromBytes(const std::string& bytes, const ZoURL* base) {
    auto data = ZoData::dataWithBytes(bytes.data(), bytes.size());
    return ZoURL::URLWithDataRepresentation(data, base);
}

}  // namespace

char16_t hexDigitCharacter(int value) {
    // Only the low four bits count: 0xC3 gives '3', and the caller shifts the high half down to
    // get 'C'.
    value &= 0xF;
    return static_cast<char16_t>(value < 10 ? '0' + value : 'A' + value - 10);
}

void collectHostNameRangeIfMapped(const ZoString* text, ZoRange range, void* context, bool encode) {
    bool mapped = encode ? _web_hostNameNeedsEncodingWithRange(text, range)
                         : _web_hostNameNeedsDecodingWithRange(text, range);
    // The context is cast unchecked, so a caller has to pass the address of a
    // std::vector<ZoRange>.
    if (mapped) static_cast<std::vector<ZoRange>*>(context)->push_back(range);
}

void applyHostNameFunctionToMailToURLString(const ZoString* text, HostNameFunction function, void* context) {
    ZoUInteger at = 0;
    const ZoUInteger length = text->length();
    const auto& units = text->u16();
    while (at < length) {
        auto found = text->rangeOfCharacterFromSet(mailHostOrQuoteStart(), 0, from(text, at));
        if (found.location == ZoNotFound) return;
        char16_t c = units[found.location];
        // The header fields begin here and are left as they are.
        if (c == '?') return;
        if (c == '@') {
            ZoUInteger hostStart = found.location + 1;
            auto end = text->rangeOfCharacterFromSet(mailHostEnd(), 0, from(text, hostStart));
            if (end.location == ZoNotFound) {
                function(text, {hostStart, length - hostStart}, context);
                return;
            }
            function(text, {hostStart, end.location - hostStart}, context);
            // The search resumes at the character that ended the host, not behind it, so that a
            // question mark there is seen again and stops the walk.
            at = end.location;
            continue;
        }
        // A quoted string: skip to its closing quote; a backslash escapes
        // the character after it.
        ZoUInteger inside = found.location + 1;
        // In "a\"@b"@c.com, outer quotes included, the escaped quote and the first @ are passed
        // over and only c.com is reported. A quote that is not closed ends the walk, as nothing
        // behind it can be told from quoted text.
        while (true) {
            if (inside >= length) return;
            auto special = text->rangeOfCharacterFromSet(quotedStringSpecials(), 0, from(text, inside));
            if (special.location == ZoNotFound) return;
            if (units[special.location] == '"') {
                at = special.location + 1;
                break;
            }
            if (special.location + 1 >= length) return;
            inside = special.location + 2;
        }
    }
}

void forEachHostNameInURLString(const ZoString* text, HostNameFunction function, void* context) {
    if (!text) return;
    if (_webkit_hasCaseInsensitivePrefix(text, ZoStr("mailto:"))) {
        applyHostNameFunctionToMailToURLString(text, function, context);
        return;
    }
    auto separator = text->rangeOfString(std::string_view("://"));
    if (separator.location == ZoNotFound) return;
    if (text->rangeOfCharacterFromSet(notSchemeCharacters(), 0, {0, separator.location}).location != ZoNotFound)
        return;
    ZoUInteger authorityStart = separator.end();
    auto terminator = text->rangeOfCharacterFromSet(hostTerminators(), 0, from(text, authorityStart));
    ZoUInteger hostEnd = terminator.location == ZoNotFound ? text->length() : terminator.location;
    auto atSign = text->rangeOfString(ZoStr("@"), 0, {authorityStart, hostEnd - authorityStart});
    ZoUInteger hostStart = atSign.location == ZoNotFound ? authorityStart : atSign.location + 1;
    function(text, {hostStart, hostEnd - hostStart}, context);
}

Ref<ZoString> mapHostNamesInString(const ZoString* text, bool encode) {
    if (!text) return nullptr;
    // Encoding leaves a pure ASCII text as it is. Decoding has no such shortcut, because an
    // encoded host name is itself ASCII.
    if (encode && text->canBeConvertedToEncoding(zo::ZoASCIIStringEncoding)) return Ref<ZoString>(const_cast<ZoString*>(text));
    std::vector<ZoRange> ranges;
    forEachHostNameInURLString(text, encode ? collectForEncoding : collectForDecoding, &ranges);
    if (ranges.empty()) return Ref<ZoString>(const_cast<ZoString*>(text));
    auto result = ZoMutableString::stringWithString(text);
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        auto converted = encode ? _web_encodeHostNameWithRange(text, *it) : _web_decodeHostNameWithRange(text, *it);
        if (converted) result->replaceCharactersInRange(*it, converted);
    }
    return result;
}

Ref<ZoURL> _web_URLWithData(const ZoData* data, const ZoURL* base) {
    if (!data) return nullptr;
    Ref<ZoURL> stripped = base ? _webkit_URLByRemovingResourceSpecifier(base) : nullptr;
    // The empty text is a reference to the base itself.
    if (data->length() == 0) {
        auto url = ZoURL::URLWithString(ZoString::empty(), stripped);
        return url ? url->absoluteURL() : nullptr;
    }
    auto url = ZoURL::URLWithDataRepresentation(data, stripped);
    return url ? url->absoluteURL() : nullptr;
}

Ref<ZoURL> _web_URLWithUserTypedString(const ZoString* text, const ZoURL* base) {
    if (!text) return nullptr;
    auto mapped = mapHostNamesInString(_webkit_stringByTrimmingWhitespace(text), true);
    auto utf8 = mapped ? mapped->dataUsingEncoding(zo::ZoUTF8StringEncoding) : nullptr;
    if (!utf8) return nullptr;
    std::string escaped;
    escaped.reserve(utf8->length() * 3);
    const auto* bytes = static_cast<const unsigned char*>(utf8->bytes());
    for (ZoUInteger i = 0; i < utf8->length(); ++i) {
        unsigned char b = bytes[i];
        // The blank and the control characters are escaped, and so are the bytes from 0x7F up: "é"
        // is C3 A9 in UTF-8 and becomes "%C3%A9". A "%" is kept, so escapes the person typed are
        // not escaped twice.
        if (b < 0x21 || b > 0x7E) {
            escaped += '%';
            escaped += static_cast<char>(hexDigitCharacter(b >> 4));
            escaped += static_cast<char>(hexDigitCharacter(b & 0xF));
        } else {
            escaped += static_cast<char>(b);
        }
    }
    return _web_URLWithData(ZoData::dataWithBytes(escaped.data(), escaped.size()), base);
}

Ref<ZoURL> URLWithUserTypedString(const ZoString* text) { return _web_URLWithUserTypedString(text, nullptr); }

// Cuts the URL off at the component, so whatever follows the component goes too. The same object
// comes back when the URL lacks the component or when the shortened text makes no URL.
Ref<ZoURL> _webkit_URLByRemovingComponent(const ZoURL* self, ZoURLComponent component) {
    if (!self) return nullptr;
    auto range = self->rangeOfComponent(component);
    if (range.location == ZoNotFound) return Ref<ZoURL>(const_cast<ZoURL*>(self));
    // The range counts bytes of the absolute text.
    std::string bytes = self->absoluteString()->utf8();
    std::size_t keep = std::min<std::size_t>(range.location, bytes.size());
    // A component that starts at byte 12 leaves bytes 0 to 10. At 0 there is nothing in front to
    // drop, and the unsigned value would wrap.
    if (keep > 0) --keep;  // the separator in front of the component
    auto url = urlFromBytes(bytes.substr(0, keep), nullptr);
    return url ? url : Ref<ZoURL>(const_cast<ZoURL*>(self));
}

Ref<ZoURL> _webkit_URLByRemovingResourceSpecifier(const ZoURL* self) {
    return _webkit_URLByRemovingComponent(self, ZoURLComponent::ResourceSpecifier);
}

// Gives the bytes of the URL's own text, resolved first when it is relative to a base. If
// resolving fails, the relative bytes are returned.
Ref<ZoData> _web_originalData(const ZoURL* self) {
    if (!self) return nullptr;
    std::string bytes = bytesOf(self);
    if (self->baseURL()) {
        auto absolute = urlFromBytes(bytes, self->baseURL());
        if (absolute) bytes = bytesOf(absolute->absoluteURL());
    }
    return ZoData::dataWithBytes(bytes.data(), bytes.size());
}

}  // namespace synctool
