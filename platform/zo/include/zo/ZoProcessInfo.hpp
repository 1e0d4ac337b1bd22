#pragma once
// The running process: name, id, arguments, environment.

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoProcessInfo : public ZoObject {
    ZO_DECLARE_CLASS(ZoProcessInfo)
public:
    ZoProcessInfo() = default;
    static ZoProcessInfo* processInfo();

    // The executable's file name (without folder); overridable for tests.
    Ref<ZoString> processName() const;
    void setProcessName(const ZoString* name);
    int processIdentifier() const;
    Ref<ZoArray> arguments() const;  // from /proc/self/cmdline
    Ref<ZoDictionary> environment() const;
    Ref<ZoString> hostName() const;
    // A text unique across processes and time.
    Ref<ZoString> globallyUniqueString() const;
    // Folder of the executable.
    Ref<ZoString> executableFolder() const;
    // The system's version: major, minor and service-pack major and minor
    // (the kernel's release numbers here, no service pack).
    struct OperatingSystemVersion {
        int majorVersion = 0, minorVersion = 0, servicePackMajor = 0, servicePackMinor = 0;
    };
    OperatingSystemVersion operatingSystemVersion() const;

private:
    mutable std::mutex lock_;
    Ref<ZoString> nameOverride_;
};

// UUIDs: 16 random bytes (version 4), upper-case text form.
class ZoUUID : public ZoObject {
    ZO_DECLARE_CLASS(ZoUUID)
public:
    ZoUUID();  // a new random UUID
    static Ref<ZoUUID> UUID() { return make<ZoUUID>(); }
    // Null for a malformed text.
    static Ref<ZoUUID> UUIDWithString(const ZoString* text);
    Ref<ZoString> UUIDString() const;
    const std::uint8_t* bytes() const { return b_; }
    Ref<ZoString> description() const override { return UUIDString(); }
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override { return self(); }

private:
    std::uint8_t b_[16];
};

// Fills a buffer with bytes from the system's random source.
void ZoRandomBytes(void* buffer, std::size_t length);

}  // namespace zo
