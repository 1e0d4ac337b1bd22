#pragma once
// A signed length of time in seconds, built from and split into days,
// hours, minutes and seconds; CALWeekDuration counts whole weeks.

#include <cstdint>

#include "zo/ZoCoder.hpp"
#include "zo/ZoObject.hpp"
#include "zo/ZoString.hpp"

namespace calcore {

class CALDuration : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(CALDuration)
public:
    CALDuration() = default;
    explicit CALDuration(double rawInterval) : _duration(rawInterval) {}

    // The class methods and the initialisers give the same value; both answer
    // a CALDuration, also when reached through CALWeekDuration.
    static zo::Ref<CALDuration> durationWithDays(std::int16_t days);
    static zo::Ref<CALDuration> durationWithHours(std::int16_t hours);
    static zo::Ref<CALDuration> durationWithMinutes(std::int16_t minutes);
    static zo::Ref<CALDuration> durationWithSeconds(std::int16_t seconds);
    static zo::Ref<CALDuration> durationWithDaysHours(std::int16_t days, std::int16_t hours);
    static zo::Ref<CALDuration> durationWithDays(std::int16_t days, std::int16_t hours) {
        return durationWithDaysHours(days, hours);
    }
    static zo::Ref<CALDuration> durationWithDays(std::int16_t days, std::int16_t hours, std::int16_t minutes) {
        return durationWithDaysHoursMinutes(days, hours, minutes);
    }
    static zo::Ref<CALDuration> durationWithDays(std::int16_t days, std::int16_t hours, std::int16_t minutes,
                                                 std::int16_t seconds) {
        return durationWithDaysHoursMinutesSeconds(days, hours, minutes, seconds);
    }
    static zo::Ref<CALDuration> durationWithDaysHoursMinutes(std::int16_t days, std::int16_t hours, std::int16_t minutes);
    static zo::Ref<CALDuration> durationWithDaysHoursMinutesSeconds(std::int16_t days, std::int16_t hours,
                                                                    std::int16_t minutes, std::int16_t seconds);
    static zo::Ref<CALDuration> durationWithRawInterval(double rawInterval);
    static zo::Ref<CALDuration> durationWithDurationRoundedToDay(const CALDuration* other);
    static zo::Ref<CALDuration> durationWithDurationWithoutDayPart(const CALDuration* other);

    static zo::Ref<CALDuration> initWithDays(std::int16_t days);
    static zo::Ref<CALDuration> initWithHours(std::int16_t hours);
    static zo::Ref<CALDuration> initWithMinutes(std::int16_t minutes);
    static zo::Ref<CALDuration> initWithSeconds(std::int16_t seconds);
    static zo::Ref<CALDuration> initWithDaysHours(std::int16_t days, std::int16_t hours);
    static zo::Ref<CALDuration> initWithDaysHoursMinutes(std::int16_t days, std::int16_t hours, std::int16_t minutes);
    static zo::Ref<CALDuration> initWithDaysHoursMinutesSeconds(std::int16_t days, std::int16_t hours,
                                                                std::int16_t minutes, std::int16_t seconds);
    static zo::Ref<CALDuration> initWithRawInterval(double rawInterval);
    static zo::Ref<CALDuration> initWithDurationRoundedToDay(const CALDuration* other);
    static zo::Ref<CALDuration> initWithDurationWithoutDayPart(const CALDuration* other);

    double rawInterval() const { return _duration; }
    void setRawInterval(double rawInterval) { _duration = rawInterval; }

    // Parts of the interval truncated toward zero to whole seconds; a
    // negative duration gives parts that are all negative or zero.
    std::int32_t daysPart() const;
    std::int32_t hoursPart() const;
    std::int32_t minutesPart() const;
    std::int32_t secondsPart() const;

    // Up to the next whole day when positive, toward zero when negative.
    zo::Ref<CALDuration> durationRoundedToDay() const;
    bool isEqualTo(const CALDuration* other) const;
    bool isLongerThan(const CALDuration* other) const;
    bool isNegative() const { return _duration < 0; }
    // Negates in place (0 becomes -0, which is not negative).
    void inverse() { _duration = -_duration; }

    // A new object of the receiver's class with the same interval.
    zo::Ref<zo::ZoObject> copy() const override;
    zo::Ref<zo::ZoString> description() const override;
    // One typed double, for keyed and non-keyed coders alike.
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

protected:
    // Whole seconds of the interval.
    std::int64_t wholeSeconds() const;
    // The rounded-up day count, not cut to 16 bits.
    std::int64_t roundedDayCount() const;

    double _duration = 0;
};

class CALWeekDuration : public CALDuration {
    ZO_DECLARE_CLASS(CALWeekDuration)
public:
    CALWeekDuration() = default;
    explicit CALWeekDuration(double rawInterval) : CALDuration(rawInterval) {}

    static zo::Ref<CALWeekDuration> durationWithWeeks(std::int16_t weeks);
    static zo::Ref<CALWeekDuration> initWithWeeks(std::int16_t weeks);

    std::int32_t weeksPart() const;
    zo::Ref<zo::ZoObject> copy() const override;
};

}  // namespace calcore
