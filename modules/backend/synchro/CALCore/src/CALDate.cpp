/*
 * Holds the shared behaviour of the calendar date kinds: a record of six components in _cdate, an
 * optional zone and a cached offset. Local queries and roundings read the record through
 * getCDateInTimeZone, which adds the offset the concrete kind reports. Derived dates are built on
 * a new object from dateCopy or sameClassWith, so the receiver stays unchanged. Operations that
 * depend on the kind raise here, and a concrete class has to supply them before the shared methods
 * calling them can work. Equality runs through meetComparisonCondition, which the concrete kinds
 * send back to conditionMet and their own compare.
 */
#include "CALCore/CALDate.hpp"

#include <string>

#include "CALCore/CALDateKinds.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"

using zo::Ref;

namespace calcore {

// CALDate is registered without a factory: the abstract class is never made,
// by name or from an archive.
zo::ZoClass* CALDate::staticClass() {
    static zo::ZoClass* const cls = zo::ZoClass::registerClass("CALDate", zo::ZoObject::staticClass(), nullptr);
    return cls;
}
zo::ZoClass* CALDate::classObject() const { return staticClass(); }
namespace {
[[maybe_unused]] zo::ZoClass* const calDateRegistration = CALDate::staticClass();

inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t ulow32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

Ref<zo::ZoTimeZone> gmtZone() {
    static const Ref<zo::ZoTimeZone> gmt = zo::ZoTimeZone::timeZoneWithName("GMT");
    return gmt;
}
}  // namespace

CALDate::~CALDate() = default;

// ---- Abstract operations -------------------------------------------------

void CALDate::raiseAbstractAlloc() {
    zo::ZoException::raise(zo::ZoInternalInconsistencyException, "Trying to alloc CALDate abstract class");
}

// Does not come back: the callers that return a value have no return statement after this call, so
// it has to end in the exception. A null warning skips the log line.
void CALDate::abstractCalled(const char* warning, const char* function) {
    if (warning) zo::ZoLog("%s", warning);
    zo::ZoException::raise(zo::ZoInternalInconsistencyException, "%s method called on abstract class", function);
}

Ref<CALDate> CALDate::allocSameClass() const { raiseAbstractAlloc(); }

Ref<CALDate> CALDate::date() {
    abstractCalled("WARNING : + (id) date   called on abstract class CALDate", "_C_CALDate_date");
}

Ref<CALDateOnly> CALDate::dateOnlyFromDate(const CALDate*) {
    abstractCalled("WARNING : + (id) dateOnlyFromDate:(CALDate*)date   called on abstract class CALDate",
                   "_C_CALDate_dateOnlyFromDate_");
}

void CALDate::setYear(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                      zo::ZoTimeZone*) {
    abstractCalled("WARNING : - (void) setYear:(ZoInteger)year month:(ZoUInteger)month day:(ZoUInteger)day "
                   "hour:(ZoUInteger)hour minute:(ZoUInteger)minute second:(ZoUInteger)second "
                   "timeZone:(ZoTimeZone *)aTimeZone  called on abstract class CALDate",
                   "_I_CALDate_Private_setYear_month_day_hour_minute_second_timeZone_");
}

bool CALDate::meetComparisonCondition(unsigned, const CALDate*) const {
    abstractCalled(nullptr, "_I_CALDate_meetComparisonCondition_withDate_");
}

void CALDate::_initWithTimeIntervalSinceDate(double, const CALDate*) {
    abstractCalled("WARNING : - (id) initWithTimeInterval:(ZoTimeInterval)seconds sinceDate:(CALDate *)refDate   "
                   "called on abstract class CALDate",
                   "_I_CALDate_initWithTimeInterval_sinceDate_");
}

void CALDate::_initWithStringCalendarFormat(const zo::ZoString*, const zo::ZoString*) {
    abstractCalled("WARNING : - (id) initWithString:(ZoString *)description calendarFormat:(ZoString *)format   "
                   "called on abstract class CALDate",
                   "_I_CALDate_initWithString_calendarFormat_");
}

void CALDate::_initWithString(const zo::ZoString*) {
    abstractCalled("WARNING : - (id) initWithString:(ZoString *)description   called on abstract class CALDate",
                   "_I_CALDate_initWithString_");
}

std::int64_t CALDate::offsetFromGMT() const {
    abstractCalled("WARNING : - (SInt64) offsetFromGMT   called on abstract class CALDate", "_I_CALDate_offsetFromGMT");
}

std::int64_t CALDate::offsetFromGMTForTimeZone(const zo::ZoTimeZone*) const {
    abstractCalled("- (SInt64) offsetFromGMTForTimeZone:(ZoTimeZone *)tz   called on abstract class CALDate",
                   "_I_CALDate_offsetFromGMTForTimeZone_");
}

zo::ZoComparisonResult CALDate::compare(const CALDate*) const {
    abstractCalled("WARNING : - (ZoComparisonResult) compare:(CALDate *)anotherDate   called on abstract class CALDate",
                   "_I_CALDate_compare_");
}

void CALDate::years(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*,
                    const CALDate*) const {
    abstractCalled("WARNING : - (void) years:(ZoInteger *)yearsPointer months:(ZoInteger *)monthsPointer "
                   "days:(ZoInteger *)daysPointer hours:(ZoInteger *)hoursPointer minutes:(ZoInteger *)minutesPointer "
                   "seconds:(ZoInteger *)secondsPointer sinceDate:(CALDate *)date   called on abstract class CALDate",
                   "_I_CALDate_years_months_days_hours_minutes_seconds_sinceDate_");
}

void CALDate::setTimeZone(zo::ZoTimeZone*) {
    abstractCalled("WARNING : - (void) setTimeZone:(ZoTimeZone *)timeZone    called on abstract class CALDate",
                   "_I_CALDate_setTimeZone_");
}

void CALDate::setTimeZoneKeepingLocalDate(zo::ZoTimeZone*, bool) {
    abstractCalled("WARNING : - (void) setTimeZone:(ZoTimeZone *)timeZone keepingLocalDate:(BOOL)keepLocalDate   "
                   "called on abstract class CALDate",
                   "_I_CALDate_setTimeZone_keepingLocalDate_");
}

void CALDate::roundToDay() {
    abstractCalled("WARNING : - (void) roundToDay   called on abstract class CALDate", "_I_CALDate_roundToDay");
}

void CALDate::addSecondsInGMT(std::int64_t) {
    abstractCalled("WARNING : - (void) addSecondsInGMT:(SInt64) seconds   called on abstract class CALDate",
                   "_I_CALDate_addSecondsInGMT_");
}

void CALDate::addYears(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int64_t) {
    abstractCalled("WARNING : - (void) addYears:(ZoInteger)year months:(ZoInteger)month days:(ZoInteger)day "
                   "hours:(ZoInteger)hour minutes:(ZoInteger)minute seconds:(long long)second   called on abstract "
                   "class CALDate",
                   "_I_CALDate_addYears_months_days_hours_minutes_seconds_");
}

void CALDate::takeValueFrom(const CALDate*) {
    abstractCalled("WARNING : - (void) takeValueFrom:(CALDate *)otherDate   called on abstract class CALDate",
                   "_I_CALDate_takeValueFrom_");
}

bool CALDate::isEqualAsDateOnly(const CALDate*) const {
    abstractCalled("WARNING : - (BOOL) isEqualAsDateOnly:(CALDate*)otherDate   called on abstract class CALDate",
                   "_I_CALDate_isEqualAsDateOnly_");
}

double CALDate::timeIntervalSinceNow() const {
    abstractCalled("WARNING : - (ZoTimeInterval) timeIntervalSinceNow  called on abstract class CALDate",
                   "_I_CALDate_timeIntervalSinceNow");
}

Ref<zo::ZoString> CALDate::description() const {
    abstractCalled("WARNING : - (ZoString *) description called on abstract class CALDate", "_I_CALDate_description");
}

// ---- Identity and archiving ----------------------------------------------

zo::ZoUInteger CALDate::hash() const {
    // Built from the stored components alone, in 32-bit arithmetic that may wrap: 2024-03-15
    // 10:30:20 gives 5120 + 480 + 10 + 3840 + 48 + 2024 = 11522. The zone takes no part, so
    // date-times that compare equal in different zones hash alike. Changing a date changes its
    // hash, so it must not be altered while it serves as a key.
    const auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    const std::uint32_t h = (u(_cdate.second) << 8) + (u(_cdate.minute) << 4) + u(_cdate.hour) + (u(_cdate.day) << 8) +
                            (u(_cdate.month) << 4) + u(_cdate.year);
    return h;
}

// Dates of different kinds are unequal here even when they name the same moment, and the mix-up is
// logged; isEqualToDate is the way to compare across kinds. The exact class match also makes the
// static_cast valid.
bool CALDate::isEqual(const zo::ZoObject* other) const {
    if (!other) return false;
    if (other == this) return true;
    if (other->classObject() == classObject()) return isEqualToDate(static_cast<const CALDate*>(other));
    if (dynamic_cast<const CALDate*>(other)) zo::ZoLog("WARNING : isEqual ran on two dates of different type");
    return false;
}

Ref<zo::ZoObject> CALDate::copy() const { return dateCopy(); }

Ref<CALDate> CALDate::dateCopy() const {
    Ref<CALDate> d = allocSameClass();
    d->_cdate = _cdate;
    d->_timeZone = _timeZone;
    // The cached offset may go along because it belongs to exactly the components and zone copied
    // just above.
    d->_cachedTimeZoneDiff = _cachedTimeZoneDiff;
    return d;
}

void CALDate::encodeWithCoder(zo::ZoCoder* coder) const {
    if (coder->allowsKeyedCoding()) {
        // The key names are the archive format and must stay the same as in initWithCoder. Values
        // go out as stored, without the zone offset, and the zone is written as an object of its
        // own.
        coder->encodeInt64(_cdate.second, "secondKey");
        coder->encodeInt64(_cdate.minute, "minuteKey");
        coder->encodeInt64(_cdate.hour, "hourKey");
        coder->encodeInt64(_cdate.day, "dayKey");
        coder->encodeInt64(_cdate.month, "monthKey");
        coder->encodeInt64(_cdate.year, "yearKey");
        coder->encodeObject(_timeZone.get(), "timeZoneKey");
    } else {
        // The unkeyed form is a single structure of six 64-bit integers. It has no place for the
        // zone, so initWithCoder leaves the zone as it was when reading this form.
        coder->encodeValueOfType("{_CALCDate=qqqqqq}", &_cdate);
    }
}

Ref<zo::ZoObject> CALDate::initWithCoder(zo::ZoCoder* coder) {
    if (coder->allowsKeyedCoding()) {
        _cdate.second = coder->decodeInt64ForKey("secondKey");
        _cdate.minute = coder->decodeInt64ForKey("minuteKey");
        _cdate.hour = coder->decodeInt64ForKey("hourKey");
        _cdate.day = coder->decodeInt64ForKey("dayKey");
        _cdate.month = coder->decodeInt64ForKey("monthKey");
        _cdate.year = coder->decodeInt64ForKey("yearKey");
        // Anything but a zone under the key leaves the date without one.
        _timeZone = zo::cast<zo::ZoTimeZone>(coder->decodeObjectForKey("timeZoneKey"));
    } else {
        coder->decodeValueOfType("{_CALCDate=qqqqqq}", &_cdate);
    }
    // The components were written directly, so an offset cached earlier would belong to the old
    // ones.
    invalidateTimeZoneCache();
    return self();
}

// ---- Creation helpers ----------------------------------------------------

_CALCDate CALDate::referenceRecordPlus(Reference from, double seconds) {
    // The braces run from second to year, so both records are midnight on 1 January. With k2001
    // and 90061 seconds the result is 2001-01-02 01:01:01, as 90061 is 86400 + 3600 + 60 + 1.
    _CALCDate c = from == k1970 ? _CALCDate{0, 0, 0, 1, 1, 1970} : _CALCDate{0, 0, 0, 1, 1, 2001};
    CALCDateAddSeconds(&c, CALCTruncateSeconds(seconds));
    return c;
}

void CALDate::replaceTimeZone(zo::ZoTimeZone* timeZone) {
    // The zone is compared by object, and the cache is dropped even if it is the same one, because
    // setYear and takeValueFrom write new components just before calling this.
    if (timeZone != _timeZone.get()) _timeZone = timeZone;
    invalidateTimeZoneCache();
}

Ref<CALDate> CALDate::sameClassWith(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                    std::int64_t minute, std::int64_t second) const {
    Ref<CALDate> d = allocSameClass();
    // The components are wall-clock values in this date's zone, and setYear of the concrete kind
    // turns them into what it stores. A result from getCDateInTimeZone can therefore be passed
    // straight in, but _cdate of a zoned date cannot.
    d->setYear(low32(year), ulow32(month), ulow32(day), ulow32(hour), ulow32(minute), ulow32(second), _timeZone.get());
    return d;
}

// The form of the text picks the kind: "20240315" gives a day, "20240315T103000" a floating time,
// and "20240315T103000+0100" or a closing Z a time with zone. Null text gives null.
Ref<CALDate> CALDate::dateFromIsoString(const zo::ZoString* text) {
    if (!text) return nullptr;
    const std::string s = text->UTF8String();
    const auto t = s.find('T');
    if (t == std::string::npos) return CALDateOnly::dateWithStringCalendarFormat(text, zo::ZoStr("%Y%m%d"));
    const bool closingZ = !s.empty() && s.back() == 'Z';
    // The search starts at the T, so a hyphen in the day part is not taken for the sign of an
    // offset.
    const bool offset = s.find_first_of("+-", t) != std::string::npos;
    if (!closingZ && !offset) return CALFloatingDateTime::dateWithStringCalendarFormat(text, zo::ZoStr("%Y%m%dT%H%M%S"));
    auto format = zo::ZoStr("%Y%m%dT%H%M%S%z");
    if (!closingZ) return CALDateTime::dateWithStringCalendarFormat(text, format);
    // "Z" is GMT: read it as the offset the library writes for GMT.
    auto d = CALDateTime::dateWithStringCalendarFormat(zo::ZoStr(s.substr(0, s.size() - 1) + "+0000"), format);
    return d;
}

// ---- Queries -------------------------------------------------------------

void CALDate::getCDateInTimeZone(_CALCDate* result) const {
    *result = _cdate;
    // offsetFromGMT is the virtual step that decides what local means. With a stored 2024-03-15
    // 23:30:00 and an offset of 3600 the result is 2024-03-16 00:30:00, so the day, month and year
    // may differ from _cdate as well as the hour.
    const std::int64_t offset = offsetFromGMT();
    if (offset != 0) CALCDateAddSeconds(result, offset);
}

// Pass null for parts that are not wanted. One conversion serves the whole set, unlike a series of
// calls to the single queries below.
void CALDate::year(std::int32_t* year, std::int32_t* month, std::int32_t* day, std::int32_t* dayOfWeek,
                   std::int32_t* dayOfYear, std::int32_t* hour, std::int32_t* minute, std::int32_t* second) const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    if (year) *year = low32(c.year);
    if (month) *month = low32(c.month);
    if (day) *day = low32(c.day);
    if (dayOfWeek) *dayOfWeek = CALCDateDayOfWeek(&c);
    if (dayOfYear) *dayOfYear = CALCDateDayOfYear(&c);
    if (hour) *hour = low32(c.hour);
    if (minute) *minute = low32(c.minute);
    if (second) *second = low32(c.second);
}

