// The event transformer: its configuration from a calendars description,
// events and tasks shaped for the phone and read back from it, and their
// alarms.

#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "pasta_temp.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/GenericDataClass.hpp"
#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;

namespace {

// Entries applied in the order given.
Ref<ZoMutableDictionary> description(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> entries) {
    // The order of entries matters to the caller: onlyEvents followed by onlyTasks ends with
    // tasks, and the reverse ends with events. The dictionary must therefore hand its keys back as
    // they were inserted.
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : entries) d->setObject(v, ZoStr(k));
    return d;
}
Ref<ZoObject> yes() { return Ref<ZoObject>(ZoNumber::yes()); }
Ref<ZoObject> no() { return Ref<ZoObject>(ZoNumber::no()); }

Ref<QLOSyncEventTransformer> transformer(const ZoDictionary* properties) {
    // No formatting object is set here, which is enough for questions about capabilities. Tests
    // that shape records go through shaper() or CalendarParts, which add the phone's zone and a
    // snapshot.
    auto t = make<QLOSyncEventTransformer>();
    t->initWithProperties(properties);
    return t;
}

bool on(const QLOSyncEventTransformer* t, const char* key) {
    // A capability that is missing or is not a number fails the test here. Without that check it
    // would read as false and quietly satisfy the cases that expect false.
    auto* n = cast<ZoNumber>(t->capability(key).get());
    EXPECT_TRUE(n) << key;
    return n && n->boolValue();
}

Ref<ZoTimeZone> zone(const char* name) {
    auto z = ZoTimeZone::timeZoneWithName(std::string_view(name));
    EXPECT_TRUE(z) << name;
    return z;
}
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, int s, const char* z) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, zone(z));
}
// An all-day date is written as noon GMT of its day, and the end of an all-day event is the day
// after its last one. So day(2024, 3, 1) to day(2024, 3, 3) covers 1 and 2 March.
Ref<ZoCalendarDate> day(int y, int mo, int d) { return ZoCalendarDate::dateWithYear(y, mo, d, 12, 0, 0, zone("GMT")); }
std::string shown(const ZoObject* o) {
    // Prints the wall clock with the zone's abbreviation, so two dates of the same instant in
    // different zones do not compare equal. A missing value and a value of the wrong type give
    // different texts, which keeps a failure readable.
    auto* date = cast<ZoCalendarDate>(const_cast<ZoObject*>(o));
    if (!date) return o ? "<not a date>" : "<none>";
    return date->descriptionWithCalendarFormat(ZoStr("%Y-%m-%d %H:%M:%S %Z"))->utf8();
}
ZoObject* get(const ZoDictionary* r, const ZoConstantString& key) { return r ? r->objectForKey(key.get()) : nullptr; }
std::string textOf(const ZoObject* o) {
    auto* s = cast<ZoString>(const_cast<ZoObject*>(o));
    return s ? s->utf8() : (o ? o->description()->utf8() : "<none>");
}

// The end may be null, and the key is then left out. Dates are stored as given, in their own
// zones, because the zone of the start is part of what the tests examine.
Ref<ZoMutableDictionary> event(ZoCalendarDate* start, ZoCalendarDate* end, bool allDay) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    r->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
    if (end) r->setObject(end, HarloAttribute_Calendars_Event_EndDate.get());
    r->setObject(allDay ? ZoNumber::yes() : ZoNumber::no(), HarloAttribute_Calendars_Event_AllDay.get());
    return r;
}
Ref<ZoMutableDictionary> task() {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Task.get(), HarloRecordEntityNameKey.get());
    return r;
}

}  // namespace

TEST(EventTransformerConfiguration, DescriptionsAgainstTheCapabilities) {
    const char* const yesDefaults[] = {"hasOneAlarm", "hasOneAlarmType", "hasAllDayEvents", "hasAllDayMultiDay", "exDatesAreDateOnly",
                                       "hasOnlyAbsoluteAlarms", "untilDateIsDateOnly", "dueDateIsDateOnly", "handleAllDayRecurrent",
                                       "handleMultiDayRecurrent", "needsToFormatUntilDateToLastOccurrence"};
    // An empty description leaves the defaults: events and tasks on, alarms absolute and of one
    // kind, dates without time where a day will do, and no zone support. Later cases state just
    // the keys in which they differ from this.
    auto empty = transformer(ZoDictionary::dictionary());
    for (const char* key : yesDefaults) EXPECT_TRUE(on(empty, key)) << key;
    for (const char* key : {"hasEvent", "hasTask"}) EXPECT_TRUE(on(empty, key)) << key;
    for (const char* key : {"supportsTZ", "supportsTZInRecurrentEvents", "supportsTZInRegularEvents", "supportsTZInTodo",
                            "alarmTypeIsDisplay", "supportsGMTDates", "needsEndDateAtMidnight00", "motorolaLegacyCompatibility"})
        EXPECT_FALSE(on(empty, key)) << key;
    EXPECT_FALSE(empty->capability("defaultPriority"));
    EXPECT_FALSE(empty->capability("dontSyncEventBeforeDate"));
    EXPECT_EQ(empty->extraFiltersForClientIdentifier(ZoStr("client"))->count(), 0u);
    // A null description must still leave the capabilities filled in, so this one has a value even
    // though nothing was configured.
    EXPECT_FALSE(transformer(nullptr)->capability("supportsTZInTodo").get() == nullptr);

    // supportsTZ is the master switch: with it the three finer keys are on unless turned off, and
    // without it a YES for supportsTZInTodo ends as NO. Setting onlyTasks to NO turns events on
    // and does not bring tasks back, but leaves them on when hasTask was applied earlier. A case
    // lists just the capabilities it is about.
    struct {
        const char* what;
        Ref<ZoMutableDictionary> properties;
        std::vector<std::pair<const char*, bool>> want;
    } cases[] = {
        {"supportsTZ keeps the three", description({{"supportsTZ", yes()}}),
         {{"supportsTZInRecurrentEvents", true}, {"supportsTZInRegularEvents", true}, {"supportsTZInTodo", true}}},
        {"supportsTZ with tasks without zones", description({{"supportsTZ", yes()}, {"supportsTZInTodo", no()}}),
         {{"supportsTZInRecurrentEvents", true}, {"supportsTZInTodo", false}}},
        {"no supportsTZ wins over the three", description({{"supportsTZInTodo", yes()}}), {{"supportsTZInTodo", false}}},
        {"onlyEvents", description({{"onlyEvents", yes()}}), {{"hasEvent", true}, {"hasTask", false}}},
        {"onlyEvents NO", description({{"onlyEvents", no()}}), {{"hasEvent", true}, {"hasTask", true}}},
        {"onlyTasks", description({{"onlyTasks", yes()}}), {{"hasEvent", false}, {"hasTask", true}}},
        {"onlyTasks NO leaves tasks", description({{"onlyTasks", no()}}), {{"hasEvent", true}, {"hasTask", false}}},
        {"onlyTasks NO after hasTask", description({{"hasTask", yes()}, {"onlyTasks", no()}}), {{"hasEvent", true}, {"hasTask", true}}},
        {"the later entry wins: tasks", description({{"onlyEvents", yes()}, {"onlyTasks", yes()}}), {{"hasEvent", false}, {"hasTask", true}}},
        {"the later entry wins: events", description({{"onlyTasks", yes()}, {"onlyEvents", yes()}}), {{"hasEvent", true}, {"hasTask", false}}},
        {"midnight to 23:59 forces all-day", description({{"hasAllDayEvents", no()}, {"hasAllDayFromMidnightTo235900", yes()}}),
         {{"hasAllDayEvents", true}}},
        {"a default key given NO", description({{"dueDateIsDateOnly", no()}, {"hasOneAlarm", no()}}),
         {{"dueDateIsDateOnly", false}, {"hasOneAlarm", false}, {"hasOneAlarmType", true}}},
        {"treatEventsTimeAs GMT", description({{"treatEventsTimeAs", ZoStr("GMT")}}), {{"supportsGMTDates", true}}},
        {"treatEventsTimeAs LocalTime", description({{"supportsGMTDates", yes()}, {"treatEventsTimeAs", ZoStr("LocalTime")}}),
         {{"supportsGMTDates", false}}},
        {"treatEventsTimeAs other", description({{"supportsGMTDates", yes()}, {"treatEventsTimeAs", ZoStr("Mars")}}),
         {{"supportsGMTDates", true}}},
        {"hasTimeZone", description({{"hasTimeZone", yes()}}), {{"supportsGMTDates", true}}},
        {"untilDateIsDateOnlyForEvents", description({{"untilDateIsDateOnlyForEvents", no()}}), {{"untilDateIsDateOnly", false}}},
    };
    // Opened before the loop and kept after it, because the complaint about Mars is logged while
    // its case is configured and is checked once the loop is over.
    base_teste::LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = transformer(c.properties);
        for (auto& [key, value] : c.want) EXPECT_EQ(on(t, key), value) << key;
    }
    EXPECT_TRUE(log.contains("bad settings for treatEventsTimeAs: Mars"));

    // Dates and numbers given as texts or values.
    auto dated = transformer(description({{"dontSyncEventBeforeDate", ZoStr("2008-03-01 00:00:00 +0000")},
                                          {"defaultDueDateWhenMissing", ZoStr("2024-03-05 12:00:00 +0000")},
                                          {"defaultUntilDateWhenMissing", ZoStr("")},
                                          {"defaultPriority", ZoNumber::numberWithInt(5)}}));
    // The first 19 characters are the date and the time, so the comparison does not depend on how
    // the zone of a parsed date is abbreviated.
    EXPECT_EQ(shown(dated->capability("dontSyncEventBeforeDate")).substr(0, 19), "2008-03-01 00:00:00");
    // The configured key and the capability have different names here: defaultDueDateWhenMissing
    // is read back as dueDateValueWhenMissing, and the until date follows the same pattern.
    EXPECT_EQ(shown(dated->capability("dueDateValueWhenMissing")).substr(0, 19), "2024-03-05 12:00:00");
    EXPECT_FALSE(dated->capability("untilDateValueWhenMissing"));
    EXPECT_EQ(cast<ZoNumber>(dated->capability("defaultPriority").get())->integerValue(), 5);
    // Text that cannot be read as a date leaves the capability unset, so no window applies;
    // configuration does not fail.
    EXPECT_FALSE(transformer(description({{"dontSyncEventBeforeDate", ZoStr("not a date")}}))->capability("dontSyncEventBeforeDate"));
    // Unknown keys are logged and skipped.
    transformer(description({{"noSuchCapability", yes()}}));
    EXPECT_TRUE(log.contains("ignored: noSuchCapability"));

    // Entities offered.
    auto entities = [](const QLOSyncEventTransformer* t) {
        std::vector<std::string> out;
        auto list = t->allPossibleEntities();
        for (const auto& e : *list) out.push_back(textOf(e.get()));
        return out;
    };
    auto all = entities(empty);
    // The order is part of the contract: supporting entities such as the recurrence come first,
    // then the event at index 6 and the task at index 7. With onlyTasks the event drops out and
    // seven remain, the task still last.
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0], HarloEntity_Calendars_Recurrence.utf8());
    EXPECT_EQ(all[6], HarloEntity_Calendars_Event.utf8());
    EXPECT_EQ(all[7], HarloEntity_Calendars_Task.utf8());
    EXPECT_EQ(entities(transformer(description({{"onlyTasks", yes()}}))).back(), HarloEntity_Calendars_Task.utf8());
    EXPECT_EQ(entities(transformer(description({{"onlyTasks", yes()}}))).size(), 7u);
}

