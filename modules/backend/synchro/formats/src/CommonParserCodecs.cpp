// Transfer encodings, charsets and backslash escaping of values.
#include <cstring>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "formats/CommonParser.hpp"
#include "FormatsText.hpp"
#include "vux/VUXConverter.hpp"
#include "zo/ZoLog.hpp"

using namespace zo;

namespace formats {

Ref<ZoMutableData> CommonParser::decodeData(const ZoData* data, int encoding) {
    if (encoding == kEncodingQuotedPrintable) return decodeQuotedPrintable(data);
    if (encoding == kEncodingBase64) return decodeBase64(data);
    return data ? ZoMutableData::dataWithData(data) : nullptr;
}

Ref<ZoMutableData> CommonParser::encodeData(const ZoData* data, int encoding) {
    if (encoding == kEncodingQuotedPrintable) return encodeQuotedPrintable(data);
    if (encoding == kEncodingBase64) return encodeBase64(data);
    return data ? ZoMutableData::dataWithData(data) : nullptr;
}

namespace {
int hexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The two bytes read as a formatted-input hexadecimal conversion reads a
// short text: white space, an optional sign, then the digits that follow.
bool readHexPair(const std::uint8_t* p, unsigned& out) {
    int i = 0;
    while (i < 2 && isSpace(p[i])) ++i;
    bool negative = false;
    if (i < 2 && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        ++i;
    }
    unsigned v = 0;
    int digits = 0;
    for (; i < 2; ++i) {
        int d = hexDigit(p[i]);
        if (d < 0) break;
        v = v * 16 + static_cast<unsigned>(d);
        ++digits;
    }
    if (!digits) return false;
    out = negative ? (0u - v) : v;
    return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Each byte's value in base64, -1 for a byte outside the alphabet.
struct B64Table {
    signed char v[256];
    constexpr B64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    }
};
constexpr B64Table kB64Values;
inline int b64Value(std::uint8_t c) { return kB64Values.v[c]; }
}  // namespace

Ref<ZoMutableData> CommonParser::decodeQuotedPrintable(const ZoData* data) {
    if (!data) return nullptr;
    const std::uint8_t* b = data->bytes();
    std::size_t n = data->length();
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        if (b[i] == '=') {
            if (i + 1 < n && b[i + 1] == '\n') {
                i += 2;
                continue;
            }
            if (i + 2 < n && b[i + 1] == '\r' && b[i + 2] == '\n') {
                i += 3;
                continue;
            }
            unsigned v = 0;
            if (i + 2 < n && readHexPair(b + i + 1, v)) {
                out.push_back(static_cast<std::uint8_t>(v & 0xFF));
                i += 3;
                continue;
            }
        }
        out.push_back(b[i++]);
    }
    return make<ZoMutableData>(std::move(out));
}

Ref<ZoMutableData> CommonParser::encodeQuotedPrintable(const ZoData* data) {
    if (!data) return nullptr;
    std::vector<std::uint8_t> out;
    quotedPrintableInto(data, out);
    return make<ZoMutableData>(std::move(out));
}

void CommonParser::quotedPrintableInto(const ZoData* data, std::vector<std::uint8_t>& out) {
    static const char hex[] = "0123456789ABCDEF";
    const std::uint8_t* b = data->bytes();
    std::size_t n = data->length();
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = b[i];
        if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) {
            out.push_back(c);
        } else {
            out.push_back('=');
            out.push_back(static_cast<std::uint8_t>(hex[c >> 4]));
            out.push_back(static_cast<std::uint8_t>(hex[c & 15]));
        }
    }
}

