// RRULE texts read and written, and whether the phone holds a rule.
#include "CALCore/CALEventExploder.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "VCalSupport.hpp"
#include "formats/VCalParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace calcore;

namespace formats {

namespace {
// An empty rest passes too, so the caller checks the length first; a lone "#" must not count as a
// number.
bool allDigits(const std::string& s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
const char* const kWeekDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
// Sunday is 0 and Saturday 6, the numbering of dayOfWeek(), because deviceHandleRule compares the
// two directly. A null or unknown name gives -1.
int weekDayIndex(const ZoString* name) {
    if (!name) return -1;
    for (int i = 0; i < 7; ++i)
        if (name->isEqualToString(std::string_view(kWeekDays[i]))) return i;
    return -1;
}
ZoArray* listOf(ZoDictionary* d, const ZoString* key) { return d ? cast<ZoArray>(d->objectForKey(key)) : nullptr; }
bool nonEmpty(ZoArray* a) { return a && a->count() > 0; }
// Takes a number or a numeric text; other objects count as 0. An absent interval or count
// therefore reads as 0, which the callers treat as not given.
long intOf(ZoObject* o) {
    if (auto* n = cast<ZoNumber>(o)) return n->longValue();
    if (auto* s = cast<ZoString>(o)) return vcal::leadingInt(s->utf8());
    return 0;
}
bool inList(ZoArray* list, long v) {
    for (const auto& o : *list)
        if (intOf(o.get()) == v) return true;
    return false;
}
}  // namespace

// Matches the leading letters against the codes and reads the rest as the interval: "MP2" gives
// frequency 3 and interval 2. The numbers 1 to 6 also index the tables in
// getRecurrenceForFrequency and genRRULEWithFrequency, so the three must change together. On false
// the outputs are left untouched.
bool VCalParser::parseRRulePart(const ZoString* token, int* frequency, int* interval) {
    if (!token) return false;
    std::string s = token->utf8();
    if (s.size() < 2) return false;
    static const std::pair<const char*, int> codes[] = {{"MP", 3}, {"MD", 4}, {"YM", 5}, {"YD", 6}, {"D", 1}, {"W", 2}};
    for (const auto& [code, value] : codes) {
        std::size_t n = std::char_traits<char>::length(code);
        if (s.compare(0, n, code) != 0) continue;
        // A one-letter code needs a digit right behind it, so "DX" is refused. A two-letter code
        // does not: "MP" alone passes with interval 0.
        if (n == 1 && s.size() >= 2 && (s[1] < '0' || s[1] > '9')) continue;
        *frequency = value;
        *interval = static_cast<int>(vcal::leadingInt(s.substr(n)));
        return true;
    }
    return false;
}

// Reads an end mark: "#10" gives 10, and "#0" gives 0, which stands for no end. "#", "#5x" and
// "#-1" are refused, and parseRRule then keeps such a token as a modifier. leadingInt clamps long
// runs of digits, so the cast to int cannot overflow.
bool VCalParser::parseRRulePart(const ZoString* token, int* count) {
    if (!token) return false;
    std::string s = token->utf8();
    if (s.size() < 2 || s[0] != '#' || !allDigits(s, 1)) return false;
    *count = static_cast<int>(vcal::leadingInt(s.substr(1)));
    return true;
}

// Takes the first token as frequency and interval, tries the last as an end, and hands what lies
// between to getRecurrenceForFrequency. "MP1 2+ TU #5" becomes code 3, interval 1, modifiers "2+"
// and "TU", and count 5. A null text or an unknown first token gives null.
Ref<ZoMutableDictionary> VCalParser::parseRRule(ZoString* text) {
    if (!text) return nullptr;
    auto tokens = text->componentsSeparatedByString(ZoStr(" "));
    if (tokens->count() == 0) return nullptr;
    int code = 0, interval = 0;
    if (!parseRRulePart(cast<ZoString>(tokens->objectAtIndex(0)), &code, &interval)) {
        QLO_LOG("Bad Recurrence Rule frequency : %@", text);
        return nullptr;
    }
    // "D0" or "MP" without digits: every period.
    if (interval < 1) interval = 1;
    Ref<ZoCalendarDate> until;
    int count = 0;
    bool lastIsEnd = false;
    ZoUInteger n = tokens->count();
    if (n > 1) {
        auto* last = cast<ZoString>(tokens->objectAtIndex(n - 1));
        // Trying the last token as a date must leave no trace: it may be a weekday or a count, and
        // these flags describe a date parsed earlier. They are saved here and put back whatever
        // the outcome.
        bool noTime = _parsedDateHadNoTime, is24 = _parsedDateTimeIs240000;
        until = parseDate(last, false, false);
        _parsedDateHadNoTime = noTime;
        _parsedDateTimeIs240000 = is24;
        if (until) lastIsEnd = true;
        else if (parseRRulePart(last, &count)) lastIsEnd = true;
    }
    auto mods = ZoMutableArray::array();
    // A last token that was neither a date nor a count stays in the modifiers, so a rule that ends
    // in a weekday keeps that weekday.
    for (ZoUInteger i = 1; i < n - (lastIsEnd ? 1 : 0); ++i) mods->addObject(tokens->objectAtIndex(i));
    return getRecurrenceForFrequency(code, interval, mods->count() ? mods.get() : nullptr, until, count);
}

Ref<ZoMutableDictionary> VCalParser::getRecurrenceForFrequency(int code, int interval, ZoArray* modifiers,
                                                               ZoCalendarDate* endDate, int count) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(ZoNumber::numberWithInt(interval), HarloAttribute_Calendars_Recurrence_Interval);
    // The end date wins over the count, and a count of 0 is not stored. A rule with neither key
    // repeats forever, and deviceHandleRule looks for the presence of these keys.
    if (endDate) r->setObject(endDate, HarloAttribute_Calendars_Recurrence_Until);
    else if (count != 0) r->setObject(ZoNumber::numberWithInt(count), HarloAttribute_Calendars_Recurrence_Count);
    // Codes 3 and 4 share "monthly", 5 and 6 share "yearly"; which by-list gets filled below is
    // what tells them apart later.
    static const char* const kFreq[] = {"", "daily", "weekly", "monthly", "monthly", "yearly", "yearly"};
    if (code < 1 || code > 6) return nullptr;
    r->setObject(ZoStr(kFreq[code]), HarloAttribute_Calendars_Recurrence_Frequency);
    // Without modifiers the rule carries no by-list, and vcal::normalizeRecurrences can derive one
    // from the start date.
    if (!modifiers || code == 1) return r;
    auto days = ZoMutableArray::array(), freqs = ZoMutableArray::array(), ints = ZoMutableArray::array();
    // In an MP rule a position holds for the weekdays after it until the next position: "1+ MO TU
    // 2- FR" gives the three days the positions 1, 1 and -2. A weekday ahead of the first position
    // gets 0.
    int running = 0;
    for (const auto& o : *modifiers) {
        auto* m = cast<ZoString>(o.get());
        std::string s = m ? m->utf8() : std::string();
        auto* day = m ? cast<ZoString>(_vCalWeekDay2Tressel->objectForKey(m)) : nullptr;
        switch (code) {
        case 2:
            if (day) {
                // days and freqs must grow together, since readers pair them by index. Weekly days
                // have no position, hence the 0.
                days->addObject(day);
                freqs->addObject(ZoNumber::numberWithInt(0));
            } else {
                QLO_LOG("Skipping unknown vCal week day : %@", m);
            }
            break;
        case 3:
            if (day) {
                days->addObject(day);
                freqs->addObject(ZoNumber::numberWithInt(running));
            } else {
                // The sign trails the digits: "2-" is read as 2 and becomes -2, the second from
                // the end. A token without a number is skipped and leaves the previous position in
                // force.
                long v = vcal::leadingInt(s);
                if (v == 0) QLO_LOG("Skipping unknown frequency modifier : %@", m);
                else running = static_cast<int>(!s.empty() && s.back() == '-' ? -v : v);
            }
            break;
        case 4: {
            // "LD", the last day of the month, is held as -1; "3-" becomes -3, counted from the
            // end in the same way.
            long v = s == "LD" ? -1 : vcal::leadingInt(s);
            if (s != "LD" && !s.empty() && s.back() == '-') v = -v;
            ints->addObject(ZoNumber::numberWithLong(v));
            break;
        }
        default: ints->addObject(ZoNumber::numberWithLong(vcal::leadingInt(s))); break;
        }
    }
    if (code == 2 || code == 3) {
        r->setObject(days, HarloAttribute_Calendars_Recurrence_Bydaydays);
        r->setObject(freqs, HarloAttribute_Calendars_Recurrence_Bydayfreq);
    } else if (code == 4) {
        r->setObject(ints, HarloAttribute_Calendars_Recurrence_Bymonthday);
    } else if (code == 5) {
        r->setObject(ints, HarloAttribute_Calendars_Recurrence_Bymonth);
    } else {
        r->setObject(ints, HarloAttribute_Calendars_Recurrence_Byyearday);
    }
    return r;
}

// Writes the form parseRRule reads: code 3, interval 2, modifiers "1+" and "MO" and count 5 give
// "MP2 1+ MO #5". Modifiers are appended unchanged, so they must already be in vCal spelling. A
// code outside 1 to 6 gives null, which genClbRRULEList reports as not writable.
Ref<ZoString> VCalParser::genRRULEWithFrequency(int code, int interval, ZoArray* modifiers, ZoCalendarDate* endDate,
                                                int count) {
    static const char* const kCodes[] = {"", "D", "W", "MP", "MD", "YM", "YD"};
    if (code < 1 || code > 6) return nullptr;
    std::string s = std::string(kCodes[code]) + std::to_string(interval < 1 ? 1 : interval);
    if (modifiers)
        for (const auto& o : *modifiers) s += " " + o->description()->utf8();
    if (endDate) {
        Ref<ZoCalendarDate> until = endDate;
        Ref<ZoCalendarDate> ref;
        // Picks the date whose clock time the until date may borrow: the start of the task or
        // event, or the event's end. With neither flag set, ref stays null and the until date
        // keeps its own time.
        if (_setUntilTimeWithStartTime)
            ref = cast<ZoCalendarDate>(_objToDump->objectForKey(
                _isTodo ? static_cast<ZoString*>(HarloAttribute_Calendars_Task_StartDate)
                        : static_cast<ZoString*>(HarloAttribute_Calendars_Event_StartDate)));
        else if (_setUntilTimeWithEndTime)
            ref = cast<ZoCalendarDate>(_objToDump->objectForKey(HarloAttribute_Calendars_Event_EndDate));
        int fmt = kTimeFormatDate;
        // An all-day event writes its until date in the format of its own start or end; other
        // records keep kTimeFormatDate.
        if (_isAllDayEvent && !_isTodo)
            fmt = _setUntilTimeWithEndTime ? getDTENDTimeFormatForAllDayFormat(_allDayEventFormat)
                                           : getDTSTARTTimeFormatForAllDayFormat(_allDayEventFormat);
        // A date-only until has no clock time of its own, so its day is kept and the time and zone
        // come from ref. An until on 31 December with a start at 09:30 becomes 31 December, 09:30,
        // in the start's zone.
        if (_untilDateIsDateOnly && fmt == kTimeFormatDate && ref)
            until = ZoCalendarDate::dateWithYear(until->yearOfCommonEra(), until->monthOfYear(), until->dayOfMonth(),
                                                 ref->hourOfDay(), ref->minuteOfHour(), ref->secondOfMinute(),
                                                 ref->timeZone());
        s += " " + genDate(until, fmt, _untilDateInLocal)->utf8();
    } else if (count != 0) {
        s += " #" + std::to_string(count);
    } else {
        s += " #0";
    }
    return ZoStr(s);
}

// Picks a code and modifiers for a stored rule, has genRRULEWithFrequency build the text and
// passes it to genItem. The first rule that fails ends the run with its error, after earlier ones
// have already gone to genItem. A missing rule array gives kParseNotFound; an empty one gives
// kParseOK with nothing written.
int VCalParser::genClbRRULEList() {
    auto* rules = cast<ZoArray>(_objToDump->objectForKey(keyFor("RRULE")));
    if (!rules) return kParseNotFound;
    for (const auto& o : *rules) {
        auto* r = cast<ZoDictionary>(o.get());
        if (!r) return kVCalRRuleNotWritable;
        auto* freq = cast<ZoString>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Frequency));
        std::string f = freq ? freq->utf8() : std::string();
        auto* days = listOf(r, HarloAttribute_Calendars_Recurrence_Bydaydays);
        auto* dayFreqs = listOf(r, HarloAttribute_Calendars_Recurrence_Bydayfreq);
        auto* monthDays = listOf(r, HarloAttribute_Calendars_Recurrence_Bymonthday);
        auto* months = listOf(r, HarloAttribute_Calendars_Recurrence_Bymonth);
        auto* yearDays = listOf(r, HarloAttribute_Calendars_Recurrence_Byyearday);
        auto mods = ZoMutableArray::array();
        int code = 0;
        // Null for a weekday name that is not in the table; the loops below leave that day out and
        // go on with the rest.
        auto dayToken = [&](ZoObject* name) -> ZoString* {
            auto* t = cast<ZoString>(_tresselWeekDay2vCal->objectForKey(name));
            if (!t) QLO_LOG("Skipping unknown Tressel week day : %@", name);
            return t;
        };
        if (f == "daily") {
            code = 1;
        } else if (f == "weekly") {
            code = 2;
            // Without weekday support a bare "W" code goes out. deviceHandleRule accepts weekdays
            // for such a remote just when there is a single one and it is the start's own.
            if (nonEmpty(days) && _vCalRecWeeklyWithWeekDay)
                for (const auto& d : *days)
                    if (auto* t = dayToken(d.get())) mods->addObject(t);
        } else if (f == "monthly") {
            // A text holds a single code, so weekdays win when a rule has month days as well.
            // deviceHandleRule checks its monthly limits in the same order.
            if (nonEmpty(days)) {
                code = 3;
                // A position is written where it differs from the one before: 1, 1, -2 give "1+ MO
                // TU 2- FR". Starting at 0 means that leading days without a position get no
                // prefix.
                long prev = 0;
                for (ZoUInteger i = 0; i < days->count(); ++i) {
                    auto* t = dayToken(days->objectAtIndex(i));
                    if (!t) continue;
                    long n = dayFreqs && i < dayFreqs->count() ? intOf(dayFreqs->objectAtIndex(i)) : 0;
                    if (n != prev) {
                        mods->addObject(n >= 0 ? ZoString::stringWithFormat("%ld+", n)
                                               : ZoString::stringWithFormat("%ld-", -n));
                        prev = n;
                    }
                    mods->addObject(t);
                }
            } else if (nonEmpty(monthDays)) {
                code = 4;
                if (_vCalRecMonthlyByDayWithMonthDay)
                    for (const auto& d : *monthDays) {
                        long n = intOf(d.get());
                        // Mirrors what getRecurrenceForFrequency reads: -1 becomes "LD", 15 stays
                        // "15" and -3 becomes "3-".
                        mods->addObject(n == -1  ? ZoStr("LD")
                                        : n >= 0 ? ZoString::stringWithFormat("%ld", n)
                                                 : ZoString::stringWithFormat("%ld-", -n));
                    }
            } else {
                QLO_LOG("No frequency modifier for Monthly Recurrence: %@", r);
                // With neither list a bare code is written, MD if the remote has it and otherwise
                // MP.
                if (_vCalRecMonthlyByDay) code = 4;
                else if (_vCalRecMonthlyByPos) code = 3;
                else return kVCalRRuleNotWritable;
            }
        } else if (f == "yearly") {
            if (nonEmpty(months)) {
                code = 5;
                if (_vCalRecYearlyByMonthWithMonthNumber)
                    for (const auto& m : *months) mods->addObject(ZoString::stringWithFormat("%ld", intOf(m.get())));
            } else if (nonEmpty(yearDays)) {
                code = 6;
                for (const auto& m : *yearDays) mods->addObject(ZoString::stringWithFormat("%ld", intOf(m.get())));
            } else {
                QLO_LOG("No frequency modifier for Yearly Recurrence: %@", r);
                if (_vCalRecYearlyByMonth) code = 5;
                else return kVCalRRuleNotWritable;
            }
        } else {
            QLO_LOG("Bad (or no) recurrence frequency set: (%@)", r);
            return kVCalRRuleNotWritable;
        }
        auto* until = cast<ZoCalendarDate>(r->objectForKey(HarloAttribute_Calendars_Recurrence_Until));
        // An absent interval reads as 0 and is written as 1. An absent count reads as 0 and, with
        // no until date either, is written as "#0", forever.
        auto text = genRRULEWithFrequency(code, static_cast<int>(intOf(r->objectForKey(HarloAttribute_Calendars_Recurrence_Interval))),
                                          mods, until, static_cast<int>(intOf(r->objectForKey(HarloAttribute_Calendars_Recurrence_Count))));
        if (!text) return kVCalRRuleNotWritable;
        int c = genItem(ZoStr("RRULE"), nullptr, text, false);
        if (c != kParseOK) return c;
    }
    return kParseOK;
}

