// vCalendar date texts, TZ and DAYLIGHT values, durations and the other
// value converters.
#include <cmath>
#include <cstdio>
#include <string>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "VCalSupport.hpp"
#include "VCalTZPeriods.hpp"
#include "formats/VCalParser.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace formats {

namespace {
// Converts vCalendar value texts to dates, zones, durations and numbers, and back. On reading,
// parseDate takes the fields, picks a zone from the Z mark, the TZ value or the phone, and
// corrects it with the DAYLIGHT periods, whose own bounds parseDaylight reads through parseDate.
// On writing, genDate shapes the time and shows it in GMT or in the zone localZoneFor gives. That
// zone depends on _writingTZ, _writtenStdOffset and _writtenDaylights, so the TZ and DAYLIGHT
// lines have to be written before any local date that relies on them.
Ref<ZoTimeZone> gmtZone() { return ZoTimeZone::timeZoneWithName("GMT"); }

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, as it indexes the table; parseDate tests the month earlier in the
// same condition. February 2000 has 29 days, February 1900 has 28.
int daysInMonth(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// The reading of "%4d%2d%2dT%2d%2d%2d%c" in the C locale, without the
// format's interpretation: each number after white space, with a sign,
// within its width (the sign counted); the count of fields read, or -1 when
// the text ends before the first.
bool cSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// On failure "out" is left alone and p has moved past white space at most. The sign uses up width:
// with width 2, "-12" gives -1 and leaves the 2 for the next field.
bool readNumber(const char*& p, int width, int& out) {
    while (cSpace(*p)) ++p;
    const char* q = p;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') {
        ++q;
        --width;
    }
    int v = 0, digits = 0;
    for (; width > 0 && *q >= '0' && *q <= '9'; ++q, --width, ++digits) v = v * 10 + (*q - '0');
    if (digits == 0) return false;
    out = negative ? -v : v;
    p = q;
    return true;
}
// Fields not reached keep the caller's values. "20240229" gives 3, "20240229T101500" gives 6, and
// with a Z after it 7. "20240229T10" gives 4, which parseDate refuses.
int readDateFields(const char* p, int (&f)[6], char& zone) {
    static const int widths[] = {4, 2, 2, 2, 2, 2};
    int n = 0;
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            // The T must stand directly after the day; white space is skipped before numbers but
            // not here.
            if (*p != 'T') return n;
            ++p;
        }
        const char* first = p;
        while (cSpace(*first)) ++first;
        if (*first == 0) return n == 0 ? -1 : n;
        if (!readNumber(p, widths[i], f[i])) return n;
        ++n;
    }
    if (*p == 0) return n;
    zone = *p;
    return n + 1;
}

// Prints the fields in the zone the date already has. Callers that need another zone go through
// shownIn first.
std::string fields(const ZoCalendarDate* d, bool withTime) {
    char buf[40];
    if (withTime)
        std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", static_cast<int>(d->yearOfCommonEra()),
                      static_cast<int>(d->monthOfYear()), static_cast<int>(d->dayOfMonth()),
                      static_cast<int>(d->hourOfDay()), static_cast<int>(d->minuteOfHour()),
                      static_cast<int>(d->secondOfMinute()));
    else
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(d->yearOfCommonEra()),
                      static_cast<int>(d->monthOfYear()), static_cast<int>(d->dayOfMonth()));
    return buf;
}

// Works on a copy, so the date passed in keeps its own zone.
Ref<ZoCalendarDate> shownIn(const ZoCalendarDate* d, ZoTimeZone* zone) {
    auto c = cast<ZoCalendarDate>(d->copy());
    c->setTimeZone(zone);
    return c;
}
}  // namespace

