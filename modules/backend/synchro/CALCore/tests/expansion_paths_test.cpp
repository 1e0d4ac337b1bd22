// The expansion's shortcuts (the kept dates of a counted rule, positions
// picked before days are made, hours made straight from their days, daily
// rules and the months, month days and weekdays they keep worked out on day
// numbers, weekdays found as day offsets, periods
// that come sorted, wall-clock times read in the zone without a platform
// date) give what the general path gives: the same dates, kinds, instants
// and order, the same error and the same end, over many generated rules,
// starts, zones and windows, also when one rule is asked for several
// windows in turn; and each window holds what one window over all of them
// holds there (a rule's dates never depend on the window asked).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"
#include "CALRuleSteps.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;
using namespace calcore;

namespace {

struct Config {
    int frequency = 0;  // daily, weekly, monthly, yearly
    int count = -1, interval = 1, weekStart = -1;
    std::vector<int> byMonth, byWeekno, byYearDay, byMonthDay, byHour, byMinute, bySecond, bySetpos;
    std::vector<std::pair<int, int>> byDay;
    bool hasByDay = false;
    Ref<CALDate> until;
};

Ref<zo::ZoArray> numbers(const std::vector<int>& values) {
    auto a = zo::ZoMutableArray::array();
    for (int v : values) a->addObject(zo::ZoNumber::numberWithInt(v).get());
    return a;
}

template <class Rule>
Ref<CALRecurrenceRule> made(const Config& c, bool shortcuts) {
    auto r = CALOpenRule<Rule>::init();
    r->setShortcuts(shortcuts);
    r->setCount(c.count);
    r->setInterval(c.interval);
    if (c.weekStart >= 0) r->setWeekStart(c.weekStart);
    if (c.until) r->setUntilDate(c.until.get());
    const std::pair<const std::vector<int>*, void (CALRecurrenceRule::*)(const zo::ZoArray*)> lists[] = {
        {&c.byMonth, &CALRecurrenceRule::setByMonth},       {&c.byWeekno, &CALRecurrenceRule::setByWeekno},
        {&c.byYearDay, &CALRecurrenceRule::setByYearDay},   {&c.byMonthDay, &CALRecurrenceRule::setByMonthDay},
        {&c.byHour, &CALRecurrenceRule::setByHour},         {&c.byMinute, &CALRecurrenceRule::setByMinute},
        {&c.bySecond, &CALRecurrenceRule::setBySecond},     {&c.bySetpos, &CALRecurrenceRule::setBySetpos},
    };
    for (const auto& [values, set] : lists)
        if (!values->empty()) (r.get()->*set)(numbers(*values).get());
    if (c.hasByDay) {
        auto a = zo::ZoMutableArray::array();
        for (auto [day, n] : c.byDay) a->addObject(CALWeekDayNumber::weekDayNumberWithDay(day, n).get());
        r->setByDay(a.get());
    }
    return r;
}

Ref<CALRecurrenceRule> rule(const Config& c, bool shortcuts) {
    switch (c.frequency) {
        case 0: return made<CALDailyRecurrence>(c, shortcuts);
        case 1: return made<CALWeeklyRecurrence>(c, shortcuts);
        case 2: return made<CALMonthlyRecurrence>(c, shortcuts);
        default: return made<CALYearlyRecurrence>(c, shortcuts);
    }
}

std::string described(const zo::ZoArray* dates) {
    std::string out;
    for (const auto& o : *dates) {
        auto* d = static_cast<CALDate*>(o.get());
        out += d->classObject()->name() + " " + d->isoStringRepresentation()->UTF8String() + " " +
               std::to_string(static_cast<long long>(d->timeIntervalSince1970())) + "\n";
    }
    return out;
}

// The shortcut and the general path give the same dates, errors and end
// over every window.
template <class Windows>
void expectSamePaths(const Config& c, CALDate* start, const Windows& windows, const std::string& what) {
    auto fast = rule(c, true), slow = rule(c, false);
    for (const auto& [from, to] : windows) {
        auto range = CALTimeRange::timeRangeWithStartDate(from.get(), to.get());
        const std::string got = described(fast->occurrencesOnTimeRange(range.get(), start).get());
        const std::string want = described(slow->occurrencesOnTimeRange(range.get(), start).get());
        const std::string where = what + ", from " + from->isoStringRepresentation()->UTF8String();
        ASSERT_EQ(got, want) << where;
        ASSERT_EQ(bool(fast->expansionError()), bool(slow->expansionError())) << where;
    }
    auto a = fast->cachedEndDateForRecurrenceStart(start);
    auto b = slow->cachedEndDateForRecurrenceStart(start);
    ASSERT_EQ(bool(a), bool(b)) << what;
    if (a) {
        EXPECT_TRUE(a->isEqual(b.get())) << what;
    }
}


std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) out.push_back(text.substr(from, at - from));
    std::sort(out.begin(), out.end());
    return out;
}

