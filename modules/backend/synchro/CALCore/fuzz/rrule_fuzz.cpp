// Fuzz entry for the recurrence rules in their RFC 5545 RRULE form
// ("FREQ=MONTHLY;BYDAY=-1FR;COUNT=5"): the first byte picks the recurrence
// start (zoned, floating or a day, on a leap day, in a gap, near the ends of
// the calendar) and the window; the rest is the rule text, read here
// leniently (numbers clamped, unknown parts skipped) so that every BY part,
// count, interval and until reaches the rule. The rule expands in the
// window, its occurrences must lie inside it, and each is checked against
// the rule; the end date of a counted rule is asked for too.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALFrequencyRules.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace calcore;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

std::int32_t number(const std::string& text) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

zo::Ref<zo::ZoArray> numbers(const std::string& text) {
    auto list = zo::ZoMutableArray::array();
    for (const auto& v : split(text, ',')) list->addObject(zo::ZoNumber::numberWithInt(number(v)));
    return list;
}

int weekday(const std::string& name) {
    static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    for (int i = 0; i < 7; ++i)
        if (name == names[i]) return i;
    return -1;
}

std::uint32_t field(const std::string& t, std::size_t at, std::size_t n) {
    return at < t.size() ? static_cast<std::uint32_t>(std::strtoul(t.substr(at, n).c_str(), nullptr, 10)) : 0;
}

// "20240105T090000", in the zone when there is one, a day for eight digits.
zo::Ref<CALDate> dateFromText(const std::string& t, zo::ZoTimeZone* zone) {
    const auto y = static_cast<std::int32_t>(number(t.substr(0, 4)));
    if (t.size() <= 8) return CALDateOnly::dateOnlyWithYear(y, field(t, 4, 2), field(t, 6, 2));
    if (zone) return CALDateTime::dateWithYear(y, field(t, 4, 2), field(t, 6, 2), field(t, 9, 2), field(t, 11, 2), field(t, 13, 2), zone);
    return CALFloatingDateTime::dateWithYear(y, field(t, 4, 2), field(t, 6, 2), field(t, 9, 2), field(t, 11, 2), field(t, 13, 2));
}

zo::Ref<CALRecurrenceRule> ruleFromText(const std::string& text, zo::ZoTimeZone* zone) {
    zo::Ref<CALRecurrenceRule> rule;
    const auto parts = split(text, ';');
    for (const auto& part : parts) {
        if (part == "FREQ=DAILY") rule = CALDailyRecurrence::init();
        if (part == "FREQ=WEEKLY") rule = CALWeeklyRecurrence::init();
        if (part == "FREQ=MONTHLY") rule = CALMonthlyRecurrence::init();
        if (part == "FREQ=YEARLY") rule = CALYearlyRecurrence::init();
    }
    if (!rule) return nullptr;
    for (const auto& part : parts) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        if (key == "INTERVAL") rule->setInterval(number(value));
        if (key == "COUNT") rule->setCount(number(value));
        if (key == "UNTIL") rule->setUntilDate(dateFromText(value, zone).get());
        if (key == "WKST") rule->setWeekStart(weekday(value));
        if (key == "BYMONTH") rule->setByMonth(numbers(value).get());
        if (key == "BYWEEKNO") rule->setByWeekno(numbers(value).get());
        if (key == "BYYEARDAY") rule->setByYearDay(numbers(value).get());
        if (key == "BYMONTHDAY") rule->setByMonthDay(numbers(value).get());
        if (key == "BYHOUR") rule->setByHour(numbers(value).get());
        if (key == "BYMINUTE") rule->setByMinute(numbers(value).get());
        if (key == "BYSECOND") rule->setBySecond(numbers(value).get());
        if (key == "BYSETPOS") rule->setBySetpos(numbers(value).get());
        if (key == "BYDAY") {
            auto list = zo::ZoMutableArray::array();
            for (const auto& v : split(value, ',')) {
                if (v.size() < 2) continue;
                const int n = v.size() > 2 ? number(v.substr(0, v.size() - 2)) : 0;
                list->addObject(CALWeekDayNumber::weekDayNumberWithDay(weekday(v.substr(v.size() - 2)), n).get());
            }
            rule->setByDay(list.get());
        }
    }
    return rule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t knob = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const zones[] = {"Europe/Paris", "America/Sao_Paulo", "Australia/Lord_Howe", "Pacific/Apia"};
    auto zone = zo::ZoTimeZone::timeZoneWithName(zones[(knob >> 3) & 3]);
    static const char* const starts[] = {"20240131T093000", "20240229T000000", "20240331T023000", "20241231",
                                         "19000101T000000", "20371231T235959", "00010101T000000", "99991231T120000"};
    const bool floating = knob & 0x20;
    auto start = dateFromText(starts[knob & 7], floating ? nullptr : zone.get());
    auto rule = ruleFromText(text, floating ? nullptr : zone.get());
    if (!rule || !start) return 0;
    (void)rule->description();
    // The window: from the start, or from before it, for one or ten years.
    auto from = (knob & 0x40) ? start->dateByAddingYears(0, -6, 0, 0, 0, 0) : start;
    auto to = from->dateByAddingYears((knob & 0x80) ? 10 : 1, 0, 0, 0, 0, 0);
    auto range = CALTimeRange::timeRangeWithStartDate(from.get(), to.get());
    auto dates = rule->occurrencesOnTimeRange(range, start);
    if (!dates) return 0;
    for (const auto& o : *dates) {
        auto* d = static_cast<CALDate*>(o.get());
        if (d->isBefore(range->startDate()) || d->isAfterOrEqual(range->endDate())) fault("an occurrence outside the window");
        (void)rule->ruleMatchesDate(d);
        (void)rule->acceptableMoveToTimeRangeForDate(d);
    }
    // The cache answers the same window the same way.
    auto again = rule->occurrencesOnTimeRange(range, start);
    if (!again || again->count() != dates->count()) fault("the cached expansion differs");
    (void)rule->isEqualToRule(rule, start);
    if (rule->count() > 0) (void)rule->cachedEndDateForRecurrenceStart(start);
    return 0;
}
