// Encodings, numbers, paths, percent escapes and character sets of ZoString.

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/normalizer2.h>
#include <unicode/uniset.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "unicode_util.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoString.hpp"

namespace zo {

// Converts UTF-16 string text to and from byte encodings, numbers, path pieces and percent
// escapes, and implements sets of Unicode code points. Byte conversions go through one pair of
// helpers, encode and decode, so data export, C strings, percent escapes and file access agree on
// which text fits an encoding. The string operations leave the text alone and return new objects;
// a C string, by contrast, stays owned by a locked cache inside its string. A character set wraps
// an ICU set that is filled first and then frozen, while a mutable set stays thawed, so copies
// between the two must thaw before they assign.
ZO_DEFINE_CLASS(ZoCharacterSet, ZoObject)
ZO_DEFINE_CLASS(ZoMutableCharacterSet, ZoCharacterSet)

// Encodings --------------------------------------------------------------------

namespace {

// Null means that ICU does not handle the encoding. Both encode and decode ask here in their
// default case, so a new case in this switch enables both directions at once.
const char* icuName(ZoStringEncoding e) {
    switch (e) {
        case ZoWindowsCP1252StringEncoding: return "windows-1252";
        default: return nullptr;
    }
}

// In strict mode a character that the target lacks makes the call return false; in lossy mode it
// becomes a question mark.
bool encodeIcu(const char* name, const std::u16string& s, bool lossy, std::string& out) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name, &err);
    if (U_FAILURE(err)) return false;
    // An ICU converter substitutes unmappable characters by default, so strict mode must install
    // the stop callback to turn them into an error.
    if (!lossy) ucnv_setFromUCallBack(cv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    else ucnv_setSubstChars(cv, "?", 1, &err);
    // Four bytes for each UTF-16 unit plus a small margin. A result that did not fit would come
    // back as a buffer overflow error and so as false, not as cut text.
    out.resize(s.size() * 4 + 8);
    int32_t n = ucnv_fromUChars(cv, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                static_cast<int32_t>(s.size()), &err);
    // Closed before the error check, so the converter is released on the failing path too.
    ucnv_close(cv);
    if (U_FAILURE(err)) return false;
    // ICU reports the length actually written, and the oversized buffer is cut back to it.
    out.resize(static_cast<std::size_t>(n));
    return true;
}

// Decoding has no lossy mode: malformed input makes the whole call fail.
bool decodeIcu(const char* name, const unsigned char* b, std::size_t n, std::u16string& out) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name, &err);
    if (U_FAILURE(err)) return false;
    // Without the stop callback ICU would put replacement characters in place of malformed bytes
    // and report success.
    ucnv_setToUCallBack(cv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    // Room for two UTF-16 units per input byte, cut to the real length after the conversion.
    out.resize(n * 2 + 4);
    int32_t k = ucnv_toUChars(cv, out.data(), static_cast<int32_t>(out.size()), reinterpret_cast<const char*>(b),
                              static_cast<int32_t>(n), &err);
    ucnv_close(cv);
    if (U_FAILURE(err)) return false;
    out.resize(static_cast<std::size_t>(k));
    return true;
}

// A character without loss in ASCII: its base letter when it has one.
char lossyAscii(char32_t cp) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(err);
    if (U_SUCCESS(err)) {
        // Compatibility decomposition puts the base letter first and its accents after it. U+00E9
        // becomes e plus U+0301 and gives e; the ligature U+FB01 becomes f and i, of which the
        // first letter is kept.
        icu::UnicodeString d = n->normalize(icu::UnicodeString(static_cast<UChar32>(cp)), err);
        if (U_SUCCESS(err) && d.length() > 0 && d.char32At(0) < 0x80) return static_cast<char>(d.char32At(0));
    }
    return '?';
}

