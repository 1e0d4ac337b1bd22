/*
 * Turns daily, weekly, monthly and yearly recurrence rules into dates, tests whether a date fits a
 * rule, compares rules and gives the span a date may be moved within. The daily, weekly and
 * monthly classes build day ranges in periods: they narrow the asked range by months or week
 * numbers, walk from the start in steps of the interval, then filter the days of each step. The
 * yearly class goes from year to year instead and expands each one straight into dates. The walks
 * read the front and back of their range list and keep an index that moves only forward, so the
 * list must be sorted first. Each walk calls step() once per round and stops when it returns
 * false, keeping what was found so far.
 */
#include "CALCore/CALFrequencyRules.hpp"

#include <algorithm>

#include "CALCore/CALDateKinds.hpp"
#include "CALRuleSupport.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;

namespace calcore {

ZO_DEFINE_CLASS(CALDailyRecurrence, CALRecurrenceRule)
ZO_DEFINE_CLASS(CALWeeklyRecurrence, CALRecurrenceRule)
ZO_DEFINE_CLASS(CALMonthlyRecurrence, CALRecurrenceRule)
ZO_DEFINE_CLASS(CALYearlyRecurrence, CALRecurrenceRule)

namespace {

using rules::plusDays;
using rules::sortRanges;
using rules::wholeDays;
using namespace rules;

// Zero counts as the full level, and so does anything above it: with level 4, both 0 and 6 give 4,
// while 3 stays 3.
std::int32_t clampOrder(std::int32_t order, std::int32_t level) { return (order == 0 || order > level) ? level : order; }

// Only the year and month parts of the difference are asked for; a remainder of days is dropped.
// Two years and three months give 2 * 12 + 3 = 27.
std::int64_t wholeMonths(const CALDate* later, const CALDate* earlier) {
    std::int32_t years = 0, months = 0;
    later->years(&years, &months, nullptr, nullptr, nullptr, nullptr, earlier);
    return std::int64_t{years} * 12 + months;
}
// Steps far beyond any date the arithmetic holds end a walk.
constexpr std::int64_t kMaxStepDays = 300000000;

// The index of the first step at or after the first candidate, so that a
// walk from an old start does not pass every period in between.
std::int64_t firstUsefulStep(std::int64_t unitsToFirst, std::int64_t interval) {
    // The division rounds down, so the walk begins at or just before the first candidate and stays
    // on the interval's grid: 10 units with interval 3 give step 3, which is unit 9, and the next
    // is 12. A candidate before the start gives 0, so no walk goes back past its start. The
    // interval must not be zero.
    return unitsToFirst > 0 ? unitsToFirst / interval : 0;
}

// Some range of the sorted list meets the period; the index only moves
// forward, as the periods come in order of time.
bool meets(const CALRangeList& ranges, std::size_t& from, const CALTimeRange* period) {
    while (from < ranges.size() && ranges[from]->endDate()->isBefore(period->startDate())) ++from;
    // The scan uses its own index and leaves the shared one alone, because a long range that meets
    // this period may meet the next one too.
    for (std::size_t i = from; i < ranges.size(); ++i) {
        // The list is sorted by start, so once one range starts after the period the rest do as
        // well.
        if (ranges[i]->startDate()->isAfter(period->endDate())) return false;
        if (ranges[i]->intersectsTimeRange(period)) return true;
    }
    return false;
}

// Two missing lists are equal, but a missing list and a present one are not, even if the present
// one is empty.
bool weekDayListsEqual(const zo::ZoArray* a, const zo::ZoArray* b) {
    if (!a || !b) return a == b;
    return a->isEqualToArray(b);
}

// A missing list stands for the start's own weekday with number 0, or for day 1 when there is no
// start. A list that is present but empty is returned as it is.
Ref<zo::ZoArray> byDayOrStart(const zo::ZoArray* list, const CALDate* start) {
    if (list) return Ref<zo::ZoArray>(const_cast<zo::ZoArray*>(list));
    return zo::ZoArray::arrayWithObject(CALWeekDayNumber::weekDayNumberWithDay(start ? start->dayOfWeek() : 1, 0).get());
}

// The same idea for plain numbers: a missing list becomes a list of the one given value, so that
// an implied and a written value compare as equal.
Ref<zo::ZoArray> numbersOrValue(const zo::ZoArray* list, std::int32_t value) {
    if (list) return Ref<zo::ZoArray>(const_cast<zo::ZoArray*>(list));
    return zo::ZoArray::arrayWithObject(zo::ZoNumber::numberWithInt(value).get());
}

}  // namespace

// Daily.

std::int32_t CALDailyRecurrence::lastSpecifiedRulePartOrder() const {
    return clampOrder(CALRecurrenceRule::lastSpecifiedRulePartOrder(), 4);
}

CALDateList CALDailyRecurrence::realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    return expandPeriods(range, start);
}