class Generator {
public:
    explicit Generator(unsigned seed) : _rnd(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rnd); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(_rnd) < p; }
    std::vector<int> some(std::initializer_list<int> pool, int lo, int hi) {
        std::vector<int> all(pool), out;
        std::shuffle(all.begin(), all.end(), _rnd);
        const int n = pick(lo, std::min<int>(hi, static_cast<int>(all.size())));
        out.assign(all.begin(), all.begin() + n);
        // Now and then a value twice: a rule may list one so.
        if (chance(0.1)) out.push_back(out.front());
        if (chance(0.8)) std::sort(out.begin(), out.end());
        return out;
    }
    Config config() {
        Config c;
        // One in five: a daily rule with hours or no part at all, every
        // interval from one to past a stretch, hours out of range too.
        if (chance(0.2)) {
            if (chance(0.3)) c.interval = chance(0.5) ? pick(2, 9) : pick(150, 900);
            if (chance(0.75)) c.byHour = some({0, 1, 2, 3, 4, 9, 12, 17, 22, 23, 24, -1}, 1, 9);
            if (chance(0.3)) c.count = pick(1, 400);
            return c;
        }
        // One in four of the rest: a daily rule that keeps some months,
        // month days or weekdays (every such weekday), now and then with
        // hours, positions, a far interval or days that never come.
        if (chance(0.25)) {
            if (chance(0.35)) c.interval = chance(0.6) ? pick(2, 10) : pick(40, 900);
            const int parts = pick(1, 7);
            if (parts & 1) c.byMonth = some({1, 2, 3, 4, 6, 7, 10, 11, 12, 13, 0}, 1, 4);
            if (parts & 2) c.byMonthDay = some({1, 2, 13, 15, 28, 29, 30, 31, -1, -2, -7, 0, 32}, 1, 4);
            if (parts & 4) {
                c.hasByDay = true;
                for (int d : some({0, 1, 2, 3, 4, 5, 6}, 1, 6)) c.byDay.emplace_back(d, 0);
                // Now and then a number, which a day has no period to count in.
                if (chance(0.1)) c.byDay.back().second = chance(0.5) ? pick(1, 3) : -1;
            }
            if (chance(0.35)) c.byHour = some({0, 1, 2, 3, 9, 12, 23, 24}, 1, 4);
            if (chance(0.08)) c.bySetpos = some({1, -1, 2}, 1, 2);
            if (chance(0.05)) c.byMinute = {0, 30};
            if (chance(0.4)) c.count = pick(1, 400);
            return c;
        }
        c.frequency = pick(0, 3);
        if (chance(0.4)) c.interval = pick(1, 3);
        if (chance(0.2)) c.weekStart = pick(0, 6);
        if (chance(0.5)) {
            c.hasByDay = true;
            for (int d : some({0, 1, 2, 3, 4, 5, 6}, 1, 7)) {
                int n = 0;
                // Numbers in daily and weekly rules too (every such weekday).
                if ((c.frequency >= 2 || chance(0.3)) && chance(0.3)) n = pick(-5, 5);
                c.byDay.emplace_back(d, n);
            }
        }
        if (chance(0.25)) c.byMonth = some({1, 2, 3, 6, 10, 12, 13, 0}, 1, 3);
        if (c.frequency == 3 && chance(0.2)) c.byWeekno = some({1, 2, 20, 52, 53, -1, 0}, 1, 2);
        if ((c.frequency == 3 || chance(0.4)) && chance(0.15)) c.byYearDay = some({1, 60, 100, 200, 365, 366, -1, -306, -366, 0, 367}, 1, 3);
        if (chance(0.2)) c.byMonthDay = some({1, 13, 29, 30, 31, -1, -7, 0}, 1, 3);
        if (chance(0.35)) c.byHour = some({0, 1, 2, 3, 9, 12, 17, 23, 24, -1}, 1, 5);
        if (chance(0.1)) c.byMinute = some({0, 15, 30, 59}, 1, 2);
        if (chance(0.05)) c.bySecond = some({0, 30}, 1, 2);
        if (chance(0.3)) c.bySetpos = some({1, 2, 3, -1, -2, 5, 40, -40}, 1, 3);
        if (chance(0.4)) c.count = pick(1, 150);
        // Now and then a yearly rule whose year days hold its numbered
        // weekdays: the first two weeks of the year or its last two (of
        // January or December when months are listed).
        if (c.frequency == 3 && c.hasByDay && chance(0.3)) {
            const bool fromEnd = chance(0.5);
            c.byYearDay.clear();
            for (int d = 1; d <= 14; ++d) c.byYearDay.push_back(fromEnd ? -d : d);
            if (!c.byMonth.empty()) c.byMonth = {fromEnd ? 12 : 1};
            c.byWeekno.clear();
            for (auto& e : c.byDay)
                if (e.second != 0 || &e == &c.byDay.front()) e.second = (fromEnd ? -1 : 1) * pick(1, 2);
        }
        return c;
    }