Ref<ZoMutableData> CommonParser::decodeBase64(const ZoData* data) {
    if (!data) return nullptr;
    const std::uint8_t* b = data->bytes();
    std::size_t n = 0;
    while (n < data->length() && b64Value(b[n]) >= 0) ++n;
    std::vector<std::uint8_t> out;
    out.reserve((n + 3) / 4 * 3);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        unsigned v = (unsigned(b64Value(b[i])) << 18) | (unsigned(b64Value(b[i + 1])) << 12) |
                     (unsigned(b64Value(b[i + 2])) << 6) | unsigned(b64Value(b[i + 3]));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    std::size_t rest = n - i;
    if (rest >= 2) {
        unsigned v = (unsigned(b64Value(b[i])) << 18) | (unsigned(b64Value(b[i + 1])) << 12);
        if (rest == 3) v |= unsigned(b64Value(b[i + 2])) << 6;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return make<ZoMutableData>(std::move(out));
}

Ref<ZoMutableData> CommonParser::encodeBase64(const ZoData* data) {
    if (!data || data->length() == 0) return nullptr;
    const std::uint8_t* b = data->bytes();
    std::size_t n = data->length();
    std::vector<std::uint8_t> out((n + 2) / 3 * 4);
    std::size_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | b[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = kB64[(v >> 6) & 63];
        out[o++] = kB64[v & 63];
    }
    if (i < n) {
        unsigned v = unsigned(b[i]) << 16;
        if (i + 1 < n) v |= unsigned(b[i + 1]) << 8;
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return make<ZoMutableData>(std::move(out));
}

bool CommonParser::propValueMustBeEncoded(const ZoData* data) {
    if (!data) return false;
    const std::uint8_t* b = data->bytes();
    const std::size_t n = data->length();
    std::size_t i = 0;
    // Eight bytes at a time: a byte of 0x80 or more, or one that is 0, CR
    // or LF (a zero byte after an exclusive or), sends it to the byte loop.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hasZero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b + i, 8);
        if ((w & highs) || hasZero(w) || hasZero(w ^ (ones * '\r')) || hasZero(w ^ (ones * '\n'))) break;
    }
    for (; i < n; ++i) {
        const std::uint8_t c = b[i];
        if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return true;
    }
    return false;
}

ZoStringEncoding CommonParser::getZoStringEncodingForCharset(int charset) {
    switch (charset) {
        case kCharsetUTF7:
            // UTF-7 goes through the converter both ways; nothing of ours asks this.
            QLO_LOG("Hey ! This method MUST NOT be called for UTF-7 !!");
            return ZoASCIIStringEncoding;
        case kCharsetUTF8: return ZoUTF8StringEncoding;
        case kCharsetISOLatin1: return ZoISOLatin1StringEncoding;
        default: return ZoASCIIStringEncoding;
    }
}

int CommonParser::getVUXEncodingForCharset(int charset) const {
    switch (charset) {
        case kCharsetUTF7: return vux::VUXEncodingUTF7;
        case kCharsetUTF8: return vux::VUXEncodingUTF8;
        case kCharsetISOLatin1: return vux::VUXEncodingISOLatin1;
        case kCharsetUSASCII:
        case kCharsetEmpty: return vux::VUXEncodingASCII;
        default: return vux::VUXEncodingUnknown;
    }
}

Ref<ZoMutableString> CommonParser::getStringFromBuffer(const std::uint8_t* bytes, std::size_t length,
                                                       int vuxEncoding) const {
    auto text = vux::VUXTextFromBuffer(bytes, length, vuxEncoding);
    if (!text) return nullptr;
    return make<ZoMutableString>(std::move(*text));
}

Ref<ZoMutableString> CommonParser::getStringFromData(const ZoData* data, int charset, bool unescape,
                                                     bool normalizeCRLF) {
    if (!data) return nullptr;
    Ref<ZoMutableString> str;
    if (charset != kCharsetUTF7) {
        // Decoded straight into the text that is returned (as the runtime
        // decodes these three encodings).
        const std::uint8_t* b = data->bytes();
        const std::size_t n = data->length();
        switch (getZoStringEncodingForCharset(charset)) {
            case ZoUTF8StringEncoding:
                // ASCII bytes are their own units (most values): widened in one pass.
                if (allASCII(b, n)) str = make<ZoMutableString>(std::u16string(b, b + n));
                else str = ZoMutableString::stringWithUTF8String(data->view());
                break;
            case ZoISOLatin1StringEncoding:
                str = make<ZoMutableString>(std::u16string(b, b + n));
                break;
            default:
                // Widened in one pass once known to be ASCII (most values).
                if (allASCII(b, n)) str = make<ZoMutableString>(std::u16string(b, b + n));
        }
        if (!str) QLO_LOG("Failed to decode data (encoding: %d), trying with the VUX converter : %@", charset, data);
    }
    // Read here, a CR unit came from a CR byte; the converter's text is searched.
    const bool readHere = str.get() != nullptr;
    if (!str) str = getStringFromBuffer(data->bytes(), data->length(), getVUXEncodingForCharset(charset));
    if (!str) {
        QLO_LOG("Failed to decode data from charset %d : %@", charset, data);
        return nullptr;
    }
    if (normalizeCRLF &&
        (!readHere || (data->length() && std::memchr(data->bytes(), '\r', data->length()))))
        str->replaceOccurrencesOfString(u"\r\n", u"\n");
    if (unescape) unescapeString(str, false);
    return str;
}

Ref<ZoMutableData> CommonParser::getDataFromString(ZoMutableString* str, int charset, bool escape, bool normalizeLF,
                                                   bool* usedASCII) {
    if (!str) return nullptr;
    if (charset != kCharsetUSASCII && base::qlo_canReallyBeEncodedLosslessInEncoding(str, ZoASCIIStringEncoding))
        charset = kCharsetUSASCII;
    if (usedASCII) *usedASCII = charset == kCharsetUSASCII;
    if (escape) escapeString(str, false);
    if (normalizeLF) str->replaceOccurrencesOfString(u"\n", u"\r\n");
    if (charset == kCharsetUTF7) {
        // Real UTF-7, through the converter; a text it cannot write fails.
        auto bytes = vux::VUXBufferFromText(str->u16(), vux::VUXEncodingUTF7);
        if (!bytes) return nullptr;
        return make<ZoMutableData>(std::move(*bytes));
    }
    return encodedText(str, charset);
}

Ref<ZoMutableData> CommonParser::textBytes(const ZoString* text, int charset, bool* usedASCII) {
    if (charset == kCharsetUTF8) {
        // An ASCII text's UTF-8 bytes are its ASCII bytes: one pass finds
        // which it is and writes them.
        bool ascii = false;
        auto bytes = encodedText(text, charset, &ascii);
        if (usedASCII) *usedASCII = ascii;
        return bytes;
    }
    if (charset != kCharsetUSASCII && base::qlo_canReallyBeEncodedLosslessInEncoding(text, ZoASCIIStringEncoding))
        charset = kCharsetUSASCII;
    if (usedASCII) *usedASCII = charset == kCharsetUSASCII;
    if (charset == kCharsetUTF7) {
        auto bytes = vux::VUXBufferFromText(text->u16(), vux::VUXEncodingUTF7);
        if (!bytes) return nullptr;
        return make<ZoMutableData>(std::move(*bytes));
    }
    return encodedText(text, charset);
}

Ref<ZoMutableData> CommonParser::encodedText(const ZoString* text, int charset, bool* wasASCII) {
    // As encodeText, into the parser's bytes when nothing kept the last ones:
    // a line's value is appended to the card and dropped.
    const std::u16string& s = text->u16();
    const ZoStringEncoding encoding = getZoStringEncodingForCharset(charset);
    auto buffer = [&]() -> std::vector<std::uint8_t>& {
        if (!_encodedBuffer || _encodedBuffer->retainCount() != 1) _encodedBuffer = ZoMutableData::data();
        return _encodedBuffer->mutableVector();
    };
    if (encoding == ZoUTF8StringEncoding) {
        // Units outside the surrogates, each its own code point: one to
        // three bytes each. A text with a surrogate goes the runtime's way.
        auto& out = buffer();
        out.clear();
        out.reserve(s.size() * 3);
        unsigned any = 0;
        for (char16_t c : s) {
            any |= c;
            if (c < 0x80) {
                out.push_back(static_cast<std::uint8_t>(c));
            } else if (c < 0x800) {
                out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
                out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                out.clear();
                if (wasASCII) *wasASCII = false;
                return encodeText(text, charset);
            } else {
                out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
                out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
            }
        }
        if (wasASCII) *wasASCII = any < 0x80;
        return _encodedBuffer;
    }
    if (encoding != ZoASCIIStringEncoding && encoding != ZoISOLatin1StringEncoding) return encodeText(text, charset);
    const char16_t limit = encoding == ZoASCIIStringEncoding ? 0x80 : 0x100;
    for (char16_t c : s)
        if (c >= limit) return encoding == ZoASCIIStringEncoding ? nullptr : encodeText(text, charset);
    buffer().assign(s.begin(), s.end());
    return _encodedBuffer;
}

Ref<ZoMutableData> CommonParser::encodeText(const ZoString* str, int charset) {
    if (getZoStringEncodingForCharset(charset) == ZoASCIIStringEncoding) {
        // Most values: the units are the bytes.
        const std::u16string& s = str->u16();
        std::vector<std::uint8_t> bytes(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] >= 0x80) return nullptr;
            bytes[i] = static_cast<std::uint8_t>(s[i]);
        }
        return make<ZoMutableData>(std::move(bytes));
    }
    auto data = str->dataUsingEncoding(getZoStringEncodingForCharset(charset), false);
    if (!data) return nullptr;
    return ZoMutableData::dataWithData(data);
}