// Finds the ranges in which days may lie, then lets the interval walk choose days inside them.
// Listed months take precedence: week numbers are looked at only when no month is listed. Month
// days together with weekdays act as a filter, but on their own within listed months they produce
// the days.
CALRecurrenceRule::PeriodList CALDailyRecurrence::periodsOnTimeRange(const CALTimeRange* r, const CALDate* start) {
    CALRangeList l;
    const bool byDay = bool(_byDayList);
    if (_byMonth.specified()) {
        l = generateByMonthOnTimeRange(r, start);
        if (byDay) l = applyRulePart(&CALDailyRecurrence::generateByDayOnTimeRange, l, start);
        if (_byMonthDay.specified())
            l = byDay ? keepMonthDays(l) : applyRulePart(&CALDailyRecurrence::generateByMonthDayOnTimeRange, l, start);
    } else if (_byWeekno.specified()) {
        l = generateByWeeknoOnTimeRange(r, start);
        if (byDay) l = applyRulePart(&CALDailyRecurrence::generatePeriodicByDayOnTimeRange, l, start);
    } else {
        // The walk tests the midnight of each day against these ranges. If the range began at noon
        // and were not widened to full days, its first day would be lost.
        l.push_back(CALTimeRange::timeRangeFromTimeRangeRoundedToFullDays(r));
        if (byDay) l = applyRulePart(&CALDailyRecurrence::generateByDayOnTimeRange, l, start);
    }
    sortRanges(l);
    CALRangeList days = matchingDaysOnTimeRangeArray(l, start);
    // A month day limits the days also without a month.
    if (_byMonthDay.specified() && !_byMonth.specified()) days = keepMonthDays(days);
    // And a year day limits them too.
    if (_byYearDay.specified()) days = keepYearDays(days);
    // Every day becomes a period of its own, so a period of a daily rule holds exactly one day
    // range.
    PeriodList periods;
    periods.reserve(days.size());
    for (auto& d : days) periods.push_back(CALRangeList{d});
    return periods;
}

// Walks day by day in steps of the interval from the start's midnight and keeps the days that lie
// in one of the ranges. The ranges must be sorted. An empty list, or no end date for the last
// range, gives no days.
CALRangeList CALDailyRecurrence::matchingDaysOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start) {
    CALRangeList out;
    if (ranges.empty()) return out;
    Ref<CALDate> last = realEndDateOnTimeRange(ranges.back().get(), start);
    if (!last) return out;
    Ref<CALDate> base = start->dateRoundedToDay();
    // With a first range 10 days after the start and interval 3, the walk begins at day 9; that
    // day lies before the range and is passed over, and day 12 is the first that can count.
    std::int64_t n = firstUsefulStep(wholeDays(ranges.front()->startDate(), base.get()), _interval);
    std::size_t i0 = 0;
    while (true) {
        const std::int64_t offset = n * _interval;
        if (offset > kMaxStepDays) break;
        // Each day is computed from the base and not from the day before it, so the steps cannot
        // drift.
        Ref<CALDate> d = plusDays(base.get(), offset);
        if (!d->isBeforeOrEqual(last.get())) break;
        if (!step()) break;
        while (i0 < ranges.size() && ranges[i0]->endDate()->isBefore(d.get())) ++i0;
        for (std::size_t i = i0; i < ranges.size(); ++i) {
            if (ranges[i]->startDate()->isAfter(d.get())) break;
            if (ranges[i]->includesDate(d.get())) {
                // The day runs from midnight to one second before the next midnight. Leaving the
                // loop after the first hit keeps a day from being added twice when ranges overlap.
                out.push_back(CALTimeRange::initWithStartDateNoCopy(d, d->dateByAddingYears(0, 0, 1, 0, 0, -1)));
                break;
            }
        }
        ++n;
    }
    return out;
}