namespace {
template <class F>
auto onLocal(const CALDate* d, F f) {
    _CALCDate c;
    d->getCDateInTimeZone(&c);
    return f(c);
}
}  // namespace

std::int32_t CALDate::yearOfCommonEra() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.year); }); }
std::int32_t CALDate::monthOfYear() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.month); }); }
std::int32_t CALDate::dayOfMonth() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.day); }); }
std::int32_t CALDate::hourOfDay() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.hour); }); }
std::int32_t CALDate::minuteOfHour() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.minute); }); }
std::int32_t CALDate::secondOfMinute() const { return onLocal(this, [](const _CALCDate& c) { return low32(c.second); }); }
std::int32_t CALDate::dayOfWeek() const { return onLocal(this, [](const _CALCDate& c) { return CALCDateDayOfWeek(&c); }); }
std::int32_t CALDate::dayOfYear() const { return onLocal(this, [](const _CALCDate& c) { return CALCDateDayOfYear(&c); }); }
std::int32_t CALDate::dayOfCommonEra() const {
    return onLocal(this, [](const _CALCDate& c) { return low32(CALCDateDayOfCommonEra(&c)); });
}
std::int32_t CALDate::dayCountInMonth() const {
    return onLocal(this, [](const _CALCDate& c) { return CALCDateDayCountInMonth(&c); });
}
// Counts blocks of seven day numbers, with no regard to the weekday on which the year begins: day
// number 6 gives 1, 7 gives 2 and 365 gives 53.
std::int32_t CALDate::weekOfYear() const { return dayOfYear() / 7 + 1; }
bool CALDate::isMidnight() const {
    return onLocal(this, [](const _CALCDate& c) { return c.hour == 0 && c.minute == 0 && c.second == 0; });
}

