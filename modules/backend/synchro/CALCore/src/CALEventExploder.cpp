/*
 * Expands a repeating event into its single occurrences and rewrites the end of a recurrence rule
 * between a count and an until date. An exploder is built from an event record and one recurrence
 * record, whose fields are translated into a rule object. That rule yields dates for a time range,
 * from which exception days and the days of detached events are taken out, and eventsForDates
 * turns dates into standalone event records. The conversions build a temporary exploder, expand
 * with exclusions ignored, and edit the caller's recurrence record in place. Bad records are
 * logged and answered with null, an empty list or an unchanged rule.
 */
#include "CALCore/CALEventExploder.hpp"

#include <algorithm>
#include <cmath>

#include "CALConduitLog.hpp"
#include "CALCore/CALDateKinds.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoTimeZone.hpp"

using zo::Ref;
using zo::ZoArray;
using zo::ZoDictionary;
using zo::ZoMutableDictionary;
using zo::ZoObject;

namespace calcore {

ZO_DEFINE_CLASS(CALEventExploder, zo::ZoObject)

namespace {

// The two name tables, filled once.
struct Tables {
    // Names are matched exactly, in lower case. The numbers go on to the rule as its week start
    // and by-day values, so they must agree with what the rule classes use.
    std::vector<std::pair<std::string, std::int32_t>> days{{"sunday", 0},   {"monday", 1}, {"tuesday", 2},
                                                          {"wednesday", 3}, {"thursday", 4}, {"friday", 5},
                                                          {"saturday", 6}};
    // Factories rather than shared rule objects, because each exploder goes on to set count,
    // interval and lists on the rule it gets.
    std::vector<std::pair<std::string, zo::Ref<CALRecurrenceRule> (*)()>> frequencies{
        {"daily", [] { return Ref<CALRecurrenceRule>(CALDailyRecurrence::init()); }},
        {"weekly", [] { return Ref<CALRecurrenceRule>(CALWeeklyRecurrence::init()); }},
        {"monthly", [] { return Ref<CALRecurrenceRule>(CALMonthlyRecurrence::init()); }},
        {"yearly", [] { return Ref<CALRecurrenceRule>(CALYearlyRecurrence::init()); }},
    };
};
const Tables& tables() {
    static const Tables t;
    return t;
}

// Anything that isn't text, null included, gives an empty string, which matches no name in the
// tables; callers then treat it as an unknown name.
std::string textOf(const ZoObject* o) {
    auto* s = dynamic_cast<const zo::ZoString*>(o);
    return s && s->UTF8String() ? std::string(s->UTF8String()) : std::string();
}

// Numbers of the records; a text that holds one is read too.
bool intOf(const ZoObject* o, std::int64_t* out) {
    if (auto* n = dynamic_cast<const zo::ZoNumber*>(o)) {
        *out = n->longLongValue();
        return true;
    }
    // True here means that the object was text, not that the text was checked to hold a number.
    if (auto* s = dynamic_cast<const zo::ZoString*>(o)) {
        *out = s->intValue();
        return true;
    }
    // The output is left untouched, so a default set by the caller survives:
    // convertRuleFromCountToUntilDate relies on this for an interval of 1.
    return false;
}
// Saturates instead of wrapping: 5,000,000,000 becomes 2147483647, where a plain cast could turn a
// large count into a small or negative one.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Accepts a null record, so the typed readers below and their callers need not test for one first.
// The result is a borrowed pointer.
ZoObject* value(const ZoDictionary* record, const zo::ZoConstantString& key) {
    return record ? record->objectForKey(key.get()) : nullptr;
}
// A missing entry or one that isn't a number reads as false, so an event without the all-day entry
// is treated as timed.
bool flag(const ZoDictionary* record, const zo::ZoConstantString& key) {
    auto* n = dynamic_cast<zo::ZoNumber*>(value(record, key));
    return n && n->boolValue();
}
ZoArray* list(const ZoDictionary* record, const zo::ZoConstantString& key) {
    return dynamic_cast<ZoArray*>(value(record, key));
}
zo::ZoCalendarDate* calendarDate(const ZoDictionary* record, const zo::ZoConstantString& key) {
    return dynamic_cast<zo::ZoCalendarDate*>(value(record, key));
}

// Copies of dictionaries and lists all the way down, mutable, leaves shared
// where they are values.
Ref<ZoObject> deepMutableCopy(const ZoObject* o) {
    if (auto* d = dynamic_cast<const ZoDictionary*>(o)) {
        auto copy = ZoMutableDictionary::dictionary();
        // Values are copied recursively, but the key objects are handed over as they are.
        d->forEach([&copy](ZoObject* k, ZoObject* v) { copy->setObject(deepMutableCopy(v).get(), k); });
        return copy;
    }
    if (auto* a = dynamic_cast<const ZoArray*>(o)) {
        auto copy = zo::ZoMutableArray::array();
        for (const auto& e : *a) copy->addObject(deepMutableCopy(e.get()).get());
        return copy;
    }
    return o ? o->copy() : nullptr;
}

// The recurrence data of an event record.
void removeRecurrenceData(ZoMutableDictionary* record) {
    // Dates already expanded must not carry the rule along, or each generated event would itself
    // repeat.
    record->removeObjectForKey(tressel::HarloRelationship_Calendars_Event_Recurrences.get());
    record->removeObjectForKey(tressel::HarloRelationship_Calendars_Event_DetachedEvents.get());
    record->removeObjectForKey(tressel::HarloAttribute_Calendars_Event_ExceptionDates.get());
}

// The found date as an until date: an all-day date as it is, another one at
// 23:59:59 of its day in its own zone, shown in GMT.
Ref<zo::ZoCalendarDate> endOfDay(const CALDate* c, bool allDay) {
    if (allDay) return c->ZoCalendarDate();
    // An occurrence at 09:00 in a zone two hours ahead of GMT gives 23:59:59 there, which is then
    // shown as 21:59:59 GMT. Building the date in the occurrence's own zone first matters: the end
    // of the GMT day could fall before a late occurrence or reach into the next local day. Without
    // a zone, GMT is used.
    auto d = zo::ZoCalendarDate::dateWithYear(c->yearOfCommonEra(), c->monthOfYear(), c->dayOfMonth(), 23, 59, 59,
                                              c->timeZone() ? c->timeZone() : zo::ZoTimeZone::timeZoneWithName("GMT").get());
    d->setTimeZone(zo::ZoTimeZone::timeZoneWithAbbreviation(zo::ZoString::stringWithUTF8String("GMT").get()).get());
    return d;
}

Ref<CALDate> startOf(ZoDictionary* event) {
    return CALDateFromZoCalendarDate(value(event, tressel::HarloAttribute_Calendars_Event_StartDate),
                                     flag(event, tressel::HarloAttribute_Calendars_Event_AllDay));
}

}  // namespace

// Returns null for null and for objects of another class, which callers handle as a corrupt
// record. With allDay the result has no time of day; produceDatesForTimeRange passes true for
// timed events too, in order to compare whole days.
Ref<CALDate> CALDateFromZoCalendarDate(const ZoObject* date, bool allDay) {
    auto* d = dynamic_cast<const zo::ZoCalendarDate*>(date);
    if (!d) return nullptr;
    if (allDay) return cal::CALDateOnly(d);
    return cal::CALDateTime(d);
}

// Returns -1 for an unknown name. Callers have to test for a negative number, since 0 is Sunday.
std::int32_t CALEventExploder::dayNumberForName(const ZoObject* name) {
    const std::string text = textOf(name);
    for (const auto& [n, number] : tables().days)
        if (n == text) return number;
    return -1;
}

// Translates the records into a rule and returns null if the frequency, the until date or the
// by-day lists can't be used. The exploder refers to the caller's records rather than to copies of
// them.
Ref<CALEventExploder> CALEventExploder::initWithEvent(ZoDictionary* event, ZoDictionary* recurrence) {
    auto x = zo::make<CALEventExploder>();
    x->_event = Ref<ZoDictionary>(event);
    x->_recurrence = Ref<ZoDictionary>(recurrence);
    ZoObject* frequency = value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Frequency);
    if (!frequency) {
        CAL_CONDUIT_LOG("no frequency in rule %@ %@", event, recurrence);
        return nullptr;
    }
    const std::string f = textOf(frequency);
    // The names in the table are distinct, so at most one factory runs even though the loop goes
    // on after a match.
    for (const auto& [name, make] : tables().frequencies)
        if (name == f) x->_rule = make();
    if (!x->_rule) {
        // A record from outside: no exploder, not an exception.
        CAL_CONDUIT_LOG("Invalid frequency: %@", frequency);
        return nullptr;
    }
    // Has to be set before the until date is read, so that the until date and the start date are
    // converted to the same kind.
    x->_allDay = flag(event, tressel::HarloAttribute_Calendars_Event_AllDay);
    CALRecurrenceRule* rule = x->_rule.get();
    if (ZoObject* until = value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Until)) {
        Ref<CALDate> u = CALDateFromZoCalendarDate(until, x->_allDay);
        // An until entry that can't be read refuses the whole rule; skipping it would leave a rule
        // that runs on past its intended end.
        if (!u) {
            CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: until %@ in %@", until, recurrence);
            return nullptr;
        }
        rule->setUntilDate(u.get());
    }
    std::int64_t n = 0;
    // An absent count or interval leaves the rule's own default. The variable n is shared by both
    // reads, which works because it is used only when intOf has just filled it.
    if (intOf(value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Count), &n)) rule->setCount(clamp32(n));
    if (intOf(value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Interval), &n)) rule->setInterval(clamp32(n));
    if (ZoObject* ws = value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Weekstartday)) {
        const std::int32_t day = dayNumberForName(ws);
        // An unknown week start is passed over and the rule keeps its default, while an unknown
        // name in the by-day list below refuses the rule.
        if (day >= 0) rule->setWeekStart(day);
    }
    rule->setByMonth(list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Bymonth));
    rule->setByWeekno(list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Byweeknumber));
    rule->setByYearDay(list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Byyearday));
    rule->setByMonthDay(list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Bymonthday));
    rule->setBySetpos(list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Bysetpos));
    ZoArray* freq = list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Bydayfreq);
    ZoArray* names = list(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Bydaydays);
    // The two lists run in parallel: entry i of one belongs to entry i of the other. Numbers 2 and
    // -1 with names monday and friday become the pairs (day 1, number 2) and (day 5, number -1).
    // Lists of different lengths can't be paired and refuse the rule; if one list is missing, no
    // by-day part is set.
    if (freq && names) {
        if (freq->count() != names->count()) {
            CAL_CONDUIT_LOG("|bydayfreq| != |bydaydays| in %@", recurrence);
            return nullptr;
        }
        auto byDay = zo::ZoMutableArray::array();
        for (zo::ZoUInteger i = 0; i < names->count(); ++i) {
            const std::int32_t day = dayNumberForName(names->objectAtIndex(i));
            if (day < 0) {
                CAL_CONDUIT_LOG("can't map day of week %@", names->objectAtIndex(i));
                return nullptr;
            }
            // Stays 0 when the entry is neither a number nor text.
            std::int64_t number = 0;
            intOf(freq->objectAtIndex(i), &number);
            byDay->addObject(CALWeekDayNumber::weekDayNumberWithDay(day, clamp32(number)).get());
        }
        rule->setByDay(byDay.get());
    }
    CAL_CONDUIT_LOG("generated rule is\n%@", rule);
    return x;
}

