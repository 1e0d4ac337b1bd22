/*
 * Syncs calendars, events, tasks, alarms, recurrences and attendees, filtering them by calendar
 * name and age and converting their dates, colours and URLs in both directions. The version check
 * and the client's entity list first set what the device supports, and later conversions depend on
 * those flags. Filter verdicts are kept by record identifier, so alarms and recurrences can follow
 * the verdict on their owner. During a push the handler picks or creates a default calendar for
 * records without one, and at the end reports those records lost so that they are pulled again.
 * Related records are looked up in the session's snapshot.
 */
#include "synctool/CalendarsDataClassHandler.hpp"

#include <atomic>
#include <cmath>
#include <ctime>

#include "synctool/SyncLog.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoURL.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace synctool {

using zo::cast;
using zo::ZoCalendarDate;
using zo::ZoColor;
using zo::ZoConstantString;
using zo::ZoDate;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoMutableSet;
using zo::ZoStr;
using zo::ZoTimeZone;
using zo::ZoURL;
namespace t = tressel;

const ZoConstantString CalendarDefaultFilterForceDayIntervalKey{"CalendarDefaultFilterForceDayIntervalKey"};

ZO_DEFINE_CLASS(CalendarsDataClassHandler, ConcreteDataClassHandler)

namespace {

const char* const kNodrelType = "com.ostrel.nodrel.type";
const char* const kCalDAVInfo = "com.ostrel.Sorrindel.calDAVInfo";
const char* const kUpdated = "com.ostrel.Sorrindel.updated";
const char* const kFloating = "floatingGMTDate";
const char* const kColor = "color";
const char* const kColorComponents = "colorComponents";
const char* const kSubscriptionURL = "subscription_url";
const char* const kSubscribeURL = "com.ostrel.nodrel.urlsubscribe.url";
const char* const kHome = "Home";
// Twelve hours in seconds. All-day dates stand at noon GMT in the framework and at midnight on the
// device, and this is the distance between the two.
constexpr double kNoon = 43200;

// Zero means that the real clock is used, so the time 0 itself cannot be simulated.
std::atomic<double> gNowForTesting{0};
double now1970() {
    double t = gNowForTesting.load();
    return t != 0 ? t : static_cast<double>(std::time(nullptr));
}

ZoString* entityOf(const ZoDictionary* r) {
    return r ? cast<ZoString>(r->objectForKey(t::HarloRecordEntityNameKey.get())) : nullptr;
}
bool isEntity(const ZoDictionary* r, const ZoConstantString& e) {
    auto* x = entityOf(r);
    return x && x->isEqualToString(e.get());
}
ZoArray* listOf(const ZoDictionary* r, const ZoObject* key) { return r ? cast<ZoArray>(r->objectForKey(key)) : nullptr; }
// Gives null for a missing key, a value that is no list and an empty list alike.
ZoObject* firstOf(const ZoDictionary* r, const ZoObject* key) {
    auto* l = listOf(r, key);
    return l && l->count() > 0 ? l->objectAtIndex(0) : nullptr;
}
// A non-zero integer (a number, or a text holding one).
bool truthy(const ZoObject* v) {
    if (auto* n = cast<ZoNumber>(const_cast<ZoObject*>(v))) return n->longLongValue() != 0;
    if (auto* s = cast<ZoString>(const_cast<ZoObject*>(v))) return s->intValue() != 0;
    return false;
}
// A value of another type counts as no date, so callers need only a null check.
ZoDate* dateOf(const ZoDictionary* r, const ZoObject* key) { return r ? cast<ZoDate>(r->objectForKey(key)) : nullptr; }

ZoTimeZone* gmt() {
    static ZoTimeZone* const z = [] {
        auto zone = ZoTimeZone::timeZoneForSecondsFromGMT(0);
        zone->retain();
        return zone.get();
    }();
    return z;
}
ZoTimeZone* localZone() { return ZoTimeZone::defaultTimeZone().get(); }
// The offset is taken for the given date and not for today, so a summer date gets the summer
// offset even when the sync runs in winter.
zo::ZoInteger localOffset(const ZoDate* d) { return ZoTimeZone::defaultTimeZone()->secondsFromGMTForDate(d); }

// Only the added seconds move the instant; the zone decides how that instant is shown. An add of 0
// therefore just attaches a zone.
Ref<ZoCalendarDate> inZone(const ZoDate* d, double add, ZoTimeZone* zone) {
    return zo::make<ZoCalendarDate>(d->timeIntervalSinceReferenceDate() + add, zone);
}
// The result carries no zone. Where the zone matters to the device, it has to be sent in a key of
// its own.
Ref<ZoDate> plain(const ZoDate* d, double add) {
    return ZoDate::dateWithTimeIntervalSinceReferenceDate(d->timeIntervalSinceReferenceDate() + add);
}
// The date's own zone: its calendar zone, else the local one.
Ref<ZoCalendarDate> shown(const ZoDate* d) {
    if (auto* c = cast<ZoCalendarDate>(const_cast<ZoDate*>(d))) return Ref<ZoCalendarDate>(c);
    return ZoCalendarDate::dateWithDate(d, ZoTimeZone::defaultTimeZone());
}
// Rebuilt from its components in its own zone (whole seconds).
Ref<ZoCalendarDate> rebuilt(const ZoDate* d) {
    auto c = shown(d);
    return ZoCalendarDate::dateWithYear(c->yearOfCommonEra(), c->monthOfYear(), c->dayOfMonth(), c->hourOfDay(),
                                        c->minuteOfHour(), c->secondOfMinute(), c->timeZone());
}

// The fixed window of devices below version 109, made once.
const ZoDate* earliest() {
    // The window runs from 1933-01-01 00:00:00 to 2068-12-31 23:59:59 GMT. The extra retain keeps
    // both bounds alive for the process.
    static ZoDate* const d = [] {
        auto x = ZoCalendarDate::dateWithYear(1933, 1, 1, 0, 0, 0, gmt());
        x->retain();
        return x.get();
    }();
    return d;
}
const ZoDate* latest() {
    static ZoDate* const d = [] {
        auto x = ZoCalendarDate::dateWithYear(2068, 12, 31, 23, 59, 59, gmt());
        x->retain();
        SYNC_LOG(7, "Created earliest and latest dates: %@, %@", earliest(), x.get());
        return x.get();
    }();
    return d;
}

Ref<ZoArray> arrayOf(std::initializer_list<const ZoConstantString*> names) {
    auto a = ZoMutableArray::array();
    for (auto* n : names) a->addObject(n->get());
    return a;
}

// A colour component from the device: an integer clamped to 0..255.
bool component(ZoObject* o, long long* out) {
    // Numbers with a fraction, infinities and other types are refused, and the limits are applied
    // to the double before the cast, since casting a double too big for the integer type is
    // undefined. So 300 becomes 255 and 12.5 is refused. A negative number such as -7 becomes -1
    // and not 0, because the caller reads a negative part as a request for the colour in the
    // snapshot.
    auto* n = cast<ZoNumber>(o);
    if (!n) return false;
    double v = n->doubleValue();
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    *out = v < -1 ? -1 : v > 255 ? 255 : static_cast<long long>(v);
    return true;
}

}  // namespace

void CalendarsDataClassHandler::setNowForTesting(double secondsSince1970) { gNowForTesting = secondsSince1970; }

