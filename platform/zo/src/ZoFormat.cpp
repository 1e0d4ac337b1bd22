// printf-style formatting with "%@" and positional arguments.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "unicode_util.hpp"
#include "zo/ZoString.hpp"

namespace zo {

namespace {

// The types an argument can have once passed through "...". char and short are promoted to int
// there and float to double, so they have no entry of their own.
enum class ArgType { None, Int, Long, LongLong, Size, PtrDiff, IntMax, Double, LongDouble, Pointer };

// One piece of the format: a run of literal text followed by at most one conversion. Text is kept
// as an offset and length into the format string, so the format has to outlive the list.
struct Conversion {
    std::size_t textStart, textLen;  // literal text before the conversion
    // False only for the closing entry, which carries the text after the last conversion.
    bool isConversion = false;
    std::string flags;
    int width = -1;       // -1 none
    int widthArg = 0;     // 0 none, -1 next sequential, n positional
    int precision = -1;   // -1 none
    int precArg = 0;
    std::string length;
    char conv = 0;
    int position = 0;     // 0 sequential
};

// Decides how many bytes are taken from the va_list for a conversion, so it must agree with what
// callers pass: a wrong type here shifts every later argument.
ArgType typeOf(const Conversion& s) {
    switch (s.conv) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c': case 'C':
            if (s.length == "l") return ArgType::Long;
            if (s.length == "ll" || s.length == "q") return ArgType::LongLong;
            if (s.length == "z") return ArgType::Size;
            if (s.length == "t") return ArgType::PtrDiff;
            if (s.length == "j") return ArgType::IntMax;
            return ArgType::Int;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            return s.length == "L" ? ArgType::LongDouble : ArgType::Double;
        case '@': case 's': case 'S': case 'p':
            return ArgType::Pointer;
        default:
            // "%%", "%n" and unknown letters take no argument.
            return ArgType::None;
    }
}

// Holds one fetched argument. The fields are separate rather than a union, so reading one that
// fetch did not fill gives zero or null: if position 1 was fetched as an int, a later "%1$@" finds
// p null and prints "(null)".
struct Arg {
    ArgType type = ArgType::None;
    long long i = 0;
    double d = 0;
    long double ld = 0;
    const void* p = nullptr;
};

// Takes one argument and moves ap past it, so calls have to follow argument order. Unsigned values
// land in the signed i with their bits kept, and zoFormatV converts them back when printing.
void fetch(Arg& a, ArgType t, va_list& ap) {
    a.type = t;
    switch (t) {
        case ArgType::Int: a.i = va_arg(ap, int); break;
        case ArgType::Long: a.i = va_arg(ap, long); break;
        case ArgType::LongLong: a.i = va_arg(ap, long long); break;
        case ArgType::Size: a.i = static_cast<long long>(va_arg(ap, size_t)); break;
        case ArgType::PtrDiff: a.i = va_arg(ap, ptrdiff_t); break;
        case ArgType::IntMax: a.i = va_arg(ap, intmax_t); break;
        case ArgType::Double: a.d = va_arg(ap, double); break;
        case ArgType::LongDouble: a.ld = va_arg(ap, long double); break;
        case ArgType::Pointer: a.p = va_arg(ap, const void*); break;
        case ArgType::None: break;
    }
}

// Reads decimal digits and moves p past them. Without a digit it returns false and leaves both p
// and out alone, which is how an absent width stays -1.
bool parseNumber(const char*& p, int& out) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // Clamping at each digit also keeps v from overflowing on a long run of digits, all of
        // which are still consumed.
        if (v > 100000) v = 100000;  // widths past this are nonsense; keep memory bounded
        ++p;
    }
    out = static_cast<int>(v);
    return true;
}