Ref<CALEventExploder> CALEventExploder::CALEventExploderWithAssembledEvent(ZoDictionary* event) {
    if (!event) {
        CAL_CONDUIT_LOG("no event?");
        return nullptr;
    }
    ZoArray* rules = list(event, tressel::HarloRelationship_Calendars_Event_Recurrences);
    if (!rules) {
        CAL_CONDUIT_LOG("no recurrence rule in %@", event);
        return nullptr;
    }
    // An empty list is turned away here as well, so index 0 exists below.
    if (rules->count() != 1) {
        CAL_CONDUIT_LOG("several recurrence rule in %@", event);
        return nullptr;
    }
    auto* recurrence = dynamic_cast<ZoDictionary*>(rules->objectAtIndex(0));
    if (!recurrence) {
        CAL_CONDUIT_LOG("no recurrence rule in %@", event);
        return nullptr;
    }
    return CALEventExploderWithEvent(event, recurrence);
}

Ref<CALDate> CALEventExploder::recurrenceStart() const {
    return CALDateFromZoCalendarDate(value(_event.get(), tressel::HarloAttribute_Calendars_Event_StartDate), _allDay);
}

// Expands the rule over the range, collects the days to leave out, then filters. Exclusion works
// by whole day: an excluded day removes every occurrence on it, whatever its time. A missing start
// or range, or an excluded date that can't be read, gives an empty list rather than a partly
// filtered one. With ignoreExDates the expansion is returned unfiltered, as the rule conversions
// need.
Ref<ZoArray> CALEventExploder::produceDatesForTimeRange(const CALTimeRange* range, const tressel::HarloRecordSnapshot* snapshot,
                                                        const zo::ZoString* recordId, bool ignoreExDates) {
    Ref<CALDate> s = recurrenceStart();
    if (!s || !range) {
        CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: no start date in %@", _event);
        return ZoArray::array();
    }
    // Detached events are matched by their day in the zone of the event's start; all-day events
    // need no zone.
    zo::ZoTimeZone* zone = _allDay ? nullptr : s->timeZone();
    Ref<ZoArray> d = _rule->occurrencesOnTimeRange(range, s.get());
    // An error doesn't discard the result: the dates made before the expansion stopped are still
    // used.
    if (zo::ZoString* error = _rule->expansionError()) CAL_CONDUIT_LOG("expansion of %@ stopped: %@", _event, error);
    Ref<ZoArray> exDates, detachedIds;
    if (!ignoreExDates) {
        exDates = Ref<ZoArray>(list(_event.get(), tressel::HarloAttribute_Calendars_Event_ExceptionDates));
        // Detached events are looked up through the snapshot, so without both a snapshot and a
        // record identifier only the exception dates apply.
        if (snapshot && recordId)
            detachedIds = snapshot->targetIdentifiersForRelationshipName(tressel::HarloRelationship_Calendars_Event_DetachedEvents.get(),
                                                                        recordId);
    }
    CAL_CONDUIT_LOG("expansion on %@", range);
    CAL_CONDUIT_LOG("exDates = %@\ndetachedIds = %@", exDates, detachedIds);
    auto excluded = zo::ZoMutableSet::set();
    if (exDates) {
        for (const auto& x : *exDates) {
            Ref<CALDate> day = CALDateFromZoCalendarDate(x.get(), true);
            if (!day) {
                CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: exception date %@ of %@", x, _event);
                return ZoArray::array();
            }
            // The set is later searched with newly made date objects, so the filter depends on day
            // values comparing by content and not by identity.
            excluded->addObject(day.get());
        }
    }
    if (detachedIds && detachedIds->count() > 0 && snapshot) {
        Ref<ZoDictionary> records = snapshot->recordsWithIdentifiers(detachedIds.get());
        // A return inside the lambda leaves just the current record, so a failure is carried out
        // through this flag and acted on after the loop.
        bool failed = false;
        records->forEach([&](ZoObject*, ZoObject* r) {
            auto* record = dynamic_cast<ZoDictionary*>(r);
            ZoObject* original = value(record, tressel::HarloAttribute_Calendars_Event_OriginalDate);
            // A detached event without an original date names no day to leave out. It is logged
            // and skipped, while an original date that is present but unreadable fails the whole
            // expansion.
            if (!original) {
                CAL_CONDUIT_LOG("corruption in the truth.  detached event with no recurrence id %@", r);
                return;
            }
            Ref<ZoObject> shown(original);
            // The original date may be stored in another zone, and its day depends on the zone:
            // 23:00 GMT on the 3rd is 01:00 on the 4th two hours further east. It is shown in the
            // start's zone before the day is taken, on a copy so that the snapshot's record keeps
            // its own zone.
            if (!_allDay) {
                if (auto* cd = dynamic_cast<zo::ZoCalendarDate*>(original)) {
                    auto moved = zo::cast<zo::ZoCalendarDate>(cd->copy());
                    moved->setTimeZone(zone);
                    shown = moved;
                }
            }
            Ref<CALDate> day = CALDateFromZoCalendarDate(shown.get(), true);
            if (!day) {
                CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: original date %@ of %@", original, r);
                failed = true;
                return;
            }
            excluded->addObject(day.get());
        });
        if (failed) return ZoArray::array();
    }
    if (excluded->count() == 0) return d;
    auto kept = zo::ZoMutableArray::array();
    for (const auto& o : *d) {
        // Occurrences are reduced to their day just for the lookup; the ones kept are the original
        // date objects, in their original order.
        Ref<CALDateOnly> day = CALDateOnly::dateOnlyFromDate(static_cast<CALDate*>(o.get()));
        if (!excluded->containsObject(day.get())) kept->addObject(o.get());
    }
    return kept;
}

