#pragma once
// The three kinds of calendar date:
// - CALDateTime: an instant, components kept in GMT; the zone gives the
//   local time and arithmetic keeps the wall clock across offset changes;
// - CALFloatingDateTime: a wall-clock date and time that belongs to no zone;
// - CALDateOnly: a floating day, its time of day kept at 00:00:00.
// Dates of different kinds compare and subtract by reading the floating side
// as wall clock in the zoned side's zone.

#include "CALCore/CALDate.hpp"

namespace calcore {

// The floating kinds' class methods without a zone.
#define CAL_FLOATING_CLASS_METHODS(Self)                                                                           \
public:                                                                                                            \
    static zo::Ref<Self> initWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, \
                                      std::uint32_t minute, std::uint32_t second) {                                 \
        auto d = CALDate::allocKind<Self>();                                                                       \
        d->setYear(year, month, day, hour, minute, second);                                                        \
        return d;                                                                                                  \
    }                                                                                                              \
    static zo::Ref<Self> dateWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, \
                                      std::uint32_t minute, std::uint32_t second) {                                 \
        return initWithYear(year, month, day, hour, minute, second);                                               \
    }                                                                                                              \
    static zo::Ref<Self> timeOnlyWithHour(std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {        \
        return dateWithYear(0, 0, 0, hour, minute, second);                                                        \
    }

class CALDateTime : public CALDate {
    ZO_DECLARE_CLASS(CALDateTime)
    CAL_DATE_KIND(CALDateTime)
public:
    CALDateTime() = default;

    // Now, in the zone of the platform's current calendar date.
    static zo::Ref<CALDateTime> date();
    // Year, month and day 0 at that local time.
    static zo::Ref<CALDateTime> timeOnlyWithHour(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                                 zo::ZoTimeZone* timeZone);
    static zo::Ref<CALDateTime> initAsTimeOnlyWithHour(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                                       zo::ZoTimeZone* timeZone);

    // The components are local time in the zone.
    void setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, std::uint32_t minute,
                 std::uint32_t second, zo::ZoTimeZone* timeZone) override;
    bool meetComparisonCondition(unsigned condition, const CALDate* date) const override;
    std::int64_t offsetFromGMT() const override;
    std::int64_t offsetFromGMTForTimeZone(const zo::ZoTimeZone* timeZone) const override;
    zo::ZoComparisonResult compare(const CALDate* anotherDate) const override;
    void years(std::int32_t* years, std::int32_t* months, std::int32_t* days, std::int32_t* hours,
               std::int32_t* minutes, std::int32_t* seconds, const CALDate* date) const override;
    using CALDate::setTimeZone;
    void setTimeZone(zo::ZoTimeZone* timeZone) override;
    void setTimeZoneKeepingLocalDate(zo::ZoTimeZone* timeZone, bool keepLocalDate) override;
    void roundToDay() override;
    void addSecondsInGMT(std::int64_t seconds) override;
    void addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours, std::int32_t minutes,
                  std::int64_t seconds) override;
    void takeValueFrom(const CALDate* otherDate) override;
    bool isEqualAsDateOnly(const CALDate* otherDate) const override;
    double timeIntervalSinceNow() const override;
    zo::Ref<zo::ZoString> description() const override;

    void _initWithTimeIntervalSinceDate(double seconds, const CALDate* refDate) override;
    void _initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) override;
    void _initWithString(const zo::ZoString* text) override;

private:
    // The local-to-GMT conversion of the stored components.
    void localToGMT();
    void takeParsed(const zo::ZoCalendarDate* parsed);
};

class CALFloatingDateTime : public CALDate {
    ZO_DECLARE_CLASS(CALFloatingDateTime)
    CAL_DATE_KIND(CALFloatingDateTime)
    CAL_FLOATING_CLASS_METHODS(CALFloatingDateTime)
public:
    CALFloatingDateTime() = default;

    // The GMT wall clock of now.
    static zo::Ref<CALFloatingDateTime> date();