// Gives null for a null text, a wrong field count or a field out of range. Otherwise the text is
// first turned into a moment, and only then is the zone chosen in which the date is handed back.
// The two _parsedDate flags are a second result, set on the parser.
Ref<ZoCalendarDate> VCalParser::parseDate(ZoString* text, bool setMiddayGMT, bool ignoreTZ) {
    if (!text) return nullptr;
    std::string s = text->utf8();
    int f[6] = {0, 0, 0, 0, 0, 0};
    char z = 0;
    const int n = readDateFields(s.c_str(), f, z);
    const int Y = f[0], M = f[1], D = f[2], h = f[3], m = f[4], sec = f[5];
    // Three fields are a date alone, six a date and time, seven a date and time with one more
    // character. Of those characters Z alone has a meaning; another one leaves the time local.
    if (n != 3 && n != 6 && n != 7) return nullptr;
    // Out-of-range fields make no date, rather than one that runs on.
    if (Y < 1 || Y > 9999 || M < 1 || M > 12 || D < 1 || D > daysInMonth(Y, M) || h < 0 || h > 24 || m < 0 ||
        m > 59 || sec < 0 || sec > 59 || (h == 24 && (m || sec))) {
        QLO_LOG("Date out of range: %@", text);
        return nullptr;
    }
    // These flags are set but not cleared here, so a caller reading several dates has to reset or
    // save them itself, as parseDaylight does.
    if (n == 3) _parsedDateHadNoTime = true;
    else if (h == 24) _parsedDateTimeIs240000 = true;
    Ref<ZoTimeZone> phone = phoneZone();
    Ref<ZoTimeZone> zone;
    // A Z wins over everything, then the TZ value if the device supports it, then the phone's
    // zone.
    if (n == 7 && z == 'Z') zone = gmtZone();
    else if (_supportsTZ && _tz) zone = _tz;
    else zone = phone;
    auto date = ZoCalendarDate::dateWithYear(Y, M, D, h, m, sec, zone);
    bool local = !(n == 7 && z == 'Z');
    if (local && zone == _tz && _daylights) {
        // A local time inside a DAYLIGHT period was written at that period's offset.
        double wall = date->timeIntervalSince1970() + static_cast<double>(_tz->secondsFromGMT());
        for (const auto& o : *_daylights) {
            auto* p = cast<ZoDictionary>(o.get());
            auto* off = cast<ZoNumber>(p->objectForKey("offset"));
            auto* b = cast<ZoDate>(p->objectForKey("begin date"));
            auto* e = cast<ZoDate>(p->objectForKey("end date"));
            // parseDaylight leaves out a bound it cannot read, so a period may lack one; such a
            // period is passed over.
            if (!off || !b || !e) continue;
            // "wall" is the clock reading taken as if it were GMT, so taking off the period's
            // offset gives the moment it would mean there. With TZ +01 and a period at +02, 12:00
            // is first taken as 11:00 GMT; here t is 10:00 GMT, and if that lies in the period the
            // date is rebuilt at +02.
            double t = wall - off->doubleValue();
            if (b->timeIntervalSince1970() <= t && t <= e->timeIntervalSince1970()) {
                if (auto fixed = ZoTimeZone::timeZoneForSecondsFromGMT(off->integerValue()))
                    date = ZoCalendarDate::dateWithYear(Y, M, D, h, m, sec, fixed);
                break;
            }
        }
    }
    // ignoreTZ affects only the zone the date is shown in: a local time was still read with _tz
    // above. This branch also keeps the zone search below from running while DAYLIGHT bounds are
    // being read.
    if (!_supportsTZ || setMiddayGMT || ignoreTZ || !_tz) {
        if (!date->timeZone()->isEqual(phone)) date->setTimeZone(phone);
    } else {
        // The fixed offset is set first and stays when no named zone fits. It also has to come
        // before possibleTimeZones, which is given the date with that zone.
        date->setTimeZone(computeFixedTimeZoneForDate(date, _tz, _daylights));
        if (auto zones = possibleTimeZones(date)) {
            QLO_LOG("Possible TimeZones: %@", zones);
            // Only zones that change exactly where every DAYLIGHT period read begins and ends.
            auto fits = ZoMutableArray::array();
            for (const auto& o : *zones) {
                auto* zz = cast<ZoTimeZone>(o.get());
                bool all = true;
                // Without DAYLIGHT periods there is nothing to test, so each candidate fits.
                if (_daylights)
                    for (const auto& q : *_daylights) {
                        auto* p = cast<ZoDictionary>(q.get());
                        auto* off = cast<ZoNumber>(p->objectForKey("offset"));
                        auto* b = cast<ZoDate>(p->objectForKey("begin date"));
                        auto* e = cast<ZoDate>(p->objectForKey("end date"));
                        if (!off || !b || !e) { all = false; break; }
                        auto at = [&](double t) {
                            return zz->secondsFromGMTForDate(ZoDate::dateWithTimeIntervalSince1970(t).get());
                        };
                        double bt = b->timeIntervalSince1970(), et = e->timeIntervalSince1970();
                        // The zone must have the period's offset at both bounds and another one a
                        // second before the start and a second after the end. The end is thus the
                        // last second of the period, and a bound that is one second off rules the
                        // zone out.
                        if (at(bt) != off->integerValue() || at(et) != off->integerValue() || at(bt - 1) == at(bt) ||
                            at(et + 1) == at(et)) {
                            all = false;
                            break;
                        }
                    }
                if (all) fits->addObject(zz);
            }
            if (fits->count()) {
                Ref<ZoTimeZone> chosen;
                auto system = ZoTimeZone::systemTimeZone();
                for (const auto& o : *fits)
                    if (o->isEqual(system)) chosen = cast<ZoTimeZone>(o.get());
                // The system's zone is preferred; failing that, the middle of the list is taken.
                // With five fits this is index 2, with one it is index 0.
                if (!chosen) chosen = cast<ZoTimeZone>(fits->objectAtIndex(fits->count() / 2));
                QLO_LOG("Final TimeZone: %@", chosen);
                date->setTimeZone(chosen);
            }
        }
    }
    if (setMiddayGMT) return vcal::middayGMT(date);
    return date;
}