// Reads the user default and the client's settings once, so later changes to either do not reach
// this handler. Without a client the support flags keep their initial values and the default
// calendar is called "Home".
void CalendarsDataClassHandler::initWithDataClassName(const ZoString* dataClassName, t::HarloClient* client) {
    ConcreteDataClassHandler::initWithDataClassName(dataClassName, client);
    auto interval = zo::ZoUserDefaults::standardUserDefaults()->objectForKey(CalendarDefaultFilterForceDayIntervalKey.get());
    auto* n = cast<ZoNumber>(interval.get());
    if (n && n->integerValue() != 0) {
        // Values below -1 are folded into -1, which switches the forced refiltering off in
        // updateFilterCriteriaAfterPushing. Zero, a missing value and a value that is no number
        // take the other branch and mean 30 days.
        filterForceDayInterval_ = static_cast<int>(n->integerValue() < -1 ? -1 : n->integerValue());
        SYNC_LOG(7, "Set filter force day interval to %d from user defaults", filterForceDayInterval_);
    } else {
        filterForceDayInterval_ = 30;
        SYNC_LOG(7, "Setting filter force day interval to %d, no value found in user defaults", filterForceDayInterval_);
    }
    defaultCalendarName_ = ZoStr(kHome);
    if (client) {
        auto chosen = client->objectForKey(PellinSyncNewRecordCalendarKey.get());
        if (auto* name = cast<ZoString>(chosen.get())) defaultCalendarName_ = name;
        // A missing list leaves the flags as they were. They decide which entities are named for
        // syncing, and whether attendee records from the device and alarms owned by tasks are let
        // through.
        auto supported = client->supportedEntityNames();
        if (supported) {
            supportsAttendees_ = supported->containsObject(t::HarloEntity_Calendars_Attendee.get());
            supportsTasks_ = supported->containsObject(t::HarloEntity_Calendars_Task.get());
            supportsCalendarOrder_ = supported->containsObject(t::HarloEntity_Calendars_CalendarOrder.get());
        }
    }
    // Must exist before the first event is converted, since both the conversion and ownerIsAllDay
    // use it without a null check.
    pushedEventsAllDayMap_ = ZoMutableDictionary::dictionary();
}

Ref<ZoNumber> CalendarsDataClassHandler::getVersion() {
    static ZoNumber* const v = [] {
        auto n = ZoNumber::numberWithInt(110);
        n->retain();
        return n.get();
    }();
    return Ref<ZoNumber>(v);
}

// Sets two conversion flags as well as answering, so it has to run before records are converted.
// Versions from 103 on are accepted, although this handler's own is 110. Version 107, for example,
// is accepted and gets the newer treatment of recurrence ends, but its events are still held to
// the date window, which is lifted from 109 on. A null version counts as 0 and is refused.
bool CalendarsDataClassHandler::canSyncWithVersion(const ZoNumber* version) {
    auto v = version ? version->integerValue() : 0;
    supportsOldEvents_ = v > 108;
    supportsCorrectUntilDates_ = v > 106;
    return v > 102;
}

Ref<ZoArray> CalendarsDataClassHandler::entityNamesToSync() {
    auto a = ZoMutableArray::arrayWithArray(
        arrayOf({&t::HarloEntity_Calendars_Calendar, &t::HarloEntity_Calendars_Event, &t::HarloEntity_Calendars_AudioAlarm,
                 &t::HarloEntity_Calendars_DisplayAlarm, &t::HarloEntity_Calendars_Recurrence}));
    if (supportsAttendees_) {
        a->addObject(t::HarloEntity_Calendars_Organizer.get());
        a->addObject(t::HarloEntity_Calendars_Attendee.get());
    }
    if (supportsCalendarOrder_) a->addObject(t::HarloEntity_Calendars_CalendarOrder.get());
    if (supportsTasks_) a->addObject(t::HarloEntity_Calendars_Task.get());
    return a;
}

// Each inner list is one stage. Events must come before alarms and recurrences: converting an
// event fills outOfRangeEvents_, and the later records are dropped when their owner is found
// there. Calendars come first because events and tasks refer to them.
Ref<ZoArray> CalendarsDataClassHandler::entityNamesInOrderToPull() {
    auto a = ZoMutableArray::array();
    a->addObject(arrayOf({&t::HarloEntity_Calendars_Calendar}));
    a->addObject(arrayOf({&t::HarloEntity_Calendars_Event}));
    a->addObject(arrayOf({&t::HarloEntity_Calendars_AudioAlarm, &t::HarloEntity_Calendars_DisplayAlarm}));
    a->addObject(arrayOf({&t::HarloEntity_Calendars_Recurrence}));
    if (supportsAttendees_) a->addObject(arrayOf({&t::HarloEntity_Calendars_Attendee, &t::HarloEntity_Calendars_Organizer}));
    if (supportsCalendarOrder_) a->addObject(arrayOf({&t::HarloEntity_Calendars_CalendarOrder}));
    if (supportsTasks_) a->addObject(arrayOf({&t::HarloEntity_Calendars_Task}));
    return a;
}

// Null, and not an empty set, when the device has no calendar order.
Ref<ZoSet> CalendarsDataClassHandler::entityNamesToIgnorePullTruth() {
    if (!supportsCalendarOrder_) return nullptr;
    return ZoSet::setWithObjects({t::HarloEntity_Calendars_CalendarOrder.get()});
}

// The calendar order is the one synced entity left out, as neither conversion has anything to
// change in it. Naming an entity that is not synced, such as tasks on a device without them, does
// no harm.
Ref<ZoSet> CalendarsDataClassHandler::entityNamesOfRecordsToMutate() {
    return ZoSet::setWithArray(arrayOf({&t::HarloEntity_Calendars_Calendar, &t::HarloEntity_Calendars_Event,
                                        &t::HarloEntity_Calendars_Task, &t::HarloEntity_Calendars_AudioAlarm,
                                        &t::HarloEntity_Calendars_DisplayAlarm, &t::HarloEntity_Calendars_Recurrence,
                                        &t::HarloEntity_Calendars_Organizer, &t::HarloEntity_Calendars_Attendee}));
}

// Looks one record up in the framework's data as this session's snapshot holds it. Null covers a
// null identifier, no session and an unknown record, so callers treat these alike.
Ref<ZoDictionary> CalendarsDataClassHandler::snapshotRecord(const ZoObject* identifier) {
    auto* snap = identifier ? snapshot() : nullptr;
    if (!snap) return nullptr;
    auto found = snap->recordsWithIdentifiers(ZoArray::arrayWithObject(const_cast<ZoObject*>(identifier)));
    return found ? Ref<ZoDictionary>(cast<ZoDictionary>(found->objectForKey(identifier))) : nullptr;
}

// ---- The filter ----

void CalendarsDataClassHandler::setFilteringCriteria(ZoObject* criteria) {
    // Cleared before the type check, so a request to rebuild left by an earlier push does not
    // carry over even when the new criteria are unusable.
    rebuildFilterCriteria_ = false;
    auto* dict = cast<ZoDictionary>(criteria);
    if (!dict) {
        SYNC_LOG(3, "Calendars filtering criteria is not dictionary: %@", criteria);
        return;
    }
    filterCriteria_ = dict;
    if (auto* names = cast<ZoArray>(dict->objectForKey(CalendarFilterCalendarsKey.get()))) {
        // A mutable set of its own, because the push may add calendar names to it; the criteria
        // themselves stay unchanged until updateFilterCriteriaAfterPushing builds new ones.
        filterCalendarNames_ = ZoMutableSet::setWithArray(names);
        SYNC_LOG(6, "Setting calendar filter names to %@", names);
    } else {
        SYNC_LOG(7, "Calendar filter has no calendars to filter: %@", dict);
    }
    excludeBirthdayCalendar_ = truthy(dict->objectForKey(CalendarFilterBirthdayCalendarKey.get()));
    auto* limit = dict->objectForKey(CalendarFilterDayLimitKey.get());
    if (!limit) {
        SYNC_LOG(7, "Calendar filter has no day limit set: %@", dict);
        return;
    }
    auto* days = cast<ZoNumber>(limit);
    // A limit that is no number reads as 0 and so falls under the same check as zero and negative
    // counts. In the handler, dayLimit_ 0 means that there is no limit.
    long long n = days ? days->longLongValue() : 0;
    if (n < 1) {
        SYNC_LOG(4, "Calendar filter has bogus day limit set: %@", limit);
        dayLimit_ = 0;
        return;
    }
    // Whole seconds since 1970, the unit in which dayLimit_ and the event dates are later
    // compared.
    auto now = static_cast<std::int64_t>(now1970());
    // Compared before multiplying: a day count that reaches before 1970 never overflows.
    if (n >= now / 86400 + 1) {
        SYNC_LOG(4, "Calendar filter day limit is way too old, ignoring for filter: %@", limit);
        dayLimit_ = 0;
        return;
    }
    dayLimit_ = now - static_cast<std::int64_t>(n) * 86400;
    // Reached when now is an exact multiple of a day: at 864,000 seconds a limit of 10 days passes
    // the check above and gives 0, which would otherwise silently mean that there is no limit.
    if (dayLimit_ <= 0) {
        SYNC_LOG(4, "Calendar filter day limit is way too old, ignoring for filter: %@", limit);
        dayLimit_ = 0;
        return;
    }
    SYNC_LOG(6, "Setting day limit date to %@", ZoDate::dateWithTimeIntervalSince1970(static_cast<double>(dayLimit_)).get());
}