private:
    std::mt19937 _rnd;
};

TEST(ExpansionPaths, ShortcutsGiveWhatTheGeneralPathGives) {
    const char* zoneNames[] = {"Europe/Paris", "America/Sao_Paulo", "America/New_York", "Asia/Beirut"};
    std::vector<Ref<zo::ZoTimeZone>> zones;
    for (const char* name : zoneNames) {
        zones.push_back(zo::ZoTimeZone::timeZoneWithName(name));
        ASSERT_TRUE(zones.back()) << name;
    }
    // Unoptimised and sanitized builds take a prefix of the same table: the
    // whole of it there costs minutes.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const int cases = 1500;
#else
    const int cases = 200;
#endif
    Generator g(20260101);
    int withDates = 0, counted = 0, cutCompared = 0, yearlyNumbered = 0;
    for (int i = 0; i < cases; ++i) {
        Config c = g.config();
        // Zoned (four zones), floating, or a day.
        const int kind = g.pick(0, 5);
        // A day has no times of day (the general path warns at each).
        if (kind == 5) c.byHour.clear(), c.byMinute.clear(), c.bySecond.clear();
        zo::ZoTimeZone* zone = kind < 4 ? zones[static_cast<std::size_t>(kind)].get() : nullptr;
        const int year = g.pick(2016, 2040);
        const auto month = static_cast<std::uint32_t>(g.pick(1, 12));
        const auto day = static_cast<std::uint32_t>(g.pick(1, 28));
        const auto hour = static_cast<std::uint32_t>(g.chance(0.2) ? 0 : g.pick(0, 23));
        const auto minute = static_cast<std::uint32_t>(g.chance(0.5) ? 0 : 30);
        auto at = [&](int y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi) -> Ref<CALDate> {
            if (kind < 4) return CALDateTime::dateWithYear(y, mo, d, h, mi, 0, zone);
            if (kind == 4) return CALFloatingDateTime::dateWithYear(y, mo, d, h, mi, 0);
            return CALDateOnly::dateOnlyWithYear(y, mo, d);
        };
        Ref<CALDate> start = at(year, month, day, hour, minute);
        if (g.chance(0.15)) c.until = at(year + g.pick(0, 6), static_cast<std::uint32_t>(g.pick(1, 12)), 15, 12, 0);
        // Windows: from the start, one before it, one inside the series; two
        // of them in turn (the cache joins them).
        std::vector<std::pair<Ref<CALDate>, Ref<CALDate>>> windows;
        const int span = c.frequency == 3 ? g.pick(1, 30) : g.pick(0, 4);
        windows.emplace_back(start, at(year + span, month, day, g.chance(0.5) ? hour : 0, 0));
        windows.emplace_back(at(year - 1, 6, 1, 0, 0), at(year + span + 1, 1, 1, 0, 0));
        windows.emplace_back(at(year, month, day, 0, 0)->dateByAddingYears(0, g.pick(0, 20), 3, 0, 0, 0),
                             at(year + span + 2, 3, 1, 0, 0));
        // And one shorter than the stretches a long window is made in.
        windows.emplace_back(start, start->dateByAddingYears(0, 0, g.pick(1, 300), 0, 0, 0));
        const int first = g.pick(0, 3);
        auto fast = rule(c, true), slow = rule(c, false);
        // What a fresh rule gives over all the windows together, to cut each
        // window from: a rule's dates never depend on the window asked.
        Ref<CALDate> lo = windows[0].first, hi = windows[0].second;
        for (const auto& [a, b] : windows) {
            if (a->isBefore(lo.get())) lo = a;
            if (b->isAfter(hi.get())) hi = b;
        }
        auto whole = rule(c, true);
        auto all = whole->occurrencesOnTimeRange(CALTimeRange::timeRangeWithStartDate(lo.get(), hi.get()).get(), start.get());
        const bool wholeStopped = bool(whole->expansionError());
        // Every date but the start keeps the listed months, month days, year
        // days and weekdays, whatever the frequency.
        const auto listed = [](const std::vector<int>& values, int v, int length) {
            return std::any_of(values.begin(), values.end(), [&](int x) { return x == v || (x < 0 && length + x + 1 == v); });
        };
        bool gave = false;
        for (const auto& o : *all) {
            auto* d = static_cast<CALDate*>(o.get());
            if (d->isEqualToDate(start.get())) continue;
            const std::string what = std::string(whole->description()->UTF8String()) + " case " + std::to_string(i) + " gives " +
                                     d->isoStringRepresentation()->UTF8String();
            if (!c.byMonth.empty()) {
                ASSERT_TRUE(listed(c.byMonth, d->monthOfYear(), 0)) << what;
            }
            if (!c.byMonthDay.empty()) {
                ASSERT_TRUE(listed(c.byMonthDay, d->dayOfMonth(), d->dayCountInMonth())) << what;
            }
            if (!c.byYearDay.empty()) {
                ASSERT_TRUE(listed(c.byYearDay, d->dayOfYear(), CALCIsLeapYear(d->yearOfCommonEra()) ? 366 : 365)) << what;
            }
            if (c.hasByDay && !c.byDay.empty()) {
                ASSERT_TRUE(std::any_of(c.byDay.begin(), c.byDay.end(), [&](const auto& e) { return e.first == d->dayOfWeek(); }))
                    << what;
            }
            gave = true;
        }
        yearlyNumbered += gave && c.frequency == 3 && !c.byYearDay.empty() &&
                          std::any_of(c.byDay.begin(), c.byDay.end(), [](const auto& e) { return e.second != 0; });
        for (int w : {first, (first + 1) % 4}) {
            auto range = CALTimeRange::timeRangeWithStartDate(windows[static_cast<std::size_t>(w)].first.get(),
                                                             windows[static_cast<std::size_t>(w)].second.get());
            const std::string got = described(fast->occurrencesOnTimeRange(range.get(), start.get()).get());
            const std::string want = described(slow->occurrencesOnTimeRange(range.get(), start.get()).get());
            const std::string where = std::string(fast->description()->UTF8String()) + " case " + std::to_string(i) +
                                      " window " + std::to_string(w) + " from " + start->isoStringRepresentation()->UTF8String();
            ASSERT_EQ(got, want) << where;
            ASSERT_EQ(bool(fast->expansionError()), bool(slow->expansionError())) << where;
            if (!wholeStopped && !fast->expansionError()) {
                auto cut = zo::ZoMutableArray::array();
                for (const auto& o : *all)
                    if (range->includesDateExcludingEndDate(static_cast<CALDate*>(o.get()))) cut->addObject(o.get());
                ASSERT_EQ(sortedLines(got), sortedLines(described(cut.get()))) << where << " (cut from the whole)";
                ++cutCompared;
            }
            if (!want.empty()) ++withDates;
        }
        if (c.count > 0) {
            ++counted;
            auto a = fast->cachedEndDateForRecurrenceStart(start.get());
            auto b = slow->cachedEndDateForRecurrenceStart(start.get());
            ASSERT_EQ(bool(a), bool(b)) << i;
            if (a) {
                ASSERT_TRUE(a->isEqual(b.get())) << i;
            }
        }
    }
    // The table reaches the shortcuts, not only empty expansions.
    EXPECT_GT(withDates, cases);
    EXPECT_GT(counted, cases * 4 / 15);
    EXPECT_GT(cutCompared, cases);
    // Yearly rules with year days and numbered weekdays that give dates.
    EXPECT_GT(yearlyNumbered, cases / 100);
}

}  // namespace

