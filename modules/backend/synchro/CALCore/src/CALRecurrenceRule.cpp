#include "CALCore/CALRecurrenceRule.hpp"

#include <algorithm>
#include <iterator>
#include <climits>
#include <functional>
#include <cstdlib>
#include <limits>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALFrequencyRules.hpp"
#include "CALRuleSupport.hpp"
#include "zo/CivilTime.hpp"
#include "zo/TimeZoneRules.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;

namespace calcore {

ZO_DEFINE_CLASS(CALWeekDayNumber, zo::ZoObject)
ZO_DEFINE_CLASS(CALRecurrenceRule, zo::ZoObject)

Ref<CALWeekDayNumber> CALWeekDayNumber::initWithDay(std::int32_t day, std::int32_t number) {
    auto n = zo::make<CALWeekDayNumber>();
    n->_day = day;
    n->_number = number;
    return n;
}

bool CALWeekDayNumber::isEqual(const zo::ZoObject* other) const {
    if (other == this) return true;
    auto* o = dynamic_cast<const CALWeekDayNumber*>(other);
    return o && o->_day == _day && o->_number == _number;
}

Ref<zo::ZoString> CALWeekDayNumber::description() const {
    return zo::ZoString::stringWithFormat("CALWeekNumber d:%d n:%d", _day, _number);
}

namespace {

using rules::plusDays;
using rules::sortRanges;
using rules::wholeDays;
using namespace rules;

Ref<CALDate> plus(const CALDate* d, std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                  std::int32_t minutes, std::int32_t seconds) {
    return d->dateByAddingYears(years, months, days, hours, minutes, seconds);
}
std::int64_t wholeMinutes(const CALDate* later, const CALDate* earlier) {
    std::int32_t minutes = 0;
    later->years(nullptr, nullptr, nullptr, nullptr, &minutes, nullptr, earlier);
    return minutes;
}
std::int64_t wholeSeconds(const CALDate* later, const CALDate* earlier) {
    std::int32_t seconds = 0;
    later->years(nullptr, nullptr, nullptr, nullptr, nullptr, &seconds, earlier);
    return seconds;
}
// Mathematical modulo, also for negative weekdays.
std::int32_t mod7(std::int64_t v) { return static_cast<std::int32_t>(((v % 7) + 7) % 7); }

// CALCDateIsBefore and CALCDateIsEqual (fields as stored, from the year
// down), inline: they run a few times for every date.
inline bool recordBefore(const _CALCDate& a, const _CALCDate& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    if (a.day != b.day) return a.day < b.day;
    if (a.hour != b.hour) return a.hour < b.hour;
    if (a.minute != b.minute) return a.minute < b.minute;
    return a.second < b.second;
}
inline bool recordEqual(const _CALCDate& a, const _CALCDate& b) {
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day && a.month == b.month &&
           a.year == b.year;
}

// Dates of one kind, floating or instants, compare as their stored records
// (which is what compare does for them), so they skip its calls.
bool plainKind(const zo::ZoClass* c) { return c == CALFloatingDateTime::staticClass() || c == CALDateTime::staticClass(); }
bool ascending(const CALDate* a, const CALDate* b) {
    const zo::ZoClass* c = a->classObject();
    if (c == b->classObject() && plainKind(c)) return recordBefore(*a->cdate(), *b->cdate());
    return a->compare(b) == zo::ZoOrderedAscending;
}
bool ascendingRefs(const Ref<CALDate>& a, const Ref<CALDate>& b) { return ascending(a.get(), b.get()); }

void sortDates(CALDateList& dates) { std::stable_sort(dates.begin(), dates.end(), ascendingRefs); }
Ref<zo::ZoArray> toArray(const CALDateList& dates) {
    std::vector<Ref<zo::ZoObject>> v(dates.begin(), dates.end());
    return zo::ZoArray::arrayWithVector(std::move(v));
}
// A list nobody keeps: its links move into the array, so the dates are not
// touched again (tens of thousands for a long span).
Ref<zo::ZoArray> toArray(CALDateList&& dates) {
    std::vector<Ref<zo::ZoObject>> v;
    v.reserve(dates.size());
    for (auto& d : dates) v.emplace_back(std::move(d));
    dates.clear();
    return zo::ZoArray::arrayWithVector(std::move(v));
}
bool containsDate(const CALDateList& dates, const CALDate* d) {
    const zo::ZoClass* c = d->classObject();
    const bool plain = plainKind(c);
    for (const auto& x : dates) {
        if (plain && x->classObject() == c) {
            if (x.get() == d || recordEqual(*x->cdate(), *d->cdate())) return true;
        } else if (x->isEqual(d)) {
            return true;
        }
    }
    return false;
}
bool monthDayMatches(const std::vector<std::int32_t>& values, std::int32_t day, std::int32_t length) {
    for (std::int32_t v : values)
        if (v == day || (v < 0 && length + v + 1 == day)) return true;
    return false;
}

// A normalised record of years 1 to 9999: day numbers and fields agree.
bool plainRecord(const _CALCDate& c) {
    return c.year >= 1 && c.year <= 9999 && CALCDateIsValidDate(&c) && CALCDateIsValidTime(&c);
}
// A floating time or a day (which has no zone) whose record is plain: such
// dates compare, and are worked out, as their records.
bool onPlainRecord(const CALDate* d) {
    const zo::ZoClass* kind = d->classObject();
    return (kind == CALFloatingDateTime::staticClass() || kind == CALDateOnly::staticClass()) && plainRecord(*d->cdate());
}
_CALCDate recordOfDay(std::int64_t day, std::int64_t hour, std::int64_t minute, std::int64_t second) {
    _CALCDate c{second, minute, hour, 0, 0, 0};
    CALCDateSetDayOfCommonEra64(&c, day);
    return c;
}
constexpr _CALCDate kEpochRecord{0, 0, 0, 1, 1, 1970};

}  // namespace

void CALRecurrenceRule::NumberList::set(const zo::ZoArray* l) {
    list = l ? zo::cast<zo::ZoArray>(l->copy()) : nullptr;
    values.clear();
    if (!l) return;
    for (const auto& o : *l) {
        if (auto* n = dynamic_cast<zo::ZoNumber*>(o.get()))
            values.push_back(n->intValue());
        else if (auto* s = dynamic_cast<zo::ZoString*>(o.get()))
            values.push_back(s->intValue());
    }
}

void CALRecurrenceRule::setByDay(const zo::ZoArray* list) {
    forgetExpansions();
    _byDayList = list ? zo::cast<zo::ZoArray>(list->copy()) : nullptr;
    _byDay.clear();
    if (!list) return;
    // A day or a week has no n-th weekday to count: there a number is read
    // as every such weekday (the list keeps it as given).
    const bool positions = !dynamic_cast<const CALDailyRecurrence*>(this) && !dynamic_cast<const CALWeeklyRecurrence*>(this);
    for (const auto& o : *list)
        if (auto* n = dynamic_cast<CALWeekDayNumber*>(o.get())) _byDay.push_back({n->day(), positions ? n->number() : 0});
}

Ref<zo::ZoString> CALRecurrenceRule::description() const {
    return zo::ZoString::stringWithFormat("%@{CALREC:%s}", zo::ZoObject::description(), classObject()->name().c_str());
}

// Budget.

CALRecurrenceRule::Expansion::Expansion(CALRecurrenceRule* r) : rule(r) {
    if (rule->_expansionDepth++ == 0) {
        rule->_stepsLeft = kStepBudget;
        rule->_expansionError = nullptr;
    }
}
CALRecurrenceRule::Expansion::~Expansion() { --rule->_expansionDepth; }

bool CALRecurrenceRule::step(std::int64_t n) {
    if (_stepsLeft <= 0) return false;
    _stepsLeft -= n;
    if (_stepsLeft > 0) return true;
    failExpansion("recurrence expansion stopped after its step budget");
    return false;
}

void CALRecurrenceRule::failExpansion(const char* why) {
    _stepsLeft = 0;
    if (!_expansionError) {
        _expansionError = zo::ZoString::stringWithUTF8String(why);
        zo::ZoLog("%s: %@", why, self<CALRecurrenceRule>());
    }
}

// Overridden by the frequencies.

std::int32_t CALRecurrenceRule::lastSpecifiedRulePartOrder() const {
    std::int32_t order = 0;
    auto take = [&order](bool specified, std::int32_t o) {
        if (specified && (order == 0 || o < order)) order = o;
    };
    take(_bySecond.specified(), 1);
    take(_byMinute.specified(), 2);
    take(_byHour.specified(), 3);
    take(_byYearDay.specified() || _byMonthDay.specified() || bool(_byDayList), 4);
    take(_byWeekno.specified(), 5);
    take(_byMonth.specified(), 6);
    return order;
}

CALDateList CALRecurrenceRule::realOccurrencesOnTimeRange(const CALTimeRange*, const CALDate*) { return {}; }

bool CALRecurrenceRule::ruleMatchesDate(const CALDate*) const {
    zo::ZoLog("WARNING: calling -ruleMatchesDate: on generic class");
    return false;
}

Ref<CALTimeRange> CALRecurrenceRule::acceptableMoveToTimeRangeForDate(const CALDate*) const { return nullptr; }

bool CALRecurrenceRule::isEqualToRule(const CALRecurrenceRule*, const CALDate*) const { return false; }

// Caching entry point.

Ref<zo::ZoArray> CALRecurrenceRule::occurrencesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    if (!range || !range->startDate() || !start) return zo::ZoArray::array();
    Expansion scope(this);
    Ref<CALTimeRange> r(const_cast<CALTimeRange*>(range));
    if (dynamic_cast<const CALFloatingDateTime*>(start)) {
        Ref<CALDate> s = CALFloatingDateTime::dateWithDate(range->startDate());
        r = range->endDate() ? CALTimeRange::timeRangeWithStartDate(s.get(), CALFloatingDateTime::dateWithDate(range->endDate()).get())
                             : CALTimeRange::timeRangeUnboundedWithStartDate(s.get());
    }
    if (!isTimeRangeCached(r.get(), start)) {
        addDatesOnTimeRange(r.get(), start);
        // A stopped expansion is not kept: its pieces are incomplete.
        if (_expansionError) {
            CALDateList partial = cachedDatesOnTimeRange(r.get());
            invalidateCache();
            return toArray(std::move(partial));
        }
    }
    return toArray(cachedDatesOnTimeRange(r.get()));
}