// Daily rules are equal when class and interval agree; the start and the listed parts are not
// compared.
bool CALDailyRecurrence::isEqualToRule(const CALRecurrenceRule* rule, const CALDate*) const {
    return rule && rule->isKindOfClass(classObject()) && rule->interval() == interval();
}

// Weekly.

std::int32_t CALWeeklyRecurrence::lastSpecifiedRulePartOrder() const {
    return clampOrder(CALRecurrenceRule::lastSpecifiedRulePartOrder(), 5);
}

CALDateList CALWeeklyRecurrence::realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    return expandPeriods(range, start);
}

// Takes the weeks that touch the listed months or week numbers, expands each into days and filters
// those. A week left without days still adds an empty period.
CALRecurrenceRule::PeriodList CALWeeklyRecurrence::periodsOnTimeRange(const CALTimeRange* r, const CALDate* start) {
    CALRangeList l;
    if (_byMonth.specified())
        l = generateByMonthOnTimeRange(r, start);
    else if (_byWeekno.specified())
        l = generateByWeeknoOnTimeRange(r, start);
    else
        l.push_back(Ref<CALTimeRange>(const_cast<CALTimeRange*>(r)));
    sortRanges(l);
    PeriodList periods;
    // With weekdays as the only possible limit, no filter is needed and the shorter way is tried
    // first. When it returns nothing, the week goes through the general steps below.
    const bool plain = !_byMonth.specified() && !_byWeekno.specified() && !_byYearDay.specified() && !_byMonthDay.specified();
    const bool allDays = (_byYearDay.specified() || _byMonthDay.specified()) && !_byDayList;
    for (const auto& w : matchingWeeksOnTimeRangeArray(l, start)) {
        if (budgetSpent()) break;
        if (plain) {
            if (auto period = plainWeekdaysOfWeek(w.get(), start)) {
                periods.push_back(std::move(*period));
                continue;
            }
        }
        // Each week gives its weekdays (the start's when none is listed, all
        // seven when year or month days are); the month, week-number, month-day
        // and year-day limits hold for the days too.
        CALRangeList days = allDays ? allDaysOf(w.get()) : generatePeriodicByDayOnTimeRange(w.get(), start);
        // A week is chosen for touching a listed month, but some of its days may lie outside it.
        // With only February listed, the week from 29 January to 4 February must lose its first
        // three days.
        if (_byMonth.specified()) days = keepMonths(days);
        // Week numbers filter the days only when no month is listed, in line with how the ranges
        // were built above.
        if (!_byMonth.specified() && _byWeekno.specified()) {
            CALRangeList kept;
            std::size_t from = 0;
            for (auto& d : days)
                if (meets(l, from, d.get())) kept.push_back(d);
            days = kept;
        }
        if (_byMonthDay.specified()) days = keepMonthDays(days);
        if (_byYearDay.specified()) days = keepYearDays(days);
        periods.push_back(std::move(days));
    }
    return periods;
}

