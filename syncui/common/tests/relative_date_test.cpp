// Relative dates: today, yesterday and tomorrow by those words, with the
// clock set through the test hook.
#include <gtest/gtest.h>

#include "syncui/HarloRelativeDateFormatter.hpp"

using namespace zo;
using namespace syncui;

namespace {

// Time stands still while this lives: the hook returns the same moment on each call. The
// destructor sets an empty hook and does not restore an earlier one, so clocks do not nest.
struct Clock {
    explicit Clock(double since1970) {
        HarloRelativeDateFormatter::setClockForTesting(
            [since1970] { return ZoDate::dateWithTimeIntervalSince1970(since1970); });
    }
    ~Clock() { HarloRelativeDateFormatter::setClockForTesting({}); }
};

// Locale and zone are fixed so that the expected texts do not depend on the machine's settings.
Ref<HarloRelativeDateFormatter> formatter(const char* zone, ZoDateFormatterStyle timeStyle) {
    auto f = make<HarloRelativeDateFormatter>();
    f->setLocaleIdentifier(ZoStr("en_US"));
    f->setTimeZone(ZoTimeZone::timeZoneWithName(zone));
    f->setDateStyle(ZoDateFormatterMediumStyle);
    f->setTimeStyle(timeStyle);
    return f;
}

std::string text(const ZoDateFormatter* f, double since1970) {
    Ref<ZoString> s = f->stringForObjectValue(ZoDate::dateWithTimeIntervalSince1970(since1970));
    return s ? s->utf8() : "(null)";
}

}  // namespace

struct RelativeCase {
    const char* name;
    double offset;  // from now (2021-06-15 12:00 UTC)
    const char* withoutTime;
    const char* withTime;  // the word; the time follows
};

class RelativeDates : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeDates, NameTheDay) {
    const double now = 1623758400.0;  // 2021-06-15 12:00:00 UTC
    Clock clock(now);
    const auto& c = GetParam();
    auto plain = formatter("UTC", ZoDateFormatterNoStyle);
    auto timed = formatter("UTC", ZoDateFormatterShortStyle);
    EXPECT_EQ(text(plain, now + c.offset), c.withoutTime);
    std::string t = text(timed, now + c.offset);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(t.rfind(c.withTime, 0), 0u) << t;
    auto timeOnly = ZoDateFormatter::formatter(ZoDateFormatterNoStyle, ZoDateFormatterShortStyle);
    timeOnly->setLocaleIdentifier(ZoStr("en_US"));
    timeOnly->setTimeZone(ZoTimeZone::timeZoneWithName("UTC"));
    // The rest must equal what a time-only formatter gives, so its exact spelling is not written
    // into the table.
    EXPECT_EQ(t, std::string(c.withTime) + text(timeOnly, now + c.offset));
}

// Noon leaves room on both sides: 11 hours back is 01:00 the same day, and 86400 + 3600 is 13:00
// on the 16th.
INSTANTIATE_TEST_SUITE_P(Cases, RelativeDates,
                         ::testing::Values(RelativeCase{"Today", 3600, "Today", "Today at "},
                                           RelativeCase{"TodayEarly", -11 * 3600.0, "Today", "Today at "},
                                           RelativeCase{"Yesterday", -86400, "Yesterday", "Yesterday at "},
                                           RelativeCase{"Tomorrow", 86400 + 3600, "Tomorrow", "Tomorrow at "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelativeDates, TwoDaysAheadAndOtherValuesAreTheBaseText) {
    const double now = 1623758400.0;
    Clock clock(now);
    for (auto style : {ZoDateFormatterNoStyle, ZoDateFormatterShortStyle}) {
        auto f = formatter("UTC", style);
        auto base = ZoDateFormatter::formatter(ZoDateFormatterMediumStyle, style);
        base->setLocaleIdentifier(ZoStr("en_US"));
        base->setTimeZone(ZoTimeZone::timeZoneWithName("UTC"));
        EXPECT_EQ(text(f, now + 2 * 86400), text(base, now + 2 * 86400));
        // Comparing with the base formatter alone would pass if both were wrong alike, so the date
        // itself is checked too.
        EXPECT_NE(text(f, now + 2 * 86400).find("Jun 17, 2021"), std::string::npos);
    }
    // A value that is not a date gives null, not a text.
    EXPECT_FALSE(formatter("UTC", ZoDateFormatterNoStyle)->stringForObjectValue(ZoStr("x")));
}

TEST(RelativeDates, TheDayAfterADaylightSavingChangeIsYesterdaysOwn) {
    // Berlin, 2021-03-29 00:30 (+02:00): the day before (03-28) had 23 hours,
    // so now - 86,400 s is 03-27 23:30. A date of 03-28 is yesterday; one of
    // 03-27 is not.
    const double now = 1616970600.0;  // 2021-03-29 00:30 +02:00
    Clock clock(now);
    auto f = formatter("Europe/Berlin", ZoDateFormatterNoStyle);
    EXPECT_EQ(text(f, 1616931000.0), "Yesterday");  // 2021-03-28 13:30 +02:00
    // Exactly 86,400 s before now, the moment a day of fixed length would wrongly call yesterday;
    // the date above is only 39,600 s back.
    EXPECT_EQ(text(f, 1616884200.0), "Mar 27, 2021");  // 2021-03-27 23:30 +01:00
    // And in autumn: 2021-10-31 has 25 hours, so from its 00:30 now + 86,400 s
    // is still 10-31 (23:30 +01:00). A date early on 11-01 is tomorrow.
    const double autumn = 1635633000.0;  // 2021-10-31 00:30 +02:00
    // Takes over from the first clock, which is still alive but no longer consulted.
    Clock later(autumn);
    // 89,940 s ahead, more than a fixed day, and still tomorrow by the calendar.
    EXPECT_EQ(text(f, autumn + 24 * 3600.0 + 3600.0 - 60), "Tomorrow");  // 11-01 00:29 +01:00
}
