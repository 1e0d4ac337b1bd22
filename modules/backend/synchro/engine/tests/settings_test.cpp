// The sync settings: the window of events on both sides for several codes,
// from fixed anchor dates in several zones, against python3-dateutil's
// relativedelta on the zone's wall clock; the anchor date; defaults stored
// when read.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base_teste/LogCapture.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "engine_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace engine;
using namespace engine_teste;

namespace {

// The spans of the two tables for the codes tried (-1: the flag is NO).
struct Span {
    // At most one of the two is non-zero for a given code.
    int weeks, months;
};
// With the flag off, or with code 0, the window starts at the anchor itself.
Span leftSpan(int code) {
    switch (code) {
        case -1: case 0: return {0, 0};
        case 3: case 100: return {0, 1};
        default: return {4, 0};  // 7: not a code
    }
}
// Not a mirror of the left table: code 3 is one month on the left but eight weeks here, and a flag
// that is off still gives eight weeks. These weeks come on top of the anchor's own week, which the
// test adds when it builds the shift.
Span rightSpan(int code) {
    switch (code) {
        case -1: case 3: return {8, 0};
        case 0: return {1, 0};
        case 100: return {0, 1};
        default: return {4, 0};
    }
}

// One question put to the oracle. Our result is kept as seconds since 1970, and as text for the
// failure message, because the answers are compared only after all cases have been written out.
struct Case {
    std::string zone;
    int y, m, d;
    bool left;
    int code;
    double ours = 0;
    std::string oursText;
};

// Moves the wall clock, not the instant, and attaches the zone again afterwards. relativedelta
// applies months before days and cuts the day to the month's length: 2024-03-31 plus one month and
// 7 days goes through 04-30 to 05-07. A wall time that the zone skipped is read with the offset
// from before the change, so a missing midnight comes out as 01:00. It prints one line per input
// line, in order.
const char* const kOracle = R"(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
from dateutil.relativedelta import relativedelta
for line in sys.stdin:
    zone, ts, months, days = line.split()
    z = ZoneInfo(zone)
    wall = datetime.fromtimestamp(float(ts), z).replace(tzinfo=None)
    moved = wall + relativedelta(months=int(months), days=int(days))
    print('%.0f' % moved.replace(tzinfo=z).timestamp())
)";

// Six zones, six days, two sides and five codes make 360 cases.
TEST(Settings, WindowsFromFixedAnchorsInSeveralZonesAgainstRelativedelta) {
    const char* zones[] = {"UTC", "Europe/Paris", "America/New_York", "America/Sao_Paulo", "Australia/Lord_Howe",
                           "Asia/Kathmandu"};
    // Sundays: month ends that the target months lack, a midnight that
    // Sao Paulo skipped (2018-11-04), days around changes of offset.
    struct Day {
        int y, m, d;
    };
    const Day days[] = {{2024, 3, 31}, {2023, 12, 31}, {2021, 5, 30}, {2018, 11, 4}, {2024, 10, 27}, {2024, 1, 28}};
    std::vector<Case> cases;
    std::ostringstream input;
    for (const char* zone : zones) {
        auto tz = ZoTimeZone::timeZoneWithName(std::string_view(zone));
        ASSERT_TRUE(tz) << zone;
        for (const auto& day : days) {
            // Built anew for each zone: the same calendar day is a different instant in each.
            auto anchor = ZoCalendarDate::dateWithYear(day.y, day.m, day.d, 0, 0, 0, tz);
            for (bool left : {true, false}) {
                for (int code : {-1, 0, 3, 7, 100}) {
                    auto settings = ZoMutableDictionary::dictionary();
                    settings->setObject(anchor, QLOSyncAnchorDateKey.get());
                    const ZoString* flag = left ? QLOSyncPriorToDateIsEnabledKey.get() : QLOSyncAfterDateIsEnabledKey.get();
                    const ZoString* value = left ? QLOSyncPriorToDateValueKey.get() : QLOSyncAfterDateValueKey.get();
                    // For -1 neither key is stored, so the window has to come from the flag's
                    // default.
                    if (code >= 0) {
                        qlo_setBool(settings, true, flag);
                        qlo_setInt(settings, code, value);
                    }
                    auto window = left ? qlo_leftExpansionWindow(settings) : qlo_rightExpansionWindow(settings);
                    Case c{zone, day.y, day.m, day.d, left, code, window->timeIntervalSince1970(), text(window)};
                    // The window is shown in the anchor's zone.
                    EXPECT_EQ(text(window->timeZone()->name()), zone);
                    cases.push_back(c);
                    Span s = left ? leftSpan(code) : rightSpan(code);
                    const int months = left ? -s.months : s.months;
                    // The right side gets one week more than its span, for the anchor's own week:
                    // code 0 gives 7 * (1 + 1) = 14 days, and the flag off gives 7 * (8 + 1) = 63.
                    const int shift = left ? -7 * s.weeks : 7 * (s.weeks + 1);
                    char ts[64];
                    std::snprintf(ts, sizeof ts, "%.0f", anchor->timeIntervalSince1970());
                    input << zone << ' ' << ts << ' ' << months << ' ' << shift << '\n';
                }
            }
        }
    }
    // A single Python run answers all cases, so answers are matched to cases by position alone.
    std::istringstream out(teste::rodarPython(kOracle, input.str()));
    size_t i = 0;
    std::string line;
    while (std::getline(out, line) && i < cases.size()) {
        const auto& c = cases[i++];
        EXPECT_EQ(std::stod(line), std::round(c.ours))
            << c.zone << ' ' << c.y << '-' << c.m << '-' << c.d << (c.left ? " left" : " right") << " code " << c.code
            << ": ours " << c.oursText;
    }
    // If Python fails or stops early there are fewer lines than cases; without this check the loop
    // would pass on whatever was printed.
    EXPECT_EQ(i, cases.size());
}

