#pragma once
// The calendar library's date values: a component record (CALCDate.hpp) plus
// an optional time zone. CALDate is the abstract base; the kinds are in
// CALDateKinds.hpp. What differs between the kinds is left to virtual
// operations that raise here; everything else is written once on top.
//
// A date is used by one thread at a time: the cached zone offset is a plain
// field. The reference count is the object runtime's own.

#include <cstdint>
#include <type_traits>

#include "CALCore/CALCDate.hpp"
#include "CALCore/CALDuration.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoTimeZone.hpp"

namespace calcore {

class CALDate;
class CALDateTime;
class CALFloatingDateTime;
class CALDateOnly;

// Condition bits of meetComparisonCondition.
enum : unsigned {
    CALDateConditionEqual = 1,
    CALDateConditionBefore = 2,
    CALDateConditionAfter = 4,
};

// The creation class methods, answering a date of the class they are
// reached through (CALDate itself cannot be made).
#define CAL_DATE_CLASS_METHODS(Self)                                                                              \
public:                                                                                                           \
    static zo::Ref<Self> initWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, \
                                      std::uint32_t minute, std::uint32_t second, zo::ZoTimeZone* timeZone) {      \
        auto d = CALDate::allocKind<Self>();                                                                      \
        d->setYear(year, month, day, hour, minute, second, timeZone);                                             \
        return d;                                                                                                 \
    }                                                                                                             \
    static zo::Ref<Self> dateWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, \
                                      std::uint32_t minute, std::uint32_t second, zo::ZoTimeZone* timeZone) {      \
        return initWithYear(year, month, day, hour, minute, second, timeZone);                                    \
    }                                                                                                             \
    static zo::Ref<Self> initWithTimeIntervalSince1970(double seconds) {                                          \
        return CALDate::initFromReference<Self>(CALDate::k1970, seconds);                                         \
    }                                                                                                             \
    static zo::Ref<Self> dateWithTimeIntervalSince1970(double seconds) { return initWithTimeIntervalSince1970(seconds); } \
    static zo::Ref<Self> initWithTimeIntervalSince2001(double seconds) {                                          \
        return CALDate::initFromReference<Self>(CALDate::k2001, seconds);                                         \
    }                                                                                                             \
    static zo::Ref<Self> initWithTimeInterval(double seconds, const CALDate* refDate) {                           \
        auto d = CALDate::allocKind<Self>();                                                                      \
        d->_initWithTimeIntervalSinceDate(seconds, refDate);                                                      \
        return d;                                                                                                 \
    }                                                                                                             \
    static zo::Ref<Self> initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) {     \
        auto d = CALDate::allocKind<Self>();                                                                      \
        d->_initWithStringCalendarFormat(text, format);                                                           \
        return d;                                                                                                 \
    }                                                                                                             \
    static zo::Ref<Self> initWithString(const zo::ZoString* text, const zo::ZoString* format) {                   \
        return initWithStringCalendarFormat(text, format);                                                        \
    }                                                                                                             \
    static zo::Ref<Self> initWithString(const zo::ZoString* text) {                                               \
        auto d = CALDate::allocKind<Self>();                                                                      \
        d->_initWithString(text);                                                                                 \
        return d;                                                                                                 \
    }                                                                                                             \
    static zo::Ref<Self> dateWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) {     \
        return initWithStringCalendarFormat(text, format);                                                        \
    }                                                                                                             \
    static zo::Ref<Self> dateWithString(const zo::ZoString* text, const zo::ZoString* format) {                   \
        return initWithStringCalendarFormat(text, format);                                                        \
    }                                                                                                             \
    static zo::Ref<Self> dateWithString(const zo::ZoString* text) { return initWithString(text); }               \
    static zo::Ref<Self> dateWithDate(const CALDate* date) {                                                      \
        if (!date) return nullptr;                                                                                \
        _CALCDate c;                                                                                              \
        date->getCDateInTimeZone(&c);                                                                             \
        return dateWithYear(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),               \
                            static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(c.hour),                \
                            static_cast<std::uint32_t>(c.minute), static_cast<std::uint32_t>(c.second),           \
                            date->timeZone());                                                                    \
    }                                                                                                             \
    static zo::Ref<Self> distantFuture() { return dateWithYear(1000000, 1, 1, 0, 0, 0, nullptr); }                \
    static zo::Ref<Self> distantPast() { return dateWithYear(-1000000, 1, 1, 0, 0, 0, nullptr); }                 \
    static zo::Ref<Self> dateWithDatePartFromWithTimePartFromWithTimeZone(const CALDate* datePart,                \
                                                                          const CALDate* timePart,                \
                                                                          zo::ZoTimeZone* timeZone) {             \
        if (!datePart || !timePart) return nullptr;                                                               \
        return dateWithYear(datePart->yearOfCommonEra(), static_cast<std::uint32_t>(datePart->monthOfYear()),     \
                            static_cast<std::uint32_t>(datePart->dayOfMonth()),                                   \
                            static_cast<std::uint32_t>(timePart->hourOfDay()),                                    \
                            static_cast<std::uint32_t>(timePart->minuteOfHour()),                                 \
                            static_cast<std::uint32_t>(timePart->secondOfMinute()), timeZone);                    \
    }                                                                                                             \
    static zo::Ref<Self> dateWithDatePartFrom(const CALDate* datePart, const CALDate* timePart,                   \
                                              zo::ZoTimeZone* timeZone) {                                         \
        return dateWithDatePartFromWithTimePartFromWithTimeZone(datePart, timePart, timeZone);                    \
    }                                                                                                             \
    static zo::Ref<Self> dateWithDatePartFrom(const CALDate* datePart, const CALDate* timePart) {                 \
        return dateWithDatePartFromWithTimePartFromWithTimeZone(datePart, timePart,                               \
                                                                datePart ? datePart->timeZone() : nullptr);       \
    }