// Makes one record per date, with the event's other fields and its original length. Without a
// start date the list is empty.
Ref<ZoArray> CALEventExploder::eventsForDates(const ZoArray* dates) {
    auto out = zo::ZoMutableArray::array();
    auto* s = calendarDate(_event.get(), tressel::HarloAttribute_Calendars_Event_StartDate);
    auto* e = calendarDate(_event.get(), tressel::HarloAttribute_Calendars_Event_EndDate);
    // An event with no end is treated as having no length, so its occurrences end when they start.
    if (!e) e = s;
    if (!s) {
        CAL_CONDUIT_LOG("event %@ does not have a start date and an end date", _event);
        return out;
    }
    // Length in seconds, applied to each date below: an event from 09:00 to 10:30 gives 5400.
    const double x = e->timeIntervalSinceDate(s);
    auto base = zo::cast<ZoMutableDictionary>(_event->mutableCopy());
    // Done on a copy, so the event held by the exploder stays a repeating one.
    removeRecurrenceData(base.get());
    if (!dates) return out;
    for (const auto& o : *dates) {
        auto* d = dynamic_cast<CALDate*>(o.get());
        // Entries that aren't dates are passed over, so the result can be shorter than the input.
        if (!d) continue;
        // A deep copy for each record: with a shallow one, nested lists and dictionaries would be
        // shared between occurrences and a change to one would show in all.
        auto record = zo::cast<ZoMutableDictionary>(deepMutableCopy(base.get()));
        record->setObject(d->ZoCalendarDate().get(), tressel::HarloAttribute_Calendars_Event_StartDate.get());
        record->setObject(d->dateByAddingRawInterval(x)->ZoCalendarDate().get(), tressel::HarloAttribute_Calendars_Event_EndDate.get());
        out->addObject(record.get());
    }
    return out;
}