namespace {

// A counted rule changed after its end was asked for: the dates kept by the
// end search are not used for the changed rule, which expands as the
// general path expands it.
TEST(ExpansionPaths, ARuleChangedAfterItsEndSearchIsExpandedAsChanged) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    ASSERT_TRUE(paris);
    auto start = CALDateTime::dateWithYear(2024, 1, 1, 9, 0, 0, paris.get());
    auto range = CALTimeRange::timeRangeWithStartDate(start.get(), CALDateTime::dateWithYear(2026, 1, 1, 0, 0, 0, paris.get()).get());
    auto days = [](std::initializer_list<int> list) {
        auto a = zo::ZoMutableArray::array();
        for (int d : list) a->addObject(CALWeekDayNumber::weekDayNumberWithDay(d, 0).get());
        return a;
    };
    std::string results[2];
    for (bool shortcuts : {true, false}) {
        auto rule = CALOpenRule<CALWeeklyRecurrence>::init();
        rule->setShortcuts(shortcuts);
        rule->setCount(20);
        rule->setByDay(days({1, 3}).get());
        ASSERT_TRUE(rule->cachedEndDateForRecurrenceStart(start.get()));
        rule->setByDay(days({2}).get());
        results[shortcuts] = described(rule->occurrencesOnTimeRange(range.get(), start.get()).get());
    }
    EXPECT_EQ(results[1], results[0]);
    // Tuesdays only, up to the end found for Mondays and Wednesdays.
    EXPECT_NE(results[1].find("20240102T090000"), std::string::npos);
    EXPECT_EQ(results[1].find("20240103T090000"), std::string::npos);
}

}  // namespace

