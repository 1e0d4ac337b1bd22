// The calendar library's arithmetic core and dates: normalisations, day
// numbers and differences per second, each beside Python's datetime doing the
// same conversions in the same run (counters python_per_s, and ratio: our
// rate over Python's).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CALCore/CALDateKinds.hpp"

using namespace calcore;

namespace {

// The job name picks the branch, and the clock starts only after the inputs are built. Upper
// bounds of randrange are exclusive, so years run from 11 to 8989. The shifts reach 315360000
// seconds, which is 3650 days: 1 January of year 11 moved back that far is 3 January of year 1,
// still inside datetime's range of years 1 to 9999.
const char* kPython = R"PY(
import sys, time, random, datetime
from zoneinfo import ZoneInfo
job = sys.argv[1]
rng = random.Random(1)
n = 200000
def dates():
    out = []
    for _ in range(n):
        y = rng.randrange(11, 8990)
        m = rng.randrange(1, 13)
        out.append(datetime.datetime(y, m, rng.randrange(1, 29), rng.randrange(24), rng.randrange(60), rng.randrange(60)))
    return out
ds = dates()
if job == 'normalise':
    shifts = [datetime.timedelta(seconds=rng.randrange(-315360000, 315360000)) for _ in range(n)]
    start = time.perf_counter()
    for d, s in zip(ds, shifts):
        r = d + s
        r.year, r.month, r.day, r.hour, r.minute, r.second
elif job == 'daynumbers':
    start = time.perf_counter()
    for d in ds:
        datetime.date.fromordinal(d.toordinal())
elif job == 'difference':
    others = dates()
    start = time.perf_counter()
    for a, b in zip(ds, others):
        t = a - b
        t.days, t.seconds
else:
    z = ZoneInfo('Europe/Paris')
    ds = [d.replace(year=1990 + d.year % 60) for d in ds]
    start = time.perf_counter()
    for d in ds:
        r = (d + datetime.timedelta(days=1)).replace(tzinfo=z)
        r.timestamp()
print(n / (time.perf_counter() - start))
)PY";

// Runs the script once for each job and remembers the rate, since report may be called several
// times for one benchmark. Any failure gives 0, which is remembered too.
double pythonRate(const std::string& job) {
    static std::map<std::string, double> rates;
    if (auto it = rates.find(job); it != rates.end()) return it->second;
    char path[] = "/tmp/calendar_bench_XXXXXX";
    const int fd = mkstemp(path);
    double rate = 0;
    if (fd >= 0) {
        FILE* f = fdopen(fd, "w");
        std::fputs(kPython, f);
        std::fclose(f);
        const std::string cmd = std::string("/usr/bin/python3 ") + path + " " + job;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
            pclose(p);
        }
        std::remove(path);
    }
    return rates[job] = rate;
}

// Called after the timed loop, so the Python run is not part of the measured time.
void report(benchmark::State& state, double ops, const char* job) {
    const double py = pythonRate(job);
    state.SetItemsProcessed(static_cast<std::int64_t>(ops));
    state.counters["python_per_s"] = py;
    // kIsRate divides by the elapsed time, so ops / py becomes our rate over Python's: 50 million
    // operations against 5 million per second give 10, and over 2 seconds a ratio of 5. A rate of
    // 0 gives 0 and avoids the division.
    state.counters["ratio"] = benchmark::Counter(py > 0 ? ops / py : 0, benchmark::Counter::kIsRate);
}

// A fixed seed gives the same records in each run. There are 4096 of them, a power of two, so that
// "i & 4095" wraps the index: 4096 becomes 0. The values are positional: two 0 to 59 fields, then
// hour, day, month and year.
std::vector<_CALCDate> randomRecords(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<_CALCDate> out;
    for (int i = 0; i < 4096; ++i) {
        out.push_back(_CALCDate{std::uniform_int_distribution<int>(0, 59)(rng), std::uniform_int_distribution<int>(0, 59)(rng),
                                std::uniform_int_distribution<int>(0, 23)(rng), std::uniform_int_distribution<int>(1, 28)(rng),
                                std::uniform_int_distribution<int>(1, 12)(rng), std::uniform_int_distribution<int>(11, 8989)(rng)});
    }
    return out;
}