// Splits the format into conversions without touching any argument. lit marks where the pending
// literal text starts and p scans ahead. "a%5db" gives two entries: text "a" with conversion d and
// width 5, then the closing text "b".
std::vector<Conversion> parse(const char* fmt) {
    std::vector<Conversion> conversions;
    const char* p = fmt;
    const char* lit = p;
    while (*p) {
        if (*p != '%') {
            ++p;
            continue;
        }
        Conversion s;
        s.textStart = static_cast<std::size_t>(lit - fmt);
        s.textLen = static_cast<std::size_t>(p - lit);
        const char* q = p + 1;
        // "%n$"
        {
            // Digits after "%" may be a position or a width, and only a following "$" tells which.
            // The scan uses the copy r, so for "%5d" q stays put and the 5 is read again as the
            // width; for "%2$d" q moves past the "$".
            const char* r = q;
            int n;
            if (parseNumber(r, n) && *r == '$' && n > 0) {
                s.position = n;
                q = r + 1;
            }
        }
        while (*q && std::strchr("-+ #0'", *q)) s.flags.push_back(*q++);
        if (*q == '*') {
            ++q;
            // Same lookahead as for the position: "*3$" names argument 3, while a bare "*" takes
            // the next one in sequence.
            const char* r = q;
            int n;
            if (parseNumber(r, n) && *r == '$') {
                s.widthArg = n;
                q = r + 1;
            } else {
                s.widthArg = -1;
            }
        } else {
            parseNumber(q, s.width);
        }
        if (*q == '.') {
            ++q;
            if (*q == '*') {
                ++q;
                const char* r = q;
                int n;
                if (parseNumber(r, n) && *r == '$') {
                    s.precArg = n;
                    q = r + 1;
                } else {
                    s.precArg = -1;
                }
            } else if (!parseNumber(q, s.precision)) {
                // A dot without digits means precision 0, as in C, which differs from having no
                // precision at all.
                s.precision = 0;
            }
        }
        if (*q == 'h' || *q == 'l') {
            s.length.push_back(*q++);
            // Only the same letter may follow, which gives "hh" and "ll".
            if (*q == s.length[0]) s.length.push_back(*q++);
        } else if (*q && std::strchr("qLzjt", *q)) {
            s.length.push_back(*q++);
        }
        // The format ended before a conversion letter. s is dropped and lit has not moved, so the
        // closing entry covers both the pending text and the unfinished piece: "50%" comes out
        // whole.
        if (!*q) {
            // A lone "%" at the end is kept as text.
            p = q;
            break;
        }
        s.conv = *q++;
        s.isConversion = true;
        conversions.push_back(std::move(s));
        p = q;
        lit = p;
    }
    // Added even when no text is left, so the list has at least one entry.
    Conversion tail;
    tail.textStart = static_cast<std::size_t>(lit - fmt);
    tail.textLen = std::strlen(lit);
    conversions.push_back(tail);
    return conversions;
}

// Fills with spaces up to the width, on the right with the "-" flag and otherwise on the left. A
// zero or negative width adds nothing, and text longer than the width is not cut.
void pad(std::string& out, const std::string& body, const Conversion& s, int width) {
    bool left = s.flags.find('-') != std::string::npos;
    std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
    // Width counts characters, not bytes.
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted. "é"
    // is two bytes but one character, and width 5 gives it four spaces.
    for (unsigned char c : body)
        if ((c & 0xC0) != 0x80) ++chars;
    if (chars >= w) {
        out += body;
        return;
    }
    if (left) {
        out += body;
        out.append(w - chars, ' ');
    } else {
        out.append(w - chars, ' ');
        out += body;
    }
}

// Cuts UTF-8 text to a number of characters.
std::string cutChars(const std::string& s, int precision) {
    if (precision < 0) return s;
    std::size_t chars = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut is made at the first byte of the next character, so no character is split.
            // For "éa" with precision 1 the loop stops at index 2 and keeps both bytes of "é".
            if (chars == static_cast<std::size_t>(precision)) break;
            ++chars;
        }
    }
    return s.substr(0, i);
}