bool CALRecurrenceRule::isTimeRangeCached(const CALTimeRange* range, const CALDate* start) const {
    return _cachedStartDate && _cachedTimeRange && _cachedStartDate->isEqual(start) &&
           _cachedTimeRange->includesOrEqualsTimeRange(range);
}

void CALRecurrenceRule::addDatesOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    if (_cachedTimeRange && _cachedStartDate && _cachedStartDate->isEqual(start) && _cachedTimeRange->endDate() &&
        range->endDate()) {
        Ref<CALTimeRange> hull = _cachedTimeRange->union_(range);
        auto [first, second] = hull->minus(_cachedTimeRange.get());
        setCachedTimeRange(hull.get());
        if (first) addCachedDates(realOccurrencesOnTimeRange(first.get(), start));
        if (second) addCachedDates(realOccurrencesOnTimeRange(second.get(), start));
    } else {
        setCachedStartDate(start);
        setCachedTimeRange(range);
        setCachedDates(realOccurrencesOnTimeRange(range, start));
    }
}

CALDateList CALRecurrenceRule::cachedDatesOnTimeRange(const CALTimeRange* range) const {
    return filterOccurrences(_cachedDates, range, true);
}

void CALRecurrenceRule::invalidateCache() {
    _cachedDates.clear();
    _cachedTimeRange = nullptr;
    _cachedStartDate = nullptr;
}

void CALRecurrenceRule::addCachedDates(const CALDateList& dates) {
    // Dates all of one plain kind are looked for among the cached records
    // sorted once (a window joined to a long cache was quadratic); any other
    // mix one by one, as containsDate compares them.
    const zo::ZoClass* kind = dates.empty() ? nullptr : dates.front()->classObject();
    bool oneKind = kind && plainKind(kind);
    for (const auto& d : _cachedDates) oneKind = oneKind && d->classObject() == kind;
    for (const auto& d : dates) oneKind = oneKind && d->classObject() == kind;
    bool twice = false;
    if (oneKind) {
        std::vector<const _CALCDate*> known;
        known.reserve(_cachedDates.size());
        for (const auto& d : _cachedDates) known.push_back(d->cdate());
        const auto less = [](const _CALCDate* a, const _CALCDate* b) { return recordBefore(*a, *b); };
        std::sort(known.begin(), known.end(), less);
        for (const auto& d : dates) {
            auto it = std::lower_bound(known.begin(), known.end(), d->cdate(), less);
            if ((twice = it != known.end() && recordEqual(**it, *d->cdate()))) break;
        }
    } else {
        for (const auto& d : dates)
            if ((twice = containsDate(_cachedDates, d.get()))) break;
    }
    if (twice) zo::ZoLog("WARNING : adding twice the same date in a recurrence cache");
    _cachedDates.insert(_cachedDates.end(), dates.begin(), dates.end());
}

void CALRecurrenceRule::setCachedDates(CALDateList dates) { _cachedDates = std::move(dates); }

// End of the expansion.

Ref<CALDate> CALRecurrenceRule::realEndDateOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALDate* re = range ? range->endDate() : nullptr;
    if (_wallClockEnd) return (!re || _wallClockEnd->isBeforeOrEqual(re)) ? _wallClockEnd : Ref<CALDate>(re);
    if (_untilDate) return (!re || _untilDate->isBeforeOrEqual(re)) ? _untilDate : Ref<CALDate>(re);
    // The end search itself walks as if the rule had no end; a range with
    // an end needs it only up to there.
    if (_count > 0 && !_searchingEnd && start) {
        if (searchEndUpTo(start, re) != EndSearch::known) return Ref<CALDate>(re);
        auto* end = dynamic_cast<CALDate*>(_ruleCachedEndDates->objectForKey(start));
        if (end && (!re || end->isBeforeOrEqual(re))) return Ref<CALDate>(end);
    }
    return Ref<CALDate>(re);
}

Ref<CALDate> CALRecurrenceRule::cachedEndDateForRecurrenceStart(const CALDate* start) {
    if (!start) return nullptr;
    searchEndUpTo(start, nullptr);
    return Ref<CALDate>(dynamic_cast<CALDate*>(_ruleCachedEndDates->objectForKey(start)));
}

std::optional<CALDateList> CALRecurrenceRule::takeCountedDatesUpTo(const CALDate* start, const CALDate* end) {
    if (!_shortcuts || _count <= 0 || _untilDate || _wallClockEnd || _searchingEnd || !_countedStart || _countedDates.empty())
        return std::nullopt;
    if (!_countedStart->isEqual(start) || !end) return std::nullopt;
    zo::ZoObject* known = _ruleCachedEndDates->objectForKey(start);
    if (known) {
        // The end found: the kept dates run up to it.
        if (!end->isBeforeOrEqual(_countedDates.back().get())) return std::nullopt;
        // The end search's answer must still be the one kept.
        auto* date = dynamic_cast<CALDate*>(known);
        if (!date || !date->isEqual(_countedDates.back().get())) {
            _countedDates.clear();
            _countedStart = nullptr;
            return std::nullopt;
        }
    } else if (!_endSearch.start || !_endSearch.start->isEqual(start) || !end->isBefore(_endSearch.from.get())) {
        // A search under way holds every date before where it stopped.
        return std::nullopt;
    }
    CALDateList dates = std::move(_countedDates);
    _countedDates.clear();
    _countedStart = nullptr;
    return dates;
}

void CALRecurrenceRule::computeAndCacheEndDateForRecurrenceStart(const CALDate* start) {
    if (start) searchEndUpTo(start, nullptr);
}

CALRecurrenceRule::EndSearch CALRecurrenceRule::searchEndUpTo(const CALDate* start, const CALDate* limit) {
    if (_searchingEnd) return EndSearch::beyond;
    if (_ruleCachedEndDates->objectForKey(start)) return EndSearch::known;
    const std::int64_t periodDays = periodLengthInDays();
    if (periodDays <= 0 || _count <= 0) {
        _ruleCachedEndDates->setObject(zo::ZoNull::null(), start->dateCopy().get());
        return EndSearch::known;
    }
    Expansion scope(this);
    EndSearchState& st = _endSearch;
    if (!st.start || !st.start->isEqual(start)) {
        // The count-th occurrence lies within count x interval periods when
        // every period has one. BY parts can leave periods empty: a month or
        // a week number repeats once a year, a month day once a month, and
        // sparse days (29 February, the 31st, week 53) skip some of those,
        // so the search may go on over eight times count x interval of the
        // longest period the BY parts repeat in, and no further: a rule that
        // finds nothing there has no end. The windows are walked one after
        // the other.
        constexpr std::int64_t kMaxDays = 1500000;  // about 4,100 years
        std::int64_t repeatDays = periodDays;
        if (_byMonth.specified() || _byWeekno.specified() || _byYearDay.specified()) repeatDays = std::max<std::int64_t>(repeatDays, 366);
        if (_byMonthDay.specified() || _byDayList) repeatDays = std::max<std::int64_t>(repeatDays, 31);
        // A month day on a weekday (Monday the 31st) comes back about once a year.
        if (_byMonthDay.specified() && _byDayList) repeatDays = std::max<std::int64_t>(repeatDays, 366);
        // Capped: count x interval can reach 2^62, and eight times that
        // overflows; the search never goes past kMaxDays anyway.
        const std::int64_t periods = std::min(std::int64_t{_count} * _interval, kMaxDays);
        st = {};
        st.boundDays = std::min(kMaxDays, 8 * periods * repeatDays);
        // Several dates a period (weekdays of a week, hours of a day) end
        // the search sooner: the first window is cut to what they need, and
        // no window holds much more than a budget of dates.
        std::int64_t perPeriod = 1;
        for (const NumberList* l : {&_byHour, &_byMinute, &_bySecond})
            if (l->specified() && !l->values.empty()) perPeriod *= static_cast<std::int64_t>(l->values.size());
        if (periodDays == 7 && _byDayList && !_byMonth.specified() && !_byWeekno.specified() && !_bySetpos.specified() &&
            !_byDay.empty())
            perPeriod *= static_cast<std::int64_t>(_byDay.size());
        const std::int64_t widest = std::min<std::int64_t>(4 * 366, std::max<std::int64_t>(62, kStepBudget * periodDays / perPeriod));
        st.windowDays = std::min({st.boundDays, std::max<std::int64_t>(periods * periodDays, 62), widest});
        st.firstDays = std::min(st.windowDays, std::max<std::int64_t>(62, st.windowDays / perPeriod + periodDays));
        st.remaining = _count;
        st.from = start->dateCopy();
        st.start = start->dateCopy();
        // The dates before the end, while each window's come in strict order
        // after the last one's.
        _countedDates.clear();
        _countedStart = _shortcuts ? start->dateCopy() : nullptr;
    }
    // The search has a budget of its own (empty steps, as any expansion's)
    // and leaves the caller's alone.
    const std::int64_t savedSteps = _stepsLeft;
    Ref<zo::ZoString> savedError = _expansionError;
    _stepsLeft = kStepBudget;
    _expansionError = nullptr;
    _searchingEnd = true;
    // Past the limit by a day at least; the loop checks the dates.
    const std::int64_t limitDays = limit ? std::max<std::int64_t>(0, wholeDays(limit, start)) + 1 : 0;
    const auto before = ascendingRefs;
    Ref<CALDate> found;
    bool tooMany = false;
    while (st.done < st.boundDays && !found && !budgetSpent() && (!limit || !st.from->isAfter(limit))) {
        // Without a limit a productive rule could count for minutes: past
        // this many dates its end is not known.
        if (!limit && _count - st.remaining > kMaxSearchedDates) {
            tooMany = true;
            break;
        }
        std::int64_t next = std::min(st.boundDays, st.done + (st.done == 0 ? st.firstDays : st.windowDays));
        if (limit) next = std::min(next, std::max(st.done + 1, limitDays));
        Ref<CALDate> to = plusDays(start, next);
        auto window = CALTimeRange::timeRangeWithStartDate(st.from.get(), to.get());
        CALDateList dates = realOccurrencesOnTimeRange(window.get(), start);
        if (budgetSpent()) break;
        if (_countedStart) {
            bool ordered = true;
            for (std::size_t i = 1; ordered && i < dates.size(); ++i) ordered = before(dates[i - 1], dates[i]);
            if (ordered && !_countedDates.empty() && !dates.empty()) ordered = before(_countedDates.back(), dates.front());
            if (!ordered) {
                _countedStart = nullptr;
                _countedDates.clear();
            }
        }
        sortDates(dates);
        const auto n = static_cast<std::int64_t>(dates.size());
        const std::int64_t taken = std::min(n, st.remaining);
        if (_countedStart) _countedDates.insert(_countedDates.end(), dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(taken));
        if (n >= st.remaining) found = dates[static_cast<std::size_t>(st.remaining - 1)];
        st.remaining -= taken;
        st.from = to;
        st.done = next;
    }
    Ref<zo::ZoString> searchError = _expansionError;
    _searchingEnd = false;
    _stepsLeft = savedSteps;
    _expansionError = savedError;
    if (searchError || tooMany) {
        // Not known, which is not "no end": nothing is kept, so the next
        // search starts again and fails the same way instead of running on
        // as if the rule had no end.
        _endSearch = {};
        _countedStart = nullptr;
        _countedDates.clear();
        failExpansion("the end of a counted rule could not be found within the step budget");
        return EndSearch::failed;
    }
    if (!found && st.done < st.boundDays) return EndSearch::beyond;
    _endSearch = {};
    if (!found) {
        _countedStart = nullptr;
        _countedDates.clear();
    }
    // A copy: the kept dates go out to callers, who may change them.
    if (found && !_countedDates.empty()) found = found->dateCopy();
    _ruleCachedEndDates->setObject(found ? static_cast<zo::ZoObject*>(found.get()) : zo::ZoNull::null(),
                                   start->dateCopy().get());
    return EndSearch::known;
}