// Walks in whole weeks from the first day of the start's week and keeps the weeks that meet a
// range, even if only in part.
CALRangeList CALWeeklyRecurrence::matchingWeeksOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start) {
    CALRangeList out;
    if (ranges.empty()) return out;
    Ref<CALDate> last = realEndDateOnTimeRange(ranges.back().get(), start);
    if (!last) return out;
    // Counting from the week's first day and not from the start itself makes every step a full
    // calendar week, so with interval 2 the same alternate weeks are chosen whichever weekday the
    // start falls on.
    Ref<CALDate> base = plusDays(start->dateRoundedToDay().get(), numberOfDaysUntilPreviousOccurrenceOfDay(weekStart(), start));
    const std::int64_t stepDays = std::int64_t{_interval} * 7;
    // One week is taken off so that the walk begins early rather than late. If the range starts 17
    // days after the base and the interval is 1, (17 - 7) / 7 gives step 1, the week of days 7 to
    // 13; it is dropped, and the next one holds day 17.
    std::int64_t n = firstUsefulStep(wholeDays(ranges.front()->startDate(), base.get()) - 7, stepDays);
    std::size_t from = 0;
    while (true) {
        const std::int64_t offset = n * stepDays;
        if (offset > kMaxStepDays) break;
        Ref<CALDate> w = plusDays(base.get(), offset);
        if (!w->isBeforeOrEqual(last.get())) break;
        if (!step()) break;
        auto week = CALTimeRange::initWithStartDateNoCopy(w, w->dateByAddingYears(0, 0, 7, 0, 0, -1));
        if (meets(ranges, from, week.get())) out.push_back(week);
        ++n;
    }
    return out;
}

// Only the weekday is compared: neither its number nor the interval plays a part, and a rule
// without listed weekdays matches no date.
bool CALWeeklyRecurrence::ruleMatchesDate(const CALDate* date) const {
    if (!_byDayList || !date) return false;
    for (const auto& e : _byDay)
        if (e.day == date->dayOfWeek()) return true;
    return false;
}

Ref<CALTimeRange> CALWeeklyRecurrence::acceptableMoveToTimeRangeForDate(const CALDate* date) const {
    if (!date) return nullptr;
    // The days since the week began. With week start 4 and a date on weekday 2, the difference is
    // -2, and adding 7 gives 5 days back.
    std::int32_t a = date->dayOfWeek() - weekStart();
    if (a < 0) a += 7;
    Ref<CALDate> s = plusDays(date->dateRoundedToDay().get(), -a);
    // The end is the first midnight of the following week, not one second earlier as in the ranges
    // of the walks.
    return CALTimeRange::timeRangeWithStartDate(s.get(), plusDays(s.get(), 7).get());
}

bool CALWeeklyRecurrence::isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const {
    if (!rule || !rule->isKindOfClass(classObject()) || rule->interval() != interval()) return false;
    // The week start counts only when this rule lists weekdays.
    if (byDay() && byDay()->count() > 0 && weekStart() != rule->weekStart()) return false;
    // A rule without weekdays equals one that lists just the start's weekday with number 0.
    return weekDayListsEqual(byDayOrStart(byDay(), start).get(), byDayOrStart(rule->byDay(), start).get());
}

// Monthly.

std::int32_t CALMonthlyRecurrence::lastSpecifiedRulePartOrder() const {
    return clampOrder(CALRecurrenceRule::lastSpecifiedRulePartOrder(), 6);
}

CALDateList CALMonthlyRecurrence::realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    return expandPeriods(range, start);
}

// Walks the months that meet the range and gives one period for each, choosing the source of its
// days by the parts listed: weekdays first, then year days alone, then month days.
CALRecurrenceRule::PeriodList CALMonthlyRecurrence::periodsOnTimeRange(const CALTimeRange* r, const CALDate* start) {
    CALRangeList l;
    if (_byMonth.specified())
        l = generateByMonthOnTimeRange(r, start);
    else
        l.push_back(Ref<CALTimeRange>(const_cast<CALTimeRange*>(r)));
    sortRanges(l);
    PeriodList periods;
    // Positions among weekdays alone, one time a day: only the days kept
    // are made.
    const bool picksWeekdays = _bySetpos.specified() && lastSpecifiedRulePartOrder() > 3 && _byDayList && !_byMonthDay.specified() &&
                               !_byYearDay.specified();
    for (const auto& m : matchingMonthsOnTimeRangeArray(l, start)) {
        if (budgetSpent()) break;
        CALRangeList days;
        if (picksWeekdays) {
            // The short way may decline by returning nothing, and then the month is expanded in
            // full below.
            if (auto picked = pickedWeekdaysOfMonth(m.get())) {
                periods.emplace_back(std::move(*picked), true);
                continue;
            }
        }
        if (_byDayList) {
            // Weekdays and month days together: the days that are both.
            days = generateByDayOnTimeRange(m.get(), start);
            if (_byMonthDay.specified()) days = keepMonthDays(days);
        } else if (_byYearDay.specified() && !_byMonthDay.specified()) {
            // Year days alone: the month's days that are one.
            days = allDaysOf(m.get());
        } else {
            // This also serves a rule with no day part at all, which is why the start is passed
            // along.
            days = generateByMonthDayOnTimeRange(m.get(), start);
        }
        if (_byYearDay.specified()) days = keepYearDays(days);
        periods.push_back(std::move(days));
    }
    return periods;
}

