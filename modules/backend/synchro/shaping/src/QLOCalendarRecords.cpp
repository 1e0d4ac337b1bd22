// The calendar side's additions to records, rule lists, dates and snapshots.

#include "shaping/HarloRecordSnapshot+QLOCalendar.hpp"
#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "shaping/ZoArray+QLOCalendar.hpp"
#include "shaping/ZoCalendarDate+QLOCalendar.hpp"
#include "shaping/ZoDictionary+QLOCalendar.hpp"
#include "shaping/ZoMutableArray+QLOCalendar.hpp"
#include "shaping/ZoMutableDictionary+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

namespace {

ZoObject* valueOf(const ZoDictionary* record, const ZoConstantString& key) {
    return record ? record->objectForKey(key.get()) : nullptr;
}

bool boolOf(const ZoDictionary* record, const ZoConstantString& key) {
    auto* n = cast<ZoNumber>(valueOf(record, key));
    return n && n->boolValue();
}

ZoString* textOf(const ZoDictionary* record, const ZoConstantString& key) {
    return cast<ZoString>(valueOf(record, key));
}

bool entityIs(const ZoDictionary* record, const ZoConstantString& entity) {
    auto* name = textOf(record, HarloRecordEntityNameKey);
    return name && name->isEqualToString(entity.get());
}

ZoArray* listOf(const ZoDictionary* record, const ZoConstantString& key) {
    return cast<ZoArray>(valueOf(record, key));
}

bool isEmptyList(const ZoArray* list) { return !list || list->count() == 0; }

Ref<ZoNumber> integer(ZoInteger v) { return ZoNumber::numberWithInteger(v); }

Ref<ZoTimeZone> gmt() { return ZoTimeZone::timeZoneWithAbbreviation(ZoStr("GMT")); }

}  // namespace

// ---- ZoDictionary ---------------------------------------------------------

bool isCalendarReadOnly(const ZoDictionary* record) {
    QLO_ASSERT_MSG(entityIs(record, HarloEntity_Calendars_Calendar), "condition \"%s\" failed", "record is not a calendar");
    return boolOf(record, HarloAttribute_Calendars_Calendar_ReadOnly);
}

// Stricter than entityIs: a record without an entity name is an assertion here, where entityIs
// just answers false.
bool _isEvent(const ZoDictionary* record) {
    auto* name = textOf(record, HarloRecordEntityNameKey);
    QLO_ASSERT_MSG(name, "condition \"%s\" failed", "entityName");
    return name && name->isEqualToString(HarloEntity_Calendars_Event.get());
}

bool isRecurrent(const ZoDictionary* record) {
    return !isEmptyList(listOf(record, HarloRelationship_Calendars_Event_Recurrences));
}

bool isDetached(const ZoDictionary* record) {
    return valueOf(record, HarloAttribute_Calendars_Event_OriginalDate) != nullptr;
}

// Display alarms win over audio alarms, whatever their dates: with two display alarms and one
// audio alarm, the first display alarm is answered. An empty list counts as none, and relation
// stays untouched when neither list has an alarm.
Ref<ZoDictionary> getFirstAlarmWithRelation(const ZoDictionary* record, Ref<ZoString>* relation) {
    for (const auto* key : {&HarloRelationship_Calendars_Event_DisplayAlarms, &HarloRelationship_Calendars_Event_AudioAlarms}) {
        auto* alarms = listOf(record, *key);
        if (isEmptyList(alarms)) continue;
        if (relation) *relation = key->get();
        return Ref<ZoDictionary>(cast<ZoDictionary>(alarms->firstObject()));
    }
    return nullptr;
}

Ref<ZoDictionary> getFirstAlarm(const ZoDictionary* record) { return getFirstAlarmWithRelation(record, nullptr); }

Ref<ZoDate> getFirstAlarmDate(const ZoDictionary* record) {
    auto alarm = getFirstAlarm(record);
    return Ref<ZoDate>(cast<ZoDate>(valueOf(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate)));
}

bool isAllDayEvent(const ZoDictionary* record) {
    return entityIs(record, HarloEntity_Calendars_Event) && boolOf(record, HarloAttribute_Calendars_Event_AllDay);
}

bool isAllDayTask(const ZoDictionary* record) {
    return entityIs(record, HarloEntity_Calendars_Task) &&
           boolOf(record, HarloAttribute_Calendars_Task_DueDateIsDateOnly);
}

