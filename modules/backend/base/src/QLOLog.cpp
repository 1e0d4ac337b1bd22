/*
 * Writes log lines and decides how much is logged. The level is looked up in the preferences on
 * first use, first under the bundle identifier and then under the process name, and afterwards
 * kept in an atomic that ZVL_SetLogLevel can replace. The rest are small helpers for log domains,
 * file names, bounded string search and local time.
 */
#include "base/QLOLog.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "jorv/jorv.h"
#include "zo/ZoBundle.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace base {

using namespace zo;

constinit const ZoConstantString QLOLOG("QLO");

namespace {

// Marks both a level not read yet and a text or preference that names no level. It lies outside
// the real levels 0 to 3.
constexpr int kUnread = 999;
// Written by whichever thread reads the preferences first; all store the
// same value, so a relaxed atomic is enough.
std::atomic<int> gLevel{kUnread};

void writeLine(const char* text) {
    jorv_client_t client = jorv_open(nullptr, "ZARur", 0);
    jorv_msg_t msg = jorv_new(JORV_TYPE_MSG);
    // The text goes in as an argument, not as the format, so percent signs in a message are
    // printed as they are.
    jorv_log(client, msg, JORV_LEVEL_NOTICE, "%s", text);
    jorv_free(msg);
    jorv_close(client);
}

int levelOfDomain(const ZoString* domain) {
    Ref<ZoString> key = ZoStr("ShouldLog");
    Ref<ZoObject> value = ZoPreferences::copyAppValue(key, domain);
    // Written before the level is known, so without the gate.
    ZVL_LogNSString(ZoString::stringWithFormat("defaults key %@ in domain %@ is %@", key, domain, value));
    if (!value) return kUnread;
    return qloLogLevelForText(cast<ZoString>(value.get()));
}

// The process name is asked only when the identifier gives no level: "warning" under the
// identifier yields 2 at once, while an unknown word there yields kUnread and moves on. With no
// answer from either, logging is at 0.
int readLevel() {
    int level = kUnread;
    if (ZoBundle* bundle = ZoBundle::mainBundle()) {
        Ref<ZoString> identifier = bundle->bundleIdentifier();
        if (identifier && identifier->length() > 0) level = levelOfDomain(identifier);
    }
    if (level == kUnread) {
        Ref<ZoString> name = ZoProcessInfo::processInfo()->processName();
        if (name && name->length() > 0) level = levelOfDomain(name);
    }
    if (level == kUnread) level = 0;
    return level;
}

}  // namespace

// Case is ignored, so "YES" gives 3 and "Warning" gives 2. Null or an unlisted word gives kUnread
// and not 0, which lets the caller try another source.
int qloLogLevelForText(const ZoString* text) {
    if (!text) return kUnread;
    static const struct {
        const char* text;
        int level;
    } rows[] = {{"true", 3}, {"yes", 3},  {"1", 3},     {"false", 0},   {"no", 0},
                {"0", 0},    {"none", 0}, {"error", 1}, {"warning", 2}, {"debug", 3}};
    for (const auto& row : rows) {
        Ref<ZoString> candidate = ZoStr(row.text);
        if (text->caseInsensitiveCompare(candidate) == ZoOrderedSame) return row.level;
    }
    return kUnread;
}

int ZVL_LogLevel() {
    int level = gLevel.load(std::memory_order_relaxed);
    if (level != kUnread) return level;
    level = readLevel();
    gLevel.store(level, std::memory_order_relaxed);
    return level;
}

// Setting kUnread (999) makes the next ZVL_LogLevel call read the preferences again.
int ZVL_SetLogLevel(int level) {
    gLevel.store(level, std::memory_order_relaxed);
    return level;
}

// Nothing may leave this function, as it is noexcept. A null message or a failed allocation is
// thrown to the handler below, which writes a fixed line instead and swallows a second failure.
void ZVL_LogNSString(const ZoString* message) noexcept {
    try {
        if (!message) throw std::bad_alloc();
        const ZoUInteger most = message->maximumLengthOfBytesUsingEncoding(ZoUTF8StringEncoding);
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[most + 1]);
        if (!buffer) throw std::bad_alloc();
        const std::string utf8 = message->utf8();
        // Capped at most, so the closing zero at index used still fits in the most + 1 bytes.
        const std::size_t used = utf8.size() < most ? utf8.size() : most;
        std::memcpy(buffer.get(), utf8.data(), used);
        buffer[used] = '\0';
        writeLine(buffer.get());
    } catch (...) {
        try {
            writeLine("ZVL_LogNS failed");
        } catch (...) {
        }
    }
}

// Joins without a separator. With no relative domain the given string itself is returned, not a
// copy.
Ref<ZoString> qlcFormatLogDomain(const ZoString* domain, const ZoString* relativeDomain) {
    Ref<ZoString> base = domain ? Ref<ZoString>(const_cast<ZoString*>(domain)) : Ref<ZoString>(ZoString::empty());
    return relativeDomain ? base->stringByAppendingString(relativeDomain) : base;
}

Ref<ZoString> qlcSimplifyFileName(const ZoString* path) {
    if (!path) return nullptr;
    Ref<ZoString> name = path->lastPathComponent()->stringByDeletingPathExtension();
    // Drops the marker and whatever stands before it: "/src/QLOSyncEngine.cpp" becomes
    // "QLOSyncEngine", the match ends at 7, and "Engine" is returned.
    ZoRange r = name->rangeOfString("QLOSync", ZoLiteralSearch);
    if (r.location != ZoNotFound) return name->substringFromIndex(r.end());
    return name;
}

void QLORegisterLogs() {}

const char* strnstr(const char* big, const char* little, std::size_t n) {
    if (!big || !little) return nullptr;
    const std::size_t len = std::strlen(little);
    if (len == 0) return big;
    // A match must lie wholly within the first n characters: "cd" in "abcdef" is found with n = 4
    // (2 + 2 <= 4) but not with n = 3. The search also ends at the zero of big, so n may exceed
    // its length.
    for (std::size_t i = 0; i + len <= n && big[i] != '\0'; ++i) {
        if (big[i] == little[0] && std::strncmp(big + i, little, len) == 0) return big + i;
    }
    return nullptr;
}

struct std::tm* localtime_r(const std::int64_t* time, struct std::tm* result) {
    if (!time || !result) return nullptr;
    const std::time_t t = static_cast<std::time_t>(*time);
    // The reentrant conversion of the C library.
#ifdef _WIN32
    if (localtime_s(result, &t) != 0) return nullptr;
#else
    if (!::localtime_r(&t, result)) return nullptr;
#endif
    return result;
}

}  // namespace base