// Lists the dates of a rule that has an until date; the until date is what bounds the expansion,
// so a rule without one gives an empty list. Null is returned when no exploder can be built, and
// both callers check for it.
Ref<ZoArray> CALEventExploder::datesProducedForRecurrence(ZoDictionary* recurrence, ZoDictionary* event) {
    ZoObject* until = value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Until);
    if (!until) {
        CAL_CONDUIT_LOG("Recurrence without Count nor Until date: %@", event);
        return ZoArray::array();
    }
    if (!value(event, tressel::HarloAttribute_Calendars_Event_StartDate)) {
        CAL_CONDUIT_LOG("Event without Start Date: %@", event);
        return ZoArray::array();
    }
    const bool allDay = flag(event, tressel::HarloAttribute_Calendars_Event_AllDay);
    Ref<CALDate> start = startOf(event);
    Ref<CALDate> end = CALDateFromZoCalendarDate(until, allDay);
    if (!start || !end) {
        CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: %@", event);
        return ZoArray::array();
    }
    // The range reaches one day beyond the start and the until date, so occurrences at either edge
    // lie well inside it. The until date is also set on the rule itself.
    Ref<CALDate> from = start->dateByAddingYears(0, 0, -1, 0, 0, 0);
    Ref<CALDate> to = end->dateByAddingYears(0, 0, 1, 0, 0, 0);
    auto x = CALEventExploderWithEvent(event, recurrence);
    if (!x) return nullptr;
    // Exclusions are ignored because an excluded occurrence still takes up a place in the rule's
    // count.
    return x->produceDatesForTimeRange(CALTimeRange::timeRangeWithStartDate(from.get(), to.get()).get(), nullptr, nullptr, true);
}