// Looks for a raw CATEGORIES property of an all-day event whose value is in _birthdayCategories.
// The value is compared whole, so a text that lists several categories is not split. Without
// categories or raw properties the answer is false.
bool VCalParser::isBirthdayEvent(ZoDictionary* event, ZoArray* rawProperties) const {
    auto* allDay = event ? cast<ZoNumber>(event->objectForKey(HarloAttribute_Calendars_Event_AllDay)) : nullptr;
    auto* entity = event ? cast<ZoString>(event->objectForKey(HarloRecordEntityNameKey)) : nullptr;
    if (!entity || !entity->isEqual(HarloEntity_Calendars_Event) || !allDay || !allDay->boolValue()) return false;
    if (!_birthdayCategories || !rawProperties) return false;
    for (const auto& o : *rawProperties) {
        auto* d = cast<ZoDictionary>(o.get());
        auto* name = d ? cast<ZoString>(d->objectForKey("Name")) : nullptr;
        if (!name || !name->isEqualToString(std::string_view("CATEGORIES"))) continue;
        auto text = vcal::textOf(d->objectForKey("Value"));
        if (text && _birthdayCategories->containsObject(text)) {
            QLO_LOG("This is a Birthday event");
            return true;
        }
    }
    return false;
}

// Answers whether the remote can hold the rule as a recurrence; the log texts call the other
// outcome exploding. General limits come first, then those of the frequency, and the first one not
// met is logged and decides. rule and event are required; a null extra means no birthday, a null
// original no exceptions.
bool VCalParser::deviceHandleRule(ZoDictionary* rule, ZoDictionary* event, ZoArray* extra, ZoDictionary* original) {
    QLO_LOG("RRULE> Checking Recurrence Rule: %@\nFor event: %@\nExtra properties: %@", rule, event, extra);
    if (!rule || !event) return false;
    auto no = [](auto... args) {
        QLO_LOG(args...);
        return false;
    };
    auto* start = cast<ZoCalendarDate>(event->objectForKey(HarloAttribute_Calendars_Event_StartDate));
    auto* freq = cast<ZoString>(rule->objectForKey(HarloAttribute_Calendars_Recurrence_Frequency));
    std::string f = freq ? freq->utf8() : std::string();
    bool hasUntil = rule->objectForKey(HarloAttribute_Calendars_Recurrence_Until) != nullptr;
    long count = intOf(rule->objectForKey(HarloAttribute_Calendars_Recurrence_Count));
    bool hasCount = rule->objectForKey(HarloAttribute_Calendars_Recurrence_Count) != nullptr;
    long interval = intOf(rule->objectForKey(HarloAttribute_Calendars_Recurrence_Interval));
    auto* days = listOf(rule, HarloAttribute_Calendars_Recurrence_Bydaydays);
    auto* monthDays = listOf(rule, HarloAttribute_Calendars_Recurrence_Bymonthday);
    auto* months = listOf(rule, HarloAttribute_Calendars_Recurrence_Bymonth);
    auto* yearDays = listOf(rule, HarloAttribute_Calendars_Recurrence_Byyearday);
    // An absent interval and an empty list of allowed values both pass, as no list means no limit.
    // With 1 and 2 allowed, an interval of 3 is refused.
    auto intervalRefused = [&](ZoArray* allowed) { return interval >= 1 && nonEmpty(allowed) && !inList(allowed, interval); };
    // Dates are counted just for rules with an end, since an endless rule has no total. Fewer than
    // two dates means that nothing repeats.
    if (_vCalRecDropIfUseless && (hasUntil || hasCount)) {
        if (CALEventExploder::datesProducedCountForRecurrence(rule, event) < 2)
            return no("RRULE> Exploding> Remote drops useless recurrences");
    }
    // Tests the count's value, not its presence: a stored 0 means no end and passes.
    if (_vCalRecOnlyForever && (hasUntil || count != 0))
        return no("RRULE> Exploding> Remote only supports 'forever' recurrences (ie: #0)");
    // The text written by genRRULEWithFrequency has no place for a week start, so a rule that
    // names one would lose it.
    if (auto* ws = cast<ZoString>(rule->objectForKey(HarloAttribute_Calendars_Recurrence_Weekstartday)))
        if (ws->length()) return no("RRULE> Exploding> Event have a Week Start Day (%@)", ws);
    bool yearlyForever = f == "yearly" && !hasUntil && !hasCount;
    bool birthday = isBirthdayEvent(event, extra);
    if (birthday && !yearlyForever) return no("RRULE> Exploding> This is a birthday event, but not 'yearly forever'");
    // Exception dates and detached events both count as exceptions: 3 dates and 2 detached events
    // make 5.
    long ex = 0;
    if (original) {
        if (auto* a = listOf(original, HarloAttribute_Calendars_Event_ExceptionDates)) ex += static_cast<long>(a->count());
        if (auto* a = listOf(original, HarloRelationship_Calendars_Event_DetachedEvents)) ex += static_cast<long>(a->count());
    }
    if (!_vCalExDatesSupport && ex > 0) return no("RRULE> Exploding> Remote doesn't support EXDATES (%d)", static_cast<int>(ex));
    // A limit that is missing or below 1 means no limit. With a limit of 4, four exceptions pass
    // and five are refused.
    if (_vCalExDatesSupport && _vCalRecMaxExDatesNb && _vCalRecMaxExDatesNb->longValue() >= 1 &&
        ex > _vCalRecMaxExDatesNb->longValue())
        return no("RRULE> Exploding> Too many EXDATES (%d)", static_cast<int>(ex));
    long startDay = start ? start->dayOfWeek() : -1;
    // Needs a non-empty list, which the branches below check before calling it.
    auto firstDay = [&](ZoArray* a) { return weekDayIndex(cast<ZoString>(a->objectAtIndex(0))); };
    if (f == "daily") {
        if (!_vCalRecDaily) return no("RRULE> Exploding> Daily recurrence not supported by remote");
        if (intervalRefused(_vCalRecDailyInterval))
            return no("RRULE> Exploding> Daily interval (%d) not supported by remote", static_cast<int>(interval));
    } else if (f == "weekly") {
        if (!_vCalRecWeekly) return no("RRULE> Exploding> Weekly recurrence not supported by remote");
        if (intervalRefused(_vCalRecWeeklyInterval))
            return no("RRULE> Exploding> Weekly interval (%d) not supported by remote", static_cast<int>(interval));
        if (nonEmpty(days)) {
            if (!_vCalRecWeeklyWithWeekDay && !(days->count() == 1 && firstDay(days) == startDay))
                return no("RRULE> Exploding> Weekly with Week Days (%@) not supported by remote", days);
            if (_vCalRecWeeklyOnlyOneWeekDay && days->count() > 1)
                return no("RRULE> Exploding> Remote only supports one Week Day per Recurrence Rule (%@)", days);
            if (_vCalRecWeeklyOnlyOnStartDateWeekDay && firstDay(days) != startDay)
                return no("RRULE> Exploding> Remote doesn't supports custom Week Days (%@)", days);
        }
    } else if (f == "monthly") {
        if (!_vCalRecMonthlyByPos && nonEmpty(days))
            return no("RRULE> Exploding> Monthly by Position (%@) not supported by remote", days);
        if (!_vCalRecMonthlyByDay && nonEmpty(monthDays))
            return no("RRULE> Exploding> Monthly by days (%@) not supported by remote", monthDays);
        if (intervalRefused(_vCalRecMonthlyInterval))
            return no("RRULE> Exploding> Monthly interval (%d) not supported by remote", static_cast<int>(interval));
        if (nonEmpty(days)) {
            if (_vCalRecMonthlyByPosOnlyOneWeekDay && days->count() > 1)
                return no("RRULE> Exploding> Remote only supports one Week Day per Recurrence Rule (%@)", days);
            if (_vCalRecMonthlyByPosOnlyOnStartDateWeekDay && firstDay(days) != startDay)
                return no("RRULE> Exploding> Remote doesn't supports custom Week Days (%@)", days);
        } else if (nonEmpty(monthDays)) {
            if (_vCalRecMonthlyByDayOnlyOneMonthDay && monthDays->count() > 1)
                return no("RRULE> Exploding> Remote only supports one Month Day per Recurrence Rule (%@)", monthDays);
            // Without a start there is no day to compare, so the rule is refused. A last-day rule
            // (-1) is refused as well, as it equals no day number.
            if (_vCalRecMonthlyByDayOnlyOnStartDateMonthDay &&
                (!start || intOf(monthDays->objectAtIndex(0)) != start->dayOfMonth()))
                return no("RRULE> Exploding> Remote doesn't supports custom Month Days (%@)", monthDays);
        }
    } else if (f == "yearly") {
        // The yearly branch of genClbRRULEList writes months or year days, so weekdays would
        // silently drop out of the text.
        if (nonEmpty(days))
            return no("RRULE> Exploding> Yearly by Week Days not possible in vCal format, and remote doesn't supports Monthly by Pos");
        if (nonEmpty(yearDays)) return no("RRULE> Exploding> We received a 'Yearly by Year Day' recurrence rule: %@", rule);
        // An endless yearly birthday passes even without by-month support; the interval and month
        // limits below still apply to it.
        if (!_vCalRecYearlyByMonth && !(birthday && yearlyForever))
            return no("RRULE> Exploding> Yearly by Month recurrence not supported by remote (and not a valid 'birthday' event)");
        if (intervalRefused(_vCalRecYearlyByMonthInterval))
            return no("RRULE> Exploding> Yearly interval (%d) not supported by remote", static_cast<int>(interval));
        if (nonEmpty(months)) {
            if (_vCalRecYearlyByMonthOnlyOneMonthNumber && months->count() > 1)
                return no("RRULE> Exploding> Remote only supports one Month Number per Recurrence Rule (%@)", months);
            if (_vCalRecYearlyByMonthOnlyOnStartDateMonthNumber &&
                (!start || intOf(months->objectAtIndex(0)) != start->monthOfYear()))
                return no("RRULE> Exploding> Remote doesn't supports custom Month Numbers (%@)", months);
        }
    } else {
        // A rule without a frequency ends up here too, since f is then empty.
        return no("RRULE> Exploding> Unknown frequency: %@", freq);
    }
    QLO_LOG("RRULE> Supported");
    return true;
}

}  // namespace formats