    // Stored as given: no check, no normalising; the zone is ignored.
    void setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, std::uint32_t minute,
                 std::uint32_t second, zo::ZoTimeZone* timeZone) override;
    void setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, std::uint32_t minute,
                 std::uint32_t second) {
        setYear(year, month, day, hour, minute, second, nullptr);
    }
    // The record another date compares as: a CALDateTime's local components,
    // any other date's stored ones.
    void fillComparisonCDate(_CALCDate* result, const CALDate* date) const;

    bool meetComparisonCondition(unsigned condition, const CALDate* date) const override;
    std::int64_t offsetFromGMT() const override { return 0; }
    std::int64_t offsetFromGMTForTimeZone(const zo::ZoTimeZone*) const override { return 0; }
    zo::ZoComparisonResult compare(const CALDate* anotherDate) const override;
    void years(std::int32_t* years, std::int32_t* months, std::int32_t* days, std::int32_t* hours,
               std::int32_t* minutes, std::int32_t* seconds, const CALDate* date) const override;
    using CALDate::setTimeZone;
    void setTimeZone(zo::ZoTimeZone*) override {}
    void setTimeZoneKeepingLocalDate(zo::ZoTimeZone*, bool) override {}
    void roundToDay() override;
    void addSecondsInGMT(std::int64_t seconds) override;
    void addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours, std::int32_t minutes,
                  std::int64_t seconds) override;
    void takeValueFrom(const CALDate* otherDate) override;
    bool isEqualAsDateOnly(const CALDate* otherDate) const override;
    double timeIntervalSinceNow() const override;
    zo::Ref<zo::ZoString> description() const override;

    void _initWithTimeIntervalSinceDate(double seconds, const CALDate* refDate) override;
    void _initWithStringCalendarFormat(const zo::ZoString* text, const zo::ZoString* format) override;
    void _initWithString(const zo::ZoString* text) override;

protected:
    void takeParsed(const zo::ZoCalendarDate* parsed);
};

class CALDateOnly : public CALFloatingDateTime {
    ZO_DECLARE_CLASS(CALDateOnly)
    CAL_DATE_KIND(CALDateOnly)
    CAL_FLOATING_CLASS_METHODS(CALDateOnly)
public:
    CALDateOnly() = default;

    // Today in the zone of the platform's current calendar date.
    static zo::Ref<CALDateOnly> date();
    static zo::Ref<CALDateOnly> dateOnlyWithYear(std::int32_t year, std::uint32_t month, std::uint32_t day);
    // The date's local day; none for none.
    static zo::Ref<CALDateOnly> dateOnlyFromDate(const CALDate* date);

    using CALFloatingDateTime::setYear;
    // Year, month and day as given, 00:00:00; the zone is ignored.
    void setYear(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour, std::uint32_t minute,
                 std::uint32_t second, zo::ZoTimeZone* timeZone) override;
    // Whole days are kept, a remaining part of a day is dropped.
    void addYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours, std::int32_t minutes,
                  std::int64_t seconds) override;
    void addSecondsInGMT(std::int64_t seconds) override;
    void takeValueFrom(const CALDate* otherDate) override;
    // A floating date-time when the interval is not a whole number of days.
    zo::Ref<CALDate> dateByAddingRawInterval(double interval) const override;
    zo::Ref<CALDate> dateByAddingYears(std::int32_t years, std::int32_t months, std::int32_t days, std::int32_t hours,
                                       std::int32_t minutes, std::int32_t seconds) const override;
    zo::Ref<zo::ZoString> description() const override;

private:
    void clearTime() { _cdate.second = _cdate.minute = _cdate.hour = 0; }
};

// A platform date that looks at a CALDate's stored components (not owned),
// so a zone can be asked for its offset without a new platform date.
class OurOwnMutableZoDate : public zo::ZoDate {
    ZO_DECLARE_CLASS(OurOwnMutableZoDate)
public:
    OurOwnMutableZoDate() = default;
    void setCalDate(const CALDate* date) { _calDate = date; }
    zo::ZoTimeInterval timeIntervalSinceReferenceDate() const override;

private:
    const CALDate* _calDate = nullptr;
};

// The conversions that the library adds to the platform's dates.
namespace cal {
// The instant (truncated to whole seconds) as a CALDateTime without zone.
zo::Ref<::calcore::CALDateTime> CALDateTime(const zo::ZoDate* date);
// The instant in the calendar date's zone.
zo::Ref<::calcore::CALDateTime> CALDateTime(const zo::ZoCalendarDate* date);
zo::Ref<::calcore::CALDate> CALDate(const zo::ZoCalendarDate* date);
// The GMT wall clock of the instant.
zo::Ref<::calcore::CALFloatingDateTime> CALFloatingDateTime(const zo::ZoDate* date);
// The GMT day of the instant; for a calendar date, the day in its zone.
zo::Ref<::calcore::CALDateOnly> CALDateOnly(const zo::ZoDate* date);
zo::Ref<::calcore::CALDateOnly> CALDateOnly(const zo::ZoCalendarDate* date);
}  // namespace cal

}  // namespace calcore