void CommonParser::escapeString(ZoMutableString* str, bool isValuePart) const {
    if (!str) return;
    bool semis = isValuePart || _tweakEscapeSemicolonInNotComponedValues;
    if (!_tweakEscapeStrings || _tweakEscapeStrings->count() == 0) {
        const std::u16string& s = str->u16();
        if ((!_tweakEscapeBackslash || s.find(u'\\') == std::u16string::npos) &&
            (!semis || s.find(u';') == std::u16string::npos))
            return;
    }
    if (_tweakEscapeBackslash) str->replaceOccurrencesOfString(u"\\", u"\\\\");
    if (_tweakEscapeStrings) {
        for (const auto& o : *_tweakEscapeStrings) {
            auto* e = cast<ZoString>(o.get());
            if (!e || e->length() == 0) continue;
            if (_tweakEscapeBackslash && e->isEqualToString(u"\\")) continue;
            if (semis && e->isEqualToString(u";")) continue;
            str->replaceOccurrencesOfString(e->u16(), u"\\" + e->u16());
        }
    }
    if (semis) str->replaceOccurrencesOfString(u";", u"\\;");
}

void CommonParser::unescapeString(ZoMutableString* str, bool isValuePart) const {
    if (!str) return;
    // Every sequence undone here begins with a backslash.
    if (!containsUnit(str->u16(), '\\')) return;
    bool semis = isValuePart || _tweakEscapeSemicolonInNotComponedValues;
    if (semis) str->replaceOccurrencesOfString(u"\\;", u";");
    if (_tweakEscapeStrings) {
        for (const auto& o : *_tweakEscapeStrings) {
            auto* e = cast<ZoString>(o.get());
            if (!e || e->length() == 0) continue;
            if (_tweakEscapeBackslash && e->isEqualToString(u"\\")) continue;
            if (semis && e->isEqualToString(u";")) continue;
            str->replaceOccurrencesOfString(u"\\" + e->u16(), e->u16());
        }
    }
    if (_tweakEscapeBackslash) str->replaceOccurrencesOfString(u"\\\\", u"\\");
}

bool CommonParser::replaceStr(const char* pattern, const char* replacement, char* buffer, std::size_t maxLength) {
    if (!pattern || !replacement || !buffer || !*pattern) return false;
    std::size_t plen = std::strlen(pattern), rlen = std::strlen(replacement);
    std::size_t len = strnlen(buffer, maxLength);
    if (len >= maxLength) return false;  // not terminated within its capacity
    char* at = buffer;
    while ((at = std::strstr(at, pattern)) != nullptr) {
        if (rlen > plen && len + (rlen - plen) + 1 > maxLength) {
            QLO_LOG("Not enough space in buffer !");
            return false;
        }
        std::memmove(at + rlen, at + plen, len - static_cast<std::size_t>(at - buffer) - plen + 1);
        std::memcpy(at, replacement, rlen);
        len = len + rlen - plen;
        at += rlen;
    }
    return true;
}

}  // namespace formats