TEST(Settings, EmptySettingsGiveTheDefaultWindowAndShowWhatWasRead) {
    auto tz = ZoTimeZone::timeZoneWithName(std::string_view("Europe/Paris"));
    auto anchor = ZoCalendarDate::dateWithYear(2024, 3, 3, 0, 0, 0, tz);
    auto settings = ZoMutableDictionary::dictionary();
    settings->setObject(anchor, QLOSyncAnchorDateKey.get());
    EXPECT_TRUE(qlo_leftExpansionWindow(settings)->isEqual(anchor));
    auto right = qlo_rightExpansionWindow(settings);
    // 63 days from 3 March end on 5 May. Paris changes to summer time on 31 March in between, so
    // adding 63 times 86400 seconds would show 01:00 instead of midnight.
    EXPECT_EQ(text(right->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M"))), "2024-05-05 00:00");
    auto* before = cast<ZoNumber>(settings->objectForKey(QLOSyncPriorToDateIsEnabledKey.get()));
    auto* after = cast<ZoNumber>(settings->objectForKey(QLOSyncAfterDateIsEnabledKey.get()));
    ASSERT_TRUE(before && after);
    // The stored default must be of the boolean kind; a plain number 0 would also answer false to
    // boolValue.
    EXPECT_TRUE(before->isBoolean() && !before->boolValue());
    EXPECT_TRUE(after->isBoolean() && !after->boolValue());
    // Reading is what stores a default. With the flag off the value is not read, so its key stays
    // absent.
    EXPECT_EQ(settings->objectForKey(QLOSyncPriorToDateValueKey.get()), nullptr);
    EXPECT_EQ(settings->objectForKey(QLOSyncAfterDateValueKey.get()), nullptr);
    // The anchor is used as given, whatever its weekday.
    auto wednesday = ZoCalendarDate::dateWithYear(2024, 3, 6, 15, 0, 0, tz);
    settings->setObject(wednesday, QLOSyncAnchorDateKey.get());
    // A Wednesday at 15:00 is neither moved back to Sunday nor cut to midnight.
    EXPECT_TRUE(qlo_leftExpansionWindow(settings)->isEqual(wednesday));
}

TEST(Settings, AnInvalidCodeIsLoggedAndSpansFourWeeks) {
    base_teste::LogCapture log;
    auto tz = ZoTimeZone::timeZoneWithName(std::string_view("UTC"));
    auto settings = ZoMutableDictionary::dictionary();
    settings->setObject(ZoCalendarDate::dateWithYear(2024, 3, 3, 0, 0, 0, tz), QLOSyncAnchorDateKey.get());
    qlo_setBool(settings, true, QLOSyncAfterDateIsEnabledKey);
    qlo_setInt(settings, 7, QLOSyncAfterDateValueKey);
    // Code 7 falls back to four weeks, plus the anchor's own week: 35 days from 3 March is 7
    // April.
    EXPECT_EQ(text(qlo_rightExpansionWindow(settings)->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d"))), "2024-04-07");
    EXPECT_TRUE(log.contains("invalid val= 7"));
}

TEST(Settings, AnchorDateOfAMomentIsTheSundayBeforeAtMidnight) {
    struct Case {
        const char* zone;
        int y, m, d, h;
        const char* anchor;
    };
    // The Paris row needs wall clock arithmetic: that day has lost an hour, so going back 12 and a
    // half elapsed hours from 12:30 would land at 23:00 on the Saturday.
    const Case cases[] = {
        {"UTC", 2024, 3, 10, 10, "2024-03-10 00:00"},          // a Sunday at 10:00
        {"UTC", 2024, 3, 16, 23, "2024-03-10 00:00"},          // the Saturday after
        {"Europe/Paris", 2024, 3, 31, 12, "2024-03-31 00:00"},  // the day clocks go forward
        {"America/Sao_Paulo", 2018, 11, 6, 9, "2018-11-04 01:00"},  // its midnight was skipped
    };
    for (const auto& c : cases) {
        auto tz = ZoTimeZone::timeZoneWithName(std::string_view(c.zone));
        // The moment is always at half past, so the minutes have to be cleared as well as the
        // hour.
        auto anchor = qlo_anchorDateForDate(ZoCalendarDate::dateWithYear(c.y, c.m, c.d, c.h, 30, 0, tz));
        EXPECT_EQ(text(anchor->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M"))), c.anchor) << c.zone;
        EXPECT_EQ(anchor->dayOfWeek(), 0);
    }
    // Now, in the default zone.
    ZoTimeZone::setDefaultTimeZone(ZoTimeZone::timeZoneWithName(std::string_view("Asia/Tokyo")));
    auto now = qlo_currentAnchorDate();
    EXPECT_EQ(now->dayOfWeek(), 0);
    // Tokyo keeps one offset all year, so its Sunday midnight exists in any week this test runs.
    EXPECT_EQ(now->hourOfDay(), 0);
    EXPECT_EQ(text(now->timeZone()->name()), "Asia/Tokyo");
    const double age = -now->timeIntervalSinceNow();
    EXPECT_GE(age, 0);
    // Late on a Saturday the anchor is almost seven days old; the extra second covers the time
    // between the two readings of the clock.
    EXPECT_LT(age, 7 * 86400.0 + 1);
    // Without "AnchorDate" the window starts there, and nothing is stored for it.
    auto settings = ZoMutableDictionary::dictionary();
    EXPECT_TRUE(qlo_anchorDate(settings)->isEqual(now));
    // Unlike the flags, the anchor's default is not written back. A stored anchor is used as
    // given, so storing it would hold later reads to this week.
    EXPECT_EQ(settings->objectForKey(QLOSyncAnchorDateKey.get()), nullptr);
    // The default zone is shared by the whole process. The checks above are all EXPECTs, so this
    // line is reached even when one of them fails.
    ZoTimeZone::setDefaultTimeZone(nullptr);
}

TEST(Settings, TypedValuesStoreTheirDefaults) {
    base_teste::LogCapture log;
    auto settings = ZoMutableDictionary::dictionary();
    EXPECT_EQ(qlo_dataClassState(settings, tressel::HarloDataClass_Contacts), 0);
    // The key is built from the data class's short name and ".state"; the mode of first sync below
    // appends its suffix without a dot.
    auto* stored = cast<ZoNumber>(settings->objectForKey("contacts.state"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->intValue(), 0);
    EXPECT_TRUE(log.contains("no value for key: \"contacts.state\", will return 0"));
    EXPECT_EQ(qlo_modeOfFirstSyncForDataClass(settings, tressel::HarloDataClass_Calendars), 0);
    EXPECT_TRUE(settings->objectForKey("calendarsModeOfFirstSync"));
    qlo_setDataClass(settings, tressel::HarloDataClass_Calendars, 1);
    // Mind the order of arguments: the mode comes before the data class here, while
    // qlo_setDataClass takes the class first. The two setters use opposite classes from the reads
    // above, so no stored default can pass for a value set.
    qlo_setModeOfFirstSync(settings, 1, tressel::HarloDataClass_Contacts);
    EXPECT_EQ(qlo_dataClassState(settings, tressel::HarloDataClass_Calendars), 1);
    EXPECT_EQ(qlo_modeOfFirstSyncForDataClass(settings, tressel::HarloDataClass_Contacts), 1);

    EXPECT_TRUE(qlo_boolForKey(settings, ZoStr("SyncAlarm"), true));
    EXPECT_TRUE(cast<ZoNumber>(settings->objectForKey("SyncAlarm"))->isBoolean());
    EXPECT_EQ(text(qlo_valueForKey(settings, ZoStr("fatherCalendarKey"), ZoStr("cal-1"))), "cal-1");
    EXPECT_EQ(text(settings->objectForKey("fatherCalendarKey")), "cal-1");
    // A host's value of another kind is read as its kind allows and left alone.
    settings->setObject(ZoStr("YES"), "flag");
    // The fallback is NO, so a true answer can only come from the text itself.
    EXPECT_TRUE(qlo_boolForKey(settings, ZoStr("flag"), false));
    settings->setObject(ZoStr("12"), "count");
    EXPECT_EQ(qlo_intForKey(settings, ZoStr("count"), 3), 12);
    settings->setObject(ZoArray::array(), "odd");
    // An array has no integer value, so the caller's default is returned, but it must not
    // overwrite what the host stored.
    EXPECT_EQ(qlo_intForKey(settings, ZoStr("odd"), 3), 3);
    EXPECT_TRUE(cast<ZoArray>(settings->objectForKey("odd")));
}

TEST(Settings, AnotherDataClassIsABrokenInvariant) {
    // While this object lives, a broken invariant throws, which lets EXPECT_THROW observe it; it
    // has to be created before the call.
    base_teste::InvariantsThrow invariants;
    auto settings = ZoMutableDictionary::dictionary();
    EXPECT_THROW(qlo_dataClassState(settings, ZoStr("com.ostrel.bookmarks")), base_teste::BrokenInvariant);
}

}  // namespace
