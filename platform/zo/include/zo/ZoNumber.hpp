/*
 * Boxes one arithmetic value as a runtime object: a kind tag plus a union that holds the value in
 * its widest form. The static factories choose the tag, and no public member changes tag or value
 * afterwards. Reads go through three wide conversions, signed, unsigned and double, and the narrow
 * accessors cast their results. Key-value coding uses the same paths to box and unbox plain
 * fields.
 */
#pragma once
// Boxed numbers. A boolean stays a boolean (property lists tell them apart);
// numbers of every kind compare by value.

#include "zo/ZoObject.hpp"

namespace zo {

class ZoNumber : public ZoObject {
    // The macro ends with `private:`, so the access label after it is needed.
    ZO_DECLARE_CLASS(ZoNumber)
public:
    // There is no kind for long or ZoInteger, so numbers made from those types report one of the
    // kinds listed here.
    enum class Kind : std::uint8_t { Bool, Char, Short, Int, LongLong, UnsignedChar, UnsignedShort, UnsignedInt,
                                     UnsignedLongLong, Float, Double };

    ZoNumber() = default;  // zero int
    static Ref<ZoNumber> numberWithBool(bool v);
    static Ref<ZoNumber> numberWithChar(signed char v);
    static Ref<ZoNumber> numberWithShort(short v);
    static Ref<ZoNumber> numberWithInt(int v);
    static Ref<ZoNumber> numberWithLong(long v);
    static Ref<ZoNumber> numberWithLongLong(long long v);
    static Ref<ZoNumber> numberWithInteger(ZoInteger v);
    static Ref<ZoNumber> numberWithUnsignedChar(unsigned char v);
    static Ref<ZoNumber> numberWithUnsignedShort(unsigned short v);
    static Ref<ZoNumber> numberWithUnsignedInt(unsigned int v);
    static Ref<ZoNumber> numberWithUnsignedLong(unsigned long v);
    static Ref<ZoNumber> numberWithUnsignedLongLong(unsigned long long v);
    static Ref<ZoNumber> numberWithUnsignedInteger(ZoUInteger v);
    static Ref<ZoNumber> numberWithFloat(float v);
    static Ref<ZoNumber> numberWithDouble(double v);
    // Shared YES and NO.
    static ZoNumber* yes();
    static ZoNumber* no();

    Kind kind() const { return kind_; }
    bool isBoolean() const { return kind_ == Kind::Bool; }
    bool isReal() const { return kind_ == Kind::Float || kind_ == Kind::Double; }
    bool isUnsigned() const;
    // An unsigned value above INT64_MAX.
    bool isLargeUnsigned() const { return kind_ == Kind::UnsignedLongLong && u_ > static_cast<ZoUInteger>(INT64_MAX); }

    bool boolValue() const;
    // Narrowing keeps the low bits and reports no overflow: 200 reads as -56 here, and 4294967297
    // reads as 1 through intValue.
    signed char charValue() const { return static_cast<signed char>(longLongValue()); }
    short shortValue() const { return static_cast<short>(longLongValue()); }
    int intValue() const { return static_cast<int>(longLongValue()); }
    long longValue() const { return static_cast<long>(longLongValue()); }
    long long longLongValue() const;
    ZoInteger integerValue() const { return longLongValue(); }
    // The same wrap on the unsigned path: 300 gives 44.
    unsigned char unsignedCharValue() const { return static_cast<unsigned char>(unsignedLongLongValue()); }
    unsigned short unsignedShortValue() const { return static_cast<unsigned short>(unsignedLongLongValue()); }
    unsigned int unsignedIntValue() const { return static_cast<unsigned int>(unsignedLongLongValue()); }
    unsigned long unsignedLongValue() const { return static_cast<unsigned long>(unsignedLongLongValue()); }
    unsigned long long unsignedLongLongValue() const;
    ZoUInteger unsignedIntegerValue() const { return unsignedLongLongValue(); }
    float floatValue() const { return static_cast<float>(doubleValue()); }
    double doubleValue() const;
    Ref<ZoString> stringValue() const;

    ZoComparisonResult compare(const ZoNumber* other) const;
    bool isEqualToNumber(const ZoNumber* other) const;
    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    // Must agree with isEqual: equal numbers in separate boxes need one hash, which the
    // address-based hash of ZoObject would not give.
    ZoUInteger hash() const override;
    // Sharing the receiver is enough, since its value cannot change through the public interface.
    Ref<ZoObject> copy() const override { return self(); }

private:
    Kind kind_ = Kind::Int;
    // Read only the member that fits kind_; isLargeUnsigned tests the kind before it touches u_.
    union {
        long long i_ = 0;
        unsigned long long u_;
        double d_;
    };
    // Needs friendship because kind_ and the union are private and have no setters.
    template <class T> friend Ref<ZoNumber> makeNumber(ZoNumber::Kind, T);
    friend class detail::ObjectBatch;
};

}  // namespace zo