CALRangeList CALMonthlyRecurrence::matchingMonthsOnTimeRangeArray(const CALRangeList& ranges, const CALDate* start) {
    CALRangeList out;
    if (ranges.empty()) return out;
    Ref<CALDate> last = realEndDateOnTimeRange(ranges.back().get(), start);
    if (!last) return out;
    // Starting from the first of the month keeps the month arithmetic exact: every month has a
    // first day, while a start on the 31st would have no counterpart in many of them.
    Ref<CALDate> base = start->dateRoundedToMonth();
    // One month is taken off for the same reason as the week in the weekly walk. With 14 months to
    // the range and interval 3, (14 - 1) / 3 gives step 4, which is month 12; the next is month
    // 15.
    std::int64_t n = firstUsefulStep(wholeMonths(ranges.front()->startDate(), base.get()) - 1, _interval);
    std::size_t from = 0;
    while (true) {
        const std::int64_t offset = n * _interval;
        // The offset counts months here, so the day limit is divided by the longest month. This
        // also keeps the narrowing to 32 bits below within range.
        if (offset > kMaxStepDays / 31) break;
        Ref<CALDate> m = base->dateByAddingYears(0, static_cast<std::int32_t>(offset), 0, 0, 0, 0);
        if (!m->isBeforeOrEqual(last.get())) break;
        if (!step()) break;
        auto month = CALTimeRange::initWithStartDateNoCopy(m, m->dateByAddingYears(0, 1, 0, 0, 0, -1));
        if (meets(ranges, from, month.get())) out.push_back(month);
        ++n;
    }
    return out;
}

namespace {
bool monthlyWeekdayMatches(const std::vector<std::pair<std::int32_t, std::int32_t>>& byDay, const CALDate* date) {
    Ref<CALDate> first = date->dateRoundedToMonth();
    // Which occurrence of its weekday in the month the date is: the 15th is 14 days after the
    // first, so 14 / 7 + 1 = 3. An entry must carry this same positive number to match.
    const std::int64_t k = wholeDays(date, first.get()) / 7 + 1;
    for (const auto& [day, number] : byDay)
        if (day == date->dayOfWeek() && number > 0 && number == k) return true;
    return false;
}
// Elements of another class are passed over, and a missing list gives an empty result.
std::vector<std::pair<std::int32_t, std::int32_t>> pairsOf(const zo::ZoArray* list) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    if (!list) return out;
    for (const auto& o : *list)
        if (auto* n = dynamic_cast<CALWeekDayNumber*>(o.get())) out.emplace_back(n->day(), n->number());
    return out;
}
bool listHolds(const zo::ZoArray* list, std::int32_t value) {
    if (!list) return false;
    for (const auto& o : *list)
        if (auto* n = dynamic_cast<zo::ZoNumber*>(o.get()); n && n->intValue() == value) return true;
    return false;
}
}  // namespace