void CALDate::setCalendarFormat(const zo::ZoString* format) {
    if (format == _calendarFormat.get()) return;
    _calendarFormat = const_cast<zo::ZoString*>(format);
}

double CALDate::absoluteTimeInterval() const { return static_cast<double>(CALCDateAbsoluteSeconds(&_cdate)); }
double CALDate::timeIntervalSince1970() const {
    return static_cast<double>(CALCDateAbsoluteSeconds(&_cdate) - CALCAbsoluteSecondsAt1970);
}

double CALDate::timeIntervalSinceDate(const CALDate* date) const {
    if (!date) return 0;
    std::int32_t days = 0, seconds = 0;
    // Hours and minutes are not asked for, so they are counted within the seconds: a difference of
    // 1 day 2 hours gives 1 and 7200, together 93600. Taking the days apart keeps the seconds
    // small, as a 32-bit count of seconds alone would run out after about 68 years.
    years(nullptr, nullptr, &days, nullptr, nullptr, &seconds, date);
    return static_cast<double>(seconds) + static_cast<double>(days) * 86400.0;
}

// ---- Comparisons ---------------------------------------------------------

bool CALDate::conditionMet(unsigned condition, const CALDate* date) const {
    // The condition is a set of bits, so CALDateConditionBefore with CALDateConditionEqual means
    // not after the given date. Null meets no condition.
    if (!date) return false;
    // An object equals itself, so compare can be skipped, but this holds only if equality was
    // among the bits asked for.
    if ((condition & CALDateConditionEqual) && date == this) return true;
    const zo::ZoComparisonResult r = compare(date);
    return ((condition & CALDateConditionEqual) && r == zo::ZoOrderedSame) ||
           ((condition & CALDateConditionBefore) && r == zo::ZoOrderedAscending) ||
           ((condition & CALDateConditionAfter) && r == zo::ZoOrderedDescending);
}

