#pragma once
// printf-style formatting for the loader's narrow and wide texts, with "%S"
// for the other width (UTF-16 <-> UTF-8). It allocates nothing and takes no
// lock, so the crash path can use it from a signal handler.
#include <cstdarg>
#include <cstddef>

#include "registry/registry.hpp"

namespace zvloader {

using WChar = registry::WChar;

// Writes at most capacity - 1 units and a terminator into out (out may be
// null with capacity 0, to count). Answers the full length the text needs,
// without the terminator, or -1 for a format it does not know.
int FormatNarrow(char* out, std::size_t capacity, const char* format, va_list args);
int FormatWide(WChar* out, std::size_t capacity, const WChar* format, va_list args);

// A fixed buffer on the stack, for texts composed where nothing may allocate.
template <std::size_t N>
struct StackText {
    char text[N];
    explicit StackText(const char* format, ...) {
        va_list ap;
        va_start(ap, format);
        if (FormatNarrow(text, N, format, ap) < 0) text[0] = 0;
        va_end(ap);
    }
};

}  // namespace zvloader
