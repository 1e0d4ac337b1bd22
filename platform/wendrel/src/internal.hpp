#pragma once
// Shared pieces of the library's sources.

#include <string>

#include "wendrel/Wendrel.hpp"

namespace wendrel::detail {

// A folder from its setting, else the per-user default; made private (0700)
// and checked. Empty (with the reason logged once per call) when refused.
std::string privateFolder(const char* setting, const std::string& fallback, std::string* why);

std::string deviceFolder(std::string* why = nullptr);

// Log through the library with printf-free formatting already done.
inline void log(int level, const char* function, const ZoString* text) {
    if (WRShouldLog(level)) _WRLogString("Wendrel", function, level, text);
}

template <class... A>
void logf(int level, const char* function, const char* format, const A&... args) {
    if (WRShouldLog(level)) _WRLogString("Wendrel", function, level, ZoString::stringWithFormat(format, args...));
}

// Writes the bytes to a temporary file beside `path` and renames it over.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string* why);

int32_t fail(Ref<ZoString>* reason, int32_t status, const std::string& text);

}  // namespace wendrel::detail