bool isAllDayEventOrTask(const ZoDictionary* record) { return isAllDayEvent(record) || isAllDayTask(record); }

// Measures length, not calendar days, and exactly 24 hours is not enough. From 23:00 to 01:00 is
// 7200 seconds and gives false; from 09:00 to 10:00 the next day is 90000 and gives true.
bool isMultiDayEvent(const ZoDictionary* record) {
    auto* start = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate));
    auto* end = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_EndDate));
    return start && end &&
           end->timeIntervalSinceReferenceDate() - start->timeIntervalSinceReferenceDate() > 86400.0;
}

// Picks the date that relative alarms count from: the start of an event, otherwise the due date.
// An all-day date is moved to midnight of its day in the given zone, so 5 March with a zone at
// UTC+2 becomes 5 March 00:00 there, which is 4 March 22:00 GMT. Without a zone the date is
// answered unchanged, but allDayDate is still set.
Ref<ZoDate> referenceDateForAlarmComputationInTimeZoneAllDayDate(const ZoDictionary* record, ZoTimeZone* zone,
                                                                bool* allDayDate) {
    const bool event = entityIs(record, HarloEntity_Calendars_Event);
    Ref<ZoDate> date(cast<ZoDate>(
        valueOf(record, event ? HarloAttribute_Calendars_Event_StartDate : HarloAttribute_Calendars_Task_DueDate)));
    const bool flag =
        date && boolOf(record, event ? HarloAttribute_Calendars_Event_AllDay : HarloAttribute_Calendars_Task_DueDateIsDateOnly);
    if (flag && zone) {
        auto shown = cast<ZoCalendarDate>(date);
        // A plain date carries no zone, so its day is read in GMT; a calendar date keeps the day
        // it shows in its own zone.
        if (!shown) shown = ZoCalendarDate::dateWithDate(date, gmt());
        date = convertToMidnightInTimeZone(shown, zone);
    }
    if (allDayDate) *allDayDate = flag;
    return date;
}

Ref<ZoDate> referenceDateForAlarmComputationInTimeZone(const ZoDictionary* record, ZoTimeZone* zone) {
    return referenceDateForAlarmComputationInTimeZoneAllDayDate(record, zone, nullptr);
}

bool isDisplayAlarm(const ZoDictionary* alarm) { return entityIs(alarm, HarloEntity_Calendars_DisplayAlarm); }

bool isAbsoluteAlarm(const ZoDictionary* alarm) {
    return valueOf(alarm, HarloAttribute_Calendars_MailAlarm_Triggerdate) != nullptr;
}

// A fixed trigger date wins, and the reference date is then not needed. Otherwise the duration is
// added as whole seconds: a reference of 10:00 and -900 give 09:45. Null means there was no date
// and either the reference or the duration was missing too.
Ref<ZoDate> getAbsoluteAlarmForReferenceDate(const ZoDictionary* alarm, const ZoDate* referenceDate) {
    if (auto* date = cast<ZoDate>(valueOf(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate))) return date;
    auto* duration = cast<ZoNumber>(valueOf(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerduration));
    if (!referenceDate || !duration) return nullptr;
    const auto seconds = static_cast<double>(duration->longLongValue());
    if (auto* shown = cast<ZoCalendarDate>(const_cast<ZoDate*>(referenceDate)))
        return make<ZoCalendarDate>(shown->timeIntervalSinceReferenceDate() + seconds, shown->timeZone());
    return referenceDate->dateByAddingTimeInterval(seconds);
}

// True for a yearly rule that repeats without end and without the by-rules listed here. An absent
// interval counts as 1, while 2 or a value that is no number fails. The listed keys are tested for
// presence, so even an empty list fails, and so does a rule whose month
// normalizeRecurrenceWithStartDate has filled in.
bool qlo_isSimpleYearlyEvent(const ZoDictionary* rule) {
    auto* frequency = textOf(rule, HarloAttribute_Calendars_Recurrence_Frequency);
    if (!frequency || !frequency->isEqualToString(SyncValue::Yearly.get())) return false;
    if (auto* interval = valueOf(rule, HarloAttribute_Calendars_Recurrence_Interval)) {
        auto* n = cast<ZoNumber>(interval);
        if (!n || n->longLongValue() != 1) return false;
    }
    for (const auto* key : {&HarloAttribute_Calendars_Recurrence_Count, &HarloAttribute_Calendars_Recurrence_Until,
                            &HarloAttribute_Calendars_Recurrence_Bymonth, &HarloAttribute_Calendars_Recurrence_Byweeknumber,
                            &HarloAttribute_Calendars_Recurrence_Byyearday, &HarloAttribute_Calendars_Recurrence_Bymonthday,
                            &HarloAttribute_Calendars_Recurrence_Bydayfreq, &HarloAttribute_Calendars_Recurrence_Bydaydays,
                            &HarloAttribute_Calendars_Recurrence_Bysetpos})
        if (valueOf(rule, *key)) return false;
    return true;
}

