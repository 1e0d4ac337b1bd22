/*
 * Implements the three concrete kinds of date. CALDateTime keeps its record in GMT beside a zone
 * and turns wall-clock input into GMT with localToGMT; CALFloatingDateTime keeps the wall clock
 * itself and has no use for a zone of its own; CALDateOnly adds to that the rule that the time of
 * day is zero. The offset of a date-time is found by showing the date to its zone through a
 * per-thread OurOwnMutableZoDate and is then cached, so code that changes the components or the
 * zone has to drop the cache. The functions in cal build the kinds from platform dates.
 */
#include "CALCore/CALDateKinds.hpp"

#include <string>

#include "zo/ZoLog.hpp"

using zo::Ref;

namespace calcore {

ZO_DEFINE_CLASS(CALDateTime, CALDate)
ZO_DEFINE_CLASS(CALFloatingDateTime, CALDate)
ZO_DEFINE_CLASS(CALDateOnly, CALFloatingDateTime)
ZO_DEFINE_CLASS(OurOwnMutableZoDate, zo::ZoDate)

namespace {

inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t ulow32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

inline _CALCDate deltaOf(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                         std::int32_t minutes, std::int64_t seconds) {
    // The record is filled from second to year, the reverse of the parameters; the fields are
    // integers alike, so a swapped pair would still compile.
    return _CALCDate{seconds, minutes, hours, days, months, years};
}

// The per-thread views that offset queries point at a date: one for the
// date's own zone, one for other zones. Dates are single-thread objects, but
// the offset queries of different threads must not share a view.
OurOwnMutableZoDate* threadView(int which) {
    thread_local Ref<OurOwnMutableZoDate> views[2];
    Ref<OurOwnMutableZoDate>& v = views[which];
    if (!v) v = zo::make<OurOwnMutableZoDate>();
    return v.get();
}

std::int64_t zoneOffsetAt(const zo::ZoTimeZone* zone, const CALDate* date, int which) {
    OurOwnMutableZoDate* view = threadView(which);
    // The zone is asked for its offset at the moment the view reports, which is the date's stored
    // record read as GMT. While localToGMT is at work that record is still wall clock.
    view->setCalDate(date);
    const std::int64_t offset = static_cast<std::int32_t>(zone->secondsFromGMTForDate(view));
    // The view outlives the call, so it is cleared at once and does not keep pointing at a date
    // that may be gone by the next query.
    view->setCalDate(nullptr);
    return offset;
}

// Asked on every comparison: the three kinds are told by their class
// object, which is one virtual call; only other classes need the cast.
inline bool isDateTime(const CALDate* d) {
    const zo::ZoClass* cls = d->classObject();
    if (cls == CALDateTime::staticClass()) return true;
    if (cls == CALFloatingDateTime::staticClass() || cls == CALDateOnly::staticClass()) return false;
    return dynamic_cast<const CALDateTime*>(d) != nullptr;
}

// Both records have to be on the same clock, either GMT or wall clock; the callers convert before
// they come here.
inline zo::ZoComparisonResult compareRecords(const _CALCDate& a, const _CALCDate& b) {
    if (CALCDateIsEqual(&a, &b)) return zo::ZoOrderedSame;
    return CALCDateIsBefore(&a, &b) ? zo::ZoOrderedAscending : zo::ZoOrderedDescending;
}

}  // namespace

zo::ZoTimeInterval OurOwnMutableZoDate::timeIntervalSinceReferenceDate() const {
    if (!_calDate) return t_;
    return static_cast<double>(CALCDateAbsoluteSeconds(_calDate->cdate()) - CALCAbsoluteSecondsAt2001);
}

// ---- CALDateTime ---------------------------------------------------------

Ref<CALDateTime> CALDateTime::date() { return cal::CALDateTime(zo::ZoCalendarDate::date().get()); }

Ref<CALDateTime> CALDateTime::initAsTimeOnlyWithHour(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                                     zo::ZoTimeZone* timeZone) {
    auto d = zo::make<CALDateTime>();
    d->_cdate = _CALCDate{second, minute, hour, 0, 0, 0};
    d->replaceTimeZone(timeZone);
    d->localToGMT();
    return d;
}

Ref<CALDateTime> CALDateTime::timeOnlyWithHour(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                               zo::ZoTimeZone* timeZone) {
    return initAsTimeOnlyWithHour(hour, minute, second, timeZone);
}

void CALDateTime::localToGMT() {
    // The components still hold wall clock, so the first offset is looked up as if they were GMT
    // and can be wrong near a change. In a zone that goes from 3600 to 7200 at 01:00 GMT, 01:30
    // local first gets 7200 and lands on 23:30; the offset there is 3600, so v - u = 3600 is added
    // and 00:30 GMT results. Run it once on local components, as a second run would subtract the
    // offset again.
    const std::int64_t v = offsetFromGMT();
    addSecondsInGMT(-v);
    // This lookup is a new one because addSecondsInGMT has dropped the cache; with a cached value
    // u would equal v and the correction could not happen.
    const std::int64_t u = offsetFromGMT();
    if (u != v) addSecondsInGMT(v - u);
}

void CALDateTime::setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                          std::uint32_t minute, std::uint32_t second, zo::ZoTimeZone* timeZone) {
    _cdate = _CALCDate{second, minute, hour, day, month, year};
    // New components need a new offset even when the zone stays.
    replaceTimeZone(timeZone);
    localToGMT();
}

