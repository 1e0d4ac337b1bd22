/*
 * Converts bytes to UTF-16 text and back through ICU. Both public functions open a strict
 * converter, convert in one pass into a buffer sized for the worst case, and shrink it to what was
 * written. The converter lives for one call only, so calls share no state.
 */
#include "vux/VUXConverter.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>

namespace vux {

namespace {

const char* icuName(int encoding) {
    switch (encoding) {
        case VUXEncodingUTF7: return "UTF-7";
        case VUXEncodingUTF8: return "UTF-8";
        case VUXEncodingISOLatin1: return "ISO-8859-1";
        case VUXEncodingASCII: return "US-ASCII";
        // An unknown identifier ends as an empty result in both public functions.
        default: return nullptr;
    }
}

struct Closer {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, Closer>;

// A converter that stops at the first byte or character it cannot map.
Converter strictConverter(int encoding) {
    const char* name = icuName(encoding);
    if (!name) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // Owned before the status is checked, so each early return closes it.
    Converter c(ucnv_open(name, &status));
    if (U_FAILURE(status)) return nullptr;
    // ICU's default callbacks put in substitute characters, which would hide a loss. Its calls do
    // nothing once status holds a failure, so one check covers both.
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return c;
}

}  // namespace

std::optional<std::u16string> VUXTextFromBuffer(const std::uint8_t* bytes, std::size_t length, int encoding) {
    Converter c = strictConverter(encoding);
    // Null bytes with length 0 are allowed and give empty text.
    if (!c || (!bytes && length)) return std::nullopt;
    // No supported encoding yields more than one UTF-16 unit per byte.
    std::u16string out(length + 1, u'\0');
    const char* src = reinterpret_cast<const char*>(bytes);
    const char* srcEnd = src + length;
    UChar* dst = reinterpret_cast<UChar*>(out.data());
    UChar* dstStart = dst;
    UErrorCode status = U_ZERO_ERROR;
    // flush = true: a sequence cut off at the end is an error too.
    ucnv_toUnicode(c.get(), &dst, dst + out.size(), &src, srcEnd, nullptr, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(dst - dstStart));
    return out;
}

std::optional<std::vector<std::uint8_t>> VUXBufferFromText(const std::u16string& text, int encoding) {
    Converter c = strictConverter(encoding);
    if (!c) return std::nullopt;
    // UTF-7 can take up to about 8/3 bytes per unit plus the shift characters.
    std::vector<std::uint8_t> out(text.size() * 4 + 16);
    const UChar* src = reinterpret_cast<const UChar*>(text.data());
    const UChar* srcEnd = src + text.size();
    char* dst = reinterpret_cast<char*>(out.data());
    char* dstStart = dst;
    UErrorCode status = U_ZERO_ERROR;
    // Flushing also writes the end of an open UTF-7 shift and rejects a lone high surrogate at the
    // end.
    ucnv_fromUnicode(c.get(), &dst, dst + out.size(), &src, srcEnd, nullptr, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(dst - dstStart));
    return out;
}

}  // namespace vux
