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
