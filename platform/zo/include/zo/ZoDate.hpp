#pragma once
// A moment: seconds since 2001-01-01 00:00:00 GMT.

#include "zo/ZoObject.hpp"

namespace zo {

// Seconds from 1970-01-01 to 2001-01-01 GMT.
inline constexpr ZoTimeInterval ZoTimeIntervalSince1970 = 978307200.0;

class ZoDate : public ZoObject {
    ZO_DECLARE_CLASS(ZoDate)
    ZO_POOLED_ALLOCATION
public:
    ZoDate() = default;
    explicit ZoDate(ZoTimeInterval sinceReferenceDate) : t_(sinceReferenceDate) {}

    static Ref<ZoDate> date();  // now
    static Ref<ZoDate> dateWithTimeIntervalSinceReferenceDate(ZoTimeInterval t);
    static Ref<ZoDate> dateWithTimeIntervalSince1970(ZoTimeInterval t);
    static Ref<ZoDate> dateWithTimeIntervalSinceNow(ZoTimeInterval t);
    static ZoTimeInterval timeIntervalSinceReferenceDateNow();
    // 4001-01-01 and 0001-01-01, 00:00:00 GMT: later and earlier than any
    // date in use.
    static Ref<ZoDate> distantFuture();
    static Ref<ZoDate> distantPast();

    // The primitive: a subclass may answer another instant (a view onto a
    // value it does not own); the time-zone queries go through it.
    virtual ZoTimeInterval timeIntervalSinceReferenceDate() const { return t_; }
    ZoTimeInterval timeIntervalSince1970() const { return t_ + ZoTimeIntervalSince1970; }
    ZoTimeInterval timeIntervalSinceDate(const ZoDate* other) const { return t_ - other->t_; }
    ZoTimeInterval timeIntervalSinceNow() const { return t_ - timeIntervalSinceReferenceDateNow(); }
    Ref<ZoDate> dateByAddingTimeInterval(ZoTimeInterval seconds) const;
    ZoComparisonResult compare(const ZoDate* other) const;
    bool isEqualToDate(const ZoDate* other) const { return other && other->t_ == t_; }
    Ref<ZoDate> earlierDate(const ZoDate* other) const;
    Ref<ZoDate> laterDate(const ZoDate* other) const;

    // "2001-01-01 00:00:00 +0000"
    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override { return self(); }

protected:
    ZoTimeInterval t_ = 0;
};

}  // namespace zo