bool CALDate::isEqualToDate(const CALDate* date) const {
    if (!date) return false;
    return meetComparisonCondition(CALDateConditionEqual, date);
}

// Compares what the clocks show: 10:00 at an offset of 3600 equals 10:00 at 7200 on the same day,
// although the moments are an hour apart.
bool CALDate::isEqualToDateAsLocaltime(const CALDate* date) const {
    if (!date) return false;
    _CALCDate mine, theirs;
    getCDateInTimeZone(&mine);
    date->getCDateInTimeZone(&theirs);
    return CALCDateIsEqual(&mine, &theirs);
}

void CALDate::fillDifference(const _CALCDate& mine, const _CALCDate& theirs, std::int32_t* years,
                             std::int32_t* months, std::int32_t* days, std::int32_t* hours, std::int32_t* minutes,
                             std::int32_t* seconds) {
    // The pointers that are not null decide the units, and these have to be known before the
    // difference is taken, since a unit left out must be carried by the ones that remain. For the
    // same two dates the seconds therefore depend on which other pointers are given.
    unsigned units = 0;
    if (years) units |= CALCDateUnitYears;
    if (months) units |= CALCDateUnitMonths;
    if (days) units |= CALCDateUnitDays;
    if (hours) units |= CALCDateUnitHours;
    if (minutes) units |= CALCDateUnitMinutes;
    if (seconds) units |= CALCDateUnitSeconds;
    _CALCDate r;
    CALCDateDifference(&mine, &theirs, &r, units);
    if (years) *years = low32(r.year);
    if (months) *months = low32(r.month);
    if (days) *days = low32(r.day);
    if (hours) *hours = low32(r.hour);
    if (minutes) *minutes = low32(r.minute);
    if (seconds) *seconds = low32(r.second);
}

