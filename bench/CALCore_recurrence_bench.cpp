// Recurrence expansion: occurrences per second for four rule shapes, each
// beside libical's recurrence iterator and python3-dateutil's rrule on the
// same rule and span in the same run (counters libical_per_s and
// dateutil_per_s; the ratios are our rate over theirs).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libical/ical.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "CALCore/CALDateKinds.hpp"
#include "CALCore/CALFrequencyRules.hpp"
#include "zo/ZoNumber.hpp"

using zo::Ref;
using namespace calcore;

namespace {

struct Shape {
    const char* rrule;
    Ref<CALRecurrenceRule> (*make)();
};

Ref<zo::ZoArray> numbers(std::initializer_list<int> values) {
    auto a = zo::ZoMutableArray::array();
    for (int v : values) a->addObject(zo::ZoNumber::numberWithInt(v).get());
    return a;
}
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
         r->setCount(52);
         return r;
     }},
    {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
     [] {
         Ref<CALRecurrenceRule> r = CALMonthlyRecurrence::init();
         r->setByDay(weekdays({1, 2, 3, 4, 5}).get());
         r->setBySetpos(numbers({-1}).get());
         return r;
     }},
    {"FREQ=YEARLY;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
     [] {
         Ref<CALRecurrenceRule> r = CALYearlyRecurrence::init();
         r->setByMonth(numbers({1}).get());
         r->setByDay(weekdays({0, 1, 2, 3, 4, 5, 6}).get());
         return r;
     }},
    {"FREQ=DAILY;COUNT=1000",
     [] {
         Ref<CALRecurrenceRule> r = CALDailyRecurrence::init();
         r->setCount(1000);
         return r;
     }},
};
const char* kStart = "20240101T090000";
const char* kEnd = "20340101T000000";

const char* kPython = R"PY(
import sys, time, datetime
from dateutil.rrule import rrulestr
rule = sys.argv[1]
start = datetime.datetime(2024, 1, 1, 9, 0, 0)
end = datetime.datetime(2034, 1, 1)
n = 0
t0 = time.perf_counter()
while time.perf_counter() - t0 < 0.5:
    for d in rrulestr(rule, dtstart=start):
        if d >= end: break
        n += 1
print(n / (time.perf_counter() - t0))
)PY";

double dateutilRate(const char* rrule) {
    static std::map<std::string, double> rates;
    if (auto it = rates.find(rrule); it != rates.end()) return it->second;
    char path[] = "/tmp/recurrence_bench_XXXXXX";
    const int fd = mkstemp(path);
    double rate = 0;
    if (fd >= 0) {
        FILE* f = fdopen(fd, "w");
        std::fputs(kPython, f);
        std::fclose(f);
        const std::string cmd = std::string("/usr/bin/python3 ") + path + " '" + rrule + "'";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
            pclose(p);
        }
        std::remove(path);
    }
    return rates[rrule] = rate;
}

// libical, loaded at run time: the bench links only the calendar library.
struct Libical {
    void* handle = ::dlopen("libical.so.3", RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F get(const char* name) const {
        return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
    }
    decltype(&icalrecurrencetype_from_string) fromString = get<decltype(&icalrecurrencetype_from_string)>("icalrecurrencetype_from_string");
    decltype(&icaltime_from_string) timeFromString = get<decltype(&icaltime_from_string)>("icaltime_from_string");
    decltype(&icalrecur_iterator_new) iteratorNew = get<decltype(&icalrecur_iterator_new)>("icalrecur_iterator_new");
    decltype(&icalrecur_iterator_next) next = get<decltype(&icalrecur_iterator_next)>("icalrecur_iterator_next");
    decltype(&icalrecur_iterator_free) iteratorFree = get<decltype(&icalrecur_iterator_free)>("icalrecur_iterator_free");
    decltype(&icaltime_is_null_time) isNull = get<decltype(&icaltime_is_null_time)>("icaltime_is_null_time");
    decltype(&icaltime_compare) compare = get<decltype(&icaltime_compare)>("icaltime_compare");
    bool ok() const { return fromString && timeFromString && iteratorNew && next && iteratorFree && isNull && compare; }
};
const Libical& libical() {
    static const Libical lib;
    return lib;
}

double libicalRate(const char* rrule) {
    static std::map<std::string, double> rates;
    if (auto it = rates.find(rrule); it != rates.end()) return it->second;
    const Libical& lib = libical();
    if (!lib.ok()) return rates[rrule] = 0;
    const auto recur = lib.fromString(rrule);
    const auto start = lib.timeFromString(kStart);
    const auto end = lib.timeFromString(kEnd);
    double n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < 0.5) {
        icalrecur_iterator* it = lib.iteratorNew(recur, start);
        for (auto t = lib.next(it); !lib.isNull(t) && lib.compare(t, end) < 0; t = lib.next(it)) n += 1;
        lib.iteratorFree(it);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return rates[rrule] = n / elapsed;
}

void BM_Occurrences(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    state.SetLabel(shape.rrule);
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    auto start = CALDateTime::dateWithYear(2024, 1, 1, 9, 0, 0, paris.get());
    auto range = CALTimeRange::timeRangeWithStartDate(start.get(), CALDateTime::dateWithYear(2034, 1, 1, 0, 0, 0, paris.get()).get());
    double occurrences = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A new rule each time: no cache between expansions.
        auto rule = shape.make();
        auto dates = rule->occurrencesOnTimeRange(range.get(), start.get());
        occurrences += static_cast<double>(dates->count());
        benchmark::DoNotOptimize(dates);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double ours = seconds > 0 ? occurrences / seconds : 0;
    state.SetItemsProcessed(static_cast<std::int64_t>(occurrences));
    const double ical = libicalRate(shape.rrule);
    const double py = dateutilRate(shape.rrule);
    state.counters["occurrences_per_s"] = benchmark::Counter(occurrences, benchmark::Counter::kIsRate);
    state.counters["libical_per_s"] = ical;
    state.counters["dateutil_per_s"] = py;
    state.counters["ratio_libical"] = ical > 0 ? ours / ical : 0;
    state.counters["ratio_dateutil"] = py > 0 ? ours / py : 0;
}
BENCHMARK(BM_Occurrences)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
