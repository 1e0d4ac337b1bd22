// Dates in the medium date and short time style, in a given zone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zo/ZoDateText.hpp"

using namespace zo;

TEST(DateText, MediumDateShortTimeInAZone) {
    // Read by the formatter's first use in this process.
    setenv("LC_ALL", "en_US.UTF-8", 1);
    auto date = ZoDate::dateWithTimeIntervalSinceReferenceDate(3600 * 25 + 61);  // 2001-01-02 01:01:01 UTC
    auto utc = ZoTimeZone::timeZoneWithName(ZoStr("UTC").get());
    auto tokyo = ZoTimeZone::timeZoneWithName(ZoStr("Asia/Tokyo").get());
    ASSERT_TRUE(utc && tokyo);
    std::string u = ZoMediumDateShortTimeString(date.get(), utc.get());
    std::string t = ZoMediumDateShortTimeString(date.get(), tokyo.get());
    EXPECT_NE(u.find("Jan 2, 2001"), std::string::npos) << u;
    EXPECT_NE(u.find("1:01"), std::string::npos) << u;
    EXPECT_EQ(u.find(":01:01"), std::string::npos) << u;  // no seconds in the short time
    EXPECT_NE(t.find("10:01"), std::string::npos) << t;
    EXPECT_EQ(ZoMediumDateShortTimeString(nullptr), "");
}

TEST(DateFormatter, StylesZonesAndCalendarDays) {
    auto f = ZoDateFormatter::formatter(ZoDateFormatterShortStyle, ZoDateFormatterNoStyle);
    f->setLocaleIdentifier(ZoStr("en_US"));
    f->setTimeZone(ZoTimeZone::timeZoneWithName("UTC"));
    auto date = ZoDate::dateWithTimeIntervalSinceReferenceDate(3600 * 25 + 61);  // 2001-01-02 01:01:01 UTC
    EXPECT_TRUE(f->stringFromDate(date)->isEqualToString("1/2/01")) << f->stringFromDate(date)->utf8();
    f->setDateStyle(ZoDateFormatterNoStyle);
    f->setTimeStyle(ZoDateFormatterShortStyle);
    EXPECT_NE(f->stringFromDate(date)->utf8().find("1:01"), std::string::npos);
    f->setTimeStyle(ZoDateFormatterNoStyle);
    EXPECT_EQ(f->stringFromDate(date)->length(), 0u);
    EXPECT_FALSE(f->stringForObjectValue(ZoStr("not a date")));

    // 2021-03-28 has 23 hours in Berlin: from 00:30 that day, 00:30 of the
    // next calendar day is 23 h later, and one day back is where it began.
    auto berlin = ZoTimeZone::timeZoneWithName("Europe/Berlin");
    ASSERT_TRUE(berlin);
    f->setTimeZone(berlin);
    f->setDateStyle(ZoDateFormatterShortStyle);
    auto justAfter = ZoDate::dateWithTimeIntervalSince1970(1616887800.0);  // 2021-03-28 00:30 +01:00
    auto next = f->dateByAddingCalendarDays(justAfter, 1);
    EXPECT_DOUBLE_EQ(next->timeIntervalSinceDate(justAfter), 23 * 3600.0);
    auto back = f->dateByAddingCalendarDays(next, -1);
    EXPECT_DOUBLE_EQ(back->timeIntervalSinceDate(justAfter), 0.0);
}
