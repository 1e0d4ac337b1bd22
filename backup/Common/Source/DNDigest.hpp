#pragma once
// Incremental message digests with feeders for typed values.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoString.hpp"

namespace os {
class Sha1;
}

namespace dunmarch {

class DNDigest {
public:
    virtual ~DNDigest() = default;

    static std::unique_ptr<DNDigest> sha1();
    static zo::Ref<zo::ZoData> sha1ForData(const zo::ZoData* data);
    static zo::Ref<zo::ZoData> sha1ForString(const zo::ZoString* string);
    // Null, with the read error in the slot, when the file cannot be read.
    static zo::Ref<zo::ZoData> sha1ForFileAtPath(const zo::ZoString* path, zo::Ref<zo::ZoError>* error);

    virtual void updateWithBytes(const void* bytes, std::size_t length) = 0;
    virtual void finalWithBytes(void* buffer, std::size_t length) = 0;
    virtual zo::Ref<zo::ZoData> final() = 0;

    void updateWithData(const zo::ZoData* data);
    // UTF-8 bytes, no terminator.
    void updateWithString(const zo::ZoString* string);
    // Least significant byte first.
    void updateWithInt32(std::int32_t v);
    void updateWithInt64(std::int64_t v);
    // Whole seconds since 2001-01-01 00:00:00 UTC, truncated toward zero.
    void updateWithDate(const zo::ZoDate* date);
    bool updateWithFile(const zo::ZoString* path, zo::Ref<zo::ZoError>* error);

    zo::Ref<zo::ZoData> digestForData(const zo::ZoData* data);
    zo::Ref<zo::ZoData> digestForString(const zo::ZoString* string);
    zo::Ref<zo::ZoData> digestForFileAtPath(const zo::ZoString* path, zo::Ref<zo::ZoError>* error);
};

class DNDigestSHA1 final : public DNDigest {
public:
    DNDigestSHA1();
    ~DNDigestSHA1() override;

    // Fed in pieces of at most 16384 bytes.
    void updateWithBytes(const void* bytes, std::size_t length) override;
    // length must be 20; throws std::invalid_argument otherwise.
    void finalWithBytes(void* buffer, std::size_t length) override;
    zo::Ref<zo::ZoData> final() override;

private:
    std::unique_ptr<os::Sha1> hash_;
};

}  // namespace dunmarch