// Gives the zone of the first period that holds the moment, both bounds included, else the
// standard offset of tz, else GMT. It does not return null, so parseDate can set the result
// without a test.
Ref<ZoTimeZone> VCalParser::computeFixedTimeZoneForDate(const ZoCalendarDate* date, ZoTimeZone* tz,
                                                        ZoArray* daylights) const {
    double t = date->timeIntervalSince1970();
    if (daylights)
        for (const auto& o : *daylights) {
            auto* p = cast<ZoDictionary>(o.get());
            auto* b = cast<ZoDate>(p->objectForKey("begin date"));
            auto* e = cast<ZoDate>(p->objectForKey("end date"));
            double bt = b ? b->timeIntervalSince1970() : 0, et = e ? e->timeIntervalSince1970() : 0;
            if (bt <= t && t <= et) {
                auto* off = cast<ZoNumber>(p->objectForKey("offset"));
                if (auto z = ZoTimeZone::timeZoneForSecondsFromGMT(off ? off->integerValue() : 0)) return z;
            }
        }
    auto z = ZoTimeZone::timeZoneForSecondsFromGMT(tz ? tz->secondsFromGMT() : 0);
    return z ? z : gmtZone();
}

// Has to be kept in step with getDTENDTimeFormatForAllDayFormat: the two together decide how one
// all-day event is written. A format not listed is written as a plain date and time.
int VCalParser::getDTSTARTTimeFormatForAllDayFormat(int format) {
    switch (format) {
    case kAllDayWithoutTime: return kTimeFormatDateOnly;
    case kAllDayOMA: return kTimeFormatMidnightLocal;
    case kAllDayMidnight:
    case kAllDayFromMidnightTo235900:
    case kAllDayCategoriesAndMidnight: return kTimeFormatMidnight;
    default: return kTimeFormatDate;
    }
}

// For the formats that end inside the last day, genClbDTEND moves the date back one day before
// this format is applied. An end at 00:00 on 6 May becomes 5 May with T240000 for kAllDayOMA.
int VCalParser::getDTENDTimeFormatForAllDayFormat(int format) const {
    switch (format) {
    case kAllDayWithoutTime: return kTimeFormatDateOnly;
    case kAllDayOMA: return kTimeFormat240000;
    case kAllDayMidnight:
    case kAllDayCategoriesAndMidnight: return kTimeFormatMidnight;
    case kAllDayFromMidnightTo235900: return _allDayEventWithEndDateAt235959 ? kTimeFormat235959 : kTimeFormat235900;
    default: return kTimeFormatDate;
    }
}