// Generators.

CALRangeList CALRecurrenceRule::applyRulePart(Generator generator, const CALRangeList& ranges, const CALDate* start) {
    CALRangeList out;
    for (const auto& r : ranges) {
        if (!step()) break;
        CALRangeList part = (this->*generator)(r.get(), start);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

Ref<CALTimeRange> rules::dayRange(const CALDate* day) {
    return CALTimeRange::initWithStartDateNoCopy(day->dateCopy(), plus(day, 0, 0, 1, 0, 0, -1));
}

CALRangeList CALRecurrenceRule::generateByMonthOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> months = _byMonth.specified() ? _byMonth.values : std::vector<std::int32_t>{start->monthOfYear()};
    for (std::int32_t y = range->startDate()->yearOfCommonEra(); y <= range->endDate()->yearOfCommonEra(); ++y) {
        for (std::int32_t m : months) {
            if (m < 1 || m > 12) continue;  // no such month
            if (!step()) return out;
            Ref<CALDate> first = dateOfKind(start, y, static_cast<std::uint32_t>(m), 1);
            out.push_back(CALTimeRange::initWithStartDateNoCopy(first, plus(first.get(), 0, 1, 0, 0, 0, -1)));
        }
    }
    return out;
}

namespace {
// Week w (from the end when below 0) of year y, whose first of January
// (or the next year's, for w below 0) `day` gives.
Ref<CALTimeRange> weekOfYear(std::int32_t w, std::int32_t weekStart, const std::function<Ref<CALDate>(std::int32_t)>& newYear,
                             std::int32_t y) {
    if (w < 0) y = y + 1;
    Ref<CALDate> j = newYear(y);
    const std::int32_t e = mod7(weekStart + 7 - j->dayOfWeek());
    if (e >= 4 && w > 0) w = w - 1;
    if (e < 4 && w < 0) w = w + 1;
    const std::int64_t shift = std::int64_t{7} * w;
    Ref<CALDate> s = plusDays(j.get(), e - 7 + shift);
    Ref<CALDate> end = plus(j.get(), 0, 0, static_cast<std::int32_t>(e + shift), 0, 0, -1);
    return CALTimeRange::timeRangeWithStartDate(s.get(), end.get());
}
}  // namespace

Ref<CALTimeRange> CALRecurrenceRule::week(std::int32_t w, std::int32_t y, zo::ZoTimeZone* zone) const {
    return weekOfYear(w, weekStart(), [zone](std::int32_t year) -> Ref<CALDate> { return CALDateTime::dateWithYear(year, 1, 1, 0, 0, 0, zone); }, y);
}

CALRangeList rules::listedWeeksOfYear(const std::vector<std::int32_t>& weeks, std::int32_t weekStart, const CALDate* kind,
                                      std::int32_t y) {
    CALRangeList out;
    const auto newYear = [kind](std::int32_t year) { return dateOfKind(kind, year, 1, 1); };
    // Weeks (of at least four days) that the year has: 52 or 53.
    auto first = weekOfYear(1, weekStart, newYear, y);
    auto last = weekOfYear(-1, weekStart, newYear, y);
    const auto n = static_cast<std::int32_t>(wholeDays(last->startDate(), first->startDate()) / 7 + 1);
    for (std::int32_t w : weeks) {
        // Week 0 and weeks past the year's last do not exist.
        if (w == 0 || w > n || w < -n) continue;
        out.push_back(weekOfYear(w, weekStart, newYear, y));
    }
    return out;
}

CALRangeList CALRecurrenceRule::generateByWeeknoOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!_byWeekno.specified() || !range->endDate()) return out;
    for (std::int32_t y = range->startDate()->yearOfCommonEra(); y <= range->endDate()->yearOfCommonEra(); ++y) {
        for (auto& w : listedWeeksOfYear(_byWeekno.values, weekStart(), start, y)) {
            if (!step()) return out;
            out.push_back(std::move(w));
        }
    }
    return out;
}

CALRangeList CALRecurrenceRule::generateByYearDayOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> days = _byYearDay.specified() ? _byYearDay.values : std::vector<std::int32_t>{start->dayOfYear()};
    for (std::int32_t y = range->startDate()->yearOfCommonEra(); y <= range->endDate()->yearOfCommonEra(); ++y) {
        const std::int32_t length = CALCIsLeapYear(y) ? 366 : 365;
        Ref<CALDate> jan1 = dateOfKind(start, y, 1, 1);
        for (std::int32_t v : days) {
            // Day 0 and days past the year's length are not days of this year.
            if (v == 0 || v > length || v < -length) continue;
            if (!step()) return out;
            Ref<CALDate> day = v > 0 ? plusDays(jan1.get(), v - 1)
                                     : plusDays(dateOfKind(start, y + 1, 1, 1).get(), v);
            out.push_back(dayRange(day.get()));
        }
    }
    return out;
}

CALRangeList CALRecurrenceRule::generateByMonthDayOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> days = _byMonthDay.specified() ? _byMonthDay.values : std::vector<std::int32_t>{start->dayOfMonth()};
    Ref<CALDate> m = range->startDate()->dateRoundedToMonth();
    while (m->isBefore(range->endDate())) {
        if (!step()) return out;
        Ref<CALDate> next = plus(m.get(), 0, 1, 0, 0, 0, 0);
        const std::int32_t n = m->dayCountInMonth();
        for (std::int32_t v : days) {
            // Day 0 would be the last day of the month before.
            if (v == 0 || std::abs(v) > n) continue;
            Ref<CALDate> day = v > 0 ? plusDays(m.get(), v - 1) : plusDays(next.get(), v);
            out.push_back(dayRange(day.get()));
        }
        m = next;
    }
    return out;
}

std::int32_t rules::numberOfDaysUntilNextOccurrenceOfDay(std::int32_t day, const CALDate* date) {
    return mod7(std::int64_t{day} - date->dayOfWeek() + 7);
}

std::int32_t rules::numberOfDaysUntilPreviousOccurrenceOfDay(std::int32_t day, const CALDate* date) {
    return mod7(std::int64_t{day} - date->dayOfWeek() + 6) - 6;
}

void CALRecurrenceRule::addPeriodicDay(std::int32_t day, CALRangeList& ranges, const CALTimeRange* range) {
    if (!range->endDate()) return;
    const std::int64_t t = wholeDays(range->endDate(), range->startDate());
    std::int64_t i = numberOfDaysUntilNextOccurrenceOfDay(day, range->startDate());
    Ref<CALDate> base = range->startDate()->dateRoundedToDay();
    while (i <= t) {
        if (!step()) return;
        Ref<CALDate> d = plusDays(base.get(), i);
        ranges.push_back(dayRange(d.get()));
        i += 7;
    }
}

std::vector<CALRecurrenceRule::DayNumber> CALRecurrenceRule::effectiveByDay(const CALDate* start) const {
    if (_byDayList) return _byDay;
    return {{start->dayOfWeek(), 0}};
}

CALRangeList CALRecurrenceRule::generatePeriodicByDayOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    for (const auto& e : effectiveByDay(start))
        if (e.number == 0) addPeriodicDay(e.day, out, range);
    return out;
}

CALRangeList CALRecurrenceRule::generatePositionalByDayOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    Ref<CALDate> first = range->startDate()->dateRoundedToDay();
    Ref<CALDate> last = range->endDate()->dateRoundedToDay();
    for (const auto& e : effectiveByDay(start)) {
        if (e.number == 0) continue;
        if (!step()) return out;
        // Numbers beyond any period's weekdays would overflow the arithmetic.
        if (e.number > 60 || e.number < -60) continue;
        Ref<CALDate> day;
        if (e.number > 0)
            day = plusDays(first.get(), (e.number - 1) * 7 + numberOfDaysUntilNextOccurrenceOfDay(e.day, range->startDate()));
        else
            day = plusDays(last.get(), (e.number + 1) * 7 + numberOfDaysUntilPreviousOccurrenceOfDay(e.day, range->endDate()));
        // A fifth Monday of a month with four is no day of that month.
        if (day->isBefore(first.get()) || day->isAfter(range->endDate())) continue;
        out.push_back(dayRange(day.get()));
    }
    return out;
}

CALRangeList CALRecurrenceRule::generateByDayOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out = generatePeriodicByDayOnTimeRange(range, start);
    CALRangeList positional = generatePositionalByDayOnTimeRange(range, start);
    out.insert(out.end(), positional.begin(), positional.end());
    sortRanges(out);
    return out;
}

CALRangeList CALRecurrenceRule::generateByHourOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> hours = _byHour.specified() ? _byHour.values : std::vector<std::int32_t>{start->hourOfDay()};
    Ref<CALDate> base = range->startDate()->dateRoundedToDay();
    const std::int64_t k = wholeDays(range->endDate(), base.get()) + 1;
    for (std::int32_t h : hours) {
        if (h < 0 || h > 23) continue;
        for (std::int64_t i = 0; i < k; ++i) {
            if (!step()) return out;
            Ref<CALDate> d = plusDays(base.get(), i)->dateWithHour(h);
            out.push_back(CALTimeRange::initWithStartDateNoCopy(d, plus(d.get(), 0, 0, 0, 0, 59, 59)));
        }
    }
    sortRanges(out);
    return out;
}