unsigned CALEventExploder::datesProducedCountForRecurrence(ZoDictionary* recurrence, ZoDictionary* event) {
    // A count stored as a number is returned as it is, without any expansion.
    if (auto* count = dynamic_cast<zo::ZoNumber*>(value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Count)))
        return count->unsignedIntValue();
    Ref<ZoArray> dates = datesProducedForRecurrence(recurrence, event);
    return dates ? static_cast<unsigned>(dates->count()) : 0;
}

// Pulls the until date back to the last date the rule really produces. A weekly rule from the 1st
// until the 19th produces the 1st, 8th and 15th, so its until date becomes the end of the 15th.
// The record is changed in place and returned; if no dates are produced it stays as it was.
ZoMutableDictionary* CALEventExploder::convertRuleFromUntilDateToLastOcurrenceDate(ZoMutableDictionary* recurrence,
                                                                                 ZoDictionary* event) {
    if (!value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Until)) return recurrence;
    if (!value(event, tressel::HarloAttribute_Calendars_Event_StartDate)) {
        CAL_CONDUIT_LOG("start date for event %@ !", event);
        return recurrence;
    }
    Ref<ZoArray> dates = datesProducedForRecurrence(recurrence, event);
    if (dates && dates->count() > 0) {
        auto* last = static_cast<CALDate*>(dates->lastObject());
        recurrence->setObject(endOfDay(last, flag(event, tressel::HarloAttribute_Calendars_Event_AllDay)).get(),
                              tressel::HarloAttribute_Calendars_Recurrence_Until.get());
    }
    return recurrence;
}

