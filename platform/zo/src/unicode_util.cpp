/*
 * Converts text between UTF-8 and UTF-16 in one pass each way, replacing whatever the output
 * string held before. The decoder checks a whole sequence before it appends the code point; the
 * encoder takes code points from next, which joins surrogate pairs. A false return leaves the part
 * converted so far in out, so the result must be checked before out is used.
 */
#include "unicode_util.hpp"

namespace zo::uni {

bool utf8ToUtf16(std::string_view in, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const auto* e = p + in.size();
    // The leading ASCII run (often the whole text) in one go.
    std::size_t ascii = 0;
    while (ascii < in.size() && p[ascii] < 0x80) ++ascii;
    out.clear();
    // Enough for the whole text: one to three bytes give one unit, and four bytes give two.
    out.reserve(in.size());
    out.resize(ascii);
    for (std::size_t k = 0; k < ascii; ++k) out[k] = char16_t(p[k]);
    p += ascii;
    while (p < e) {
        unsigned c = *p;
        if (c < 0x80) {
            out.push_back(char16_t(c));
            ++p;
            continue;
        }
        char32_t cp;
        int extra;
        char32_t min;
        if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; extra = 1; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; extra = 2; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; extra = 3; min = 0x10000; }
        else return false;
        // The lead byte and its extra bytes must all be there: a lone C3 at the end has e - p = 1
        // and extra = 1, and fails.
        if (e - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned cc = p[k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E0 80 80 passes the byte checks but gives 0, below its min of 0x800; F4 90 80 80 gives
        // 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        append(out, cp);
        p += extra + 1;
    }
    return true;
}

bool utf16ToUtf8(std::u16string_view in, std::string& out, bool lossy) {
    out.clear();
    out.reserve(in.size() + in.size() / 2);
    for (std::size_t i = 0; i < in.size();) {
        char16_t u = in[i];
        if (u < 0x80) {
            out.push_back(char(u));
            ++i;
            continue;
        }
        char32_t cp = next(in, i);
        // A joined pair is at least 0x10000, so a value in this range is a surrogate without its
        // partner.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (!lossy) return false;
            cp = 0xFFFD;
        }
        if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

}  // namespace zo::uni
