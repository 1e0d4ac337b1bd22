// Fuzz entry for the XML property-list reader: the bytes are read (as an
// immutable and as a mutable list) and what was read is written in both
// formats and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plist_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The binary reader has its own entry.
    if (size >= 6 && std::memcmp(data, "bplist", 6) == 0) return 0;
    auto bytes = zo::ZoData::dataWithBytes(data, size);
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListImmutable);
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListMutableContainersAndLeaves);
    return 0;
}