// For each concrete kind: its class methods and its allocation.
#define CAL_DATE_KIND(Self)                                                                 \
    CAL_DATE_CLASS_METHODS(Self)                                                            \
                                                                                            \
protected:                                                                                  \
    zo::Ref<CALDate> allocSameClass() const override { return CALDate::allocKind<Self>(); } \
                                                                                            \
private:

class CALDate : public zo::ZoObject, public zo::ZoCoding {
public:
    static zo::ZoClass* staticClass();
    zo::ZoClass* classObject() const override;
    // Dates are made and dropped by the thousand (an expansion's results).
    ZO_POOLED_ALLOCATION

    CAL_DATE_CLASS_METHODS(CALDate)
    ~CALDate() override;

    // Chooses the kind by the text: no "T" a CALDateOnly ("%Y%m%d"); a zone
    // ("+hhmm", "-hhmm" or a closing "Z") a CALDateTime; else a
    // CALFloatingDateTime. Every text the library writes reads back so.
    static zo::Ref<CALDate> dateFromIsoString(const zo::ZoString* text);

    // Abstract class methods: each kind has its own.
    static zo::Ref<CALDate> date();
    static zo::Ref<CALDateOnly> dateOnlyFromDate(const CALDate* date);

    // Identity.
    zo::ZoUInteger hash() const override;
    // Only dates of exactly the same class can be equal.
    bool isEqual(const zo::ZoObject* other) const override;
    // Same class, components, zone, cached offset; not the calendar format.
    zo::Ref<zo::ZoObject> copy() const override;
    zo::Ref<CALDate> dateCopy() const;
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