TEST(EventTransformerConfiguration, BothEventsAndTasksOffIsRefused) {
    // The second description gets there in two steps: onlyTasks switches events off, then hasTask
    // switches off the one kind that was left. The check has to look at the final state, not at
    // single keys.
    for (auto properties : {description({{"hasEvent", no()}, {"hasTask", no()}}), description({{"onlyTasks", yes()}, {"hasTask", no()}})}) {
        std::string reason;
        try {
            transformer(properties);
        } catch (const ZoRaised& r) {
            // If nothing is raised the reason stays empty and the comparison below fails, so no
            // separate check for the exception is needed. The text is compared whole, its spelling
            // included.
            reason = r.exception()->reason()->utf8();
        }
        EXPECT_EQ(reason, "fix the configuation of calendars.  Either events or Todos must be enable");
    }
}

TEST(EventTransformerConfiguration, ZonesKeptPerRecord) {
    // Zones are on in general but off for recurring events and for tasks, so the four records take
    // different ways through the decision. Of them, just the plain timed event keeps its zone.
    auto t = transformer(description({{"supportsTZ", yes()}, {"supportsTZInRecurrentEvents", no()}, {"supportsTZInTodo", no()}}));
    auto regular = event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), nullptr, false);
    auto allDay = event(day(2024, 3, 1), day(2024, 3, 2), true);
    auto recurrent = event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), nullptr, false);
    // One entry in the relation makes the event recurring for this question. The rule's record is
    // not needed, since the transformer has no snapshot here.
    recurrent->setObject(ZoArray::arrayWithObject(ZoStr("rule")), HarloRelationship_Calendars_Event_Recurrences.get());
    EXPECT_TRUE(t->supportsTZForRecord(regular));
    EXPECT_FALSE(t->supportsTZForRecord(allDay));
    EXPECT_FALSE(t->supportsTZForRecord(recurrent));
    EXPECT_FALSE(t->supportsTZForRecord(task()));
    auto everything = transformer(description({{"supportsTZ", yes()}}));
    // An all-day event is refused a zone even when every zone capability is on, because its dates
    // stand for days and not for moments in some place.
    EXPECT_FALSE(everything->supportsTZForRecord(allDay));
    EXPECT_TRUE(everything->supportsTZForRecord(recurrent));
    EXPECT_TRUE(everything->supportsTZForRecord(task()));
    EXPECT_FALSE(transformer(ZoDictionary::dictionary())->supportsTZForRecord(regular));

    // What the assembler is told.
    auto keys = t->masterRelationKeysForMasterEntity(HarloEntity_Calendars_Event.get());
    ASSERT_EQ(keys->count(), 3u);
    EXPECT_EQ(textOf(keys->objectAtIndex(0)), HarloRelationship_Calendars_Event_Recurrences.utf8());
    EXPECT_EQ(textOf(keys->objectAtIndex(2)), HarloRelationship_Calendars_Event_DisplayAlarms.utf8());
    // The back relation is looked up by the entity of the sub-record within the map of the master
    // entity. The assembler needs it to tell which key of an alarm points to its owner.
    EXPECT_EQ(textOf(t->entityToBackRelationShipForMasterEntity(HarloEntity_Calendars_Task.get())
                         ->objectForKey(HarloEntity_Calendars_AudioAlarm.get())),
              HarloRelationship_Calendars_AudioAlarm_Owner.utf8());
    // The calendar relation is a link to another record and not a sub-record, so it is listed
    // among the extra keys and is absent from the three master relations.
    EXPECT_TRUE(t->extraKeysForMasterEntity(HarloEntity_Calendars_Event.get())->containsObject(HarloRelationship_Calendars_Event_Calendar.get()));
    EXPECT_TRUE(t->extraKeysForMasterEntity(HarloEntity_Calendars_Task.get())->containsObject(HarloRelationship_Calendars_Task_Calendar.get()));
}

namespace {

// A transformer of the description whose formatting object has the phone
// in Paris and a snapshot of the given records.
Ref<QLOSyncEventTransformer> shaper(const ZoDictionary* properties, const ZoDictionary* records = nullptr) {
    auto t = transformer(properties);
    auto methods = FormattingMethods::initWithDictionary(nullptr, nullptr, nullptr, nullptr);
    // The phone's zone and the snapshot are both needed before any record is shaped: dates are
    // converted to the one, and owners, rules and detached events are looked up in the other.
    // Without records the snapshot is empty and such lookups find nothing.
    methods->_setPhoneTimeZone(zone("Europe/Paris"));
    methods->_setSnapShot(HarloRecordSnapshot::snapshotWithRecords(records ? records : ZoDictionary::dictionary().get()));
    t->setFormattingMethods(methods);
    return t;
}

// Formats the record, then mangles the device object made of it.
Ref<GenericDataClass> shape(QLOSyncEventTransformer* t, ZoMutableDictionary* record) {
    // The copy must be taken first, because formatRecord changes the record it is given. The
    // object then has both sides: the formatted record to be mangled and the untouched source as
    // its original record.
    Ref<ZoDictionary> source = cast<ZoDictionary>(record->copy());
    auto formatted = t->formatRecord(record);
    EXPECT_TRUE(formatted);
    auto object = GenericDataClass::initWithDictionary(formatted, ZoStr("M"), nullptr);
    object->setOriginalRecord(source);
    // Formatting works on a loose record, mangling on the device object, which can also store
    // properties for the way back. Tests that read properties therefore need this second step.
    t->mangleRecordBeforePushingToDevice(object);
    return object;
}

std::string startOf(GenericDataClass* o) { return shown(get(o->mutableDictionary(), HarloAttribute_Calendars_Event_StartDate)); }
std::string endOf(GenericDataClass* o) { return shown(get(o->mutableDictionary(), HarloAttribute_Calendars_Event_EndDate)); }
bool allDayOf(GenericDataClass* o) {
    // An event without the key counts as not all-day.
    auto* n = cast<ZoNumber>(get(o->mutableDictionary(), HarloAttribute_Calendars_Event_AllDay));
    return n && n->boolValue();
}
std::string property(GenericDataClass* o, const char* key) {
    ZoObject* value = o->propertyForKey(ZoStr(key));
    // A zone is shown by its name, such as America/New_York, since an abbreviation like EST would
    // not tell which zone was saved.
    if (auto* z = cast<ZoTimeZone>(value)) return z->name()->utf8();
    return textOf(value);
}

}  // namespace

TEST(EventTransformerRecords, EventsForThePhone) {
    // This phone takes all-day events of one day but not longer ones. 1 to 2 March as an
    // end-exclusive pair is one day and passes through; 1 to 3 March is two days and becomes a
    // timed event.
    auto multiDayOff = description({{"hasAllDayMultiDay", no()}});
    auto allDayOff = description({{"hasAllDayEvents", no()}});
    // The two ways to close a disguised all-day event differ by a minute: 1 and 2 March end at
    // 23:59 on 2 March by default, and at 00:00 on 3 March with needsEndDateAtMidnight00.
    auto allDayOffMidnight = description({{"hasAllDayEvents", no()}, {"needsEndDateAtMidnight00", yes()}});
    auto noZones = ZoDictionary::dictionary();
    // A legacy phone gets the wall clock of its own zone tagged as GMT. 09:00 in New York is 15:00
    // in Paris, so 15:00 GMT is sent, which is not the same instant; the way back has to undo
    // this.
    auto motorola = description({{"motorolaLegacyCompatibility", yes()}});
    // With zones and GMT dates supported, a New York event stays in New York time. Seconds are cut
    // and not rounded, so 11:00:59 becomes 11:00:00.
    auto zones = description({{"supportsTZ", yes()}, {"supportsGMTDates", yes()}});
    // NoModify is expected exactly where an all-day event was turned into a timed one. For a
    // floating event the clock is kept and the zone replaced: 09:00 in the local zone becomes
    // 09:00 CET, whatever zone the test machine is in.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        Ref<ZoMutableDictionary> record;
        const char *start, *end;
        bool allDay;
        const char* noModify;  // "<none>" when not set
    } cases[] = {
        {"one all-day day stays all-day", multiDayOff, event(day(2024, 3, 1), day(2024, 3, 2), true), "2024-03-01 12:00:00 GMT",
         "2024-03-02 12:00:00 GMT", true, "<none>"},
        {"two all-day days become timed", multiDayOff, event(day(2024, 3, 1), day(2024, 3, 3), true), "2024-03-01 00:00:00 CET",
         "2024-03-02 23:59:00 CET", false, "1"},
        {"1-2 March on a phone without all-day", allDayOff, event(day(2024, 3, 1), day(2024, 3, 3), true), "2024-03-01 00:00:00 CET",
         "2024-03-02 23:59:00 CET", false, "1"},
        {"1-2 March ending at midnight", allDayOffMidnight, event(day(2024, 3, 1), day(2024, 3, 3), true), "2024-03-01 00:00:00 CET",
         "2024-03-03 00:00:00 CET", false, "1"},
        {"whole minutes", zones, event(at(2024, 3, 1, 10, 15, 30, "Europe/Paris"), at(2024, 3, 1, 11, 0, 59, "Europe/Paris"), false),
         "2024-03-01 10:15:00 CET", "2024-03-01 11:00:00 CET", false, "<none>"},
        {"09:00 New York on a phone without zones", noZones,
         event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), at(2024, 3, 1, 10, 0, 0, "America/New_York"), false),
         "2024-03-01 15:00:00 CET", "2024-03-01 16:00:00 CET", false, "<none>"},
        {"09:00 New York for a legacy phone", motorola,
         event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), at(2024, 3, 1, 10, 0, 0, "America/New_York"), false),
         "2024-03-01 15:00:00 GMT", "2024-03-01 16:00:00 GMT", false, "<none>"},
        {"09:00 New York on a phone with zones", zones,
         event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), at(2024, 3, 1, 10, 0, 0, "America/New_York"), false),
         "2024-03-01 09:00:00 EST", "2024-03-01 10:00:00 EST", false, "<none>"},
        {"a floating event keeps its wall clock", zones,
         event(ZoCalendarDate::dateWithYear(2024, 3, 1, 9, 0, 0, ZoTimeZone::localTimeZone()),
               ZoCalendarDate::dateWithYear(2024, 3, 1, 10, 0, 0, ZoTimeZone::localTimeZone()), false),
         "2024-03-01 09:00:00 CET", "2024-03-01 10:00:00 CET", false, "<none>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new transformer for every case, so that no zone or property left from one event can
        // influence the next.
        auto t = shaper(c.properties);
        auto o = shape(t, c.record);
        EXPECT_EQ(startOf(o), c.start);
        EXPECT_EQ(endOf(o), c.end);
        EXPECT_EQ(allDayOf(o), c.allDay);
        EXPECT_EQ(property(o, "NoModify"), c.noModify);
    }
    // What the way back needs.
    auto o = shape(shaper(noZones), event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), nullptr, false));
    // Two zones are saved for a phone without them: the event's own, to restore at the end, and
    // the phone's at the time of the push, to interpret the returned wall clock. A phone that
    // keeps zones needs no read-back zone, so the second property is absent there.
    EXPECT_EQ(property(o, "sTimeZone"), "America/New_York");
    EXPECT_EQ(property(o, "EventTimeZoneWhenReadBack"), "Europe/Paris");
    EXPECT_EQ(property(shape(shaper(zones), event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), nullptr, false)), "EventTimeZoneWhenReadBack"),
              "<none>");
    // Detached occurrences stay only on phones that keep them.
    auto detached = event(at(2024, 3, 5, 9, 0, 0, "Europe/Paris"), nullptr, false);
    detached->setObject(at(2024, 3, 5, 9, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Event_OriginalDate.get());
    detached->setObject(ZoArray::arrayWithObject(ZoStr("main")), HarloRelationship_Calendars_Event_MainEvent.get());
    // Shaping changes its argument, so this run gets a mutable copy; the same detached event is
    // shaped again for the second phone.
    auto kept = shape(shaper(description({{"hasDetachEvents", yes()}})), cast<ZoMutableDictionary>(detached->mutableCopy()));
    EXPECT_TRUE(get(kept->mutableDictionary(), HarloRelationship_Calendars_Event_MainEvent));
    auto dropped = shape(shaper(noZones), detached);
    // Both the link to the main event and the original date must go. What remains is an ordinary
    // event that no longer refers to a series the phone could not connect it to.
    EXPECT_FALSE(get(dropped->mutableDictionary(), HarloRelationship_Calendars_Event_MainEvent));
    EXPECT_FALSE(get(dropped->mutableDictionary(), HarloAttribute_Calendars_Event_OriginalDate));
    // Without calendar list the event is an orphan, logged.
    base_teste::LogCapture log;
    shape(shaper(noZones), event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), nullptr, false));
    EXPECT_TRUE(log.contains("orphan event?"));
}

