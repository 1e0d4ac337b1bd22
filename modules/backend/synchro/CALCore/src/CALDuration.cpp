/*
 * Represents a signed span of time as one double of seconds, from which day, hour, minute, second
 * and week parts are worked out on demand. The factories that take parts meet in fromParts, while
 * the raw and week factories pass their seconds straight to the object. Reading goes the other
 * way: wholeSeconds turns the stored value into an integer, and the part getters and the day
 * rounding divide that. Equality, comparison, copying and coding use the stored double itself, so
 * a fraction of a second counts there but not in the parts.
 */
#include "CALCore/CALDuration.hpp"

#include "CALCore/CALCDate.hpp"

using zo::Ref;

namespace calcore {

ZO_DEFINE_CLASS(CALDuration, zo::ZoObject)
ZO_DEFINE_CLASS(CALWeekDuration, CALDuration)

namespace {
// The sum is taken in doubles, exact for any 16-bit parts, where a 32-bit
// sum would overflow past about 24,855 days.
Ref<CALDuration> fromParts(std::int64_t days, std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return zo::make<CALDuration>(static_cast<double>(days) * 86400.0 + static_cast<double>(hours) * 3600.0 +
                                 static_cast<double>(minutes) * 60.0 + static_cast<double>(seconds));
}
}  // namespace

Ref<CALDuration> CALDuration::initWithDaysHoursMinutesSeconds(std::int16_t days, std::int16_t hours,
                                                              std::int16_t minutes, std::int16_t seconds) {
    return fromParts(days, hours, minutes, seconds);
}
Ref<CALDuration> CALDuration::initWithDays(std::int16_t days) { return initWithDaysHoursMinutesSeconds(days, 0, 0, 0); }
Ref<CALDuration> CALDuration::initWithHours(std::int16_t hours) { return initWithDaysHoursMinutesSeconds(0, hours, 0, 0); }
Ref<CALDuration> CALDuration::initWithMinutes(std::int16_t minutes) {
    return initWithDaysHoursMinutesSeconds(0, 0, minutes, 0);
}
Ref<CALDuration> CALDuration::initWithSeconds(std::int16_t seconds) {
    return initWithDaysHoursMinutesSeconds(0, 0, 0, seconds);
}
Ref<CALDuration> CALDuration::initWithDaysHours(std::int16_t days, std::int16_t hours) {
    return initWithDaysHoursMinutesSeconds(days, hours, 0, 0);
}
Ref<CALDuration> CALDuration::initWithDaysHoursMinutes(std::int16_t days, std::int16_t hours, std::int16_t minutes) {
    return initWithDaysHoursMinutesSeconds(days, hours, minutes, 0);
}
Ref<CALDuration> CALDuration::initWithRawInterval(double rawInterval) { return zo::make<CALDuration>(rawInterval); }
// Rounds up to full days through roundedDayCount, so 90000 seconds (25 hours) become 2 days, or
// 172800 seconds. A null duration gives a zero one.
Ref<CALDuration> CALDuration::initWithDurationRoundedToDay(const CALDuration* other) {
    return fromParts(other ? other->roundedDayCount() : 0, 0, 0, 0);
}
// Keeps what is left after whole days: 90000 seconds give 3600. The remainder has the sign of the
// source, so -90000 gives -3600, and null gives zero.
Ref<CALDuration> CALDuration::initWithDurationWithoutDayPart(const CALDuration* other) {
    return zo::make<CALDuration>(other ? static_cast<double>(other->wholeSeconds() % 86400) : 0.0);
}

// The durationWith forms forward to the initWith form of the same arguments, so a change to the
// arithmetic belongs there.
Ref<CALDuration> CALDuration::durationWithDays(std::int16_t days) { return initWithDays(days); }
Ref<CALDuration> CALDuration::durationWithHours(std::int16_t hours) { return initWithHours(hours); }
Ref<CALDuration> CALDuration::durationWithMinutes(std::int16_t minutes) { return initWithMinutes(minutes); }
Ref<CALDuration> CALDuration::durationWithSeconds(std::int16_t seconds) { return initWithSeconds(seconds); }
Ref<CALDuration> CALDuration::durationWithDaysHours(std::int16_t days, std::int16_t hours) {
    return initWithDaysHours(days, hours);
}
Ref<CALDuration> CALDuration::durationWithDaysHoursMinutes(std::int16_t days, std::int16_t hours, std::int16_t minutes) {
    return initWithDaysHoursMinutes(days, hours, minutes);
}
Ref<CALDuration> CALDuration::durationWithDaysHoursMinutesSeconds(std::int16_t days, std::int16_t hours,
                                                                  std::int16_t minutes, std::int16_t seconds) {
    return initWithDaysHoursMinutesSeconds(days, hours, minutes, seconds);
}
Ref<CALDuration> CALDuration::durationWithRawInterval(double rawInterval) { return initWithRawInterval(rawInterval); }
Ref<CALDuration> CALDuration::durationWithDurationRoundedToDay(const CALDuration* other) {
    return initWithDurationRoundedToDay(other);
}
Ref<CALDuration> CALDuration::durationWithDurationWithoutDayPart(const CALDuration* other) {
    return initWithDurationWithoutDayPart(other);
}

std::int64_t CALDuration::wholeSeconds() const { return CALCTruncateSeconds(_duration); }

// Each part is the remainder of the next larger unit, divided by its own: 93784 seconds read as 1
// day, 2 hours, 3 minutes, 4 seconds. C++ division truncates toward zero, so the nonzero parts of
// a negative duration are all negative: -93784 reads as -1, -2, -3, -4.
std::int32_t CALDuration::daysPart() const { return static_cast<std::int32_t>(wholeSeconds() / 86400); }
std::int32_t CALDuration::hoursPart() const { return static_cast<std::int32_t>((wholeSeconds() % 86400) / 3600); }
std::int32_t CALDuration::minutesPart() const { return static_cast<std::int32_t>((wholeSeconds() % 3600) / 60); }
std::int32_t CALDuration::secondsPart() const { return static_cast<std::int32_t>(wholeSeconds() % 60); }

std::int64_t CALDuration::roundedDayCount() const {
    const std::int64_t seconds = wholeSeconds();
    const std::int64_t days = seconds / 86400;
    // A positive remainder adds a day; a negative one does not, because the division has already
    // moved toward zero. So 86401 seconds count as 2 days, 86400 as 1 and -90000 as -1.
    return seconds % 86400 > 0 ? days + 1 : days;
}

Ref<CALDuration> CALDuration::durationRoundedToDay() const { return fromParts(roundedDayCount(), 0, 0, 0); }

// Compares the doubles exactly: two durations with the same parts still differ if their fractions
// do. Null equals nothing.
bool CALDuration::isEqualTo(const CALDuration* other) const { return other && other->_duration == _duration; }

// Compares lengths without their sign, so -7200 is longer than 3600. Null counts as zero length.
bool CALDuration::isLongerThan(const CALDuration* other) const {
    const double mine = _duration < 0 ? -_duration : _duration;
    const double theirs = other ? (other->_duration < 0 ? -other->_duration : other->_duration) : 0.0;
    return mine > theirs;
}

Ref<zo::ZoObject> CALDuration::copy() const { return zo::make<CALDuration>(_duration); }

Ref<zo::ZoString> CALDuration::description() const {
    return zo::ZoString::stringWithFormat("CALDuration %d %d:%d:%d (%f)", static_cast<int>(daysPart()),
                                          static_cast<int>(hoursPart()), static_cast<int>(minutesPart()),
                                          static_cast<int>(secondsPart()), _duration);
}

void CALDuration::encodeWithCoder(zo::ZoCoder* coder) const { coder->encodeValueOfType("d", &_duration); }

// Fills this object in place, unlike the other initWith methods, which make a new one. The type
// code must stay the same as in encodeWithCoder.
Ref<zo::ZoObject> CALDuration::initWithCoder(zo::ZoCoder* coder) {
    coder->decodeValueOfType("d", &_duration);
    return self();
}

Ref<CALWeekDuration> CALWeekDuration::initWithWeeks(std::int16_t weeks) {
    // The product is taken in 64 bits, since 32767 weeks are 19,817,481,600 seconds, too many for
    // 32.
    return zo::make<CALWeekDuration>(static_cast<double>(std::int64_t{weeks} * 604800));
}
Ref<CALWeekDuration> CALWeekDuration::durationWithWeeks(std::int16_t weeks) { return initWithWeeks(weeks); }

std::int32_t CALWeekDuration::weeksPart() const { return static_cast<std::int32_t>(wholeSeconds() / 604800); }

// Overrides the base copy, which would return a plain CALDuration without weeksPart.
Ref<zo::ZoObject> CALWeekDuration::copy() const { return zo::make<CALWeekDuration>(_duration); }

}  // namespace calcore
