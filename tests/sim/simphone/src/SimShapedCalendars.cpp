/*
 * Supplies the calendar side of a simulated phone: property lists that describe each phone model,
 * the entity names a client syncs, and the record keys listed for each entity. A model name picks
 * the property list text, which is parsed afresh on each request. The same name also decides,
 * through simShapedCalendarsRecurring, whether a caller uses the basic entities or the larger set
 * with recurrences and display alarms. The names function and the entities function of a set must
 * cover the same entities.
 */
#include "simphone/SimShapedCalendars.hpp"

#include <mutex>

#include "shaping/CalendarManager.hpp"
#include "shaping/FormattingMethods.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;

namespace simphone {

namespace {

// The parser's settings follow the transformer's where both have them.
const char* const kZones = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict>
  <key>Calendars</key><dict>
    <key>DataClassManagerClassName</key><string>CalendarManager</string>
    <key>MimeType</key><string>text/x-vcalendar</string>
    <key>Parser</key><dict><key>Name</key><string>VCalParser</string>
      <key>hasEvent</key><true/><key>hasTask</key><true/>
      <key>supportsTZ</key><true/><key>supportsGMTDates</key><true/>
      <key>allDayEventFormat</key><string>AllDayEventWithoutTime</string>
      <key>dueDateIsDateOnly</key><false/></dict>
    <key>hasEvent</key><true/>
    <key>hasTask</key><true/>
    <key>supportsTZ</key><true/>
    <key>hasTimeZone</key><true/>
    <key>dueDateIsDateOnly</key><false/>
    <key>hasAllDayEvents</key><true/>
    <key>hasAllDayMultiDay</key><true/>
  </dict>
</dict>
</dict></plist>
)";

// Unlike the zones text it has no time zone keys, either for the parser or for the transformer,
// and it turns all-day events off. "plain" and "norules" share it, so an edit here changes both
// models.
const char* const kPlain = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict>
  <key>Calendars</key><dict>
    <key>DataClassManagerClassName</key><string>CalendarManager</string>
    <key>MimeType</key><string>text/x-vcalendar</string>
    <key>Parser</key><dict><key>Name</key><string>VCalParser</string>
      <key>hasEvent</key><true/><key>hasTask</key><true/></dict>
    <key>hasEvent</key><true/>
    <key>hasTask</key><true/>
    <key>hasAllDayEvents</key><false/>
    <key>needsEndDateAtMidnight00</key><true/>
    <key>statusDeducedFromCompletionDate</key><true/>
    <key>defaultPriority</key><integer>3</integer>
  </dict>
</dict>
</dict></plist>
)";

// The zones text plus hasFullRecurrence. The literals share no text, so a change to a setting
// common to zones, rules and window has to be made in each of the three.
const char* const kRules = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict>
  <key>Calendars</key><dict>
    <key>DataClassManagerClassName</key><string>CalendarManager</string>
    <key>MimeType</key><string>text/x-vcalendar</string>
    <key>Parser</key><dict><key>Name</key><string>VCalParser</string>
      <key>hasEvent</key><true/><key>hasTask</key><true/>
      <key>supportsTZ</key><true/><key>supportsGMTDates</key><true/>
      <key>allDayEventFormat</key><string>AllDayEventWithoutTime</string>
      <key>dueDateIsDateOnly</key><false/></dict>
    <key>hasEvent</key><true/>
    <key>hasTask</key><true/>
    <key>supportsTZ</key><true/>
    <key>hasTimeZone</key><true/>
    <key>dueDateIsDateOnly</key><false/>
    <key>hasAllDayEvents</key><true/>
    <key>hasAllDayMultiDay</key><true/>
    <key>hasFullRecurrence</key><true/>
  </dict>
</dict>
</dict></plist>
)";