TEST(EventTransformerRecords, OldYearlyEventsMoveIntoTheWindow) {
    // A rule with nothing but a frequency counts as simple. The records are stored under
    // identifiers equal to their frequencies, so a case picks its rule by that word.
    auto rule = ZoMutableDictionary::dictionary();
    rule->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    rule->setObject(ZoStr("yearly"), HarloAttribute_Calendars_Recurrence_Frequency.get());
    auto weekly = cast<ZoMutableDictionary>(rule->mutableCopy());
    weekly->setObject(ZoStr("weekly"), HarloAttribute_Calendars_Recurrence_Frequency.get());
    auto records = ZoMutableDictionary::dictionary();
    records->setObject(rule, ZoStr("yearly"));
    records->setObject(weekly, ZoStr("weekly"));
    // The start moves to the year of the window if that occurrence is late enough, otherwise one
    // year further. 10 June 1990 becomes 10 June 2008; 10 January 1990 would give 10 January 2008,
    // before 1 March, and so becomes 2009. Other frequencies and starts inside the window stay
    // put.
    struct {
        const char* what;
        // In the New Year case the window opens at 04:30 GMT on 1 January 2008, while 03:00 in
        // Tokyo is 18:00 GMT the day before. The start is thus too early although its calendar
        // year is the later one, and comparing years alone would give a negative step.
        const char* window;
        Ref<ZoCalendarDate> start;
        const char* ruleId;
        const char* want;
    } cases[] = {
        {"its 2008 occurrence", "2008-03-01 00:00:00 +0000", at(1990, 6, 10, 9, 0, 0, "Europe/Paris"), "yearly", "2008-06-10 09:00:00 CEST"},
        {"2009 when 2008's is before the window", "2008-03-01 00:00:00 +0000", at(1990, 1, 10, 9, 0, 0, "Europe/Paris"), "yearly",
         "2009-01-10 09:00:00 CET"},
        {"not a simple yearly rule", "2008-03-01 00:00:00 +0000", at(1990, 6, 10, 9, 0, 0, "Europe/Paris"), "weekly",
         "1990-06-10 09:00:00 CEST"},
        {"already in the window", "2008-03-01 00:00:00 +0000", at(2010, 6, 10, 9, 0, 0, "Europe/Paris"), "yearly",
         "2010-06-10 09:00:00 CEST"},
        // The window in New York is still 2007 while the start in Tokyo is
        // already 2008: no years back, one forward past the window.
        {"a New-Year zone pair", "2007-12-31 23:30:00 -0500", at(2008, 1, 1, 3, 0, 0, "Asia/Tokyo"), "yearly", "2009-01-01 03:00:00 JST"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = shaper(description({{"dontSyncEventBeforeDate", ZoStr(c.window)}, {"supportsTZ", yes()}, {"supportsGMTDates", yes()}}), records);
        // The fourth argument adds hours, so the event lasts one hour. The end belongs to the
        // record because the transformer shapes start and end together.
        auto r = event(c.start, c.start->dateByAddingYears(0, 0, 0, 1, 0, 0), false);
        r->setObject(ZoArray::arrayWithObject(ZoStr(c.ruleId)), HarloRelationship_Calendars_Event_Recurrences.get());
        // The result is read from r itself, since formatRecord moves the dates in place. No
        // mangling follows, so the zone shown is still that of the start.
        t->formatRecord(r);
        EXPECT_EQ(shown(get(r, HarloAttribute_Calendars_Event_StartDate)), c.want);
    }
}

TEST(EventTransformerRecords, TasksForThePhone) {
    // Noon GMT is the day-only form. On a phone with timed due dates it must become noon on the
    // phone's clock, 12:00 CET, and not the converted 13:00 CET.
    auto gmtDay = day(2024, 3, 5);
    // The timed due date is 21:00 in New York on 5 March, which is already 03:00 on 6 March in
    // Paris. The expected day is the 5th, so the day is taken from the date's own zone before it
    // is reduced to noon GMT.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        std::function<void(ZoMutableDictionary*)> fill;
        const char *status, *due, *dateOnly, *priority;
    } cases[] = {
        {"status none gets needsaction", description({{"setDefaultStatus", yes()}, {"setDefaultClass", yes()}}),
         [](ZoMutableDictionary* t) { t->setObject(ZoStr("none"), HarloAttribute_Calendars_Task_Status.get()); }, "needsaction", "<none>",
         "<none>", "<none>"},
        {"status from the completion date, then removed", description({{"statusDeducedFromCompletionDate", yes()}}),
         [](ZoMutableDictionary* t) {
             // The status disagrees with the completion date on purpose. On a phone that deduces
             // one from the other, the status key must not be sent at all, so the result has none.
             t->setObject(ZoStr("needsaction"), HarloAttribute_Calendars_Task_Status.get());
             t->setObject(at(2024, 3, 4, 18, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Task_CompletionDate.get());
         },
         "<none>", "<none>", "<none>", "<none>"},
        {"a date-only due date on a phone with timed ones", description({{"dueDateIsDateOnly", no()}}),
         [&](ZoMutableDictionary* t) {
             t->setObject(gmtDay, HarloAttribute_Calendars_Task_DueDate.get());
             t->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
         },
         "<none>", "2024-03-05 12:00:00 CET", "0", "<none>"},
        {"a timed due date on a phone with days only", ZoDictionary::dictionary(),
         [](ZoMutableDictionary* t) { t->setObject(at(2024, 3, 5, 21, 0, 0, "America/New_York"), HarloAttribute_Calendars_Task_DueDate.get()); },
         "<none>", "2024-03-05 12:00:00 GMT", "1", "<none>"},
        {"a missing due date given", description({{"defaultDueDateWhenMissing", ZoStr("2024-03-09 12:00:00 +0000")}}),
         [](ZoMutableDictionary*) {}, "<none>", "2024-03-09 12:00:00 GMT", "1", "<none>"},
        {"priority 0 gets the default", description({{"defaultPriority", ZoNumber::numberWithInt(3)}}),
         [](ZoMutableDictionary* t) { t->setObject(ZoNumber::numberWithInt(0), HarloAttribute_Calendars_Task_Priority.get()); }, "<none>",
         "<none>", "<none>", "3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = task();
        // Every case starts from a task with nothing but its entity name; fill adds what the case
        // is about.
        c.fill(r);
        auto o = shape(shaper(c.properties), r);
        auto* record = o->mutableDictionary();
        EXPECT_EQ(textOf(get(record, HarloAttribute_Calendars_Task_Status)), c.status);
        EXPECT_EQ(shown(get(record, HarloAttribute_Calendars_Task_DueDate)), std::string(c.due) == "<none>" ? "<none>" : c.due);
        EXPECT_EQ(textOf(get(record, HarloAttribute_Calendars_Task_DueDateIsDateOnly)), c.dateOnly);
        EXPECT_EQ(textOf(get(record, HarloAttribute_Calendars_Task_Priority)), c.priority);
    }
    // The completion date sent is kept for the way back.
    auto r = task();
    r->setObject(at(2024, 3, 4, 18, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Task_CompletionDate.get());
    auto o = shape(shaper(description({{"completionDateIsDateOnly", yes()}})), r);
    // The property holds the date as sent, noon GMT, and not the 18:00 Paris time it was made
    // from. It is stored under the attribute's own name, which is also where the way back looks
    // for it.
    EXPECT_EQ(shown(o->propertyForKey(HarloAttribute_Calendars_Task_CompletionDate.get())), "2024-03-04 12:00:00 GMT");
    // A classification is added just on request through setDefaultClass, which this description
    // does not give.
    EXPECT_EQ(textOf(get(o->mutableDictionary(), HarloAttribute_Calendars_Task_Classification)), "<none>");
}

namespace {
// Pass a null owner for a rule that sits inside its event's record. A rule formatted on its own
// needs the owner's identifier, since the event's start is found through it in the snapshot.
Ref<ZoMutableDictionary> ruleRecord(const char* frequency, const char* owner) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    r->setObject(ZoStr(frequency), HarloAttribute_Calendars_Recurrence_Frequency.get());
    if (owner) r->setObject(ZoArray::arrayWithObject(ZoStr(owner)), HarloRelationship_Calendars_Recurrence_Owner.get());
    return r;
}
// A recurring event's device object holding its rules.
Ref<GenericDataClass> recurring(ZoMutableDictionary* event, int rules) {
    // The relation holds the rule records themselves, as in an assembled object, where a framework
    // record would hold identifiers. With zero rules it is an empty array and not a missing key.
    auto list = ZoMutableArray::array();
    for (int i = 0; i < rules; ++i) list->addObject(ruleRecord("weekly", "M"));
    event->setObject(list, HarloRelationship_Calendars_Event_Recurrences.get());
    auto o = GenericDataClass::initWithDictionary(event, ZoStr("M"), nullptr);
    o->setOriginalRecord(event);
    return o;
}
}  // namespace

TEST(EventTransformerRecurrence, WhetherThePhoneHoldsTheRule) {
    auto fullRecurrence = description({{"hasFullRecurrence", yes()}});
    // The vCalendar form is enabled as well, so a refusal must come from the all-day check and not
    // from a phone that has no recurrence at all.
    auto noAllDay = description({{"handleAllDayRecurrent", no()}, {"hasVCalRecurrence", yes()}});
    auto noMultiDay = description({{"handleMultiDayRecurrent", no()}});
    auto vcal = description({{"hasVCalRecurrence", yes()}});
    auto symbian = description({{"hasSymbianRecurrence", yes()}});
    auto plain = ZoDictionary::dictionary();
    // A half-hour event in New York, six hours behind Paris. 23:30 on Tuesday 5 March is 05:30 on
    // Wednesday in Paris, so a weekly rule would name the wrong weekday there; 10:00 is 16:00 on
    // the same day.
    auto timed = [](int h, int mi) {
        return event(at(2024, 3, 5, h, mi, 0, "America/New_York"), at(2024, 3, 5, h, mi, 0, "America/New_York")->dateByAddingYears(0, 0, 0, 0, 30, 0), false);
    };
    // Number of rules is examined first, then the all-day and multi-day limits, then the phone's
    // recurrence format. hasFullRecurrence is the one description that answers yes, and it does so
    // even for the 23:30 event that changes its weekday.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        Ref<ZoMutableDictionary> record;
        int rules;
        bool want;
        // Nearly all cases return false, so the logged reason is what tells them apart. The "safe"
        // event shows this: its day does not shift, yet the plain phone still has no rule format
        // and the answer stays false.
        const char* log;
    } cases[] = {
        {"two rules", fullRecurrence, timed(10, 0), 2, false, "whaow, two recurrence rules"},
        {"no rule", fullRecurrence, timed(10, 0), 0, false, "this event is not recurrent"},
        {"a phone that holds every rule", fullRecurrence, timed(23, 30), 1, true, ""},
        {"all-day without recurrent all-day events", noAllDay, event(day(2024, 3, 5), day(2024, 3, 6), true), 1, false,
         "because device doesn't support recurrent all-day events"},
        {"multi-day without recurrent multi-day events", noMultiDay, event(at(2024, 3, 5, 9, 0, 0, "Europe/Paris"), at(2024, 3, 7, 9, 0, 0, "Europe/Paris"), false),
         1, false, "because device doesn't support recurrent multi-day events"},
        {"23:30 New York is another weekday in Paris", plain, timed(23, 30), 1, false, "event crosses day boundary, exploding!!"},
        {"10:00 New York is safe", plain, timed(10, 0), 1, false, "this one is safe"},
        {"a vCalendar phone without a parser", vcal, timed(10, 0), 1, false, "no parser to ask"},
        {"a Symbian phone without a parser", symbian, timed(10, 0), 1, false, "no parser to ask"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = shaper(c.properties);
        // The day-crossing check compares the event's zone with this one, so it must be set before
        // the question is asked.
        t->setNextTimeZone(zone("Europe/Paris"));
        // Opened inside the loop, so a message from an earlier case cannot satisfy a later one. An
        // empty expected text skips the check.
        base_teste::LogCapture log;
        EXPECT_EQ(t->deviceSupportRecurrentEvent(recurring(c.record, c.rules)), c.want);
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
}

TEST(EventTransformerRecurrence, RulesForThePhone) {
    // The series starts on Friday 1 March at 09:00 Paris, so its weekly occurrences fall on 1, 8,
    // 15, 22 and 29 March. The expected counts and end dates below are taken from this list.
    auto owner = event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), at(2024, 3, 1, 10, 0, 0, "Europe/Paris"), false);
    owner->setObject(ZoArray::arrayWithObject(ZoStr("rule")), HarloRelationship_Calendars_Event_Recurrences.get());
    auto records = ZoMutableDictionary::dictionary();
    // The rule refers to its owner as "event", and the snapshot must have that record: converting
    // between a count and an end date needs the series' start.
    records->setObject(owner, ZoStr("event"));
    auto untilText = "2024-04-01 12:00:00 +0000";
    // Three occurrences end on 15 March, so a count of 3 becomes that day. The other way, 20 March
    // lies between the third and fourth occurrence and gives 3, or is pulled back to the 15th. A
    // default end date is preferred to a default count when both are configured and counts are to
    // become dates.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        int count;            // 0: none
        Ref<ZoCalendarDate> until;  // none: none
        const char* wantCount;
        // An end date closes its day at 23:59:59 in Paris, shown in GMT. That is 22:59:59 in
        // March, but 21:59:59 on 1 April, because summer time began on 31 March.
        const char* wantUntil;
    } cases[] = {
        {"a default count", description({{"countValueWhenMissing", ZoNumber::numberWithInt(10)}}), 0, nullptr, "10", "<none>"},
        {"a default end date rather than a count",
         description({{"countValueWhenMissing", ZoNumber::numberWithInt(10)}, {"defaultUntilDateWhenMissing", ZoStr(untilText)},
                      {"needsToFormatCountToUntilDate", yes()}, {"needsToFormatUntilDateToLastOccurrence", no()}}),
         0, nullptr, "<none>", "2024-04-01 21:59:59 GMT"},
        {"a count kept", ZoDictionary::dictionary(), 4, nullptr, "4", "<none>"},
        {"an end date at the end of its day", description({{"needsToFormatUntilDateToLastOccurrence", no()}}), 0,
         at(2024, 3, 20, 10, 0, 0, "Europe/Paris"), "<none>", "2024-03-20 22:59:59 GMT"},
        {"an end date moved to the last occurrence", ZoDictionary::dictionary(), 0, at(2024, 3, 20, 10, 0, 0, "Europe/Paris"), "<none>",
         "2024-03-15 22:59:59 GMT"},
        {"a count to an end date", description({{"needsToFormatCountToUntilDate", yes()}}), 3, nullptr, "<none>", "2024-03-15 22:59:59 GMT"},
        {"an end date to a count", description({{"needsToFormatUntilDateToCount", yes()}}), 0, at(2024, 3, 20, 10, 0, 0, "Europe/Paris"),
         "3", "<none>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = shaper(c.properties, records);
        auto rule = ruleRecord("weekly", "event");
        // Zero and null leave the key out, so the defaults for missing values can apply. No case
        // sets both a count and an end date.
        if (c.count) rule->setObject(ZoNumber::numberWithInt(c.count), HarloAttribute_Calendars_Recurrence_Count.get());
        if (c.until) rule->setObject(c.until, HarloAttribute_Calendars_Recurrence_Until.get());
        auto out = t->formatRecord(rule);
        ASSERT_TRUE(out);
        EXPECT_EQ(textOf(get(out, HarloAttribute_Calendars_Recurrence_Count)), c.wantCount);
        EXPECT_EQ(shown(get(out, HarloAttribute_Calendars_Recurrence_Until)), c.wantUntil);
    }
}

TEST(EventTransformerRecurrence, DetachedDatesBecomeExceptionDatesOnThePhone) {
    // A weekly series from 1 March whose 5 March occurrence was detached;
    // 8 March is an exception date given twice.
    auto master = event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), at(2024, 3, 1, 10, 0, 0, "Europe/Paris"), false);
    auto exDates = ZoMutableArray::array();
    // The same date twice: the phone must get it once, while the saved list keeps both entries.
    for (int i = 0; i < 2; ++i) exDates->addObject(at(2024, 3, 8, 9, 0, 0, "Europe/Paris"));
    master->setObject(exDates, HarloAttribute_Calendars_Event_ExceptionDates.get());
    master->setObject(ZoArray::arrayWithObject(ZoStr("d1")), HarloRelationship_Calendars_Event_DetachedEvents.get());
    auto detached = event(at(2024, 3, 5, 11, 0, 0, "Europe/Paris"), at(2024, 3, 5, 12, 0, 0, "Europe/Paris"), false);
    // The occurrence itself was moved to 11:00. What the phone has to skip is the place it left in
    // the series, so the exception date comes from this original date and not from the new start.
    detached->setObject(at(2024, 3, 5, 9, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Event_OriginalDate.get());
    detached->setObject(ZoArray::arrayWithObject(ZoStr("M")), HarloRelationship_Calendars_Event_MainEvent.get());
    auto records = ZoMutableDictionary::dictionary();
    records->setObject(master, ZoStr("M"));
    records->setObject(detached, ZoStr("d1"));
    auto t = shaper(ZoDictionary::dictionary(), records);
    // The snapshot's master keeps identifiers in its relations, while the object to be sent needs
    // the rule's record in place. Working on a copy keeps the two forms apart.
    auto copy = cast<ZoMutableDictionary>(master->mutableCopy());
    auto rule = ruleRecord("weekly", "M");
    rule->setObject(at(2024, 3, 29, 9, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Recurrence_Until.get());
    copy->setObject(ZoArray::arrayWithObject(rule), HarloRelationship_Calendars_Event_Recurrences.get());
    auto o = GenericDataClass::initWithDictionary(copy, ZoStr("M"), nullptr);
    o->setOriginalRecord(master);
    t->mangleRecordBeforePushingToDevice(o);
    auto* sent = cast<ZoArray>(get(o->mutableDictionary(), HarloAttribute_Calendars_Event_ExceptionDates));
    ASSERT_TRUE(sent);
    // Two, since 8 March appears twice and is sent once and the detached 5 March is added. The
    // list is in date order, with the days as noon GMT because exception dates are day-only by
    // default.
    ASSERT_EQ(sent->count(), 2u);
    EXPECT_EQ(shown(sent->objectAtIndex(0)), "2024-03-05 12:00:00 GMT");
    EXPECT_EQ(shown(sent->objectAtIndex(1)), "2024-03-08 12:00:00 GMT");
    auto* kept = cast<ZoArray>(o->propertyForKey(ZoStr("MangledDetachDates")));
    ASSERT_TRUE(kept);
    // The two saved lists allow the merge to be undone: this one holds the day added for the
    // detached event, MangledExDates the event's own dates with the duplicate still in it.
    EXPECT_EQ(kept->count(), 1u);
    EXPECT_EQ(cast<ZoArray>(o->propertyForKey(ZoStr("MangledExDates")))->count(), 2u);
    // The end day as the phone shows it.
    EXPECT_EQ(shown(o->propertyForKey(ZoStr("UntilDateDateOnly"))), "2024-03-29 12:00:00 GMT");
    auto* rules = cast<ZoArray>(get(o->mutableDictionary(), HarloRelationship_Calendars_Event_Recurrences));
    ASSERT_TRUE(rules);
    EXPECT_EQ(shown(get(cast<ZoDictionary>(rules->objectAtIndex(0)), HarloAttribute_Calendars_Recurrence_Until)), "2024-03-29 12:00:00 GMT");

    // The way back: the phone sends the event as it got it. 5 March leaves
    // the exception dates again, unless it was one of the event's own.
    auto back = [&](bool fifthWasOwn) {
        // Builds the phone's answer from the pushed record and its saved properties. With
        // fifthWasOwn, the saved list of own dates also names 5 March, so that day is both
        // detached and a real exception.
        auto returned = GenericDataClass::initWithDictionary(o->mutableDictionary(), ZoStr("M"), nullptr);
        returned->setAllProperties(o->allProperties());
        if (fifthWasOwn) {
            auto own = ZoMutableArray::array();
            for (int d : {5, 8}) own->addObject(at(2024, 3, d, 9, 0, 0, "Europe/Paris"));
            returned->setProperty(own, ZoStr("MangledExDates"));
        }
        // These are the two halves of the recurrence work around the change of zones. The zone
        // step itself is not run here; the zone it would have found is passed to the second half.
        t->_unmangleRecurrenceBeforeTimeZoneUnMangling(returned);
        t->_unmangleRecurrenceAfterTimeZoneUnMangling(returned, zone("Europe/Paris"));
        return returned;
    };
    auto exDatesOf = [](GenericDataClass* object) {
        std::vector<std::string> out;
        if (auto* list = cast<ZoArray>(get(object->mutableDictionary(), HarloAttribute_Calendars_Event_ExceptionDates)))
            for (const auto& d : *list) out.push_back(shown(d.get()));
        return out;
    };
    auto plainBack = back(false);
    // 5 March was added for the detached event and is taken out again. 8 March returns from noon
    // GMT to 09:00 Paris, the hour of the series, as an exception date has to match the occurrence
    // it removes.
    EXPECT_EQ(exDatesOf(plainBack), (std::vector<std::string>{"2024-03-08 09:00:00 CET"}));
    EXPECT_EQ(exDatesOf(back(true)), (std::vector<std::string>{"2024-03-05 09:00:00 CET", "2024-03-08 09:00:00 CET"}));
    auto* backRules = cast<ZoArray>(get(plainBack->mutableDictionary(), HarloRelationship_Calendars_Event_Recurrences));
    ASSERT_TRUE(backRules);
    // The end comes back as the end of its day in Paris and not as the 09:00 it had before the
    // push; the day-only form sent to the phone does not carry a time.
    EXPECT_EQ(shown(get(cast<ZoDictionary>(backRules->objectAtIndex(0)), HarloAttribute_Calendars_Recurrence_Until)), "2024-03-29 22:59:59 GMT");
}

// ---- Records back from the phone ----

namespace event_teste {
// A calendar manager that answers the transformer's question on alarms.
class TestCalendarManager : public engine::DataClassManager, public QLOSyncEventTransformerOwner {
    ZO_DECLARE_CLASS(TestCalendarManager)
public:
    TestCalendarManager() = default;
    // Public so that a test can switch alarms off after the transformer has been made; the
    // transformer asks again for each alarm it formats.
    bool syncAlarm = true;
    bool shouldSyncAlarm() const override { return syncAlarm; }
    Ref<ZoArray> masterEntities() const override {
        return ZoArray::arrayWithObjects({HarloEntity_Calendars_Event.get(), HarloEntity_Calendars_Task.get()});
    }
    Ref<ZoArray> backRelations() const override { return ZoArray::array(); }
    Ref<ZoString> standardDataClassName() const override { return ZoStr(HarloDataClass_Calendars.utf8()); }
    Ref<ZoString> localizedDataClassName() const override { return ZoStr("Calendars"); }

protected:
    // Makes the manager build the transformer under test as its helper. The tests then get one
    // that knows its owner, unlike the loose ones from transformer().
    ZoClass* recordTransformerClassFromDataClassProperties(ZoDictionary*) override { return QLOSyncEventTransformer::staticClass(); }
};
ZO_DEFINE_CLASS(TestCalendarManager, engine::DataClassManager)
}  // namespace event_teste

namespace {

// A transformer made by its calendar manager, in a conduit whose phone
// description is in Paris, as is the formatting object.
struct CalendarParts {
    // Destroyed after the transport that works in this directory, because members go in reverse
    // order of declaration.
    teste::PastaTemp tmp;
    shaping_teste::TruthRoot root;
    Ref<HarloClient> client;
    Ref<shaping_teste::TestPhone> phone;
    Ref<shaping_teste::TestConduitManager> conduit;
    Ref<simphone::SimTransport> transport;
    Ref<event_teste::TestCalendarManager> manager;
    Ref<FormattingMethods> methods;
    // Borrowed from the manager, whose helper it is, so it must not be used after this struct is
    // gone.
    QLOSyncEventTransformer* t = nullptr;

    explicit CalendarParts(const ZoDictionary* properties, const ZoDictionary* records = nullptr) {
        // The name given here, the one in the description entry and the lookup by data class have
        // to match, or the conduit finds no calendar manager. Registration is repeated with every
        // instance under the same name.
        engine::DataClassManager::registerManagerClass("TestCalendarManager", [](ZoDictionary* p, const ZoString* dc,
                                                                                 engine::SyncConduitManager* m) {
            return Ref<engine::DataClassManager>(engine::DataClassManager::initWithProperty<event_teste::TestCalendarManager>(p, dc, m));
        });
        // The data class's entry: the manager's name beside the capabilities.
        auto entry = cast<ZoMutableDictionary>(properties->mutableCopy());
        // The name is added to a copy, because the description is const and cases may share it.
        entry->setObject(ZoStr("TestCalendarManager"), "Name");
        auto calendars = ZoDictionary::dictionaryWithObjectForKey(entry, ZoStr("DataClassManager"));
        auto phoneDescription = ZoMutableDictionary::dictionary();
        // The nesting the conduit reads is SyncDataClasses, then Calendars, then DataClassManager,
        // then the entry with the manager's name and the capabilities.
        phoneDescription->setObject(ZoDictionary::dictionaryWithObjectForKey(calendars, ZoStr("Calendars")), "SyncDataClasses");
        phone = shaping_teste::TestPhone::phoneWithDescription(
            phoneDescription, {{HarloEntity_Calendars_Event.utf8(), {HarloRecordEntityNameKey.utf8(), HarloAttribute_Calendars_Event_StartDate.utf8()}},
                               {HarloEntity_Calendars_Task.utf8(), {HarloRecordEntityNameKey.utf8(), HarloAttribute_Calendars_Task_DueDate.utf8()}}});
        phone->setTimeZone(zone("Europe/Paris"));
        client = shaping_teste::registerClient("com.ostrel.calendars.test", {{HarloEntity_Calendars_Event.utf8(), {}}});
        // There is no session, since these tests call the transformer directly and exchange
        // nothing with the framework.
        conduit = shaping_teste::TestConduitManager::managerWithPhone(phone, client, nullptr);
        transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, tmp.caminho() / "sim");
        conduit->setTransport(transport);
        EXPECT_FALSE(conduit->setupError()) << (conduit->setupError() ? conduit->setupError()->description()->utf8() : "");
        manager = cast<event_teste::TestCalendarManager>(conduit->managerForDeviceDataClass(ZoStr("Calendars")));
        EXPECT_TRUE(manager);
        t = manager ? cast<QLOSyncEventTransformer>(manager->dataClassHelper()) : nullptr;
        // The framework's fatal assertions cannot be used in a constructor. Throwing ends the test
        // here, before a case uses a null transformer.
        if (!t) throw std::runtime_error("no calendar manager");
        methods = FormattingMethods::initWithDictionary(nullptr, nullptr, nullptr, nullptr);
        methods->_setPhoneTimeZone(zone("Europe/Paris"));
        methods->_setSnapShot(HarloRecordSnapshot::snapshotWithRecords(records ? records : ZoDictionary::dictionary().get()));
        t->setFormattingMethods(methods);
    }
    // The phone, and so the zone its dates are written in, moved.
    void movePhoneTo(const char* name) {
        // The zone is held in two places, the phone and the formatting object. Moving just one
        // would let the push and the way back disagree about where the phone is.
        phone->setTimeZone(zone(name));
        methods->_setPhoneTimeZone(zone(name));
    }
    ~CalendarParts() {
        // The device manager is asked for just when setup succeeded, and it is shut down before
        // the phone it works with.
        if (conduit && !conduit->setupError()) conduit->deviceManager()->invalidate();
        if (phone) phone->invalidate();
    }
};

// What a phone without zones sends back: its wall-clock times, here
// tagged GMT (the zone they arrive in does not count).
void wallClockOnly(ZoMutableDictionary* record) {
    static const Ref<ZoTimeZone> gmt = ZoTimeZone::timeZoneForSecondsFromGMT(0);
    // Rebuilds the date from its clock fields instead of converting it: 15:00 CET becomes 15:00
    // GMT, an hour later as an instant. Values that are not dates pass through unchanged.
    auto wall = [&](ZoObject* o) -> Ref<ZoObject> {
        auto* d = cast<ZoCalendarDate>(o);
        return d ? Ref<ZoObject>(ZoCalendarDate::dateWithYear(d->yearOfCommonEra(), d->monthOfYear(), d->dayOfMonth(), d->hourOfDay(),
                                                              d->minuteOfHour(), d->secondOfMinute(), gmt))
                 : Ref<ZoObject>(o);
    };
    for (auto* key : {&HarloAttribute_Calendars_Event_StartDate, &HarloAttribute_Calendars_Event_EndDate})
        if (ZoObject* v = get(record, *key)) record->setObject(wall(v), key->get());
    // Display alarms carry their date under the same audio alarm constant, so one loop serves both
    // relations. Alarms that are not mutable dictionaries are skipped, as they cannot be changed
    // in place.
    for (auto* key : {&HarloRelationship_Calendars_Event_DisplayAlarms, &HarloRelationship_Calendars_Event_AudioAlarms})
        if (auto* alarms = cast<ZoArray>(get(record, *key)))
            for (const auto& a : *alarms)
                if (auto* alarm = cast<ZoMutableDictionary>(a.get()))
                    if (ZoObject* v = get(alarm, HarloAttribute_Calendars_AudioAlarm_Triggerdate))
                        alarm->setObject(wall(v), HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
}

// The phone's copy of what was pushed, with the properties saved beside it.
Ref<GenericDataClass> sentBack(GenericDataClass* pushed, bool zoneless) {
    // Keeps the identifier and properties of the push, which the way back needs for zones, alarms
    // and exception dates. Pass zoneless as true for a phone that returns bare clock times.
    auto back = GenericDataClass::initWithDictionary(pushed->mutableDictionary(), ZoStr("M"), pushed->allProperties());
    if (zoneless) wallClockOnly(back->mutableDictionary());
    return back;
}

}  // namespace

TEST(EventTransformerBack, EventsBackInTheirOwnZone) {
    auto noZones = ZoDictionary::dictionary();
    auto motorola = description({{"motorolaLegacyCompatibility", yes()}});
    // A function and not a shared record, because shaping changes the event and several cases
    // start from the same one.
    auto newYork = [] {
        return event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), at(2024, 3, 1, 10, 0, 0, "America/New_York"), false);
    };
    // The phone returns 15:00. Read in Paris, the zone saved at the push, that is 14:00 GMT and so
    // 09:00 in New York. Had the phone's new zone Tokyo been used, it would be 06:00 GMT and 01:00
    // in New York.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        Ref<ZoMutableDictionary> pushed;  // none: made on the phone
        const char* phoneZoneAtReadBack;
        // With no push there are no saved zones, so the clock time is taken in the phone's present
        // zone: 15:00 becomes 15:00 JST.
        Ref<ZoMutableDictionary> madeOnPhone;
        const char *start, *end;
    } cases[] = {
        {"15:00 Paris back to 09:00 New York", noZones, newYork(), "Europe/Paris", nullptr, "2024-03-01 09:00:00 EST",
         "2024-03-01 10:00:00 EST"},
        {"the zone saved at the push after the phone moved", noZones, newYork(), "Asia/Tokyo", nullptr, "2024-03-01 09:00:00 EST",
         "2024-03-01 10:00:00 EST"},
        {"15:00 GMT of a legacy phone back to 09:00 New York", motorola, newYork(), "Europe/Paris", nullptr, "2024-03-01 09:00:00 EST",
         "2024-03-01 10:00:00 EST"},
        {"made on the phone: its own zone", noZones, nullptr, "Asia/Tokyo",
         event(at(2024, 3, 1, 15, 0, 0, "GMT"), at(2024, 3, 1, 16, 0, 0, "GMT"), false), "2024-03-01 15:00:00 JST",
         "2024-03-01 16:00:00 JST"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalendarParts parts(c.properties);
        Ref<GenericDataClass> back;
        if (c.pushed) {
            auto pushed = shape(parts.t, c.pushed);
            back = sentBack(pushed, true);
        } else {
            back = GenericDataClass::initWithDictionary(c.madeOnPhone, ZoStr("P"), nullptr);
        }
        // Moved after the push and before the read, which is the interval in which a phone may
        // travel.
        parts.movePhoneTo(c.phoneZoneAtReadBack);
        base_teste::LogCapture log;
        parts.t->unmangleRecordAfterReadingFromDevice(back);
        EXPECT_EQ(startOf(back), c.start);
        EXPECT_EQ(endOf(back), c.end);
        EXPECT_FALSE(allDayOf(back));
        EXPECT_TRUE(log.contains("Unmangling: ") && log.contains("Unmangled: "));
    }

    // A floating event keeps its wall clock, floating again.
    CalendarParts parts(description({{"supportsTZ", yes()}, {"supportsGMTDates", yes()}}));
    auto floating = event(ZoCalendarDate::dateWithYear(2024, 3, 1, 9, 0, 0, ZoTimeZone::localTimeZone()),
                          ZoCalendarDate::dateWithYear(2024, 3, 1, 10, 0, 0, ZoTimeZone::localTimeZone()), false);
    // Sent back with its zone intact. Nothing in the dates says that the event was floating, so
    // this has to come from what was saved at the push.
    auto back = sentBack(shape(parts.t, floating), false);
    parts.t->unmangleRecordAfterReadingFromDevice(back);
    auto* start = cast<ZoCalendarDate>(get(back->mutableDictionary(), HarloAttribute_Calendars_Event_StartDate));
    ASSERT_TRUE(start);
    // The class is checked and not the zone's name: the date must follow the local zone again, and
    // not be fixed to the zone in which the phone happened to show it.
    EXPECT_TRUE(start->timeZone()->isMemberOfClass(ZoLocalTimeZone::staticClass()));
    EXPECT_EQ(start->hourOfDay(), 9);

    // Anything else than an event or a task is left as it is.
    auto note = ZoMutableDictionary::dictionary();
    note->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
    note->setObject(at(2024, 3, 1, 9, 0, 0, "GMT"), HarloAttribute_Calendars_Event_StartDate.get());
    auto other = GenericDataClass::initWithDictionary(note, ZoStr("C"), nullptr);
    base_teste::LogCapture log;
    parts.t->unmangleRecordAfterReadingFromDevice(other);
    EXPECT_TRUE(log.contains("not an event nor a task, left as it is"));
    // The refusal comes before the first trace message, so the record is neither converted nor
    // logged as if it had been.
    EXPECT_FALSE(log.contains("Unmangling: "));
    EXPECT_EQ(startOf(other), "2024-03-01 09:00:00 GMT");
}

