#pragma once
// Stand-in for the outside text-encoding converter: bytes in a charset to
// UTF-16 text and back, for what the object runtime's own string encodings
// do not cover (UTF-7 above all). Conversions never lose characters: a
// byte sequence or character that does not convert fails the whole call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32) && defined(VUX_BUILDING)
#define VUX_API __declspec(dllexport)
#elif defined(VUX_BUILDING)
#define VUX_API __attribute__((visibility("default")))
#else
#define VUX_API
#endif

namespace vux {

// Converter identifiers. Only this library interprets them.
enum VUXEncoding : int {
    VUXEncodingUnknown = 0,
    VUXEncodingUTF7 = 1,
    VUXEncodingUTF8 = 2,
    VUXEncodingISOLatin1 = 3,
    VUXEncodingASCII = 4,
};

// Text from bytes; none when the bytes are not valid in the encoding.
VUX_API std::optional<std::u16string> VUXTextFromBuffer(const std::uint8_t* bytes, std::size_t length, int encoding);
// Bytes from text; none when a character cannot be written in the encoding.
VUX_API std::optional<std::vector<std::uint8_t>> VUXBufferFromText(const std::u16string& text, int encoding);

}  // namespace vux