// Returns false when strict conversion meets a character that does not fit, or when the encoding
// is unknown. The output may then hold the part converted so far, so callers must ignore it after
// a failure.
bool encode(const std::u16string& s, ZoStringEncoding enc, bool lossy, std::string& out) {
    out.clear();
    switch (enc) {
        case ZoASCIIStringEncoding:
        case ZoISOLatin1StringEncoding: {
            // First code unit that does not fit. Below it, a unit's value is also its byte value
            // in both encodings.
            char16_t limit = enc == ZoASCIIStringEncoding ? 0x80 : 0x100;
            out.reserve(s.size());
            for (std::size_t i = 0; i < s.size();) {
                char16_t u = s[i];
                if (u < limit) {
                    out.push_back(static_cast<char>(u));
                    ++i;
                    continue;
                }
                if (!lossy) return false;
                // Reads a whole code point and moves i past it, so a surrogate pair yields one
                // replacement character and not two.
                char32_t cp = uni::next(s, i);
                out.push_back(enc == ZoASCIIStringEncoding ? lossyAscii(cp) : '?');
            }
            return true;
        }
        case ZoUTF8StringEncoding:
            return uni::utf16ToUtf8(s, out, lossy);
        case ZoNonLossyASCIIStringEncoding: {
            static const char hex[] = "0123456789abcdef";
            out.reserve(s.size());
            for (char16_t u : s) {
                // The backslash introduces escapes in this encoding, so a literal one is doubled
                // to let decode tell them apart.
                if (u == '\\') {
                    out += "\\\\";
                } else if (u < 0x80) {
                    out.push_back(static_cast<char>(u));
                } else {
                    out += "\\u";
                    // Writes four hex digits from the highest nibble down. U+00E9 gives the digits
                    // 0, 0, e, 9. A character outside the BMP comes out as two escapes, one for
                    // each surrogate.
                    for (int k = 12; k >= 0; k -= 4) out.push_back(hex[(u >> k) & 15]);
                }
            }
            return true;
        }
        case ZoUTF16BigEndianStringEncoding:
        case ZoUTF16LittleEndianStringEncoding:
        case ZoUnicodeStringEncoding: {
            // The encoding without a fixed byte order is written little-endian, and the mark below
            // tells the reader so.
            bool big = enc == ZoUTF16BigEndianStringEncoding;
            out.reserve(s.size() * 2 + 2);
            auto put = [&](char16_t u) {
                if (big) {
                    out.push_back(static_cast<char>(u >> 8));
                    out.push_back(static_cast<char>(u & 0xFF));
                } else {
                    out.push_back(static_cast<char>(u & 0xFF));
                    out.push_back(static_cast<char>(u >> 8));
                }
            };
            // The byte order mark goes out as FF FE, which decode recognises and drops. The two
            // encodings with a fixed order get no mark.
            if (enc == ZoUnicodeStringEncoding) put(0xFEFF);
            for (char16_t u : s) put(u);
            return true;
        }
        default:
            if (const char* name = icuName(enc)) return encodeIcu(name, s, lossy, out);
            return false;
    }
}

// Strict counterpart of encode: returns false on bytes that the encoding does not allow, and the
// output must then be ignored.
bool decode(const unsigned char* b, std::size_t n, ZoStringEncoding enc, std::u16string& out) {
    out.clear();
    switch (enc) {
        case ZoASCIIStringEncoding:
            for (std::size_t i = 0; i < n; ++i) {
                if (b[i] >= 0x80) return false;
                out.push_back(b[i]);
            }
            return true;
        case ZoISOLatin1StringEncoding:
            // Each byte value is the code point itself, so this conversion cannot fail.
            out.assign(b, b + n);
            return true;
        case ZoNonLossyASCIIStringEncoding: {
            auto hexv = [](unsigned char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            for (std::size_t i = 0; i < n; ++i) {
                if (b[i] >= 0x80) return false;
                // A backslash that is the last byte has nothing to escape and is kept as a plain
                // character.
                if (b[i] != '\\' || i + 1 >= n) {
                    out.push_back(b[i]);
                    continue;
                }
                if (b[i + 1] == '\\') {
                    out.push_back('\\');
                    ++i;
                } else if (b[i + 1] == 'u' && i + 5 < n) {
                    int v = 0;
                    for (int k = 2; k < 6; ++k) {
                        int d = hexv(b[i + k]);
                        if (d < 0) return false;
                        v = v * 16 + d;
                    }
                    out.push_back(static_cast<char16_t>(v));
                    // Five here and one from the loop header step over all six bytes.
                    i += 5;
                } else if (i + 3 < n && b[i + 1] >= '0' && b[i + 1] <= '3' && b[i + 2] >= '0' && b[i + 2] <= '7' &&
                           b[i + 3] >= '0' && b[i + 3] <= '7') {
                    out.push_back(static_cast<char16_t>((b[i + 1] - '0') * 64 + (b[i + 2] - '0') * 8 + (b[i + 3] - '0')));
                    i += 3;
                } else {
                    // An unknown escape is not an error. The backslash stays, and the next round
                    // reads the character after it as ordinary text.
                    out.push_back('\\');
                }
            }
            return true;
        }
        case ZoUTF8StringEncoding: {
            return uni::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(b), n), out);
        }
        case ZoUTF16BigEndianStringEncoding:
        case ZoUTF16LittleEndianStringEncoding:
        case ZoUnicodeStringEncoding: {
            // UTF-16 units take two bytes each, so an odd count means a truncated unit.
            if (n % 2) return false;
            // Big-endian is the default for the unmarked encoding. A byte order mark at the start
            // overrides it and is skipped; for the encodings with a fixed order those two bytes
            // are decoded like other text.
            bool big = enc != ZoUTF16LittleEndianStringEncoding;
            std::size_t i = 0;
            if (enc == ZoUnicodeStringEncoding && n >= 2) {
                if (b[0] == 0xFF && b[1] == 0xFE) { big = false; i = 2; }
                else if (b[0] == 0xFE && b[1] == 0xFF) { big = true; i = 2; }
            }
            out.reserve((n - i) / 2);
            for (; i < n; i += 2) out.push_back(big ? char16_t(b[i] << 8 | b[i + 1]) : char16_t(b[i + 1] << 8 | b[i]));
            return true;
        }
        default:
            if (const char* name = icuName(enc)) return decodeIcu(name, b, n, out);
            return false;
    }
}

}  // namespace

