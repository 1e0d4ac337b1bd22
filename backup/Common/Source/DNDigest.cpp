/*
 * Computes SHA-1 over typed values. The feeders turn each value into bytes and pass them to the
 * virtual updateWithBytes, and final() hands out the result. The digestFor... methods feed and
 * then finish, so bytes fed earlier count too; the static helpers start from a fresh object each
 * time.
 */
#include "DNDigest.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "os/sha1.hpp"

namespace dunmarch {

using namespace zo;

std::unique_ptr<DNDigest> DNDigest::sha1() { return std::make_unique<DNDigestSHA1>(); }

Ref<ZoData> DNDigest::sha1ForData(const ZoData* data) { return sha1()->digestForData(data); }
Ref<ZoData> DNDigest::sha1ForString(const ZoString* string) { return sha1()->digestForString(string); }
Ref<ZoData> DNDigest::sha1ForFileAtPath(const ZoString* path, Ref<ZoError>* error) {
    return sha1()->digestForFileAtPath(path, error);
}

void DNDigest::updateWithData(const ZoData* data) {
    // Null and empty data both add nothing, so they give the same digest.
    if (data && data->length()) updateWithBytes(data->bytes(), data->length());
}

void DNDigest::updateWithString(const ZoString* string) {
    if (!string) return;
    std::string u = string->utf8();
    if (!u.empty()) updateWithBytes(u.data(), u.size());
}

void DNDigest::updateWithInt32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::uint8_t b[4];
    // Shifting fixes the byte order whatever the host's: 0x01020304 is fed as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
    updateWithBytes(b, sizeof b);
}

void DNDigest::updateWithInt64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
    updateWithBytes(b, sizeof b);
}

void DNDigest::updateWithDate(const ZoDate* date) {
    // A null date is fed as 0, just like the reference date itself.
    double t = date ? std::trunc(date->timeIntervalSinceReferenceDate()) : 0.0;
    updateWithInt64(static_cast<std::int64_t>(t));
}

bool DNDigest::updateWithFile(const ZoString* path, Ref<ZoError>* error) {
    // The whole file is read before feeding, so a failed read leaves the digest unchanged.
    Ref<ZoData> d = ZoData::dataWithContentsOfFile(path, error);
    if (!d) return false;
    updateWithData(d.get());
    return true;
}

Ref<ZoData> DNDigest::digestForData(const ZoData* data) {
    updateWithData(data);
    return final();
}

Ref<ZoData> DNDigest::digestForString(const ZoString* string) {
    updateWithString(string);
    return final();
}

Ref<ZoData> DNDigest::digestForFileAtPath(const ZoString* path, Ref<ZoError>* error) {
    if (!updateWithFile(path, error)) return nullptr;
    return final();
}

DNDigestSHA1::DNDigestSHA1() : hash_(std::make_unique<os::Sha1>()) {}
// Defined here because the header only forward-declares os::Sha1, and unique_ptr needs the full
// type to delete it.
DNDigestSHA1::~DNDigestSHA1() = default;

void DNDigestSHA1::updateWithBytes(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    constexpr std::size_t piece = 16384;
    while (length) {
        // 40000 bytes go in as 16384, 16384 and 7232.
        std::size_t n = length < piece ? length : piece;
        hash_->atualizar(p, n);
        p += n;
        length -= n;
    }
}

void DNDigestSHA1::finalWithBytes(void* buffer, std::size_t length) {
    // Checked before finishing, so a wrong length does not disturb the hash.
    if (length != os::Sha1::tamanho) throw std::invalid_argument("Invalid SHA1 digest length");
    auto r = hash_->terminar();
    std::memcpy(buffer, r.data(), r.size());
}

Ref<ZoData> DNDigestSHA1::final() {
    std::uint8_t b[os::Sha1::tamanho];
    finalWithBytes(b, sizeof b);
    return ZoData::dataWithBytes(b, sizeof b);
}

}  // namespace dunmarch