// Answers the fixed offset a reader of the written TZ and DAYLIGHT lines would apply at this
// moment. The first period that holds it wins, bounds included; outside the periods the standard
// offset counts.
Ref<ZoTimeZone> VCalParser::localZoneFor(double moment1970) const {
    if (_writingTZ) {
        for (const auto& p : _writtenDaylights)
            if (p.start <= moment1970 && moment1970 <= p.end)
                if (auto z = ZoTimeZone::timeZoneForSecondsFromGMT(p.offset)) return z;
        if (auto z = ZoTimeZone::timeZoneForSecondsFromGMT(_writtenStdOffset)) return z;
    }
    // Without a TZ line the phone reads local times in its own zone.
    return phoneZone();
}

Ref<ZoString> VCalParser::genDate(ZoCalendarDate* date, int timeFormat, bool forceInLocal) {
    if (!date) return nullptr;
    Ref<ZoCalendarDate> d = date;
    if (timeFormat != kTimeFormatDate) {
        Ref<ZoTimeZone> ref = _writingTZ && _refTZ ? Ref<ZoTimeZone>(_refTZ) : phoneZone();
        // The day and time are taken over as shown, not converted, so that an all-day date cannot
        // slip to a neighbouring day. Midnight on 5 May at +02 is 22:00 GMT on 4 May; rebuilt in a
        // GMT reference zone it is still 5 May.
        d = ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(),
                                         date->hourOfDay(), date->minuteOfHour(), date->secondOfMinute(), ref);
        switch (timeFormat) {
        // These two forms return early, without a zone mark, because they name a day and not a
        // moment.
        case kTimeFormatDateOnly: return ZoStr(fields(d, false));
        case kTimeFormat240000: return ZoStr(fields(d, false) + "T240000");
        case kTimeFormatMidnight:
        case kTimeFormatMidnightLocal: d = vcal::convertToMidnightInTimeZone(d, ref); break;
        case kTimeFormat235900:
        case kTimeFormat235959:
            d = ZoCalendarDate::dateWithYear(d->yearOfCommonEra(), d->monthOfYear(), d->dayOfMonth(), 23, 59,
                                             timeFormat == kTimeFormat235959 ? 59 : 0, ref);
            break;
        default: break;
        }
    }
    // Local text carries no Z. The zone is looked up for this very moment, so a summer and a
    // winter date in one record can get different offsets.
    if (_genLocalDatesForCurrentVCal || timeFormat == kTimeFormatMidnightLocal || forceInLocal)
        return ZoStr(fields(shownIn(d, localZoneFor(d->timeIntervalSince1970())), true));
    return ZoStr(fields(shownIn(d, gmtZone()), true) + "Z");
}

Ref<ZoString> VCalParser::genDate(ZoObject* date) {
    auto* d = cast<ZoCalendarDate>(date);
    if (!d) {
        if (auto* plain = cast<ZoDate>(date)) {
            // GMT is just a holder here: for kTimeFormatDate the text is shown in a zone chosen
            // later, whatever zone the date has.
            auto c = ZoCalendarDate::dateWithDate(plain, gmtZone());
            return genDate(c.get(), kTimeFormatDate, false);
        }
        return nullptr;
    }
    return genDate(d, kTimeFormatDate, false);
}