// ---- ZoMutableDictionary --------------------------------------------------

void setFirstAlarm(ZoMutableDictionary* record, ZoDate* date) {
    // A null date leaves the present alarms alone; it does not remove them.
    if (!record || !date) return;
    auto alarm = ZoDictionary::dictionaryWithObjectForKey(date, HarloAttribute_Calendars_DisplayAlarm_Triggerdate);
    record->setObject(ZoArray::arrayWithObject(alarm), HarloRelationship_Calendars_Event_AudioAlarms.get());
}

// Leaves the original date in place, so a detached event still answers true to isDetached while
// isRecurrent turns false.
void cleanFromRecurrenceStuff(ZoMutableDictionary* record) {
    if (!record) return;
    record->removeObjectForKey(HarloRelationship_Calendars_Event_Recurrences.get());
    record->removeObjectForKey(HarloRelationship_Calendars_Event_DetachedEvents.get());
    record->removeObjectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get());
}

namespace {

bool sameZone(const ZoCalendarDate* date, const ZoTimeZone* zone) {
    auto shownIn = date->timeZone();
    return shownIn && shownIn->isEqual(zone);
}

// Shows the date in the source zone, then converts it into the target zone.
// Answers the date to keep, and whether anything changed.
Ref<ZoCalendarDate> convertOne(ZoCalendarDate* date, ZoTimeZone* target, ZoTimeZone* source, bool* changed) {
    // This is the caller's object, not a copy. The source step below changes it in place, so
    // whoever else holds the date sees the new zone too; the target step makes a new date.
    Ref<ZoCalendarDate> result(date);
    // setTimeZone keeps the moment and changes the clock reading; convertInTimeZone keeps the
    // reading and changes the moment. With 10:00 GMT, a source at UTC+2 shows 12:00, and a target
    // at UTC-5 then gives 12:00 there, which is 17:00 GMT. Either zone may be null to leave out
    // its step.
    if (source && !sameZone(result, source)) {
        result->setTimeZone(source);
        *changed = true;
    }
    if (target && !sameZone(result, target)) {
        result = convertInTimeZone(result, target);
        *changed = true;
    }
    return result;
}

// A one-element by-list that named the start's value follows the start.
bool followStart(ZoMutableDictionary* rule, const ZoConstantString& key, ZoObject* before, ZoObject* after) {
    auto* list = listOf(rule, key);
    // A longer list, or a single value that differs from the start's, does not follow the start
    // and stays as it is.
    if (!list || list->count() != 1 || !list->firstObject()->isEqual(before) || after->isEqual(before)) return false;
    QLO_LOG("Converting recurrence: %@", rule);
    rule->setObject(ZoArray::arrayWithObject(after), key.get());
    QLO_LOG("Converted recurrence: %@", rule);
    return true;
}

// Moves the rule's by-rules with a start shown in another zone; true when
// one moved.
bool moveByRules(ZoMutableDictionary* rule, const ZoCalendarDate* referenceStart, ZoTimeZone* source) {
    // Works on a copy because setTimeZone changes its object and referenceStart is needed again
    // for the next rule.
    auto moved = static_ref_cast<ZoCalendarDate>(referenceStart->copy());
    moved->setTimeZone(source);
    auto* frequency = textOf(rule, HarloAttribute_Calendars_Recurrence_Frequency);
    if (!frequency) return false;
    bool changed = false;
    const bool weekly = frequency->isEqualToString(SyncValue::Weekly.get());
    const bool monthly = frequency->isEqualToString(SyncValue::Monthly.get());
    // A start on Monday 23:30 GMT seen at UTC+1 falls on Tuesday 00:30, so a weekly rule on Monday
    // alone becomes one on Tuesday.
    if (weekly || monthly)
        changed |= followStart(rule, HarloAttribute_Calendars_Recurrence_Bydaydays,
                               SyncValue::WeekdayNames[referenceStart->dayOfWeek() % 7]->get(),
                               SyncValue::WeekdayNames[moved->dayOfWeek() % 7]->get());
    // Both lists of a monthly rule are tried: |= does not stop after a first success as || would.
    if (monthly)
        changed |= followStart(rule, HarloAttribute_Calendars_Recurrence_Bymonthday, integer(referenceStart->dayOfMonth()),
                               integer(moved->dayOfMonth()));
    // 31 December 23:30 GMT is 1 January at UTC+1, so a single month 12 becomes 1.
    if (frequency->isEqualToString(SyncValue::Yearly.get()))
        changed |= followStart(rule, HarloAttribute_Calendars_Recurrence_Bymonth, integer(referenceStart->monthOfYear()),
                               integer(moved->monthOfYear()));
    return changed;
}

}  // namespace

