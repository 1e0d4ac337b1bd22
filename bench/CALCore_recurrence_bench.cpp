// Recurrence expansion: occurrences per second for thirteen rule shapes, each
// beside libical's recurrence iterator and python3-dateutil's rrule on the
// same rule, start, zone and span in the same run (counters libical_per_s
// and dateutil_per_s; the ratios are our rate over theirs). All three run in
// Europe/Paris, or all three floating; every rate is taken on the wall
// clock, and each side parses its rule once, outside its timed loop. Every
// shape without a count runs over 1, 10 and 100 years: its rate per
// occurrence should not fall with the span.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALFrequencyRules.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;
using namespace calcore;

namespace {

// One rule in two forms: the text goes to libical and dateutil, the function builds the same rule
// from parts for our library. Both must be changed together, or the rates compare different work.
struct Shape {
    const char* rrule;
    Ref<CALRecurrenceRule> (*make)();
};

Ref<zo::ZoArray> numbers(std::initializer_list<int> values) {
    auto a = zo::ZoMutableArray::array();
    for (int v : values) a->addObject(zo::ZoNumber::numberWithInt(v).get());
    return a;
}
// Days count from Sunday as 0 to Saturday as 6, as the shapes below show: SU is 0 and FR is 5.
Ref<zo::ZoArray> weekdays(std::initializer_list<int> days) {
    auto a = zo::ZoMutableArray::array();
    for (int d : days) a->addObject(CALWeekDayNumber::weekDayNumberWithDay(d, 0).get());
    return a;
}

// Start Monday 2024-01-01 09:00, expanded over ten years.
const Shape kShapes[] = {
    {"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=52",
     [] {
         Ref<CALRecurrenceRule> r = CALWeeklyRecurrence::init();
         r->setByDay(weekdays({1, 3}).get());
         // Two dates a week make 52 last 26 weeks, to Wednesday 2024-06-26, well inside the ten
         // years.
         r->setCount(52);
         return r;
     }},
    {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
     [] {
         Ref<CALRecurrenceRule> r = CALMonthlyRecurrence::init();
         r->setByDay(weekdays({1, 2, 3, 4, 5}).get());
         // Keeps only the last weekday of each month: the 31st in January 2024, but Friday the
         // 29th in March, whose 31st is a Sunday.
         r->setBySetpos(numbers({-1}).get());
         return r;
     }},
    {"FREQ=YEARLY;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
     [] {
         Ref<CALRecurrenceRule> r = CALYearlyRecurrence::init();
         r->setByMonth(numbers({1}).get());
         // Naming all seven days inside January gives 31 dates a year.
         r->setByDay(weekdays({0, 1, 2, 3, 4, 5, 6}).get());
         return r;
     }},
    {"FREQ=DAILY;COUNT=1000",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         // Counting the start as the first, the thousandth day is 2026-09-26.
         r->setCount(1000);
         return r;
     }},
    {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO,TU,WE,TH,FR",
     [] {
         Ref<CALRecurrenceRule> r = CALYearlyRecurrence::init();
         // In 2024 week 1 begins on the start date itself, so week 20 runs from 13 May and the
         // rule gives the 13th to the 17th.
         r->setByWeekno(numbers({20}).get());
         r->setByDay(weekdays({1, 2, 3, 4, 5}).get());
         return r;
     }},
    // Every working hour: the hours of each day.
    {"FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16,17",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         // Nine dates a day; ten years from the start hold 3653 days and so 32877 dates.
         r->setByHour(numbers({9, 10, 11, 12, 13, 14, 15, 16, 17}).get());
         return r;
     }},
    {"FREQ=WEEKLY;BYDAY=MO,WE",
     [] {
         Ref<CALRecurrenceRule> r = CALWeeklyRecurrence::init();
         r->setByDay(weekdays({1, 3}).get());
         return r;
     }},
    // Daily rules that filter their days.
    {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         r->setByDay(weekdays({1, 2, 3, 4, 5}).get());
         return r;
     }},
    {"FREQ=DAILY;BYMONTH=1,7",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         r->setByMonth(numbers({1, 7}).get());
         return r;
     }},
    {"FREQ=DAILY;BYMONTHDAY=1,15,-1",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         // The -1 counts from the month's end, so this gives three dates a month whatever its
         // length.
         r->setByMonthDay(numbers({1, 15, -1}).get());
         return r;
     }},
    {"FREQ=DAILY;BYMONTH=6,7,8;BYDAY=SA,SU",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         r->setByMonth(numbers({6, 7, 8}).get());
         r->setByDay(weekdays({6, 0}).get());
         return r;
     }},
    {"FREQ=DAILY;BYMONTHDAY=13;BYDAY=FR",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         // Both filters must hold, which leaves very few dates, in 2024 only 13 September and 13
         // December. The time goes into rejected days.
         r->setByMonthDay(numbers({13}).get());
         r->setByDay(weekdays({5}).get());
         return r;
     }},
    {"FREQ=DAILY;BYMONTH=3,10;BYMONTHDAY=25,26,27,28,29,30,31;BYDAY=SU;BYHOUR=1,2,3",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         r->setByMonth(numbers({3, 10}).get());
         // A Sunday from the 25th to the 31st is the last Sunday of these 31-day months, when
         // Paris changes its clocks: 31 March and 27 October in 2024. The hours 1 to 3 surround
         // the change.
         r->setByMonthDay(numbers({25, 26, 27, 28, 29, 30, 31}).get());
         r->setByDay(weekdays({0}).get());
         r->setByHour(numbers({1, 2, 3}).get());
         return r;
     }},
};
constexpr int kShapeCount = static_cast<int>(std::size(kShapes));
// Run over 1, 10 and 100 years: the shapes without a count (a counted one
// gives the same dates over any span past its end).
constexpr int kSpanShapes[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const char* kStart = "20240101T090000";
const char* kZone = "Europe/Paris";
// The end is exclusive for both reference libraries: one year gives 20250101T000000, and a date at
// that instant is not counted.
std::string endOf(int years) { return std::to_string(2024 + years) + "0101T000000"; }

// Start, end and zone name are written out again in the script, so they must be kept equal to
// kStart, endOf and kZone. It expands the rule for at least half a second and prints dates per
// second.
const char* kPython = R"PY(
import sys, time, datetime, zoneinfo
from dateutil.rrule import rrulestr
text, zoned, years = sys.argv[1], sys.argv[2] == '1', int(sys.argv[3])
zone = zoneinfo.ZoneInfo('Europe/Paris') if zoned else None
start = datetime.datetime(2024, 1, 1, 9, 0, 0, tzinfo=zone)
end = datetime.datetime(2024 + years, 1, 1, tzinfo=zone)
rule = rrulestr(text, dtstart=start)
n = 0
t0 = time.perf_counter()
while time.perf_counter() - t0 < 0.5:
    for d in rule:
        if d >= end: break
        n += 1
print(n / (time.perf_counter() - t0))
)PY";

