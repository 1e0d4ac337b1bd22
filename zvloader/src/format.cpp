/*
 * Turns a printf-style format and its arguments into narrow or wide text in a caller's buffer. One
 * template core walks the format and sends each output unit to a Writer, which stores what fits
 * and goes on counting. Text of the format's own width is copied unit by unit; text of the other
 * width is decoded to code points and encoded again. The two public functions hand the core a copy
 * of the argument list.
 */
#include "format.hpp"

#include <cstdint>

namespace zvloader {

namespace {

// Stores a unit only while a place remains for the terminator but counts each one, so length is
// the full size needed. With capacity 4, "hello" stores "hel" and leaves length at 5.
template <class Out>
struct Writer {
    Out* out;
    std::size_t capacity;
    std::size_t length = 0;
    void put(Out c) {
        if (out && length + 1 < capacity) out[length] = c;
        ++length;
    }
};

// Code points of a UTF-16 text; a lone surrogate reads as U+FFFD.
template <class F>
void eachCodePointUtf16(const WChar* s, F&& f) {
    for (std::size_t i = 0; s[i];) {
        char32_t c = static_cast<char16_t>(s[i]);
        // s[i] is not zero here, so s[i + 1] is at worst the terminator, which fails the range
        // test. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && static_cast<char16_t>(s[i + 1]) >= 0xDC00 &&
            static_cast<char16_t>(s[i + 1]) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[i + 1]) - 0xDC00);
            i += 2;
        } else {
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
            ++i;
        }
        f(c);
    }
}

// Code points of a UTF-8 text; a malformed byte reads as U+FFFD.
template <class F>
void eachCodePointUtf8(const char* s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char b = *p;
        // The lead byte's high bits tell how many continuation bytes follow; -1 marks a byte that
        // cannot start a sequence, such as a stray 0x80.
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) {
            f(0xFFFD);
            ++p;
            continue;
        }
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        int k = 1;
        for (; k <= extra; ++k) {
            // The terminator is no continuation byte either, so a cut-off sequence ends the loop
            // before anything past the text is read.
            if ((p[k] & 0xC0) != 0x80) break;
            c = (c << 6) | (p[k] & 0x3F);
        }
        // Refuses cut-off and overlong sequences, surrogates and values past 0x10FFFF. One U+FFFD
        // stands for the lead and the continuation bytes read: E2 82 41 yields U+FFFD, then "A".
        if (k <= extra || (extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
            c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            f(0xFFFD);
            p += k;
            continue;
        }
        f(c);
        p += extra + 1;
    }
}