// Converts the record's dates with convertOne in three steps: choose the keys that hold moments,
// convert the values under them, then convert the exception dates. Dates of all-day records are
// left out, since another zone could move them to a neighbouring day; the three flags do the same
// for completion, until and exception dates. Values that are no calendar dates stay as they are.
void convertDatesInTimeZone(ZoMutableDictionary* record, ZoTimeZone* targetZone, ZoTimeZone* sourceZone,
                            bool completionDateIsDateOnly, bool untilDateIsDateOnly, bool exDatesAreDateOnly) {
    if (!record) return;
    std::vector<const ZoConstantString*> keys;
    Ref<ZoCalendarDate> referenceStart;
    if (!_isEvent(record)) {
        if (!isAllDayTask(record)) keys.push_back(&HarloAttribute_Calendars_Task_DueDate);
        keys.push_back(&HarloRelationship_Calendars_Task_DisplayAlarms);
        keys.push_back(&HarloRelationship_Calendars_Task_AudioAlarms);
        if (!completionDateIsDateOnly) keys.push_back(&HarloAttribute_Calendars_Task_CompletionDate);
    } else if (isAllDayEvent(record)) {
        // Alarms go off at a moment even on an all-day event, so they are converted while start,
        // end and rules are not.
        keys = {&HarloRelationship_Calendars_Event_DisplayAlarms, &HarloRelationship_Calendars_Event_AudioAlarms};
    } else {
        keys = {&HarloAttribute_Calendars_Event_OriginalDate,     &HarloAttribute_Calendars_Event_StartDate,
                &HarloAttribute_Calendars_Event_EndDate,          &HarloRelationship_Calendars_Event_DisplayAlarms,
                &HarloRelationship_Calendars_Event_AudioAlarms,   &HarloRelationship_Calendars_Event_Recurrences};
        // Taken before anything changes: the rules follow this start.
        if (auto* start = cast<ZoCalendarDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate)))
            referenceStart = static_ref_cast<ZoCalendarDate>(start->copy());
    }

    for (const auto* key : keys) {
        ZoObject* value = valueOf(record, *key);
        if (auto* date = cast<ZoCalendarDate>(value)) {
            bool changed = false;
            auto converted = convertOne(date, targetZone, sourceZone, &changed);
            if (changed) record->setObject(converted, key->get());
            continue;
        }
        auto* list = cast<ZoArray>(value);
        if (!list) continue;
        const bool rules = key == &HarloRelationship_Calendars_Event_Recurrences;
        auto converted = ZoMutableArray::arrayWithCapacity(list->count());
        bool anyChanged = false;
        for (const auto& item : *list) {
            auto* element = cast<ZoDictionary>(item.get());
            if (!element) {
                converted->addObject(item.get());
                continue;
            }
            // An element has at most one date converted: an alarm's trigger date if there is one,
            // otherwise a rule's until date. An alarm with just a duration has neither and passes
            // unchanged.
            const ZoConstantString* dateKey = nullptr;
            for (const auto* k : {&HarloAttribute_Calendars_DisplayAlarm_Triggerdate,
                                  &HarloAttribute_Calendars_AudioAlarm_Triggerdate}) {
                if (cast<ZoCalendarDate>(valueOf(element, *k))) {
                    dateKey = k;
                    break;
                }
            }
            if (!dateKey && !untilDateIsDateOnly &&
                cast<ZoCalendarDate>(valueOf(element, HarloAttribute_Calendars_Recurrence_Until)))
                dateKey = &HarloAttribute_Calendars_Recurrence_Until;

            // Filled when something changes. A mutable element is then changed in place; an
            // immutable one is copied once, and the copy serves both the date and the by-rules.
            Ref<ZoMutableDictionary> changedElement;
            auto mutableElement = [&]() -> ZoMutableDictionary* {
                if (!changedElement) {
                    auto* already = cast<ZoMutableDictionary>(element);
                    changedElement = already ? Ref<ZoMutableDictionary>(already)
                                             : ZoMutableDictionary::dictionaryWithDictionary(element);
                }
                return changedElement;
            };
            if (dateKey) {
                bool changed = false;
                auto date = convertOne(cast<ZoCalendarDate>(valueOf(element, *dateKey)), targetZone, sourceZone, &changed);
                if (changed) mutableElement()->setObject(date, dateKey->get());
            }
            // By-rules depend on the source zone alone: the target step keeps the clock reading,
            // and with it the weekday, day and month. referenceStart is set just for timed events,
            // so it also guards against rules without a start to follow.
            if (rules && referenceStart && sourceZone && !sameZone(referenceStart, sourceZone)) {
                // moveByRules changes the rule only when a by-list follows the start.
                Ref<ZoMutableDictionary> rule(changedElement ? changedElement.get() : cast<ZoMutableDictionary>(element));
                if (!rule) rule = ZoMutableDictionary::dictionaryWithDictionary(element);
                if (moveByRules(rule, referenceStart, sourceZone)) changedElement = rule;
            }
            if (changedElement) anyChanged = true;
            converted->addObject(changedElement ? static_cast<ZoObject*>(changedElement.get()) : item.get());
        }
        if (anyChanged) record->setObject(converted, key->get());
    }

    // Exception dates are handled apart because their list holds bare dates, where the loop above
    // converts dates inside records.
    if (!isAllDayEventOrTask(record) && !exDatesAreDateOnly) {
        if (auto* exceptionDates = listOf(record, HarloAttribute_Calendars_Event_ExceptionDates)) {
            auto converted = ZoMutableArray::arrayWithCapacity(exceptionDates->count());
            for (const auto& item : *exceptionDates) {
                if (auto* date = cast<ZoCalendarDate>(item.get())) {
                    bool changed = false;
                    converted->addObject(convertOne(date, targetZone, sourceZone, &changed));
                } else {
                    converted->addObject(item.get());
                }
            }
            record->setObject(converted, HarloAttribute_Calendars_Event_ExceptionDates.get());
        }
    }
}