TEST(EventTransformerBack, DisguisedAllDayEvents) {
    // Two things are needed before 00:00 to 23:59 is taken as an all-day event: hasFakeAllDay, and
    // a phone that cannot hold such an event itself. The four descriptions vary one or the other;
    // on a phone that holds them, those hours are taken as really meant.
    auto fake = description({{"hasFakeAllDay", yes()}, {"hasAllDayEvents", no()}});
    auto fakeMultiDay = description({{"hasFakeAllDay", yes()}, {"hasAllDayMultiDay", no()}});
    auto notFake = description({{"hasAllDayEvents", no()}});
    auto holdsAll = description({{"hasFakeAllDay", yes()}});
    // The event runs from 1 March 00:00 to 2 March 23:59. Recognised, it becomes 1 March to 3
    // March, noon GMT with an exclusive end; otherwise it keeps its hours in Paris time. It spans
    // two days, so the limit on multi-day events applies.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        int endHour, endMinute, endSecond;
        bool allDay;
        const char *start, *end;
    } cases[] = {
        {"00:00 to 23:59 is an all-day event", fake, 23, 59, 0, true, "2024-03-01 12:00:00 GMT", "2024-03-03 12:00:00 GMT"},
        {"any second of 23:59", fake, 23, 59, 59, true, "2024-03-01 12:00:00 GMT", "2024-03-03 12:00:00 GMT"},
        {"a phone without multi-day all-day events", fakeMultiDay, 23, 59, 0, true, "2024-03-01 12:00:00 GMT", "2024-03-03 12:00:00 GMT"},
        {"23:58 stays timed", fake, 23, 58, 0, false, "2024-03-01 00:00:00 CET", "2024-03-02 23:58:00 CET"},
        {"without hasFakeAllDay", notFake, 23, 59, 0, false, "2024-03-01 00:00:00 CET", "2024-03-02 23:59:00 CET"},
        {"a phone that holds all-day events", holdsAll, 23, 59, 0, false, "2024-03-01 00:00:00 CET", "2024-03-02 23:59:00 CET"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalendarParts parts(c.properties);
        auto made = event(at(2024, 3, 1, 0, 0, 0, "GMT"), at(2024, 3, 2, c.endHour, c.endMinute, c.endSecond, "GMT"), false);
        auto back = GenericDataClass::initWithDictionary(made, ZoStr("P"), nullptr);
        parts.t->unmangleRecordAfterReadingFromDevice(back);
        EXPECT_EQ(allDayOf(back), c.allDay);
        EXPECT_EQ(startOf(back), c.start);
        // Compared up to the minute: the end may have come with 59 seconds, and neither seconds
        // nor zone are the point here.
        EXPECT_EQ(endOf(back).substr(0, 16), std::string(c.end).substr(0, 16));
    }

    // A framework all-day event the phone got as 00:00 to 23:59 Paris comes
    // back all-day, though its own zone is GMT.
    CalendarParts parts(fake);
    auto pushed = shape(parts.t, event(day(2024, 3, 1), day(2024, 3, 3), true));
    EXPECT_EQ(startOf(pushed), "2024-03-01 00:00:00 CET");
    // The event's own zone is GMT, where 00:00 Paris is 23:00 of the day before. Recognition
    // therefore has to look at the hours in the phone's zone, and this pair of checks would fail
    // if it used the saved one.
    EXPECT_EQ(property(pushed, "sTimeZone"), "GMT");
    auto back = sentBack(pushed, true);
    parts.t->unmangleRecordAfterReadingFromDevice(back);
    EXPECT_TRUE(allDayOf(back));
    EXPECT_EQ(startOf(back), "2024-03-01 12:00:00 GMT");
    EXPECT_EQ(endOf(back), "2024-03-03 12:00:00 GMT");
    // A timed event of a whole day in New York is no all-day event on a
    // phone in Paris.
    auto timed = shape(parts.t, event(at(2024, 3, 1, 0, 0, 0, "America/New_York"), at(2024, 3, 1, 23, 59, 0, "America/New_York"), false));
    // On the phone this event runs from 06:00 to 05:59 the next day, so it is no disguise there.
    // In its own zone it reads 00:00 to 23:59, and a check made after restoring New York time
    // would wrongly turn it into an all-day event.
    auto timedBack = sentBack(timed, true);
    parts.t->unmangleRecordAfterReadingFromDevice(timedBack);
    EXPECT_FALSE(allDayOf(timedBack));
    EXPECT_EQ(startOf(timedBack), "2024-03-01 00:00:00 EST");
}

