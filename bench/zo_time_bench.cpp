// Time-zone offset lookups and a year of hourly conversions in ten zones,
// each beside the same work done by Python's zoneinfo in the same run (the
// counters python_per_s and ratio: our rate over Python's, both on the wall
// clock).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zo/CivilTime.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;

namespace {

const char* kZones[] = {"Europe/Paris",     "America/New_York", "Australia/Sydney", "Europe/Dublin",
                        "Asia/Kolkata",     "America/Sao_Paulo", "Pacific/Chatham", "Africa/Casablanca",
                        "America/St_Johns", "Asia/Tehran"};

const std::int64_t k2024 = civil::secondsFromFields(2024, 1, 1, 0, 0, 0);
const std::int64_t k2025 = civil::secondsFromFields(2025, 1, 1, 0, 0, 0);

// Operations per second that Python manages for one of the two jobs; 0 when
// Python cannot be run.
double pythonRate(const char* job) {
    static const std::string script = R"PY(
import sys, time, random, datetime, zoneinfo
names = sys.argv[2:]
zones = [zoneinfo.ZoneInfo(n) for n in names]
if sys.argv[1] == 'lookups':
    rng = random.Random(1)
    ts = [rng.randrange(-2208988800, 4102444800) for _ in range(200000)]
    start = time.perf_counter()
    for i, t in enumerate(ts):
        datetime.datetime.fromtimestamp(t, tz=zones[i % len(zones)]).utcoffset()
    print(len(ts) / (time.perf_counter() - start))
else:
    count = 0
    start = time.perf_counter()
    for z in zones:
        t = datetime.datetime(2024, 1, 1)
        while t.year == 2024:
            local = datetime.datetime.fromtimestamp(int(t.replace(tzinfo=z).timestamp()), tz=z)
            local.year, local.month, local.day, local.hour
            t += datetime.timedelta(hours=1)
            count += 1
    print(count / (time.perf_counter() - start))
)PY";
    char path[] = "/tmp/zo_time_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE* f = fdopen(fd, "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + path + " " + job;
    for (const char* z : kZones) cmd += std::string(" ") + z;
    double rate = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
        pclose(p);
    }
    std::remove(path);
    return rate;
}

using Clock = std::chrono::steady_clock;

// `seconds` is the wall time of the timed loop, the clock Python's figures
// are taken on; the ratio is a plain number, not a rate.
void report(benchmark::State& state, double ops, double seconds, const char* job) {
    static double lookups = pythonRate("lookups");
    static double conversions = pythonRate("conversions");
    const double py = std::string(job) == "lookups" ? lookups : conversions;
    state.SetItemsProcessed(static_cast<std::int64_t>(ops));
    state.counters["python_per_s"] = py;
    state.counters["ratio"] = py > 0 && seconds > 0 ? ops / seconds / py : 0;
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Offsets at random instants from 1900 to 2100, as the calendar library asks
// them: a zone and a date.
void BM_OffsetLookups(benchmark::State& state) {
    std::vector<Ref<ZoTimeZone>> zones;
    for (const char* n : kZones) zones.push_back(ZoTimeZone::timeZoneWithName(n));
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<std::int64_t> any(-2208988800LL, 4102444800LL);
    std::vector<Ref<ZoDate>> dates;
    for (int i = 0; i < 4096; ++i) dates.push_back(ZoDate::dateWithTimeIntervalSince1970(static_cast<double>(any(rng))));
    std::size_t i = 0;
    double ops = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zones[i % 10]->secondsFromGMTForDate(dates[i & 4095]));
        ++i;
        ops += 1;
    }
    report(state, ops, since(began), "lookups");
}
BENCHMARK(BM_OffsetLookups);

// Every hour of 2024 in ten zones: the wall clock made into a date in the
// zone (gaps and overlaps included) and its fields read back.
void BM_YearOfHourlyConversions(benchmark::State& state) {
    std::vector<Ref<ZoTimeZone>> zones;
    for (const char* n : kZones) zones.push_back(ZoTimeZone::timeZoneWithName(n));
    double ops = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        for (auto& z : zones) {
            for (std::int64_t h = 0; h < (k2025 - k2024) / 3600; ++h) {
                auto d = ZoCalendarDate::dateWithYear(2024, 1, 1, h, 0, 0, z.get());
                benchmark::DoNotOptimize(d->dayOfMonth() + d->hourOfDay());
                ops += 1;
            }
        }
    }
    report(state, ops, since(began), "conversions");
}
BENCHMARK(BM_YearOfHourlyConversions)->Unit(benchmark::kMillisecond);

// The same year through the rules alone, without objects.
void BM_YearOfHourlyConversionsRulesOnly(benchmark::State& state) {
    std::vector<std::shared_ptr<const tz::ZoneData>> zones;
    for (const char* n : kZones) zones.push_back(tz::Database::shared().zone(n));
    double ops = 0;
    const auto began = Clock::now();
    for (auto _ : state) {
        for (auto& z : zones) {
            for (std::int64_t local = k2024; local < k2025; local += 3600) {
                const std::int64_t t = z->instantOfLocal(local);
                benchmark::DoNotOptimize(civil::fieldsFromSeconds(t + z->typeAt(t).offset));
                ops += 1;
            }
        }
    }
    report(state, ops, since(began), "conversions");
}
BENCHMARK(BM_YearOfHourlyConversionsRulesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
