/*
 * Free functions over ZoString for hex conversion, comparison, counting, cleaning, truncation and
 * escaping. The hex functions share hexDigitValue and two raw byte converters, which leave buffer
 * sizes to their callers. Functions that return a new string build it apart from their input, and
 * several hand back the input object itself when there is nothing to change. The in-place editors
 * for mutable strings at the end also serve the copying variants, which duplicate the text first
 * and then edit the duplicate. Null is accepted by some functions and dereferenced by others, so
 * check the one you call.
 */
#include "base/ZoString_QLO.hpp"

#include <cstdio>
#include <vector>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoData_QLO.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoProcessInfo.hpp"

namespace base {

using namespace zo;

namespace {
constexpr std::size_t kHexLimit = 10000;
// Returns the same object, not a copy; the const_cast is there because Ref holds a non-const
// pointer.
Ref<ZoString> keep(const ZoString* t) { return Ref<ZoString>(const_cast<ZoString*>(t)); }
}  // namespace

std::uint8_t hexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return static_cast<std::uint8_t>(c - u'0');
    if (c >= u'a' && c <= u'f') return static_cast<std::uint8_t>(c - u'a' + 10);
    if (c >= u'A' && c <= u'F') return static_cast<std::uint8_t>(c - u'A' + 10);
    // 255 lies outside 0 to 15, so callers test for a hex digit with a plain comparison against
    // 15.
    return 255;
}

// The caller provides 2 * count chars in out. No terminating zero is written, and the result is 1
// whatever the input.
int hexStringFromBytes(const std::uint8_t* bytes, std::size_t count, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return 1;
}

// Takes digits in pairs from the left, and an odd last digit becomes a byte of its own: "abc"
// gives 0xab and 0x0c. So out needs room for half the length rounded up. A null or empty text
// succeeds with zero bytes. On failure count is left untouched, though out may already hold the
// bytes read before the bad digit.
bool bytesFromHexString(const char* hex, std::uint8_t* out, std::size_t* count) {
    std::size_t n = 0;
    for (const char* p = hex; p && *p;) {
        // One number of at most two digits, as formatted input would read it.
        if (hexDigitValue(static_cast<unsigned char>(p[0])) > 15) return false;
        unsigned v = hexDigitValue(static_cast<unsigned char>(p[0]));
        if (p[1] && hexDigitValue(static_cast<unsigned char>(p[1])) <= 15) {
            v = v * 16 + hexDigitValue(static_cast<unsigned char>(p[1]));
        } else if (p[1]) {
            return false;
        }
        out[n++] = static_cast<std::uint8_t>(v);
        p += p[1] ? 2 : 1;
    }
    if (count) *count = n;
    return true;
}

Ref<ZoString> stringWithHexString(const ZoString* hex) {
    Ref<ZoData> data = dataWithHexString(hex);
    return data ? ZoString::stringWithData(data, ZoUTF8StringEncoding) : nullptr;
}

Ref<ZoString> hexStringRepresentation(const ZoString* text) {
    const std::string u = text ? text->utf8() : std::string();
    // Sized up front to two digits per UTF-8 byte, as the converter does no bounds check. A null
    // text gives an empty string, not null.
    std::string out(u.size() * 2, '\0');
    hexStringFromBytes(reinterpret_cast<const std::uint8_t*>(u.data()), u.size(), out.data());
    return ZoStr(out);
}

Ref<ZoData> convertHexStringToData(const ZoString* text) { return dataWithHexString(text); }

std::uint32_t hexValueInRange(const ZoString* text, ZoRange range) {
    std::uint32_t v = 0;
    // Stops at the end of the text if the range reaches past it. "1F" gives 1 * 16 + 15 = 31; with
    // more than eight digits the upper ones are shifted out of the 32 bits.
    for (ZoUInteger i = range.location; i < range.end() && text && i < text->length(); ++i)
        v = v * 16 + hexDigitValue(text->u16()[i]);
    return v;
}

bool isCharacterHexAtIndex(const ZoString* text, ZoUInteger index) {
    return text && index < text->length() && hexDigitValue(text->u16()[index]) <= 15;
}

Ref<ZoString> qlo_convertToUTF8Hexa(const ZoString* text) {
    // The limit counts UTF-8 bytes here and hex digits in the decoder below. Text of 4999 bytes
    // becomes 9998 digits and can be read back, while 5000 bytes become 10000 digits, which the
    // decoder refuses.
    if (!text || text->utf8().size() >= kHexLimit) return nullptr;
    return hexStringRepresentation(text);
}

