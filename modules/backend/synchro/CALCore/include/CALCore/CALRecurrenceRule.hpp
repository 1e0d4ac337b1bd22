#pragma once
// One recurrence rule: its frequency (given by the subclass, see
// CALFrequencyRules.hpp), count, interval, until date, week start and BY
// parts, turned together with the recurrence start into the occurrence
// dates inside a time range.
//
// Every walk counts its steps against one budget per expansion: a rule
// that would walk too far stops, keeps what it found and reports it through
// expansionError(). The expansion's steps (one generator per BY part, the
// time-of-day expansion, BYSETPOS, the window filter, the end of a counted
// rule, the caches) are protected: they work on the rule's state. Tests
// reach them through src/CALRuleSteps.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "CALCore/CALTimeRange.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace calcore {

class CALWeekDayNumber : public zo::ZoObject {
    ZO_DECLARE_CLASS(CALWeekDayNumber)
public:
    CALWeekDayNumber() = default;
    static zo::Ref<CALWeekDayNumber> initWithDay(std::int32_t day, std::int32_t number);
    static zo::Ref<CALWeekDayNumber> weekDayNumberWithDay(std::int32_t day, std::int32_t number) {
        return initWithDay(day, number);
    }

    // 0 = Sunday ... 6 = Saturday.
    std::int32_t day() const { return _day; }
    void setDay(std::int32_t day) { _day = day; }
    // 0 every such weekday; n > 0 the n-th from the period's start; n < 0
    // the n-th back from its end. A daily or weekly rule has no period to
    // count in: there any number means every such weekday.
    std::int32_t number() const { return _number; }
    void setNumber(std::int32_t number) { _number = number; }

    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override { return static_cast<zo::ZoUInteger>(_day * 131 + _number); }
    zo::Ref<zo::ZoString> description() const override;

private:
    std::int32_t _day = 0;
    std::int32_t _number = 0;
};

using CALRangeList = std::vector<zo::Ref<CALTimeRange>>;
using CALDateList = std::vector<zo::Ref<CALDate>>;

class CALRecurrenceRule : public zo::ZoObject {
    ZO_DECLARE_CLASS(CALRecurrenceRule)
public:
    CALRecurrenceRule() = default;
    // A rule without frequency: it finds no dates.
    static zo::Ref<CALRecurrenceRule> init() { return zo::make<CALRecurrenceRule>(); }

    // Steps one expansion may take (days, weeks, months or years walked,
    // candidate ranges and dates made) before it stops with an error.
    static constexpr std::int64_t kStepBudget = 50000;
    // Dates a counted rule's end search counts, with no range end to stop
    // at (the end itself asked for), before it gives up on finding the end.
    // A range's search stops at the range's end and has no such limit.
    static constexpr std::int64_t kMaxSearchedDates = 20000;

    // Configuration. A count below 0 and no until date: no end.
    std::int32_t count() const { return _count; }
    void setCount(std::int32_t count) {
        _count = count;
        forgetExpansions();
    }
    std::int32_t interval() const { return _interval; }
    // Below 1 counts as 1: a step of 0 would never leave the first period.
    void setInterval(std::int32_t interval) {
        _interval = interval < 1 ? 1 : interval;
        forgetExpansions();
    }
    CALDate* untilDate() const { return _untilDate.get(); }
    // Retains the date.
    void setUntilDate(CALDate* untilDate) {
        _untilDate = zo::Ref<CALDate>(untilDate);
        forgetExpansions();
    }
    bool hasWeekStart() const { return _weekStart != -1; }
    // 0 = Sunday ... 6 = Saturday; Monday when none was set.
    std::int32_t weekStart() const { return hasWeekStart() ? _weekStart : 1; }
    void setWeekStart(std::int32_t weekStart) {
        _weekStart = weekStart;
        forgetExpansions();
    }
    // The BY lists: arrays of numbers, kept as given; elements that are not
    // numbers are left out of the expansion.
    zo::ZoArray* byMonth() const { return _byMonth.list.get(); }
    void setByMonth(const zo::ZoArray* list) {
        _byMonth.set(list);
        forgetExpansions();
    }
    zo::ZoArray* byWeekno() const { return _byWeekno.list.get(); }
    void setByWeekno(const zo::ZoArray* list) {
        _byWeekno.set(list);
        forgetExpansions();
    }
    zo::ZoArray* byYearDay() const { return _byYearDay.list.get(); }
    void setByYearDay(const zo::ZoArray* list) {
        _byYearDay.set(list);
        forgetExpansions();
    }
    zo::ZoArray* byMonthDay() const { return _byMonthDay.list.get(); }
    void setByMonthDay(const zo::ZoArray* list) {
        _byMonthDay.set(list);
        forgetExpansions();
    }
    // A list of CALWeekDayNumber; other elements are left out.
    zo::ZoArray* byDay() const { return _byDayList.get(); }
    void setByDay(const zo::ZoArray* list);
    zo::ZoArray* byHour() const { return _byHour.list.get(); }
    void setByHour(const zo::ZoArray* list) {
        _byHour.set(list);
        forgetExpansions();
    }
    zo::ZoArray* byMinute() const { return _byMinute.list.get(); }
    void setByMinute(const zo::ZoArray* list) {
        _byMinute.set(list);
        forgetExpansions();
    }
    zo::ZoArray* bySecond() const { return _bySecond.list.get(); }
    void setBySecond(const zo::ZoArray* list) {
        _bySecond.set(list);
        forgetExpansions();
    }
    zo::ZoArray* bySetpos() const { return _bySetpos.list.get(); }
    void setBySetpos(const zo::ZoArray* list) {
        _bySetpos.set(list);
        forgetExpansions();
    }
    CALTimeRange* range() const { return _range.get(); }
    // Retains the range.
    void setRange(CALTimeRange* range) { _range = zo::Ref<CALTimeRange>(range); }