// Null bytes are accepted with a length of zero and give an empty string. Null is returned for a
// null pointer with a length, and for bytes that decode refuses.
Ref<ZoString> ZoString::stringWithBytes(const void* bytes, ZoUInteger length, ZoStringEncoding encoding) {
    if (!bytes && length) return nullptr;
    std::u16string u;
    if (!decode(static_cast<const unsigned char*>(bytes), length, encoding, u)) return nullptr;
    return make<ZoString>(std::move(u));
}

// The names are fixed English literals and do not depend on the user's locale.
Ref<ZoString> ZoString::localizedNameOfStringEncoding(ZoStringEncoding encoding) {
    switch (encoding) {
        case ZoASCIIStringEncoding: return ZoStr("Western (ASCII)");
        case ZoUTF8StringEncoding: return ZoStr("Unicode (UTF-8)");
        case ZoISOLatin1StringEncoding: return ZoStr("Western (ISO Latin 1)");
        case ZoNonLossyASCIIStringEncoding: return ZoStr("Non-lossy ASCII");
        case ZoUnicodeStringEncoding: return ZoStr("Unicode (UTF-16)");
        case ZoUTF16BigEndianStringEncoding: return ZoStr("Unicode (UTF-16BE)");
        case ZoUTF16LittleEndianStringEncoding: return ZoStr("Unicode (UTF-16LE)");
        case ZoWindowsCP1252StringEncoding: return ZoStr("Western (Windows Latin 1)");
        default: return ZoStr("");
    }
}

// Runs the full strict conversion and throws the bytes away, so the cost grows with the length.
// Calling it before a strict dataUsingEncoding does the work twice, since that call already
// reports failure by returning null.
bool ZoString::canBeConvertedToEncoding(ZoStringEncoding encoding) const {
    std::string out;
    return encode(s_, encoding, false, out);
}

Ref<ZoData> ZoString::dataUsingEncoding(ZoStringEncoding encoding) const { return dataUsingEncoding(encoding, false); }

// Returns null when the text does not fit and loss is not allowed. Data in the encoding without a
// fixed byte order starts with the mark that encode writes.
Ref<ZoData> ZoString::dataUsingEncoding(ZoStringEncoding encoding, bool allowLossyConversion) const {
    std::string out;
    if (!encode(s_, encoding, allowLossyConversion, out)) return nullptr;
    return ZoData::dataWithBytes(out.data(), out.size());
}

// The result belongs to the cache, so the caller must not free it. Each encoding is converted once
// and later calls return the same pointer. A failed conversion returns null and leaves no entry,
// so it is tried again next time.
const char* ZoString::cStringUsingEncoding(ZoStringEncoding encoding) const {
    // Held over both the search and the insert, so two threads cannot add the same encoding twice
    // or walk the list while it grows.
    std::lock_guard<std::mutex> g(cacheLock_);
    for (auto& [e, s] : cCache_)
        if (e == encoding) return s->c_str();
    std::string out;
    if (!encode(s_, encoding, false, out)) return nullptr;
    // std::string ends its buffer with one zero byte, but a UTF-16 reader looks for a zero unit of
    // two bytes.
    if (encoding == ZoUnicodeStringEncoding || encoding == ZoUTF16BigEndianStringEncoding ||
        encoding == ZoUTF16LittleEndianStringEncoding)
        out.push_back('\0');  // two zero bytes in all
    // Each string sits behind its own pointer, so pointers handed out earlier remain valid when
    // the cache grows and moves its entries.
    cCache_.emplace_back(encoding, std::make_unique<std::string>(std::move(out)));
    cached_.store(true, std::memory_order_relaxed);
    return cCache_.back().second->c_str();
}

// Converts the text to measure it. Zero means either an empty string or text that does not fit the
// encoding.
ZoUInteger ZoString::lengthOfBytesUsingEncoding(ZoStringEncoding encoding) const {
    std::string out;
    if (!encode(s_, encoding, false, out)) return 0;
    // The byte order mark that encode adds is not counted as text.
    if (encoding == ZoUnicodeStringEncoding) return out.size() - 2;
    return out.size();
}

ZoUInteger ZoString::maximumLengthOfBytesUsingEncoding(ZoStringEncoding encoding) const {
    switch (encoding) {
        // A unit in the BMP takes at most three bytes. A surrogate pair takes four bytes for its
        // two units, which is below the six counted here.
        case ZoUTF8StringEncoding: return s_.size() * 3;
        case ZoUnicodeStringEncoding:
        case ZoUTF16BigEndianStringEncoding:
        case ZoUTF16LittleEndianStringEncoding: return s_.size() * 2;
        default: return s_.size() * 4;
    }
}

bool ZoString::getCString(char* buffer, ZoUInteger maxLength, ZoStringEncoding encoding) const {
    std::string out;
    if (!buffer || maxLength == 0 || !encode(s_, encoding, false, out)) return false;
    // The terminator must fit too: three ASCII characters need a maxLength of 4. When the room is
    // short the buffer is left untouched, not filled with a cut string.
    if (out.size() + 1 > maxLength) return false;
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = 0;
    return true;
}

