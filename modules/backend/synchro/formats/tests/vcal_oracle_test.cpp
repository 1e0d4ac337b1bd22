// Outside readers of what we write and of the rules we read: libical's
// vCalendar converter (loaded at run time, so the library is needed only
// here) and python3-dateutil expanding the same rule texts as our exploder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstring>
#include <ctime>
#include <sstream>

#include "CALCore/CALEventExploder.hpp"
#include "formats/VCalParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "pasta_temp.hpp"
#include "vcal_support.hpp"

using namespace zo;
using namespace formats;
using namespace tressel;
using namespace vcaltest;
using namespace calcore;

namespace {

// libical's iCalendar text, unfolded.
std::string unfold(const std::string& out) {
    std::string unfolded;
    // Looks for a fold, a line break followed by one space, at each position. compare() shortens
    // its range at the end of the text, so the last characters need no special case.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 3, "\r\n ") == 0 || out.compare(i, 3, "\n ") == 0) {
            // Skips one character less than the fold's length because the loop's ++i takes the
            // last one: 2 + 1 for "\r\n ", 1 + 1 for "\n ". "Team me\r\n eting" becomes "Team
            // meeting".
            i += out[i] == '\r' ? 2 : 1;
            continue;
        }
        // Dropping the remaining CRs leaves every line ending in a plain "\n", which the searches
        // in the tests rely on to mark the end of a value.
        if (out[i] != '\r') unfolded += out[i];
    }
    return unfolded;
}

#ifdef _WIN32
// The Windows build writes, libical reads on the host: Python's ctypes
// calls the host's libical with the text on standard input.
const char* const kHostLibical = R"PY(
import ctypes, sys
ical = ctypes.CDLL("libical.so.3", mode=ctypes.RTLD_GLOBAL)
vcal = ctypes.CDLL("libicalvcal.so.3", mode=ctypes.RTLD_GLOBAL)
vcal.Parse_MIME.restype = ctypes.c_void_p
vcal.Parse_MIME.argtypes = [ctypes.c_char_p, ctypes.c_ulong]
vcal.icalvcal_convert.restype = ctypes.c_void_p
vcal.icalvcal_convert.argtypes = [ctypes.c_void_p]
vcal.cleanVObject.argtypes = [ctypes.c_void_p]
ical.icalcomponent_as_ical_string.restype = ctypes.c_char_p
ical.icalcomponent_as_ical_string.argtypes = [ctypes.c_void_p]
ical.icalcomponent_free.argtypes = [ctypes.c_void_p]
data = sys.stdin.buffer.read()
if data == b"probe":
    sys.stdout.write("ok")
    sys.exit(0)
v = vcal.Parse_MIME(data, len(data))
if not v:
    out = b"<unreadable>"
else:
    c = vcal.icalvcal_convert(v)
    out = ical.icalcomponent_as_ical_string(c) if c else b"<unconverted>"
    if c:
        ical.icalcomponent_free(c)
    vcal.cleanVObject(v)
sys.stdout.buffer.write(out)
)PY";

