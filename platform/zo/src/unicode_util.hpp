#pragma once
// UTF-8 / UTF-16 helpers shared by the text code.

#include <cstdint>
#include <string>
#include <string_view>

namespace zo::uni {

// Strict UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
// Returns false on any ill-formed sequence.
bool utf8ToUtf16(std::string_view in, std::u16string& out);
// Lone surrogates become U+FFFD when `lossy`, else the call fails.
bool utf16ToUtf8(std::u16string_view in, std::string& out, bool lossy = true);

inline bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Code point at i (lone surrogates answer themselves); advances i.
inline char32_t next(std::u16string_view s, std::size_t& i) {
    char16_t c = s[i++];
    if (isHigh(c) && i < s.size() && isLow(s[i])) {
        char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(s[i]) - 0xDC00);
        ++i;
        return cp;
    }
    return c;
}
inline void append(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(cp));
    }
}

}  // namespace zo::uni
