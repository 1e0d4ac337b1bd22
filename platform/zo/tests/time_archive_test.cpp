// Keyed and non-keyed archives of calendar dates and time zones; the keyed
// form read by Python's plistlib.
#include <gtest/gtest.h>

#include <algorithm>

#include "comando_host.hpp"
#include "python_oracle.hpp"
#include "zo/CivilTime.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;

namespace {

// Archives root and reads it back with the reader of the same form. A failure on either side is
// recorded with the error's text and gives null, so callers check the result before using it.
Ref<ZoObject> roundTrip(ZoObject* root, bool keyed) {
    Ref<ZoError> error;
    auto data = keyed ? ZoKeyedArchiver::archivedDataWithRootObject(root, &error)
                      : ZoArchiver::archivedDataWithRootObject(root, &error);
    // The message is built only on failure, and copes with an archiver that set no error.
    EXPECT_TRUE(data) << (error ? error->description()->utf8() : "");
    if (!data) return nullptr;
    auto back = keyed ? ZoKeyedUnarchiver::unarchivedObjectWithData(data, &error)
                      : ZoUnarchiver::unarchivedObjectWithData(data, &error);
    EXPECT_TRUE(back) << (error ? error->description()->utf8() : "");
    return back;
}

std::string fileBytes(const char* path) { return teste::lerArquivo(path); }

// Real rules under a name the zone folder does not have, so the name alone cannot bring the zone
// back and the archive must carry the file's contents.
Ref<ZoTimeZone> outsideZone() {
    // A zone read from a file that is not in the zone folder.
    auto data = tz::ZoneData::fromTzif("Custom/Zone", fileBytes("/usr/share/zoneinfo/America/Sao_Paulo"));
    return make<ZoTimeZone>(data);
}

}  // namespace

TEST(TimeArchive, DatesAndZonesComeBackInBothForms) {
    auto paris = ZoTimeZone::timeZoneWithName("Europe/Paris");
    // A zone made from rule text alone: five hours behind GMT, with daylight saving from the
    // second Sunday of March to the first Sunday of November. parse returns an optional,
    // dereferenced here because the text is known to be valid.
    auto rule = make<ZoTimeZone>(tz::ZoneData::fromPosixRule("XST5XDT,M3.2.0,M11.1.0",
                                                             *tz::PosixRule::parse("XST5XDT,M3.2.0,M11.1.0")));
    // One zone of each origin: from the zone folder, GMT, a fixed offset (-16200 seconds is four
    // and a half hours behind), a file from outside, and a bare rule.
    const Ref<ZoTimeZone> zones[] = {paris,
                                     ZoTimeZone::timeZoneWithName("GMT"),
                                     ZoTimeZone::timeZoneForSecondsFromGMT(-16200),
                                     ZoTimeZone::timeZoneWithName("Pacific/Chatham"),
                                     outsideZone(),
                                     rule};
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "in sequence");
        for (const auto& z : zones) {
            auto back = cast<ZoTimeZone>(roundTrip(z, keyed));
            ASSERT_TRUE(back) << z->name()->utf8();
            EXPECT_TRUE(back->isEqualToTimeZone(z)) << z->name()->utf8();
            // Tests the rules themselves, whatever isEqualToTimeZone looks at.
            EXPECT_EQ(back->offsetChangesBetween(0, 4102444800LL), z->offsetChangesBetween(0, 4102444800LL));

            auto d = ZoCalendarDate::dateWithYear(2031, 7, 14, 9, 30, 15, z.get());
            // With %z in the format, the description depends on the zone's offset as well as on
            // the clock time.
            d->setCalendarFormat(ZoStr("%Y%m%dT%H%M%S%z"));
            auto dback = cast<ZoCalendarDate>(roundTrip(d, keyed));
            ASSERT_TRUE(dback);
            EXPECT_EQ(dback->timeIntervalSinceReferenceDate(), d->timeIntervalSinceReferenceDate());
            EXPECT_TRUE(dback->timeZone()->isEqualToTimeZone(z));
            EXPECT_EQ(dback->calendarFormat()->utf8(), "%Y%m%dT%H%M%S%z");
            // Equal text needs instant, zone and format to have come back together.
            EXPECT_EQ(dback->description()->utf8(), d->description()->utf8());
        }
        // A date without its own format keeps none.
        auto plain = ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(123.5);
        plain->setTimeZone(paris);
        auto pback = cast<ZoCalendarDate>(roundTrip(plain, keyed));
        ASSERT_TRUE(pback);
        // 123.5 has an exact binary form, so exact comparison of the doubles is right; the same
        // goes for -42.25 below.
        EXPECT_EQ(pback->timeIntervalSinceReferenceDate(), 123.5);
        // No format was set on this date, so this is the default that calendarFormat answers with.
        EXPECT_EQ(pback->calendarFormat()->utf8(), "%Y-%m-%d %H:%M:%S %z");
        // The local zone comes back as the local zone, still following the default.
        auto local = roundTrip(ZoTimeZone::localTimeZone(), keyed);
        // Same pointer, not merely an equal zone: a copy of the current zone's rules would not
        // follow a later change of the default.
        EXPECT_EQ(local.get(), ZoTimeZone::localTimeZone().get());
        // Plain dates stay plain dates.
        auto moment = roundTrip(ZoDate::dateWithTimeIntervalSinceReferenceDate(-42.25), keyed);
        ASSERT_TRUE(moment);
        // Asks for the exact class, so a calendar date coming back in place of a plain one would
        // fail.
        EXPECT_TRUE(moment->isMemberOfClass(ZoDate::staticClass()));
        EXPECT_EQ(static_cast<ZoDate*>(moment.get())->timeIntervalSinceReferenceDate(), -42.25);
    }
}