// Remembers the verdict and returns true, so callers can return the call itself. Calendars, events
// and tasks share one accept set and one reject set, keyed by record identifier, and later
// questions about the same record or its sub-records are answered from them. Without an identifier
// the verdict is given but not remembered; the info only goes to the log.
bool CalendarsDataClassHandler::_addAccept(const ZoString* id, ZoObject* info) {
    if (!filterAcceptSet_) filterAcceptSet_ = ZoMutableSet::set();
    if (id) filterAcceptSet_->addObject(const_cast<ZoString*>(id));
    SYNC_LOG(8, "Accepting %@: %@", id, info);
    return true;
}

// The counterpart of _addAccept: remembers the identifier as refused and returns false.
bool CalendarsDataClassHandler::_addReject(const ZoString* id, ZoObject* info, const char* reason) {
    if (!filterRejectSet_) filterRejectSet_ = ZoMutableSet::set();
    if (id) filterRejectSet_->addObject(const_cast<ZoString*>(id));
    SYNC_LOG(8, "Rejecting %@ (%@): %s", id, info, reason);
    return false;
}

// Calendars, events and tasks are judged on their own. Any other record, such as an alarm or a
// recurrence, gets the verdict of its single owner: first from the remembered sets, then by
// judging the owner's snapshot record. An owner that cannot be found or is neither an event nor a
// task means refusal.
bool CalendarsDataClassHandler::shouldApplyRecord(ZoDictionary* record, const ZoString* recordIdentifier) {
    if (dayLimit_ == 0 && !filterCalendarNames_) {
        SYNC_LOG(4, "Calendar filter called but no filter is actually configured. Returning YES");
        return true;
    }
    if (!loggedFiltering_) {
        loggedFiltering_ = true;
        SYNC_LOG(6, "Calendar data class is being filtered...");
    }
    if (isEntity(record, t::HarloEntity_Calendars_Calendar)) return _shouldApplyCalendar(record, recordIdentifier);
    if (isEntity(record, t::HarloEntity_Calendars_Event)) return _shouldApplyEvent(record, recordIdentifier);
    if (isEntity(record, t::HarloEntity_Calendars_Task)) return _shouldApplyTask(record, recordIdentifier);
    // The audio alarm's owner key is used here for every kind of sub-record, not just for audio
    // alarms.
    auto* owners = listOf(record, t::HarloRelationship_Calendars_AudioAlarm_Owner.get());
    if (!owners || owners->count() != 1) {
        SYNC_LOG(4, "filtered record %@ doesn't have owner or has more than one owner: %@", recordIdentifier, record);
        return false;
    }
    auto* owner = cast<ZoString>(owners->objectAtIndex(0));
    if (!owner) return false;
    // Asking the sets first spares a snapshot lookup for each further alarm or recurrence of the
    // same owner.
    if (filterAcceptSet_ && filterAcceptSet_->containsObject(owner)) return true;
    if (filterRejectSet_ && filterRejectSet_->containsObject(owner)) return false;
    auto parent = snapshotRecord(owner);
    if (!parent) {
        SYNC_LOG(4, "no parent for subentity being filtered: %@", record);
        return false;
    }
    if (!entityOf(parent)) {
        SYNC_LOG(4, "No parent entity type for subentity being filtered: %@\nParent record: %@", record, parent);
        return false;
    }
    bool verdict;
    if (isEntity(parent, t::HarloEntity_Calendars_Event)) {
        // Judged under the owner's identifier and not the sub-record's, so the verdict is stored
        // for the owner and its other sub-records find it.
        verdict = _shouldApplyEvent(parent, owner);
        SYNC_LOG(8, "Checking subentity's Event returned %s", verdict ? "YES" : "NO");
    } else if (isEntity(parent, t::HarloEntity_Calendars_Task)) {
        verdict = _shouldApplyTask(parent, owner);
        SYNC_LOG(8, "Checking subentity's Task returned %s", verdict ? "YES" : "NO");
    } else {
        SYNC_LOG(4, "Refusing record with unknown parent type %@: %@", entityOf(parent), record);
        return false;
    }
    SYNC_LOG(8, verdict ? "Accepting subentity %@: %@" : "Rejecting subentity %@: %@", recordIdentifier, record);
    return verdict;
}

// Judges a calendar by its title against the chosen names. The record may be null when the caller
// did not find it in the snapshot; it then has no title and is refused. Without chosen names the
// calendar passes and no verdict is stored.
bool CalendarsDataClassHandler::_shouldApplyCalendar(ZoDictionary* record, const ZoString* id) {
    auto* type = record ? cast<ZoString>(record->objectForKey(kNodrelType)) : nullptr;
    // Checked before the remembered sets, so the exclusion wins over an earlier acceptance of the
    // same calendar.
    if (excludeBirthdayCalendar_ && type && type->isEqualToString(std::string_view("birthday")))
        return _addReject(id, type, "excluding the birthday calendar");
    if (!filterCalendarNames_) return true;
    auto* title = record ? cast<ZoString>(record->objectForKey(t::HarloAttribute_Calendars_Calendar_Title.get())) : nullptr;
    if (filterAcceptSet_ && filterAcceptSet_->containsObject(id)) {
        SYNC_LOG(8, "Accepting calendar %@ (%@) because already in accept set", id, title);
        return true;
    }
    if (filterRejectSet_ && filterRejectSet_->containsObject(id)) return false;
    if (title && filterCalendarNames_->containsObject(title)) return _addAccept(id, title);
    return _addReject(id, title, "calendar is not being synced to device");
}

// Tells whether the calendar an event or task belongs to is synced. The first entry of the
// relationship counts, and a record that names no calendar is refused as soon as calendar names
// are being filtered.
bool CalendarsDataClassHandler::_shouldApplyRecordForCalendarFiltering(ZoDictionary* record,
                                                                       const ZoString* relationshipName) {
    if (!filterCalendarNames_) return true;
    auto* calendar = cast<ZoString>(firstOf(record, relationshipName));
    if (!calendar) return false;
    if (filterAcceptSet_ && filterAcceptSet_->containsObject(calendar)) return true;
    if (filterRejectSet_ && filterRejectSet_->containsObject(calendar)) return false;
    // Not judged yet: the calendar's snapshot record decides, and the verdict is stored, so other
    // events of that calendar are answered by the two checks above.
    return _shouldApplyCalendar(snapshotRecord(calendar), calendar);
}

// The outer entry for judging an event. It clears the set of events visited along the chain of
// main events once the whole question is answered. The recursion therefore has to call
// _shouldApplyEventInner: coming back through this method would empty the set halfway and lose the
// protection against circles.
bool CalendarsDataClassHandler::_shouldApplyEvent(ZoDictionary* record, const ZoString* id) {
    bool verdict = _shouldApplyEventInner(record, id);
    detachedEvents_ = nullptr;
    return verdict;
}

