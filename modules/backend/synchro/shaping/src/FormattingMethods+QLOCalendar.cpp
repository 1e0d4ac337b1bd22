// The calendar operations of FormattingMethods: standard formatting of
// events, tasks and rules, defaults, the priority round trip through a
// phone's coarser scale, rule ends, date rounding, due dates and the alarm
// pre-filters. Registered into the class's operation table by
// FormattingMethods.cpp (a file of a static library is only linked when
// something names it).

#include <cmath>

#include "CALCore/CALEventExploder.hpp"
#include "FormattingMethodsCalendar.hpp"
#include "base/QLOLog.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/ZoArray+QLOCalendar.hpp"
#include "shaping/ZoCalendarDate+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

namespace {

ZoString* textOf(ZoObject* o) { return cast<ZoString>(o); }
bool nonEmptyText(ZoObject* o) { return textOf(o) && textOf(o)->length() > 0; }
ZoMutableDictionary* recordOf(ZoObject* o) { return cast<ZoMutableDictionary>(o); }
// A null record reads as null, so callers can pass a failed cast or an owner that was not found
// without testing it first.
ZoObject* get(const ZoDictionary* r, const ZoConstantString& key) { return r ? r->objectForKey(key.get()) : nullptr; }
// A flag may be held as a number or as a text. A missing value, or one of another type, counts as
// false.
bool isTrue(ZoObject* o) {
    if (auto* n = cast<ZoNumber>(o)) return n->boolValue();
    if (auto* s = cast<ZoString>(o)) return s->boolValue();
    return false;
}
bool hasEntity(const ZoDictionary* r, const ZoConstantString& entity) {
    auto* name = textOf(get(r, HarloRecordEntityNameKey));
    return name && name->isEqualToString(entity.get());
}
bool textIs(ZoObject* o, std::string_view value) { return textOf(o) && textOf(o)->isEqualToString(value); }

Ref<ZoTimeZone> gmt() { return ZoTimeZone::timeZoneForSecondsFromGMT(0); }

// The process's default zone stands in when the phone's zone is not known, which is the case when
// setUp was given no client.
Ref<ZoTimeZone> phoneZone(const FormattingMethods* f) {
    if (ZoTimeZone* z = f->phoneTimeZone()) return Ref<ZoTimeZone>(z);
    return ZoTimeZone::defaultTimeZone();
}

// A record's date as a calendar date; a plain instant is read in GMT.
Ref<ZoCalendarDate> calendarDate(ZoObject* o) {
    // The calendar date is tried first so that its own zone is kept. The answer is then the very
    // object the record holds, so a caller that wants to show it in another zone must copy it
    // before calling setTimeZone. Null and other types give null.
    if (auto* c = cast<ZoCalendarDate>(o)) return Ref<ZoCalendarDate>(c);
    if (auto* d = cast<ZoDate>(o)) return ZoCalendarDate::dateWithDate(d, gmt());
    return nullptr;
}

Ref<ZoCalendarDate> roundToMidnight(ZoObject* value, ZoTimeZone* zone) {
    auto date = calendarDate(value);
    return date ? convertToMidnightInTimeZone(date, zone) : nullptr;
}

Ref<ZoCalendarDate> middayGMT(ZoObject* value) {
    auto date = calendarDate(value);
    return date ? convertToMiddayInTimeZone(date, gmt()) : nullptr;
}

// Both days read in the reference's zone: middays taken each in its own
// zone never match when the zones differ.
bool sameDay(const ZoCalendarDate* a, const ZoCalendarDate* reference) {
    // The zone is changed on a copy because the date passed in may still be the one held in a
    // record.
    auto shown = cast<ZoCalendarDate>(a->copy());
    shown->setTimeZone(reference->timeZone());
    auto ma = convertToMiddayInTimeZone(shown, reference->timeZone());
    auto mb = convertToMiddayInTimeZone(reference, reference->timeZone());
    return ma && mb && ma->isEqualToDate(mb);
}

// The priority after a round trip through a phone scale of 1..M; 0 is no
// priority, which the phone may hold as N.
Ref<ZoObject> mapPriority(ZoObject* value, ZoInteger M, ZoInteger N) {
    auto* number = cast<ZoNumber>(value);
    // With M at 1 the divisor m1 below would be zero, so a scale under 2 leaves the value alone,
    // as does a value that is not a number.
    if (!number || M < 2) return Ref<ZoObject>(value);
    ZoInteger p = number->integerValue();
    const double m1 = static_cast<double>(M - 1);
    if (p == 0) {
        if (N == 0) return Ref<ZoObject>(value);
        // The phone's N is carried back onto the 1 to 9 scale. With M = 3 and N = 2 this gives
        // rint(1 * 8 / 2) + 1 = 5, so a record without priority is expected to come back as 5.
        return ZoNumber::numberWithInteger(static_cast<ZoInteger>(std::rint(static_cast<double>(N - 1) * 8 / m1)) + 1);
    }
    if (p < 0) {
        QLO_LOG("%@ parameter invalid", ZoStr("strange val is negative"));
        return Ref<ZoObject>(value);
    }
    // The unclamped value is kept for the comparison at the end. A 12 is worked on as 9, and since
    // 9 differs from 12 the clamped number is returned instead of the input object.
    ZoInteger original = p;
    if (p > 9) {
        QLO_LOG("%@ parameter invalid", ZoStr("strange val is too big"));
        p = 9;
    }
    // First 1..9 is squeezed onto 1..M, then spread out again. With M = 3, a priority of 4 gives
    // rint(3 * 2 / 8) + 1 = 2, and 2 gives rint(1 * 8 / 2) + 1 = 5, so 4 becomes 5, while 1, 5 and
    // 9 come back unchanged. In the default rounding mode rint sends halves to the even number: 3
    // gives rint(0.5) = 0 and ends as 1.
    double q = std::rint(static_cast<double>(p - 1) * m1 / 8) + 1;
    auto f = static_cast<ZoInteger>(std::rint((q - 1) * 8 / m1) + 1);
    if (f == original) return Ref<ZoObject>(value);
    return ZoNumber::numberWithInteger(f);
}

// Changes the record in place and returns it. Null means that the event cannot be used, which
// happens when it has no start date; a value that is not a mutable record passes through
// untouched.
Ref<ZoObject> standardFormatEvent(ZoObject* value) {
    auto* r = recordOf(value);
    if (!r) return Ref<ZoObject>(value);
    ZoObject* start = get(r, HarloAttribute_Calendars_Event_StartDate);
    if (!start) {
        QLO_LOG("record with no start date");
        return nullptr;
    }
    if (!get(r, HarloAttribute_Calendars_Event_AllDay)) r->setObject(ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
    // The start has been checked above, so from here on the record has both ends; an event that
    // came without an end starts and ends at the same moment.
    if (!get(r, HarloAttribute_Calendars_Event_EndDate)) r->setObject(start, HarloAttribute_Calendars_Event_EndDate.get());
    if (!get(r, HarloAttribute_Calendars_Event_Classification))
        r->setObject(ZoStr("public"), HarloAttribute_Calendars_Event_Classification.get());
    for (const ZoConstantString* k : {&HarloAttribute_Calendars_Event_Summary, &HarloAttribute_Calendars_Event_Description,
                                      &HarloAttribute_Calendars_Event_Location})
        FormattingMethods::cleanField(r, k->get());
    // An exception list that is empty after normalizing is removed, so the key is not left behind
    // with an empty list.
    if (auto* exDates = cast<ZoArray>(get(r, HarloAttribute_Calendars_Event_ExceptionDates))) {
        auto normal = normalizedExDates(exDates);
        if (normal && normal->count() > 0) r->setObject(normal, HarloAttribute_Calendars_Event_ExceptionDates.get());
        else r->removeObjectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get());
    }
    return Ref<ZoObject>(value);
}

// Fills in defaults and cleans the texts in place. Unlike an event, a task without a date is kept.
Ref<ZoObject> standardFormatTask(ZoObject* value) {
    auto* r = recordOf(value);
    if (!r) return Ref<ZoObject>(value);
    if (!get(r, HarloAttribute_Calendars_Task_Status)) r->setObject(ZoStr("none"), HarloAttribute_Calendars_Task_Status.get());
    if (!get(r, HarloAttribute_Calendars_Task_Classification))
        r->setObject(ZoStr("public"), HarloAttribute_Calendars_Task_Classification.get());
    if (!get(r, HarloAttribute_Calendars_Task_Priority))
        r->setObject(ZoNumber::numberWithInt(0), HarloAttribute_Calendars_Task_Priority.get());
    for (const ZoConstantString* k : {&HarloAttribute_Calendars_Task_Summary, &HarloAttribute_Calendars_Task_Description})
        FormattingMethods::cleanField(r, k->get());
    // Keeps the date-only flag and the due date together: with a due date the flag is present,
    // defaulting to no, and without one it is taken away even if it was set.
    if (get(r, HarloAttribute_Calendars_Task_DueDate)) {
        if (!get(r, HarloAttribute_Calendars_Task_DueDateIsDateOnly))
            r->setObject(ZoNumber::no(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    } else {
        r->removeObjectForKey(HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    }
    return Ref<ZoObject>(value);
}

// Puts the weekday list of a rule into day number order by dropping the entries into seven slots
// and reading the slots back. Names that map to days 3 and 1 with frequencies 2 and -1 come out as
// day 1 with -1, then day 3 with 2.
Ref<ZoObject> sortByDayDays(ZoObject* value) {
    auto* r = recordOf(value);
    auto* days = cast<ZoArray>(get(r, HarloAttribute_Calendars_Recurrence_Bydaydays));
    auto* freqs = cast<ZoArray>(get(r, HarloAttribute_Calendars_Recurrence_Bydayfreq));
    // The two lists are paired by index, so lists of unequal length cannot be matched up and the
    // rule is left as it was.
    if (!r || !days || !freqs || days->count() != freqs->count()) return Ref<ZoObject>(value);
    Ref<ZoObject> byDay[7];
    Ref<ZoObject> names[7];
    for (ZoUInteger i = 0; i < days->count(); ++i) {
        std::int32_t n = calcore::CALEventExploder::dayNumberForName(days->objectAtIndex(i));
        // A name that gives no number from 0 to 6 is left out together with its frequency; the
        // bound also protects the two arrays of seven.
        if (n < 0 || n > 6) continue;
        names[n] = days->objectAtIndex(i);
        byDay[n] = freqs->objectAtIndex(i);  // a day named twice keeps the later one
    }
    auto newDays = ZoMutableArray::array();
    auto newFreqs = ZoMutableArray::array();
    for (int n = 0; n < 7; ++n)
        if (names[n]) {
            newDays->addObject(names[n]);
            newFreqs->addObject(byDay[n]);
        }
    r->setObject(newDays, HarloAttribute_Calendars_Recurrence_Bydaydays.get());
    r->setObject(newFreqs, HarloAttribute_Calendars_Recurrence_Bydayfreq.get());
    return Ref<ZoObject>(value);
}

using Conversion = ZoMutableDictionary* (*)(ZoMutableDictionary*, ZoDictionary*);

// A rule end conversion against the rule's owner event; without an owner
// the rule is dropped or kept as it is.
Ref<ZoObject> convertLimit(FormattingMethods* f, ZoObject* value, Conversion conversion, bool dropWithoutOwner) {
    auto* r = recordOf(value);
    if (!r) return Ref<ZoObject>(value);
    // The owner comes from the snapshot and must be the single entry of the relation, otherwise
    // mainRecordFromRelation gives nothing.
    auto owner = f->mainRecordFromRelation(get(r, HarloRelationship_Calendars_Recurrence_Owner));
    if (!owner) {
        if (!dropWithoutOwner) return Ref<ZoObject>(value);
        QLO_LOG("strange recurrence:\n%@", r);
        return nullptr;
    }
    return Ref<ZoObject>(conversion(r, owner));
}

// The first alarm of a relation of the task, found in the snapshot.
Ref<ZoDictionary> firstAlarm(FormattingMethods* f, const ZoDictionary* task, const ZoConstantString& relation) {
    auto* ids = cast<ZoArray>(get(task, relation));
    if (!ids || ids->count() == 0) return nullptr;
    // If the first entry is not a text, the identifier is null and recordWithIdentifier finds
    // nothing, so the lookup below is not reached with a null key.
    auto* identifier = textOf(ids->objectAtIndex(0));
    auto found = f->recordWithIdentifier(identifier);
    if (!found || found->count() == 0) return nullptr;
    ZoObject* record = found->objectForKey(identifier);
    // When the result is not keyed by the identifier asked for, its first record is taken. The
    // count test above guarantees that there is a first key.
    if (!record) record = found->objectForKey(found->allKeys()->objectAtIndex(0));
    return Ref<ZoDictionary>(cast<ZoDictionary>(record));
}

// Turns a date-only due date into a timed one at midday in the phone's zone, then moves the due
// time later if the task's first alarm rings later on that same day. Date-only due on the 5th with
// an alarm 50400 seconds after midnight becomes due at 14:00, given no clock change that day; with
// 32400 seconds the alarm is at 09:00 and the due time stays at midday.
Ref<ZoObject> setTimedDueDate(FormattingMethods* f, ZoObject* value) {
    auto* task = recordOf(value);
    if (!task) return Ref<ZoObject>(value);
    Ref<ZoTimeZone> zone = phoneZone(f);
    Ref<ZoCalendarDate> due = calendarDate(get(task, HarloAttribute_Calendars_Task_DueDate));
    if (isTrue(get(task, HarloAttribute_Calendars_Task_DueDateIsDateOnly))) {
        task->setObject(ZoNumber::no(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
        if (due) {
            due = convertToMiddayInTimeZone(due, zone);
            task->setObject(due, HarloAttribute_Calendars_Task_DueDate.get());
        }
    }
    auto alarm = firstAlarm(f, task, HarloRelationship_Calendars_Task_AudioAlarms);
    // A display alarm is looked at only when no audio alarm is found. Without either, the midday
    // step above is the whole change.
    if (!alarm) alarm = firstAlarm(f, task, HarloRelationship_Calendars_Task_DisplayAlarms);
    if (!alarm || !due) return Ref<ZoObject>(value);
    Ref<ZoCalendarDate> alarmTime = calendarDate(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate));
    if (alarmTime) {
        // The alarm belongs to a record of the snapshot, so the zone is set on a copy.
        alarmTime = cast<ZoCalendarDate>(alarmTime->copy());
        alarmTime->setTimeZone(zone);
    } else if (auto* duration = cast<ZoNumber>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration))) {
        // A relative alarm is counted from the start of the due day, not from the due time itself.
        auto midnight = convertToMidnightInTimeZone(due, zone);
        alarmTime = ZoCalendarDate::dateWithDate(midnight->dateByAddingTimeInterval(duration->doubleValue()), zone);
    } else {
        QLO_LOG("No alarm duration in : %@", alarm.get());
        return Ref<ZoObject>(value);
    }
    // Both tests are needed: an earlier alarm must not pull the due time forward, and an alarm on
    // a later day must not push the task to another date.
    if (alarmTime->compare(due) == ZoOrderedDescending && sameDay(alarmTime, due)) {
        QLO_LOG("DueDate (%@) set to Alarm date (%@)", due.get(), alarmTime.get());
        task->setObject(alarmTime, HarloAttribute_Calendars_Task_DueDate.get());
    }
    return Ref<ZoObject>(value);
}

// Rebases a relative alarm of a date-only task from midnight to midday, the time setTimedDueDate
// gives such a task. An alarm at 09:00 has 32400 seconds from midnight and becomes 32400 - 43200 =
// -10800, three hours before midday, on a day without a clock change. Alarms of events, of timed
// tasks and of tasks without a due date stay as they are.
Ref<ZoObject> fixAlarmTimeIfDateOnlyDueDate(FormattingMethods* f, ZoObject* value) {
    auto* alarm = recordOf(value);
    if (!alarm) return Ref<ZoObject>(value);
    auto owner = f->mainRecordFromRelation(get(alarm, HarloRelationship_Calendars_AudioAlarm_Owner));
    Ref<ZoCalendarDate> due = calendarDate(get(owner, HarloAttribute_Calendars_Task_DueDate));
    if (!owner || !hasEntity(owner, HarloEntity_Calendars_Task) || !isTrue(get(owner, HarloAttribute_Calendars_Task_DueDateIsDateOnly)) ||
        !due)
        return Ref<ZoObject>(value);
    Ref<ZoTimeZone> zone = phoneZone(f);
    auto noon = convertToMiddayInTimeZone(due, zone);
    QLO_LOG("Converting DateOnly due date (%@) alarm: %@\nPhone Timezone: %@", noon.get(), alarm, zone.get());
    auto midnight = convertToMidnightInTimeZone(noon, zone);
    auto* duration = cast<ZoNumber>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration));
    // An alarm that holds a fixed date needs no new offset and is returned unchanged.
    if (!duration) return Ref<ZoObject>(value);
    auto alarmTime = ZoCalendarDate::dateWithDate(midnight->dateByAddingTimeInterval(duration->doubleValue()), zone);
    auto t = static_cast<ZoInteger>(std::trunc(alarmTime->timeIntervalSinceDate(noon)));
    // An alarm after midday on the due day gets offset 0, because setTimedDueDate moves the due
    // time to such an alarm. A later day keeps its offset: 90000 seconds from midnight becomes
    // 46800.
    if (alarmTime->compare(noon) == ZoOrderedDescending && sameDay(alarmTime, noon)) t = 0;
    alarm->setObject(ZoNumber::numberWithInteger(t), HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
    return Ref<ZoObject>(value);
}

bool nonEmptyList(ZoObject* o) {
    auto* list = cast<ZoArray>(o);
    return list && list->count() > 0;
}

// Null drops the alarm. That happens when the master can be edited and already has an audio or a
// display alarm, so an alarm is let through only while both lists are empty or the master is not
// editable.
Ref<ZoObject> genericAlarmFilter(ZoObject* masterObject, ZoObject* alarm) {
    auto* master = cast<GenericDataClass>(masterObject);
    if (master && master->isEditable() && (nonEmptyList(master->valueForKey(HarloRelationship_Calendars_Event_AudioAlarms.get())) ||
                   nonEmptyList(master->valueForKey(HarloRelationship_Calendars_Event_DisplayAlarms.get()))))
        return nullptr;
    return Ref<ZoObject>(alarm);
}

// Lets an alarm through only if it rings strictly before the event's start or the task's due date.
// The generic filter runs first, so an alarm refused there is not looked at again.
Ref<ZoObject> noAlarmOnEventOrAfter(ZoObject* masterObject, ZoObject* alarmObject) {
    if (!genericAlarmFilter(masterObject, alarmObject)) return nullptr;
    auto* alarm = cast<ZoDictionary>(alarmObject);
    // An offset settles the matter without a reference date: -900 is kept, while 0 and above are
    // dropped.
    if (auto* duration = cast<ZoNumber>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration)))
        return duration->doubleValue() >= 0 ? nullptr : Ref<ZoObject>(alarmObject);
    auto* master = cast<GenericDataClass>(masterObject);
    ZoDictionary* original = master ? master->originalRecord() : nullptr;
    ZoObject* reference = nullptr;
    // The reference is taken from the master's original record, by its entity. A missing master or
    // another entity leaves it null, and the alarm is dropped below.
    if (hasEntity(original, HarloEntity_Calendars_Event)) reference = get(original, HarloAttribute_Calendars_Event_StartDate);
    else if (hasEntity(original, HarloEntity_Calendars_Task)) reference = get(original, HarloAttribute_Calendars_Task_DueDate);
    auto* referenceDate = cast<ZoDate>(reference);
    if (!referenceDate) {
        QLO_LOG("relative alarm and no due date");
        return nullptr;
    }
    auto* trigger = cast<ZoDate>(get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate));
    // An alarm at the very moment of the reference is dropped too, as is one with neither an
    // offset nor a date.
    if (!trigger || trigger->compare(referenceDate) != ZoOrderedAscending) return nullptr;
    return Ref<ZoObject>(alarmObject);
}