std::int64_t CALDateTime::offsetFromGMT() const {
    if (!_timeZone) return 0;
    // The cache is filled from a const method and spares repeated local queries the zone lookup.
    // It stays right only if every writer of _cdate or _timeZone calls invalidateTimeZoneCache or
    // replaceTimeZone.
    if (_cachedTimeZoneDiff != kNoCachedOffset) return _cachedTimeZoneDiff;
    const std::int64_t offset = zoneOffsetAt(_timeZone.get(), this, 0);
    // An offset the cache cannot hold is worked out each time.
    if (offset != kNoCachedOffset) _cachedTimeZoneDiff = offset;
    return offset;
}

std::int64_t CALDateTime::offsetFromGMTForTimeZone(const zo::ZoTimeZone* timeZone) const {
    if (!timeZone) return 0;
    // An equal zone takes the cached path; other zones are asked anew and the answer is not kept,
    // since the cache belongs to the date's own zone.
    if (_timeZone && timeZone->isEqual(_timeZone.get())) return offsetFromGMT();
    return zoneOffsetAt(timeZone, this, 1);
}

zo::ZoComparisonResult CALDateTime::compare(const CALDate* anotherDate) const {
    if (!anotherDate) return zo::ZoOrderedAscending;
    // Two date-times are both in GMT, so they are compared without an offset lookup, whatever
    // their zones.
    if (isDateTime(anotherDate)) return compareRecords(_cdate, *anotherDate->cdate());
    _CALCDate mine;
    // Against a kind without zone the wall clock counts. A date-time stored as 15 March 23:30 with
    // an offset of 3600 shows 16 March 00:30 and so comes after the day-only 16 March, whose time
    // is 00:00.
    getCDateInTimeZone(&mine);
    return compareRecords(mine, *anotherDate->cdate());
}

bool CALDateTime::meetComparisonCondition(unsigned condition, const CALDate* date) const {
    return conditionMet(condition, date);
}

void CALDateTime::years(std::int32_t* years, std::int32_t* months, std::int32_t* days, std::int32_t* hours,
                        std::int32_t* minutes, std::int32_t* seconds, const CALDate* date) const {
    if (!date) return;
    _CALCDate mine, theirs = *date->cdate();
    getCDateInTimeZone(&mine);
    // The other date seen in this date's zone: a floating one as wall clock.
    const std::int64_t offset = date->offsetFromGMTForTimeZone(_timeZone.get());
    // Between two date-times each side gets the offset valid at its own moment, so a span across
    // an offset change is measured on the wall clock: noon to noon the next day is one day, even
    // if 23 or 25 hours went by.
    if (offset != 0) CALCDateAddSeconds(&theirs, offset);
    fillDifference(mine, theirs, years, months, days, hours, minutes, seconds);
}