CALRangeList CALRecurrenceRule::generateByMinuteOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALRangeList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> minutes = _byMinute.specified() ? _byMinute.values : std::vector<std::int32_t>{start->minuteOfHour()};
    Ref<CALDate> base = range->startDate()->dateRoundedToMinute();
    const std::int64_t t = wholeMinutes(range->endDate(), base.get());
    for (std::int32_t m : minutes) {
        if (m < 0 || m > 59) continue;
        for (std::int64_t j = m; j <= t; j += 60) {
            if (!step()) return out;
            Ref<CALDate> d = plus(base.get(), 0, 0, 0, 0, static_cast<std::int32_t>(j), 0);
            out.push_back(CALTimeRange::initWithStartDateNoCopy(d, plus(d.get(), 0, 0, 0, 0, 0, 59)));
        }
    }
    sortRanges(out);
    return out;
}

CALDateList CALRecurrenceRule::generateBySecondOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALDateList out;
    if (!range->endDate()) return out;
    std::vector<std::int32_t> seconds = _bySecond.specified() ? _bySecond.values : std::vector<std::int32_t>{start->secondOfMinute()};
    const CALDate* base = range->startDate();
    const std::int64_t t = wholeSeconds(range->endDate(), base);
    for (std::int32_t s : seconds) {
        if (s < 0 || s > 59) continue;
        for (std::int64_t j = s; j <= t; j += 60) {
            if (!step()) return out;
            out.push_back(plus(base, 0, 0, 0, 0, 0, static_cast<std::int32_t>(j)));
        }
    }
    sortDates(out);
    return out;
}

CALDateList CALRecurrenceRule::generateSimpleTimeRuleOnTimeRange(const CALTimeRange* range, const CALDate* start) {
    CALDateList out;
    if (!range->endDate()) return out;
    Ref<CALDate> base = range->startDate()->dateRoundedToDay();
    const std::int64_t k = wholeDays(range->endDate(), base.get()) + 1;
    Ref<CALDate> first = base->dateWithHourMinuteSecond(start->hourOfDay(), start->minuteOfHour(), start->secondOfMinute());
    if (first->classObject() != start->classObject()) {
        if (dynamic_cast<const CALDateOnly*>(start))
            first = CALDateOnly::dateWithDate(first.get());
        else if (dynamic_cast<const CALFloatingDateTime*>(start))
            first = CALFloatingDateTime::dateWithDate(first.get());
        else
            first = CALDateTime::dateWithDate(first.get());
    }
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
    for (std::int64_t i = 0; i < k; ++i) {
        if (!step()) return out;
        out.push_back(i == 0 ? first : plusDays(first.get(), i));
    }
    return out;
}