// Completes the rules inside the record itself. A start that is missing or no calendar date leaves
// the by-lists unfilled, but a missing interval is still set on rules with a frequency. A record
// without a rule list is left alone.
void qlo_normalizeAssembledEvent(ZoMutableDictionary* record) {
    auto* rules = cast<ZoMutableArray>(valueOf(record, HarloRelationship_Calendars_Event_Recurrences));
    if (!rules) {
        // An immutable list is replaced by a mutable one, so the rules can be completed.
        auto* list = listOf(record, HarloRelationship_Calendars_Event_Recurrences);
        if (!list) return;
        auto copy = ZoMutableArray::arrayWithArray(list);
        record->setObject(copy, HarloRelationship_Calendars_Event_Recurrences.get());
        // The record's reference keeps the copy alive after this block, and completing the rules
        // through this pointer changes the list now in the record.
        rules = copy;
    }
    auto* start = cast<ZoCalendarDate>(valueOf(record, HarloAttribute_Calendars_Event_StartDate));
    normalizeRecurrencesWithStartDate(rules, start, nullptr, isAllDayEvent(record), false);
}

// Writes out what a rule leaves to its start date, so that it can be read without the event. A
// weekly rule gets the start's weekday, a monthly one its day, a yearly one its month, provided
// the matching by-lists are empty. The interval becomes 1 if absent, though not for a rule without
// a frequency. An until date that counts as a day is set to midday GMT.
void normalizeRecurrenceWithStartDate(ZoMutableDictionary* rule, ZoCalendarDate* startDate, ZoObject* weekStartDay,
                                      bool isAllDay, bool untilDateIsDateOnly) {
    if (!rule) return;
    // The by-lists as they were before any change.
    const bool noDays = isEmptyList(listOf(rule, HarloAttribute_Calendars_Recurrence_Bydaydays));
    const bool noMonthDays = isEmptyList(listOf(rule, HarloAttribute_Calendars_Recurrence_Bymonthday));
    const bool noMonths = isEmptyList(listOf(rule, HarloAttribute_Calendars_Recurrence_Bymonth));

    if (auto* frequency = textOf(rule, HarloAttribute_Calendars_Recurrence_Frequency)) {
        if (frequency->isEqualToString(SyncValue::Weekly.get())) {
            if (noDays && startDate) {
                auto day = startDate->dayOfWeek() % 7;
                rule->setObject(ZoArray::arrayWithObject(SyncValue::WeekdayNames[day]->get()),
                                HarloAttribute_Calendars_Recurrence_Bydaydays.get());
                rule->setObject(ZoArray::arrayWithObject(integer(0)), HarloAttribute_Calendars_Recurrence_Bydayfreq.get());
            } else if (!noDays && weekStartDay && !valueOf(rule, HarloAttribute_Calendars_Recurrence_Weekstartday)) {
                // A week start is added just where the rule names its own days and has no week
                // start yet.
                rule->setObject(weekStartDay, HarloAttribute_Calendars_Recurrence_Weekstartday.get());
            }
        } else if (frequency->isEqualToString(SyncValue::Monthly.get())) {
            // Either by-list is enough to define the days, so one of them present keeps the month
            // day from being filled in. A start on the 15th gives a list holding 15.
            if (noDays && noMonthDays && startDate)
                rule->setObject(ZoArray::arrayWithObject(integer(startDate->dayOfMonth())),
                                HarloAttribute_Calendars_Recurrence_Bymonthday.get());
        } else if (frequency->isEqualToString(SyncValue::Yearly.get())) {
            if (noMonths && startDate)
                rule->setObject(ZoArray::arrayWithObject(integer(startDate->monthOfYear())),
                                HarloAttribute_Calendars_Recurrence_Bymonth.get());
        }
        if (!valueOf(rule, HarloAttribute_Calendars_Recurrence_Interval))
            rule->setObject(integer(1), HarloAttribute_Calendars_Recurrence_Interval.get());
    }

    auto* until = cast<ZoCalendarDate>(valueOf(rule, HarloAttribute_Calendars_Recurrence_Until));
    if (until && (isAllDay || untilDateIsDateOnly)) {
        // A timed event's until date counts by the day it falls on where the event starts.
        if (!isAllDay && startDate) until->setTimeZone(startDate->timeZone());
        // Midday GMT falls on the same calendar day in zones from UTC-12 to UTC+11, where midnight
        // would slip to the day before west of GMT.
        rule->setObject(convertToMiddayInTimeZone(until, gmt()), HarloAttribute_Calendars_Recurrence_Until.get());
    } else if (!until && valueOf(rule, HarloAttribute_Calendars_Recurrence_Until) && (isAllDay || untilDateIsDateOnly)) {
        QLO_LOG("until date of %@ is no calendar date, left as it is", rule);
    }
}