    // Abstract operations.
    virtual void setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                         std::uint32_t minute, std::uint32_t second, zo::ZoTimeZone* timeZone);
    virtual bool meetComparisonCondition(unsigned condition, const CALDate* date) const;
    virtual std::int64_t offsetFromGMT() const;
    virtual std::int64_t offsetFromGMTForTimeZone(const zo::ZoTimeZone* timeZone) const;
    virtual zo::ZoComparisonResult compare(const CALDate* anotherDate) const;
    // Fills each given out-value with the low 32 bits of that unit of
    // receiver minus date; units not asked for fold into the smaller ones.
    virtual void years(std::int32_t* years, std::int32_t* months, std::int32_t* days, std::int32_t* hours,
                       std::int32_t* minutes, std::int32_t* seconds, const CALDate* date) const;
    virtual void setTimeZone(zo::ZoTimeZone* timeZone);
    virtual void setTimeZoneKeepingLocalDate(zo::ZoTimeZone* timeZone, bool keepLocalDate);
    void setTimeZone(zo::ZoTimeZone* timeZone, bool keepLocalDate) { setTimeZoneKeepingLocalDate(timeZone, keepLocalDate); }
    virtual void roundToDay();
    virtual void addSecondsInGMT(std::int64_t seconds);
    virtual void addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                          std::int32_t minutes, std::int64_t seconds);
    virtual void takeValueFrom(const CALDate* otherDate);
    virtual bool isEqualAsDateOnly(const CALDate* otherDate) const;
    virtual double timeIntervalSinceNow() const;
    zo::Ref<zo::ZoString> description() const override;

    // Component queries, on the local components (stored plus offsetFromGMT).
    void getCDateInTimeZone(_CALCDate* result) const;
    void year(std::int32_t* year, std::int32_t* month, std::int32_t* day, std::int32_t* dayOfWeek,
              std::int32_t* dayOfYear, std::int32_t* hour, std::int32_t* minute, std::int32_t* second) const;
    std::int32_t yearOfCommonEra() const;
    std::int32_t monthOfYear() const;
    std::int32_t dayOfMonth() const;
    std::int32_t hourOfDay() const;
    std::int32_t minuteOfHour() const;
    std::int32_t secondOfMinute() const;
    std::int32_t dayOfWeek() const;  // 0 = Sunday
    std::int32_t dayOfYear() const;
    std::int32_t dayOfCommonEra() const;
    std::int32_t dayCountInMonth() const;
    std::int32_t weekOfYear() const;
    bool isMidnight() const;
    bool isDateOnly() const { return isMidnight(); }
    // The stored components (not local).
    _CALCDate* cdate() { return &_cdate; }
    const _CALCDate* cdate() const { return &_cdate; }
    zo::ZoTimeZone* timeZone() const { return _timeZone.get(); }
    zo::ZoString* calendarFormat() const { return _calendarFormat.get(); }
    void setCalendarFormat(const zo::ZoString* format);

    // Instants and intervals in seconds.
    double absoluteTimeInterval() const;
    double timeIntervalSince1970() const;
    double timeIntervalSinceDate(const CALDate* date) const;

    // Comparisons.
    bool isEqualToDate(const CALDate* date) const;
    bool isBefore(const CALDate* date) const { return meetComparisonCondition(CALDateConditionBefore, date); }
    bool isBeforeOrEqual(const CALDate* date) const {
        return meetComparisonCondition(CALDateConditionEqual | CALDateConditionBefore, date);
    }
    bool isAfter(const CALDate* date) const { return meetComparisonCondition(CALDateConditionAfter, date); }
    bool isAfterOrEqual(const CALDate* date) const {
        return meetComparisonCondition(CALDateConditionEqual | CALDateConditionAfter, date);
    }
    bool isEqualToDateAsLocaltime(const CALDate* date) const;

    // Platform dates and texts.
    zo::Ref<zo::ZoCalendarDate> ZoCalendarDate() const;
    zo::Ref<zo::ZoDate> ZoDate() const;
    zo::Ref<zo::ZoString> descriptionWithCalendarFormat(const zo::ZoString* format) const;
    zo::Ref<zo::ZoString> descriptionWithCalendarFormatLocale(const zo::ZoString* format, const zo::ZoObject* locale) const;
    zo::Ref<zo::ZoString> descriptionWithCalendarFormat(const zo::ZoString* format, const zo::ZoObject* locale) const {
        return descriptionWithCalendarFormatLocale(format, locale);
    }
    zo::Ref<zo::ZoString> isoStringRepresentation() const;

    // Derived dates; the receiver is unchanged.
    virtual zo::Ref<CALDate> dateByAddingRawInterval(double interval) const;
    virtual zo::Ref<CALDate> dateByAddingYears(std::int32_t years, std::int32_t months, std::int32_t days,
                                               std::int32_t hours, std::int32_t minutes, std::int32_t seconds) const;
    zo::Ref<CALDate> dateByAddingDuration(const CALDuration* duration) const;
    zo::Ref<CALDate> dateBySubstractingDuration(const CALDuration* duration) const;
    zo::Ref<CALDate> dateRoundedToMinute() const;
    zo::Ref<CALDate> dateRoundedToHour() const;
    zo::Ref<CALDate> dateRoundedToDay() const;
    zo::Ref<CALDate> dateRoundedToNextDay() const;
    zo::Ref<CALDate> dateRoundedToPreviousDay() const;
    zo::Ref<CALDate> dateRoundedToMonth() const;
    zo::Ref<CALDate> dateRoundedToYear() const;
    zo::Ref<CALDate> dateWithHour(std::int32_t hour) const;
    zo::Ref<CALDate> dateWithHourMinuteSecond(std::int32_t hour, std::int32_t minute, std::int32_t second) const;
    zo::Ref<CALDate> dateWithHour(std::int32_t hour, std::int32_t minute, std::int32_t second) const {
        return dateWithHourMinuteSecond(hour, minute, second);
    }

    // Private initialisers behind the static init... forms.
    virtual void _initWithTimeIntervalSinceDate(double seconds, const CALDate* refDate);
    virtual void _initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format);
    virtual void _initWithString(const zo::ZoString* text);

    // A new date of T (raises for CALDate itself: the class is abstract).
    template <class T>
    static zo::Ref<T> allocKind() {
        if constexpr (std::is_same_v<T, CALDate>) {
            raiseAbstractAlloc();
        } else {
            return zo::make<T>();
        }
    }