std::optional<CALDateList> CALRecurrenceRule::hoursOfFloatingDays(const CALRangeList& ranges, const CALDate* start) {
    // What the hour, minute and second parts give for whole floating days
    // when only hours are listed: each day at each listed hour (in order,
    // repeats kept) at the start's minute and second, made at once.
    if (!_shortcuts || !_byHour.specified() || _byMinute.specified() || _bySecond.specified()) return std::nullopt;
    zo::ZoClass* floating = CALFloatingDateTime::staticClass();
    if (start->classObject() != floating) return std::nullopt;
    const std::int64_t minute = start->cdate()->minute, second = start->cdate()->second;
    if (minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    std::vector<std::int32_t> hours;
    for (std::int32_t h : _byHour.values)
        if (h >= 0 && h <= 23) hours.push_back(h);
    std::stable_sort(hours.begin(), hours.end());
    for (const auto& r : ranges) {
        const CALDate* a = r->startDate();
        const CALDate* b = r->endDate();
        if (!b || a->classObject() != floating || b->classObject() != floating) return std::nullopt;
        const _CALCDate& c = *a->cdate();
        const _CALCDate& e = *b->cdate();
        if (c.year < INT32_MIN || c.year > INT32_MAX || c.hour != 0 || c.minute != 0 || c.second != 0 || c.month < 1 || c.month > 12 || c.day < 1 ||
            c.day > CALCDateDayCountInMonth(&c) || e.year != c.year || e.month != c.month || e.day != c.day ||
            e.hour != 23 || e.minute != 59 || e.second != 59)
            return std::nullopt;
    }
    // The steps the three parts take: one per day and per hour made, and
    // two per hour for each of the minute and second parts.
    const std::int64_t steps = static_cast<std::int64_t>(ranges.size()) * (1 + 5 * static_cast<std::int64_t>(hours.size()));
    if (_stepsLeft <= steps) return std::nullopt;
    _stepsLeft -= steps;
    CALDateList out;
    out.reserve(ranges.size() * hours.size());
    for (const auto& r : ranges) {
        const _CALCDate& c = *r->startDate()->cdate();
        for (std::int32_t h : hours)
            out.push_back(CALFloatingDateTime::dateWithYear(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                                            static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(h),
                                                            static_cast<std::uint32_t>(minute), static_cast<std::uint32_t>(second)));
    }
    return out;
}

namespace {
// The days a daily rule's BYMONTH, BYMONTHDAY and BYDAY (every such
// weekday) keep, on day numbers.
struct DayFilter {
    bool months[13] = {};
    bool weekdays[7] = {};
    bool byMonthDay = false;
    // The month days kept in a month of 28 to 31 days, ascending, once.
    std::vector<std::int64_t> monthDays[4];
};
// 0 = Sunday; the first of January 1970 was a Thursday.
const std::int64_t kWeekdayShift = mod7(4 - CALCDateDayOfCommonEra(&kEpochRecord));
inline std::int32_t weekdayOfDay(std::int64_t day) {
    return day >= 0 ? static_cast<std::int32_t>((day + kWeekdayShift) % 7) : mod7(day + kWeekdayShift);
}
std::int64_t firstOfMonth(std::int64_t year, std::int64_t month) {
    const _CALCDate c{0, 0, 0, 1, month, year};
    return CALCDateDayOfCommonEra(&c);
}
std::int64_t monthLength(std::int64_t year, std::int64_t month) {
    const _CALCDate c{0, 0, 0, 1, month, year};
    return CALCDateDayCountInMonth(&c);
}
// The days from p to q with weekday w.
std::int64_t weekdayCount(std::int64_t p, std::int64_t q, std::int32_t w) {
    const std::int64_t first = p + mod7(std::int64_t{w} - weekdayOfDay(p));
    return first > q ? 0 : (q - first) / 7 + 1;
}
// Calls fn(day, year, month, dayOfMonth) for each day from p to q that is
// origin plus a multiple of interval and that the filter keeps, in order,
// until fn answers false. A month left out costs nothing, and with month
// days only those are looked at.
template <class F>
void forKeptDays(const DayFilter& f, std::int64_t p, std::int64_t q, std::int64_t origin, std::int64_t interval, F&& fn) {
    if (p > q) return;
    const _CALCDate c = recordOfDay(p, 0, 0, 0);
    std::int64_t y = c.year, m = c.month;
    std::int64_t monthStart = p - (c.day - 1);
    while (monthStart <= q) {
        const std::int64_t length = monthLength(y, m);
        if (f.months[m]) {
            const std::int64_t lo = std::max(p, monthStart), hi = std::min(q, monthStart + length - 1);
            if (f.byMonthDay) {
                for (std::int64_t d : f.monthDays[length - 28]) {
                    const std::int64_t g = monthStart + d - 1;
                    if (g < lo || g > hi || (g - origin) % interval != 0 || !f.weekdays[weekdayOfDay(g)]) continue;
                    if (!fn(g, y, m, d)) return;
                }
            } else {
                for (std::int64_t g = lo + ((origin - lo) % interval + interval) % interval; g <= hi; g += interval) {
                    if (!f.weekdays[weekdayOfDay(g)]) continue;
                    if (!fn(g, y, m, g - monthStart + 1)) return;
                }
            }
        }
        monthStart += length;
        if (++m > 12) m = 1, ++y;
    }
}
}  // namespace

bool CALRecurrenceRule::plainDaysAtHours(const CALTimeRange* range, const CALDate* start, std::int64_t lastDay,
                                         std::vector<_CALCDate>& out) {
    // expandPeriods on the daily periods, worked out on day numbers. Each
    // stretch makes its candidate ranges (the listed months of its years,
    // or the stretch rounded to whole days; the weekdays and month days in
    // them), a step each as the generators count them, then walks the days
    // of the interval from the first range to the last (a step each); each
    // day kept is a period of its own (hoursOfFloatingDays' steps, or one
    // for the start's time) that gives dates, so the budget is given back
    // after it.
    if (!_shortcuts || !dynamic_cast<const CALDailyRecurrence*>(this) || _byWeekno.specified() || _byYearDay.specified() ||
        _bySetpos.specified() || _byMinute.specified() || _bySecond.specified())
        return false;
    const bool byDay = bool(_byDayList);
    if (byDay && _byDay.empty()) return false;
    // Days have no hours.
    if (!range->endDate() || !onPlainRecord(start) || !onPlainRecord(range->startDate()) ||
        !onPlainRecord(range->endDate()) || (start->classObject() == CALDateOnly::staticClass() && _byHour.specified()))
        return false;
    const _CALCDate& s = *start->cdate();
    const _CALCDate& from0 = *range->startDate()->cdate();
    const _CALCDate& end = *range->endDate()->cdate();
    std::vector<std::int64_t> hours;
    std::int64_t perDay = 1;
    if (_byHour.specified()) {
        for (std::int32_t h : _byHour.values)
            if (h >= 0 && h <= 23) hours.push_back(h);
        perDay = 1 + 5 * static_cast<std::int64_t>(hours.size());
        std::sort(hours.begin(), hours.end());
        hours.erase(std::unique(hours.begin(), hours.end()), hours.end());
    } else {
        hours.push_back(s.hour);
    }
    // A day without hours gives nothing and leaves the budget to run out.
    if (hours.empty() || perDay >= kStepBudget) return false;

    const bool byMonth = _byMonth.specified();
    DayFilter filter;
    std::vector<std::int64_t> months;  // as listed, repeats kept: a range each
    for (std::int32_t m : _byMonth.values)
        if (m >= 1 && m <= 12) months.push_back(m), filter.months[m] = true;
    if (!byMonth) std::fill(std::begin(filter.months), std::end(filter.months), true);
    std::vector<std::int32_t> weekdays;
    for (const auto& e : _byDay) weekdays.push_back(mod7(e.day)), filter.weekdays[weekdays.back()] = true;
    if (!byDay) std::fill(std::begin(filter.weekdays), std::end(filter.weekdays), true);
    if ((filter.byMonthDay = _byMonthDay.specified())) {
        for (std::int64_t length = 28; length <= 31; ++length) {
            auto& kept = filter.monthDays[length - 28];
            for (std::int64_t d = 1; d <= length; ++d)
                if (monthDayMatches(_byMonthDay.values, static_cast<std::int32_t>(d), static_cast<std::int32_t>(length)))
                    kept.push_back(d);
        }
    }
    // What matchingDaysOnTimeRangeArray walks: from its first range to its
    // last. With months, the ranges are the kept days (or whole months) of
    // the stretch's years; without, the weekdays of the rounded stretch (or
    // the stretch itself), the month days being kept after the walk.
    DayFilter rangeFilter = filter;
    if (!byMonth) rangeFilter.byMonthDay = false;

    const std::int64_t interval = _interval;
    const std::int64_t chunkDays = std::max<std::int64_t>(366, 2 * std::int64_t{periodLengthInDays()} * std::min(_interval, 100000));
    const std::int64_t startDay = CALCDateDayOfCommonEra(&s);
    std::int64_t stepsLeft = _stepsLeft;
    std::int64_t firstDay = INT64_MAX, finalDay = INT64_MIN;
    // The days kept by the stretches' walks (a day two stretches share
    // counted twice): room for the records, made once.
    std::int64_t keptDays = 0;
    _CALCDate from = from0;
    for (int stretches = 0;; ++stretches) {
        if (stretches > 100000) return false;
        const std::int64_t a = CALCDateDayOfCommonEra(&from);
        _CALCDate to = recordOfDay(a + chunkDays, from.hour, from.minute, from.second);
        const bool last = !recordBefore(to, end);
        if (last) to = end;
        const std::int64_t z = CALCDateDayOfCommonEra(&to);
        std::int64_t made = 0, front = INT64_MAX, back = INT64_MIN;
        if (byMonth) {
            for (std::int64_t y = from.year; y <= to.year; ++y)
                for (std::int64_t m : months) {
                    made += 1;
                    if (byDay) {
                        const std::int64_t first = firstOfMonth(y, m), final = first + monthLength(y, m) - 1;
                        made += 1;
                        for (std::int32_t w : weekdays) made += weekdayCount(first, final, w);
                    } else if (filter.byMonthDay) {
                        made += 2;
                    }
                }
            forKeptDays(rangeFilter, firstOfMonth(from.year, 1), firstOfMonth(to.year + 1, 1) - 1, 0, 1,
                        [&](std::int64_t g, std::int64_t, std::int64_t, std::int64_t) {
                            front = std::min(front, g), back = std::max(back, g);
                            return true;
                        });
        } else if (byDay) {
            made += 1;
            for (std::int32_t w : weekdays) {
                const std::int64_t n = weekdayCount(a, z + 1, w);
                made += n;
                if (n == 0) continue;
                front = std::min(front, a + mod7(std::int64_t{w} - weekdayOfDay(a)));
                back = std::max(back, z + 1 - mod7(std::int64_t{weekdayOfDay(z + 1)} - w));
            }
        } else {
            front = a, back = z + 1;
        }
        std::int64_t walked = 0, firstKept = INT64_MAX, lastKept = INT64_MIN;
        if (front <= back) {
            const std::int64_t d0 = startDay + (front - startDay > 0 ? (front - startDay) / interval : 0) * interval;
            // No day past the frame's end.
            const std::int64_t l = std::min(back, lastDay);
            walked = d0 <= l ? (l - d0) / interval + 1 : 0;
            forKeptDays(filter, std::max(d0, front), l, startDay, interval, [&](std::int64_t g, std::int64_t, std::int64_t, std::int64_t) {
                firstKept = std::min(firstKept, g), lastKept = std::max(lastKept, g);
                ++keptDays;
                return true;
            });
        }
        const bool kept = firstKept <= lastKept;
        stepsLeft -= made + walked;
        if (stepsLeft <= 0 || (kept && stepsLeft <= perDay)) return false;
        if (kept) {
            stepsLeft = kStepBudget;
            firstDay = std::min(firstDay, firstKept);
            finalDay = std::max(finalDay, lastKept);
        }
        if (last) break;
        from = to;
    }
    _stepsLeft = stepsLeft;
    out.clear();
    if (firstDay > finalDay) return true;
    out.reserve(static_cast<std::size_t>(keptDays) * hours.size());
    forKeptDays(filter, firstDay, finalDay, startDay, interval, [&](std::int64_t, std::int64_t y, std::int64_t m, std::int64_t d) {
        for (std::int64_t h : hours) out.push_back(_CALCDate{s.second, s.minute, h, d, m, y});
        return true;
    });
    return true;
}

bool CALRecurrenceRule::plainWeekdays(const CALTimeRange* range, const CALDate* start, const CALDate* walkEnd,
                                      std::vector<_CALCDate>& out) {
    // expandPeriods on the weeks of a weekly rule whose only part is BYDAY
    // (or none), worked out on day numbers. Each stretch walks the weeks of
    // the interval from the start's (a step each) up to its end, or to
    // walkEnd when that comes first; each week that meets the stretch makes
    // its listed weekdays (the start's when none is) and their times, two
    // steps a day, and gives the budget back. Every such week gives dates,
    // so the budget runs out only where the general path is left to run.
    if (!_shortcuts || !dynamic_cast<const CALWeeklyRecurrence*>(this) || _byMonth.specified() || _byWeekno.specified() ||
        _byYearDay.specified() || _byMonthDay.specified() || _bySetpos.specified() || lastSpecifiedRulePartOrder() <= 3)
        return false;
    const bool byDay = bool(_byDayList);
    if (byDay && (_byDay.empty() || _byDay.size() > 1000)) return false;
    if (!range->endDate() || !onPlainRecord(start) || !onPlainRecord(range->startDate()) ||
        !onPlainRecord(range->endDate()) || (walkEnd && !onPlainRecord(walkEnd)))
        return false;
    const _CALCDate& s = *start->cdate();
    const _CALCDate& from0 = *range->startDate()->cdate();
    const _CALCDate& end = *range->endDate()->cdate();

    bool weekdays[7] = {};
    const std::int64_t startDay = CALCDateDayOfCommonEra(&s);
    if (byDay) {
        for (const auto& e : _byDay) weekdays[mod7(e.day)] = true;
    } else {
        weekdays[weekdayOfDay(startDay)] = true;
    }
    const std::int64_t perWeek = byDay ? static_cast<std::int64_t>(_byDay.size()) : 1;
    // A day's dates are at midnight.
    const bool asDays = start->classObject() == CALDateOnly::staticClass();
    const std::int64_t hour = asDays ? 0 : s.hour, minute = asDays ? 0 : s.minute, second = asDays ? 0 : s.second;
    // The start's week, from the week start on or before its day.
    const std::int64_t base = startDay + mod7(std::int64_t{weekStart()} - weekdayOfDay(startDay) + 6) - 6;
    const std::int64_t stepDays = std::int64_t{7} * _interval;
    const std::int64_t chunkDays = std::max<std::int64_t>(366, 2 * std::int64_t{periodLengthInDays()} * std::min(_interval, 100000));
    std::int64_t stepsLeft = _stepsLeft;
    std::int64_t firstWeek = INT64_MAX, lastWeek = INT64_MIN;
    _CALCDate from = from0;
    for (int stretches = 0;; ++stretches) {
        if (stretches > 100000) return false;
        const std::int64_t a = CALCDateDayOfCommonEra(&from);
        _CALCDate to = recordOfDay(a + chunkDays, from.hour, from.minute, from.second);
        const bool last = !recordBefore(to, end);
        if (last) to = end;
        // The weeks walked: from the first one that can meet the stretch
        // (a week before it) to the last that starts by its end.
        const _CALCDate& stop = walkEnd && !recordBefore(to, *walkEnd->cdate()) ? *walkEnd->cdate() : to;
        const std::int64_t d = a - base - 7;
        const std::int64_t n0 = d > 0 ? d / stepDays : 0;
        const std::int64_t reach = CALCDateDayOfCommonEra(&stop) - base;
        const std::int64_t n1 = reach >= 0 ? reach / stepDays : -1;
        if (n1 >= n0) {
            stepsLeft -= n1 - n0 + 1;
            if (stepsLeft <= 2 * perWeek + 1) return false;
            // Those that end on or after the stretch's first day meet it.
            const std::int64_t need = a - 6 - base;
            const std::int64_t m0 = std::max(n0, need > 0 ? (need + stepDays - 1) / stepDays : 0);
            if (m0 <= n1) {
                stepsLeft = kStepBudget;
                firstWeek = std::min(firstWeek, m0);
                lastWeek = std::max(lastWeek, n1);
            }
        }
        if (last) break;
        from = to;
    }
    _stepsLeft = stepsLeft;
    out.clear();
    if (firstWeek > lastWeek) return true;
    std::int64_t offsets[7];
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < 7; ++i)
        if (weekdays[weekdayOfDay(base + i)]) offsets[n++] = i;
    out.reserve(static_cast<std::size_t>((lastWeek - firstWeek + 1) * n));
    for (std::int64_t w = firstWeek; w <= lastWeek; ++w) {
        const std::int64_t first = base + w * stepDays;
        for (std::int64_t k = 0; k < n; ++k) out.push_back(recordOfDay(first + offsets[k], hour, minute, second));
    }
    return true;
}