// Gives seconds east of GMT. An error and a real +00 both give 0, so a caller that must tell them
// apart has to pass "ok".
int VCalParser::parseTimeZone(const ZoString* text, bool* ok) {
    if (ok) *ok = false;
    if (!text) return 0;
    std::string s = text->utf8();
    if (s.size() < 3) {
        QLO_LOG("Skipping erroneous TZ received: <%@>", text);
        return 0;
    }
    if (s[0] != '+' && s[0] != '-') {
        QLO_LOG("Erroneous TZ value: %@", text);
        return 0;
    }
    long hours = vcal::leadingInt(s.substr(1, s[1] == '+' || s[1] == '-' ? 0 : std::string::npos));
    long minutes = 0;
    // Minutes are read in the six-character form alone: "+05:30" gives 5 * 3600 + 30 * 60 = 19800,
    // and "-03" gives -10800.
    if (s.size() == 6) {
        if (s[3] != ':') {
            QLO_LOG("Erroneous TZ value: %@", text);
            return 0;
        }
        minutes = vcal::leadingInt(s.substr(4));
    }
    // Offsets beyond a day either way, or minutes past 59, are no zone.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
        QLO_LOG("Erroneous TZ value: %@", text);
        return 0;
    }
    int v = static_cast<int>(hours * 3600 + minutes * 60);
    if (ok) *ok = true;
    return s[0] == '-' ? -v : v;
}

// Splits the absolute value, so the sign does not disturb the division: -12600 gives 3 hours and
// 30 minutes, written "-03:30", and 3600 gives "+01". Seconds below a full minute are dropped.
// Both lengths are ones parseTimeZone reads.
Ref<ZoString> VCalParser::genTZValueForOffset(int seconds) {
    int a = seconds < 0 ? -seconds : seconds;
    int h = a / 3600, m = (a % 3600) / 60;
    char buf[24];
    if (m) std::snprintf(buf, sizeof buf, "%c%02d:%02d", seconds < 0 ? '-' : '+', h, m);
    else std::snprintf(buf, sizeof buf, "%c%02d", seconds < 0 ? '-' : '+', h);
    return ZoStr(buf);
}

// Reads the parts by position: TRUE or FALSE, offset, begin, end and two names. FALSE gives null
// without a log entry, as there is no period to keep. An empty offset or bound, or a seventh part,
// rejects the whole value, while a shorter list is accepted with the keys it has.
Ref<ZoDictionary> VCalParser::parseDaylight(ZoString* text) {
    if (!text) return nullptr;
    auto parts = text->componentsSeparatedByString(ZoStr(";"));
    auto out = ZoMutableDictionary::dictionary();
    auto illegal = [&]() -> Ref<ZoDictionary> {
        QLO_LOG("Illegal DAYLIGHT property value received: %@", text);
        return nullptr;
    };
    for (ZoUInteger i = 0; i < parts->count(); ++i) {
        auto* p = cast<ZoString>(parts->objectAtIndex(i));
        switch (i) {
        case 0: {
            auto l = p->lowercaseString()->utf8();
            if (l == "false") return nullptr;
            if (l != "true") return illegal();
            break;
        }
        case 1: {
            if (p->length() == 0) return illegal();
            bool ok = false;
            int off = parseTimeZone(p, &ok);
            if (!ok) return illegal();
            out->setObject(ZoNumber::numberWithInt(off), "offset");
            break;
        }
        case 2:
        case 3: {
            if (p->length() == 0) return illegal();
            // parseDate marks its findings on the parser. They are put back, so that a period
            // bound is not taken for the event's own date.
            bool noTime = _parsedDateHadNoTime, is24 = _parsedDateTimeIs240000;
            auto d = parseDate(p, false, true);
            _parsedDateHadNoTime = noTime;
            _parsedDateTimeIs240000 = is24;
            if (d) out->setObject(d, i == 2 ? "begin date" : "end date");
            break;
        }
        case 4:
        case 5:
            if (p->length()) out->setObject(p, i == 4 ? "std" : "dtd");
            break;
        default: return illegal();
        }
    }
    return out;
}

// Relies on _isAllDayEvent, _isRecurrent and _isTodo, so when writing it may be asked only after
// preGeneration has set them. A task must pass the regular or recurrent test as well as the one
// for tasks.
bool VCalParser::supportsTZForCurrentVCal() const {
    if (!_supportsTZ) return false;
    if (_isAllDayEvent) return false;
    if (_isRecurrent && !_supportsTZInRecurrentEvents) return false;
    if (!_isRecurrent && !_supportsTZInRegularEvents) return false;
    if (_supportsTZInTodo) return true;
    return !_isTodo;
}

