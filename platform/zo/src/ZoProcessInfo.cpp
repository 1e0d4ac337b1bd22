/*
 * Describes the running process through one shared object, and makes and parses UUIDs. Most
 * answers are fetched from the sys layer at each call and turned into zo strings and containers,
 * with a fallback where the text is empty or not valid UTF-8. The process name is the one piece of
 * state that can be changed, so a lock guards it. Fresh UUIDs take their bytes from ZoRandomBytes,
 * and globallyUniqueString builds on them.
 */
#include "zo/ZoProcessInfo.hpp"

#include "sys/zo_sys.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>


namespace zo {

ZO_DEFINE_CLASS(ZoProcessInfo, ZoObject)
ZO_DEFINE_CLASS(ZoUUID, ZoObject)

const char* zoProgramName();

ZoProcessInfo* ZoProcessInfo::processInfo() {
    // Made on first use and leaked on purpose, so it is still there for code that runs during
    // exit.
    static ZoProcessInfo* p = make<ZoProcessInfo>().leak();
    return p;
}

Ref<ZoString> ZoProcessInfo::processName() const {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (nameOverride_) return nameOverride_;
    }
    auto s = ZoString::stringWithUTF8String(zoProgramName());
    return s ? s : ZoStr("zo");
}

void ZoProcessInfo::setProcessName(const ZoString* name) {
    std::lock_guard<std::mutex> g(lock_);
    // Null removes the override, and processName goes back to zoProgramName().
    nameOverride_ = name ? ZoString::stringWithString(name) : nullptr;
}

int ZoProcessInfo::processIdentifier() const { return sys::processId(); }

Ref<ZoArray> ZoProcessInfo::arguments() const {
    auto out = ZoMutableArray::array();
    for (const auto& a : sys::arguments()) {
        auto s = ZoString::stringWithUTF8String(a);
        // Latin-1 has a character for each byte value, so an argument that is not UTF-8 is kept
        // and the later ones hold their positions.
        if (!s) s = ZoString::stringWithBytes(a.data(), a.size(), ZoISOLatin1StringEncoding);
        out->addObject(s);
    }
    return out;
}

Ref<ZoDictionary> ZoProcessInfo::environment() const {
    auto d = ZoMutableDictionary::dictionary();
    for (const auto& [name, value] : sys::environment()) {
        auto k = ZoString::stringWithUTF8String(name);
        auto v = ZoString::stringWithUTF8String(value);
        // Unlike arguments, an entry whose name or value is not UTF-8 is left out.
        if (k && v) d->setObject(v, k);
    }
    return ZoDictionary::dictionaryWithDictionary(d);
}

Ref<ZoString> ZoProcessInfo::hostName() const {
    std::string name = sys::hostName();
    if (name.empty()) return ZoStr("localhost");
    auto s = ZoString::stringWithUTF8String(name);
    return s ? s : ZoStr("localhost");
}

ZoProcessInfo::OperatingSystemVersion ZoProcessInfo::operatingSystemVersion() const {
    OperatingSystemVersion v;
    sys::systemVersion(v.majorVersion, v.minorVersion, v.servicePackMajor, v.servicePackMinor);
    return v;
}

Ref<ZoString> ZoProcessInfo::globallyUniqueString() const {
    // UUID, process id and the time in seconds as 16 hex digits.
    return ZoString::stringWithFormat("%@-%d-%016llX", ZoUUID::UUID()->UUIDString().get(), processIdentifier(),
                                      static_cast<unsigned long long>(time(nullptr)));
}

Ref<ZoString> ZoProcessInfo::executableFolder() const {
    std::string exe = sys::executablePath();
    if (exe.empty()) return ZoStr(".");
    auto s = ZoString::stringWithUTF8String(exe);
    return s ? s->stringByDeletingLastPathComponent() : ZoStr(".");
}

void ZoRandomBytes(void* buffer, std::size_t length) {
    sys::randomBytes(buffer, length);
}

ZoUUID::ZoUUID() {
    ZoRandomBytes(b_, sizeof b_);
    // The high half becomes 4, the version for random UUIDs: 0xAB turns into 0x4B.
    b_[6] = static_cast<std::uint8_t>((b_[6] & 0x0F) | 0x40);
    // The top two bits become 10, the standard variant: 0xFF turns into 0xBF.
    b_[8] = static_cast<std::uint8_t>((b_[8] & 0x3F) | 0x80);
}

Ref<ZoUUID> ZoUUID::UUIDWithString(const ZoString* text) {
    if (!text || text->length() != 36) return nullptr;
    // The constructor fills in random bytes; the loop overwrites all 16 before the object is
    // returned.
    auto u = make<ZoUUID>();
    const auto& s = text->u16();
    int k = 0;
    for (std::size_t i = 0; i < 36;) {
        // The groups between hyphens have even lengths (8, 4, 4, 4, 12), so the pair read at i and
        // i + 1 never straddles a hyphen or runs past the end.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != u'-') return nullptr;
            ++i;
            continue;
        }
        auto hex = [](char16_t c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int h = hex(s[i]), l = hex(s[i + 1]);
        if (h < 0 || l < 0) return nullptr;
        u->b_[k++] = static_cast<std::uint8_t>(h << 4 | l);
        i += 2;
    }
    return u;
}

Ref<ZoString> ZoUUID::UUIDString() const {
    char buf[40];
    // 36 characters and the terminator fit in the 40. Letters come out in upper case, while
    // parsing takes both.
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b_[0], b_[1],
                  b_[2], b_[3], b_[4], b_[5], b_[6], b_[7], b_[8], b_[9], b_[10], b_[11], b_[12], b_[13], b_[14], b_[15]);
    return ZoStr(buf);
}

bool ZoUUID::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoUUID*>(other);
    return o && std::memcmp(o->b_, b_, 16) == 0;
}

ZoUInteger ZoUUID::hash() const {
    ZoUInteger h;
    // The leading bytes serve as the hash, so equal UUIDs hash alike; the number itself depends on
    // the machine's byte order.
    std::memcpy(&h, b_, sizeof h);
    return h;
}

}  // namespace zo