// A date moved by up to ten years of seconds, normalised back into range.
void BM_NormaliseAddedSeconds(benchmark::State& state) {
    const auto records = randomRecords(1);
    std::mt19937_64 rng(2);
    std::vector<std::int64_t> shifts;
    for (int i = 0; i < 4096; ++i) shifts.push_back(std::uniform_int_distribution<std::int64_t>(-315360000, 315360000)(rng));
    std::size_t i = 0;
    double ops = 0;
    for (auto _ : state) {
        // A fresh copy, because the call changes the date in place; working on the stored record
        // would let the shifts pile up from pass to pass.
        _CALCDate d = records[i & 4095];
        CALCDateAddSeconds(&d, shifts[i & 4095]);
        benchmark::DoNotOptimize(d);
        ++i;
        ops += 1;
    }
    report(state, ops, "normalise");
}
BENCHMARK(BM_NormaliseAddedSeconds);

// A date to its day number and back.
void BM_DayNumberRoundTrip(benchmark::State& state) {
    const auto records = randomRecords(3);
    std::size_t i = 0;
    double ops = 0;
    for (auto _ : state) {
        _CALCDate d = records[i & 4095];
        CALCDateSetDayOfCommonEra(&d, static_cast<std::int32_t>(CALCDateDayOfCommonEra(&d)));
        benchmark::DoNotOptimize(d);
        ++i;
        ops += 1;
    }
    report(state, ops, "daynumbers");
}
BENCHMARK(BM_DayNumberRoundTrip);

// The difference of two dates in days and seconds, and in every unit.
void BM_Difference(benchmark::State& state) {
    const auto a = randomRecords(4), b = randomRecords(5);
    // Argument 0 asks for days and seconds, as the Python job does; argument 1 asks for every unit
    // but is set against the same Python rate.
    const unsigned units = state.range(0) ? CALCDateUnitAll : (CALCDateUnitDays | CALCDateUnitSeconds);
    std::size_t i = 0;
    double ops = 0;
    for (auto _ : state) {
        _CALCDate r;
        CALCDateDifference(&a[i & 4095], &b[i & 4095], &r, units);
        benchmark::DoNotOptimize(r);
        ++i;
        ops += 1;
    }
    report(state, ops, "difference");
}
BENCHMARK(BM_Difference)->Arg(0)->Arg(1);

// A zoned date plus one day on the wall clock, as a new date object.
void BM_ZonedDayAdded(benchmark::State& state) {
    auto paris = zo::ZoTimeZone::timeZoneWithName("Europe/Paris");
    const auto records = randomRecords(6);
    std::vector<zo::Ref<CALDateTime>> dates;
    for (const auto& r : records) {
        // Years are folded into 1990 to 2049, as in the script: 8989 % 60 is 49, which gives 2039.
        dates.push_back(CALDateTime::dateWithYear(static_cast<std::int32_t>(1990 + r.year % 60), r.month, r.day, r.hour,
                                                  r.minute, r.second, paris));
    }
    std::size_t i = 0;
    double ops = 0;
    for (auto _ : state) {
        auto next = dates[i & 4095]->dateByAddingYears(0, 0, 1, 0, 0, 0);
        // Asking for the absolute time brings the zone's offset into the measurement, as
        // timestamp() does on the Python side.
        benchmark::DoNotOptimize(next->absoluteTimeInterval());
        ++i;
        ops += 1;
    }
    // The script has no branch of this name; its final else handles it.
    report(state, ops, "zoned");
}
BENCHMARK(BM_ZonedDayAdded);

}  // namespace

BENCHMARK_MAIN();