protected:
    CALDate() = default;
    // A new date of the receiver's class.
    virtual zo::Ref<CALDate> allocSameClass() const;

    enum Reference { k1970, k2001 };
    template <class T>
    static zo::Ref<T> initFromReference(Reference from, double seconds) {
        const _CALCDate c = referenceRecordPlus(from, seconds);
        return T::initWithYear(static_cast<std::int32_t>(c.year), static_cast<std::uint32_t>(c.month),
                               static_cast<std::uint32_t>(c.day), static_cast<std::uint32_t>(c.hour),
                               static_cast<std::uint32_t>(c.minute), static_cast<std::uint32_t>(c.second), nullptr);
    }
    static _CALCDate referenceRecordPlus(Reference from, double seconds);
    [[noreturn]] static void raiseAbstractAlloc();
    // Writes the warning (when there is one) and raises for an operation
    // that the kind does not implement.
    [[noreturn]] static void abstractCalled(const char* warning, const char* function);

    // Stores a zone (null for none), invalidating the cached offset.
    void replaceTimeZone(zo::ZoTimeZone* timeZone);
    // The comparison that both kinds share once compare() is known.
    bool conditionMet(unsigned condition, const CALDate* date) const;
    // The difference of two records into the given out-values.
    static void fillDifference(const _CALCDate& mine, const _CALCDate& theirs, std::int32_t* years,
                               std::int32_t* months, std::int32_t* days, std::int32_t* hours, std::int32_t* minutes,
                               std::int32_t* seconds);
    void invalidateTimeZoneCache() { _cachedTimeZoneDiff = kNoCachedOffset; }
    // A new date of the receiver's class, built from local components.
    zo::Ref<CALDate> sameClassWith(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second) const;

    _CALCDate _cdate{0, 0, 0, 0, 0, 0};
    zo::Ref<zo::ZoTimeZone> _timeZone;
    // The offset cache is filled by const queries; no offset is this far
    // (so a date is 96 bytes, a cache line and a half).
    static constexpr std::int64_t kNoCachedOffset = INT64_MIN;
    mutable std::int64_t _cachedTimeZoneDiff = kNoCachedOffset;
    zo::Ref<zo::ZoString> _calendarFormat;
};

}  // namespace calcore
