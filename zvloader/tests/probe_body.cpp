// A program body for the loader's tests. PROBE_MARKER names a file it writes
// when main runs; it prints its arguments, each followed by a zero byte; then
// PROBE_ACTION says what it does: nothing (return PROBE_EXIT), "throw",
// "null" (write through a null pointer) or "divide" (divide by zero).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "zvloader/body.hpp"

namespace {
volatile int g_zero = 0;
volatile int g_seven = 7;
int* volatile g_null = nullptr;
}  // namespace

ZV_PROGRAM_BODY_MAIN(argc, argv) {
    if (const char* marker = std::getenv("PROBE_MARKER")) {
        if (FILE* f = std::fopen(marker, "w")) {
            std::fputs("ran\n", f);
            std::fclose(f);
        }
    }
    for (int i = 0; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
    std::fflush(stdout);
    const char* action = std::getenv("PROBE_ACTION");
    action = action ? action : "";
    if (!std::strcmp(action, "throw")) throw std::runtime_error("probe threw");
    if (!std::strcmp(action, "null")) *g_null = 1;
    if (!std::strcmp(action, "divide")) return g_seven / g_zero;
    const char* code = std::getenv("PROBE_EXIT");
    return code ? std::atoi(code) : 0;
}