// As "rules", syncing no event before 2008.
const char* const kWindow = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SyncDataClasses</key><dict>
  <key>Calendars</key><dict>
    <key>DataClassManagerClassName</key><string>CalendarManager</string>
    <key>MimeType</key><string>text/x-vcalendar</string>
    <key>Parser</key><dict><key>Name</key><string>VCalParser</string>
      <key>hasEvent</key><true/><key>hasTask</key><true/>
      <key>supportsTZ</key><true/><key>supportsGMTDates</key><true/>
      <key>allDayEventFormat</key><string>AllDayEventWithoutTime</string>
      <key>dueDateIsDateOnly</key><false/></dict>
    <key>hasEvent</key><true/>
    <key>hasTask</key><true/>
    <key>supportsTZ</key><true/>
    <key>hasTimeZone</key><true/>
    <key>dueDateIsDateOnly</key><false/>
    <key>hasAllDayEvents</key><true/>
    <key>hasAllDayMultiDay</key><true/>
    <key>hasFullRecurrence</key><true/>
    <key>dontSyncEventBeforeDate</key><string>2008-01-01 00:00:00 +0000</string>
  </dict>
</dict>
</dict></plist>
)";

// Builds the key list of one entity, with the entity name key always first: two constants passed
// in give an array of three. The list holds pointers so that the constants are not copied into it;
// each is dereferenced without a check, so none may be null.
Ref<ZoArray> keys(std::initializer_list<const ZoConstantString*> list) {
    auto out = ZoMutableArray::array();
    out->addObject(HarloRecordEntityNameKey.get());
    for (const auto* k : list) out->addObject(k->get());
    return out;
}

}  // namespace

// May be called repeatedly and from several threads: one caller runs the body while the others
// wait for it. If the body throws, the flag stays unset and the next call tries again.
void registerSimShapedCalendars() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The property lists refer to this class only by the string "CalendarManager". The call
        // after it drops its result, since the reference alone is what links that class in.
        shaping::CalendarManager::registerClass();
        (void)shaping::FormattingMethods::staticClass();
    });
}

// Must name the same entities as the keys of simShapedCalendarsEntities. The host uses this list
// to register the client, begin the session and set up the conduit.
Ref<ZoArray> simShapedCalendarEntityNames() {
    return ZoArray::arrayWithObjects(
        {HarloEntity_Calendars_Event.get(), HarloEntity_Calendars_Task.get(), HarloEntity_Calendars_Calendar.get()});
}

// Maps each entity name to its key list. The dictionary and its arrays are built new on each call,
// so a caller that extends them does not affect another caller.
Ref<ZoDictionary> simShapedCalendarsEntities() {
    auto d = ZoMutableDictionary::dictionary();
    // Holds no recurrence, detached event or alarm keys; simShapedRecurringCalendarsEntities
    // appends those.
    d->setObject(keys({&HarloAttribute_Calendars_Event_Summary, &HarloAttribute_Calendars_Event_StartDate,
                       &HarloAttribute_Calendars_Event_EndDate, &HarloAttribute_Calendars_Event_AllDay,
                       &HarloAttribute_Calendars_Event_Location, &HarloAttribute_Calendars_Event_Status,
                       &HarloAttribute_Calendars_Event_Classification, &HarloAttribute_Calendars_Event_Priority,
                       &HarloRelationship_Calendars_Event_Calendar}),
                 HarloEntity_Calendars_Event.get());
    // Tasks carry a due date and a completion date where events have start, end and all-day. The
    // recurring set takes this list over unchanged.
    d->setObject(keys({&HarloAttribute_Calendars_Task_Summary, &HarloAttribute_Calendars_Task_DueDate,
                       &HarloAttribute_Calendars_Task_CompletionDate, &HarloAttribute_Calendars_Task_Status,
                       &HarloAttribute_Calendars_Task_Classification, &HarloAttribute_Calendars_Task_Priority,
                       &HarloRelationship_Calendars_Task_Calendar}),
                 HarloEntity_Calendars_Task.get());
    // The link between a calendar and its items is listed on the event and task side only, so no
    // relationship key appears here.
    d->setObject(keys({&HarloAttribute_Calendars_Calendar_Title, &HarloAttribute_Calendars_Calendar_ReadOnly}),
                 HarloEntity_Calendars_Calendar.get());
    return d;
}