// Turns a C string of unknown encoding into valid UTF-8. The UTF-16 conversion serves only as a
// validity test; its output is thrown away.
std::string cText(const char* s) {
    std::u16string tmp;
    std::string_view v(s);
    if (uni::utf8ToUtf16(v, tmp)) return std::string(v);
    // Not UTF-8: read as Latin-1 so nothing is lost or broken.
    std::string out;
    for (unsigned char c : v) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
            // becomes 0xC3 0xA9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// Works in three passes: parse the format and give each needed argument a position and type, read
// all the arguments in order, then build the output. The passes are separate because a va_list can
// only be read forward with the type known at each step, while "%2$@ %1$d" uses its arguments out
// of order. A null format gives an empty string.
std::string zoFormatV(const char* fmt, va_list apIn) {
    if (!fmt) return {};
    std::vector<Conversion> conversions = parse(fmt);
    // Gather the argument types so positional and sequential forms read the
    // va_list in order.
    std::vector<ArgType> types;
    bool positional = false;
    for (auto& s : conversions)
        if (s.isConversion && s.position > 0) positional = true;
    // Records that argument pos, counted from 1, has type t. The first use fixes the type and
    // later uses of the same position do not change it. Positions past 1000 are ignored, which
    // limits how far a format can make the reading loop run; such conversions later see an empty
    // argument.
    auto need = [&](int pos, ArgType t) {
        if (pos <= 0 || pos > 1000) return;
        if (types.size() < static_cast<std::size_t>(pos)) types.resize(pos, ArgType::None);
        if (types[pos - 1] == ArgType::None) types[pos - 1] = t;
    };
    // Argument positions of each conversion's width, precision and value, indexed like
    // conversions. Zero means that no argument is used.
    std::vector<int> widthPos(conversions.size(), 0), precPos(conversions.size(), 0), argPos(conversions.size(), 0);
    // Number of the last sequential argument handed out. Width comes before precision and
    // precision before value, as in C: "%*.*f" takes 1 and 2 as ints and 3 as a double.
    int seq = 0;
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        Conversion& s = conversions[k];
        if (!s.isConversion) continue;
        if (s.widthArg == -1) widthPos[k] = ++seq;
        else if (s.widthArg > 0) widthPos[k] = s.widthArg;
        if (widthPos[k]) need(widthPos[k], ArgType::Int);
        if (s.precArg == -1) precPos[k] = ++seq;
        else if (s.precArg > 0) precPos[k] = s.precArg;
        if (precPos[k]) need(precPos[k], ArgType::Int);
        ArgType t = typeOf(s);
        // Leaves argPos at 0 and seq unchanged, so "%%" does not use up an argument.
        if (t == ArgType::None) continue;
        argPos[k] = positional && s.position > 0 ? s.position : ++seq;
        need(argPos[k], t);
    }
    std::vector<Arg> args(types.size());
    va_list ap;
    // Reading goes through a copy, so the caller's va_list is not advanced.
    va_copy(ap, apIn);
    for (std::size_t k = 0; k < types.size(); ++k) {
        // A gap in the positions cannot be skipped safely; read it as an int.
        fetch(args[k], types[k] == ArgType::None ? ArgType::Int : types[k], ap);
    }
    va_end(ap);
    auto argAt = [&](int pos) -> const Arg* {
        // Null for position 0 and for positions beyond those read; the callers then use a default.
        if (pos <= 0 || static_cast<std::size_t>(pos) > args.size()) return nullptr;
        return &args[pos - 1];
    };

    std::string out;
    for (std::size_t k = 0; k < conversions.size(); ++k) {
        const Conversion& s = conversions[k];
        out.append(fmt + s.textStart, s.textLen);
        if (!s.isConversion) continue;
        int width = s.width, precision = s.precision;
        if (widthPos[k]) {
            const Arg* a = argAt(widthPos[k]);
            width = a ? static_cast<int>(a->i) : 0;
            // Widths from arguments get the same upper limit as parseNumber gives to written ones.
            // A negative value passes through and adds no padding below.
            if (width > 100000) width = 100000;
        }
        if (precPos[k]) {
            const Arg* a = argAt(precPos[k]);
            // A negative precision from an argument counts as none, the same as a missing one.
            precision = a ? static_cast<int>(a->i) : -1;
            if (precision > 100000) precision = 100000;
        }
        const Arg* a = argAt(argPos[k]);
        // An empty argument stands in when there is none, so the cases below can read a without a
        // null check: numbers print as 0 and pointers as null.
        Arg none;
        if (!a) a = &none;
        switch (s.conv) {
            case '%':
                out.push_back('%');
                break;
            case '@': {
                const auto* obj = static_cast<const ZoObject*>(a->p);
                // The object supplies its own text through description, and precision then counts
                // characters, unlike the bytes counted for "%s".
                std::string text = obj ? obj->description()->utf8() : std::string("(null)");
                pad(out, cutChars(text, precision), s, width);
                break;
            }
            case 's': {
                const char* cs = static_cast<const char*>(a->p);
                std::string text;
                if (!cs) {
                    text = "(null)";
                } else if (precision >= 0) {
                    // With a precision the text need not be terminated: strnlen looks at no more
                    // than that many bytes, and the copy adds the terminator cText needs.
                    text = cText(std::string(cs, strnlen(cs, static_cast<std::size_t>(precision))).c_str());
                } else {
                    text = cText(cs);
                }
                pad(out, text, s, width);
                break;
            }
            case 'S': {
                const auto* us = static_cast<const char16_t*>(a->p);
                std::string text = "(null)";
                if (us) {
                    // Precision counts UTF-16 units here. It is tested after us[n], so the scan
                    // ends at the terminator or the limit, whichever comes first.
                    std::size_t n = 0;
                    while (us[n] && (precision < 0 || n < static_cast<std::size_t>(precision))) ++n;
                    uni::utf16ToUtf8(std::u16string_view(us, n), text);
                }
                pad(out, text, s, width);
                break;
            }
            case 'C': {
                std::u16string one(1, static_cast<char16_t>(a->i));
                std::string text;
                uni::utf16ToUtf8(one, text);
                pad(out, text, s, width);
                break;
            }
            case 'c': {
                std::string text;
                unsigned char c = static_cast<unsigned char>(a->i);
                // A byte of 0x80 or above is not valid UTF-8 by itself, so cText reads it as
                // Latin-1.
                text = cText(std::string(1, static_cast<char>(c)).c_str());
                pad(out, text, s, width);
                break;
            }
            case 'n':
                break;  // never writes through an argument
            default: {
                ArgType t = typeOf(s);
                if (t == ArgType::None) {
                    // Unknown conversion: keep it as text.
                    out.push_back('%');
                    out.push_back(s.conv);
                    break;
                }
                // Numbers are printed by snprintf with a conversion rebuilt from the parsed parts.
                // Integers are widened to 64 bits and use "ll", so the original length only
                // matters for the narrowing below.
                std::string f = "%" + s.flags;
                if (width >= 0) f += std::to_string(width);
                if (precision >= 0) f += "." + std::to_string(precision);
                char buf[512];
                std::string big;
                int n = 0;
                auto emit = [&](auto value) {
                    n = std::snprintf(buf, sizeof buf, f.c_str(), value);
                    // snprintf returns the full length even when it had to cut the text. "%600d"
                    // returns 600, so the value is printed again into 601 bytes, the last for the
                    // terminator that the second resize drops. A negative return adds nothing.
                    if (n >= static_cast<int>(sizeof buf)) {
                        big.resize(static_cast<std::size_t>(n) + 1);
                        std::snprintf(big.data(), big.size(), f.c_str(), value);
                        big.resize(static_cast<std::size_t>(n));
                        out += big;
                    } else if (n > 0) {
                        out.append(buf, static_cast<std::size_t>(n));
                    }
                };
                switch (s.conv) {
                    case 'd': case 'i':
                        f += "lld";
                        // Cuts the value to its declared size first, as C does: 300 with "%hhd"
                        // prints 44.
                        if (s.length == "hh") emit(static_cast<long long>(static_cast<signed char>(a->i)));
                        else if (s.length == "h") emit(static_cast<long long>(static_cast<short>(a->i)));
                        else if (t == ArgType::Int) emit(static_cast<long long>(static_cast<int>(a->i)));
                        else emit(a->i);
                        break;
                    case 'u': case 'o': case 'x': case 'X': {
                        f += "ll";
                        f.push_back(s.conv);
                        unsigned long long v = static_cast<unsigned long long>(a->i);
                        // Removes the sign extension from the signed fetch. An int of -1 is held
                        // as 64 one-bits, and without the cut "%x" would print sixteen f digits
                        // instead of eight.
                        if (s.length == "hh") v = static_cast<unsigned char>(v);
                        else if (s.length == "h") v = static_cast<unsigned short>(v);
                        else if (t == ArgType::Int) v = static_cast<unsigned int>(v);
                        emit(v);
                        break;
                    }
                    case 'p':
                        // One form on every system: 0x and lower-case hex
                        // (Windows' C library writes bare upper-case digits).
                        if (a->p) {
                            f += "#llx";
                            emit(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a->p)));
                        } else {
                            f += "s";
                            emit("(nil)");
                        }
                        break;
                    default:
                        if (t == ArgType::LongDouble) {
                            f += "L";
                            f.push_back(s.conv);
                            emit(a->ld);
                        } else {
                            f.push_back(s.conv);
                            emit(a->d);
                        }
                }
            }
        }
    }
    return out;
}

}  // namespace zo