Ref<ZoString> qlo_stringFromUTF8HexaString(const ZoString* hex) {
    if (!hex) return nullptr;
    const std::string h = hex->utf8();
    if (h.size() >= kHexLimit) return nullptr;
    // The extra byte makes room for an odd last digit and keeps the buffer from being empty.
    std::vector<std::uint8_t> bytes(h.size() / 2 + 1);
    std::size_t n = 0;
    if (!bytesFromHexString(h.c_str(), bytes.data(), &n)) return nullptr;
    return ZoString::stringWithBytes(bytes.data(), n, ZoUTF8StringEncoding);
}

Ref<ZoString> qlo_convertToUCS2Hexa(const ZoString* text) {
    if (!text) return nullptr;
    std::string out;
    for (char16_t c : text->u16()) {
        char b[5];
        // Four digits for each UTF-16 unit, high byte first, so b needs five chars with the
        // terminator. A character outside the basic plane comes out as its two surrogates, eight
        // digits.
        std::snprintf(b, sizeof b, "%04x", static_cast<unsigned>(c));
        out += b;
    }
    return ZoStr(out);
}

Ref<ZoString> qlo_stringFromUCS2HexaString(const ZoString* hex) {
    if (!hex) return nullptr;
    const std::string h = hex->utf8();
    std::vector<std::uint8_t> bytes(h.size() / 2 + 1);
    std::size_t n = 0;
    if (!bytesFromHexString(h.c_str(), bytes.data(), &n)) return nullptr;
    std::u16string units;
    // Joins two bytes into one unit, high byte first: "00410042" gives 0x0041 and 0x0042, "AB". A
    // last byte without a partner is dropped.
    for (std::size_t i = 0; i + 1 < n; i += 2) units.push_back(static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1]));
    return ZoString::stringWithU16(std::move(units));
}

Ref<ZoString> uuidString() { return ZoUUID::UUID()->UUIDString(); }
Ref<ZoString> uniqueId() { return ZoUUID::UUID()->UUIDString(); }