void CALDateTime::roundToDay() {
    _CALCDate c;
    getCDateInTimeZone(&c);
    setYear(low32(c.year), ulow32(c.month), ulow32(c.day), 0, 0, 0, _timeZone.get());
}

void CALDateTime::setTimeZone(zo::ZoTimeZone* timeZone) {
    if (timeZone != _timeZone.get()) setTimeZoneKeepingLocalDate(timeZone, false);
}

void CALDateTime::setTimeZoneKeepingLocalDate(zo::ZoTimeZone* timeZone, bool keepLocalDate) {
    if (timeZone == _timeZone.get()) return;
    if (keepLocalDate) {
        _CALCDate c;
        getCDateInTimeZone(&c);
        // The wall clock is read under the old zone before setYear installs the new one. Going
        // from an offset of 3600 to 7200, 10:00 stays 10:00 and the stored time moves from 09:00
        // to 08:00; without keepLocalDate the stored 09:00 stays and the clock shows 11:00.
        setYear(low32(c.year), ulow32(c.month), ulow32(c.day), ulow32(c.hour), ulow32(c.minute), ulow32(c.second),
                timeZone);
        return;
    }
    if (_timeZone && _timeZone->isEqual(timeZone)) return;
    replaceTimeZone(timeZone);
}

void CALDateTime::addSecondsInGMT(std::int64_t seconds) {
    CALCDateAddSeconds(&_cdate, seconds);
    invalidateTimeZoneCache();
}

void CALDateTime::addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                           std::int32_t minutes, std::int64_t seconds) {
    // On the wall clock: move to local time, add, move back, then correct by
    // the change of offset so the local time of day stays.
    const std::int64_t f = offsetFromGMT();
    // Until f is taken off again the record holds wall clock, so months and days are counted on
    // the local calendar and not on the GMT one.
    CALCDateAddSeconds(&_cdate, f);
    const _CALCDate delta = deltaOf(years, months, days, hours, minutes, seconds);
    CALCDateAdd(&_cdate, &delta);
    CALCDateAddSeconds(&_cdate, -f);
    invalidateTimeZoneCache();
    const std::int64_t g = offsetFromGMT();
    // Noon on the day before an offset change from 3600 to 7200 is stored as 11:00. One day later
    // it is 11:00 again, g is 7200, and f - g = -3600 gives 10:00, which is noon at the new
    // offset. Seconds follow the same path, so 86400 of them also end at noon; addSecondsInGMT is
    // the one that adds elapsed time.
    if (g != f) addSecondsInGMT(f - g);
}

void CALDateTime::takeValueFrom(const CALDate* otherDate) {
    if (!otherDate) return;
    _cdate = *otherDate->cdate();
    replaceTimeZone(otherDate->timeZone());
}

bool CALDateTime::isEqualAsDateOnly(const CALDate* otherDate) const {
    if (!otherDate) return false;
    // Each date is rounded in its own zone and the two midnights are then compared. Between
    // date-times with different offsets these are different moments, so the same calendar day does
    // not match.
    return dateRoundedToDay()->isEqualToDate(otherDate->dateRoundedToDay().get());
}

double CALDateTime::timeIntervalSinceNow() const {
    return static_cast<double>(CALCDateAbsoluteSeconds(&_cdate)) - CALDateTime::date()->absoluteTimeInterval();
}

Ref<zo::ZoString> CALDateTime::description() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return zo::ZoString::stringWithFormat("%.4lld/%.2lld/%.2lld  %.2lld:%.2lld:%.2lld (%lld) - %@ |TZ %@",
                                          static_cast<long long>(c.year), static_cast<long long>(c.month),
                                          static_cast<long long>(c.day), static_cast<long long>(c.hour),
                                          static_cast<long long>(c.minute), static_cast<long long>(c.second),
                                          static_cast<long long>(offsetFromGMT()), zo::ZoStr("DateTime").get(),
                                          static_cast<zo::ZoObject*>(_timeZone.get()));
}

void CALDateTime::_initWithTimeIntervalSinceDate(double seconds, const CALDate* refDate) {
    if (refDate) {
        _cdate = *refDate->cdate();
        replaceTimeZone(refDate->timeZone());
        CALCDateAddSeconds(&_cdate, CALCTruncateSeconds(seconds));
    } else {
        _cdate = _CALCDate{0, 0, 0, 0, 0, 0};
        replaceTimeZone(nullptr);
    }
    invalidateTimeZoneCache();
}