void putUtf8(Writer<char>& w, char32_t c) {
    if (c < 0x80) {
        w.put(static_cast<char>(c));
    } else if (c < 0x800) {
        w.put(static_cast<char>(0xC0 | (c >> 6)));
        w.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        w.put(static_cast<char>(0xE0 | (c >> 12)));
        w.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        w.put(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        w.put(static_cast<char>(0xF0 | (c >> 18)));
        w.put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        w.put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        w.put(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// 0x1F600 less 0x10000 is 0xF600; its top ten bits 0x3D and low ten 0x200 give D83D DE00.
void putUtf16(Writer<WChar>& w, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        w.put(static_cast<WChar>(0xD800 + (c >> 10)));
        w.put(static_cast<WChar>(0xDC00 + (c & 0x3FF)));
    } else {
        w.put(static_cast<WChar>(c));
    }
}

void putText(Writer<char>& w, const char* s) {
    while (*s) w.put(*s++);
}
void putText(Writer<char>& w, const WChar* s) {
    eachCodePointUtf16(s, [&](char32_t c) { putUtf8(w, c); });
}
void putText(Writer<WChar>& w, const WChar* s) {
    while (*s) w.put(*s++);
}
void putText(Writer<WChar>& w, const char* s) {
    eachCodePointUtf8(s, [&](char32_t c) { putUtf16(w, c); });
}

template <class Out>
void putPadded(Writer<Out>& w, const char* digits, int width, bool left, bool zero) {
    int n = 0;
    while (digits[n]) ++n;
    if (!left) {
        // n was counted with the sign, so the zeros go between sign and digits and the width still
        // holds: -42 with "%05d" gives "-0042".
        const bool negative = digits[0] == '-';
        if (zero && negative) {
            w.put('-');
            ++digits;
        }
        for (int i = n; i < width; ++i) w.put(zero ? '0' : ' ');
    }
    while (*digits) w.put(static_cast<Out>(*digits++));
    if (left)
        for (int i = n; i < width; ++i) w.put(' ');
}

template <class Out, class In>
int formatCore(Out* out, std::size_t capacity, const In* f, va_list ap) {
    Writer<Out> w{out, capacity};
    while (*f) {
        if (*f != '%') {
            w.put(static_cast<Out>(*f++));
            continue;
        }
        ++f;
        bool left = false, zero = false;
        for (;; ++f) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        // The length letters decide what va_arg reads below; a wrong size would misread this and
        // later arguments. "h" changes nothing, since short arguments arrive as int.
        int longs = 0;
        bool size = false;
        while (*f == 'l' || *f == 'z' || *f == 'h') {
            if (*f == 'l') ++longs;
            if (*f == 'z') size = true;
            ++f;
        }
        char digits[32];
        // A format ending in "%" yields 0 without stepping past the terminator and falls to the
        // default case.
        const In conv = *f ? *f++ : 0;
        switch (conv) {
            case '%':
                w.put('%');
                break;
            case 'c':
                w.put(static_cast<Out>(va_arg(ap, int)));
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                const bool isSigned = conv == 'd' || conv == 'i';
                std::uint64_t mag;
                bool negative = false;
                if (isSigned) {
                    long long v = size ? static_cast<long long>(va_arg(ap, std::ptrdiff_t))
                                  : longs >= 2 ? va_arg(ap, long long)
                                  : longs == 1 ? va_arg(ap, long)
                                               : va_arg(ap, int);
                    negative = v < 0;
                    // Negating the lowest long long would overflow, so 1 is added before and given
                    // back unsigned: -5 goes to 4, then 5.
                    mag = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
                } else {
                    mag = size ? va_arg(ap, std::size_t)
                          : longs >= 2 ? va_arg(ap, unsigned long long)
                          : longs == 1 ? va_arg(ap, unsigned long)
                                       : va_arg(ap, unsigned int);
                }
                const unsigned base = (conv == 'x' || conv == 'X') ? 16 : 10;
                const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                char rev[24];
                int n = 0;
                // Digits come out lowest first and are reversed below; the do loop gives zero its
                // one digit. A 64-bit value has at most 20 decimal digits, so both buffers
                // suffice.
                do {
                    rev[n++] = set[mag % base];
                    mag /= base;
                } while (mag);
                int k = 0;
                if (negative) digits[k++] = '-';
                while (n) digits[k++] = rev[--n];
                digits[k] = 0;
                putPadded(w, digits, width, left, zero);
                break;
            }
            case 's':
            case 'S': {
                // "%s" is a text of the format's own width, "%S" of the other.
                const bool own = conv == 's';
                if constexpr (sizeof(In) == 1) {
                    if (own) {
                        const char* s = va_arg(ap, const char*);
                        putText(w, s ? s : "(null)");
                    } else {
                        const WChar* s = va_arg(ap, const WChar*);
                        if (s) putText(w, s);
                        else putText(w, "(null)");
                    }
                } else {
                    if (own) {
                        const WChar* s = va_arg(ap, const WChar*);
                        if (s) putText(w, s);
                        else putText(w, "(null)");
                    } else {
                        const char* s = va_arg(ap, const char*);
                        putText(w, s ? s : "(null)");
                    }
                }
                break;
            }
            default:
                // Leaves out without a terminator, so a caller must test for -1 before using the
                // buffer, as StackText does.
                return -1;
        }
    }
    if (out && capacity) out[w.length < capacity ? w.length : capacity - 1] = 0;
    return static_cast<int>(w.length);
}

}  // namespace

int FormatNarrow(char* out, std::size_t capacity, const char* format, va_list args) {
    // The core uses up the copy, so the caller's args stay at their start and can serve a second
    // call, say to count and then to fill.
    va_list ap;
    va_copy(ap, args);
    int n = formatCore(out, capacity, format, ap);
    va_end(ap);
    return n;
}

int FormatWide(WChar* out, std::size_t capacity, const WChar* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    int n = formatCore(out, capacity, format, ap);
    va_end(ap);
    return n;
}

}  // namespace zvloader
