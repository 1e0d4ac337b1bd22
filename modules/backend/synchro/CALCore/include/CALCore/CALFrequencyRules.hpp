#pragma once
// The four frequencies of a recurrence rule. Each walks the periods of its
// frequency from the recurrence start (days, weeks, months, years), keeps
// the periods its BY parts allow and expands each into its dates; BYSETPOS
// picks within each period. What a caller uses is the base's
// (CALRecurrenceRule.hpp); the walking steps are protected.

#include "CALCore/CALRecurrenceRule.hpp"

namespace calcore {

class CALDailyRecurrence : public CALRecurrenceRule {
    ZO_DECLARE_CLASS(CALDailyRecurrence)
public:
    CALDailyRecurrence() = default;
    static zo::Ref<CALDailyRecurrence> init() { return zo::make<CALDailyRecurrence>(); }

    std::int32_t lastSpecifiedRulePartOrder() const override;
    bool isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const override;
    std::int32_t periodLengthInDays() const override { return 1; }

protected:
    CALDateList realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
    // The day ranges of the days, stepping by the interval from the start's
    // day, that one of the ranges holds.
    CALRangeList matchingDaysOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start);
    PeriodList periodsOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
};

class CALWeeklyRecurrence : public CALRecurrenceRule {
    ZO_DECLARE_CLASS(CALWeeklyRecurrence)
public:
    CALWeeklyRecurrence() = default;
    static zo::Ref<CALWeeklyRecurrence> init() { return zo::make<CALWeeklyRecurrence>(); }

    std::int32_t lastSpecifiedRulePartOrder() const override;
    bool ruleMatchesDate(const CALDate* date) const override;
    zo::Ref<CALTimeRange> acceptableMoveToTimeRangeForDate(const CALDate* date) const override;
    bool isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const override;
    std::int32_t periodLengthInDays() const override { return 7; }

protected:
    CALDateList realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
    // The weeks, stepping by the interval from the start's week, that meet
    // one of the ranges.
    CALRangeList matchingWeeksOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start);
    PeriodList periodsOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
};

class CALMonthlyRecurrence : public CALRecurrenceRule {
    ZO_DECLARE_CLASS(CALMonthlyRecurrence)
public:
    CALMonthlyRecurrence() = default;
    static zo::Ref<CALMonthlyRecurrence> init() { return zo::make<CALMonthlyRecurrence>(); }

    std::int32_t lastSpecifiedRulePartOrder() const override;
    bool ruleMatchesDate(const CALDate* date) const override;
    zo::Ref<CALTimeRange> acceptableMoveToTimeRangeForDate(const CALDate* date) const override;
    bool isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const override;
    std::int32_t periodLengthInDays() const override { return 31; }

protected:
    CALDateList realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
    CALRangeList matchingMonthsOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start);
    PeriodList periodsOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
};

class CALYearlyRecurrence : public CALRecurrenceRule {
    ZO_DECLARE_CLASS(CALYearlyRecurrence)
public:
    CALYearlyRecurrence() = default;
    static zo::Ref<CALYearlyRecurrence> init() { return zo::make<CALYearlyRecurrence>(); }

    std::int32_t lastSpecifiedRulePartOrder() const override;
    bool ruleMatchesDate(const CALDate* date) const override;
    zo::Ref<CALTimeRange> acceptableMoveToTimeRangeForDate(const CALDate* date) const override;
    bool isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const override;
    std::int32_t periodLengthInDays() const override { return 366; }

protected:
    CALDateList realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) override;
    // The dates of one year range.
    CALDateList occurrencesOnYear(const CALTimeRange* year, const CALDate* start);
    // Whether a rule with year days gives the date's day (its interval aside).
    bool yearDayMatches(const CALDate* date) const;
};

}  // namespace calcore
