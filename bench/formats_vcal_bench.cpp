// vCalendar events parsed and written per second on a 10,000-event file,
// beside libical parsing and writing the same events as iCalendar in the
// same run (libical loaded at run time).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "formats/FormatsPhone.hpp"
#include "formats/VCalParser.hpp"

using namespace zo;

namespace {

// Builds one shared set of events on first use, then times parsing, writing and both together over
// it, with libical doing the same work on the iCalendar texts. Each benchmark fetches that set
// before its timed loop, so generating the texts and parsing them once for the write case stays
// out of the figures. The phone object gives the parser a null mapper, empty lists and a fixed
// time zone rather than the machine's. Every iteration walks the whole set, and the running total
// goes to one reporting helper.
class BenchPhone : public formats::FormatsPhone {
public:
    Ref<formats::FormatsMapping> mapperForAttribute(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoArray> allKeysForEntity(const ZoString*) override { return ZoArray::array(); }
    Ref<ZoArray> allAttributesForEntity(const ZoString*) override { return ZoArray::array(); }
    Ref<ZoArray> allRelationsForEntity(const ZoString*) override { return ZoArray::array(); }
    Ref<ZoTimeZone> timeZone() override { return ZoTimeZone::timeZoneWithName("Europe/Paris"); }
};

// The three lists run in step: entry i of each comes from the same loop number, and a record is
// null where the parser returned nothing, so their sizes stay equal.
struct Corpus {
    std::vector<Ref<ZoData>> events;
    std::vector<Ref<ZoDictionary>> records;
    std::vector<std::string> icalEvents;
};

// Same content in both forms: every fourth event repeats, every third has an alarm.
Corpus& corpus() {
    // The lambda runs once, on the first call; later calls get the same object by reference. Keep
    // the first call ahead of a timed loop, or the set-up would be measured.
    static Corpus c = [] {
        Corpus k;
        const char* vRules[] = {"D1 #10", "W1 MO TH #0", "MP1 1+ MO #6", "YM1 6 #0"};
        const char* iRules[] = {"FREQ=DAILY;COUNT=10", "FREQ=WEEKLY;BYDAY=MO,TH", "FREQ=MONTHLY;BYDAY=1MO;COUNT=6",
                                "FREQ=YEARLY;BYMONTH=6"};
        char v[1024], ic[1024];
        for (int i = 0; i < 10000; ++i) {
            // Days stop at 28 so that each date exists in every month. For i = 59 this gives day
            // 4, month 12, hour 11.
            int day = 1 + i % 28, month = 1 + i % 12, hour = i % 24;
            // The rule index advances once per repeating event, not once per event: i = 20 is the
            // sixth repeating one, and (20 / 4) % 4 = 1 picks the weekly rule. The two rule tables
            // must keep the same order, as both are read with this index.
            std::string vr = i % 4 == 0 ? std::string("RRULE:") + vRules[(i / 4) % 4] + "\r\n" : "";
            std::string ir = i % 4 == 0 ? std::string("RRULE:") + iRules[(i / 4) % 4] + "\r\n" : "";
            // The optional lines are joined into the format string before the numbers are filled
            // in, so a rule or alarm text must not contain a percent sign. The argument list can
            // then stay the same for every i.
            std::snprintf(v, sizeof v,
                          ("BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:2024%02d%02dT%02d0000Z\r\n"
                           "DTEND:2024%02d%02dT%02d3000Z\r\nSUMMARY:Meeting number %d\r\nLOCATION:Room %d\r\n"
                           "DESCRIPTION:Quarterly review\\, with notes\r\nCLASS:PUBLIC\r\nSTATUS:CONFIRMED\r\n"
                           "PRIORITY:2\r\n" + vr + std::string(i % 3 == 0 ? "AALARM:20240101T080000Z\r\n" : "") +
                           "END:VEVENT\r\nEND:VCALENDAR")
                              .c_str(),
                          month, day, hour, month, day, hour, i, i % 50);
            // The UID takes i as an extra first argument; the rest follow the order used for the
            // vCalendar text.
            std::snprintf(ic, sizeof ic,
                          ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:bench\r\nBEGIN:VEVENT\r\nUID:%d@bench\r\n"
                           "DTSTAMP:20240101T000000Z\r\nDTSTART:2024%02d%02dT%02d0000Z\r\nDTEND:2024%02d%02dT%02d3000Z\r\n"
                           "SUMMARY:Meeting number %d\r\nLOCATION:Room %d\r\nDESCRIPTION:Quarterly review\\, with notes\r\n"
                           "CLASS:PUBLIC\r\nSTATUS:CONFIRMED\r\nPRIORITY:5\r\n" + ir +
                           std::string(i % 3 == 0 ? "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20240101T080000Z\r\nEND:VALARM\r\n" : "") +
                           "END:VEVENT\r\nEND:VCALENDAR\r\n")
                              .c_str(),
                          i, month, day, hour, month, day, hour, i, i % 50);
            // Only the characters before the terminating zero are passed on, and this text ends at
            // END:VCALENDAR with no line break, while the iCalendar one has it.
            k.events.push_back(ZoData::dataWithBytes(v, std::char_traits<char>::length(v)));
            k.icalEvents.emplace_back(ic);
        }
        auto parser = formats::VCalParser::initWithPhone(make<BenchPhone>(), nullptr);
        for (auto& d : k.events) {
            auto r = parser->parseData(d);
            // Keeps a copy rather than the parser's own result, so the write benchmark starts from
            // records that are separate from what parsing returned.
            k.records.push_back(r ? Ref<ZoDictionary>(cast<ZoDictionary>(r->copy())) : nullptr);
        }
        return k;
    }();
    return c;
}

struct LibIcal {
    void* (*parse)(const char*) = nullptr;
    char* (*asString)(void*) = nullptr;
    void (*freeComponent)(void*) = nullptr;
    // RTLD_NOW resolves the library's symbols here instead of during a timed call. The handle is
    // never closed, which keeps the three pointers valid; a missing library or symbol leaves a
    // null that ok() detects.
    LibIcal() {
        if (void* h = dlopen("libical.so.3", RTLD_NOW)) {
            parse = reinterpret_cast<decltype(parse)>(dlsym(h, "icalparser_parse_string"));
            asString = reinterpret_cast<decltype(asString)>(dlsym(h, "icalcomponent_as_ical_string"));
            freeComponent = reinterpret_cast<decltype(freeComponent)>(dlsym(h, "icalcomponent_free"));
        }
    }
    bool ok() const { return parse && asString && freeComponent; }
};

void report(benchmark::State& state, std::size_t n) {
    // n is the total over all iterations, so three passes give 30,000. The kIsRate counter is
    // divided by the measured time by the benchmark library itself.
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_VCalParseAndGenerate(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::VCalParser::initWithPhone(make<BenchPhone>(), nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& d : c.events) {
            // Holds a reference to the parsed dictionary until it has been written; no copy is
            // made, so the figure covers just parsing and writing.
            Ref<ZoDictionary> kept = parser->parseData(d);
            benchmark::DoNotOptimize(parser->dumpDataFromObject(kept).get());
        }
        n += c.events.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCalParseAndGenerate)->Unit(benchmark::kMillisecond);

void BM_VCalParse(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::VCalParser::initWithPhone(make<BenchPhone>(), nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& d : c.events) benchmark::DoNotOptimize(parser->parseData(d).get());
        n += c.events.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCalParse)->Unit(benchmark::kMillisecond);

void BM_VCalGenerate(benchmark::State& state) {
    auto& c = corpus();
    auto parser = formats::VCalParser::initWithPhone(make<BenchPhone>(), nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& r : c.records) benchmark::DoNotOptimize(parser->dumpDataFromObject(r).get());
        n += c.records.size();
    }
    report(state, n);
}
BENCHMARK(BM_VCalGenerate)->Unit(benchmark::kMillisecond);

// libical parsing each iCalendar event and writing it back.
void BM_LibicalParseAndGenerate(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the load happens once.
    static LibIcal lib;
    if (!lib.ok()) {
        state.SkipWithError("libical.so.3 not found");
        return;
    }
    auto& c = corpus();
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& text : c.icalEvents) {
            void* comp = lib.parse(text.c_str());
            if (comp) {
                // The returned text belongs to libical, which recycles it from its own buffers, so
                // it is not freed here.
                benchmark::DoNotOptimize(lib.asString(comp));
                lib.freeComponent(comp);
            }
        }
        n += c.icalEvents.size();
    }
    report(state, n);
}
BENCHMARK(BM_LibicalParseAndGenerate)->Unit(benchmark::kMillisecond);

void BM_LibicalParse(benchmark::State& state) {
    static LibIcal lib;
    if (!lib.ok()) {
        state.SkipWithError("libical.so.3 not found");
        return;
    }
    auto& c = corpus();
    std::size_t n = 0;
    for (auto _ : state) {
        for (auto& text : c.icalEvents) {
            void* comp = lib.parse(text.c_str());
            // Freeing is part of the measured time; without it each pass would leave its parsed
            // components in memory.
            if (comp) lib.freeComponent(comp);
        }
        n += c.icalEvents.size();
    }
    report(state, n);
}
BENCHMARK(BM_LibicalParse)->Unit(benchmark::kMillisecond);

}  // namespace
