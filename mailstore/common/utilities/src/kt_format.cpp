/*
 * Formats printf-style texts into UTF-8 and converts between UTF-16 and UTF-8. KTVFormat walks the
 * format once, copies plain text, and rebuilds each conversion as a small format of its own, which
 * append passes to snprintf with a single argument. Wide texts go through KTUtf8FromWide first, so
 * snprintf sees only byte strings. A conversion that cannot be handled makes the whole result
 * empty instead of giving a partial text. The functions keep no shared state.
 */
#include "utilities/kt_format.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Expects a code point that is not a surrogate and is at most 0x10FFFF, which its caller ensures.
// For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void putUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One conversion handed to snprintf with its own argument.
template <class T>
bool append(std::string& out, const std::string& spec, T value) {
  // The first call only measures. The buffer has one byte more for the terminator, which is not
  // appended. The type of value must match spec, since snprintf cannot check it.
  int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n < 0) return false;
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), spec.c_str(), value);
  out.append(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string KTUtf8FromWide(const KTWChar* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    char32_t c = static_cast<char16_t>(s[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && static_cast<char16_t>(s[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(s[i + 1]) <= 0xDFFF) {
      // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. Two units are consumed.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(s[i + 1]) - 0xDC00);
      i += 2;
    } else {
      // A surrogate without its partner is replaced and one unit consumed, so the unit after it is
      // still read on its own.
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      ++i;
    }
    putUtf8(out, c);
  }
  return out;
}

std::string KTUtf8FromWide(const KTWString& text) { return KTUtf8FromWide(text.data(), text.size()); }

KTWString KTWideFromUtf8(const std::string& text) {
  KTWString out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      out += static_cast<KTWChar>(0xFFFD);
      ++i;
      continue;
    }
    // The sequence must fit in the text before its later bytes are read; the loop tests ok first,
    // so it does not run past the end.
    bool ok = i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by len. It rejects overlong
    // forms: C0 80 decodes to 0, which is below 0x80.
    static const char32_t minimo[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < minimo[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<KTWChar>(0xFFFD);
      // Skips one byte, not the whole claimed length, so a valid character after a broken sequence
      // survives: E2 41 gives U+FFFD and then "A".
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // Splits the remaining 20 bits in two: 0x1F600 becomes 0xF600, giving D83D from the upper
      // ten bits and DE00 from the lower ten.
      c -= 0x10000;
      out += static_cast<KTWChar>(0xD800 + (c >> 10));
      out += static_cast<KTWChar>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<KTWChar>(c);
    }
    i += len;
  }
  return out;
}

// Takes arguments from args in the order of the format, so the caller must not read the list again
// afterwards without restarting it. A null format gives no result.
std::optional<std::string> KTVFormat(const char* format, va_list args) {
  if (!format) return std::nullopt;
  std::string out;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    // Collects flags, width and precision as text. In these scans the test for the end of the
    // format comes before strchr, because strchr also finds the terminating zero.
    std::string spec = "%";
    ++p;
    while (*p && std::strchr("-+ #0", *p)) spec += *p++;
    if (*p == '*') {
      // A star is replaced by its number, so append needs just one argument. A negative width such
      // as -5 reads as the left-justify flag with width 5, which is what printf prescribes.
      spec += std::to_string(va_arg(args, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        spec += std::to_string(va_arg(args, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    std::string len;
    while (*p && std::strchr("hlLqjzt", *p)) len += *p++;
    char conv = *p;
    // The format ended in the middle of a conversion, as in "abc%5".
    if (!conv) return std::nullopt;
    ++p;
    bool ok = true;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        std::string s = spec + len + conv;
        bool sinal = conv == 'd' || conv == 'i';
        // These lengths are all read as long long and passed on as "ll", whichever spelling the
        // format used.
        if (len == "ll" || len == "q" || len == "j") {
          ok = sinal ? append(out, spec + "ll" + conv, va_arg(args, long long))
                     : append(out, spec + "ll" + conv, va_arg(args, unsigned long long));
        } else if (len == "l") {
          ok = sinal ? append(out, s, va_arg(args, long)) : append(out, s, va_arg(args, unsigned long));
        } else if (len == "z" || len == "t") {
          // Read with the size of a pointer difference or of size_t, then widened to long long so
          // that the "ll" format fits on every system.
          ok = sinal ? append(out, spec + "ll" + conv, static_cast<long long>(va_arg(args, std::ptrdiff_t)))
                     : append(out, spec + "ll" + conv, static_cast<unsigned long long>(va_arg(args, std::size_t)));
        } else if (len.empty() || len == "h" || len == "hh") {
          // Arguments shorter than int arrive promoted to int, so they are read as such; snprintf
          // narrows them by the kept "h" or "hh", and 300 under "%hhu" prints 44.
          ok = sinal ? append(out, s, va_arg(args, int)) : append(out, s, va_arg(args, unsigned));
        } else {
          return std::nullopt;
        }
        break;
      }
      case 'c':
        if (!len.empty()) return std::nullopt;
        ok = append(out, spec + 'c', va_arg(args, int));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == "L") ok = append(out, spec + 'L' + conv, va_arg(args, long double));
        else ok = append(out, spec + conv, va_arg(args, double));
        break;
      // The digit count follows the pointer size, 16 on a 64-bit system; flags and width from the
      // format are not applied.
      case 'p':
        // As Windows prints pointers: every hex digit, upper case, no "0x".
        ok = append(out, "%0" + std::to_string(2 * sizeof(void*)) + "llX",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
        break;
      case 's':
        if (len == "l") {
          const KTWChar* w = va_arg(args, const KTWChar*);
          std::string u = w ? KTUtf8FromWide(w, std::char_traits<KTWChar>::length(w)) : "(null)";
          ok = append(out, spec + 's', u.c_str());
        } else if (len.empty()) {
          const char* s = va_arg(args, const char*);
          // Null prints as "(null)" here and for wide texts, because passing null to snprintf for
          // "%s" is undefined.
          ok = append(out, spec + 's', s ? s : "(null)");
        } else {
          return std::nullopt;
        }
        break;
      case 'S': {
        if (!len.empty()) return std::nullopt;
        const KTWChar* w = va_arg(args, const KTWChar*);
        std::string u = w ? KTUtf8FromWide(w, std::char_traits<KTWChar>::length(w)) : "(null)";
        // Width and precision apply to the converted text, so they count UTF-8 bytes and not
        // characters.
        ok = append(out, spec + 's', u.c_str());
        break;
      }
      default:
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::optional<std::string> KTFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  auto r = KTVFormat(format, ap);
  va_end(ap);
  return r;
}