int VCalParser::genTZForRefDate(ZoCalendarDate* date) {
    if (!date || !date->timeZone()) return kParseOK;
    // The standard offset is written even when the date lies in summer time; the difference is
    // left to the DAYLIGHT lines.
    return genItem(ZoStr("TZ"), nullptr, genTZValueForOffset(standardOffset(date->timeZone())), false);
}

int VCalParser::genDAYLIGHTForRefDate(ZoCalendarDate* date) {
    if (!date || !date->timeZone()) return kParseOK;
    // A non-positive count means the default span of five years.
    int years = _maxDAYLIGHTNumber > 0 ? _maxDAYLIGHTNumber : 5;
    int keep = _maxDAYLIGHTNumber > 0 ? _maxDAYLIGHTNumber : 5;
    auto list = computeTZPeriodListForRefDate(date->timeZone(), date, 1, years, true);
    QLO_LOG("DST Periods: %@", list);
    if (!list) return kParseOK;
    // genCalProps sets this offset before it calls here; the period bounds below are shown with it
    // when dates are local.
    int std = _writtenStdOffset;
    auto stdZone = ZoTimeZone::timeZoneForSecondsFromGMT(std);
    int n = 0;
    for (const auto& o : *list) {
        if (n++ >= keep) break;
        auto* p = static_cast<VCalParserTZPeriod*>(o.get());
        auto value = ZoMutableString::string();
        genValuePart(ZoStr("TRUE"), value, false);
        genValuePart(genTZValueForOffset(p->offset()), value, false);
        // Period bounds are read back at the TZ line's offset.
        auto text = [&](double t) -> Ref<ZoString> {
            auto d = ZoCalendarDate::dateWithTimeIntervalSince1970(t);
            if (!_genLocalDatesForCurrentVCal) return genDate(d.get(), kTimeFormatDate, false);
            d->setTimeZone(stdZone ? stdZone.get() : gmtZone().get());
            return ZoStr(fields(d, true));
        };
        genValuePart(text(p->startInterval()), value, false);
        genValuePart(text(p->endInterval()), value, true);
        trimComponedPropValue(value);
        if (value->length() == 0) continue;
        // Kept so that localZoneFor later uses the same periods the reader finds in the lines.
        _writtenDaylights.push_back({p->startInterval(), p->endInterval(), p->offset()});
        int code = genItem(ZoStr("DAYLIGHT"), nullptr, value, false);
        if (code != kParseOK) return code;
    }
    return kParseOK;
}

// Gives six numbers: years, months, days, hours, minutes, seconds. Weeks are added to the days, so
// "P1W2DT3H" gives 0, 0, 9, 3, 0, 0.
Ref<ZoArray> VCalParser::parseDuration(const ZoString* text) {
    if (!text || text->length() <= 1) return nullptr;
    std::string s = text->utf8();
    if (s[0] != 'P') {
        QLO_LOG("Bad duration value: %@", text);
        return nullptr;
    }
    long v[6] = {0, 0, 0, 0, 0, 0};
    bool time = false;
    long num = 0;
    bool haveNum = false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            // Further digits are dropped once the number has reached 100000000, which keeps it
            // below 1000000000.
            if (num < 100000000) num = num * 10 + (c - '0');
            haveNum = true;
            continue;
        }
        switch (c) {
        case 'T': time = true; break;
        case 'Y': v[0] = num; break;
        // M means months before the T and minutes after it.
        case 'M': v[time ? 4 : 1] = num; break;
        case 'W': v[2] += num * 7; break;
        case 'D': v[2] += num; break;
        case 'H': v[3] = num; break;
        case 'S': v[5] = num; break;
        default: QLO_LOG("Bad duration value: %@", text); return nullptr;
        }
        num = 0;
        haveNum = false;
    }
    (void)haveNum;
    auto out = ZoMutableArray::array();
    for (long x : v) out->addObject(ZoNumber::numberWithLong(x));
    return out;
}