    zo::Ref<zo::ZoString> description() const override;

    // The occurrences inside the range (its end excluded), cached per
    // recurrence start, in cache order. Does not fail: a rule that spends
    // its step budget answers what it found and says why in expansionError().
    zo::Ref<zo::ZoArray> occurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start);
    // Why the last expansion stopped early, or none when it did not.
    zo::ZoString* expansionError() const { return _expansionError.get(); }
    // The last occurrence from the start, cached per start; none when the
    // rule has no count and no until date (or found none in its budget).
    zo::Ref<CALDate> cachedEndDateForRecurrenceStart(const CALDate* start);

    // What a frequency answers; the base rule matches nothing.
    // The order of the last BY part the rule sets (0: none).
    virtual std::int32_t lastSpecifiedRulePartOrder() const;
    // Whether the date fits the rule's BY parts.
    virtual bool ruleMatchesDate(const CALDate* date) const;
    // Where the date may move and still fit the rule; none: it may not move.
    virtual zo::Ref<CALTimeRange> acceptableMoveToTimeRangeForDate(const CALDate* date) const;
    // Whether the rule is written like this one: the same frequency and
    // interval and the same main BY lists, as given and in order (a list
    // left out read as the start's value). Rules written otherwise may
    // still give the same dates.
    virtual bool isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const;
    // Not offered: always none.
    zo::Ref<CALRecurrenceRule> proposedRuleForMovingFrom(const CALDate*, const CALDate*, zo::ZoDictionary*) const {
        return nullptr;
    }
    // Length in days of the longest period of the frequency (0: none).
    virtual std::int32_t periodLengthInDays() const { return 0; }