// ---- ZoArray / ZoMutableArray ---------------------------------------------

Ref<ZoMutableArray> normalizedExDates(const ZoArray* exceptionDates) {
    // The answer is a new list, empty for null, so the caller's list is not changed.
    auto dates = ZoMutableArray::array();
    if (!exceptionDates) return dates;
    for (const auto& item : *exceptionDates) {
        if (cast<ZoDate>(item.get()))
            dates->addObject(item.get());
        else
            QLO_LOG("Removing exdate that is no date: %@", item.get());
    }
    // Equal dates have to stand side by side for the pass below, which compares neighbours. The
    // casts hold because entries that are no dates were left out above.
    dates->sortUsingComparator([](ZoObject* a, ZoObject* b) {
        return static_cast<ZoDate*>(a)->compare(static_cast<ZoDate*>(b));
    });
    // i stays put after a removal, since the next date moves into its place: for 1, 1, 1, 2 the
    // second and third go and the loop ends with 1, 2.
    for (ZoUInteger i = 1; i < dates->count();) {
        auto* previous = static_cast<ZoDate*>(dates->objectAtIndex(i - 1));
        auto* current = static_cast<ZoDate*>(dates->objectAtIndex(i));
        if (current->isEqualToDate(previous)) {
            QLO_LOG("Removing duplicate exdate: %@", current);
            dates->removeObjectAtIndex(i);
        } else {
            ++i;
        }
    }
    return dates;
}

