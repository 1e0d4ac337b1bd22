#pragma once
// From a recurring event record and its recurrence record (dictionaries
// keyed by the sync schema's names): a rule of the right frequency, the
// event's occurrences in a range without its exception dates and detached
// events, single-event records for occurrence dates, and the rewriting of
// a recurrence record between its COUNT and UNTIL forms.
//
// Records come from outside: a record the exploder cannot read (unknown
// frequency or day name, BYDAY lists of different lengths, a date it
// cannot convert) gives no exploder or no expansion, and a log line,
// never an exception.

#include "CALCore/CALFrequencyRules.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace calcore {

// The calendar date's day (all-day) or its instant in its zone; none for
// none or for anything that is not a calendar date.
zo::Ref<CALDate> CALDateFromZoCalendarDate(const zo::ZoObject* calendarDate, bool allDay);

class CALEventExploder : public zo::ZoObject {
    ZO_DECLARE_CLASS(CALEventExploder)
public:
    CALEventExploder() = default;

    static zo::Ref<CALEventExploder> initWithEvent(zo::ZoDictionary* event, zo::ZoDictionary* recurrence);
    static zo::Ref<CALEventExploder> CALEventExploderWithEvent(zo::ZoDictionary* event, zo::ZoDictionary* recurrence) {
        return initWithEvent(event, recurrence);
    }
    // The event must carry exactly one recurrence record.
    static zo::Ref<CALEventExploder> CALEventExploderWithAssembledEvent(zo::ZoDictionary* event);

    // Occurrence dates in the range (CALDateOnly for an all-day event), the
    // days of exception dates and detached events left out unless the flag
    // is set (then snapshot and identifier may be none). An empty list when
    // a date of the records cannot be converted.
    zo::Ref<zo::ZoArray> produceDatesForTimeRange(const CALTimeRange* range, const tressel::HarloRecordSnapshot* snapshot,
                                                  const zo::ZoString* recordId, bool ignoreExDates);
    zo::Ref<zo::ZoArray> produceDatesForTimeRange(const CALTimeRange* range, const tressel::HarloRecordSnapshot* snapshot,
                                                  const zo::ZoString* recordId) {
        return produceDatesForTimeRange(range, snapshot, recordId, false);
    }
    // One event record per date, in order; empty (logged) for an event
    // without start date.
    zo::Ref<zo::ZoArray> eventsForDates(const zo::ZoArray* dates);

    static zo::Ref<zo::ZoArray> datesProducedForRecurrence(zo::ZoDictionary* recurrence, zo::ZoDictionary* event);
    static unsigned datesProducedCountForRecurrence(zo::ZoDictionary* recurrence, zo::ZoDictionary* event);
    // Each changes the record in place and answers it.
    static zo::ZoMutableDictionary* convertRuleFromCountToUntilDate(zo::ZoMutableDictionary* recurrence, zo::ZoDictionary* event);
    static zo::ZoMutableDictionary* convertRuleFromUntilDateToCount(zo::ZoMutableDictionary* recurrence, zo::ZoDictionary* event);
    static zo::ZoMutableDictionary* convertRuleFromUntilDateToLastOcurrenceDate(zo::ZoMutableDictionary* recurrence,
                                                                              zo::ZoDictionary* event);

    zo::ZoDictionary* event() const { return _event.get(); }
    zo::ZoDictionary* recurrence() const { return _recurrence.get(); }
    CALRecurrenceRule* rule() const { return _rule.get(); }
    bool allDay() const { return _allDay; }

    // "sunday" 0 ... "saturday" 6; -1 for another text.
    static std::int32_t dayNumberForName(const zo::ZoObject* name);

private:
    // The recurrence start as the rule sees it; none when it cannot be read.
    zo::Ref<CALDate> recurrenceStart() const;

    zo::Ref<zo::ZoDictionary> _event;
    zo::Ref<zo::ZoDictionary> _recurrence;
    zo::Ref<CALRecurrenceRule> _rule;
    bool _allDay = false;
};

}  // namespace calcore
