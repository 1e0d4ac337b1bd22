/*
 * Checks how durations held as a signed double count of seconds are built, split, rounded,
 * compared, inverted and copied. Most tests build objects through the static factories and compare
 * `rawInterval()` exactly, so the expected values are whole seconds or exact binary fractions. The
 * tests share no state, but inside a test the order counts, because `inverse()` and
 * `setRawInterval()` change the object in place.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "CALCore/CALDuration.hpp"

using zo::Ref;
using namespace calcore;

namespace {

// Returns a `std::string` holding its own copy of the characters, so the result does not depend on
// how long the description object lives.
std::string text(const zo::ZoObject* o) { return o->description()->UTF8String(); }

TEST(CALDurationTest, BuildsFromPartsAndDescribesItself) {
    auto d = CALDuration::durationWithDaysHoursMinutesSeconds(1, 2, 30, 0);
    EXPECT_EQ(d->rawInterval(), 95400.0);
    // Parts are printed without zero padding, hence `2:30:0`, and the raw interval follows with
    // six decimals.
    EXPECT_EQ(text(d), "CALDuration 1 2:30:0 (95400.000000)");
    EXPECT_EQ(d->classObject(), CALDuration::staticClass());
    // Parts add up with their own signs: 1 day and -1 hour give 86400 - 3600 = 82800.
    const std::pair<Ref<CALDuration>, double> cases[] = {
        {CALDuration::durationWithDays(2), 172800},
        {CALDuration::durationWithHours(-3), -10800},
        {CALDuration::durationWithMinutes(90), 5400},
        {CALDuration::durationWithSeconds(-7), -7},
        {CALDuration::durationWithDaysHours(1, -1), 82800},
        {CALDuration::durationWithDaysHoursMinutes(0, 1, 1), 3660},
        {CALDuration::initWithDaysHoursMinutesSeconds(0, 0, 0, 59), 59},
        {CALDuration::durationWithRawInterval(1.25), 1.25},
        // Past the 32-bit range of a sum in seconds the value stays exact.
        {CALDuration::durationWithDays(32767), 32767.0 * 86400},
        {CALDuration::durationWithDaysHoursMinutesSeconds(-32768, -32768, -32768, -32768),
         -32768.0 * (86400 + 3600 + 60 + 1)},
    };
    for (const auto& [duration, seconds] : cases) EXPECT_EQ(duration->rawInterval(), seconds) << text(duration);
}

// One row of expected results for a raw interval; `roundedDays` is in days and is multiplied by
// 86400 before the comparison.
struct PartsCase {
    double raw;
    int days, hours, minutes, seconds, roundedDays;
};

TEST(CALDurationTest, PartsTruncateTowardZeroAndRoundingGoesUpToWholeDays) {
    // Every part carries the sign of the interval: -90 splits into -1 minute and -30 seconds.
    // Rounding drops the fraction of a second first, then goes up toward positive infinity, so 0.5
    // gives 0 days, 1 gives 1 day, and -129600 (-1.5 days) gives -1.
    const PartsCase cases[] = {
        {-90, 0, 0, -1, -30, 0},
        {90000.7, 1, 1, 0, 0, 2},
        {86400, 1, 0, 0, 0, 1},
        {0, 0, 0, 0, 0, 0},
        {-129600, -1, -12, 0, 0, -1},
        {95400, 1, 2, 30, 0, 2},
        {-0.5, 0, 0, 0, 0, 0},
        {0.5, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        auto d = CALDuration::durationWithRawInterval(c.raw);
        EXPECT_EQ(d->daysPart(), c.days) << c.raw;
        EXPECT_EQ(d->hoursPart(), c.hours) << c.raw;
        EXPECT_EQ(d->minutesPart(), c.minutes) << c.raw;
        EXPECT_EQ(d->secondsPart(), c.seconds) << c.raw;
        EXPECT_EQ(d->durationRoundedToDay()->rawInterval(), c.roundedDays * 86400.0) << c.raw;
        EXPECT_EQ(CALDuration::durationWithDurationRoundedToDay(d)->rawInterval(), c.roundedDays * 86400.0) << c.raw;
    }
    // Out-of-range intervals saturate instead of trapping.
    for (double huge : {1e300, -1e300, std::nan("")}) {
        // Results are discarded because only returning normally matters here, NaN included.
        auto d = CALDuration::durationWithRawInterval(huge);
        (void)d->daysPart();
        (void)d->secondsPart();
        (void)d->durationRoundedToDay();
        (void)CALDuration::durationWithDurationWithoutDayPart(d);
    }
    // Rounding is not cut to 16 bits of days.
    auto longOne = CALDuration::durationWithRawInterval(40000.5 * 86400);
    EXPECT_EQ(longOne->durationRoundedToDay()->rawInterval(), 40001.0 * 86400);
}

TEST(CALDurationTest, WithoutDayPartKeepsTheSignAndDropsFractions) {
    // 90061.5 loses one day (86400) and the half second, leaving 3661.
    EXPECT_EQ(CALDuration::durationWithDurationWithoutDayPart(CALDuration::durationWithRawInterval(90061.5))->rawInterval(),
              3661.0);
    EXPECT_EQ(CALDuration::initWithDurationWithoutDayPart(CALDuration::durationWithRawInterval(-90000))->rawInterval(),
              -3600.0);
    // A null source counts as a zero duration in both initializers.
    EXPECT_EQ(CALDuration::initWithDurationWithoutDayPart(nullptr)->rawInterval(), 0.0);
    EXPECT_EQ(CALDuration::initWithDurationRoundedToDay(nullptr)->rawInterval(), 0.0);
}

TEST(CALDurationTest, ComparesAndInverts) {
    auto minus2h = CALDuration::durationWithRawInterval(-7200), plus1h = CALDuration::durationWithRawInterval(3600),
         minus1h = CALDuration::durationWithRawInterval(-3600);
    // Length is compared by magnitude, so -7200 is longer than 3600, while equal magnitudes are
    // not longer either way. Equality, in contrast, respects the sign.
    EXPECT_TRUE(minus2h->isLongerThan(plus1h));
    EXPECT_FALSE(plus1h->isLongerThan(minus1h));
    EXPECT_FALSE(minus1h->isLongerThan(plus1h));
    EXPECT_FALSE(plus1h->isEqualTo(minus1h));
    EXPECT_FALSE(plus1h->isEqualTo(nullptr));
    plus1h->inverse();
    EXPECT_EQ(plus1h->rawInterval(), -3600.0);
    EXPECT_TRUE(plus1h->isNegative());
    EXPECT_TRUE(plus1h->isEqualTo(minus1h));

    auto zero = CALDuration::durationWithSeconds(0);
    zero->inverse();
    // Inverting zero yields -0.0, which has its sign bit set yet must neither count as negative
    // nor differ from plain zero.
    EXPECT_TRUE(std::signbit(zero->rawInterval()));
    EXPECT_FALSE(zero->isNegative());
    EXPECT_TRUE(zero->isEqualTo(CALDuration::durationWithDays(0)));
}

TEST(CALDurationTest, WeekDurationsAndCopiesKeepTheirClass) {
    auto weeks = CALWeekDuration::durationWithWeeks(2);
    EXPECT_EQ(weeks->classObject(), CALWeekDuration::staticClass());
    EXPECT_EQ(weeks->rawInterval(), 1209600.0);
    EXPECT_EQ(weeks->weeksPart(), 2);
    // `daysPart()` is the total of whole days, not the remainder after weeks.
    EXPECT_EQ(weeks->daysPart(), 14);
    EXPECT_EQ(CALWeekDuration::initWithWeeks(-32768)->rawInterval(), -32768.0 * 604800);
    // The inherited class methods answer plain durations.
    EXPECT_EQ(CALWeekDuration::durationWithDays(7)->classObject(), CALDuration::staticClass());

    auto copy = zo::cast<CALWeekDuration>(weeks->copy());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), weeks.get());
    EXPECT_TRUE(copy->isEqualTo(weeks));
    // Changing the copy must leave the source at 1209600, which proves that the two share no
    // interval.
    copy->setRawInterval(5);
    EXPECT_EQ(weeks->rawInterval(), 1209600.0);
    auto plain = zo::cast<CALDuration>(CALDuration::durationWithSeconds(5)->copy());
    EXPECT_EQ(plain->classObject(), CALDuration::staticClass());

    // Asserted rather than expected, since the next line dereferences the lookup result.
    ASSERT_NE(zo::ZoClass::classNamed("CALWeekDuration"), nullptr);
    EXPECT_TRUE(zo::ZoClass::classNamed("CALWeekDuration")->isSubclassOfClass(CALDuration::staticClass()));
    // An instance created through the class object, without any factory, must start at zero.
    auto made = zo::ZoClass::classNamed("CALDuration")->createInstance();
    ASSERT_TRUE(zo::cast<CALDuration>(made));
    EXPECT_EQ(zo::cast<CALDuration>(made)->rawInterval(), 0.0);
}

}  // namespace