// Looks at the status in the master's original record. Masters that are not tasks, or that have no
// original record, let the alarm pass.
Ref<ZoObject> dropAlarmIfTaskCompleted(ZoObject* masterObject, ZoObject* alarm) {
    auto* master = cast<GenericDataClass>(masterObject);
    ZoDictionary* original = master ? master->originalRecord() : nullptr;
    if (hasEntity(original, HarloEntity_Calendars_Task) && textIs(get(original, HarloAttribute_Calendars_Task_Status), "completed"))
        return nullptr;
    return Ref<ZoObject>(alarm);
}

}  // namespace

void registerCalendarOperations() {
    ZoClass* cls = FormattingMethods::staticClass();
    const auto O = ZoParameterObject, I = ZoParameterInteger;
    auto add = [cls](std::string_view name, std::vector<ZoParameterKind> kinds,
                     std::function<Ref<ZoObject>(FormattingMethods*, const ZoArguments&)> body) {
        // The cast is unchecked, so these entries must be called with a FormattingMethods. Bodies
        // that take f use it for the phone's zone or the snapshot and need a real instance; the
        // others ignore it.
        ZoOperations::add(cls, name, std::move(kinds), [body](ZoObject* self, const ZoArguments& a) {
            return body(static_cast<FormattingMethods*>(self), a);
        });
    };
    // Record operations.
    add("standardFormatEvent:", {O}, [](FormattingMethods*, const ZoArguments& a) { return standardFormatEvent(a[0].object); });
    add("standardFormatTask:", {O}, [](FormattingMethods*, const ZoArguments& a) { return standardFormatTask(a[0].object); });
    for (const char* name : {"standardFormatRecurrence:", "formatRecurrenceSortByDayDays:"})
        add(name, {O}, [](FormattingMethods*, const ZoArguments& a) { return sortByDayDays(a[0].object); });
    // A rule without a count has nothing to convert and is returned as it is. A counted rule whose
    // owner cannot be found is dropped, whereas the two conversions below keep such a rule.
    add("convertRecurrenceLimitToDate:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        if (!get(recordOf(a[0].object), HarloAttribute_Calendars_Recurrence_Count)) return a[0].object;
        return convertLimit(f, a[0].object, &calcore::CALEventExploder::convertRuleFromCountToUntilDate, true);
    });
    add("convertRecurrenceLimitToCount:", {O}, [](FormattingMethods* f, const ZoArguments& a) {
        return convertLimit(f, a[0].object, &calcore::CALEventExploder::convertRuleFromUntilDateToCount, false);
    });
    add("convertRecurrenceLimitToLastOcurrenceDate:", {O}, [](FormattingMethods* f, const ZoArguments& a) {
        return convertLimit(f, a[0].object, &calcore::CALEventExploder::convertRuleFromUntilDateToLastOcurrenceDate, false);
    });
    add("setTimedDueDate:", {O}, [](FormattingMethods* f, const ZoArguments& a) { return setTimedDueDate(f, a[0].object); });
    add("setDueDateToCompletionDateIfCompleted:", {O}, [](FormattingMethods*, const ZoArguments& a) {
        auto* r = recordOf(a[0].object);
        // For a completed task the completion date is made to equal the due date, replacing one
        // that was already there, and is removed if there is no due date. Other statuses leave the
        // field alone.
        if (r && textIs(get(r, HarloAttribute_Calendars_Task_Status), "completed")) {
            if (ZoObject* due = get(r, HarloAttribute_Calendars_Task_DueDate))
                r->setObject(due, HarloAttribute_Calendars_Task_CompletionDate.get());
            else
                r->removeObjectForKey(HarloAttribute_Calendars_Task_CompletionDate.get());
        }
        return a[0].object;
    });
    add("fixAlarmTimeIfDateOnlyDueDate:", {O}, [](FormattingMethods* f, const ZoArguments& a) {
        return fixAlarmTimeIfDateOnlyDueDate(f, a[0].object);
    });
    // Field operations.
    add("setClassificationIfNotSet:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        return nonEmptyText(a[0].object) ? a[0].object : Ref<ZoObject>(ZoStr("public"));
    });
    add("setStatusDefaultIfNotSet:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        return nonEmptyText(a[0].object) ? a[0].object : Ref<ZoObject>(ZoStr("needsaction"));
    });
    add("mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:", {O, I, I},
        [](FormattingMethods*, const ZoArguments& a) { return mapPriority(a[0].object, a[1].integer, a[2].integer); });
    // The formula divides by the phone's maximum less one.
    ZoOperations::setCheck(cls, "mapPriorityLikeNodrel:withPriorityMax:noPriorityValue:", [](const ZoArguments& bound) -> const char* {
        // Index 0 is the field value and index 1 the phone's maximum. If the maximum is not among
        // the arguments yet, there is nothing to refuse.
        return bound.size() > 1 && bound[1].integer < 2 ? "the phone's highest priority must be at least 2" : nullptr;
    });
    add("roundToMidnight:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        return roundToMidnight(a[0].object, phoneZone(f));
    });
    add("roundCompletionDate:", {O}, [](FormattingMethods* f, const ZoArguments& a) -> Ref<ZoObject> {
        auto date = calendarDate(a[0].object);
        if (!date) return nullptr;
        // The day must be the one seen on the phone, so a copy is moved to the phone's zone before
        // rounding. A task completed at 23:30 GMT on the 4th, with a phone two hours ahead, was
        // finished at 01:30 on the 5th and is rounded to the 5th.
        auto shown = cast<ZoCalendarDate>(date->copy());
        Ref<ZoTimeZone> zone = phoneZone(f);
        shown->setTimeZone(zone);
        return roundToMidnight(shown, zone);
    });
    add("middayGMT:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> { return middayGMT(a[0].object); });
    add("setDefaultDueDateIfNotSet:", {O}, [](FormattingMethods*, const ZoArguments& a) -> Ref<ZoObject> {
        if (a[0].object) return a[0].object;
        auto today = ZoCalendarDate::calendarDate();
        // Today is taken in this computer's local zone, not in the phone's, before it is rounded
        // to midday.
        today->setTimeZone(ZoTimeZone::localTimeZone());
        return middayGMT(today);
    });
    // Pre-filters: master device object, alarm.
    add("genericAlarmFilter:alarm:", {O, O},
        [](FormattingMethods*, const ZoArguments& a) { return genericAlarmFilter(a[0].object, a[1].object); });
    add("genericAlarmFilterWithNoAlarmOnEventOrAfter:alarm:", {O, O},
        [](FormattingMethods*, const ZoArguments& a) { return noAlarmOnEventOrAfter(a[0].object, a[1].object); });
    add("dropAlarmInThePast:alarm:", {O, O}, [](FormattingMethods*, const ZoArguments& a) { return a[1].object; });
    add("dropAlarmIfTaskCompleted:alarm:", {O, O},
        [](FormattingMethods*, const ZoArguments& a) { return dropAlarmIfTaskCompleted(a[0].object, a[1].object); });
}

}  // namespace shaping