void CALDateTime::takeParsed(const zo::ZoCalendarDate* parsed) {
    // An unreadable text gives the reference date without zone.
    const double t = parsed ? parsed->timeIntervalSinceReferenceDate() : 0.0;
    // The platform date gives a moment, so the record is GMT from the start and localToGMT must
    // not run on it.
    _cdate = referenceRecordPlus(k2001, t);
    replaceTimeZone(parsed ? parsed->timeZone().get() : nullptr);
}

void CALDateTime::_initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) {
    takeParsed(text && format ? zo::ZoCalendarDate::dateWithString(text, format).get() : nullptr);
    setCalendarFormat(format);
}

void CALDateTime::_initWithString(const zo::ZoString* text) {
    takeParsed(text ? zo::ZoCalendarDate::dateWithString(text).get() : nullptr);
}

// ---- CALFloatingDateTime -------------------------------------------------

Ref<CALFloatingDateTime> CALFloatingDateTime::date() { return cal::CALFloatingDateTime(zo::ZoDate::date().get()); }

void CALFloatingDateTime::setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                                  std::uint32_t minute, std::uint32_t second, zo::ZoTimeZone*) {
    _cdate = _CALCDate{second, minute, hour, day, month, year};
}

void CALFloatingDateTime::fillComparisonCDate(_CALCDate* result, const CALDate* date) const {
    // Nothing is written for a null date, so callers check for null before they use the result.
    if (!date) return;
    if (isDateTime(date)) {
        date->getCDateInTimeZone(result);
    } else {
        *result = *date->cdate();
    }
}

zo::ZoComparisonResult CALFloatingDateTime::compare(const CALDate* anotherDate) const {
    if (!anotherDate) return zo::ZoOrderedAscending;
    _CALCDate theirs;
    fillComparisonCDate(&theirs, anotherDate);
    return compareRecords(_cdate, theirs);
}

bool CALFloatingDateTime::meetComparisonCondition(unsigned condition, const CALDate* date) const {
    return conditionMet(condition, date);
}

void CALFloatingDateTime::years(std::int32_t* years, std::int32_t* months, std::int32_t* days, std::int32_t* hours,
                                std::int32_t* minutes, std::int32_t* seconds, const CALDate* date) const {
    if (!date) return;
    _CALCDate theirs;
    fillComparisonCDate(&theirs, date);
    fillDifference(_cdate, theirs, years, months, days, hours, minutes, seconds);
}

void CALFloatingDateTime::roundToDay() { _cdate.second = _cdate.minute = _cdate.hour = 0; }

void CALFloatingDateTime::addSecondsInGMT(std::int64_t seconds) { CALCDateAddSeconds(&_cdate, seconds); }

void CALFloatingDateTime::addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                                   std::int32_t minutes, std::int64_t seconds) {
    const _CALCDate delta = deltaOf(years, months, days, hours, minutes, seconds);
    CALCDateAdd(&_cdate, &delta);
}

void CALFloatingDateTime::takeValueFrom(const CALDate* otherDate) {
    // Takes over what the other clock shows, while CALDateTime takes the stored record and the
    // zone.
    if (otherDate) otherDate->getCDateInTimeZone(&_cdate);
}

bool CALFloatingDateTime::isEqualAsDateOnly(const CALDate* otherDate) const {
    return otherDate && compare(otherDate) == zo::ZoOrderedSame;
}

double CALFloatingDateTime::timeIntervalSinceNow() const {
    return static_cast<double>(CALCDateAbsoluteSeconds(&_cdate)) - CALDateTime::date()->absoluteTimeInterval();
}

Ref<zo::ZoString> CALFloatingDateTime::description() const {
    return zo::ZoString::stringWithFormat("%.4lld/%.2lld/%.2lld  %.2lld:%.2lld:%.2lld - %@",
                                          static_cast<long long>(_cdate.year), static_cast<long long>(_cdate.month),
                                          static_cast<long long>(_cdate.day), static_cast<long long>(_cdate.hour),
                                          static_cast<long long>(_cdate.minute),
                                          static_cast<long long>(_cdate.second), zo::ZoStr("FloatingDateTime").get());
}

