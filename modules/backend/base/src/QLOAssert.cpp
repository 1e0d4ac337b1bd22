/*
 * Reports a failed assertion and passes control to a replaceable crash handler; it also lists the
 * current stack as hex addresses and formats memory as a hex dump. qloAssertionFailed logs the
 * message, then _QLOCrash logs the stack if logging is on, prints a notice and runs the installed
 * handler, or the default breakpoint if there is none. The handler is shared by all threads and is
 * read or replaced only under one mutex.
 */
#include "base/QLOAssert.hpp"

#include <unwind.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/ZoException_QLO.hpp"

namespace base {

using namespace zo;

namespace {

std::mutex& handlerLock() {
    static std::mutex m;
    return m;
}
QLOCrashHandler& handlerSlot() {
    // Never deleted, so a handler still exists if a crash comes while static objects are being
    // destroyed at exit.
    static QLOCrashHandler* h = new QLOCrashHandler;
    return *h;
}

struct WalkState {
    std::vector<std::uintptr_t>* frames;
    int skip;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context* context, void* arg) {
    auto* state = static_cast<WalkState*>(arg);
    const std::uintptr_t pc = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
    if (state->skip > 0) {
        --state->skip;
        return _URC_NO_REASON;
    }
    if (pc != 0) state->frames->push_back(pc);
    return _URC_NO_REASON;
}

}  // namespace

// The caller gets the old handler and can put it back later. Setting an empty handler makes
// _QLOCrash use the default one again.
QLOCrashHandler QLOSetCrashHandler(QLOCrashHandler handler) {
    std::lock_guard<std::mutex> g(handlerLock());
    QLOCrashHandler old = std::move(handlerSlot());
    handlerSlot() = std::move(handler);
    return old;
}

void QLODefaultCrashHandler(const ZoString*) {
    // A breakpoint: a debugger stops here and may resume.
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("int3");
#else
    // Unlike int3, this trap is treated by the compiler as never returning.
    __builtin_trap();
#endif
}

void _QLOCrash(const ZoString* message) {
    if (ZVL_LogLevel() != 0) {
        ZVL_LogNS("will crash application.  stack is:\n%@", qloSymbolsForCurrentThreadStack());
    }
    std::fputs("we are going to crash now...\n", stderr);
    std::fflush(stderr);
    QLOCrashHandler handler;
    {
        // Copy under the lock and call after releasing it: a handler that itself calls
        // QLOSetCrashHandler would otherwise block on this non-recursive mutex.
        std::lock_guard<std::mutex> g(handlerLock());
        handler = handlerSlot();
    }
    if (handler) handler(message);
    else QLODefaultCrashHandler(message);
}

void qloAssertionFailed(const ZoString* message) {
    // The message is an argument, not the format, so percent signs in it are not parsed.
    QLO_LOG("%@", message);
    _QLOCrash(message);
}

Ref<ZoArray> _qloFriendlyqloSymbolsForCurrentThreadStack() {
    std::vector<std::uintptr_t> frames;
    frames.reserve(32);
    // Leave out this function's own frame.
    WalkState state{&frames, 1};
    _Unwind_Backtrace(&collectFrame, &state);
    auto out = ZoMutableArray::arrayWithCapacity(frames.size());
    for (std::uintptr_t pc : frames) {
        // The whole address: on 64-bit a 32-bit conversion would cut it.
        out->addObject(ZoString::stringWithFormat("0x%" PRIxPTR, pc));
    }
    return out;
}

ZoMutableString* _qloAppendqloSymbolsForCurrentThreadStackToString(ZoMutableString* text) {
    if (!text) return text;
    Ref<ZoArray> frames = _qloFriendlyqloSymbolsForCurrentThreadStack();
    if (!frames) {
        text->appendString("    <no symbol information available>");
        return text;
    }
    for (ZoObject* frame : frames->vector()) text->appendFormat("    %@\n", frame);
    return text;
}

Ref<ZoString> qloSymbolsForCurrentThreadStack() {
    auto text = ZoMutableString::stringWithCapacity(1024);
    _qloAppendqloSymbolsForCurrentThreadStackToString(text);
    return text;
}

Ref<ZoString> qlcHexDump(const void* bytes, std::size_t length) {
    if (length == 0 || !bytes) return ZoStr("(empty)");
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 8) * 10);
    out.push_back('\n');
    char field[24];  // a 64-bit offset in hex and two blanks
    for (std::size_t offset = 0; offset < length; offset += 16) {
        const std::size_t k = length - offset < 16 ? length - offset : 16;
        std::snprintf(field, sizeof field, "%08zx  ", offset);
        out += field;
        for (std::size_t i = 0; i < k; ++i) {
            std::snprintf(field, sizeof field, "%02x ", p[offset + i]);
            out += field;
            if (i == 7 || i == 15) out.push_back(' ');
        }
        // Pads the hex part to 50 columns so the text part lines up. Five bytes fill 15 columns
        // and get 35 blanks; ten fill 31, counting the gap after the eighth byte, and get 19.
        if (k < 16) out.append(k < 8 ? 50 - 3 * k : 49 - 3 * k, ' ');
        out.push_back('|');
        for (std::size_t i = 0; i < k; ++i) {
            const unsigned char c = p[offset + i];
            // A space (32) is below the range, so it too shows as a dot.
            out.push_back(c >= 33 && c <= 126 ? static_cast<char>(c) : '.');
        }
        out += "|\n";
    }
    return ZoString::stringWithBytes(out.data(), out.size(), ZoASCIIStringEncoding);
}

}  // namespace base