struct LibIcal {
    bool ok = false;
    // The script loads both libraries and looks up their functions before it reads its input, so
    // an answer of "ok" means that those steps worked. An exception leaves ok false and is not
    // passed on.
    LibIcal() {
        try {
            ok = teste::rodarPython(kHostLibical, "probe") == "ok";
        } catch (const std::exception&) {
        }
    }
    std::string read(const std::string& vcalText) const { return unfold(teste::rodarPython(kHostLibical, vcalText)); }
};
#else
// The function pointers are usable only when ok is true. read() calls them without a check, so
// callers must look at ok first.
struct LibIcal {
    void* (*parseMime)(const char*, unsigned long) = nullptr;
    void* (*convert)(void*) = nullptr;
    char* (*asString)(void*) = nullptr;
    void (*freeComponent)(void*) = nullptr;
    void (*cleanVObject)(void*) = nullptr;
    bool ok = false;
    LibIcal() {
        // RTLD_GLOBAL makes libical's symbols visible to the converter library loaded next, and
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. The handles
        // stay open because the pointers below lead into the libraries.
        void* ical = dlopen("libical.so.3", RTLD_NOW | RTLD_GLOBAL);
        void* vcal = dlopen("libicalvcal.so.3", RTLD_NOW | RTLD_GLOBAL);
        if (!ical || !vcal) return;
        // dlsym returns an untyped pointer, so the compiler cannot check the signature. The field
        // declarations above must match the C functions, and decltype keeps each cast in step with
        // its field.
        parseMime = reinterpret_cast<decltype(parseMime)>(dlsym(vcal, "Parse_MIME"));
        convert = reinterpret_cast<decltype(convert)>(dlsym(vcal, "icalvcal_convert"));
        cleanVObject = reinterpret_cast<decltype(cleanVObject)>(dlsym(vcal, "cleanVObject"));
        asString = reinterpret_cast<decltype(asString)>(dlsym(ical, "icalcomponent_as_ical_string"));
        freeComponent = reinterpret_cast<decltype(freeComponent)>(dlsym(ical, "icalcomponent_free"));
        ok = parseMime && convert && asString && freeComponent && cleanVObject;
    }
    // The iCalendar text libical makes of a vCalendar text, unfolded.
    std::string read(const std::string& vcalText) const {
        void* v = parseMime(vcalText.c_str(), vcalText.size());
        // Failures come back as marker text instead of an exception, so the searches in a test
        // fail and print the marker.
        if (!v) return "<unreadable>";
        void* c = convert(v);
        // The text is copied into a std::string before the component is freed. The buffer behind
        // asString belongs to libical and must not be freed here; the component and the parsed
        // vCalendar tree are released separately.
        std::string out = c ? asString(c) : "<unconverted>";
        if (c) freeComponent(c);
        cleanVObject(v);
        return unfold(out);
    }
};
#endif

const LibIcal& libical() {
    // Built on the first call and then shared, so the libraries are loaded or probed once per run.
    static LibIcal l;
    return l;
}

class VCalOracle : public ::testing::Test {
protected:
    // Sets the process-wide default zone before each test, so results do not depend on the zone of
    // the machine.
    void SetUp() override { ZoTimeZone::setDefaultTimeZone(ZoTimeZone::timeZoneWithName("GMT")); }
    void TearDown() override { ZoTimeZone::setDefaultTimeZone(nullptr); }
};