// Judges in a fixed order: remembered verdict, calendar, end date, main event, recurrences. The
// calendar check is final, while an event that is too old can still be saved by either of the last
// two steps. Each verdict reached after the null check is stored under the identifier.
bool CalendarsDataClassHandler::_shouldApplyEventInner(ZoDictionary* record, const ZoString* id) {
    if (filterAcceptSet_ && filterAcceptSet_->containsObject(id)) {
        SYNC_LOG(8, "Accepting event %@ because already in accept set", id);
        return true;
    }
    if (filterRejectSet_ && filterRejectSet_->containsObject(id)) {
        SYNC_LOG(8, "Rejecting event %@ because already in reject set", id);
        return false;
    }
    if (!record) return false;
    auto* start = dateOf(record, t::HarloAttribute_Calendars_Event_StartDate.get());
    if (!_shouldApplyRecordForCalendarFiltering(record, t::HarloRelationship_Calendars_Event_Calendar.get()))
        return _addReject(id, start, "event is not in any calendar being synced to the device");
    bool accepted = true;
    if (dayLimit_ != 0) {
        // An event without an end is judged by its start (it would never
        // reach the device as ending in 1970).
        auto* end = dateOf(record, t::HarloAttribute_Calendars_Event_EndDate.get());
        if (!end) end = start;
        // Rounded down to the whole seconds of dayLimit_: with a limit of 49,600, an end at
        // 49,600.7 is accepted and one at 49,599.9 is not. An event with neither date counts as
        // 1970 and so lies before any limit.
        double at = end ? std::floor(end->timeIntervalSince1970()) : 0;
        accepted = at >= static_cast<double>(dayLimit_);
        if (accepted) SYNC_LOG(8, "Accepting event %@ because end date is within limit date", id);
    }
    if (!accepted) {
        // A changed occurrence of a repeating event names that event as its main event. It is kept
        // although it is old if the main event is kept, since the device would otherwise show the
        // series without the change.
        if (auto* main = cast<ZoString>(firstOf(record, t::HarloRelationship_Calendars_Event_MainEvent.get()))) {
            if (filterAcceptSet_ && filterAcceptSet_->containsObject(main)) {
                accepted = true;
            } else if (filterRejectSet_ && filterRejectSet_->containsObject(main)) {
            } else if (detachedEvents_ && detachedEvents_->containsObject(main)) {
                SYNC_LOG(3,
                         "Skipping main event check for event %@ because it claims its main event is a detached "
                         "event: %@",
                         id, main);
            } else {
                if (!detachedEvents_) detachedEvents_ = ZoMutableSet::set();
                // Must be added before the recursive call, which looks for this identifier to
                // notice a circle.
                detachedEvents_->addObject(const_cast<ZoString*>(id));
                if (_shouldApplyEventInner(snapshotRecord(main), main)) {
                    SYNC_LOG(8, "Accepting event %@ because main event is within limit date", id);
                    accepted = true;
                }
            }
        }
    }
    // An old series may still have occurrences inside the limit, which its own end date does not
    // show, so its recurrences are asked last.
    if (!accepted && listOf(record, t::HarloRelationship_Calendars_Event_Recurrences.get()))
        accepted = _shouldApplyEventRecurrences(record, id);
    if (accepted) return _addAccept(id, start);
    return _addReject(id, start, "event is not within date boundary");
}

// One recurrence that is endless or ends on or after the limit is enough. Recurrences the snapshot
// does not hold are skipped, and without a snapshot the answer is no. Only called with a day limit
// set, as an event is not refused by date without one.
bool CalendarsDataClassHandler::_shouldApplyEventRecurrences(ZoDictionary* record, const ZoString* id) {
    auto* ids = listOf(record, t::HarloRelationship_Calendars_Event_Recurrences.get());
    auto* snap = snapshot();
    if (!ids || !snap) return false;
    auto found = snap->recordsWithIdentifiers(ids);
    for (zo::ZoUInteger i = 0; i < ids->count(); ++i) {
        auto* recurrence = cast<ZoDictionary>(found->objectForKey(ids->objectAtIndex(i)));
        if (!recurrence) continue;
        auto* until = dateOf(recurrence, t::HarloAttribute_Calendars_Recurrence_Until.get());
        // An end that is missing or is no date counts as endless. Otherwise it is rounded down to
        // whole seconds, as the event's end is.
        if (!until || std::floor(until->timeIntervalSince1970()) >= static_cast<double>(dayLimit_)) {
            SYNC_LOG(8,
                     "Accepting %@ because recurrence %@ has no until date or until date is within range\n"
                     "Recurrence: %@",
                     id, ids->objectAtIndex(i), recurrence);
            return true;
        }
    }
    return false;
}

// Tasks are filtered by calendar only; the day limit does not apply to them, so old tasks stay on
// the device.
bool CalendarsDataClassHandler::_shouldApplyTask(ZoDictionary* record, const ZoString* id) {
    if (filterAcceptSet_ && filterAcceptSet_->containsObject(id)) {
        SYNC_LOG(8, "Accepting task %@ because already in accept set", id);
        return true;
    }
    if (filterRejectSet_ && filterRejectSet_->containsObject(id)) {
        SYNC_LOG(8, "Rejecting task %@ because already in reject set", id);
        return false;
    }
    auto* summary = record ? record->objectForKey(t::HarloAttribute_Calendars_Task_Summary.get()) : nullptr;
    if (filterCalendarNames_ &&
        !_shouldApplyRecordForCalendarFiltering(record, t::HarloRelationship_Calendars_Task_Calendar.get()))
        return _addReject(id, summary, "task is not in any calendar being synced to the device");
    return _addAccept(id, summary);
}

// ---- The device's push ----