ZoMutableDictionary* CALEventExploder::convertRuleFromUntilDateToCount(ZoMutableDictionary* recurrence, ZoDictionary* event) {
    if (!value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Until)) return recurrence;
    if (!value(event, tressel::HarloAttribute_Calendars_Event_StartDate)) {
        CAL_CONDUIT_LOG("start date for event %@ !", event);
        return recurrence;
    }
    // Has to come before the until date is removed, since the expansion is bounded by it.
    // Occurrences on the 1st, 8th and 15th give a count of 3.
    const unsigned count = datesProducedCountForRecurrence(recurrence, event);
    recurrence->setObject(zo::ZoNumber::numberWithUnsignedInt(count).get(), tressel::HarloAttribute_Calendars_Recurrence_Count.get());
    recurrence->removeObjectForKey(tressel::HarloAttribute_Calendars_Recurrence_Until.get());
    return recurrence;
}

// Replaces the count by an until date at the end of the day of the count-th occurrence. It first
// expands over a generous estimated span, then falls back on the rule's own search. On each early
// return the record still has its count, because nothing is written until the date is found.
ZoMutableDictionary* CALEventExploder::convertRuleFromCountToUntilDate(ZoMutableDictionary* recurrence, ZoDictionary* event) {
    if (!value(event, tressel::HarloAttribute_Calendars_Event_StartDate)) {
        CAL_CONDUIT_LOG("event with no start date: %@", event);
        return recurrence;
    }
    ZoObject* countObject = value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Count);
    std::int64_t count = 0;
    if (!countObject || !intOf(countObject, &count)) {
        CAL_CONDUIT_LOG("no count");
        return recurrence;
    }
    if (count <= 0) {
        CAL_CONDUIT_LOG("count negative: %@", countObject);
        return recurrence;
    }
    // The count-th occurrence is found by making every one before it: past
    // this many (years of hours, or centuries of days) the count stays.
    constexpr std::int64_t kMostConverted = 100000;
    if (count > kMostConverted) {
        CAL_CONDUIT_LOG("count too large to convert: %@", countObject);
        return recurrence;
    }
    const std::string f = textOf(value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Frequency));
    // Days in the longest possible period of each frequency, so that the estimate errs on the long
    // side. Zero marks a frequency that isn't known.
    double factor = 0;
    if (f == "daily") factor = 1;
    if (f == "weekly") factor = 7;
    if (f == "monthly") factor = 31;
    if (f == "yearly") factor = 366;
    if (factor == 0) {
        CAL_CONDUIT_LOG("incorrect recur type: %@", recurrence);
        return recurrence;
    }
    std::int64_t interval = 1;
    if (intOf(value(recurrence, tressel::HarloAttribute_Calendars_Recurrence_Interval), &interval) && interval < 1) interval = 1;
    // count x interval periods: every occurrence when each period has one.
    const double span = static_cast<double>(count) * 24 * 3600 * factor * static_cast<double>(interval);
    auto x = CALEventExploderWithEvent(event, recurrence);
    if (!x) return recurrence;
    Ref<CALDate> s = x->recurrenceStart();
    if (!s) {
        CAL_CONDUIT_LOG("Failed to calculate CALDate from ZoCalendarDate: %@", event);
        return recurrence;
    }
    // A span longer than the calendar holds would overflow the dates.
    constexpr double kLongest = 4000000.0 * 86400;
    auto first = CALTimeRange::timeRangeWithStartDate(s.get(), CALDuration::durationWithRawInterval(std::min(span, kLongest)).get());
    // Exception days are left in: they count toward the total, and dropping them would move the
    // until date too far out.
    Ref<ZoArray> dates = x->produceDatesForTimeRange(first.get(), nullptr, nullptr, true);
    Ref<CALDate> found;
    // The list starts at index 0, so for a count of 3 the date wanted is at index 2.
    if (dates->count() >= static_cast<zo::ZoUInteger>(count)) {
        found = Ref<CALDate>(static_cast<CALDate*>(dates->objectAtIndex(static_cast<zo::ZoUInteger>(count - 1))));
    } else {
        if (dates->count() == 0)
            CAL_CONDUIT_LOG("no result!");
        else
            CAL_CONDUIT_LOG("not enought result %d over %d", static_cast<int>(dates->count()), static_cast<int>(count));
        // Sparse rules: the rule's own search for its count-th occurrence,
        // which stops where the rule says and not at a growing guess.
        CAL_CONDUIT_LOG("one more try");
        Ref<CALDate> end = x->_rule->cachedEndDateForRecurrenceStart(s.get());
        if (end) {
            // One second past the end date, so that an occurrence starting exactly then lies
            // inside the range.
            auto second = CALTimeRange::timeRangeWithStartDate(s.get(), end->dateByAddingYears(0, 0, 0, 0, 0, 1).get());
            dates = x->produceDatesForTimeRange(second.get(), nullptr, nullptr, true);
            if (dates->count() >= static_cast<zo::ZoUInteger>(count))
                found = Ref<CALDate>(static_cast<CALDate*>(dates->objectAtIndex(static_cast<zo::ZoUInteger>(count - 1))));
        }
        if (!found) {
            CAL_CONDUIT_LOG("the %@-th occurrence of %@ was not found; the rule keeps its count", countObject, recurrence);
            return recurrence;
        }
    }
    // Written before the count is removed, so the record is at no point without an end. The whole
    // day is included so that the last occurrence, at whatever time it starts, isn't cut off.
    recurrence->setObject(endOfDay(found.get(), x->_allDay).get(), tressel::HarloAttribute_Calendars_Recurrence_Until.get());
    recurrence->removeObjectForKey(tressel::HarloAttribute_Calendars_Recurrence_Count.get());
    return recurrence;
}

}  // namespace calcore
