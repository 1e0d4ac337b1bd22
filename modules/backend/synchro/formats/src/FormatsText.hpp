#pragma once
// Text helpers shared by the parsers.

#include <cstdint>
#include <cstring>
#include <string>

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace formats {

// Trims the platform's white space (and, when asked, line breaks) at both ends.
void trimWhiteSpace(std::u16string& text, bool alsoNewlines);

// Index of a name in a table; `fallback` when it is not there.
int indexInTable(const zo::ZoArray* table, const zo::ZoString* name, int fallback);

// The first value of a parameter when it is a text; none when the
// parameter is not there or has no value.
zo::ZoString* firstParamValue(const zo::ZoDictionary* params, const zo::ZoString* name);

// Whether every byte is below 0x80, eight at a time.
inline bool allASCII(const std::uint8_t* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i)
        if (b[i] >= 0x80) return false;
    return true;
}

// Whether a text holds the ASCII unit `c`: its units' bytes searched at
// once, and the unit of each such byte found looked at.
inline bool containsUnit(const std::u16string& s, char c) {
    const char* const bytes = reinterpret_cast<const char*>(s.data());
    const std::size_t n = s.size() * 2;
    for (std::size_t i = 0; i < n;) {
        const void* at = std::memchr(bytes + i, c, n - i);
        if (!at) return false;
        const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(at) - bytes);
        if (s[k / 2] == static_cast<char16_t>(c)) return true;
        i = k + 1;
    }
    return false;
}

}  // namespace formats