// Writes the instant in UTC, in the form libical prints: 09:30 on 1 July 2024 in Paris gives
// "20240701T073000Z". Fractions of a second are cut off, and d must not be null.
std::string ical(const ZoDate* d) {
    std::time_t t = static_cast<std::time_t>(d->timeIntervalSince1970());
    std::tm tm{};
#ifdef _WIN32
    // gmtime_s takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

Ref<ZoDictionary> dict(std::initializer_list<std::pair<const ZoString*, ZoObject*>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    // The pairs are written key first, while setObject takes the value first. The cast is needed
    // because the schema names are const.
    for (auto& [k, v] : pairs) d->setObject(v, const_cast<ZoString*>(k));
    return d;
}

Ref<ZoArray> ints(std::initializer_list<int> v) {
    auto a = ZoMutableArray::array();
    for (int x : v) a->addObject(ZoNumber::numberWithInt(x));
    return a;
}

// Writes five rule cases in each of three zones, has libical convert each text and searches the
// result for whole lines, then does the same for one all-day event.
TEST_F(VCalOracle, LibicalReadsWhatWeWrite) {
    // Must stop the test here, since read() would otherwise call through pointers that were never
    // set.
    ASSERT_TRUE(libical().ok) << "libical-dev (libical.so.3, libicalvcal.so.3) is needed";
    struct Case { Ref<ZoDictionary> rule; const char* icalRule; };
    ZoString* F = HarloAttribute_Calendars_Recurrence_Frequency;
    // The expected rules follow libical's own order of parts, such as COUNT before INTERVAL,
    // whatever the order in the dictionary. The first case has no rule and covers a plain event.
    const Case cases[] = {
        {nullptr, nullptr},
        {dict({{F, ZoStr("daily")}, {HarloAttribute_Calendars_Recurrence_Interval, num(2)}, {HarloAttribute_Calendars_Recurrence_Count, num(10)}}),
         "RRULE:FREQ=DAILY;COUNT=10;INTERVAL=2"},
        {dict({{F, ZoStr("weekly")}, {HarloAttribute_Calendars_Recurrence_Bydaydays, texts({"monday", "thursday"})}}),
         "RRULE:FREQ=WEEKLY;BYDAY=MO,TH"},
        {dict({{F, ZoStr("monthly")}, {HarloAttribute_Calendars_Recurrence_Bymonthday, ints({1, 15})}}),
         "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,15"},
        {dict({{F, ZoStr("yearly")}, {HarloAttribute_Calendars_Recurrence_Bymonth, ints({6, 12})},
               {HarloAttribute_Calendars_Recurrence_Until, at("GMT", 2030, 12, 31, 9)}}),
         "RRULE:FREQ=YEARLY;UNTIL=20301231T090000Z;BYMONTH=6,12"},
    };
    for (const char* zone : {"Europe/Paris", "America/Chicago", "Asia/Tokyo"})
        for (const auto& c : cases) {
            // With GMT dates on, the expected times end in Z. With date-only UNTIL off, the yearly
            // rule keeps its 09:00 time.
            auto p = parserFor(phoneIn(zone), {{"supportsGMTDates", yes()}, {"untilDateIsDateOnly", no()}});
            // The same wall time is a different instant in each zone: 07:30Z in Paris, 14:30Z in
            // Chicago and 00:30Z in Tokyo. The end is two hours later.
            auto start = at(zone, 2024, 7, 1, 9, 30);
            auto end = start->dateByAddingYears(0, 0, 0, 2, 0, 0);
            auto rec = ZoMutableDictionary::dictionary();
            rec->setObject(HarloEntity_Calendars_Event, HarloRecordEntityNameKey);
            rec->setObject(start, HarloAttribute_Calendars_Event_StartDate);
            rec->setObject(end, HarloAttribute_Calendars_Event_EndDate);
            rec->setObject(ZoStr("Team meeting"), HarloAttribute_Calendars_Event_Summary);
            rec->setObject(ZoStr("Room 4"), HarloAttribute_Calendars_Event_Location);
            if (c.rule) rec->setObject(ZoArray::arrayWithObject(c.rule), HarloRelationship_Calendars_Event_Recurrences);
            auto out = p->dumpDataFromObject(rec);
            ASSERT_TRUE(out);
            std::string back = libical().read(text(out));
            EXPECT_NE(back.find("SUMMARY:Team meeting\n"), std::string::npos) << back;
            EXPECT_NE(back.find("LOCATION:Room 4\n"), std::string::npos) << back;
            EXPECT_NE(back.find("DTSTART:" + ical(start) + "\n"), std::string::npos) << back;
            EXPECT_NE(back.find("DTEND:" + ical(end) + "\n"), std::string::npos) << back;
            // libical reports a property it cannot parse by adding an X-LIC-ERROR property to its
            // output, so the other lines could be right while this one shows a problem.
            EXPECT_EQ(back.find("X-LIC-ERROR"), std::string::npos) << back;
            if (c.icalRule) {
                EXPECT_NE(back.find(std::string(c.icalRule) + "\n"), std::string::npos) << text(out) << back;
            }
        }
    // An all-day event in the date-only format: dates without times.
    auto p = parserFor(phoneIn("Europe/Paris"), {{"allDayEventFormat", ZoStr("AllDayEventWithoutTime")}});
    auto rec = ZoMutableDictionary::dictionary();
    rec->setObject(HarloEntity_Calendars_Event, HarloRecordEntityNameKey);
    rec->setObject(yes(), HarloAttribute_Calendars_Event_AllDay);
    // Noon GMT falls on the same calendar day in Paris, on either side of the clock change of 31
    // March that this event spans.
    rec->setObject(at("GMT", 2024, 3, 30, 12), HarloAttribute_Calendars_Event_StartDate);
    rec->setObject(at("GMT", 2024, 4, 2, 12), HarloAttribute_Calendars_Event_EndDate);
    rec->setObject(ZoStr("Trip"), HarloAttribute_Calendars_Event_Summary);
    std::string back = libical().read(text(p->dumpDataFromObject(rec)));
    EXPECT_NE(back.find("DTSTART;VALUE=DATE:20240330\n"), std::string::npos) << back;
    // The record ends on 2 April, yet the date expected back is 1 April, one day earlier.
    EXPECT_NE(back.find("DTEND;VALUE=DATE:20240401\n"), std::string::npos) << back;
}

std::string python(const std::string& script) { return fmttest::runPython(script, ""); }

// The rule texts of the vCalendar examples, read by us and expanded by our
// exploder, against dateutil's expansion of the same rule.
TEST_F(VCalOracle, DateutilExpandsTheExampleRulesAsWeDo) {
    // Starts on an occurrence: our exploder always counts the start itself.
    struct Case { const char* rrule; const char* dateutil; const char* start = "20240101"; };
    // 1 January 2024 is a Monday, so it suits the daily, MO, first-Monday and day-1 rules. The
    // yearly rules need their own starts: day 100 of leap year 2024 is 9 April (31 + 29 + 31 + 9).
    const Case cases[] = {
        {"D1 #5", "FREQ=DAILY;COUNT=5"},
        {"D2 #10", "FREQ=DAILY;INTERVAL=2;COUNT=10"},
        {"W2 MO TH 20241231T000000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;UNTIL=20241231T000000Z"},
        {"W1 MO TH 20241231T235900Z", "FREQ=WEEKLY;BYDAY=MO,TH;UNTIL=20241231T235900Z"},
        {"MP1 1+ MO #5", "FREQ=MONTHLY;BYDAY=1MO;COUNT=5"},
        {"MP1 1+ MO 1- FR #6", "FREQ=MONTHLY;BYDAY=1MO,-1FR;COUNT=6"},
        {"MD1 1 LD #6", "FREQ=MONTHLY;BYMONTHDAY=1,-1;COUNT=6"},
        {"YM1 6 12 #3", "FREQ=YEARLY;BYMONTH=6,12;COUNT=3", "20240601"},
        {"YD1 100 #3", "FREQ=YEARLY;BYYEARDAY=100;COUNT=3", "20240409"},
    };
    auto p = parserFor(phoneIn("GMT"), {{"untilDateIsDateOnly", no()}});
    // One script gathers a print for every case, so Python runs once and output line i belongs to
    // case i.
    std::ostringstream script;
    script << "from dateutil.rrule import rrulestr\nfrom datetime import datetime\n";
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        auto rec = p->parseData(bytes(vcal(std::string("DTSTART:") + c.start + "T090000Z\r\nDTEND:" + c.start +
                                                "T100000Z\r\nRRULE:" + c.rrule + "\r\n")));
        ASSERT_TRUE(rec) << c.rrule;
        auto* rules = cast<ZoArray>(rec->objectForKey(HarloRelationship_Calendars_Event_Recurrences));
        ASSERT_TRUE(rules && rules->count() == 1) << c.rrule;
        auto x = CALEventExploder::CALEventExploderWithEvent(rec, cast<ZoDictionary>(rules->objectAtIndex(0)));
        ASSERT_TRUE(x) << c.rrule;
        // dateutil expands without a window, so this one must hold every occurrence. The latest is
        // the third of "YD1 100 #3", 10 April 2026. A new case needs a COUNT or UNTIL that ends
        // inside it.
        auto from = CALDateFromZoCalendarDate(at("GMT", 2023, 12, 1), false);
        auto to = CALDateFromZoCalendarDate(at("GMT", 2027, 1, 1), false);
        auto dates = x->produceDatesForTimeRange(CALTimeRange::timeRangeWithStartDate(from.get(), to.get()).get(), nullptr,
                                                 nullptr, true);
        std::string line;
        if (dates)
            for (const auto& d : *dates) line += gmt(static_cast<CALDate*>(d.get())->ZoCalendarDate().get()) + ",";
        // Pushed even when no dates came back, so that the index still matches the script's
        // output. Both sides put a comma after each date.
        ours.push_back(line);
        std::string r = c.dateutil;
        // dateutil wants an UNTIL in the start's form (naive here).
        auto u = r.find("UNTIL=");
        // Searching from u finds the Z that ends the UNTIL value: "UNTIL=20241231T235900Z" becomes
        // "UNTIL=20241231T235900".
        if (u != std::string::npos) r.erase(r.find('Z', u), 1);
        // std::stoi drops leading zeros, which Python 3 rejects in integer literals: "20240409"
        // becomes datetime(2024,4,9,9,0,0).
        script << "print(''.join(d.strftime('%Y-%m-%d %H:%M:%S') + ',' for d in rrulestr('" << r
               << "', dtstart=datetime(" << std::string(c.start).substr(0, 4) << "," << std::stoi(std::string(c.start).substr(4, 2))
               << "," << std::stoi(std::string(c.start).substr(6, 2)) << ",9,0,0))))\n";
    }
    auto lines = fmttest::lines(python(script.str()));
    // Checked before the loop, which indexes both lists by the size of ours.
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << cases[i].rrule;
}

}  // namespace