// Both dates and the list itself refer to one zone, so the archive meets the same object three
// times and each place must get a working zone back.
TEST(TimeArchive, SharedZoneInACollection) {
    auto zone = ZoTimeZone::timeZoneWithName("Australia/Sydney");
    auto a = ZoCalendarDate::dateWithYear(2024, 1, 1, 0, 0, 0, zone.get());
    // Adds six months, from 1 January to 1 July, which puts the two dates on opposite sides of
    // Sydney's daylight saving.
    auto b = a->dateByAddingYears(0, 6, 0, 0, 0, 0);
    auto list = ZoArray::arrayWithObjects({a.get(), b.get(), zone.get()});
    auto back = cast<ZoArray>(roundTrip(list, true));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->count(), 3u);
    auto ba = cast<ZoCalendarDate>(back->objectAtIndex(0));
    auto bb = cast<ZoCalendarDate>(back->objectAtIndex(1));
    ASSERT_TRUE(ba && bb);
    EXPECT_EQ(ba->hourOfDay(), 0);
    EXPECT_EQ(bb->hourOfDay(), 0);
    // 39600 seconds is eleven hours, summer time in January; 36000 is ten, standard time in July.
    // Midnight on both dates above shows that each uses the offset of its own day.
    EXPECT_EQ(ba->timeZone()->secondsFromGMTForDate(ba), 39600);
    EXPECT_EQ(bb->timeZone()->secondsFromGMTForDate(bb), 36000);
}

namespace {

// The length is passed because a binary archive can contain zero bytes, at which a plain C string
// would end.
std::string bytesOf(const ZoData* d) { return std::string(reinterpret_cast<const char*>(d->bytes()), d->length()); }

// The strings, numbers and keys of a property list file, one a line.
const char* kWalkScript = R"PY(
import plistlib, sys
top = plistlib.load(open(open(sys.argv[1]).read().strip(), 'rb'))
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            print('key', k); walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
    elif isinstance(v, bytes):
        print('bytes', len(v))
    else:
        print(type(v).__name__, v)
walk(top)
)PY";