TEST(EventTransformerBack, TasksBack) {
    // Due and completion fall on different days, 5 and 4 March, so a completion date in the result
    // shows which of the two it was taken from.
    auto dueDay = day(2024, 3, 5);
    auto sentCompletion = day(2024, 3, 4);
    // A completed task without a date takes the one saved at the push, then its due date, and
    // otherwise stays without one and is logged. A task without status is judged by its completion
    // date. No case may invent a completion for a task that is open.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        std::function<void(ZoMutableDictionary*)> phone;
        // Stored as a property under the completion date's attribute name, just as the push stores
        // it. It also tells a task reopened on the phone from one that was not completed before: a
        // saved date with none returned leaves the task open.
        Ref<ZoCalendarDate> savedCompletion;  // none: nothing saved
        const char *status, *completion, *due, *dateOnly, *log;
    } cases[] = {
        {"completed without a date gets the date sent", ZoDictionary::dictionary(),
         [&](ZoMutableDictionary* t) {
             t->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
             t->setObject(dueDay, HarloAttribute_Calendars_Task_DueDate.get());
             t->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
         },
         sentCompletion, "completed", "2024-03-04 12:00:00 GMT", "2024-03-05 12:00:00 GMT", "1", ""},
        {"completed without a date gets its due date", ZoDictionary::dictionary(),
         [&](ZoMutableDictionary* t) {
             t->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
             t->setObject(dueDay, HarloAttribute_Calendars_Task_DueDate.get());
             t->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
         },
         nullptr, "completed", "2024-03-05 12:00:00 GMT", "2024-03-05 12:00:00 GMT", "1", ""},
        {"completed without any date", ZoDictionary::dictionary(),
         [](ZoMutableDictionary* t) { t->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get()); }, nullptr,
         "completed", "<none>", "<none>", "<none>", "Received a completed task without completion date nor due date !"},
        {"no status: completed from the completion date, the phone's wall clock", ZoDictionary::dictionary(),
         [](ZoMutableDictionary* t) { t->setObject(day(2024, 3, 6), HarloAttribute_Calendars_Task_CompletionDate.get()); }, nullptr,
         "completed", "2024-03-06 12:00:00 CET", "<none>", "<none>", ""},
        {"no status and no completion date", ZoDictionary::dictionary(), [](ZoMutableDictionary*) {}, nullptr, "needsaction", "<none>",
         "<none>", "<none>", ""},
        {"a day-only completion date gets the time sent", description({{"completionDateIsDateOnly", yes()}}),
         [](ZoMutableDictionary* t) {
             t->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
             // Midnight of 4 March is the same day as the saved date, so the more exact saved
             // value is restored.
             t->setObject(at(2024, 3, 4, 0, 0, 0, "GMT"), HarloAttribute_Calendars_Task_CompletionDate.get());
         },
         sentCompletion, "completed", "2024-03-04 12:00:00 GMT", "<none>", "<none>", ""},
        {"completed another day on the phone: kept", description({{"completionDateIsDateOnly", yes()}}),
         [](ZoMutableDictionary* t) {
             t->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
             // 7 March is not the saved day, so the phone's change wins over the saved date and is
             // logged.
             t->setObject(at(2024, 3, 7, 0, 0, 0, "GMT"), HarloAttribute_Calendars_Task_CompletionDate.get());
         },
         sentCompletion, "completed", "2024-03-07 00:00:00 GMT", "<none>", "<none>", "completion date changed on the phone"},
        {"made open again on the phone: stays open", description({{"completionDateIsDateOnly", yes()}, {"statusDeducedFromCompletionDate", yes()}}),
         [](ZoMutableDictionary*) {}, sentCompletion, "needsaction", "<none>", "<none>", "<none>", ""},
        {"a due date from an absolute alarm", ZoDictionary::dictionary(),
         [](ZoMutableDictionary* t) {
             auto alarm = ZoMutableDictionary::dictionary();
             // With no due date from the phone and no default, the alarm's own date serves, time
             // included. The day-only flag is still set, following the phone's default capability.
             alarm->setObject(at(2024, 3, 8, 9, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
             t->setObject(ZoArray::arrayWithObject(alarm), HarloRelationship_Calendars_Task_AudioAlarms.get());
         },
         nullptr, "needsaction", "<none>", "2024-03-08 09:00:00 CET", "1", ""},
        {"a due date from the default when an alarm has a date", description({{"defaultDueDateWhenMissing", ZoStr("2024-03-09 12:00:00 +0000")},
                                                                              {"dueDateIsDateOnly", no()}}),
         [](ZoMutableDictionary* t) {
             auto alarm = ZoMutableDictionary::dictionary();
             // The same alarm, but now a default due date is configured and it wins: 9 March and
             // not the alarm's 8 March. The flag is 0 because this phone has timed due dates.
             alarm->setObject(at(2024, 3, 8, 9, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
             t->setObject(ZoArray::arrayWithObject(alarm), HarloRelationship_Calendars_Task_DisplayAlarms.get());
         },
         nullptr, "needsaction", "<none>", "2024-03-09 12:00:00 GMT", "0", ""},
        {"a phone with timed due dates", description({{"dueDateIsDateOnly", no()}}),
         [](ZoMutableDictionary* t) { t->setObject(at(2024, 3, 5, 17, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Task_DueDate.get()); },
         nullptr, "needsaction", "<none>", "2024-03-05 17:00:00 CET", "0", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalendarParts parts(c.properties);
        auto r = task();
        c.phone(r);
        auto properties = ZoMutableDictionary::dictionary();
        if (c.savedCompletion) properties->setObject(c.savedCompletion, HarloAttribute_Calendars_Task_CompletionDate.get());
        // The properties are passed even when empty, so a case without a saved date differs from
        // the others just by the missing entry.
        auto back = GenericDataClass::initWithDictionary(r, ZoStr("T"), properties);
        base_teste::LogCapture log;
        parts.t->unmangleRecordAfterReadingFromDevice(back);
        auto* record = back->mutableDictionary();
        EXPECT_EQ(textOf(get(record, HarloAttribute_Calendars_Task_Status)), c.status);
        EXPECT_EQ(shown(get(record, HarloAttribute_Calendars_Task_CompletionDate)), c.completion);
        EXPECT_EQ(shown(get(record, HarloAttribute_Calendars_Task_DueDate)), c.due);
        EXPECT_EQ(textOf(get(record, HarloAttribute_Calendars_Task_DueDateIsDateOnly)), c.dateOnly);
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
}

// ---- Alarms ----

namespace {

// The owners alarms point to: a timed event at 09:00 Paris, an all-day
// event on 1 March, a task due 5 March 17:00 Paris and a completed one.
Ref<ZoDictionary> alarmOwners() {
    auto records = ZoMutableDictionary::dictionary();
    records->setObject(event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), at(2024, 3, 1, 10, 0, 0, "Europe/Paris"), false), ZoStr("E"));
    // For an all-day owner, offsets count from the start of its day in the phone's zone. An offset
    // of 9 hours is an alarm at 09:00 on 1 March.
    records->setObject(event(day(2024, 3, 1), day(2024, 3, 2), true), ZoStr("A"));
    auto due = task();
    due->setObject(at(2024, 3, 5, 17, 0, 0, "Europe/Paris"), HarloAttribute_Calendars_Task_DueDate.get());
    due->setObject(ZoNumber::no(), HarloAttribute_Calendars_Task_DueDateIsDateOnly.get());
    records->setObject(due, ZoStr("T"));
    // Copied once the due date is filled in, so D differs from T by its status alone.
    auto done = cast<ZoMutableDictionary>(due->mutableCopy());
    done->setObject(ZoStr("completed"), HarloAttribute_Calendars_Task_Status.get());
    records->setObject(done, ZoStr("D"));
    return records;
}

Ref<ZoMutableDictionary> alarmOf(const char* owner, const ZoConstantString& entity = HarloEntity_Calendars_DisplayAlarm) {
    auto a = ZoMutableDictionary::dictionary();
    a->setObject(entity.get(), HarloRecordEntityNameKey.get());
    // The owner is stored as an identifier to be looked up in the snapshot. An unknown one such as
    // "nobody" is how the tests make an alarm without an owner.
    a->setObject(ZoArray::arrayWithObject(ZoStr(owner)), HarloRelationship_Calendars_AudioAlarm_Owner.get());
    return a;
}
Ref<ZoMutableDictionary> relativeAlarm(const char* owner, ZoInteger seconds) {
    auto a = alarmOf(owner);
    // Seconds from the owner's start or due date, negative for before: -900 is a quarter of an
    // hour ahead.
    a->setObject(ZoNumber::numberWithInteger(seconds), HarloAttribute_Calendars_AudioAlarm_Triggerduration.get());
    return a;
}
Ref<ZoMutableDictionary> absoluteAlarm(const char* owner, ZoCalendarDate* date) {
    auto a = alarmOf(owner);
    a->setObject(date, HarloAttribute_Calendars_AudioAlarm_Triggerdate.get());
    return a;
}
Ref<ZoArray> minutes(std::initializer_list<double> values) {
    auto a = ZoMutableArray::array();
    for (double v : values) a->addObject(ZoNumber::numberWithDouble(v));
    return a;
}

}  // namespace

TEST(EventTransformerAlarms, WhatReachesThePhone) {
    // Allowed values are minutes before the start, while alarms hold seconds with the opposite
    // sign. 20 minutes before is -1200; 15 is nearer than 30, so -900 is sent. On a tie the
    // smaller value wins, as it comes first once sorted: 10 minutes gives 5, and 22.5 gives 15.
    auto allowed = description({{"allowedAlarmRelativeValues", minutes({60, 0, 15, 5, 30})}});  // sorted by the transformer
    // With no zero and no negative value, an alarm after the start has nothing on its side to map
    // to. It is dropped and not turned into an alarm before the start, even though 5 would be the
    // nearest number.
    auto beforeOnly = description({{"allowedAlarmRelativeValues", minutes({5, 15})}});
    // Negative values are minutes after the start, so 10 minutes after maps to -5 and is sent as
    // +300 seconds.
    auto signedValues = description({{"allowedAlarmRelativeValues", minutes({-5, 0, 5})}});
    // The sign of the limit chooses the side it applies to. 60 allows up to an hour before, itself
    // included, and leaves alarms after the start alone; -60 does the reverse. A week's limit is
    // 10080 minutes, which keeps six days and drops eight.
    auto hourBefore = description({{"maxMinutesNbDeltaForAlarm", ZoNumber::numberWithInt(60)}});
    auto hourAfter = description({{"maxMinutesNbDeltaForAlarm", ZoNumber::numberWithInt(-60)}});
    // For a timed event the limit is the start itself, and an alarm at that moment is kept. For
    // all-day events and tasks it is the whole day: 9 hours passes and 33 hours does not, and a
    // task due at 17:00 keeps its alarm at 18:00.
    auto notAfter = description({{"doNotSyncAlarmIfAfterStartDateTime", yes()}});
    auto notAfterNorSameDay = description({{"doNotSyncAlarmIfAfterStartDateTime", yes()}, {"doNotSyncAlarmIfSameDayAsADE", yes()}});
    auto plain = ZoDictionary::dictionary();
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        Ref<ZoMutableDictionary> alarm;
        // When false, formatRecord must return nothing, and the empty duration and trigger of such
        // a case are not compared.
        bool kept;
        // An absolute alarm changes to an offset just when it has to be moved to an allowed value.
        // One that already fits, or has no owner to measure from, keeps its date. An offset
        // without an owner cannot be placed in time and is dropped.
        const char *duration, *trigger, *log;
    } cases[] = {
        {"20 minutes before to 15", allowed, relativeAlarm("E", -1200), true, "-900", "<none>", "New alarm duration: -900"},
        {"10 minutes before, as far from 5 as from 15: the first", allowed, relativeAlarm("E", -600), true, "-300", "<none>", ""},
        {"25 minutes before to 30", allowed, relativeAlarm("E", -1500), true, "-1800", "<none>", ""},
        {"22.5 minutes before to 15", allowed, relativeAlarm("E", -1350), true, "-900", "<none>", ""},
        {"10 minutes after to 0", allowed, relativeAlarm("E", 600), true, "0", "<none>", ""},
        {"two hours before to 60", allowed, relativeAlarm("E", -7200), true, "-3600", "<none>", ""},
        {"an allowed value unchanged", allowed, relativeAlarm("E", -900), true, "-900", "<none>", ""},
        {"an absolute alarm 20 minutes before becomes 15", allowed, absoluteAlarm("E", at(2024, 3, 1, 8, 40, 0, "Europe/Paris")), true, "-900",
         "<none>", ""},
        {"an absolute alarm on an allowed value stays absolute", allowed, absoluteAlarm("E", at(2024, 3, 1, 8, 45, 0, "Europe/Paris")), true,
         "<none>", "2024-03-01 08:45:00 CET", ""},
        {"after the start with only values before", beforeOnly, relativeAlarm("E", 600), false, "", "", "Can't map alarm value to a device allowed one"},
        {"10 minutes after to 5 after", signedValues, relativeAlarm("E", 600), true, "300", "<none>", ""},
        {"an hour before is within an hour", hourBefore, relativeAlarm("E", -3600), true, "-3600", "<none>", ""},
        {"61 minutes before is too far", hourBefore, relativeAlarm("E", -3660), false, "", "", ""},
        {"any time after with a limit before", hourBefore, relativeAlarm("E", 7200), true, "7200", "<none>", ""},
        {"eight days before with a week's limit", description({{"maxMinutesNbDeltaForAlarm", ZoNumber::numberWithInt(10080)}}),
         relativeAlarm("E", -8 * 86400), false, "", "", ""},
        {"six days before with a week's limit", description({{"maxMinutesNbDeltaForAlarm", ZoNumber::numberWithInt(10080)}}),
         relativeAlarm("E", -6 * 86400), true, "-518400", "<none>", ""},
        {"an hour after is within an hour", hourAfter, relativeAlarm("E", 3600), true, "3600", "<none>", ""},
        {"61 minutes after is too far", hourAfter, relativeAlarm("E", 3660), false, "", "", ""},
        {"any time before with a limit after", hourAfter, relativeAlarm("E", -7200), true, "-7200", "<none>", ""},
        {"after the start", notAfter, relativeAlarm("E", 600), false, "", "", "Dropping Alarm that is after Start Date/Time"},
        {"at the start", notAfter, relativeAlarm("E", 0), true, "0", "<none>", ""},
        {"an all-day event's alarm later that day", notAfter, relativeAlarm("A", 9 * 3600), true, "32400", "<none>", ""},
        {"the same, dropped on the event's day too", notAfterNorSameDay, relativeAlarm("A", 9 * 3600), false, "", "", "Alarm that is in the futur"},
        {"an all-day event's alarm the next day", notAfter, relativeAlarm("A", 33 * 3600), false, "", "", ""},
        {"a task's alarm later on its due day", notAfter, relativeAlarm("T", 3600), true, "3600", "<none>", ""},
        {"a task's alarm the day after", notAfter, relativeAlarm("T", 86400), false, "", "", ""},
        {"tasks without alarms", description({{"doNotSyncAlarmForTask", yes()}}), relativeAlarm("T", -600), false, "", "", "Dropping Task's Alarm"},
        {"all-day events without alarms", description({{"doNotSyncAlarmForADE", yes()}}), relativeAlarm("A", -600), false, "", "",
         "Dropping all-day event's Alarm"},
        {"a completed task", description({{"doNotSyncAlarmIfCompleted", yes()}}), relativeAlarm("D", -600), false, "", "",
         "Dropping Alarm because task is completed"},
        {"an open task", description({{"doNotSyncAlarmIfCompleted", yes()}}), relativeAlarm("T", -600), true, "-600", "<none>", ""},
        {"an all-day alarm at 09:00 moved to midnight", description({{"allDayAlarmAtMidnight", yes()}}), relativeAlarm("A", 9 * 3600), true, "0",
         "<none>", "Setting all day event alarm at midnight"},
        {"an absolute all-day alarm moved to midnight", description({{"allDayAlarmAtMidnight", yes()}}),
         absoluteAlarm("A", at(2024, 2, 29, 18, 0, 0, "Europe/Paris")), true, "<none>", "2024-02-29 00:00:00 CET", ""},
        {"an all-day alarm the day before", description({{"syncAlarmOnlyIfSameDayAsADEStartDate", yes()}}), relativeAlarm("A", -3600), false, "",
         "", "not the same day as the all-day event start date"},
        {"an all-day alarm on the day", description({{"syncAlarmOnlyIfSameDayAsADEStartDate", yes()}}), relativeAlarm("A", 3600), true, "3600",
         "<none>", ""},
        {"an offset without an owner", plain, relativeAlarm("nobody", -600), false, "", "", "corrupted data set"},
        {"an absolute alarm without an owner", plain, absoluteAlarm("nobody", at(2024, 3, 1, 8, 0, 0, "Europe/Paris")), true, "<none>",
         "2024-03-01 08:00:00 CET", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The owners are made anew for every case, because rules such as the completed status and
        // the all-day flag are read from the snapshot's records.
        auto t = shaper(c.properties, alarmOwners());
        base_teste::LogCapture log;
        auto out = t->formatRecord(c.alarm);
        EXPECT_EQ(static_cast<bool>(out), c.kept);
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
        // Stops also when an alarm was kept against expectation; that has been reported above and
        // there are no values to compare it with.
        if (!out || !c.kept) continue;
        EXPECT_EQ(textOf(get(out, HarloAttribute_Calendars_AudioAlarm_Triggerduration)), c.duration);
        EXPECT_EQ(shown(get(out, HarloAttribute_Calendars_AudioAlarm_Triggerdate)), c.trigger);
    }

    // The calendar manager's setting: no alarm at all while it is off.
    CalendarParts parts(ZoDictionary::dictionary(), alarmOwners());
    // The same alarm is formatted before and after the switch, so the refusal below can come just
    // from the manager's setting. It holds for both forms of alarm.
    EXPECT_TRUE(parts.t->formatRecord(relativeAlarm("E", -900)));
    parts.manager->syncAlarm = false;
    EXPECT_FALSE(parts.t->formatRecord(relativeAlarm("E", -900)));
    EXPECT_FALSE(parts.t->formatRecord(absoluteAlarm("E", at(2024, 3, 1, 8, 45, 0, "Europe/Paris"))));
}

TEST(EventTransformerAlarms, OneAlarmKept) {
    auto alarmList = [](std::initializer_list<const char*> ids) {
        auto list = ZoMutableArray::array();
        for (const char* id : ids) {
            auto a = ZoMutableDictionary::dictionary();
            // An identifying text is all these alarms have. The choice of the one alarm goes by
            // relation and position, so their contents do not matter.
            a->setObject(ZoStr(id), ZoStr("id"));
            list->addObject(a);
        }
        return list;
    };
    auto idsIn = [](GenericDataClass* o, const ZoConstantString& key) {
        std::vector<std::string> out;
        if (auto* list = cast<ZoArray>(get(o->mutableDictionary(), key)))
            for (const auto& a : *list) out.push_back(textOf(cast<ZoDictionary>(a.get())->objectForKey(ZoStr("id"))));
        return out;
    };
    using V = std::vector<std::string>;
    // Audio goes before display: if there is an audio alarm, its first entry stays and the display
    // alarms go, whatever their number. Without audio the first display alarm stays. A phone that
    // takes several alarms gets both lists unchanged.
    struct {
        const char* what;
        bool oneAlarm;
        std::initializer_list<const char*> display, audio;
        V wantDisplay, wantAudio;
    } cases[] = {
        {"the first audio alarm, no display alarm", true, {"d1", "d2"}, {"a1", "a2"}, V{}, V{"a1"}},
        {"the first of two display alarms", true, {"d1", "d2"}, {}, V{"d1"}, V{}},
        {"one display alarm", true, {"d1"}, {}, V{"d1"}, V{}},
        {"a phone with several alarms", false, {"d1", "d2"}, {"a1", "a2"}, V{"d1", "d2"}, V{"a1", "a2"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = shaper(description({{"hasOneAlarm", c.oneAlarm ? yes() : no()}}));
        auto r = event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), nullptr, false);
        // An empty list leaves the relation out of the record, as in an event without alarms of
        // that kind.
        if (c.display.size()) r->setObject(alarmList(c.display), HarloRelationship_Calendars_Event_DisplayAlarms.get());
        if (c.audio.size()) r->setObject(alarmList(c.audio), HarloRelationship_Calendars_Event_AudioAlarms.get());
        auto o = GenericDataClass::initWithDictionary(r, ZoStr("M"), nullptr);
        // Called directly, without formatting or mangling, so the alarms keep their kind and their
        // form here.
        t->formatAssembledRecord(o);
        EXPECT_EQ(idsIn(o, HarloRelationship_Calendars_Event_DisplayAlarms), c.wantDisplay);
        EXPECT_EQ(idsIn(o, HarloRelationship_Calendars_Event_AudioAlarms), c.wantAudio);
    }

    // Under assembly the alarms left out are set aside for refusal.
    auto t = shaper(ZoDictionary::dictionary());
    auto o = GenericDataClass::init();
    o->setMasterIdentifier(ZoStr("M"));
    auto attributes = ZoMutableDictionary::dictionary();
    attributes->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    o->setMainAttributes(attributes);
    // The relation names the alarms by identifier and addValue below supplies their records. This
    // is the state in which removing one has to be remembered; an object made from a finished
    // dictionary, as above, has no such record.
    o->setRelation(cast<ZoMutableArray>(ZoArray::arrayWithObjects({ZoStr("d1").get(), ZoStr("d2").get()})->mutableCopy()),
                   HarloRelationship_Calendars_Event_DisplayAlarms.get());
    int i = 0;
    for (const char* id : {"d1", "d2"}) {
        auto a = ZoMutableDictionary::dictionary();
        a->setObject(ZoStr(id), ZoStr("id"));
        o->addValue(a, HarloRelationship_Calendars_Event_DisplayAlarms.get(), ZoStr(":D:" + std::to_string(i++)), ZoStr(id));
    }
    t->formatAssembledRecord(o);
    auto* refused = o->pseudoRecord()->refused();
    ASSERT_TRUE(refused);
    // d2 must be refused and not just left out, or the framework would get no answer for it and
    // offer it again.
    ASSERT_EQ(refused->count(), 1u);
    EXPECT_EQ(textOf(refused->objectAtIndex(0)), "d2");
    EXPECT_EQ(idsIn(o, HarloRelationship_Calendars_Event_DisplayAlarms), V{"d1"});
}

TEST(EventTransformerAlarms, FormAndKindRoundTrip) {
    auto defaults = ZoDictionary::dictionary();  // absolute alarms only, of one kind: audio
    auto displayPhone = description({{"alarmTypeIsDisplay", yes()}});
    // Nothing has to be converted for this phone, so neither the form nor the kind of the alarm is
    // saved and both properties are expected to be absent.
    auto relativePhone = description({{"hasOnlyAbsoluteAlarms", no()}, {"hasOneAlarmType", no()}});
    auto paris = [] { return event(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), at(2024, 3, 1, 10, 0, 0, "Europe/Paris"), false); };
    auto newYork = [] { return event(at(2024, 3, 1, 9, 0, 0, "America/New_York"), at(2024, 3, 1, 10, 0, 0, "America/New_York"), false); };
    // Puts one alarm with a single value into the record and returns that same record, so a fresh
    // event has to be passed in.
    auto with = [](Ref<ZoMutableDictionary> r, const ZoConstantString& relation, const ZoConstantString& key, Ref<ZoObject> value) {
        auto a = ZoMutableDictionary::dictionary();
        a->setObject(value, key.get());
        r->setObject(ZoArray::arrayWithObject(a), relation.get());
        return r;
    };
    const auto& Display = HarloRelationship_Calendars_Event_DisplayAlarms;
    const auto& Audio = HarloRelationship_Calendars_Event_AudioAlarms;
    // The audio alarm's attribute names are used for display alarms too, so one pair of keys reads
    // both kinds.
    const auto& Offset = HarloAttribute_Calendars_AudioAlarm_Triggerduration;
    const auto& Trigger = HarloAttribute_Calendars_AudioAlarm_Triggerdate;
    // An offset of -900 from 09:00 is sent as 08:45 CET. In New York 08:30 is 14:30 in Paris and
    // returns as 08:30 EST, since it was absolute before. The kind follows the phone on the way
    // out, and the saved properties restore it on the way back.
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        Ref<ZoMutableDictionary> record;
        // On the phone: the relation that holds the alarm, its value.
        const char *phoneRelation, *phoneValue;
        // These record what the alarm was before the push, not what the phone got: 0 means it was
        // an offset, 1 under the second that it was a display alarm.
        const char *isAbsolute, *isDisplay;
        // Back: the same.
        const char *backRelation, *backValue;
    } cases[] = {
        {"a display alarm 15 minutes before", defaults, with(paris(), Display, Offset, ZoNumber::numberWithInt(-900)), "audio",
         "2024-03-01 08:45:00 CET", "0", "1", "display", "-900"},
        {"an audio alarm 15 minutes before", defaults, with(paris(), Audio, Offset, ZoNumber::numberWithInt(-900)), "audio",
         "2024-03-01 08:45:00 CET", "0", "0", "audio", "-900"},
        {"an absolute alarm in New York", defaults, with(newYork(), Audio, Trigger, at(2024, 3, 1, 8, 30, 0, "America/New_York")), "audio",
         "2024-03-01 14:30:00 CET", "1", "0", "audio", "2024-03-01 08:30:00 EST"},
        {"an audio alarm on a display phone", displayPhone, with(paris(), Audio, Offset, ZoNumber::numberWithInt(-600)), "display",
         "2024-03-01 08:50:00 CET", "0", "0", "audio", "-600"},
        {"a display alarm on a display phone", displayPhone, with(paris(), Display, Offset, ZoNumber::numberWithInt(-600)), "display",
         "2024-03-01 08:50:00 CET", "0", "1", "display", "-600"},
        {"offsets on a phone that keeps them", relativePhone, with(paris(), Display, Offset, ZoNumber::numberWithInt(-600)), "display", "-600",
         "<none>", "<none>", "display", "-600"},
    };
    // Finds a relation with exactly one alarm. An alarm that has both a date and an offset is
    // shown as "both", which matches no case, so a conversion that leaves the old form behind is
    // caught.
    auto where = [&](GenericDataClass* o) -> std::pair<std::string, std::string> {
        for (auto* key : {&Display, &Audio})
            if (auto* list = cast<ZoArray>(get(o->mutableDictionary(), *key)))
                if (list->count() == 1) {
                    auto* a = cast<ZoDictionary>(list->objectAtIndex(0));
                    std::string value = get(a, Trigger) ? shown(get(a, Trigger)) : textOf(get(a, Offset));
                    if (get(a, Trigger) && get(a, Offset)) value = "both";
                    return {key == &Display ? "display" : "audio", value};
                }
        return {"<none>", "<none>"};
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CalendarParts parts(c.properties);
        auto pushed = shape(parts.t, c.record);
        EXPECT_EQ(where(pushed), std::make_pair(std::string(c.phoneRelation), std::string(c.phoneValue)));
        EXPECT_EQ(property(pushed, "AlarmIsAbsolute"), c.isAbsolute);
        EXPECT_EQ(property(pushed, "IsDisplayAlarm"), c.isDisplay);
        // The reference date is saved in every case, even for a phone that keeps offsets.
        EXPECT_NE(property(pushed, "DateReferenceForAlarm"), "<none>");
        auto back = sentBack(pushed, true);
        parts.t->unmangleRecordAfterReadingFromDevice(back);
        EXPECT_EQ(where(back), std::make_pair(std::string(c.backRelation), std::string(c.backValue)));
    }

    // An alarm made on the phone comes back as an offset of its kind.
    CalendarParts parts(defaults);
    auto made = with(paris(), Audio, Trigger, at(2024, 3, 1, 8, 45, 0, "GMT"));
    // Start and trigger lose their zone together, so the distance between them stays at 15
    // minutes. With no saved properties, the alarm's kind is that of the relation the phone put it
    // in.
    wallClockOnly(made);
    auto back = GenericDataClass::initWithDictionary(made, ZoStr("P"), nullptr);
    parts.t->unmangleRecordAfterReadingFromDevice(back);
    EXPECT_EQ(where(back), std::make_pair(std::string("audio"), std::string("-900")));
    // Without a start the saved reference serves.
    auto noStart = with(task(), Audio, Trigger, at(2024, 3, 1, 8, 45, 0, "Europe/Paris"));
    auto properties = ZoMutableDictionary::dictionary();
    properties->setObject(at(2024, 3, 1, 9, 0, 0, "Europe/Paris"), ZoStr("DateReferenceForAlarm"));
    auto saved = GenericDataClass::initWithDictionary(noStart, ZoStr("T"), properties);
    base_teste::LogCapture log;
    // Called directly with no event start. The task has no date of its own, so the offset is
    // measured from the saved 09:00: 08:45 is 900 seconds before it.
    parts.t->_unmangleAlarms(saved, nullptr, zone("Europe/Paris"));
    EXPECT_TRUE(log.contains("cannot find a reference, using our saved properties"));
    EXPECT_EQ(where(saved), std::make_pair(std::string("audio"), std::string("-900")));
}

TEST(EventTransformerBack, ASeriesMadeOnThePhoneEndsInThePhonesZone) {
    // No zone was saved: the rule's end day closes at 23:59:59 where the
    // phone is.
    CalendarParts parts(ZoDictionary::dictionary());
    parts.movePhoneTo("Asia/Tokyo");
    auto made = event(at(2024, 3, 1, 9, 0, 0, "GMT"), at(2024, 3, 1, 10, 0, 0, "GMT"), false);
    // No owner is named, as the rule lies inside the event's own record.
    auto rule = ruleRecord("weekly", nullptr);
    // The end arrives as a bare day, noon GMT of 29 March, and has to be given a closing time in
    // some zone.
    rule->setObject(day(2024, 3, 29), HarloAttribute_Calendars_Recurrence_Until.get());
    made->setObject(ZoArray::arrayWithObject(rule), HarloRelationship_Calendars_Event_Recurrences.get());
    auto back = GenericDataClass::initWithDictionary(made, ZoStr("P"), nullptr);
    parts.t->unmangleRecordAfterReadingFromDevice(back);
    EXPECT_EQ(startOf(back), "2024-03-01 09:00:00 JST");
    auto* rules = cast<ZoArray>(get(back->mutableDictionary(), HarloRelationship_Calendars_Event_Recurrences));
    ASSERT_TRUE(rules);
    // 23:59:59 in Tokyo is 14:59:59 GMT on the same day. Closing the day in Paris, where this
    // phone was first set up, would give 22:59:59 GMT.
    EXPECT_EQ(shown(get(cast<ZoDictionary>(rules->objectAtIndex(0)), HarloAttribute_Calendars_Recurrence_Until)), "2024-03-29 14:59:59 GMT");
}