// Rules are completed in place. An immutable one is swapped for a mutable copy at the same index,
// so order and count stay the same and the index loop remains valid.
void normalizeRecurrencesWithStartDate(ZoMutableArray* rules, ZoCalendarDate* startDate, ZoObject* weekStartDay,
                                       bool isAllDay, bool untilDateIsDateOnly) {
    if (!rules) return;
    for (ZoUInteger i = 0; i < rules->count(); ++i) {
        ZoObject* item = rules->objectAtIndex(i);
        auto* rule = cast<ZoMutableDictionary>(item);
        if (!rule) {
            auto* fixed = cast<ZoDictionary>(item);
            if (!fixed) {
                QLO_LOG("recurrence that is no record left as it is: %@", item);
                continue;
            }
            auto copy = ZoMutableDictionary::dictionaryWithDictionary(fixed);
            rules->replaceObjectAtIndex(i, copy);
            rule = copy;
        }
        normalizeRecurrenceWithStartDate(rule, startDate, weekStartDay, isAllDay, untilDateIsDateOnly);
    }
}

// ---- ZoCalendarDate -------------------------------------------------------

Ref<ZoCalendarDate> convertToMidnightInTimeZone(const ZoCalendarDate* date, ZoTimeZone* zone) {
    if (!date) return nullptr;
    // Year, month and day are taken as the date shows them in its own zone and then read in the
    // new zone. The day is kept and the moment changes.
    return ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), 0, 0, 0, zone);
}

Ref<ZoCalendarDate> convertToMiddayInTimeZone(const ZoCalendarDate* date, ZoTimeZone* zone) {
    if (!date) return nullptr;
    return ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(), 12, 0, 0, zone);
}

Ref<ZoCalendarDate> convertInTimeZone(const ZoCalendarDate* date, ZoTimeZone* zone) {
    if (!date) return nullptr;
    return ZoCalendarDate::dateWithYear(date->yearOfCommonEra(), date->monthOfYear(), date->dayOfMonth(),
                                        date->hourOfDay(), date->minuteOfHour(), date->secondOfMinute(), zone);
}

// Same form as the until dates made by normalizeRecurrenceWithStartDate: 2024, 3, 5 gives 5 March
// 2024 12:00 GMT.
Ref<ZoCalendarDate> allDayDateWithYear(ZoInteger year, ZoInteger month, ZoInteger day) {
    return ZoCalendarDate::dateWithYear(year, month, day, 12, 0, 0, gmt());
}

// ---- HarloRecordSnapshot --------------------------------------------------

Ref<ZoArray> datesOfDetachedEventsForIdentifier(const HarloRecordSnapshot* snapshot, const ZoString* masterIdentifier,
                                               ZoTimeZone* zone) {
    if (!snapshot) return nullptr;
    auto identifiers =
        snapshot->targetIdentifiersForRelationshipName(HarloRelationship_Calendars_Event_DetachedEvents, masterIdentifier);
    // Null means no snapshot or no detached events. If detached events exist but none has an
    // original date, the answer is an empty list instead.
    if (!identifiers || identifiers->count() == 0) return nullptr;
    auto records = snapshot->recordsWithIdentifiers(identifiers);
    auto dates = ZoMutableArray::array();
    records->forEach([&](ZoObject*, ZoObject* value) {
        auto* record = cast<ZoDictionary>(value);
        auto* original = cast<ZoDate>(valueOf(record, HarloAttribute_Calendars_Event_OriginalDate));
        if (!original) {
            QLO_LOG("Corruption found in the truth.  The following event is detached but does not have a recurrence "
                    "id:\n%@",
                    value);
            return;
        }
        // Copied because setTimeZone below changes its object, and this one belongs to the
        // snapshot's record.
        Ref<ZoCalendarDate> copy;
        if (auto* shown = cast<ZoCalendarDate>(original))
            copy = static_ref_cast<ZoCalendarDate>(shown->copy());
        else
            copy = ZoCalendarDate::dateWithDate(original, gmt());
        // Changes how the date is shown, not its moment. Without a zone it stays in its own, or in
        // GMT if it was a plain date.
        if (zone) copy->setTimeZone(zone);
        dates->addObject(copy);
    });
    return dates;
}

}  // namespace shaping
