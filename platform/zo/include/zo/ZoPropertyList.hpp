#pragma once
// Property lists: XML (format 100) and binary (format 200) reading and
// writing. Texts, numbers, booleans, data, dates, arrays and dictionaries
// (text keys). Malformed input gives an error, never a crash: nesting depth
// and sizes are capped.

#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoObject.hpp"

namespace zo {

using ZoPropertyListFormat = ZoUInteger;
enum : ZoPropertyListFormat {
    ZoPropertyListOpenStepFormat = 1,
    ZoPropertyListXMLFormat_v1_0 = 100,
    ZoPropertyListBinaryFormat_v1_0 = 200,
};

using ZoPropertyListMutabilityOptions = ZoUInteger;
enum : ZoPropertyListMutabilityOptions {
    ZoPropertyListImmutable = 0,
    ZoPropertyListMutableContainers = 1,
    ZoPropertyListMutableContainersAndLeaves = 2,
};

// Object reference inside a keyed archive (binary format only).
class ZoUID : public ZoObject {
    ZO_DECLARE_CLASS(ZoUID)
public:
    ZoUID() = default;
    explicit ZoUID(std::uint64_t v) : v_(v) {}
    static Ref<ZoUID> uidWithValue(std::uint64_t v) { return make<ZoUID>(v); }
    std::uint64_t value() const { return v_; }
    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override { return v_; }
    Ref<ZoObject> copy() const override { return self(); }

private:
    std::uint64_t v_ = 0;
};

class ZoPropertyListSerialization {
public:
    // Limits on what a reader accepts.
    static constexpr int kMaxDepth = 512;
    static constexpr ZoUInteger kMaxBytes = ZoUInteger(1) << 30;

    static Ref<ZoData> dataWithPropertyList(const ZoObject* plist, ZoPropertyListFormat format,
                                            ZoUInteger options = 0, Ref<ZoError>* error = nullptr);
    // Reads XML or binary, whichever the bytes are; `format` receives which.
    static Ref<ZoObject> propertyListWithData(const ZoData* data, ZoPropertyListMutabilityOptions options,
                                              ZoPropertyListFormat* format = nullptr, Ref<ZoError>* error = nullptr);
    static bool propertyListIsValidForFormat(const ZoObject* plist, ZoPropertyListFormat format);

    // Older forms with an error text instead of an error object.
    static Ref<ZoData> dataFromPropertyList(const ZoObject* plist, ZoPropertyListFormat format,
                                            Ref<ZoString>* errorString = nullptr);
    static Ref<ZoObject> propertyListFromData(const ZoData* data, ZoPropertyListMutabilityOptions options,
                                              ZoPropertyListFormat* format = nullptr,
                                              Ref<ZoString>* errorString = nullptr);

    // Convenience: files.
    static Ref<ZoObject> propertyListWithContentsOfFile(const ZoString* path, ZoPropertyListMutabilityOptions options,
                                                        Ref<ZoError>* error = nullptr);
    static bool writePropertyListToFile(const ZoObject* plist, const ZoString* path, ZoPropertyListFormat format,
                                        bool atomically, Ref<ZoError>* error = nullptr);
};

namespace plist_detail {
Ref<ZoData> writeXML(const ZoObject* plist, Ref<ZoError>* error);
Ref<ZoObject> readXML(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* error);
// The XML reader over the parser's tree: it decides every document that
// `readXML` does not read in one pass, and tests hold the two together.
Ref<ZoObject> readXMLTree(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* error);
Ref<ZoData> writeBinary(const ZoObject* plist, Ref<ZoError>* error);
Ref<ZoObject> readBinary(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* error);
Ref<ZoError> error(ZoInteger code, const char* format, ...);
// Days since 1970-01-01 of a civil date, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d);
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d);
}  // namespace plist_detail

}  // namespace zo