// The year-day limit is checked first because it can only rule a date out. After that weekdays
// decide alone if listed, else month days; the last line is true only for a rule whose year days
// have already accepted the date.
bool CALMonthlyRecurrence::ruleMatchesDate(const CALDate* date) const {
    if (!date) return false;
    // Year days limit the days the other parts give, or give them alone.
    if (_byYearDay.specified() && keepYearDays({dayRange(date)}).empty()) return false;
    if (_byDayList) return monthlyWeekdayMatches(pairsOf(_byDayList.get()), date);
    if (_byMonthDay.specified()) return listHolds(_byMonthDay.list.get(), date->dayOfMonth());
    return _byYearDay.specified();
}

Ref<CALTimeRange> CALMonthlyRecurrence::acceptableMoveToTimeRangeForDate(const CALDate* date) const {
    if (!date) return nullptr;
    Ref<CALDate> s = date->dateRoundedToMonth();
    return CALTimeRange::timeRangeWithStartDate(s.get(), s->dateByAddingYears(0, 1, 0, 0, 0, 0).get());
}

bool CALMonthlyRecurrence::isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const {
    if (!rule || !rule->isKindOfClass(classObject()) || rule->interval() != interval()) return false;
    // If either rule lists month days, a weekday list on either side makes them unequal. A missing
    // month-day list stands for the start's day, so with a start on the 15th no list equals a list
    // of just 15.
    if (byMonthDay() || rule->byMonthDay()) {
        if (byDay() || rule->byDay()) return false;
        const std::int32_t day = start ? start->dayOfMonth() : 1;
        return numbersOrValue(byMonthDay(), day)->isEqualToArray(numbersOrValue(rule->byMonthDay(), day).get());
    }
    if (!byDay() && !rule->byDay()) return true;
    return byDay() && rule->byDay() && weekDayListsEqual(byDay(), rule->byDay());
}

// Yearly.

std::int32_t CALYearlyRecurrence::lastSpecifiedRulePartOrder() const {
    return clampOrder(CALRecurrenceRule::lastSpecifiedRulePartOrder(), 7);
}

// Goes through the years from the start's year in steps of the interval, up to and including the
// year in which the window ends, and joins the dates of each.
CALDateList CALYearlyRecurrence::realOccurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    return expandInWindow(range, start, [&](const CALTimeRange*, const CALDate* lo, const CALDate* end) {
        CALDateList dates;
        const std::int32_t endYear = end->yearOfCommonEra();
        const std::int32_t loYear = lo->yearOfCommonEra();
        // The year is held in 64 bits so that adding a large interval cannot overflow before the
        // loop ends.
        std::int64_t y = start->yearOfCommonEra();
        // Years before the window hold nothing: start at the first one inside.
        if (loYear > y) y += (std::int64_t{loYear} - y) / _interval * _interval;
        for (; y <= endYear; y += _interval) {
            if (!step()) break;
            // The jump above rounds down to a whole interval, so its year may still lie before the
            // window: from 2000 with interval 4 and a window from 2011 it lands on 2008, which is
            // passed over here, and 2012 is next.
            if (y < loYear) continue;
            Ref<CALDate> first = dateOfKind(start, static_cast<std::int32_t>(y), 1, 1);
            auto year =
                CALTimeRange::timeRangeWithStartDate(first.get(), first->dateByAddingYears(1, 0, 0, 0, 0, -1).get());
            CALDateList part = occurrencesOnYear(year.get(), start);
            if (!part.empty()) produced();
            dates.insert(dates.end(), part.begin(), part.end());
        }
        return dates;
    });
}