// ---- Platform dates and texts --------------------------------------------

namespace {
// Seconds since 2001-01-01 00:00:00 GMT of the stored components; noon for a
// day without time.
double platformInterval(const CALDate* d, bool* dayOnly) {
    *dayOnly = d->isKindOfClass(CALDateOnly::staticClass());
    double t = static_cast<double>(CALCDateAbsoluteSeconds(d->cdate()) - CALCAbsoluteSecondsAt2001);
    // Noon is twelve hours from either end of the day, so a later shift of less than that leaves
    // the date on the same day.
    if (*dayOnly) t += 43200;
    return t;
}
}  // namespace

Ref<zo::ZoCalendarDate> CALDate::ZoCalendarDate() const {
    bool dayOnly;
    const double t = platformInterval(this, &dayOnly);
    // A day is bound to GMT whatever zone it carries, since its interval was taken as GMT. A date
    // without zone is shown in GMT too, so its stored clock time appears unchanged in the
    // formatted texts.
    Ref<zo::ZoTimeZone> zone = dayOnly || !_timeZone ? gmtZone() : _timeZone;
    return zo::make<zo::ZoCalendarDate>(t, zone.get());
}

Ref<zo::ZoDate> CALDate::ZoDate() const {
    bool dayOnly;
    return zo::ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(platformInterval(this, &dayOnly));
}