namespace {

// Counts far past the step budget (the end search counts every date) come
// out the same on both paths, whole and without error, over the whole
// series, a year inside it and a window past its end, asked in turn.
TEST(ExpansionPaths, LargeCountsGiveWhatTheGeneralPathGives) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto saoPaulo = zo::ZoTimeZone::timeZoneWithName("America/Sao_Paulo");
    ASSERT_TRUE(paris && saoPaulo);
    // Unoptimised and sanitized builds take every third row, and a count
    // still past what the old fixed budget of the search reached.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const int count = 20000;
    const std::size_t every = 1;
#else
    const int count = 17000;
    const std::size_t every = 3;
#endif
    const auto days = [](std::initializer_list<int> list) {
        std::vector<std::pair<int, int>> out;
        for (int d : list) out.emplace_back(d, 0);
        return out;
    };
    struct Row {
        const char* what;
        Config config;
        zo::ZoTimeZone* zone;  // none: floating
    };
    std::vector<Row> rows;
    const auto add = [&](const char* what, int frequency, zo::ZoTimeZone* zone, auto&& shape) {
        Config c;
        c.frequency = frequency;
        c.count = count;
        shape(c);
        rows.push_back({what, c, zone});
    };
    add("days", 0, paris.get(), [](Config&) {});
    add("days, floating", 0, nullptr, [](Config&) {});
    add("hours", 0, saoPaulo.get(), [](Config& c) { c.byHour = {8, 12, 18}; });
    add("minutes", 0, paris.get(), [](Config& c) { c.byMinute = {0, 30}; });
    add("days of some months", 0, nullptr, [](Config& c) { c.byMonth = {1, 7}; });
    add("weekdays", 1, nullptr, [&](Config& c) { c.hasByDay = true, c.byDay = days({1, 3, 5}); });
    add("weekdays, zoned", 1, paris.get(), [&](Config& c) { c.hasByDay = true, c.byDay = days({1, 3, 5}); });
    add("first and last working days", 2, nullptr, [&](Config& c) {
        c.hasByDay = true, c.byDay = days({1, 2, 3, 4, 5});
        c.bySetpos = {1, -1};
    });
    add("working days", 2, paris.get(), [&](Config& c) { c.hasByDay = true, c.byDay = days({1, 2, 3, 4, 5}); });
    add("days of January", 3, nullptr, [&](Config& c) {
        c.hasByDay = true, c.byDay = days({0, 1, 2, 3, 4, 5, 6});
        c.byMonth = {1};
    });
    for (std::size_t i = 0; i < rows.size(); i += every) {
        const Row& row = rows[i];
        auto at = [&](int y, std::uint32_t m, std::uint32_t d) -> Ref<CALDate> {
            if (row.zone) return CALDateTime::dateWithYear(y, m, d, 9, 0, 0, row.zone);
            return CALFloatingDateTime::dateWithYear(y, m, d, 9, 0, 0);
        };
        Ref<CALDate> start = at(2024, 1, 1);
        const std::pair<Ref<CALDate>, Ref<CALDate>> windows[] = {
            {at(2030, 3, 1), at(2031, 3, 1)}, {start, at(9000, 1, 1)}, {at(8000, 1, 1), at(8001, 1, 1)}};
        auto fast = rule(row.config, true), slow = rule(row.config, false);
        for (const auto& [from, to] : windows) {
            auto range = CALTimeRange::timeRangeWithStartDate(from.get(), to.get());
            const std::string got = described(fast->occurrencesOnTimeRange(range.get(), start.get()).get());
            const std::string want = described(slow->occurrencesOnTimeRange(range.get(), start.get()).get());
            ASSERT_EQ(got, want) << row.what << " from " << from->isoStringRepresentation()->UTF8String();
            EXPECT_EQ(fast->expansionError(), nullptr) << row.what;
            EXPECT_EQ(slow->expansionError(), nullptr) << row.what;
        }
        auto whole = fast->occurrencesOnTimeRange(CALTimeRange::timeRangeWithStartDate(start.get(), at(9000, 1, 1).get()).get(),
                                                  start.get());
        ASSERT_EQ(whole->count(), static_cast<zo::ZoUInteger>(count)) << row.what;
        auto a = fast->cachedEndDateForRecurrenceStart(start.get());
        auto b = slow->cachedEndDateForRecurrenceStart(start.get());
        ASSERT_TRUE(a && b) << row.what;
        EXPECT_TRUE(a->isEqual(b.get())) << row.what;
        EXPECT_TRUE(a->isEqual(whole->objectAtIndex(whole->count() - 1))) << row.what;
    }
}

}  // namespace