// Expands one year. The first listed of year days, week numbers and months decides where the days
// come from; the parts after it mostly narrow that result. Without year days or week numbers the
// month expansion is used, whether or not months are listed.
CALDateList CALYearlyRecurrence::occurrencesOnYear(const CALTimeRange* year, const CALDate* start) {
    const bool byDay = bool(_byDayList);
    // The listed weeks of this year and those of its neighbours that reach
    // into it (week 1 often starts in December), in order.
    const auto listedWeeks = [&] {
        CALRangeList weeks;
        const std::int32_t y = year->startDate()->yearOfCommonEra();
        for (std::int32_t yy = y - 1; yy <= y + 1; ++yy) {
            auto one = CALTimeRange::timeRangeWithStartDate(
                dateOfKind(start, yy, 1, 1).get(), dateOfKind(start, yy, 12, 31, 23, 59, 59).get());
            for (auto& w : generateByWeeknoOnTimeRange(one.get(), start))
                if (w->intersectsTimeRange(year)) weeks.push_back(w);
        }
        // Weeks gathered from three years are put in order of time. The same week may still appear
        // more than once.
        sortRanges(weeks);
        return weeks;
    };
    CALRangeList l;
    if (_byYearDay.specified()) {
        l = generateByYearDayOnTimeRange(year, start);
        // The other day parts limit the year days.
        if (_byMonth.specified()) l = keepMonths(l);
        if (_byMonthDay.specified()) l = keepMonthDays(l);
        if (_byWeekno.specified()) {
            const CALRangeList weeks = listedWeeks();
            CALRangeList kept;
            for (auto& d : l)
                if (std::any_of(weeks.begin(), weeks.end(), [&](const Ref<CALTimeRange>& w) { return w->includesDate(d->startDate()); }))
                    kept.push_back(d);
            l = kept;
        }
        if (byDay) {
            // A numbered weekday is counted in the year, or in each listed
            // month when months are.
            CALRangeList numbered;
            // The numbered weekdays are expanded at most once, and not at all when every entry has
            // number 0.
            for (const auto& e : _byDay)
                if (e.number != 0) {
                    numbered = applyRulePart(&CALYearlyRecurrence::generatePositionalByDayOnTimeRange,
                                             _byMonth.specified() ? generateByMonthOnTimeRange(year, start) : CALRangeList{Ref<CALTimeRange>(const_cast<CALTimeRange*>(year))},
                                             start);
                    break;
                }
            CALRangeList kept;
            for (auto& d : l) {
                const CALDate* s = d->startDate();
                bool on = false;
                for (const auto& e : _byDay)
                    if (e.number == 0 && e.day == s->dayOfWeek()) on = true;
                // A numbered weekday matches by its exact start, so both lists must hold ranges
                // that begin at the same moment of the day. The loop is skipped when an unnumbered
                // entry has already accepted the day.
                for (std::size_t i = 0; !on && i < numbered.size(); ++i) on = numbered[i]->startDate()->isEqualToDate(s);
                if (on) kept.push_back(d);
            }
            l = kept;
        }
    } else if (_byWeekno.specified()) {
        // The weeks' days are cut to the year below.
        const CALRangeList weeks = listedWeeks();
        if (byDay || !_byMonthDay.specified()) {
            l = applyRulePart(&CALYearlyRecurrence::generatePeriodicByDayOnTimeRange, weeks, start);
        } else {
            // With month days but no weekdays, all seven days of each week are needed. Expanding
            // only the start's weekday would lose month days that fall on the other six. The days
            // come out grouped by weekday, not in order of time.
            for (std::int32_t wd = 0; wd < 7; ++wd)
                for (auto& w : weeks) addPeriodicDay(wd, l, w.get());
        }
        if (_byMonthDay.specified()) l = keepMonthDays(l);
        if (_byMonth.specified()) l = keepMonths(l);
        CALRangeList inYear;
        for (auto& d : l)
            if (year->includesDate(d->startDate())) inYear.push_back(d);
        l = inYear;
        // The sort must come before the removal of duplicates, since std::unique drops only equal
        // neighbours.
        sortRanges(l);
        // Neighbouring years may list the same week.
        l.erase(std::unique(l.begin(), l.end(),
                            [](const Ref<CALTimeRange>& a, const Ref<CALTimeRange>& b) {
                                return a->startDate()->isEqualToDate(b->startDate());
                            }),
                l.end());
    } else {
        l = generateByMonthOnTimeRange(year, start);
        if (byDay) {
            // When the short way applies it already gives finished dates, so the step from day
            // ranges to dates at the end is left out.
            if (auto dates = plainWeekdaysOfMonths(l, start)) return std::move(*dates);
            l = applyRulePart(&CALYearlyRecurrence::generateByDayOnTimeRange, l, start);
            if (_byMonthDay.specified()) l = keepMonthDays(l);
        } else {
            l = applyRulePart(&CALYearlyRecurrence::generateByMonthDayOnTimeRange, l, start);
        }
    }

    return datesOfPeriod(l, start);
}