// Rewrites every byte string of an archive (the zone file), in binary form.
const char* kSpoilScript = R"PY(
import plistlib, sys
path = open(sys.argv[1]).read().strip()
top = plistlib.load(open(path, 'rb'))
def spoil(v):
    if isinstance(v, dict):
        return {k: spoil(x) for k, x in v.items()}
    if isinstance(v, list):
        return [spoil(x) for x in v]
    if isinstance(v, bytes):
        return v[:60]
    return v
plistlib.dump(spoil(top), open(path, 'wb'), fmt=plistlib.FMT_BINARY)
print('ok')
)PY";

}  // namespace

TEST(TimeArchive, PythonReadsTheKeyedForm) {
    auto d = ZoCalendarDate::dateWithYear(2008, 1, 5, 12, 30, 0, ZoTimeZone::timeZoneWithName("Europe/Paris").get());
    d->setCalendarFormat(ZoStr("%Y%m%dT%H%M%S%z"));
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(d);
    ASSERT_TRUE(data);
    teste::PastaTemp dir;
    const auto path = (dir / "archive.bin").string();
    teste::escreverArquivo(path, bytesOf(data));
    // The script's input is not the archive but a text naming it; the script reads that path and
    // opens the file itself.
    const auto lines = zo_teste::lines(zo_teste::runPython(kWalkScript, teste::caminhoNoHost(path)));
    // Compares whole lines, type word included, so a longer string that merely contains the name
    // does not count.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("str ZoCalendarDate"));
    EXPECT_TRUE(has("str ZoTimeZone"));
    EXPECT_TRUE(has("str Europe/Paris"));
    EXPECT_TRUE(has("str %Y%m%dT%H%M%S%z"));
    EXPECT_TRUE(has("key ZO.time"));
    // The date falls on a whole second, so the cast drops nothing, and ".0" is how Python prints
    // such a float.
    EXPECT_TRUE(has("float " + std::to_string(static_cast<long long>(d->timeIntervalSinceReferenceDate())) + ".0"));
    EXPECT_FALSE(has("key ZO.data"));  // a zone of the zone folder goes by name alone
}

TEST(TimeArchive, BadZonesInArchivesAreErrors) {
    // A name that no system knows.
    auto nowhere = make<ZoTimeZone>(tz::ZoneData::fixed("Nowhere/Land", 3600, "NWL"));
    // Writing succeeds although the name is made up; the trouble must show only on reading, when
    // the name has to be resolved.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(nowhere);
    ASSERT_TRUE(data);
    Ref<ZoError> error;
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(data, &error));
    ASSERT_TRUE(error);

    // A zone file spoiled inside the archive.
    auto date = ZoCalendarDate::dateWithYear(2020, 2, 2, 2, 2, 2, outsideZone().get());
    // The date is the root here, so the failure has to travel up from the zone nested inside it.
    data = ZoKeyedArchiver::archivedDataWithRootObject(date);
    ASSERT_TRUE(data);
    teste::PastaTemp dir;
    const auto path = (dir / "archive.bin").string();
    teste::escreverArquivo(path, bytesOf(data));
    // The script cuts each byte string to 60 bytes and overwrites the same file. That leaves the
    // 44-byte TZif header whole but loses most of what follows, so the damage lies past the file's
    // opening mark. The "ok" shows that the rewrite went through.
    ASSERT_EQ(zo_teste::runPython(kSpoilScript, teste::caminhoNoHost(path)), "ok\n");
    const auto spoilt = teste::lerArquivo(path);
    // Still holds the error of the first case, which would otherwise satisfy the check below.
    error = nullptr;
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(ZoData::dataWithBytes(spoilt.data(), spoilt.size()),
                                                             &error));
    ASSERT_TRUE(error);
    // The message must name the zone, so that a reader of the error can tell which part of the
    // archive failed.
    EXPECT_NE(error->description()->utf8().find("Custom/Zone"), std::string::npos) << error->description()->utf8();
}