void CALFloatingDateTime::_initWithTimeIntervalSinceDate(double seconds, const CALDate* refDate) {
    if (refDate) {
        refDate->getCDateInTimeZone(&_cdate);
        CALCDateAddSeconds(&_cdate, CALCTruncateSeconds(seconds));
    } else {
        _cdate = _CALCDate{0, 0, 0, 0, 0, 0};
    }
}

void CALFloatingDateTime::takeParsed(const zo::ZoCalendarDate* parsed) {
    if (!parsed) {
        _cdate = _CALCDate{0, 0, 0, 0, 0, 0};
        return;
    }
    // The wall clock as written, whatever zone the text named.
    setYear(low32(parsed->yearOfCommonEra()), ulow32(parsed->monthOfYear()), ulow32(parsed->dayOfMonth()),
            ulow32(parsed->hourOfDay()), ulow32(parsed->minuteOfHour()), ulow32(parsed->secondOfMinute()), nullptr);
}

namespace {
// A wall clock read without a zone in the format would be read in the
// computer's zone, where a clock time that the zone skips (or a whole
// skipped day) would come back moved. Floating dates read it as GMT.
Ref<zo::ZoCalendarDate> parseWallClock(const zo::ZoString* text, const zo::ZoString* format) {
    if (!text || !format) return nullptr;
    const std::string f = format->UTF8String();
    // A format that names a zone is used as it stands. Otherwise a zone is added to text and
    // format alike, so that "20240331T023000" is read as "20240331T023000 +0000" and keeps 02:30
    // even where that clock time is skipped.
    if (f.find("%z") != std::string::npos || f.find("%Z") != std::string::npos) {
        return zo::ZoCalendarDate::dateWithString(text, format);
    }
    return zo::ZoCalendarDate::dateWithString(zo::ZoStr(std::string(text->UTF8String()) + " +0000"),
                                              zo::ZoStr(f + " %z"));
}
}  // namespace

void CALFloatingDateTime::_initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) {
    takeParsed(parseWallClock(text, format).get());
    setCalendarFormat(format);
}

void CALFloatingDateTime::_initWithString(const zo::ZoString* text) {
    takeParsed(text ? zo::ZoCalendarDate::dateWithString(text).get() : nullptr);
}

// ---- CALDateOnly ---------------------------------------------------------

Ref<CALDateOnly> CALDateOnly::date() { return cal::CALDateOnly(zo::ZoCalendarDate::date().get()); }

Ref<CALDateOnly> CALDateOnly::dateOnlyWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    return dateWithYear(year, month, day, 0, 0, 0);
}

Ref<CALDateOnly> CALDateOnly::dateOnlyFromDate(const CALDate* date) {
    if (!date) return nullptr;
    _CALCDate c;
    date->getCDateInTimeZone(&c);
    return dateOnlyWithYear(low32(c.year), ulow32(c.month), ulow32(c.day));
}

void CALDateOnly::setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t, std::uint32_t,
                          std::uint32_t, zo::ZoTimeZone*) {
    _cdate = _CALCDate{0, 0, 0, day, month, year};
}

void CALDateOnly::addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                           std::int32_t minutes, std::int64_t seconds) {
    // The addition runs with its time parts before they are cleared, so hours can carry into the
    // day: 36 hours move the date on by one day, and minus 1 hour moves it back by one.
    CALFloatingDateTime::addYears(years, months, days, hours, minutes, seconds);
    clearTime();
}

void CALDateOnly::addSecondsInGMT(std::int64_t seconds) {
    CALFloatingDateTime::addSecondsInGMT(seconds);
    clearTime();
}

void CALDateOnly::takeValueFrom(const CALDate* otherDate) {
    CALFloatingDateTime::takeValueFrom(otherDate);
    clearTime();
}