// Year days hand the whole question to yearDayMatches. Otherwise a listed weekday must match by
// its place in the month and a listed month must hold the date; a rule with neither accepts any
// date that is not null.
bool CALYearlyRecurrence::ruleMatchesDate(const CALDate* date) const {
    if (!date) return false;
    if (_byYearDay.specified()) return yearDayMatches(date);
    if (_byDayList && !monthlyWeekdayMatches(pairsOf(_byDayList.get()), date)) return false;
    if (_byMonth.specified()) return listHolds(_byMonth.list.get(), date->monthOfYear());
    return true;
}

// The days the year-day expansion keeps: the listed year days that the
// months, month days, weeks and weekdays listed also hold, a numbered
// weekday counted in the year, or in its month when months are listed.
bool CALYearlyRecurrence::yearDayMatches(const CALDate* date) const {
    // The date is wrapped in a list of one day so that the filters of the expansion can be used
    // here too; an empty result means the date was rejected.
    const CALRangeList day{dayRange(date)};
    if (keepYearDays(day).empty()) return false;
    if (_byMonth.specified() && keepMonths(day).empty()) return false;
    if (_byMonthDay.specified() && keepMonthDays(day).empty()) return false;
    if (_byWeekno.specified()) {
        // Its week may be one of the year before or after.
        const std::int32_t y = date->yearOfCommonEra();
        bool inWeek = false;
        for (std::int32_t yy = y - 1; yy <= y + 1 && !inWeek; ++yy)
            for (const auto& w : listedWeeksOfYear(_byWeekno.values, weekStart(), date, yy))
                if (w->includesDate(date)) inWeek = true;
        if (!inWeek) return false;
    }
    if (!_byDayList) return true;
    const bool inMonth = _byMonth.specified();
    // The place of the date and the length of the span it is counted in, both for the month when
    // months are listed and for the year otherwise.
    const std::int32_t at = inMonth ? date->dayOfMonth() : date->dayOfYear();
    const std::int32_t length = inMonth ? date->dayCountInMonth() : (CALCIsLeapYear(date->yearOfCommonEra()) ? 366 : 365);
    for (const auto& e : _byDay) {
        if (e.day != date->dayOfWeek()) continue;
        // Positive numbers count from the front of the span and negative ones from its end. Day 25
        // of a 31-day month gives (25 - 1) / 7 + 1 = 4 and (31 - 25) / 7 + 1 = 1, so it matches
        // both 4 and -1. Number 0 accepts every such weekday.
        if (e.number == 0 || (e.number > 0 && (at - 1) / 7 + 1 == e.number) || (e.number < 0 && (length - at) / 7 + 1 == -e.number))
            return true;
    }
    return false;
}

Ref<CALTimeRange> CALYearlyRecurrence::acceptableMoveToTimeRangeForDate(const CALDate* date) const {
    if (!date) return nullptr;
    Ref<CALDate> s = date->dateRoundedToYear();
    return CALTimeRange::timeRangeWithStartDate(s.get(), s->dateByAddingYears(1, 0, 0, 0, 0, 0).get());
}

// Besides class and interval, only months and weekdays are compared. A missing month list stands
// for the start's month, so with a start in March it equals a list of just 3; a missing weekday
// list equals only another missing one.
bool CALYearlyRecurrence::isEqualToRule(const CALRecurrenceRule* rule, const CALDate* start) const {
    if (!rule || !rule->isKindOfClass(classObject()) || rule->interval() != interval()) return false;
    const std::int32_t month = start ? start->monthOfYear() : 1;
    if (!numbersOrValue(byMonth(), month)->isEqualToArray(numbersOrValue(rule->byMonth(), month).get())) return false;
    if (!byDay() && !rule->byDay()) return true;
    return byDay() && rule->byDay() && weekDayListsEqual(byDay(), rule->byDay());
}

}  // namespace calcore