// Numbers ----------------------------------------------------------------------

namespace {
// Looks at single UTF-16 units, which is enough because Unicode has no white space outside the
// BMP.
bool isSpace16(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || u_isUWhiteSpace(c); }

// Reads optional white space, one optional sign and ASCII digits, then stops at the first other
// character. Text without digits gives 0, and a value outside lo to hi is clamped to the nearer
// bound. lo must be negative, as the limit for negative numbers is derived from it.
long long parseInteger(const std::u16string& s, long long lo, long long hi) {
    std::size_t i = 0;
    while (i < s.size() && isSpace16(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    unsigned long long v = 0;
    bool over = false;
    // Largest magnitude allowed for the sign. Negating lo directly would overflow for LLONG_MIN,
    // so 1 is added before the negation and again after it. For INT_MIN this gives 2147483647 + 1
    // = 2147483648.
    unsigned long long limit = neg ? static_cast<unsigned long long>(-(lo + 1)) + 1 : static_cast<unsigned long long>(hi);
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned d = s[i] - '0';
        // Tests before multiplying, so v never passes the limit. With limit 2147483647 and v
        // 214748364, digit 7 gives 2147483640 / 10 = 214748364 and is accepted, while digit 8
        // gives 214748363 and counts as overflow.
        if (v > (limit - d) / 10) {
            over = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (over) return neg ? lo : hi;
    // The negation is done unsigned, because a magnitude of 2^63 has no positive long long to
    // negate.
    return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}
}  // namespace

// The int bounds go into the parser, so the cast cannot cut bits: 3000000000 becomes 2147483647
// and does not wrap.
int ZoString::intValue() const { return static_cast<int>(parseInteger(s_, INT_MIN, INT_MAX)); }
ZoInteger ZoString::integerValue() const { return parseInteger(s_, LLONG_MIN, LLONG_MAX); }
long long ZoString::longLongValue() const { return parseInteger(s_, LLONG_MIN, LLONG_MAX); }

// Text that does not start with a number gives zero, and characters after the number are ignored,
// so 3.5kg gives 3.5.
double ZoString::doubleValue() const {
    std::size_t i = 0;
    while (i < s_.size() && isSpace16(s_[i])) ++i;
    std::string a;
    // Collects the ASCII text that can hold the number, at most 512 characters. The first other
    // character ends it.
    for (; i < s_.size() && s_[i] < 0x80 && a.size() < 512; ++i) a.push_back(static_cast<char>(s_[i]));
    const char* b = a.c_str();
    bool neg = false;
    // from_chars does not accept a leading plus, so the sign is taken off here and applied to the
    // result at the end.
    if (*b == '+' || *b == '-') neg = *b++ == '-';
    double v = 0;
    auto r = std::from_chars(b, a.c_str() + a.size(), v, std::chars_format::general);
    // from_chars leaves v unchanged when the value is out of range, so it cannot tell 1e400 from
    // 1e-400.
    if (r.ec == std::errc::result_out_of_range) {
        v = std::strtod(b, nullptr);  // gives the right infinity or zero
    } else if (r.ec != std::errc()) {
        v = 0;
    }
    return neg ? -v : v;
}

float ZoString::floatValue() const { return static_cast<float>(doubleValue()); }

// True when the first character after white space, one sign and leading zeros is Y, y, T, t or a
// digit from 1 to 9. So 007 and yes are true, while 0, no and 0.5 are false, the last because its
// zero is skipped and the point decides.
bool ZoString::boolValue() const {
    std::size_t i = 0;
    while (i < s_.size() && isSpace16(s_[i])) ++i;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
    while (i < s_.size() && s_[i] == '0') ++i;
    if (i >= s_.size()) return false;
    char16_t c = s_[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Paths ------------------------------------------------------------------------

namespace {
// A single slash survives, so the root stays the root and does not turn into an empty path.
std::u16string stripTrailingSlashes(std::u16string p) {
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    return p;
}
}  // namespace

// Trailing slashes do not count as a component: /a/b/ gives b. The root gives itself.
Ref<ZoString> ZoString::lastPathComponent() const {
    std::u16string p = stripTrailingSlashes(s_);
    if (p == u"/") return make<ZoString>(p);
    auto slash = p.rfind(u'/');
    return make<ZoString>(slash == std::u16string::npos ? p : p.substr(slash + 1));
}

Ref<ZoString> ZoString::pathExtension() const {
    std::u16string last = lastPathComponent()->u16();
    auto dot = last.rfind(u'.');
    // No extension when the name has no dot, when its first dot is also its last and leads the
    // name, as in .profile, or when nothing follows the dot. For a.tar.gz the result is gz.
    if (dot == std::u16string::npos || dot == 0 || dot + 1 == last.size()) return make<ZoString>();
    return make<ZoString>(last.substr(dot + 1));
}

Ref<ZoString> ZoString::stringByDeletingLastPathComponent() const {
    std::u16string p = stripTrailingSlashes(s_);
    if (p == u"/") return make<ZoString>(p);
    auto slash = p.rfind(u'/');
    // A bare name has no parent to return, and a name directly under the root has the root as its
    // parent, which cutting at the slash would lose.
    if (slash == std::u16string::npos) return make<ZoString>();
    if (slash == 0) return make<ZoString>(u"/");
    // Strips again because the cut may leave slashes behind: a//b is cut to a/ and then becomes a.
    return make<ZoString>(stripTrailingSlashes(p.substr(0, slash)));
}

Ref<ZoString> ZoString::stringByDeletingPathExtension() const {
    std::u16string p = stripTrailingSlashes(s_);
    auto slash = p.rfind(u'/');
    auto dot = p.rfind(u'.');
    std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    // The dot must lie after the first character of the last component. In /a.b/c the dot is at 2
    // and the name starts at 5, so the directory keeps its dot; a hidden name such as .profile is
    // kept whole too.
    if (dot == std::u16string::npos || dot <= nameStart || dot + 1 == p.size()) return make<ZoString>(p);
    return make<ZoString>(p.substr(0, dot));
}

// Joins with exactly one slash whatever the two sides bring: /a/ and /b/ give /a/b. When the
// receiver is empty, the component is returned as it stands.
Ref<ZoString> ZoString::stringByAppendingPathComponent(const ZoString* component) const {
    std::u16string c = component ? component->u16() : std::u16string();
    std::u16string p = s_;
    if (p.empty()) return make<ZoString>(c);
    if (c.empty()) return make<ZoString>(stripTrailingSlashes(p));
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    std::size_t k = 0;
    while (k < c.size() && c[k] == u'/') ++k;
    // The root already ends in the slash that the join needs.
    if (p != u"/") p.push_back(u'/');
    p += c.substr(k);
    return make<ZoString>(stripTrailingSlashes(p));
}

// The dot is added even when the extension is null. Trailing slashes go first, so that the
// extension attaches to the name.
Ref<ZoString> ZoString::stringByAppendingPathExtension(const ZoString* ext) const {
    std::u16string p = stripTrailingSlashes(s_);
    p.push_back(u'.');
    if (ext) p += ext->u16();
    return make<ZoString>(p);
}

// A leading run of slashes becomes one / component, a run in the middle only separates, and a run
// at the end adds a last / component. So /a//b/ gives /, a, b and /.
Ref<ZoArray> ZoString::pathComponents() const {
    auto out = ZoMutableArray::array();
    std::size_t i = 0;
    if (!s_.empty() && s_[0] == u'/') {
        out->addObject(make<ZoString>(u"/"));
        while (i < s_.size() && s_[i] == u'/') ++i;
    }
    while (i < s_.size()) {
        std::size_t j = s_.find(u'/', i);
        if (j == std::u16string::npos) j = s_.size();
        out->addObject(make<ZoString>(s_.substr(i, j - i)));
        i = j;
        bool trailing = false;
        while (i < s_.size() && s_[i] == u'/') {
            ++i;
            // Set only when the run of slashes reaches the end of the string.
            trailing = i == s_.size();
        }
        if (trailing) out->addObject(make<ZoString>(u"/"));
    }
    return out;
}

// Starts from an empty path, so a first component of / makes the result absolute. A later / adds
// nothing, which lets the output of pathComponents for /a/b/ join to /a/b. Elements that are not
// strings are skipped.
Ref<ZoString> ZoString::pathWithComponents(const ZoArray* components) {
    Ref<ZoString> p = make<ZoString>();
    if (!components) return p;
    for (auto& c : *components)
        if (auto* s = cast<ZoString>(c.get())) p = p->stringByAppendingPathComponent(s);
    return p;
}

// A leading tilde counts as absolute even before it is expanded.
bool ZoString::isAbsolutePath() const { return !s_.empty() && (s_[0] == u'/' || s_[0] == u'~'); }

// With HOME set to /home/me, ~/x becomes /home/me/x. When HOME is unset or empty, or does not
// convert, the path is returned with its tilde.
Ref<ZoString> ZoString::stringByExpandingTildeInPath() const {
    if (s_.empty() || s_[0] != u'~') return make<ZoString>(s_);
    if (s_.size() > 1 && s_[1] != u'/') return make<ZoString>(s_);  // ~user is not expanded
    const char* home = std::getenv("HOME");
    if (!home || !*home) return make<ZoString>(s_);
    auto h = ZoString::stringWithUTF8String(home);
    if (!h) return make<ZoString>(s_);
    return make<ZoString>(stripTrailingSlashes(h->u16() + s_.substr(1)));
}

// Works on the text alone and never asks the file system, so symbolic links are not resolved. For
// example, /a/./b/../c becomes /a/c.
Ref<ZoString> ZoString::stringByStandardizingPath() const {
    auto expanded = stringByExpandingTildeInPath();
    auto comps = expanded->pathComponents();
    std::vector<std::u16string> out;
    bool abs = expanded->isAbsolutePath();
    for (auto& c : *comps) {
        const auto& u = static_cast<ZoString*>(c.get())->u16();
        // Drops the root marker and the trailing marker that pathComponents adds; the root is put
        // back when the path is joined.
        if (u == u"/" || u == u"." || u.empty()) continue;
        if (u == u".." && abs) {
            // At the root there is nothing to remove, so /../a becomes /a. In a relative path the
            // two dots are kept, because what lies above its start is unknown.
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(u);
    }
    std::u16string p = abs ? u"/" : u"";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k) p.push_back(u'/');
        p += out[k];
    }
    return make<ZoString>(p);
}

// Percent escapes --------------------------------------------------------------

namespace {
bool unreserved(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}
}  // namespace

Ref<ZoString> ZoString::stringByAddingPercentEscapesUsingEncoding(ZoStringEncoding encoding) const {
    // Characters with a role in URL syntax, left alone so that a whole URL keeps its structure.
    // The percent sign is not among them, so text that is already escaped gets escaped again: %20
    // becomes %2520.
    static ZoConstantString legal("!#$&'()*+,/:;=?@");
    return stringByAddingPercentEscapes(encoding, legal, nullptr);
}

// Escapes the encoded bytes, not the characters, so U+00E9 in UTF-8 becomes %C3%A9. Returns null
// when the text does not fit the encoding. Either set may be null, which counts as empty.
Ref<ZoString> ZoString::stringByAddingPercentEscapes(ZoStringEncoding encoding, const ZoString* leaveUnescaped,
                                                     const ZoString* forceEscaped) const {
    std::string bytes;
    if (!encode(s_, encoding, false, bytes)) return nullptr;
    auto inSet = [](const ZoString* set, unsigned char c) {
        if (!set) return false;
        for (char16_t u : set->u16())
            if (u == c) return true;
        return false;
    };
    static const char hex[] = "0123456789ABCDEF";
    std::u16string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        // The forced set wins over both the unreserved characters and the set to leave alone.
        // Bytes from 0x80 up are escaped whatever the sets contain.
        bool keep = c < 0x80 && (unreserved(c) || inSet(leaveUnescaped, c)) && !inSet(forceEscaped, c);
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back(u'%');
            out.push_back(static_cast<char16_t>(hex[c >> 4]));
            out.push_back(static_cast<char16_t>(hex[c & 15]));
        }
    }
    return make<ZoString>(std::move(out));
}

// Returns null on a percent sign without two hex digits after it, or on escaped bytes that the
// encoding refuses. A plus sign is kept and does not become a space.
Ref<ZoString> ZoString::stringByReplacingPercentEscapesUsingEncoding(ZoStringEncoding encoding) const {
    std::string bytes;
    auto hexv = [](char16_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Text between escapes keeps its characters; only escaped bytes go
    // through the encoding.
    std::u16string out;
    for (std::size_t i = 0; i < s_.size();) {
        if (s_[i] != u'%') {
            out.push_back(s_[i++]);
            continue;
        }
        bytes.clear();
        // Neighbouring escapes are gathered and decoded together, because one character may span
        // several: %C3 and %A9 are invalid UTF-8 alone but make U+00E9 as a pair.
        while (i < s_.size() && s_[i] == u'%') {
            if (i + 2 >= s_.size()) return nullptr;
            int h = hexv(s_[i + 1]), l = hexv(s_[i + 2]);
            if (h < 0 || l < 0) return nullptr;
            bytes.push_back(static_cast<char>(h << 4 | l));
            i += 3;
        }
        std::u16string part;
        if (!decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), encoding, part)) return nullptr;
        out += part;
    }
    return make<ZoString>(std::move(out));
}

// Files ------------------------------------------------------------------------

Ref<ZoString> ZoString::stringWithContentsOfFile(const ZoString* path, ZoStringEncoding encoding, Ref<ZoError>* error) {
    // A read failure is reported through the error that is passed down here; the code below
    // reports just the bytes that do not decode.
    auto data = ZoData::dataWithContentsOfFile(path, error);
    if (!data) return nullptr;
    auto s = stringWithData(data, encoding);
    if (!s)
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileReadCorruptFileError,
                                                        ZoString::stringWithFormat("The file %@ is not valid in the encoding.", path)));
    return s;
}