// Returns null for a name it does not know, the empty string included; the host reports that and
// stops with 2. Names are compared exactly, case included. "norules" yields the plain text
// although simShapedCalendarsRecurring is true for it, which pairs a phone without
// hasFullRecurrence with the recurring entities.
Ref<ZoDictionary> simShapedCalendarsDescription(const std::string& model) {
    // For "rules" the first test fails, the second holds through its right half, and the inner
    // choice takes kRules; "zones" takes the same branch and ends at kZones.
    const char* text = model == "window" ? kWindow
                       : model == "zones" || model == "rules" ? (model == "rules" ? kRules : kZones)
                       : model == "plain" || model == "norules" ? kPlain
                                                                : nullptr;
    // Has to come before the view is made, because building a string_view from a null pointer is
    // undefined.
    if (!text) return nullptr;
    // The view measures up to the terminating zero, so the parser gets the XML without that byte.
    std::string_view view(text);
    auto data = ZoData::dataWithBytes(view.data(), view.size());
    return cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable).get());
}

// Every name accepted here must also be known to simShapedCalendarsDescription, because the host
// tests this first when it picks entities. "zones", "plain", unknown names and the empty string,
// which the host passes when no calendar model is given, all yield false.
bool simShapedCalendarsRecurring(const std::string& model) { return model == "rules" || model == "norules" || model == "window"; }

// The basic three names plus recurrences and display alarms, matching the keys of
// simShapedRecurringCalendarsEntities.
Ref<ZoArray> simShapedRecurringCalendarEntityNames() {
    return ZoArray::arrayWithObjects({HarloEntity_Calendars_Event.get(), HarloEntity_Calendars_Task.get(),
                                      HarloEntity_Calendars_Calendar.get(), HarloEntity_Calendars_Recurrence.get(),
                                      HarloEntity_Calendars_DisplayAlarm.get()});
}

// Extends the basic set instead of repeating it, so a key added to simShapedCalendarsEntities
// shows up here too.
Ref<ZoDictionary> simShapedRecurringCalendarsEntities() {
    auto d = ZoMutableDictionary::dictionaryWithDictionary(simShapedCalendarsEntities());
    // Works on a copy of the event list, which already starts with the entity name key. That is
    // why the loop adds to it directly: keys() would put the name key in again. The ten entries
    // grow to sixteen.
    auto event = ZoMutableArray::arrayWithArray(cast<ZoArray>(d->objectForKey(HarloEntity_Calendars_Event.get())));
    for (const auto* k : {&HarloAttribute_Calendars_Event_ExceptionDates, &HarloAttribute_Calendars_Event_OriginalDate,
                          &HarloRelationship_Calendars_Event_Recurrences, &HarloRelationship_Calendars_Event_MainEvent,
                          &HarloRelationship_Calendars_Event_DetachedEvents, &HarloRelationship_Calendars_Event_DisplayAlarms})
        event->addObject(k->get());
    // Needed because the extended list is a separate array; without this the dictionary would keep
    // the ten-entry one.
    d->setObject(event, HarloEntity_Calendars_Event.get());
    // Only the event list gained a Recurrences key above, so tasks have no link to these records.
    d->setObject(keys({&HarloAttribute_Calendars_Recurrence_Frequency, &HarloAttribute_Calendars_Recurrence_Interval,
                       &HarloAttribute_Calendars_Recurrence_Count, &HarloAttribute_Calendars_Recurrence_Until,
                       &HarloAttribute_Calendars_Recurrence_Bymonth, &HarloAttribute_Calendars_Recurrence_Bymonthday,
                       &HarloAttribute_Calendars_Recurrence_Bydaydays, &HarloAttribute_Calendars_Recurrence_Bydayfreq,
                       &HarloAttribute_Calendars_Recurrence_Weekstartday, &HarloRelationship_Calendars_Recurrence_Owner}),
                 HarloEntity_Calendars_Recurrence.get());
    // Display alarms are the one alarm entity in this set; the name list has no audio alarm entity
    // either.
    d->setObject(keys({&HarloAttribute_Calendars_DisplayAlarm_Triggerdate,
                       &HarloAttribute_Calendars_AudioAlarm_Triggerduration,  // the same key for both kinds
                       &HarloRelationship_Calendars_DisplayAlarm_Owner}),
                 HarloEntity_Calendars_DisplayAlarm.get());
    return d;
}

}  // namespace simphone
