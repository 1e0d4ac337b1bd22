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

}  // namespace formats