double dateutilRate(const char* rrule, bool zoned, int years) {
    // The benchmark library may call a benchmark several times while it settles the iteration
    // count; the cache keeps the slow Python run to one per rule, zone and span.
    static std::map<std::string, double> rates;
    const std::string key = std::string(rrule) + (zoned ? " zoned " : " floating ") + std::to_string(years);
    if (auto it = rates.find(key); it != rates.end()) return it->second;
    char path[] = "/tmp/recurrence_bench_XXXXXX";
    const int fd = mkstemp(path);
    double rate = 0;
    if (fd >= 0) {
        // The stream takes over the descriptor, so fclose closes both and flushes the script
        // before Python reads it.
        FILE* f = fdopen(fd, "w");
        std::fputs(kPython, f);
        std::fclose(f);
        // The quotes are needed because the rule's semicolons would otherwise end the shell
        // command.
        const std::string cmd = std::string("/usr/bin/python3 ") + path + " '" + rrule + "' " + (zoned ? "1 " : "0 ") +
                                std::to_string(years);
        if (FILE* p = popen(cmd.c_str(), "r")) {
            // If Python or a module is missing, no number is printed and the rate stays 0, which
            // stands for no measurement.
            if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
            pclose(p);
        }
        // Removed only after pclose has waited for the child to finish with it.
        std::remove(path);
    }
    return rates[key] = rate;
}