bool ZoString::writeToFile(const ZoString* path, bool atomically, ZoStringEncoding encoding, Ref<ZoError>* error) const {
    // The conversion comes before the write, so text that does not fit the encoding is refused
    // without a write being started.
    auto data = dataUsingEncoding(encoding, false);
    if (!data) {
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileWriteUnknownError,
                                                        ZoStr("The text cannot be written in that encoding.")));
        return false;
    }
    return data->writeToFile(path, atomically, error);
}

// Character sets ---------------------------------------------------------------

struct ZoCharacterSet::Impl {
    icu::UnicodeSet set;
};

ZoCharacterSet::ZoCharacterSet() : impl_(std::make_unique<Impl>()) {}
ZoCharacterSet::~ZoCharacterSet() = default;

namespace {
// Frozen sets cannot change, and assignment keeps a set frozen.
void assignThawed(icu::UnicodeSet& to, const icu::UnicodeSet& from) {
    // The target must not be frozen itself, since ICU ignores an assignment to a frozen set.
    // Callers pass the set of a newly made object.
    std::unique_ptr<icu::UnicodeSet> t(from.cloneAsThawed());
    to = *t;
}
Ref<ZoCharacterSet> fromPattern(const char16_t* pattern) {
    auto cs = make<ZoCharacterSet>();
    UErrorCode err = U_ZERO_ERROR;
    const_cast<ZoCharacterSet::Impl&>(cs->impl()).set.applyPattern(icu::UnicodeString(pattern), err);
    // Must follow applyPattern, because a frozen set ignores changes.
    const_cast<ZoCharacterSet::Impl&>(cs->impl()).set.freeze();
    return cs;
}
// The reference is given up on purpose: the function-local statics below hold raw pointers, so
// each set must live until the process ends. Their initialisation runs once even when threads race
// for it.
ZoCharacterSet* shared(const char16_t* pattern) { return fromPattern(pattern).leak(); }
}  // namespace