namespace {

// Unoptimised and sanitized builds take shorter long windows: the general
// path over decades of days and centuries of weeks costs minutes there.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr int longYears = 30, farYears = 500;
#else
constexpr int longYears = 12, farYears = 60;
#endif

// Daily rules that keep months, month days or weekdays, the shortcut's
// shapes and its edges (BYSETPOS and year days it leaves to the general
// path, numbered weekdays, days that never come, rare ones, far intervals,
// counts and until dates): the same dates, error and end on both paths,
// zoned across the clock changes of Paris and São Paulo, floating and as
// days, over a year, a decade, decades (centuries for rare days)
// and a window before the start, asked in turn.
TEST(ExpansionPaths, DailyDayFiltersGiveWhatTheGeneralPathGives) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto saoPaulo = zo::ZoTimeZone::timeZoneWithName("America/Sao_Paulo");
    ASSERT_TRUE(paris && saoPaulo);
    struct Row {
        const char* what;
        std::vector<int> byMonth, byMonthDay, byHour, bySetpos;
        std::vector<std::pair<int, int>> byDay;
        int interval = 1, count = -1;
        bool until = false;
        // Rare or no days: the long window runs centuries (the budget runs
        // out in those that find none), else decades.
        bool far = false;
        std::vector<int> byYearDay = {};
    };
    const std::vector<std::pair<int, int>> working = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
    const Row rows[] = {
        {"working days", {}, {}, {}, {}, working},
        {"working days, counted", {}, {}, {}, {}, working, 1, 5000},
        {"two months", {1, 7}, {}, {}, {}, {}},
        {"month days", {}, {1, 15, -1}, {}, {}, {}},
        {"summer weekends", {6, 7, 8}, {}, {}, {}, {{6, 0}, {0, 0}}},
        {"Friday the 13th, counted", {}, {13}, {}, {}, {{5, 0}}, 1, 50},
        {"Friday the 13th, until", {}, {13}, {}, {}, {{5, 0}}, 1, -1, true},
        {"Sundays of the changes at night", {2, 3, 10, 11}, {}, {0, 1, 2, 3}, {}, {{0, 0}}},
        {"last Sundays at night", {3, 10}, {25, 26, 27, 28, 29, 30, 31}, {1, 2, 3}, {}, {{0, 0}}},
        {"month days and weekdays every third day", {}, {1, 2, 3, 28, -1}, {}, {}, {{1, 0}, {6, 0}}, 3},
        {"far interval", {6}, {}, {}, {}, {}, 900, -1, false, true},
        {"weekends at month ends every forty days", {}, {1, -1}, {}, {}, {{6, 0}, {0, 0}}, 40},
        {"leap days", {2}, {29}, {}, {}, {}, 1, -1, false, true},
        {"leap days on a Monday", {2}, {29}, {}, {}, {{1, 0}}, 1, -1, false, true},
        {"leap days every third day", {2}, {29}, {}, {}, {}, 3, -1, false, true},
        {"30 February (never)", {2}, {30, 31}, {}, {}, {}, 1, -1, false, true},
        {"31st of short months (never)", {4, 6, 9, 11}, {31}, {}, {}, {}, 1, -1, false, true},
        {"Tuesdays every week from a Monday (never)", {}, {}, {}, {}, {{2, 0}}, 7, -1, false, true},
        {"month days that are none (never)", {}, {0, 32}, {}, {}, {}, 1, -1, false, true},
        {"months that are none", {0, 13}, {}, {}, {}, {}, 1, -1, false, true},
        {"a weekday listed twice", {3}, {}, {9, 9}, {}, {{1, 0}, {1, 0}, {5, 0}}},
        {"positions (general path)", {1, 7}, {}, {}, {1}, {}},
        {"a numbered weekday (every such weekday)", {1}, {}, {}, {}, {{1, 1}}},
        {"numbered weekdays without months", {}, {}, {9}, {}, {{1, 1}, {5, -1}, {3, 0}}, 3},
        {"year days (general path)", {}, {}, {}, {}, {}, 1, -1, false, true, {1, 100, -1, 366}},
        {"year days, months and weekdays (general path)", {2, 3}, {}, {}, {}, {{4, 0}, {1, 2}}, 1, 40, false, true,
         {59, 60, 61, -306, -307}},
        {"counted hours", {3, 10}, {}, {0, 2, 3, 23}, {}, working, 1, 300},
    };
    struct Start {
        const char* what;
        zo::ZoTimeZone* zone;
        bool day;
        int year;
    };
    const Start starts[] = {{"Paris", paris.get(), false, 2024},
                            {"São Paulo", saoPaulo.get(), false, 2016},
                            {"floating", nullptr, false, 2024},
                            {"day", nullptr, true, 2024}};
    for (const Row& row : rows) {
        for (const Start& st : starts) {
            // A day has no times of day (the general path warns at each).
            if (st.day && !row.byHour.empty()) continue;
            auto at = [&](int y, std::uint32_t m, std::uint32_t d, std::uint32_t h) -> Ref<CALDate> {
                if (st.day) return CALDateOnly::dateOnlyWithYear(y, m, d);
                if (st.zone) return CALDateTime::dateWithYear(y, m, d, h, 0, 0, st.zone);
                return CALFloatingDateTime::dateWithYear(y, m, d, h, 0, 0);
            };
            Config c;
            c.byMonth = row.byMonth, c.byMonthDay = row.byMonthDay, c.byHour = row.byHour, c.bySetpos = row.bySetpos;
            c.byDay = row.byDay, c.hasByDay = !row.byDay.empty();
            c.interval = row.interval, c.count = row.count, c.byYearDay = row.byYearDay;
            if (row.until) c.until = at(st.year + 30, 6, 1, 12);
            // The first of January, a Monday in 2024 and a Friday in 2016.
            Ref<CALDate> start = at(st.year, 1, 1, 2);
            const std::pair<Ref<CALDate>, Ref<CALDate>> windows[] = {{start, at(st.year + 1, 1, 1, 0)},
                                                                     {at(st.year + 3, 3, 1, 0), at(st.year + 13, 3, 1, 0)},
                                                                     {start, at(st.year + (row.far ? farYears : longYears), 1, 1, 0)},
                                                                     {at(st.year - 2, 1, 1, 0), at(st.year, 6, 1, 0)}};
            expectSamePaths(c, start.get(), windows, std::string(row.what) + ", " + st.what);
        }
    }
}

}  // namespace