CALDateList CALRecurrenceRule::generateTimeRulePartOnArray(const CALRangeList& ranges, const CALDate* start) {
    CALDateList out;
    const std::int32_t o = lastSpecifiedRulePartOrder();
    if (o > 3) {
        for (const auto& r : ranges) {
            CALDateList part = generateSimpleTimeRuleOnTimeRange(r.get(), start);
            out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        }
        return out;
    }
    if (auto dates = hoursOfFloatingDays(ranges, start)) return std::move(*dates);
    // The time parts not given take the start's hour, minute and second, so
    // a daily rule at minute 30 recurs once a day, not once an hour.
    CALRangeList l = applyRulePart(&CALRecurrenceRule::generateByHourOnTimeRange, ranges, start);
    l = applyRulePart(&CALRecurrenceRule::generateByMinuteOnTimeRange, l, start);
    for (const auto& r : l) {
        if (!step()) break;
        CALDateList part = generateBySecondOnTimeRange(r.get(), start);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

CALDateList CALRecurrenceRule::filterBySetpos(const CALDateList& dates) {
    if (!_bySetpos.specified()) return dates;
    CALDateList out;
    const std::int64_t n = static_cast<std::int64_t>(dates.size());
    for (std::int32_t p : _bySetpos.values) {
        const std::int64_t index = p > 0 ? std::int64_t{p} - 1 : n + p;
        if (index >= 0 && index < n)
            out.push_back(dates[static_cast<std::size_t>(index)]);
        else if (!_setposProblemLogged) {
            // Once per rule: positions past a short period are common now
            // that they count within each period.
            _setposProblemLogged = true;
            zo::ZoLog("filterBySetpos problem for %d (index:%d) and %@", p, static_cast<int>(index), toArray(dates));
        }
    }
    sortDates(out);
    // Two positions naming one date (-1 and 2 of two) give it once.
    out.erase(std::unique(out.begin(), out.end(), [](const Ref<CALDate>& a, const Ref<CALDate>& b) { return a.get() == b.get(); }),
              out.end());
    return out;
}

namespace {
// Whether a date lies in the window (its end left out when asked). Dates of
// the window's own kind (floating, or instants) compare as their stored
// records: the same answer without the calls.
struct InWindow {
    InWindow(const CALTimeRange* w, bool excluding) : window(w), from(w->startDate()), to(w->endDate()), excludingEndDate(excluding) {
        kind = from ? from->classObject() : nullptr;
        if (kind != CALFloatingDateTime::staticClass() && kind != CALDateTime::staticClass()) kind = nullptr;
        if (to && to->classObject() != kind) kind = nullptr;
    }
    bool operator()(const CALDate* d) const {
        if (kind && d->classObject() == kind) {
            const _CALCDate* c = d->cdate();
            return !recordBefore(*c, *from->cdate()) &&
                   (!to || (excludingEndDate ? recordBefore(*c, *to->cdate()) : !recordBefore(*to->cdate(), *c)));
        }
        return excludingEndDate ? window->includesDateExcludingEndDate(d) : window->includesDate(d);
    }
    const CALTimeRange* window;
    const CALDate* from;
    const CALDate* to;
    bool excludingEndDate;
    zo::ZoClass* kind;
};
}  // namespace

CALDateList rules::filterOccurrences(const CALDateList& dates, const CALTimeRange* window, bool excludingEndDate) {
    CALDateList out;
    // Most windows keep most dates: one block, not a list grown by copying.
    out.reserve(dates.size());
    const InWindow in(window, excludingEndDate);
    for (const auto& d : dates)
        if (in(d.get())) out.push_back(d);
    return out;
}

CALDateList rules::filterOccurrences(CALDateList&& dates, const CALTimeRange* window, bool excludingEndDate) {
    // In place: the dates kept move down, and no link is taken again.
    const InWindow in(window, excludingEndDate);
    dates.erase(std::remove_if(dates.begin(), dates.end(), [&](const Ref<CALDate>& d) { return !in(d.get()); }), dates.end());
    return std::move(dates);
}

void rules::addRecStartDateIfNeeded(CALDateList& dates, const CALTimeRange* range, const CALDate* start) {
    if (range->includesDateExcludingEndDate(start) && !containsDate(dates, start))
        dates.insert(dates.begin(), start->dateCopy());
}

// The frame of the daily, weekly and monthly rules.

Ref<CALTimeRange> CALRecurrenceRule::preparedRange(const CALTimeRange* range, const CALDate* start) {
    if (!range || !range->startDate()) return nullptr;
    Ref<CALDate> rs = range->startDate()->dateCopy();
    Ref<CALDate> re = range->endDate() ? range->endDate()->dateCopy() : nullptr;
    // The same instants seen in the start's zone; the caller's dates stay.
    if (dynamic_cast<const CALDateTime*>(start)) {
        rs->setTimeZone(start->timeZone());
        if (re) re->setTimeZone(start->timeZone());
    }
    if (!re) {
        re = realEndDateOnTimeRange(range, start);
        if (!re) {
            failExpansion("a rule without end cannot be expanded over a range without end");
            return nullptr;
        }
    }
    return CALTimeRange::timeRangeWithStartDate(rs.get(), re.get());
}

CALDateList CALRecurrenceRule::datesOfPeriod(const CALRangeList& ranges, const CALDate* start) {
    if (_bySetpos.specified() && lastSpecifiedRulePartOrder() > 3) {
        // One time of day per day: positions pick days, and only the picked
        // days get their time.
        CALRangeList days = ranges;
        sortRanges(days);
        days.erase(std::unique(days.begin(), days.end(),
                               [](const Ref<CALTimeRange>& a, const Ref<CALTimeRange>& b) {
                                   return a->startDate()->isEqualToDate(b->startDate());
                               }),
                   days.end());
        bool dayLevel = true;
        for (const auto& d : days)
            if (wholeDays(d->endDate(), d->startDate()) != 0) dayLevel = false;
        if (dayLevel) {
            CALRangeList picked;
            const std::int64_t n = static_cast<std::int64_t>(days.size());
            for (std::int32_t p : _bySetpos.values) {
                const std::int64_t index = p > 0 ? std::int64_t{p} - 1 : n + p;
                if (index >= 0 && index < n) picked.push_back(days[static_cast<std::size_t>(index)]);
            }
            sortRanges(picked);
            picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
            if (picked.size() < _bySetpos.values.size() && !_setposProblemLogged) filterBySetpos(generateTimeRulePartOnArray(days, start));
            return generateTimeRulePartOnArray(picked, start);
        }
    }
    CALDateList dates = generateTimeRulePartOnArray(ranges, start);
    // Dates of one kind that already come in strict order (the usual case)
    // are what the sort and the pass below would leave.
    bool ordered = _shortcuts;
    for (std::size_t i = 1; ordered && i < dates.size(); ++i)
        ordered = dates[i]->classObject() == dates[0]->classObject() && ascending(dates[i - 1].get(), dates[i].get());
    if (!ordered) {
        sortDates(dates);
        // A day that two parts both give (FR and 1FR, 29 and -2) is one
        // occurrence, and BYSETPOS counts it once.
        dates.erase(std::unique(dates.begin(), dates.end(),
                                [](const Ref<CALDate>& a, const Ref<CALDate>& b) { return a->isEqualToDate(b.get()); }),
                    dates.end());
    }
    if (!_bySetpos.specified()) return dates;
    return filterBySetpos(dates);
}

std::optional<CALRangeList> CALRecurrenceRule::pickedWeekdaysOfMonth(const CALTimeRange* month) {
    // What generateByDayOnTimeRange and datesOfPeriod's position pick give
    // for such a month, worked out on day numbers: the days of the month on
    // the listed weekdays, in order, once each, then the positions.
    if (!_shortcuts || !month->endDate() || _byDay.empty()) return std::nullopt;
    // Floating days only: their day ranges are one day each, as the pick
    // needs (the wall clock is walked so).
    if (month->startDate()->classObject() != CALFloatingDateTime::staticClass()) return std::nullopt;
    const std::int64_t t = wholeDays(month->endDate(), month->startDate());
    if (t < 0 || t > 31) return std::nullopt;
    bool on[32] = {};
    std::int64_t made = 0;
    for (const auto& e : _byDay) {
        if (e.number != 0) return std::nullopt;
        for (std::int64_t i = numberOfDaysUntilNextOccurrenceOfDay(e.day, month->startDate()); i <= t; i += 7) {
            on[i] = true;
            ++made;
        }
    }
    // Each day made is a step; where the budget would run out on the way
    // the general path runs and stops where it stops.
    if (_stepsLeft <= made) return std::nullopt;
    std::int64_t days[32];
    std::int64_t n = 0;
    for (std::int64_t i = 0; i <= t; ++i)
        if (on[i]) days[n++] = i;
    std::vector<std::int64_t> picked;
    for (std::int32_t p : _bySetpos.values) {
        const std::int64_t index = p > 0 ? std::int64_t{p} - 1 : n + p;
        if (index >= 0 && index < n) picked.push_back(days[static_cast<std::size_t>(index)]);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    // Fewer days than positions: the general path, which tells of it.
    if (picked.size() < _bySetpos.values.size()) return std::nullopt;
    _stepsLeft -= made;
    Ref<CALDate> base = month->startDate()->dateRoundedToDay();
    CALRangeList out;
    out.reserve(picked.size());
    for (std::int64_t i : picked) out.push_back(dayRange(plusDays(base.get(), i).get()));
    return out;
}

std::optional<CALRecurrenceRule::Period> CALRecurrenceRule::plainWeekdaysOfWeek(const CALTimeRange* week, const CALDate* start) {
    // generatePeriodicByDayOnTimeRange on the week, without its ranges.
    zo::ZoClass* floating = CALFloatingDateTime::staticClass();
    if (!_shortcuts || !week->endDate() || _bySetpos.specified() || lastSpecifiedRulePartOrder() <= 3 ||
        start->classObject() != floating || week->startDate()->classObject() != floating)
        return std::nullopt;
    const std::int64_t t = wholeDays(week->endDate(), week->startDate());
    Period period;
    for (const auto& e : effectiveByDay(start)) {
        if (e.number != 0) continue;
        for (std::int64_t i = numberOfDaysUntilNextOccurrenceOfDay(e.day, week->startDate()); i <= t; i += 7) {
            period.offsets.push_back(i);
            if (period.offsets.size() > 64) return std::nullopt;
        }
    }
    // A step a day made; near the end of the budget the days are made.
    const std::int64_t made = static_cast<std::int64_t>(period.offsets.size());
    if (_stepsLeft <= made) return std::nullopt;
    _stepsLeft -= made;
    period.base = week->startDate()->dateRoundedToDay();
    const _CALCDate& c = *period.base->cdate();
    if (c.year < INT32_MIN + 1 || c.year > INT32_MAX - 1) {
        // Far out: the general path with the days made (already counted).
        for (std::int64_t i : period.offsets) period.days.push_back(dayRange(plusDays(period.base.get(), i).get()));
        period.base = nullptr;
        period.offsets.clear();
    }
    return period;
}

CALDateList CALRecurrenceRule::datesOfPlainDays(const Period& period, const CALDate* start) {
    // The time of day is a step a day; where the budget would run out, the
    // days are made and datesOfPeriod stops where it stops.
    const std::int64_t n = static_cast<std::int64_t>(period.offsets.size());
    if (_stepsLeft <= n) {
        CALRangeList days;
        for (std::int64_t i : period.offsets) days.push_back(dayRange(plusDays(period.base.get(), i).get()));
        return datesOfPeriod(days, start);
    }
    _stepsLeft -= n;
    // Each day at the start's time, in order, once (as sorted and kept once).
    std::vector<std::int64_t> offsets = period.offsets;
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const auto hour = static_cast<std::uint32_t>(start->hourOfDay());
    const auto minute = static_cast<std::uint32_t>(start->minuteOfHour());
    const auto second = static_cast<std::uint32_t>(start->secondOfMinute());
    CALDateList out;
    out.reserve(offsets.size());
    for (std::int64_t i : offsets) {
        _CALCDate c = *period.base->cdate();
        const _CALCDate delta{0, 0, 0, i, 0, 0};
        CALCDateAdd(&c, &delta);
        out.push_back(CALFloatingDateTime::dateWithYear(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                                        static_cast<std::uint32_t>(c.day), hour, minute, second));
    }
    return out;
}

std::optional<CALDateList> CALRecurrenceRule::plainWeekdaysOfMonths(const CALRangeList& months, const CALDate* start) {
    // generateByDayOnTimeRange on each month (a step each), then
    // datesOfPeriod: each day at the start's time, in order, once.
    zo::ZoClass* floating = CALFloatingDateTime::staticClass();
    if (!_shortcuts || _bySetpos.specified() || _byMonthDay.specified() || lastSpecifiedRulePartOrder() <= 3 || _byDay.empty() ||
        start->classObject() != floating)
        return std::nullopt;
    const _CALCDate& s = *start->cdate();
    if (s.hour < 0 || s.hour > 23 || s.minute < 0 || s.minute > 59 || s.second < 0 || s.second > 59) return std::nullopt;
    for (const auto& e : _byDay)
        if (e.number != 0) return std::nullopt;
    struct Month {
        Ref<CALDate> base;
        std::int64_t t;
    };
    std::vector<Month> found;
    found.reserve(months.size());
    std::int64_t steps = 0;
    for (const auto& m : months) {
        const CALDate* first = m->startDate();
        // Floating months, or months in no zone (read as they are stored).
        if (!m->endDate() || (first->classObject() != floating &&
                              (first->classObject() != CALDateTime::staticClass() || first->timeZone())))
            return std::nullopt;
        const std::int64_t t = wholeDays(m->endDate(), first);
        if (t < 0 || t > 31) return std::nullopt;
        Ref<CALDate> base = first->dateRoundedToDay();
        const _CALCDate& c = *base->cdate();
        if (c.year < INT32_MIN + 1 || c.year > INT32_MAX - 1) return std::nullopt;
        steps += 1;
        for (const auto& e : _byDay) {
            const std::int64_t i = numberOfDaysUntilNextOccurrenceOfDay(e.day, first);
            if (i <= t) steps += 2 * ((t - i) / 7 + 1);
        }
        found.push_back({std::move(base), t});
    }
    if (_stepsLeft <= steps) return std::nullopt;
    _stepsLeft -= steps;
    CALDateList out;
    for (const auto& [base, t] : found) {
        bool on[32] = {};
        for (const auto& e : _byDay)
            for (std::int64_t i = numberOfDaysUntilNextOccurrenceOfDay(e.day, base.get()); i <= t; i += 7) on[i] = true;
        for (std::int64_t i = 0; i <= t; ++i) {
            if (!on[i]) continue;
            _CALCDate c = *base->cdate();
            const _CALCDate delta{0, 0, 0, i, 0, 0};
            CALCDateAdd(&c, &delta);
            out.push_back(CALFloatingDateTime::dateWithYear(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                                                            static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(s.hour),
                                                            static_cast<std::uint32_t>(s.minute), static_cast<std::uint32_t>(s.second)));
        }
    }
    sortDates(out);
    out.erase(std::unique(out.begin(), out.end(), [](const Ref<CALDate>& a, const Ref<CALDate>& b) { return a->isEqualToDate(b.get()); }),
              out.end());
    return out;
}

namespace {
// The wall clock of a date, as a floating date without zone.
Ref<CALDate> wallClock(const CALDate* d) {
    return CALFloatingDateTime::dateWithYear(d->yearOfCommonEra(), static_cast<std::uint32_t>(d->monthOfYear()),
                                             static_cast<std::uint32_t>(d->dayOfMonth()), static_cast<std::uint32_t>(d->hourOfDay()),
                                             static_cast<std::uint32_t>(d->minuteOfHour()),
                                             static_cast<std::uint32_t>(d->secondOfMinute()));
}
// A wall-clock time put in the zone as the zone reads it: a time the clock
// skips with the offset before the gap, a repeated one as its first pass.
// What the platform's calendar date works out for the wall-clock record,
// without making one.
Ref<CALDate> recordInZone(const _CALCDate& c, zo::ZoTimeZone* zone) {
    const auto held = [](std::int64_t v, std::int64_t perYear) {
        const std::int64_t limit = 1000000LL * perYear;
        return std::clamp<std::int64_t>(static_cast<std::int32_t>(v), -limit, limit);
    };
    const std::int64_t local = zo::civil::secondsFromFields(held(c.year, 1), held(c.month, 12), held(c.day, 366),
                                                            held(c.hour, 366 * 24), held(c.minute, 366 * 1440),
                                                            held(c.second, 366 * 86400));
    const double interval = static_cast<double>(zone->zoneData()->instantOfLocal(local) - zo::civil::kReferenceDateUnix);
    Ref<CALDateTime> out = CALDateTime::initWithTimeIntervalSince2001(interval);
    out->setTimeZone(zone);
    return out;
}
Ref<CALDate> inZone(const CALDate* d, zo::ZoTimeZone* zone, bool direct) {
    double interval;
    if (direct && zone) {
        _CALCDate c;
        d->getCDateInTimeZone(&c);
        return recordInZone(c, zone);
    } else {
        auto instant = zo::ZoCalendarDate::dateWithYear(d->yearOfCommonEra(), d->monthOfYear(), d->dayOfMonth(), d->hourOfDay(),
                                                        d->minuteOfHour(), d->secondOfMinute(), zone);
        interval = instant->timeIntervalSinceReferenceDate();
    }
    Ref<CALDateTime> out = CALDateTime::initWithTimeIntervalSince2001(interval);
    out->setTimeZone(zone);
    return out;
}
}  // namespace

bool rules::expandsOnWallClock(const CALDate* start) {
    return dynamic_cast<const CALDateTime*>(start) && start->timeZone();
}

CALDateList CALRecurrenceRule::expandOnWallClock(const CALTimeRange* range, const CALDate* start) {
    // Day arithmetic in the zone lands a day that begins at a skipped
    // midnight on 23:00 the day before. So the frame (range, end, window) is
    // taken in the zone, the periods and days are walked on the wall clock,
    // and the times found are put in the zone, where the window cuts them.
    Expansion scope(this);
    Ref<CALTimeRange> r = preparedRange(range, start);
    if (!r) return {};
    CALDate* lo = r->startDate()->isAfter(start) ? r->startDate() : const_cast<CALDate*>(start);
    Ref<CALDate> end = realEndDateOnTimeRange(r.get(), start);
    const bool exclusive = range->endDate() && end->isEqualToDate(r->endDate());
    auto window = CALTimeRange::timeRangeWithStartDate(lo, end.get());
    if (auto counted = takeCountedDatesUpTo(start, end.get())) {
        CALDateList dates = filterOccurrences(std::move(*counted), window.get(), exclusive);
        addRecStartDateIfNeeded(dates, r.get(), start);
        return dates;
    }
    zo::ZoTimeZone* zone = start->timeZone();
    Ref<CALDate> s = wallClock(start);
    // A day more on each side: the wall clock runs back an hour where the
    // zone repeats one, and the window in the zone has the last word.
    auto around = CALTimeRange::timeRangeWithStartDate(plusDays(wallClock(r->startDate()).get(), -1).get(),
                                                       plusDays(wallClock(end.get()).get(), 1).get());
    CALDateList dates;
    std::vector<_CALCDate> plain;
    if (start->classObject() == CALDateTime::staticClass() &&
        (plainDaysAtHours(around.get(), s.get(), CALCDateDayOfCommonEra(around->endDate()->cdate()), plain) ||
         plainWeekdays(around.get(), s.get(), around->endDate(), plain))) {
        // The wall clock's frame as the floating expansion takes it (from
        // the later of its start and the start, its end left out, the start
        // put first when missing), on records; only the times kept are made.
        const _CALCDate& sc = *s->cdate();
        _CALCDate lo = *around->startDate()->cdate();
        if (recordBefore(lo, sc)) lo = sc;
        const _CALCDate& hi = *around->endDate()->cdate();
        bool startFound = false;
        for (const auto& c : plain) startFound = startFound || recordEqual(c, sc);
        // The zone's window cuts the instants' records (as the filter does
        // for instants), before they are made; a time equal to the one
        // before it is equally in or out.
        const CALDate* wa = window->startDate();
        const CALDate* wb = window->endDate();
        zo::ZoClass* instants = CALDateTime::staticClass();
        const bool cut = wa->classObject() == instants && wb && wb->classObject() == instants;
        const auto inWindow = [&](const _CALCDate& g) {
            return !cut || (!recordBefore(g, *wa->cdate()) &&
                            (exclusive ? recordBefore(g, *wb->cdate()) : !recordBefore(*wb->cdate(), g)));
        };
        dates.reserve(plain.size() + 1);
        if (!startFound && !recordBefore(sc, *around->startDate()->cdate()) && recordBefore(sc, hi) && inWindow(*start->cdate()))
            dates.push_back(start->dateCopy());
        const std::int64_t epochDay = CALCDateDayOfCommonEra(&kEpochRecord);
        const auto rules = zone->zoneData();
        zo::tz::ZoneData::LocalStretch stretch;
        for (const auto& c : plain) {
            if (recordBefore(c, lo) || !recordBefore(c, hi)) continue;
            const bool isStart = recordEqual(c, sc);
            _CALCDate g;
            if (isStart) {
                g = *start->cdate();
            } else {
                // The instant's record in GMT, from the day number and the
                // time of day less the offset.
                const std::int64_t day = CALCDateDayOfCommonEra(&c);
                const std::int64_t timeOfDay = c.hour * 3600 + c.minute * 60 + c.second;
                const std::int64_t local = (day - epochDay) * 86400 + timeOfDay;
                const std::int64_t instant = local >= stretch.from && local <= stretch.to ? local - stretch.offset
                                                                                         : rules->instantOfLocal(local, &stretch);
                const std::int64_t t = timeOfDay - (local - instant);
                const std::int64_t shift = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
                const std::int64_t rest = t - shift * 86400;
                g = c;
                if (shift != 0) g = recordOfDay(day + shift, 0, 0, 0);
                g.hour = rest / 3600;
                g.minute = rest / 60 % 60;
                g.second = rest % 60;
            }
            if (!inWindow(g)) continue;
            if (!dates.empty() && recordEqual(*dates.back()->cdate(), g)) continue;
            if (isStart) {
                dates.push_back(start->dateCopy());
            } else {
                Ref<CALDateTime> z = CALDateTime::dateWithYear(static_cast<std::int32_t>(g.year), static_cast<std::uint32_t>(g.month),
                                                               static_cast<std::uint32_t>(g.day), static_cast<std::uint32_t>(g.hour),
                                                               static_cast<std::uint32_t>(g.minute),
                                                               static_cast<std::uint32_t>(g.second), nullptr);
                z->setTimeZone(zone);
                dates.push_back(std::move(z));
            }
        }
        if (!cut) dates = filterOccurrences(std::move(dates), window.get(), exclusive);
        addRecStartDateIfNeeded(dates, r.get(), start);
        return dates;
    }
    Ref<CALDate> savedEnd = _wallClockEnd;
    _wallClockEnd = around->endDate();
    CALDateList found = realOccurrencesOnTimeRange(around.get(), s.get());
    _wallClockEnd = savedEnd;
    dates.reserve(found.size());
    for (const auto& d : found) {
        // The start keeps its own instant (the second pass of a repeated hour).
        Ref<CALDate> z = d->isEqualToDate(s.get()) ? start->dateCopy() : inZone(d.get(), zone, _shortcuts);
        // A skipped time and the time it is read as are one occurrence.
        if (!dates.empty() && dates.back()->isEqualToDate(z.get())) continue;
        dates.push_back(z);
    }
    dates = filterOccurrences(std::move(dates), window.get(), exclusive);
    addRecStartDateIfNeeded(dates, r.get(), start);
    return dates;
}

CALDateList CALRecurrenceRule::expandInWindow(const CALTimeRange* range, const CALDate* start,
                                              const WindowCollector& collect) {
    if (expandsOnWallClock(start)) return expandOnWallClock(range, start);
    Expansion scope(this);
    Ref<CALTimeRange> r = preparedRange(range, start);
    if (!r) return {};
    CALDate* lo = r->startDate()->isAfter(start) ? r->startDate() : const_cast<CALDate*>(start);
    Ref<CALDate> end = realEndDateOnTimeRange(r.get(), start);
    const bool exclusive = range->endDate() && end->isEqualToDate(r->endDate());
    auto window = CALTimeRange::timeRangeWithStartDate(lo, end.get());
    auto counted = takeCountedDatesUpTo(start, end.get());
    std::vector<_CALCDate> plain;
    zo::ZoClass* floating = CALFloatingDateTime::staticClass();
    zo::ZoClass* days = CALDateOnly::staticClass();
    const auto onRecords = [&](const CALDate* d) { return d->classObject() == floating || d->classObject() == days; };
    // A counted rule's end search, or a counted rule whose end lies past
    // the range, walks as if the rule had no end.
    const bool endless = !counted && (_count <= 0 || _searchingEnd || exclusive) &&
                         (!_wallClockEnd || _wallClockEnd->classObject() == floating);
    // The walk stops at the end found on the wall clock, else at the until
    // date: the days of a daily rule up to its day.
    CALDate* walkEnd = _wallClockEnd ? _wallClockEnd.get() : _untilDate.get();
    if (endless && onRecords(lo) && onRecords(end) && (!walkEnd || (onRecords(walkEnd) && plainRecord(*walkEnd->cdate()))) &&
        (plainDaysAtHours(r.get(), start, walkEnd ? CALCDateDayOfCommonEra(walkEnd->cdate()) : std::numeric_limits<std::int64_t>::max(),
                          plain) ||
         plainWeekdays(r.get(), start, walkEnd, plain))) {
        // The window's cut on records; only the dates kept are made, of the
        // start's kind.
        CALDateList dates;
        dates.reserve(plain.size() + 1);
        const _CALCDate& a = *lo->cdate();
        const _CALCDate& b = *end->cdate();
        const bool asDays = start->classObject() == days;
        for (const auto& c : plain) {
            if (recordBefore(c, a) || (exclusive ? !recordBefore(c, b) : recordBefore(b, c))) continue;
            const auto y = static_cast<std::int32_t>(c.year);
            const auto m = static_cast<std::uint32_t>(c.month), d = static_cast<std::uint32_t>(c.day);
            if (asDays)
                dates.push_back(CALDateOnly::dateOnlyWithYear(y, m, d));
            else
                dates.push_back(CALFloatingDateTime::dateWithYear(y, m, d, static_cast<std::uint32_t>(c.hour),
                                                                  static_cast<std::uint32_t>(c.minute),
                                                                  static_cast<std::uint32_t>(c.second)));
        }
        addRecStartDateIfNeeded(dates, r.get(), start);
        return dates;
    }
    CALDateList dates = counted ? filterOccurrences(std::move(*counted), window.get(), exclusive)
                                : filterOccurrences(collect(r.get(), lo, end.get()), window.get(), exclusive);
    addRecStartDateIfNeeded(dates, r.get(), start);
    return dates;
}

CALDateList CALRecurrenceRule::expandPeriods(const CALTimeRange* range, const CALDate* start) {
    return expandInWindow(range, start, [&](const CALTimeRange* r, const CALDate*, const CALDate*) {
        // The periods are made a stretch at a time, so that making them
        // never needs more steps than a stretch holds; a period meeting two
        // stretches is made whole in both and kept once.
        const std::int64_t chunkDays = std::max<std::int64_t>(366, 2 * std::int64_t{periodLengthInDays()} * std::min(_interval, 100000));
        CALDateList dates;
        bool chunked = false;
        // While every stretch comes in order, a stretch only repeats the
        // dates of the period it shares with the one before: those are
        // dropped here and the whole need not be sorted again.
        bool ordered = true;
        const auto before = ascendingRefs;
        const auto same = [](const Ref<CALDate>& a, const Ref<CALDate>& b) { return a->isEqualToDate(b.get()); };
        Ref<CALDate> from = r->startDate()->dateCopy();
        while (!budgetSpent()) {
            Ref<CALDate> to = plusDays(from.get(), chunkDays);
            const bool last = !to->isBefore(r->endDate());
            if (last) {
                to = r->endDate()->dateCopy();
            } else {
                chunked = true;
            }
            auto stretch = CALTimeRange::timeRangeWithStartDate(from.get(), to.get());
            CALDateList found;
            for (const auto& period : periodsOnTimeRange(stretch.get(), start)) {
                if (budgetSpent()) break;
                CALDateList part = period.base     ? datesOfPlainDays(period, start)
                                   : period.picked ? generateTimeRulePartOnArray(period.days, start)
                                                   : datesOfPeriod(period.days, start);
                if (!part.empty()) produced();
                found.insert(found.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            }
            // In order, the repeats left are next to each other within a
            // stretch: they go while its dates are still at hand, not in a
            // pass over the whole list at the end.
            if (dates.empty()) {
                dates = std::move(found);
                ordered = !chunked || std::is_sorted(dates.begin(), dates.end(), before);
                if (chunked && ordered) dates.erase(std::unique(dates.begin(), dates.end(), same), dates.end());
            } else {
                std::size_t repeated = 0;
                if (ordered) ordered = std::is_sorted(found.begin(), found.end(), before);
                while (ordered && repeated < found.size() && !before(dates.back(), found[repeated])) {
                    const Ref<CALDate>& d = found[repeated];
                    auto same = std::lower_bound(dates.begin(), dates.end(), d, before);
                    if (same == dates.end() || before(d, *same) || !(*same)->isEqualToDate(d.get()))
                        ordered = false;
                    else
                        ++repeated;
                }
                if (!ordered) repeated = 0;
                const auto first = found.begin() + static_cast<std::ptrdiff_t>(repeated);
                const auto end = ordered ? std::unique(first, found.end(), same) : found.end();
                dates.insert(dates.end(), std::make_move_iterator(first), std::make_move_iterator(end));
            }
            if (last) break;
            from = to;
        }
        // Out of order, the whole is sorted and its repeats dropped (those
        // dropped above were each after an equal date, which stays first).
        if (chunked && !ordered) {
            sortDates(dates);
            dates.erase(std::unique(dates.begin(), dates.end(), same), dates.end());
        }
        return dates;
    });
}

CALRangeList CALRecurrenceRule::keepMonthDays(const CALRangeList& days) const {
    CALRangeList out;
    for (const auto& d : days) {
        const CALDate* s = d->startDate();
        if (monthDayMatches(_byMonthDay.values, s->dayOfMonth(), s->dayCountInMonth())) out.push_back(d);
    }
    return out;
}

CALRangeList CALRecurrenceRule::keepYearDays(const CALRangeList& days) const {
    CALRangeList out;
    for (const auto& d : days) {
        const CALDate* s = d->startDate();
        const std::int32_t day = s->dayOfYear();
        const std::int32_t length = CALCIsLeapYear(s->yearOfCommonEra()) ? 366 : 365;
        for (std::int32_t v : _byYearDay.values)
            if (v == day || (v < 0 && length + v + 1 == day)) {
                out.push_back(d);
                break;
            }
    }
    return out;
}

CALRangeList CALRecurrenceRule::allDaysOf(const CALTimeRange* range) {
    CALRangeList out;
    for (std::int32_t wd = 0; wd < 7; ++wd) addPeriodicDay(wd, out, range);
    sortRanges(out);
    return out;
}

CALRangeList CALRecurrenceRule::keepMonths(const CALRangeList& ranges) const {
    CALRangeList out;
    for (const auto& r : ranges) {
        const std::int32_t m = r->startDate()->monthOfYear();
        if (std::find(_byMonth.values.begin(), _byMonth.values.end(), m) != _byMonth.values.end()) out.push_back(r);
    }
    return out;
}

}  // namespace calcore