std::uint32_t unsignedIntValue(const ZoString* text) {
    if (!text) return 0;
    std::uint32_t v = 0;
    for (char c : text->utf8()) {
        // Any other character makes the whole result 0, a sign or a space included, so 0 does not
        // tell a bad text from "0". Larger values wrap at 32 bits: "4294967297" gives 1.
        if (c < '0' || c > '9') return 0;
        v = v * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

Ref<ZoString> _stringByReplacingChar(const ZoString* text, char from, char to) {
    std::string u = text ? text->utf8() : std::string();
    // Works on single UTF-8 bytes, so both from and to should be ASCII; another value could split
    // or break a multi-byte character.
    for (char& c : u)
        if (c == from) c = to;
    return ZoString::stringWithUTF8String(u);
}

Ref<ZoString> stringByConvertingToDottedName(const ZoString* text) {
    return text->stringByReplacingOccurrencesOfString(ZoStr("_"), ZoStr("."));
}
Ref<ZoString> stringByConvertingToUnderscoredName(const ZoString* text) {
    return text->stringByReplacingOccurrencesOfString(ZoStr("."), ZoStr("_"));
}

ZoComparisonResult qloNumericalCompare(const ZoString* text, const ZoString* other) {
    return text->compare(other, ZoNumericSearch);
}
ZoComparisonResult caseInsensitiveDiacriticalCompare(const ZoString* text, const ZoString* other) {
    return text->compare(other, ZoDiacriticInsensitiveSearch);
}
bool isCaseInsensitiveDiacriticalEqualToString(const ZoString* text, const ZoString* other) {
    return caseInsensitiveDiacriticalCompare(text, other) == ZoOrderedSame;
}

// Sorts blank texts last. A text with visible characters comes before one of whitespace alone, and
// that comes before an empty one: "b", " ", "". Two visible texts are compared trimmed, two
// whitespace texts as they stand.
ZoComparisonResult orvidaCompare(const ZoString* text, const ZoString* other) {
    auto ws = ZoCharacterSet::whitespaceAndNewlineCharacterSet();
    Ref<ZoString> a = text->stringByTrimmingCharactersInSet(ws);
    Ref<ZoString> b = other->stringByTrimmingCharactersInSet(ws);
    if (a->length()) return b->length() ? caseInsensitiveDiacriticalCompare(a, b) : ZoOrderedAscending;
    if (b->length()) return ZoOrderedDescending;
    if (!text->length() && !other->length()) return ZoOrderedSame;
    if (!text->length()) return ZoOrderedDescending;
    if (!other->length()) return ZoOrderedAscending;
    return caseInsensitiveDiacriticalCompare(text, other);
}

Ref<ZoString> stringWithLossyASCIIConversion(const ZoString* text) {
    Ref<ZoData> d = text->dataUsingEncoding(ZoASCIIStringEncoding, true);
    return d ? ZoString::stringWithData(d, ZoASCIIStringEncoding) : nullptr;
}

Ref<ZoString> stringWithUTF8Conversion(const ZoString* text) {
    Ref<ZoData> d = text->dataUsingEncoding(ZoUTF8StringEncoding, true);
    return d ? ZoString::stringWithData(d, ZoASCIIStringEncoding) : nullptr;
}

bool qlo_canReallyBeEncodedLosslessInEncoding(const ZoString* text, ZoStringEncoding encoding) {
    // ASCII goes there and back unchanged exactly when every unit is below 0x80.
    if (encoding == ZoASCIIStringEncoding) {
        for (char16_t c : text->u16())
            if (c >= 0x80) return false;
        return true;
    }
    // The strict conversion may already refuse. If it does not, the bytes are decoded again and
    // compared literally, so a character replaced by a similar one counts as a loss.
    Ref<ZoData> d = text->dataUsingEncoding(encoding, false);
    if (!d) return false;
    Ref<ZoString> back = ZoString::stringWithData(d, encoding);
    return back && back->compare(text, ZoLiteralSearch) == ZoOrderedSame;
}

// Digits are ASCII 0 to 9 here. An empty text has no other character and gives false, so a caller
// that wants a number must check the length as well.
bool containsNonDigitChar(const ZoString* text) {
    for (char16_t c : text->u16())
        if (c < u'0' || c > u'9') return true;
    return false;
}

ZoUInteger qlo_countOfCharactersFromSet(const ZoString* text, const ZoCharacterSet* set) {
    ZoUInteger n = 0;
    for (char16_t c : text->u16())
        if (set->characterIsMember(c)) ++n;
    return n;
}

// Counts matches that do not overlap, since each search starts where the last match ended: "aa" is
// found once in "aaa". An empty part gives 0.
ZoUInteger occurrenceNb(const ZoString* text, const ZoString* part) {
    if (!text || !part || part->length() == 0) return 0;
    ZoUInteger n = 0;
    ZoRange r = text->rangeOfString(part, ZoLiteralSearch);
    while (r.location != ZoNotFound && r.length > 0) {
        ++n;
        if (r.end() >= text->length()) break;
        r = text->rangeOfString(part, ZoLiteralSearch, ZoMakeRange(r.end(), text->length() - r.end()));
    }
    return n;
}

Ref<ZoString> unQuotedString(const ZoString* text) {
    if (!text->length() || text->u16()[0] != u'"') {
        QLO_LOG("no quoted string: %@", text);
        return keep(text);
    }
    const auto& s = text->u16();
    // Searches backwards for the closing quote and stops before index 0, so the opening quote is
    // not taken for it. Inner quotes stay and anything after the last quote is dropped: "a"b"c
    // becomes a"b. A lone quote falls through to the log line and gives an empty string.
    for (std::size_t i = s.size(); i-- > 1;)
        if (s[i] == u'"') return text->substringWithRange(ZoMakeRange(1, i - 1));
    QLO_LOG("unusual string: %@", text);
    return text->substringFromIndex(1);
}

Ref<ZoString> stringWithASCIIZ(const char* bytes) {
    return bytes ? ZoString::stringWithCString(bytes, ZoASCIIStringEncoding) : nullptr;
}

Ref<ZoString> qlo_truncationToMaxLength(const ZoString* text, std::int32_t maximum, const ZoArray* modifiers) {
    Ref<ZoString> cut = keep(text);
    // A negative maximum turns into a huge unsigned value and cuts nothing here; the test for max
    // below 1 deals with it later.
    if (text->length() > static_cast<std::uint32_t>(maximum)) cut = text->substringToIndex(static_cast<std::uint32_t>(maximum));
    std::int64_t max = maximum;
    if (modifiers) {
        for (auto& m : modifiers->vector()) {
            auto* d = cast<ZoDictionary>(m.get());
            if (!d) continue;
            auto* part = cast<ZoString>(d->objectForKey("stringModifier"));
            auto* value = cast<ZoNumber>(d->objectForKey("lengthModifier"));
            if (!part || !value || value->intValue() == 0) continue;
            const ZoUInteger found = occurrenceNb(cut, part);
            if (!found) continue;
            // Moves the limit by lengthModifier for each occurrence in the text already cut. With
            // maximum 10, two occurrences and a modifier of -1, max becomes 8 and the text is cut
            // again to 8 units. As the text was first cut to maximum, positive modifiers can
            // offset negative ones but bring nothing back.
            max += static_cast<std::int64_t>(value->intValue()) * static_cast<std::int64_t>(found);
            QLO_LOG("Found %d occurrences of <%@> into <%@>, so now maxLen is %d", static_cast<int>(found), part, cut,
                    static_cast<int>(max));
        }
    }
    // No room left gives null, not an empty string, so a maximum of 0 without modifiers gives null
    // too.
    if (max < 1) return nullptr;
    if (cut->length() > static_cast<ZoUInteger>(max)) return cut->substringToIndex(static_cast<ZoUInteger>(max));
    return cut;
}

Ref<ZoString> prettyPrintKeepCR(const ZoString* text, bool keepCR) {
    auto m = ZoMutableString::stringWithString(text);
    if (keepCR) {
        // Newlines go first, because the next step adds newlines of its own that would otherwise
        // be escaped. By then a CR LF pair has become \r, break, \n, break, and the third
        // replacement joins it into \r\n with a single break.
        m->replaceOccurrencesOfString(u"\n", u"\\n\n");
        m->replaceOccurrencesOfString(u"\r", u"\\r\n");
        m->replaceOccurrencesOfString(u"\\r\n\\n\n", u"\\r\\n\n");
    } else {
        m->replaceOccurrencesOfString(u"\n", u"\\n");
        m->replaceOccurrencesOfString(u"\r", u"\\r");
    }
    // These named escapes must come before the loop below, which would write ESC as \27.
    // Backslashes already in the text are not doubled, so the result cannot be turned back without
    // doubt.
    m->replaceOccurrencesOfString(u"\x1b", u"\\e");
    m->replaceOccurrencesOfString(u"\a", u"\\a");
    m->replaceOccurrencesOfString(u"\b", u"\\b");
    m->replaceOccurrencesOfString(u"\f", u"\\f");
    m->replaceOccurrencesOfString(u"\t", u"\\t");
    std::u16string out;
    for (char16_t c : m->u16()) {
        // The remaining control characters are written as a backslash and their decimal code, so 1
        // becomes \1. Newlines pass, as the keepCR branch puts them in on purpose.
        if (c < 32 && c != u'\n') {
            for (char ch : "\\" + std::to_string(static_cast<int>(c))) out.push_back(static_cast<char16_t>(ch));
        } else {
            out.push_back(c);
        }
    }
    m->mutableU16() = std::move(out);
    return m;
}

Ref<ZoString> qlo_stringByRemovingHTMLTags(const ZoString* text) {
    if (text->u16().find(u'<') == std::u16string::npos) return keep(text);
    auto m = ZoMutableString::stringWithString(text);
    auto& s = m->mutableU16();
    std::size_t p = s.find(u'<');
    while (p != std::u16string::npos) {
        // A closing p tag becomes a newline unless it ends the text, where it is erased like other
        // tags: "<p>one</p><p>two</p>" gives "one", a newline and "two". The match is
        // case-sensitive.
        if (s.compare(p + 1, 3, u"/p>") == 0 && p + 4 < s.size()) {
            s.replace(p, 4, u"\n");
        } else {
            const std::size_t close = s.find(u'>', p);
            // A < with no > after it is not a tag; it stays, with the rest of the text.
            if (close == std::u16string::npos) break;
            s.erase(p, close - p + 1);
        }
        // The search resumes at the same index, because the erase moved the following text there.
        p = s.find(u'<', p);
    }
    return m;
}

Ref<ZoMutableString> qlo_stringByRemovingCharactersFromSet(const ZoString* text, const ZoCharacterSet* set) {
    auto m = ZoMutableString::stringWithString(text);
    deleteCharactersFromSet(m, set);
    return m;
}

Ref<ZoMutableString> qlo_stringByReplacingCharactersFromSet(const ZoString* text, const ZoCharacterSet* set,
                                                           const ZoString* replacement, bool onePerRange) {
    auto m = ZoMutableString::stringWithString(text);
    replaceCharactersFromSet(m, set, replacement, onePerRange);
    return m;
}

Ref<ZoString> qlo_stringWithLegalURLCharactersThatShouldBeEscapedIfYouWantToEmbedThemInAURLSafely() {
    return ZoStr("!$&'()*+,./:;=?@~");
}

Ref<ZoString> qlo_stringByAddingPercentEscapesUsingEncoding(const ZoString* text, ZoStringEncoding encoding,
                                                           const ZoString* legal) {
    return text->stringByAddingPercentEscapes(encoding, nullptr, legal);
}

// Proposes a name that follows those in use. With def "Untitled 3" and used "Untitled" and
// "Untitled 4", the base is "Untitled", the highest number is 4 and the result is "Untitled 5". If
// no used name gives a number, def comes back unchanged, its own number included.
Ref<ZoString> guessedStringForDefaultString(const ZoString* def, const ZoArray* used) {
    if (!def || !used || used->count() == 0) return keep(def);
    Ref<ZoString> base = keep(def);
    Ref<ZoArray> words = def->componentsSeparatedByString(ZoStr(" "));
    if (words->count() > 1) {
        auto* last = static_cast<ZoString*>(words->lastObject());
        // The last word counts as a number if it is all digits and above zero; otherwise it stays
        // part of the base.
        if (last->length() && !containsNonDigitChar(last) && last->integerValue() > 0) {
            base = words->subarrayWithRange(ZoMakeRange(0, words->count() - 1))->componentsJoinedByString(ZoStr(" "));
        }
    }
    ZoInteger n = 0;
    for (auto& o : used->vector()) {
        auto* t = cast<ZoString>(o.get());
        if (!t) continue;
        if (t->isEqualToString(base)) {
            // The bare base counts as number 1, so the next proposal is 2.
            n = std::max<ZoInteger>(n, 1);
        } else {
            Ref<ZoArray> parts = t->componentsSeparatedByString(base);
            // Two parts with the first one empty mean the name starts with the base and holds it
            // once. A remainder that is no number yields 0 and leaves n alone.
            if (parts->count() == 2 && static_cast<ZoString*>(parts->objectAtIndex(0))->length() == 0)
                n = std::max<ZoInteger>(n, static_cast<ZoString*>(parts->objectAtIndex(1))->integerValue());
        }
    }
    if (n == 0) return keep(def);
    return ZoString::stringWithFormat("%@ %i", base, static_cast<int>(n + 1));
}

void deleteCharactersFromSet(ZoMutableString* text, const ZoCharacterSet* set) {
    std::u16string out;
    for (char16_t c : text->u16())
        if (!set->characterIsMember(c)) out.push_back(c);
    text->mutableU16() = std::move(out);
}

void replaceCharactersFromSet(ZoMutableString* text, const ZoCharacterSet* set, const ZoString* replacement,
                              bool onePerRange) {
    // The conditional gives a temporary string that the const reference keeps alive to the end of
    // the function, so a null replacement acts as an empty one.
    const std::u16string& with = replacement ? replacement->u16() : std::u16string();
    std::u16string out;
    const std::u16string& s = text->u16();
    for (std::size_t i = 0; i < s.size();) {
        if (!set->characterIsMember(s[i])) {
            out.push_back(s[i++]);
            continue;
        }
        out += with;
        ++i;
        // Skips the rest of a run after one replacement: with "-" in the set and "+" as
        // replacement, "a--b" gives "a+b", and "a++b" when onePerRange is false.
        if (onePerRange)
            while (i < s.size() && set->characterIsMember(s[i])) ++i;
    }
    text->mutableU16() = std::move(out);
}

void interpretCRLF(ZoMutableString* text) {
    text->replaceOccurrencesOfString(u"\\r", u"\r");
    text->replaceOccurrencesOfString(u"\\n", u"\n");
}

void appendUnsignedChar(ZoMutableString* text, unsigned char byte) {
    // A zero byte adds nothing.
    if (byte == 0) return;
    const char s[2] = {static_cast<char>(byte), 0};
    Ref<ZoString> piece = ZoString::stringWithUTF8String(std::string_view(s, 1));
    // A byte from 0x80 up is not valid UTF-8 by itself, so it is read as Latin-1: 0xE9 adds é.
    if (!piece) piece = ZoString::stringWithBytes(s, 1, ZoISOLatin1StringEncoding);
    if (piece) text->appendString(piece);
}

}  // namespace base