Ref<ZoCharacterSet> ZoCharacterSet::whitespaceCharacterSet() {
    // Tab and the space separators, without line breaks. The next set adds those.
    static ZoCharacterSet* s = shared(u"[\\t\\p{Zs}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::whitespaceAndNewlineCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\t\\n\\u000B\\f\\r\\u0085\\u2028\\u2029\\p{Zs}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::newlineCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\n\\u000B\\f\\r\\u0085\\u2028\\u2029]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::decimalDigitCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\p{Nd}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::letterCharacterSet() {
    // Combining marks count as letters, so a decomposed accented letter is matched in full.
    static ZoCharacterSet* s = shared(u"[\\p{L}\\p{M}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::lowercaseLetterCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\p{Ll}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::uppercaseLetterCharacterSet() {
    // Titlecase letters such as U+01C5 count as uppercase too.
    static ZoCharacterSet* s = shared(u"[\\p{Lu}\\p{Lt}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::alphanumericCharacterSet() {
    // Takes every number category, so fractions and Roman numeral characters belong here although
    // decimalDigitCharacterSet leaves them out.
    static ZoCharacterSet* s = shared(u"[\\p{L}\\p{M}\\p{N}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::punctuationCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\p{P}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::symbolCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\p{S}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::controlCharacterSet() {
    // Holds format characters such as the zero width joiner besides the control codes.
    static ZoCharacterSet* s = shared(u"[\\p{Cc}\\p{Cf}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::illegalCharacterSet() {
    // Unassigned code points, so the content depends on the Unicode version of the ICU library in
    // use.
    static ZoCharacterSet* s = shared(u"[\\p{Cn}]");
    return s;
}
Ref<ZoCharacterSet> ZoCharacterSet::nonBaseCharacterSet() {
    static ZoCharacterSet* s = shared(u"[\\p{M}]");
    return s;
}

Ref<ZoCharacterSet> ZoCharacterSet::characterSetWithCharactersInString(const ZoString* chars) {
    auto cs = make<ZoCharacterSet>();
    if (chars) {
        const auto& u = chars->u16();
        // The loop header has no step because uni::next moves i itself, past both halves of a
        // surrogate pair.
        for (std::size_t i = 0; i < u.size();) cs->impl_->set.add(static_cast<UChar32>(uni::next(u, i)));
    }
    cs->impl_->set.freeze();
    return cs;
}

Ref<ZoCharacterSet> ZoCharacterSet::characterSetWithRange(ZoRange range) {
    auto cs = make<ZoCharacterSet>();
    // ICU takes an inclusive end, hence the minus one: location 0x41 with length 26 adds 0x41 to
    // 0x5A. A range that runs past the last code point is cut there, and one that is empty or
    // starts beyond it adds nothing.
    if (range.length && range.location <= 0x10FFFF)
        cs->impl_->set.add(static_cast<UChar32>(range.location),
                           static_cast<UChar32>(std::min<ZoUInteger>(range.end() - 1, 0x10FFFF)));
    cs->impl_->set.freeze();
    return cs;
}

bool ZoCharacterSet::longCharacterIsMember(char32_t c) const { return impl_->set.contains(static_cast<UChar32>(c)); }

// The complement covers the whole range up to 0x10FFFF. It has to be taken on a thawed copy,
// before the freeze.
Ref<ZoCharacterSet> ZoCharacterSet::invertedSet() const {
    auto cs = make<ZoCharacterSet>();
    assignThawed(cs->impl_->set, impl_->set);
    cs->impl_->set.complement();
    cs->impl_->set.freeze();
    return cs;
}

Ref<ZoObject> ZoCharacterSet::copy() const {
    // An instance of exactly this class is frozen, so sharing it is as good as a copy. An instance
    // of a subclass may still change and gets a frozen copy.
    if (isMemberOfClass(ZoCharacterSet::staticClass())) return self();
    auto cs = make<ZoCharacterSet>();
    assignThawed(cs->impl_->set, impl_->set);
    cs->impl_->set.freeze();
    return cs;
}

Ref<ZoObject> ZoCharacterSet::mutableCopy() const {
    auto cs = make<ZoMutableCharacterSet>();
    // Left thawed, as the mutators would otherwise have no effect.
    assignThawed(cs->impl_->set, impl_->set);
    return cs;
}

// Compares the members alone, so a mutable and an immutable set with the same code points are
// equal.
bool ZoCharacterSet::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoCharacterSet*>(other);
    return o && o->impl_->set == impl_->set;
}

namespace {
const char* const kRangesKey = "ZO.ranges";
}

void ZoCharacterSet::encodeWithCoder(ZoCoder* coder) const {
    // First and last code point of each range, in ascending order.
    auto ranges = ZoMutableArray::array();
    // The set with 0 to 9 and A to F is stored as 48, 57, 65, 70. ICU keeps its ranges sorted and
    // apart, which is the form that initWithCoder demands.
    const icu::UnicodeSet& set = impl_->set;
    for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        ranges->addObject(ZoNumber::numberWithInt(set.getRangeStart(i)));
        ranges->addObject(ZoNumber::numberWithInt(set.getRangeEnd(i)));
    }
    if (coder->allowsKeyedCoding()) coder->encodeObject(ranges, kRangesKey);
    else coder->encodeObject(ranges);
}

// Checks the archived ranges before using them: the count must be even, and each range must start
// after the one before it ended and stay within Unicode. Other input raises an exception.
Ref<ZoObject> ZoCharacterSet::initWithCoder(ZoCoder* coder) {
    Ref<ZoObject> value = coder->allowsKeyedCoding() ? coder->decodeObjectForKey(kRangesKey) : coder->decodeObject();
    auto* ranges = cast<ZoArray>(value.get());
    if (!ranges || ranges->count() % 2 != 0)
        ZoException::raise(ZoInvalidUnarchiveOperationException, "a character set without its ranges");
    // Filled apart from the object, so a bad range raises before impl_ is touched.
    icu::UnicodeSet set;
    // Starting at -1 permits a first range from 0 and rejects negative values. Elements that are
    // not numbers also read as -1 and fail the same test.
    long long previousEnd = -1;
    for (ZoUInteger i = 0; i < ranges->count(); i += 2) {
        auto* first = cast<ZoNumber>(ranges->objectAtIndex(i));
        auto* last = cast<ZoNumber>(ranges->objectAtIndex(i + 1));
        long long a = first ? first->longLongValue() : -1, b = last ? last->longLongValue() : -1;
        if (a <= previousEnd || a > b || b > 0x10FFFF)
            ZoException::raise(ZoInvalidUnarchiveOperationException, "a character set with a bad range");
        set.add(static_cast<UChar32>(a), static_cast<UChar32>(b));
        previousEnd = b;
    }
    impl_->set = set;
    // The class of the receiver decides: a mutable set must stay thawed after loading.
    if (!cast<ZoMutableCharacterSet>(this)) impl_->set.freeze();
    return self();
}

// Gives an immutable, frozen snapshot, so later changes to this set do not reach the copy.
Ref<ZoObject> ZoMutableCharacterSet::copy() const {
    auto cs = make<ZoCharacterSet>();
    assignThawed(const_cast<Impl&>(cs->impl()).set, impl_->set);
    const_cast<Impl&>(cs->impl()).set.freeze();
    return cs;
}

void ZoMutableCharacterSet::addCharactersInString(const ZoString* chars) {
    if (!chars) return;
    const auto& u = chars->u16();
    for (std::size_t i = 0; i < u.size();) impl_->set.add(static_cast<UChar32>(uni::next(u, i)));
}
void ZoMutableCharacterSet::addCharactersInRange(ZoRange range) {
    if (range.length && range.location <= 0x10FFFF)
        impl_->set.add(static_cast<UChar32>(range.location),
                       static_cast<UChar32>(std::min<ZoUInteger>(range.end() - 1, 0x10FFFF)));
}
void ZoMutableCharacterSet::removeCharactersInString(const ZoString* chars) {
    if (!chars) return;
    const auto& u = chars->u16();
    for (std::size_t i = 0; i < u.size();) impl_->set.remove(static_cast<UChar32>(uni::next(u, i)));
}
// Same clipping as when adding: the end is inclusive, and the part beyond the last code point is
// ignored.
void ZoMutableCharacterSet::removeCharactersInRange(ZoRange range) {
    if (range.length && range.location <= 0x10FFFF)
        impl_->set.remove(static_cast<UChar32>(range.location),
                          static_cast<UChar32>(std::min<ZoUInteger>(range.end() - 1, 0x10FFFF)));
}
void ZoMutableCharacterSet::formUnionWithCharacterSet(const ZoCharacterSet* other) {
    if (other) impl_->set.addAll(other->impl().set);
}
// A null set counts as empty, so the intersection clears this set, whereas a union with null
// changes nothing.
void ZoMutableCharacterSet::formIntersectionWithCharacterSet(const ZoCharacterSet* other) {
    if (other) impl_->set.retainAll(other->impl().set);
    else impl_->set.clear();
}
// Works in place, and inverting twice restores the set.
void ZoMutableCharacterSet::invert() { impl_->set.complement(); }

}  // namespace zo