Ref<ZoArray> VCalParser::getDurationArrayFromNumber(ZoNumber* seconds, ZoCalendarDate* date) {
    if (!seconds || !date) return nullptr;
    auto later = ZoCalendarDate::dateWithTimeIntervalSinceReferenceDate(date->timeIntervalSinceReferenceDate() +
                                                                        seconds->doubleValue());
    later->setTimeZone(date->timeZone());
    // Calendar difference, greedily from years down to seconds.
    long amounts[6] = {0, 0, 0, 0, 0, 0};
    Ref<ZoCalendarDate> cur = date;
    double target = later->timeIntervalSinceReferenceDate();
    const int units[6][6] = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                             {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
    for (int u = 0; u < 6; ++u) {
        for (int guard = 0; guard < 100000; ++guard) {
            // Each step starts from the date reached so far, so real month lengths count. In GMT,
            // 31 days from 1 January are one month, but from 1 April one month and one day.
            auto next = cur->dateByAddingYears(units[u][0], units[u][1], units[u][2], units[u][3], units[u][4], units[u][5]);
            if (next->timeIntervalSinceReferenceDate() > target) break;
            cur = next;
            ++amounts[u];
        }
    }
    auto out = ZoMutableArray::array();
    for (long x : amounts) out->addObject(ZoNumber::numberWithLong(x));
    return out;
}

// The way back from the six numbers. It needs the same start date, since a month or a year has no
// fixed length in seconds; an element that is not a number counts as 0.
Ref<ZoNumber> VCalParser::getDurationNumberFromArray(ZoArray* a, ZoCalendarDate* date) {
    if (!a || !date || a->count() < 6) return nullptr;
    auto n = [&](int i) { auto* x = cast<ZoNumber>(a->objectAtIndex(i)); return x ? x->integerValue() : 0; };
    auto later = date->dateByAddingYears(n(0), n(1), n(2), n(3), n(4), n(5));
    return ZoNumber::numberWithDouble(later->timeIntervalSinceReferenceDate() - date->timeIntervalSinceReferenceDate());
}

// _curTriggerDate must be set before the call; genAlarmType does this with the first part of the
// alarm. A duration of 90000 seconds in GMT gives "P1DT1H".
Ref<ZoString> VCalParser::genDuration(ZoNumber* seconds) {
    QLO_ASSERT(_curTriggerDate);
    auto a = getDurationArrayFromNumber(seconds, cast<ZoCalendarDate>(_curTriggerDate.get()));
    if (!a) {
        QLO_LOG("Failed to generate duration : %@", seconds);
        return nullptr;
    }
    long v[6];
    for (int i = 0; i < 6; ++i) v[i] = cast<ZoNumber>(a->objectAtIndex(i))->longValue();
    if (!v[0] && !v[1] && !v[2] && !v[3] && !v[4] && !v[5]) {
        QLO_LOG("Strange, we have a ZERO duration !");
        // An empty text and not null, because genAlarmType takes null as a failure and gives up
        // the record.
        return ZoStr("");
    }
    std::string s = "P";
    if (v[0]) s += std::to_string(v[0]) + "Y";
    if (v[1]) s += std::to_string(v[1]) + "M";
    if (v[2]) s += std::to_string(v[2]) + "D";
    // The T is written only when a time part follows; it is what separates "P1M", a month, from
    // "PT1M", a minute.
    if (v[3] || v[4] || v[5]) {
        s += "T";
        if (v[3]) s += std::to_string(v[3]) + "H";
        if (v[4]) s += std::to_string(v[4]) + "M";
        if (v[5]) s += std::to_string(v[5]) + "S";
    }
    return ZoStr(s);
}

Ref<ZoObject> VCalParser::parseInt(ZoString* text) {
    return text ? ZoNumber::numberWithLong(vcal::leadingInt(text->utf8())) : nullptr;
}

// An object that is not a number gives null, which genAlarmType treats as a failed part.
Ref<ZoString> VCalParser::genInt(ZoObject* number) {
    auto* n = cast<ZoNumber>(number);
    return n ? ZoStr(std::to_string(static_cast<long long>(n->longLongValue()))) : nullptr;
}

}  // namespace formats
