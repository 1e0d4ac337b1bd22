// Fuzz entry for the XML property-list reader: the bytes are read (as an
// immutable and as a mutable list) and what was read is written in both
// formats and read back the same. The one-pass reader and the reader over
// the parser's tree must agree on every input: the same value or the same
// error.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plist_support.hpp"

namespace {

void readersAgree(const zo::ZoData* bytes, zo::ZoPropertyListMutabilityOptions options) {
    using namespace zo;
    Ref<ZoError> e1, e2;
    auto one = plist_detail::readXML(bytes, options, &e1);
    auto tree = plist_detail::readXMLTree(bytes, options, &e2);
    if (!one != !tree) zofuzz::fault("the one-pass and tree XML readers disagree on whether the bytes are a list");
    if (!one) {
        if (!e1 || !e2 || e1->code() != e2->code() || !e1->localizedDescription()->isEqual(e2->localizedDescription()))
            zofuzz::fault("the one-pass and tree XML readers give different errors");
        return;
    }
    if (one->className() != tree->className()) zofuzz::fault("the one-pass and tree XML readers make different classes");
    if (!zofuzz::holdsNaN(one) && !one->isEqual(tree)) zofuzz::fault("the one-pass and tree XML readers read different values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The binary reader has its own entry.
    if (size >= 6 && std::memcmp(data, "bplist", 6) == 0) return 0;
    auto bytes = zo::ZoData::dataWithBytes(data, size);
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListImmutable);
    zofuzz::readAndRoundTrip(bytes, zo::ZoPropertyListMutableContainersAndLeaves);
    if (size) {
        readersAgree(bytes, zo::ZoPropertyListImmutable);
        readersAgree(bytes, zo::ZoPropertyListMutableContainersAndLeaves);
    }
    return 0;
}