// libical, loaded at run time: the bench links only the calendar library.
struct Libical {
    // Must stay the first member: the pointers below are initialised in order of declaration and
    // look themselves up through it. If loading fails, they all become null.
    void* handle = ::dlopen("libical.so.3", RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F get(const char* name) const {
        // The types come from libical's header and only the address from the loaded library, so
        // each name string must match the function in its decltype.
        return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
    }
    decltype(&icalrecurrencetype_from_string) fromString = get<decltype(&icalrecurrencetype_from_string)>("icalrecurrencetype_from_string");
    decltype(&icaltime_from_string) timeFromString = get<decltype(&icaltime_from_string)>("icaltime_from_string");
    decltype(&icalrecur_iterator_new) iteratorNew = get<decltype(&icalrecur_iterator_new)>("icalrecur_iterator_new");
    decltype(&icalrecur_iterator_next) next = get<decltype(&icalrecur_iterator_next)>("icalrecur_iterator_next");
    decltype(&icalrecur_iterator_free) iteratorFree = get<decltype(&icalrecur_iterator_free)>("icalrecur_iterator_free");
    decltype(&icaltime_is_null_time) isNull = get<decltype(&icaltime_is_null_time)>("icaltime_is_null_time");
    decltype(&icaltime_compare) compare = get<decltype(&icaltime_compare)>("icaltime_compare");
    decltype(&icaltimezone_get_builtin_timezone) zoneNamed =
        get<decltype(&icaltimezone_get_builtin_timezone)>("icaltimezone_get_builtin_timezone");
    decltype(&icaltime_set_timezone) setZone = get<decltype(&icaltime_set_timezone)>("icaltime_set_timezone");
    // One missing symbol rules out the whole library, so libicalRate never calls through a null
    // pointer.
    bool ok() const {
        return fromString && timeFromString && iteratorNew && next && iteratorFree && isNull && compare && zoneNamed && setZone;
    }
};
const Libical& libical() {
    static const Libical lib;
    return lib;
}

double libicalRate(const char* rrule, bool zoned, int years) {
    static std::map<std::string, double> rates;
    const std::string key = std::string(rrule) + (zoned ? " zoned " : " floating ") + std::to_string(years);
    if (auto it = rates.find(key); it != rates.end()) return it->second;
    const Libical& lib = libical();
    // The 0 is cached too, and the caller then reports a ratio of 0.
    if (!lib.ok()) return rates[key] = 0;
    const auto recur = lib.fromString(rrule);
    auto start = lib.timeFromString(kStart);
    auto end = lib.timeFromString(endOf(years).c_str());
    if (zoned) {
        icaltimezone* zone = lib.zoneNamed(kZone);
        if (!zone) return rates[key] = 0;
        // Attaches the zone without shifting the clock, so 09:00 stays 09:00 in Paris.
        start = lib.setZone(&start, zone);
        end = lib.setZone(&end, zone);
    }
    double n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    // Time is checked only between full expansions, so at least one always completes; dividing by
    // the real elapsed time makes up for the overrun.
    while (elapsed < 0.5) {
        icalrecur_iterator* it = lib.iteratorNew(recur, start);
        // A rule with a count ends on the null time, the others on the first date at or past the
        // end.
        for (auto t = lib.next(it); !lib.isNull(t) && lib.compare(t, end) < 0; t = lib.next(it)) n += 1;
        lib.iteratorFree(it);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return rates[key] = n / elapsed;
}

// Arguments: the shape, zoned (1) or floating (0), the span in years.
void BM_Occurrences(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const bool zoned = state.range(1) != 0;
    const int years = static_cast<int>(state.range(2));
    state.SetLabel(std::string(shape.rrule) + (zoned ? " Europe/Paris " : " floating ") + std::to_string(years) + "y");
    auto paris = zo::ZoTimeZone::timeZoneWithName(kZone);
    Ref<CALDate> start, stop;
    if (zoned) {
        start = CALDateTime::dateWithYear(2024, 1, 1, 9, 0, 0, paris.get());
        stop = CALDateTime::dateWithYear(2024 + years, 1, 1, 0, 0, 0, paris.get());
    } else {
        start = CALFloatingDateTime::dateWithYear(2024, 1, 1, 9, 0, 0);
        stop = CALFloatingDateTime::dateWithYear(2024 + years, 1, 1, 0, 0, 0);
    }
    auto range = CALTimeRange::timeRangeWithStartDate(start.get(), stop.get());
    double occurrences = 0;
    // A separate clock gives the rate for the ratios. It includes building the rule, which happens
    // inside the loop.
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new rule each time, so nothing is kept between expansions (made
        // from its parts: no text is parsed here either).
        auto rule = shape.make();
        auto dates = rule->occurrencesOnTimeRange(range.get(), start.get());
        occurrences += static_cast<double>(dates->count());
        benchmark::DoNotOptimize(dates);
    }
    // Read before the reference rates are measured, so their half seconds do not count against
    // ours.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double ours = seconds > 0 ? occurrences / seconds : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(occurrences));
    const double ical = libicalRate(shape.rrule, zoned, years);
    const double py = dateutilRate(shape.rrule, zoned, years);
    state.counters["occurrences_per_s"] = ours;
    state.counters["libical_per_s"] = ical;
    state.counters["dateutil_per_s"] = py;
    // A reference that could not be measured gives 0 here instead of a division by zero.
    state.counters["ratio_libical"] = ical > 0 ? ours / ical : 0;
    state.counters["ratio_dateutil"] = py > 0 ? ours / py : 0;
}
void shapes(benchmark::internal::Benchmark* b) {
    for (int shape = 0; shape < kShapeCount; ++shape) {
        // Leaves the shapes with a count, indexes 0 and 3, to run over ten years only. A new shape
        // without a count must be added to kSpanShapes to get all three spans.
        if (std::find(std::begin(kSpanShapes), std::end(kSpanShapes), shape) != std::end(kSpanShapes)) continue;
        for (int zoned : {1, 0}) b->Args({shape, zoned, 10});
    }
    // Eleven shapes, two zone modes and three spans make 66 runs, beside the 4 from the loop
    // above.
    for (int shape : kSpanShapes)
        for (int zoned : {1, 0})
            for (int years : {1, 10, 100}) b->Args({shape, zoned, years});
}
// Real time makes the reported figures wall-clock ones, like the rates taken by hand.
BENCHMARK(BM_Occurrences)->Apply(shapes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