protected:
    using Generator = CALRangeList (CALRecurrenceRule::*)(const CALTimeRange* range, const CALDate* start);

    // The uncached expansion; the base rule has no frequency and finds none.
    virtual CALDateList realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start);
    zo::ZoMutableDictionary* cachedEndDates() const { return _ruleCachedEndDates.get(); }

    // Building blocks.
    CALRangeList applyRulePart(Generator generator, const CALRangeList& ranges, const CALDate* start);
    CALRangeList generateByMonthOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByWeeknoOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByYearDayOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByMonthDayOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generatePeriodicByDayOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generatePositionalByDayOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByDayOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByHourOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALRangeList generateByMinuteOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALDateList generateBySecondOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALDateList generateSimpleTimeRuleOnTimeRange(const CALTimeRange* range, const CALDate* start);
    CALDateList generateTimeRulePartOnArray(const CALRangeList& ranges, const CALDate* start);
    CALDateList filterBySetpos(const CALDateList& dates);
    zo::Ref<CALDate> realEndDateOnTimeRange(const CALTimeRange* range, const CALDate* start);
    void computeAndCacheEndDateForRecurrenceStart(const CALDate* start);
    // The end search of a counted rule, carried on from where it stopped:
    // up to the count-th date (cached, or none when there is none in
    // reach), or past `limit` (none: no limit) when the end lies after it,
    // or stopped by the budget (noted).
    enum class EndSearch { known, beyond, failed };
    EndSearch searchEndUpTo(const CALDate* start, const CALDate* limit);
    zo::Ref<CALTimeRange> week(std::int32_t week, std::int32_t year, zo::ZoTimeZone* timeZone) const;
    void addPeriodicDay(std::int32_t day, CALRangeList& ranges, const CALTimeRange* range);

    // Occurrence cache.
    void invalidateCache();
    void addCachedDates(const CALDateList& dates);
    void setCachedDates(CALDateList dates);
    void setCachedStartDate(const CALDate* start) { _cachedStartDate = start ? start->dateCopy() : nullptr; }
    void setCachedTimeRange(const CALTimeRange* range) { _cachedTimeRange = zo::Ref<CALTimeRange>(const_cast<CALTimeRange*>(range)); }
    bool isTimeRangeCached(const CALTimeRange* range, const CALDate* start) const;
    CALDateList cachedDatesOnTimeRange(const CALTimeRange* range) const;
    void addDatesOnTimeRange(const CALTimeRange* range, const CALDate* start);

    struct NumberList {
        zo::Ref<zo::ZoArray> list;
        std::vector<std::int32_t> values;
        bool specified() const { return bool(list); }
        void set(const zo::ZoArray* l);
    };
    struct DayNumber {
        std::int32_t day;
        std::int32_t number;
    };

    // Counts one step; false (with the error noted) once the budget is spent.
    bool step(std::int64_t n = 1);
    bool budgetSpent() const { return _stepsLeft <= 0; }
    // A period that gave dates gives the budget back: it bounds the steps
    // since the last date found, not the dates a window holds (nor the
    // dates a counted rule's end search counts).
    void produced() {
        if (_stepsLeft > 0) _stepsLeft = kStepBudget;
    }
    void failExpansion(const char* why);
    // Budget scope: the outermost call of an expansion resets the budget.
    struct Expansion {
        explicit Expansion(CALRecurrenceRule* rule);
        ~Expansion();
        CALRecurrenceRule* rule;
    };

    // A period of the frequency holds these day-level ranges; BYSETPOS
    // picks within one period (or already picked them: only the days kept
    // were made).
    struct Period {
        Period(CALRangeList d = {}, bool p = false) : days(std::move(d)), picked(p) {}
        CALRangeList days;
        bool picked;
        // Or days not made: the floating day `base` plus each offset, in
        // the order the general path would make them, each at the start's
        // time of day.
        zo::Ref<CALDate> base;
        std::vector<std::int64_t> offsets;
    };
    using PeriodList = std::vector<Period>;
    // The frame of every expansion: the range prepared in the start's zone,
    // the window from the later of its start and the rule's start to the
    // rule's end, the dates `collect` finds (given the prepared range and
    // the window's ends) kept inside it, and the start added when due.
    using WindowCollector =
        std::function<CALDateList(const CALTimeRange* prepared, const CALDate* windowStart, const CALDate* windowEnd)>;
    CALDateList expandInWindow(const CALTimeRange* range, const CALDate* start, const WindowCollector& collect);
    // The frame shared by the daily, weekly and monthly rules.
    CALDateList expandPeriods(const CALTimeRange* range, const CALDate* start);
    // A start in a zone expands on its wall clock: periods and candidate
    // days are calendar days, and only the times kept are put in the zone
    // (rules::expandsOnWallClock tells which).
    CALDateList expandOnWallClock(const CALTimeRange* range, const CALDate* start);
    virtual PeriodList periodsOnTimeRange(const CALTimeRange*, const CALDate*) { return {}; }
    // The dates of one period: time of day, order, BYSETPOS.
    CALDateList datesOfPeriod(const CALRangeList& ranges, const CALDate* start);
    // The days BYSETPOS keeps of the weekdays (all with number 0) of one
    // month range, made without the others; none when the general path must
    // take the period (a position that is not there, a budget running out).
    std::optional<CALRangeList> pickedWeekdaysOfMonth(const CALTimeRange* month);
    // The times of day of whole floating days when only BYHOUR is listed,
    // made straight from the days; none when the general path must run.
    std::optional<CALDateList> hoursOfFloatingDays(const CALRangeList& ranges, const CALDate* start);
    // What the daily frame collects on a prepared floating range (days up
    // to `lastDay` at most) when the BY parts are at most BYMONTH,
    // BYMONTHDAY, BYDAY and BYHOUR: each day of the
    // interval they keep at its hours (or the start's), in order, once, as
    // records; the steps the general path takes are counted. False when the
    // general path must run (other parts, other kinds, far dates, a budget
    // that would run out on the way).
    bool plainDaysAtHours(const CALTimeRange* range, const CALDate* start, std::int64_t lastDay, std::vector<_CALCDate>& out);
    // The same for the weekly frame when the only part is BYDAY (or none),
    // on a floating range or days from a floating start or a day, the walk
    // stopping at `walkEnd` (none: at the range's end): the weekdays of the
    // interval's weeks from the start's that meet the range, at the start's
    // time, in order, once; false when the general path must run.
    bool plainWeekdays(const CALTimeRange* range, const CALDate* start, const CALDate* walkEnd, std::vector<_CALCDate>& out);
    // A period of plain days (no BYSETPOS, no time parts) found from a
    // floating week as offsets; none when the days must be made.
    std::optional<Period> plainWeekdaysOfWeek(const CALTimeRange* week, const CALDate* start);
    // The dates of such a period: datesOfPeriod on its days.
    CALDateList datesOfPlainDays(const Period& period, const CALDate* start);
    // datesOfPeriod on the listed weekdays (all with number 0) of month
    // ranges, worked out on day offsets; none when the days must be made.
    std::optional<CALDateList> plainWeekdaysOfMonths(const CALRangeList& months, const CALDate* start);
    // The range in the start's zone, with an end (the rule's own when the
    // range has none); none when no end can be found.
    zo::Ref<CALTimeRange> preparedRange(const CALTimeRange* range, const CALDate* start);
    // Keeps the day ranges whose day is one of BYMONTHDAY's in its month.
    CALRangeList keepMonthDays(const CALRangeList& days) const;
    // Keeps the day ranges whose day is one of BYYEARDAY's in its year
    // (below 0: counted back from the year's last day).
    CALRangeList keepYearDays(const CALRangeList& days) const;
    // Every day of the range, in order (a step each).
    CALRangeList allDaysOf(const CALTimeRange* range);
    // Keeps the ranges that start in one of BYMONTH's months.
    CALRangeList keepMonths(const CALRangeList& ranges) const;
    std::vector<DayNumber> effectiveByDay(const CALDate* start) const;

    zo::Ref<CALTimeRange> _range;
    zo::Ref<zo::ZoMutableDictionary> _ruleCachedEndDates = zo::ZoMutableDictionary::dictionary();
    CALDateList _cachedDates;
    zo::Ref<CALTimeRange> _cachedTimeRange;
    zo::Ref<CALDate> _cachedStartDate;
    std::int32_t _count = -1;
    std::int32_t _interval = 1;
    std::int32_t _weekStart = -1;
    zo::Ref<CALDate> _untilDate;
    NumberList _byMonth, _byWeekno, _byYearDay, _byMonthDay;
    zo::Ref<zo::ZoArray> _byDayList;
    std::vector<DayNumber> _byDay;
    NumberList _byHour, _byMinute, _bySecond, _bySetpos;

    std::int64_t _stepsLeft = kStepBudget;
    int _expansionDepth = 0;
    zo::Ref<zo::ZoString> _expansionError;
    bool _searchingEnd = false;
    bool _setposProblemLogged = false;
    // While expanding on the wall clock: the end already found in the zone.
    zo::Ref<CALDate> _wallClockEnd;
    // A counted rule's first count dates from the start, kept by the end
    // search when they came in strict order, so the expansion that follows
    // filters them instead of walking the same periods again.
    zo::Ref<CALDate> _countedStart;
    CALDateList _countedDates;
    // Where an end search not yet at its end stopped: the start it is for
    // (none: no search under way), the days from the start searched and
    // the dates still to find. Its dates before `from` are counted (and
    // kept in _countedDates while _countedStart is set).
    struct EndSearchState {
        zo::Ref<CALDate> start;
        zo::Ref<CALDate> from;
        std::int64_t done = 0, remaining = 0, boundDays = 0, windowDays = 0, firstDays = 0;
    } _endSearch;
    // Off in tests: every expansion takes the general path.
    bool _shortcuts = true;
    // Hands over (once: the caller's array may change them) the kept dates
    // of a counted rule when they cover the window up to its end.
    std::optional<CALDateList> takeCountedDatesUpTo(const CALDate* start, const CALDate* end);
    // A rule changed: the kept dates, the ends found and the cached
    // occurrences are not its dates any more.
    void forgetExpansions() {
        _countedStart = nullptr;
        _countedDates.clear();
        _endSearch = {};
        _ruleCachedEndDates->removeAllObjects();
        invalidateCache();
    }
};

}  // namespace calcore
