/*
 * Boxes numbers as a kind plus a value held in d_, i_ or u_. Creation picks the field from the C++
 * type, and the accessors convert from it to the type asked for. Integers are read through i_ and
 * u_ interchangeably, so the code relies on both naming the same bits. Comparison and equality go
 * by value rather than by kind, and the hash has to follow them.
 */
#include "zo/ZoNumber.hpp"

#include <cmath>
#include <cstring>

#include "zo/ZoString.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoNumber, ZoObject)

template <class T>
Ref<ZoNumber> makeNumber(ZoNumber::Kind k, T v) {
    auto n = make<ZoNumber>();
    n->kind_ = k;
    // The field follows the type of v, not k, so callers must pass a matching pair: a signed char
    // -5 lands in i_, an unsigned char 200 in u_.
    if constexpr (std::is_floating_point_v<T>) n->d_ = static_cast<double>(v);
    else if constexpr (std::is_unsigned_v<T>) n->u_ = static_cast<unsigned long long>(v);
    else n->i_ = static_cast<long long>(v);
    return n;
}

// Booleans share two permanent instances instead of allocating.
Ref<ZoNumber> ZoNumber::numberWithBool(bool v) { return v ? yes() : no(); }
Ref<ZoNumber> ZoNumber::numberWithChar(signed char v) { return makeNumber(Kind::Char, v); }
Ref<ZoNumber> ZoNumber::numberWithShort(short v) { return makeNumber(Kind::Short, v); }
Ref<ZoNumber> ZoNumber::numberWithInt(int v) { return makeNumber(Kind::Int, v); }
// Stored as LongLong whatever the platform's size of long, so the kind does not record the
// original type.
Ref<ZoNumber> ZoNumber::numberWithLong(long v) { return makeNumber(Kind::LongLong, v); }
Ref<ZoNumber> ZoNumber::numberWithLongLong(long long v) { return makeNumber(Kind::LongLong, v); }
Ref<ZoNumber> ZoNumber::numberWithInteger(ZoInteger v) { return makeNumber(Kind::LongLong, static_cast<long long>(v)); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedChar(unsigned char v) { return makeNumber(Kind::UnsignedChar, v); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedShort(unsigned short v) { return makeNumber(Kind::UnsignedShort, v); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedInt(unsigned int v) { return makeNumber(Kind::UnsignedInt, v); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedLong(unsigned long v) { return makeNumber(Kind::UnsignedLongLong, v); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedLongLong(unsigned long long v) { return makeNumber(Kind::UnsignedLongLong, v); }
Ref<ZoNumber> ZoNumber::numberWithUnsignedInteger(ZoUInteger v) {
    return makeNumber(Kind::UnsignedLongLong, static_cast<unsigned long long>(v));
}
Ref<ZoNumber> ZoNumber::numberWithFloat(float v) { return makeNumber(Kind::Float, v); }
Ref<ZoNumber> ZoNumber::numberWithDouble(double v) { return makeNumber(Kind::Double, v); }

// Leaked on purpose, so the returned pointer stays valid for the whole run. The 1LL makes the
// value go to i_, which boolValue and description read.
ZoNumber* ZoNumber::yes() {
    static ZoNumber* n = makeNumber(Kind::Bool, 1LL).leak();
    return n;
}
ZoNumber* ZoNumber::no() {
    static ZoNumber* n = makeNumber(Kind::Bool, 0LL).leak();
    return n;
}

bool ZoNumber::isUnsigned() const {
    return kind_ == Kind::UnsignedChar || kind_ == Kind::UnsignedShort || kind_ == Kind::UnsignedInt ||
           kind_ == Kind::UnsignedLongLong;
}

bool ZoNumber::boolValue() const {
    if (isReal()) return d_ != 0;
    // Works for unsigned kinds too, since the bits are nonzero in either reading.
    return i_ != 0;
}

// Truncates toward zero, so -3.9 gives -3. Converting a NaN or an out-of-range double to an
// integer is undefined in C++, hence the checks before the cast. The upper constant rounds to 2^63
// as a double, which is the first value that no longer fits.
long long ZoNumber::longLongValue() const {
    if (isReal()) {
        if (std::isnan(d_)) return 0;
        if (d_ >= 9223372036854775807.0) return INT64_MAX;
        if (d_ <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<long long>(d_);
    }
    return i_;  // an unsigned value wraps, as a cast does
}

unsigned long long ZoNumber::unsignedLongLongValue() const {
    if (isReal()) {
        if (std::isnan(d_) || d_ <= -9223372036854775808.0) return 0;
        // Goes through the signed type so that negatives wrap as integers do: -1.0 becomes -1 and
        // then 2^64 - 1. A direct cast would be undefined.
        if (d_ < 0) return static_cast<unsigned long long>(static_cast<long long>(d_));
        if (d_ >= 18446744073709551615.0) return UINT64_MAX;
        return static_cast<unsigned long long>(d_);
    }
    return u_;
}

double ZoNumber::doubleValue() const {
    if (isReal()) return d_;
    // Read through i_, the largest unsigned value would turn into -1.
    if (isUnsigned()) return static_cast<double>(u_);
    return static_cast<double>(i_);
}

Ref<ZoString> ZoNumber::stringValue() const { return description(); }

Ref<ZoString> ZoNumber::description() const {
    switch (kind_) {
        case Kind::Bool: return ZoString::stringWithFormat("%d", i_ ? 1 : 0);
        // Seven digits hide the noise of widening a float: 0.1f is held as 0.10000000149 and
        // prints as 0.1.
        case Kind::Float: return ZoString::stringWithFormat("%.7g", d_);
        case Kind::Double: return ZoString::stringWithFormat("%.15g", d_);
        default:
            if (isUnsigned()) return ZoString::stringWithFormat("%llu", u_);
            return ZoString::stringWithFormat("%lld", i_);
    }
}

// A null argument sorts before every number. When a whole real meets an integer, both are compared
// as integers: 9007199254740992.0 against the integer 9007199254740993 would tie as doubles, yet
// is ascending here.
ZoComparisonResult ZoNumber::compare(const ZoNumber* o) const {
    if (!o) return ZoOrderedDescending;
    auto cmp = [](auto a, auto b) { return a < b ? ZoOrderedAscending : b < a ? ZoOrderedDescending : ZoOrderedSame; };
    bool ar = isReal(), br = o->isReal();
    if (ar || br) {
        double a = doubleValue(), b = o->doubleValue();
        // Exact when the other side is an integer beyond double precision.
        if (ar && !br && std::isfinite(a) && std::abs(a) < 9.2e18 && a == std::trunc(a)) {
            // The real is below 9.2e18 here and so below 2^63, where the large unsigned values
            // begin; their i_ would read as negative.
            if (o->isLargeUnsigned()) return ZoOrderedAscending;
            return cmp(static_cast<long long>(a), o->i_);
        }
        if (br && !ar && std::isfinite(b) && std::abs(b) < 9.2e18 && b == std::trunc(b)) {
            if (isLargeUnsigned()) return ZoOrderedDescending;
            return cmp(i_, static_cast<long long>(b));
        }
        return cmp(a, b);
    }
    bool al = isLargeUnsigned(), bl = o->isLargeUnsigned();
    if (al || bl) {
        // Only two large values need u_; a single large one is above anything the other side can
        // hold.
        if (al && bl) return cmp(u_, o->u_);
        return al ? ZoOrderedDescending : ZoOrderedAscending;
    }
    return cmp(i_, o->i_);
}

bool ZoNumber::isEqualToNumber(const ZoNumber* other) const { return other && compare(other) == ZoOrderedSame; }

// The kind does not matter: yes() equals both the integer 1 and 1.0.
bool ZoNumber::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const ZoNumber*>(other);
    return o && isEqualToNumber(o);
}

ZoUInteger ZoNumber::hash() const {
    // Equal values hash alike across kinds.
    if (isReal()) {
        // Whole reals hash as the integer they equal: 3.0 gives 3, and -1.0 gives the same bits as
        // the integer -1.
        if (d_ == std::trunc(d_) && std::abs(d_) < 9.2e18) return static_cast<ZoUInteger>(static_cast<long long>(d_));
        std::uint64_t bits;
        std::memcpy(&bits, &d_, sizeof bits);
        return bits;
    }
    return u_;
}

}  // namespace zo