void CalendarsDataClassHandler::noteTargetPushedRecord(ZoDictionary* record, const ZoString* recordIdentifier) {
    if (!entityOf(record)) {
        SYNC_LOG(3, "Bogus record with from target with id %@: record entity name is nil", recordIdentifier);
        return;
    }
    if (!isEntity(record, t::HarloEntity_Calendars_Calendar)) return;
    auto* title = cast<ZoString>(record->objectForKey(t::HarloAttribute_Calendars_Calendar_Title.get()));
    if (!title) {
        SYNC_LOG(3, "Bogus calendar record from device with id %@: calendar title is nil", recordIdentifier);
        return;
    }
    // Example with the default name "Work": a writable "Home" is remembered as the fallback, then
    // a writable "Work" becomes the default. If "Work" proves unsuitable, the name changes to
    // "Home" and the remembered identifier is used; if "Home" has not been pushed yet, it is taken
    // when it arrives. Once a default is chosen, this block is skipped.
    if (!defaultCalendarRecordIdentifier_ &&
        (title->isEqualToString(defaultCalendarName_) || title->isEqualToString(std::string_view(kHome)))) {
        SYNC_LOG(7, "Checking candidate calendar %@ for suitability for default records: %@", title, record);
        auto snap = snapshotRecord(recordIdentifier);
        // Both the pushed record and the snapshot are asked, and a sign of read-only or CalDAV in
        // either one rules the calendar out, as the device's record may lack what the framework
        // knows.
        bool pushedReadOnly = truthy(record->objectForKey(t::HarloAttribute_Calendars_Calendar_ReadOnly.get()));
        bool snapReadOnly = snap && truthy(snap->objectForKey(t::HarloAttribute_Calendars_Calendar_ReadOnly.get()));
        bool pushedCalDAV = truthy(record->objectForKey(kCalDAVInfo));
        auto* snapType = snap ? cast<ZoString>(snap->objectForKey(kNodrelType)) : nullptr;
        bool snapCalDAV = snapType && snapType->isEqualToString(std::string_view("caldav"));
        if (!pushedReadOnly && !snapReadOnly && !pushedCalDAV && !snapCalDAV) {
            auto id = cast<ZoString>(recordIdentifier->copy());
            if (title->isEqualToString(std::string_view(kHome))) homeCalendarRecordIdentifier_ = id;
            if (title->isEqualToString(defaultCalendarName_)) defaultCalendarRecordIdentifier_ = id;
        } else {
            SYNC_LOG(4,
                     "Candidate calendar for default records is read/only or CALDAV, switching to %@. Pushed calendar "
                     "r/o value: %s, CalDAV %s, snapshot calendar r/o value: %s, CalDAV %s",
                     ZoStr(kHome).get(), pushedReadOnly ? "Yes" : "No", pushedCalDAV ? "Yes" : "No",
                     snapReadOnly ? "Yes" : "No", snapCalDAV ? "Yes" : "No");
            // From here on only "Home" can become the default, also for a calendar made by
            // _setupDefaultCalendarRecordIdentifier.
            defaultCalendarName_ = ZoStr(kHome);
            if (homeCalendarRecordIdentifier_) {
                defaultCalendarRecordIdentifier_ = homeCalendarRecordIdentifier_;
                SYNC_LOG(6, "Device already pushed calendar %@ so we'll use it for default records, using identifier %@",
                         title, defaultCalendarRecordIdentifier_.get());
            }
        }
    }
    if (filterCalendarNames_) {
        // With a syncType_ of 1 or less, a calendar counts only if it carries the kUpdated key;
        // with a higher one, every titled calendar the device pushes does.
        if (syncType_ <= 1 && !record->objectForKey(kUpdated)) return;
        if (!filterCalendarNames_->containsObject(title)) {
            SYNC_LOG(7, "Calendar %@ was disabled in the filter, but the sync is not fast, turning it back on", title);
            filterCalendarNames_->addObject(title);
            // Makes updateFilterCriteriaAfterPushing write the longer list of names into new
            // criteria; without it the added name would be known to this handler alone.
            rebuildFilterCriteria_ = true;
        }
    }
}

// Creates a calendar when a record needs one and the device has pushed none that suits. It is
// pushed at once, so it exists in the framework before the record that refers to it. The
// identifier is a fresh UUID, and the flag lets _loseRecordsInDefaultCalendar send the calendar to
// the device later.
void CalendarsDataClassHandler::_setupDefaultCalendarRecordIdentifier() {
    defaultCalendarRecordIdentifier_ = zo::ZoUUID::UUID()->UUIDString();
    auto calendar = ZoMutableDictionary::dictionary();
    calendar->setObject(t::HarloEntity_Calendars_Calendar.get(), t::HarloRecordEntityNameKey.get());
    calendar->setObject(defaultCalendarName_, t::HarloAttribute_Calendars_Calendar_Title.get());
    calendar->setObject(ZoNumber::numberWithBool(false), t::HarloAttribute_Calendars_Calendar_ReadOnly.get());
    SYNC_LOG(6, "No existing calendar to put new events into, so creating/pushing calendar with record id %@: %@",
             defaultCalendarRecordIdentifier_.get(), calendar.get());
    if (session()) session()->pushChangesFromRecord(calendar, defaultCalendarRecordIdentifier_);
    createdDefaultCalendar_ = true;
}

// The device does not know that its records were put into a default calendar. Declaring them lost
// makes the framework send them back, now with their calendar, and a calendar created here goes
// the same way.
void CalendarsDataClassHandler::_loseRecordsInDefaultCalendar() {
    if (createdDefaultCalendar_ && defaultCalendarRecordIdentifier_) {
        // A created calendar's name must be in the filter, or the filter would refuse both the
        // calendar and the records just placed in it.
        if (filterCalendarNames_ && !filterCalendarNames_->containsObject(defaultCalendarName_)) {
            SYNC_LOG(6, "Adding default calendar %@ to filtered calendar list", defaultCalendarName_.get());
            filterCalendarNames_->addObject(defaultCalendarName_);
            rebuildFilterCriteria_ = true;
        }
        SYNC_LOG(6, "Claiming lost default calendar %@ we synthesized and pushed since device didn't push it",
                 defaultCalendarRecordIdentifier_.get());
        if (session()) session()->clientLostRecordWithIdentifier(defaultCalendarRecordIdentifier_, true);
    }
    // Forgotten once its last use above is done, so a later record without a calendar starts the
    // choice afresh.
    defaultCalendarRecordIdentifier_ = nullptr;
    if (lostRecordsInDefaultCalendar_) {
        for (zo::ZoUInteger i = 0; i < lostRecordsInDefaultCalendar_->count(); ++i) {
            auto* id = cast<ZoString>(lostRecordsInDefaultCalendar_->objectAtIndex(i));
            SYNC_LOG(6, "Moved event/task %@ into default calendar, so claiming it is lost to pull it and set calendar on "
                        "device",
                     id);
            if (session()) session()->clientLostRecordWithIdentifier(id, true);
        }
        // Emptied so that a second call does not claim the same records lost again.
        lostRecordsInDefaultCalendar_->removeAllObjects();
    }
}

void CalendarsDataClassHandler::clientFinishedPushingRecords() {
    SYNC_LOG(6, "Losing any pushed events in default calendar at end of push phase");
    _loseRecordsInDefaultCalendar();
    // The base call drops the snapshot, so the pull and the filter see what was just pushed.
    ConcreteDataClassHandler::clientFinishedPushingRecords();
}

// Returns new criteria when the push changed the calendar names or when the day limit has gone
// stale, and null when the old ones still hold. The limit is fixed when the criteria are set while
// time moves on, so old events are only weeded out by filtering again from time to time.
Ref<ZoObject> CalendarsDataClassHandler::updateFilterCriteriaAfterPushing() {
    Ref<ZoMutableDictionary> fresh;
    if (rebuildFilterCriteria_) {
        SYNC_LOG(6, "Rebuilding filter criteria after pushing with old criteria %@ and new filter calendar names %@",
                 filterCriteria_.get(), filterCalendarNames_.get());
        // Starts from the old criteria so that the day limit and the other keys survive; only the
        // list of names is replaced.
        fresh = filterCriteria_ ? ZoMutableDictionary::dictionaryWithDictionary(filterCriteria_)
                                : ZoMutableDictionary::dictionary();
        if (filterCalendarNames_) fresh->setObject(filterCalendarNames_->allObjects(), CalendarFilterCalendarsKey.get());
    } else if (dayLimit_ != 0 && filterForceDayInterval_ != -1 && filterCriteria_) {
        SYNC_LOG(7, "Checking last filtered date, since we have a day limit of %@ day[s] for filtering calendars",
                 filterCriteria_->objectForKey(CalendarFilterDayLimitKey.get()));
        auto* last = dateOf(filterCriteria_, CalendarFilterLastCalendarFilterDateKey.get());
        if (!last) {
            SYNC_LOG(6, "No last Filtered Date, forcing refilter");
            fresh = ZoMutableDictionary::dictionaryWithDictionary(filterCriteria_);
        } else if ((now1970() - last->timeIntervalSince1970()) / 86400.0 >= filterForceDayInterval_) {
            SYNC_LOG(6, "More than %d days since last calendar filter, and day limit is set, forcing refilter",
                     filterForceDayInterval_);
            fresh = ZoMutableDictionary::dictionaryWithDictionary(filterCriteria_);
        }
    }
    if (!fresh) return nullptr;
    // The new date also makes the criteria differ from the old ones; DataClassFilter compares
    // criteria, so without it a refilter forced by age would look like no change.
    fresh->setObject(ZoDate::dateWithTimeIntervalSince1970(now1970()), CalendarFilterLastCalendarFilterDateKey.get());
    filterCriteria_ = fresh;
    return fresh;
}

