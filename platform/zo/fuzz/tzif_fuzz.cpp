// Fuzz entry for the zone-file reader and the POSIX TZ rules: the bytes are
// read as a TZif file and as a rule text; a zone that was read is asked for
// its offsets, changes and wall-clock instants around the stored changes and
// at the ends of time, directly and through ZoTimeZone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zo/TimeZoneRules.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoTimeZone.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void probe(const std::shared_ptr<const zo::tz::ZoneData>& zone) {
    using zo::tz::Change;
    constexpr std::int64_t kYear = 365LL * 86400;
    const std::int64_t far = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> moments = {std::numeric_limits<std::int64_t>::min(), -far, -(1LL << 40), 0,
                                         2145916800 /* 2038 */, 4102444800 /* 2100 */, 1LL << 40, far};
    for (const Change& c : zone->changesBetween(-(1LL << 32), 1LL << 32)) {
        moments.push_back(c.at - 1);
        moments.push_back(c.at);
        if (moments.size() > 40) break;
    }
    for (std::int64_t t : moments) {
        (void)zone->typeAt(t);
        (void)zone->nextChangeAfter(t);
        (void)zone->instantOfLocal(t);
        const std::int64_t to = t > far - 3 * kYear ? far : t + 3 * kYear;
        auto changes = zone->changesBetween(t, to);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (changes[i].at < t || changes[i].at > to) fault("a change outside the span asked for");
            if (i > 0 && changes[i].at <= changes[i - 1].at) fault("changes out of order");
        }
    }
    auto tz = zo::make<zo::ZoTimeZone>(zone);
    (void)tz->description();
    for (double at : {-1e12, 0.0, 1e9, 4e9, 1e12}) {
        auto date = zo::ZoDate::dateWithTimeIntervalSinceReferenceDate(at);
        (void)tz->secondsFromGMTForDate(date);
        (void)tz->abbreviationForDate(date);
        (void)tz->daylightSavingTimeOffsetForDate(date);
        (void)tz->nextDaylightSavingTimeTransitionAfterDate(date);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string why;
    if (auto zone = zo::tz::ZoneData::fromTzif("Fuzz/Zone", bytes, &why)) {
        probe(zone);
    } else if (why.empty()) {
        fault("a refused zone file gave no reason");
    }
    if (auto rule = zo::tz::PosixRule::parse(bytes)) probe(zo::tz::ZoneData::fromPosixRule("Fuzz/Rule", *rule));
    return 0;
}
