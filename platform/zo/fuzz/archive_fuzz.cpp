// Fuzz entry for the archive decoders: the bytes are read as a keyed and as
// a non-keyed archive. Besides the runtime's own codable classes (calendar
// dates, time zones and the values) the archive may name FuzzRecord, which
// reads one value of every kind the coder offers. What was decoded is
// described (dates in their archived formats) and archived again, and that
// archive must decode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zo/Zo.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoTimeZone.hpp"

namespace zofuzz {

struct Parts {
    short s;
    long long q[2];
    unsigned char c;
    double d;
};

class FuzzRecord : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(FuzzRecord)
public:
    FuzzRecord() = default;
    bool flag = false;
    std::int32_t small = 0;
    std::int64_t big = 0;
    double real = 0;
    float single = 0;
    zo::Ref<zo::ZoData> bytes;
    zo::Ref<zo::ZoObject> link;
    Parts parts{};
    int numbers[3] = {0, 0, 0};
    zo::Ref<zo::ZoObject> sequential;
    zo::Ref<zo::ZoData> data;

    void encodeWithCoder(zo::ZoCoder* c) const override {
        if (c->allowsKeyedCoding()) {
            c->encodeBool(flag, "flag");
            c->encodeInt32(small, "small");
            c->encodeInt64(big, "big");
            c->encodeDouble(real, "real");
            c->encodeFloat(single, "single");
            if (bytes) c->encodeBytes(bytes->bytes(), bytes->length(), "bytes");
            c->encodeObject(link, "link");
        }
        c->encodeValueOfType("{Parts=s[2q]Cd}", &parts);
        c->encodeValueOfType("[3i]", numbers);
        c->encodeObject(sequential);
        c->encodeDataObject(data ? data.get() : zo::ZoData::data().get());
    }
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* c) override {
        if (c->allowsKeyedCoding()) {
            flag = c->decodeBoolForKey("flag");
            small = c->decodeInt32ForKey("small");
            big = c->decodeInt64ForKey("big");
            real = c->decodeDoubleForKey("real");
            single = c->decodeFloatForKey("single");
            bytes = c->decodeBytesForKey("bytes");
            link = c->decodeObjectForKey("link");
            (void)c->containsValueForKey("other");
        }
        c->decodeValueOfType("{Parts=s[2q]Cd}", &parts);
        c->decodeValueOfType("[3i]", numbers);
        sequential = c->decodeObject();
        data = c->decodeDataObject();
        return self();
    }
};
ZO_DEFINE_CLASS(FuzzRecord, zo::ZoObject)

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void describe(const zo::ZoObject* o) {
    if (!o) return;
    (void)o->description();
    if (auto* d = zo::cast<const zo::ZoCalendarDate>(o)) {
        (void)d->calendarFormat();
        (void)d->yearOfCommonEra();
        (void)d->dayOfWeek();
    }
    if (auto* r = zo::cast<const FuzzRecord>(o)) {
        describe(r->link.get());
        describe(r->sequential.get());
    }
}

}  // namespace zofuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zo;
    // Keeps the codable classes of the runtime linked in, so their names
    // are in the registry.
    (void)ZoCalendarDate::staticClass();
    (void)ZoTimeZone::staticClass();
    auto bytes = ZoData::dataWithBytes(data, size);
    for (bool keyed : {true, false}) {
        Ref<ZoError> error;
        Ref<ZoObject> root = keyed ? ZoKeyedUnarchiver::unarchivedObjectWithData(bytes, &error)
                                   : ZoUnarchiver::unarchivedObjectWithData(bytes, &error);
        if (!root) {
            if (!error) zofuzz::fault("a refused archive gave no error");
            continue;
        }
        zofuzz::describe(root);
        Ref<ZoError> again;
        auto written = keyed ? ZoKeyedArchiver::archivedDataWithRootObject(root, &again)
                             : ZoArchiver::archivedDataWithRootObject(root, &again);
        if (!written) continue;  // the local zone and values without a class may not go back
        auto back = keyed ? ZoKeyedUnarchiver::unarchivedObjectWithData(written, &again)
                          : ZoUnarchiver::unarchivedObjectWithData(written, &again);
        if (!back) zofuzz::fault("an archive written by us does not decode");
    }
    return 0;
}