Ref<CALDate> CALDateOnly::dateByAddingRawInterval(double interval) const {
    const std::int64_t seconds = CALCTruncateSeconds(interval);
    // This kind cannot hold a part of a day, so the result changes to a floating date-time. 90000
    // seconds leave a remainder of 3600 and give 01:00 on the next day; 172800 leave none and give
    // the day two days later. Callers must not assume that the result has the class of the
    // receiver.
    Ref<CALDate> d = seconds % 86400 != 0 ? Ref<CALDate>(CALFloatingDateTime::dateWithDate(this)) : dateCopy();
    d->addYears(0, 0, 0, 0, 0, seconds);
    return d;
}

Ref<CALDate> CALDateOnly::dateByAddingYears(std::int32_t years, std::int32_t months, std::int32_t days,
                                            std::int32_t hours, std::int32_t minutes, std::int32_t seconds) const {
    // Each unit is tested by itself, so 12 hours with 720 minutes give a floating date-time at
    // midnight although together they make a full day.
    const bool partOfDay = hours % 24 != 0 || minutes % 1440 != 0 || seconds % 86400 != 0;
    Ref<CALDate> d = partOfDay ? Ref<CALDate>(CALFloatingDateTime::dateWithDate(this)) : dateCopy();
    d->addYears(years, months, days, hours, minutes, seconds);
    return d;
}

Ref<zo::ZoString> CALDateOnly::description() const {
    return zo::ZoString::stringWithFormat("%.4lld/%.2lld/%.2lld - %@", static_cast<long long>(_cdate.year),
                                          static_cast<long long>(_cdate.month), static_cast<long long>(_cdate.day),
                                          zo::ZoStr("DateOnly").get());
}

// ---- Conversions from platform dates -------------------------------------

namespace {
Ref<::calcore::CALDateTime> dateTimeAtInterval(double t) {
    if (t == 0) zo::ZoLog("CALDateTime called on ZoDate being reference date");
    return ::calcore::CALDateTime::initWithTimeIntervalSince2001(t);
}
}  // namespace

namespace cal {

Ref<::calcore::CALDateTime> CALDateTime(const zo::ZoDate* date) {
    if (!date) return nullptr;
    // The overload is picked by the static type, so a calendar date handed over as a plain ZoDate
    // is recognised here; otherwise its zone would be lost.
    if (auto* calendarDate = dynamic_cast<const zo::ZoCalendarDate*>(date)) return CALDateTime(calendarDate);
    return dateTimeAtInterval(date->timeIntervalSinceReferenceDate());
}

Ref<::calcore::CALDateTime> CALDateTime(const zo::ZoCalendarDate* date) {
    if (!date) return nullptr;
    Ref<::calcore::CALDateTime> d = dateTimeAtInterval(date->timeIntervalSinceReferenceDate());
    d->setTimeZone(date->timeZone().get());
    return d;
}

Ref<::calcore::CALDate> CALDate(const zo::ZoCalendarDate* date) { return CALDateTime(date); }

Ref<::calcore::CALFloatingDateTime> CALFloatingDateTime(const zo::ZoDate* date) {
    if (!date) return nullptr;
    // No offset is added, so the clock of the result is the GMT one.
    return ::calcore::CALFloatingDateTime::initWithTimeIntervalSince2001(date->timeIntervalSinceReferenceDate());
}

Ref<::calcore::CALDateOnly> CALDateOnly(const zo::ZoDate* date) {
    if (!date) return nullptr;
    if (auto* calendarDate = dynamic_cast<const zo::ZoCalendarDate*>(date)) return CALDateOnly(calendarDate);
    return ::calcore::CALDateOnly::initWithTimeIntervalSince2001(date->timeIntervalSinceReferenceDate());
}

Ref<::calcore::CALDateOnly> CALDateOnly(const zo::ZoCalendarDate* date) {
    if (!date) return nullptr;
    Ref<zo::ZoTimeZone> zone = date->timeZone();
    // The offset goes in before the time is cut off: 15 March 23:30 GMT with 3600 becomes 00:30
    // and so gives 16 March. A calendar date without zone is taken at GMT.
    const double offset = zone ? static_cast<double>(zone->secondsFromGMTForDate(date)) : 0.0;
    return ::calcore::CALDateOnly::initWithTimeIntervalSince2001(date->timeIntervalSinceReferenceDate() + offset);
}

}  // namespace cal

}  // namespace calcore
