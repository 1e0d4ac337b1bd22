#pragma once
// printf-style formatting where "%S" (and "%ls") takes a UTF-16 text, as
// the mail-store's log lines and endpoint names are written on every system.
// The result is UTF-8; "%n" and unknown conversions fail.
#include <cstdarg>
#include <optional>
#include <string>

#ifdef _WIN32
using KTWChar = wchar_t;
#else
using KTWChar = char16_t;
#endif
using KTWString = std::basic_string<KTWChar>;

std::optional<std::string> KTVFormat(const char* format, va_list args);
// Not marked as printf-like: "%S" is UTF-16 here on every system.
std::optional<std::string> KTFormat(const char* format, ...);

// UTF-16 <-> UTF-8; a lone surrogate or malformed byte becomes U+FFFD.
std::string KTUtf8FromWide(const KTWChar* text, std::size_t units);
std::string KTUtf8FromWide(const KTWString& text);
KTWString KTWideFromUtf8(const std::string& text);
