// Fuzz entry for the binary property-list reader: the bytes, with the
// "bplist00" mark put in front when they lack it, are read (as an immutable
// and as a mutable list) and what was read is written in both formats and
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "plist_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    if (in.compare(0, 6, "bplist") != 0) in.insert(0, "bplist00");
    auto bytes = zo::ZoData::dataWithBytes(in.data(), in.size());
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListImmutable);
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListMutableContainersAndLeaves);
    return 0;
}