Ref<zo::ZoString> CALDate::descriptionWithCalendarFormat(const zo::ZoString* format) const {
    return ZoCalendarDate()->descriptionWithCalendarFormat(format);
}

Ref<zo::ZoString> CALDate::descriptionWithCalendarFormatLocale(const zo::ZoString* format,
                                                               const zo::ZoObject* locale) const {
    return ZoCalendarDate()->descriptionWithCalendarFormat(format, locale);
}

// Writes the forms dateFromIsoString reads, with GMT as an offset instead of a closing Z. The
// class is matched exactly, so a new subclass would fall through to the form with an offset unless
// it is added here.
Ref<zo::ZoString> CALDate::isoStringRepresentation() const {
    const zo::ZoClass* cls = classObject();
    if (cls == CALDateOnly::staticClass()) return descriptionWithCalendarFormat(zo::ZoStr("%Y%m%d"));
    if (cls == CALFloatingDateTime::staticClass()) return descriptionWithCalendarFormat(zo::ZoStr("%Y%m%dT%H%M%S"));
    return descriptionWithCalendarFormat(zo::ZoStr("%Y%m%dT%H%M%S%z"));
}

// ---- Derived dates -------------------------------------------------------

Ref<CALDate> CALDate::dateByAddingRawInterval(double interval) const {
    Ref<CALDate> d = dateCopy();
    // The whole interval goes in as 64-bit seconds, so long spans fit. It follows the rules of the
    // kind's own addYears, which for a date-time means the wall clock rather than elapsed time.
    d->addYears(0, 0, 0, 0, 0, CALCTruncateSeconds(interval));
    return d;
}

Ref<CALDate> CALDate::dateByAddingYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                                        std::int32_t minutes, std::int32_t seconds) const {
    Ref<CALDate> d = dateCopy();
    d->addYears(years, months, days, hours, minutes, seconds);
    return d;
}

Ref<CALDate> CALDate::dateByAddingDuration(const CALDuration* duration) const {
    // A null duration counts as zero and still gives a new object.
    return dateByAddingRawInterval(duration ? duration->rawInterval() : 0.0);
}

Ref<CALDate> CALDate::dateBySubstractingDuration(const CALDuration* duration) const {
    return dateByAddingRawInterval(duration ? -duration->rawInterval() : 0.0);
}

Ref<CALDate> CALDate::dateRoundedToMinute() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return sameClassWith(c.year, c.month, c.day, c.hour, c.minute, 0);
}

Ref<CALDate> CALDate::dateRoundedToHour() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    // Cut on the local clock, not on the stored record: at an offset of 19800, 10:45 local is
    // stored as 05:15, and cutting that to 05:00 would give 10:30 local instead of 10:00.
    return sameClassWith(c.year, c.month, c.day, c.hour, 0, 0);
}

Ref<CALDate> CALDate::dateRoundedToDay() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return sameClassWith(c.year, c.month, c.day, 0, 0, 0);
}

Ref<CALDate> CALDate::dateRoundedToNextDay() const {
    Ref<CALDate> d = dateRoundedToDay();
    // addYears keeps the local clock time, so the result is the next midnight even if an offset
    // change makes the day 23 or 25 hours long. A date already at midnight moves on a full day.
    d->addYears(0, 0, 1, 0, 0, 0);
    return d;
}

Ref<CALDate> CALDate::dateRoundedToPreviousDay() const { return dateRoundedToDay()->dateByAddingYears(0, 0, -1, 0, 0, 0); }

Ref<CALDate> CALDate::dateRoundedToMonth() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return sameClassWith(c.year, c.month, 1, 0, 0, 0);
}

Ref<CALDate> CALDate::dateRoundedToYear() const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return sameClassWith(c.year, 1, 1, 0, 0, 0);
}

Ref<CALDate> CALDate::dateWithHour(std::int32_t hour) const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    // The minute and second stay as the local clock shows them. The hour is not checked here, so
    // callers must keep it within 0 to 23; a negative one would wrap when sameClassWith narrows it
    // to unsigned.
    return sameClassWith(c.year, c.month, c.day, hour, c.minute, c.second);
}

Ref<CALDate> CALDate::dateWithHourMinuteSecond(std::int32_t hour, std::int32_t minute, std::int32_t second) const {
    _CALCDate c;
    getCDateInTimeZone(&c);
    return sameClassWith(c.year, c.month, c.day, hour, minute, second);
}

}  // namespace calcore