namespace {

// Weekly rules whose only part is BYDAY (or none), worked out on day
// numbers: the same dates, kinds, error and end on both paths, for listed
// weekdays in any order, twice, past Saturday or none, every interval from
// one week to far apart, other week starts, counts and until dates, zoned
// across clock changes, floating and as days (the all-day series of a
// calendar), starting on the week's first day or inside it, over a year, a
// decade, centuries, a window before the start and one inside a week.
TEST(ExpansionPaths, WeeklyWeekdaysGiveWhatTheGeneralPathGives) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto saoPaulo = zo::ZoTimeZone::timeZoneWithName("America/Sao_Paulo");
    ASSERT_TRUE(paris && saoPaulo);
    struct Row {
        const char* what;
        bool hasByDay;
        std::vector<std::pair<int, int>> byDay;
        int interval = 1, count = -1, weekStart = -1;
        bool until = false;
        // Sparse weeks: the long window runs centuries, else decades.
        bool far = false;
    };
    const Row rows[] = {
        {"the start's weekday", false, {}},
        {"Tuesdays", true, {{2, 0}}},
        {"working days", true, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}},
        {"weekends every other week", true, {{6, 0}, {0, 0}}, 2},
        {"out of order and twice", true, {{5, 0}, {1, 0}, {5, 0}, {3, 0}}},
        {"Sundays every third week from Sundays", true, {{0, 0}}, 3, -1, 0},
        {"Mondays and Saturdays, weeks from Saturdays", true, {{1, 0}, {6, 0}}, 1, -1, 6},
        {"every 52 weeks", true, {{4, 0}}, 52, -1, -1, false, true},
        {"far interval", true, {{1, 0}, {2, 0}}, 5000, -1, -1, false, true},
        {"numbered weekdays (every such weekday)", true, {{2, 1}, {4, -1}}},
        {"weekdays past the week's", true, {{9, 0}, {-1, 0}}},
        {"counted", true, {{2, 0}, {4, 0}}, 1, 500},
        {"counted, the start's weekday, every other week", false, {}, 2, 40},
        {"until", true, {{2, 0}}, 1, -1, -1, true},
        {"until, every fourth week from Wednesdays", true, {{3, 0}, {0, 0}}, 4, -1, 3, true},
        {"an empty list (general path, never)", true, {}, 1, -1, -1, false, true},
    };
    struct Start {
        const char* what;
        zo::ZoTimeZone* zone;
        bool day;
        int year;
        std::uint32_t month, dayOfMonth, hour, minute;
    };
    // Mondays, a Thursday late at night, a Friday (2016) and a Sunday.
    const Start starts[] = {{"Paris", paris.get(), false, 2024, 1, 1, 2, 30},
                            {"São Paulo", saoPaulo.get(), false, 2016, 1, 1, 0, 0},
                            {"floating", nullptr, false, 2024, 1, 4, 23, 30},
                            {"day", nullptr, true, 2024, 1, 1, 0, 0},
                            {"day, a Sunday", nullptr, true, 2023, 12, 31, 0, 0}};
    for (const Row& row : rows) {
        for (const Start& st : starts) {
            auto at = [&](int y, std::uint32_t m, std::uint32_t d, std::uint32_t h, std::uint32_t mi = 0) -> Ref<CALDate> {
                if (st.day) return CALDateOnly::dateOnlyWithYear(y, m, d);
                if (st.zone) return CALDateTime::dateWithYear(y, m, d, h, mi, 0, st.zone);
                return CALFloatingDateTime::dateWithYear(y, m, d, h, mi, 0);
            };
            Config c;
            c.frequency = 1;
            c.hasByDay = row.hasByDay, c.byDay = row.byDay;
            c.interval = row.interval, c.count = row.count, c.weekStart = row.weekStart;
            if (row.until) c.until = at(st.year + 30, 6, 1, 12);
            Ref<CALDate> start = at(st.year, st.month, st.dayOfMonth, st.hour, st.minute);
            const std::pair<Ref<CALDate>, Ref<CALDate>> windows[] = {
                {start, at(st.year + 1, 1, 1, 0)},
                {at(st.year + 3, 3, 1, 0), at(st.year + 13, 3, 1, 0)},
                {start, at(st.year + (row.far ? farYears : longYears), 1, 1, 0)},
                {at(st.year - 2, 1, 1, 0), at(st.year, 6, 1, 0)},
                {at(st.year + 1, 5, 15, 13, 45), at(st.year + 1, 5, 19, 9)}};
            expectSamePaths(c, start.get(), windows, std::string(row.what) + ", " + st.what);
        }
    }
}

}  // namespace
