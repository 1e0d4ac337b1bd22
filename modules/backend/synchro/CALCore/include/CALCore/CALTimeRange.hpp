#pragma once
// A span of time: a start with an end and the duration between them, or a
// start without end. Every bound test goes through the dates' own
// comparisons, so ranges mix date kinds as far as the dates do.

#include <utility>

#include "CALCore/CALDate.hpp"
#include "CALCore/CALDuration.hpp"

namespace calcore {

class CALTimeRange : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(CALTimeRange)
    ZO_POOLED_ALLOCATION
public:
    CALTimeRange() = default;

    // Each initialiser copies the dates and the duration it is given.
    static zo::Ref<CALTimeRange> initWithStartDate(const CALDate* start, const CALDate* end);
    static zo::Ref<CALTimeRange> initWithStartDate(const CALDate* start, const CALDuration* duration);
    static zo::Ref<CALTimeRange> initUnboundedWithStartDate(const CALDate* start);
    // Keeps the given dates, which nobody else may change: for the rules'
    // own period bounds.
    static zo::Ref<CALTimeRange> initWithStartDateNoCopy(zo::Ref<CALDate> start, zo::Ref<CALDate> end);
    static zo::Ref<CALTimeRange> initAsUnbounded();
    // Midnight of the date's day to the next midnight (inclusive).
    static zo::Ref<CALTimeRange> initForDayEnglobing(const CALDate* date);
    static zo::Ref<CALTimeRange> initFromTimeRange(const CALTimeRange* range, const CALDuration* shift);

    static zo::Ref<CALTimeRange> timeRangeWithStartDate(const CALDate* start, const CALDate* end) {
        return initWithStartDate(start, end);
    }
    static zo::Ref<CALTimeRange> timeRangeWithStartDate(const CALDate* start, const CALDuration* duration) {
        return initWithStartDate(start, duration);
    }
    static zo::Ref<CALTimeRange> timeRangeUnboundedWithStartDate(const CALDate* start) {
        return initUnboundedWithStartDate(start);
    }
    static zo::Ref<CALTimeRange> timeRangeUnbounded() { return initAsUnbounded(); }
    static zo::Ref<CALTimeRange> timeRangeForDayEnglobing(const CALDate* date) { return initForDayEnglobing(date); }
    static zo::Ref<CALTimeRange> timeRangeFromTimeRange(const CALTimeRange* range, const CALDuration* shift) {
        return initFromTimeRange(range, shift);
    }
    static zo::Ref<CALTimeRange> timeRangeFromTimeRangeRoundedToFullDays(const CALTimeRange* range);

    // Merges a list sorted by start in one pass (the list is not sorted here).
    static zo::Ref<zo::ZoArray> simplifyOverlappingTimeRanges(const zo::ZoArray* ranges);

    CALDate* startDate() const { return _startDate.get(); }
    CALDate* endDate() const { return _endDate.get(); }
    CALDuration* duration() const { return _duration.get(); }

    bool isInfinite() const { return !_endDate || !_duration; }
    // An unbounded range is not punctual.
    bool isPonctual() const { return _duration && _duration->rawInterval() == 0.0; }
    bool includesDate(const CALDate* date) const;
    bool includesDateExcludingBounds(const CALDate* date) const;
    bool includesDateExcludingEndDate(const CALDate* date) const;
    bool intersectsTimeRange(const CALTimeRange* range) const;
    bool intersectsTimeRangeExcludingBounds(const CALTimeRange* range) const;
    bool intersectsTimeRangeExcludingUpperBound(const CALTimeRange* range) const;
    bool includesOrEqualsTimeRange(const CALTimeRange* range) const;
    bool strictlyIncludesTimeRange(const CALTimeRange* range) const;
    bool isEqualTo(const CALTimeRange* range) const;
    zo::ZoComparisonResult compareStartDate(const CALTimeRange* range) const;

    // Set operations. A range without end takes part as reaching forever:
    // the hull of it is unbounded, its intersection ends with the other.
    zo::Ref<CALTimeRange> union_(const CALTimeRange* range) const;
    zo::Ref<CALTimeRange> intersection(const CALTimeRange* range) const;
    // Up to two pieces of the receiver outside the range; either may be none.
    std::pair<zo::Ref<CALTimeRange>, zo::Ref<CALTimeRange>> minus(const CALTimeRange* range) const;

    zo::Ref<zo::ZoObject> copy() const override;
    zo::Ref<zo::ZoString> description() const override;
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

protected:
    // An empty range of the receiver's class.
    virtual zo::Ref<CALTimeRange> allocSameClass() const { return zo::make<CALTimeRange>(); }
    // Takes the dates as they are; the duration is end minus start.
    void setBounds(zo::Ref<CALDate> start, zo::Ref<CALDate> end);
    void recomputeDuration();

    zo::Ref<CALDate> _startDate;
    zo::Ref<CALDate> _endDate;
    zo::Ref<CALDuration> _duration;
};

class CALMutableTimeRange : public CALTimeRange {
    ZO_DECLARE_CLASS(CALMutableTimeRange)
public:
    CALMutableTimeRange() = default;
    static zo::Ref<CALMutableTimeRange> initWithStartDate(const CALDate* start, const CALDate* end);
    static zo::Ref<CALMutableTimeRange> initUnboundedWithStartDate(const CALDate* start);

    // Keep the given dates (no copy); the duration follows, in place when
    // one exists.
    void setStartDateNoCopy(CALDate* start);
    void setEndDateNoCopy(CALDate* end);
    void setStartDateNoCopy(CALDate* start, CALDate* end);

protected:
    zo::Ref<CALTimeRange> allocSameClass() const override { return zo::make<CALMutableTimeRange>(); }
};

}  // namespace calcore