// Answers a new UUID for an identifier of exactly two parts whose first is 8, and null for others:
// "8/42" gives a UUID, "18/42" and "8/1/2" give null.
Ref<ZoString> CalendarsDataClassHandler::noteDeletedRecordFromTressel(const ZoString* recordIdentifier) {
    SYNC_LOG(7, "Pulled a delete for record %@", recordIdentifier);
    if (!recordIdentifier) return nullptr;
    auto parts = recordIdentifier->componentsSeparatedByString(ZoStr("/"));
    if (parts->count() != 2) return nullptr;
    auto first = cast<ZoString>(parts->objectAtIndex(0))->utf8();
    // The first part reads as the integer 8 (blanks and a sign allowed, as a number reader takes it).
    char* end = nullptr;
    long v = std::strtol(first.c_str(), &end, 10);
    if (end == first.c_str() || v != 8) return nullptr;
    return zo::ZoUUID::UUID()->UUIDString();
}

// ---- Device records to the framework ----

bool CalendarsDataClassHandler::ownerIsAllDay(ZoDictionary* recurrence) {
    auto* owners = listOf(recurrence, t::HarloRelationship_Calendars_Recurrence_Owner.get());
    if (!owners || owners->count() != 1) return false;
    auto* owner = owners->objectAtIndex(0);
    if (auto* flag = pushedEventsAllDayMap_->objectForKey(owner)) return truthy(flag);
    auto snap = snapshotRecord(owner);
    return snap && truthy(snap->objectForKey(t::HarloAttribute_Calendars_Event_AllDay.get()));
}

// Converts a device record into the framework's form on a copy and leaves the given record
// untouched. Null means the record is not to be used: attendees the device does not support, an
// event without a start, or a bad URL. Apart from the event block, keys are converted by their
// presence, not by entity.
Ref<ZoDictionary> CalendarsDataClassHandler::mutateRecordFromTargetForTressel(ZoDictionary* record,
                                                                              const ZoString* recordIdentifier) {
    if (!record) return nullptr;
    bool event = isEntity(record, t::HarloEntity_Calendars_Event);
    auto* startKey = const_cast<ZoString*>(t::HarloAttribute_Calendars_Event_StartDate.get());
    if (event) {
        // Stored for ownerIsAllDay, which is asked when the event's recurrence comes. A missing
        // flag is stored as false, so that the snapshot is not asked about an event whose new
        // state is known.
        auto* allDay = record->objectForKey(t::HarloAttribute_Calendars_Event_AllDay.get());
        if (recordIdentifier)
            pushedEventsAllDayMap_->setObject(allDay ? allDay : ZoNumber::numberWithBool(false).get(),
                                              const_cast<ZoString*>(recordIdentifier));
    } else if (!supportsAttendees_ &&
               (isEntity(record, t::HarloEntity_Calendars_Organizer) || isEntity(record, t::HarloEntity_Calendars_Attendee))) {
        SYNC_LOG(4, "Skipping organizer/attendee with id %@ from device: %@", recordIdentifier, record);
        return nullptr;
    }
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
    // The device sends the zone of an event beside the start date, under the start key with
    // ".timezone" added.
    auto tzKey = ZoString::stringWithFormat("%@.timezone", startKey);
    if (event) {
        auto* start = dateOf(record, startKey);
        if (!start) {
            SYNC_LOG(3, "Calendar Event from target doesn't have a start date: %@", record);
            return nullptr;
        }
        bool allDay = truthy(record->objectForKey(t::HarloAttribute_Calendars_Event_AllDay.get()));
        auto* end = dateOf(record, t::HarloAttribute_Calendars_Event_EndDate.get());
        auto* original = dateOf(record, t::HarloAttribute_Calendars_Event_OriginalDate.get());
        auto* exceptions = listOf(record, t::HarloAttribute_Calendars_Event_ExceptionDates.get());
        Ref<ZoTimeZone> zone;
        double add = 0, addEnd = 0;
        // The device has all-day events from 00:00:00 to 23:59:59, the framework from noon to
        // noon. A start at second 0 becomes 43,200, noon of the same day; an end at second 86,399
        // becomes 129,600, noon of the next day, which is why the end gets one second more.
        if (allDay) {
            zone = gmt();
            add = kNoon;
            addEnd = kNoon + 1;
        } else {
            // A timed event keeps its instants and only gets a zone: the one the device names, or
            // the local one when the name is missing or unknown.
            auto* name = cast<ZoString>(record->objectForKey(tzKey));
            if (name) zone = ZoTimeZone::timeZoneWithName(name);
            if (!zone) zone = localZone();
        }
        // Read from the original record above; the dates themselves now carry the zone.
        copy->removeObjectForKey(tzKey);
        copy->setObject(inZone(start, add, zone), startKey);
        if (end) copy->setObject(inZone(end, addEnd, zone), t::HarloAttribute_Calendars_Event_EndDate.get());
        if (original) copy->setObject(inZone(original, add, zone), t::HarloAttribute_Calendars_Event_OriginalDate.get());
        // Moved by the same amount as the start, so each exception still falls on the occurrence
        // it cancels. An empty list is removed altogether, and entries that are no dates are
        // dropped.
        if (exceptions) {
            if (exceptions->count() == 0) {
                copy->removeObjectForKey(t::HarloAttribute_Calendars_Event_ExceptionDates.get());
            } else {
                auto moved = ZoMutableArray::array();
                for (zo::ZoUInteger i = 0; i < exceptions->count(); ++i)
                    if (auto* d = cast<ZoDate>(exceptions->objectAtIndex(i))) moved->addObject(inZone(d, add, zone));
                copy->setObject(moved, t::HarloAttribute_Calendars_Event_ExceptionDates.get());
            }
        }
    }
    if (auto* floating = dateOf(record, ZoStr(kFloating))) copy->setObject(inZone(floating, 0, gmt()), kFloating);
    // A due date from the device is a day without a time: it is set to noon GMT and marked as date
    // only. The way back recognises it by the hour 12.
    if (auto* due = dateOf(record, t::HarloAttribute_Calendars_Task_DueDate.get())) {
        copy->setObject(inZone(due, kNoon, gmt()), t::HarloAttribute_Calendars_Task_DueDate.get());
        copy->setObject(ZoNumber::numberWithInt(1), t::HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    }
    // Takes off the local offset: in a zone two hours ahead, 10:00 GMT becomes 08:00 GMT. The
    // conversion for the device adds it again.
    if (auto* done = dateOf(record, t::HarloAttribute_Calendars_Task_CompletionDate.get()))
        copy->setObject(inZone(done, -static_cast<double>(localOffset(done)), gmt()),
                        t::HarloAttribute_Calendars_Task_CompletionDate.get());
    if (auto* until = dateOf(record, t::HarloAttribute_Calendars_Recurrence_Until.get())) {
        double shift;
        if (ownerIsAllDay(record)) {
            SYNC_LOG(7, "The parent is an all-day event");
            // Brings the end of the last day to noon of that day: 86,399 - 43,199 = 43,200. It
            // then matches the noon at which the framework's all-day events start.
            shift = -43199;
        } else {
            // The direction of the shift depends on the device's version, recorded by
            // canSyncWithVersion: one hour ahead of GMT, an end at 10:00 becomes 11:00 for
            // versions from 107 on and 09:00 for earlier ones.
            shift = supportsCorrectUntilDates_ ? static_cast<double>(localOffset(until))
                                               : -static_cast<double>(localOffset(until));
        }
        copy->setObject(inZone(until, shift, gmt()), t::HarloAttribute_Calendars_Recurrence_Until.get());
    }
    if (auto* trigger = dateOf(record, t::HarloAttribute_Calendars_AudioAlarm_Triggerdate.get()))
        copy->setObject(inZone(trigger, 0, gmt()), t::HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
    for (const char* key : {kSubscriptionURL, kSubscribeURL}) {
        auto* value = record->objectForKey(key);
        if (!value) continue;
        auto* text = cast<ZoString>(value);
        auto url = text ? ZoURL::URLWithString(text) : nullptr;
        // A value that is no text and a text that is no URL both cost the whole calendar record,
        // not just the address.
        if (!url) {
            SYNC_LOG(3, "Bogus url in calendar, throwing away record");
            return nullptr;
        }
        copy->setObject(url, key);
    }
    if (event) {
        if (auto* value = record->objectForKey(t::HarloAttribute_Calendars_Event_Url.get())) {
            auto* text = cast<ZoString>(value);
            auto url = text ? ZoURL::URLWithString(text) : nullptr;
            if (!url) {
                SYNC_LOG(3, "Bogus url in event, throwing away record");
                return nullptr;
            }
            copy->setObject(url, t::HarloAttribute_Calendars_Event_Url.get());
        }
    }
    if (auto* raw = record->objectForKey(kColorComponents)) {
        // Device values are unchecked: no list, or parts that are no integers,
        // count as too few components.
        auto* parts = cast<ZoArray>(raw);
        long long rgb[3] = {0, 0, 0};
        bool enough = parts && parts->count() >= 3;
        // Stops at the first part that is no integer; the parts read before it are then not used.
        for (int i = 0; enough && i < 3; ++i) enough = component(parts->objectAtIndex(static_cast<zo::ZoUInteger>(i)), &rgb[i]);
        if (!enough) {
            SYNC_LOG(4,
                     "Received calendar color components from the device, but it did not have enough components: %@ "
                     "(record id %@)",
                     raw, recordIdentifier);
        } else {
            Ref<ZoObject> colour;
            // A negative part means that the device gives no colour of its own, so the framework's
            // present one is kept. If the snapshot has none, the copy's colour is left as it came.
            if (rgb[0] < 0 || rgb[1] < 0 || rgb[2] < 0) {
                auto snap = snapshotRecord(recordIdentifier);
                colour = snap ? snap->objectForKey(kColor) : nullptr;
                SYNC_LOG(6, "Using calendar color from snapshot: %@", colour.get());
            } else {
                // Maps 0..255 to 0..1, so 255, 128, 0 become 1, about 0.502 and 0. A fourth part
                // is ignored and the colour is opaque.
                colour = ZoColor::colorWithCalibratedRed(rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1);
            }
            if (colour) copy->setObject(colour, kColor);
        }
        // Removed whether or not a colour came of it, since the key belongs to the device's form
        // of the record.
        copy->removeObjectForKey(kColorComponents);
    }
    bool task = isEntity(record, t::HarloEntity_Calendars_Task);
    // The framework needs a calendar for each event and task. The event's relationship key is used
    // for tasks too. The first such record may create the calendar, and its identifier is noted so
    // that the end of the push can have the record sent back to the device with its calendar.
    if ((event || task) && !cast<ZoString>(firstOf(record, t::HarloRelationship_Calendars_Event_Calendar.get()))) {
        if (!defaultCalendarRecordIdentifier_) _setupDefaultCalendarRecordIdentifier();
        copy->setObject(ZoArray::arrayWithObject(defaultCalendarRecordIdentifier_),
                        t::HarloRelationship_Calendars_Event_Calendar.get());
        if (!lostRecordsInDefaultCalendar_) lostRecordsInDefaultCalendar_ = ZoMutableArray::array();
        if (recordIdentifier) lostRecordsInDefaultCalendar_->addObject(const_cast<ZoString*>(recordIdentifier));
    }
    // Dates equal by instant but in another zone are a change.
    return copy;
}

// ---- Framework records to the device ----

bool CalendarsDataClassHandler::outsideWindow(const ZoObject* value) const {
    auto* d = cast<ZoDate>(const_cast<ZoObject*>(value));
    if (supportsOldEvents_ || !d) return false;
    return d->timeIntervalSinceReferenceDate() < earliest()->timeIntervalSinceReferenceDate() ||
           d->timeIntervalSinceReferenceDate() > latest()->timeIntervalSinceReferenceDate();
}

// Converts a framework record into the device's form; null means the device does not get it.
// Calendars are finished first and organizers checked and passed on unchanged. Alarms and
// recurrences need a usable owner, and then the date keys are converted wherever they occur. It
// expects events before their alarms and recurrences, as entityNamesInOrderToPull arranges.
Ref<ZoDictionary> CalendarsDataClassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record,
                                                                              t::HarloChange*,
                                                                              const ZoString* recordIdentifier,
                                                                              bool*) {
    if (!record) return nullptr;
    // Created up front because the owner check below uses it without a null check.
    if (!outOfRangeEvents_) outOfRangeEvents_ = ZoMutableSet::set();
    SYNC_LOG(8, "Mutating record %@ from Tressel: %@", recordIdentifier, record);
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
    if (isEntity(record, t::HarloEntity_Calendars_Calendar)) {
        // The record itself does not have to show that a calendar is a CalDAV one, so the type is
        // read from the snapshot.
        auto snap = snapshotRecord(recordIdentifier);
        auto* type = snap ? cast<ZoString>(snap->objectForKey(kNodrelType)) : nullptr;
        if (type && type->isEqualToString(std::string_view("caldav"))) {
            SYNC_LOG(7, "Calendar record received from Tressel is a CalDAV calendar");
            copy->setObject(ZoNumber::numberWithBool(true), kCalDAVInfo);
        }
        // The device takes the colour as four integers, red, green, blue and alpha, with fractions
        // cut off: 0.5 * 255 = 127.5 becomes 127.
        if (auto* colour = cast<ZoColor>(record->objectForKey(kColor))) {
            auto c = [](double v) { return ZoNumber::numberWithInt(static_cast<int>(std::trunc(v * 255))); };
            copy->setObject(ZoArray::arrayWithObjects({c(colour->redComponent()).get(), c(colour->greenComponent()).get(),
                                                       c(colour->blueComponent()).get(),
                                                       c(colour->alphaComponent()).get()}),
                            kColorComponents);
            copy->removeObjectForKey(kColor);
        }
        for (const char* key : {kSubscriptionURL, kSubscribeURL})
            if (auto* url = cast<ZoURL>(record->objectForKey(key))) copy->setObject(url->absoluteString(), key);
        return copy;
    }
    bool owned = isEntity(record, t::HarloEntity_Calendars_Recurrence) ||
                 isEntity(record, t::HarloEntity_Calendars_AudioAlarm) ||
                 isEntity(record, t::HarloEntity_Calendars_DisplayAlarm);
    Ref<ZoDictionary> ownerRecord;
    if (owned) {
        // The recurrence's owner key is read for alarms as well.
        auto* owners = listOf(record, t::HarloRelationship_Calendars_Recurrence_Owner.get());
        if (!owners || owners->count() != 1) {
            SYNC_LOG(3, "Recurrence/Alarm has no owner or more than one owner, skipping: %@", record);
            return nullptr;
        }
        auto* owner = owners->objectAtIndex(0);
        // The device never got this owner, so its alarm or recurrence would refer to nothing.
        if (outOfRangeEvents_->containsObject(owner)) {
            SYNC_LOG(4, "Owner for Recurrence/Alarm has date out of range, skipping: %@", record);
            return nullptr;
        }
        // Kept beyond this block: an alarm outside the date window takes its owner's start date
        // further down.
        ownerRecord = snapshotRecord(owner);
        if (!ownerRecord) {
            SYNC_LOG(3, "Can't find owner record for Recurrence/Alarm, skipping: %@", record);
            return nullptr;
        }
        bool ownerIsEvent = isEntity(ownerRecord, t::HarloEntity_Calendars_Event);
        // A recurrence must belong to an event. An alarm may also belong to a task, provided the
        // device supports tasks.
        if ((isEntity(record, t::HarloEntity_Calendars_Recurrence) || !supportsTasks_) && !ownerIsEvent) {
            SYNC_LOG(4, "Alarm/Recurrence owner is not an Event, skipping: %@\nparent: %@", record, ownerRecord);
            return nullptr;
        }
    } else if (isEntity(record, t::HarloEntity_Calendars_Organizer)) {
        auto* owners = listOf(record, t::HarloRelationship_Calendars_Organizer_Owner.get());
        if (!owners || owners->count() != 1) {
            SYNC_LOG(4, "Organizer does not have one owning event: %@", record);
            return nullptr;
        }
        auto event = snapshotRecord(owners->objectAtIndex(0));
        if (!event) {
            SYNC_LOG(4, "Organizer did not have a parent event in the snapshot: %@", record);
            return nullptr;
        }
        auto* organizers = listOf(event, t::HarloRelationship_Calendars_Event_Organizer.get());
        if (!organizers || organizers->count() != 1) {
            SYNC_LOG(4, "Event does not have one organizer: %@", event);
            return nullptr;
        }
        // The link must hold in both directions: the event has to name this organizer as its only
        // one. A leftover organizer that its event no longer names is thus kept from the device.
        if (!recordIdentifier || !organizers->objectAtIndex(0)->isEqual(recordIdentifier)) {
            SYNC_LOG(4, "The organizer's event does not have a backreference to this organizer (%@): %@",
                     recordIdentifier, event);
            return nullptr;
        }
        return Ref<ZoDictionary>(record);
    }
    auto* startKey = const_cast<ZoString*>(t::HarloAttribute_Calendars_Event_StartDate.get());
    bool event = isEntity(record, t::HarloEntity_Calendars_Event);
    auto* start = dateOf(record, startKey);
    if (event && !start) {
        SYNC_LOG(3, "Calendar Event from Tressel doesn't have a start date: %@", record);
        return nullptr;
    }
    // Decided by the presence of a start date, so other records skip the whole block.
    if (start) {
        auto* end = dateOf(record, t::HarloAttribute_Calendars_Event_EndDate.get());
        auto* original = dateOf(record, t::HarloAttribute_Calendars_Event_OriginalDate.get());
        // One date outside is enough to refuse the event. Its identifier is remembered so that its
        // alarms and recurrences are refused as well.
        if (outsideWindow(start) || outsideWindow(end) || outsideWindow(original)) {
            if (recordIdentifier) outOfRangeEvents_->addObject(const_cast<ZoString*>(recordIdentifier));
            SYNC_LOG(4, "Event's start, end, or original date outside of our date limits, rejecting: %@", record);
            return nullptr;
        }
        // Splitting the dates for the device.
        bool allDay = truthy(record->objectForKey(t::HarloAttribute_Calendars_Event_AllDay.get()));
        // The mere presence of the key counts, whatever its value.
        bool floating = record->objectForKey(kFloating) != nullptr;
        double o = 0;
        if (!allDay) {
            auto* cal = cast<ZoCalendarDate>(start);
            auto zoneName = cal && cal->timeZone() ? cal->timeZone()->name() : nullptr;
            if (floating) {
                SYNC_LOG(7, "Syncing a floating date, not adding a timezone");
            } else if (!zoneName || zoneName->length() == 0) {
                SYNC_LOG(4, "Bogus timezone in event start date: %@, treating as floating", start);
            } else {
                // The dates below are sent without a zone, so it goes beside the start date, where
                // mutateRecordFromTargetForTressel looks for it. Floating events go without one,
                // as they have the same clock time everywhere.
                copy->setObject(zoneName, ZoString::stringWithFormat("%@.timezone", startKey));
            }
        } else {
            // An all-day start at hour 0 in its own zone is already in the device's form and is
            // not moved; any other hour is taken for the framework's noon form and moved back
            // twelve hours.
            o = shown(start)->hourOfDay() != 0 ? kNoon : 0;
            SYNC_LOG(7, "Setting all day offset to %d", static_cast<int>(o));
        }
        copy->setObject(plain(start, -o), startKey);
        // The reverse of the device's direction: an end at noon of the next day, 129,600 - 43,201
        // = 86,399, becomes 23:59:59 of the last day. With a start at midnight only the one second
        // is taken off.
        if (end) copy->setObject(plain(end, allDay ? -(o + 1) : 0), t::HarloAttribute_Calendars_Event_EndDate.get());
        // Judged by its own hour and not by the start's, so an original date that stands at
        // midnight stays there.
        if (original)
            copy->setObject(plain(original, allDay && shown(original)->hourOfDay() == 12 ? -kNoon : 0),
                            t::HarloAttribute_Calendars_Event_OriginalDate.get());
        // The same offset as for the start keeps the exceptions on their occurrences.
        if (auto* exceptions = listOf(record, t::HarloAttribute_Calendars_Event_ExceptionDates.get())) {
            if (exceptions->count() == 0) {
                copy->removeObjectForKey(t::HarloAttribute_Calendars_Event_ExceptionDates.get());
            } else {
                auto moved = ZoMutableArray::array();
                for (zo::ZoUInteger i = 0; i < exceptions->count(); ++i)
                    if (auto* d = cast<ZoDate>(exceptions->objectAtIndex(i))) moved->addObject(plain(d, -o));
                copy->setObject(moved, t::HarloAttribute_Calendars_Event_ExceptionDates.get());
            }
        }
    }
    if (auto* due = dateOf(record, t::HarloAttribute_Calendars_Task_DueDate.get())) {
        // Rebuilding from the parts drops fractions of a second. A date shown at noon then goes
        // back to midnight, undoing the shift made for due dates from the device.
        auto r = rebuilt(due);
        copy->setObject(shown(due)->hourOfDay() == 12 ? plain(r, -kNoon) : Ref<ZoDate>(r),
                        t::HarloAttribute_Calendars_Task_DueDate.get());
    }
    if (auto* done = dateOf(record, t::HarloAttribute_Calendars_Task_CompletionDate.get())) {
        double s = -static_cast<double>(localOffset(done));
        if (shown(done)->hourOfDay() + static_cast<long long>(s) / 3600 == 12) s += kNoon;
        copy->setObject(plain(rebuilt(done), -s), t::HarloAttribute_Calendars_Task_CompletionDate.get());
    }
    if (auto* until = dateOf(record, t::HarloAttribute_Calendars_Recurrence_Until.get())) {
        // An end inside the window stays in the copy as it is.
        if (outsideWindow(until)) {
            SYNC_LOG(4, "The end of recurrence %@ lies outside our range and is removed, so that it is never: %@",
                     until, record);
            copy->removeObjectForKey(t::HarloAttribute_Calendars_Recurrence_Until.get());
        }
    }
    if (auto* trigger = dateOf(record, t::HarloAttribute_Calendars_AudioAlarm_Triggerdate.get())) {
        Ref<ZoDate> at(trigger);
        // An alarm can lie outside the window although its event lies inside; it is moved to the
        // owner's start and not dropped. The start comes from the owner's snapshot record, and
        // without one the alarm is refused.
        if (outsideWindow(trigger)) {
            SYNC_LOG(4, "Alarm from Tressel has trigger date outside our range, setting to date of event: %@", record);
            auto* ownerStart = dateOf(ownerRecord, startKey);
            if (!ownerStart) {
                SYNC_LOG(3, "Can't find start date for owner of Recurrence/Alarm, skipping: %@", record);
                return nullptr;
            }
            at = ownerStart;
        }
        // Rebuilt to whole seconds in the date's own zone, whichever of the two dates is used.
        copy->setObject(rebuilt(at), t::HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
    }
    if (event)
        if (auto* url = cast<ZoURL>(record->objectForKey(t::HarloAttribute_Calendars_Event_Url.get())))
            copy->setObject(url->absoluteString(), t::HarloAttribute_Calendars_Event_Url.get());
    // Dates equal by instant but in another zone are a change.
    return copy;
}

}  // namespace synctool
