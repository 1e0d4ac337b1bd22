// The calendar manager over the real phone description, device manager,
// store file and the framework stand-in's session: its configuration, the
// refusals at set-up, the routing of the phone's changes, the framework's
// changes and the phone's answers to the tracker of a series (a recording
// tracker stands in), the calendar of events made on the phone, and what
// it keeps in the store between syncs.

#include <gtest/gtest.h>

#include <set>

#include "CALCore/CALDateKinds.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/QLOSyncNegociator.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "pasta_temp.hpp"
#include "shaping/CalendarManager.hpp"
#include "shaping/QLOSyncCalendarList.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;
using engine::DataClassManager;

namespace shaping_teste {

// What the trackers and the base road were asked, in order.
std::vector<std::string>& journal() {
    // One journal serves all trackers and managers, which gives their calls a common order. It
    // also outlives a test, so open, start and tracked clear it before the calls under test.
    static std::vector<std::string> lines;
    return lines;
}
void note(const std::string& line) { journal().push_back(line); }
// Null becomes "-", so an accepted deletion reads "base accept Calendars:d -> -".
std::string idOf(const ZoObject* o) { return o ? text(o) : "-"; }

// Answers as a test sets it and writes down every call of the manager.
class RecordingTracker : public TrackRecurrence {
    ZO_DECLARE_CLASS(RecordingTracker)
public:
    RecordingTracker() = default;
    // The test fills this list by hand. The manager learns of it only when it rebuilds its map
    // from allPhonesId, as tracked makes it do.
    std::vector<std::string> phoneIds;  // occurrences and detached events
    std::set<std::string> detached;
    // When false, the tracker disowns a record although the manager's map still leads to it.
    bool handles = true;

    // The identifier is read at the moment of the call, so the lines of one tracker change their
    // name once it has been re-keyed.
    std::string who() const { return "tracker " + idOf(identifier()); }
    // The engine side only writes down and keeps what the manager looks at.
    void hold(GenericDataClass* object) { _originalObject = object; }
    // The flag that makes the manager drop the tracker at the end of the sync.
    void markDeleted() { _isDeleted = true; }
    // The rule's own phone identifier is added to the occurrences and detached events, so that a
    // change to the rule is routed to this tracker as well. The const_cast is there only because
    // the array takes non-const objects.
    Ref<ZoArray> allPhonesId() const override {
        auto out = ZoMutableArray::array();
        for (auto& id : phoneIds) out->addObject(ZoStr(id));
        if (phoneIdentifierForRecurrent()) out->addObject(const_cast<ZoString*>(phoneIdentifierForRecurrent()));
        return out;
    }
    void setSlowSync() override { note(who() + ": setSlowSync"); }
    void setCalendarManager(CalendarManager* manager) override {
        // The real setter still runs after the note, because later checks read the manager back
        // through exploder().
        note(who() + ": setCalendarManager");
        TrackRecurrence::setCalendarManager(manager);
    }
    void setIdentifier(const ZoString* identifier) override {
        // Noted before the base changes the identifier, so the line carries the old name: "tracker
        // k: setIdentifier Calendars:7", while the next one starts with "tracker Calendars:7".
        note(who() + ": setIdentifier " + idOf(identifier));
        TrackRecurrence::setIdentifier(identifier);
    }
    void setPhoneIdentifierForRecurrent(const ZoString* identifier) override {
        note(who() + ": setPhoneIdentifierForRecurrent " + idOf(identifier));
        TrackRecurrence::setPhoneIdentifierForRecurrent(identifier);
    }
    void addOriginalObject(GenericDataClass* object) override {
        note(who() + ": addOriginalObject " + idOf(object->masterIdentifier()));
        // The object is kept but not expanded. Without it the tracker would look as if it had
        // never received its record and would be dropped at the end of the sync.
        hold(object);
    }
    void modifyOriginalObject(GenericDataClass* object) override {
        note(who() + ": modifyOriginalObject " + idOf(object->masterIdentifier()));
        hold(object);
    }
    void makeNonRecurrent() override {
        note(who() + ": makeNonRecurrent");
        // Only marks the tracker. It stays in the manager's maps until endOfSync, which the tests
        // of expanded series rely on.
        markDeleted();
    }
    void deleteAndAccept() override {
        note(who() + ": deleteAndAccept");
        markDeleted();
    }
    void commit() override { note(who() + ": commit"); }
    void markAsDirtyIfExpanded() override { note(who() + ": markAsDirtyIfExpanded"); }
    void pushOnPhoneIfDirty() override { note(who() + ": pushOnPhoneIfDirty"); }
    void endOfSync() override { note(who() + ": endOfSync"); }
    bool handlePhoneRecordWithIdentifier(const ZoString* identifier) override {
        note(who() + ": handlePhoneRecordWithIdentifier " + idOf(identifier));
        // The answer decides the road: true sends the record on to deviceAddObject of this
        // tracker, false leaves it to the manager's base.
        return handles;
    }
    void deviceAddObject(GenericDataClass* object) override {
        note(who() + ": deviceAddObject " + idOf(object->masterIdentifier()));
    }
    void deviceDeleteForKey(const ZoString* identifier) override { note(who() + ": deviceDeleteForKey " + idOf(identifier)); }
    void deviceDeleteOnSlowSyncForKey(const ZoString* identifier) override {
        note(who() + ": deviceDeleteOnSlowSyncForKey " + idOf(identifier));
    }
    void addDetachedEvent(ZoDictionary*, ZoCalendarDate* date, const ZoString* oldKey, const ZoString* newKey) override {
        // The day of the month is enough to recognise the date, since the detached events in these
        // tests all lie in March 2009.
        note(who() + ": addDetachedEvent " + std::to_string(date->dayOfMonth()) + " " + idOf(oldKey) + " " + idOf(newKey));
    }
    void modifyDetachedEvent(ZoDictionary*, ZoCalendarDate* date, const ZoString* key) override {
        note(who() + ": modifyDetachedEvent " + std::to_string(date->dayOfMonth()) + " " + idOf(key));
    }
    void engineDeletesDetachedEventForPhoneKey(const ZoString* identifier) override {
        note(who() + ": engineDeletesDetachedEventForPhoneKey " + idOf(identifier));
    }
    bool isPhoneIDDetached(const ZoString* identifier) override {
        note(who() + ": isPhoneIDDetached " + idOf(identifier));
        return detached.count(text(identifier)) != 0;
    }
    void restoreRecordForPhoneIdentifier(const ZoString* identifier) override {
        note(who() + ": restoreRecordForPhoneIdentifier " + idOf(identifier));
    }
    Ref<ZoDictionary> phoneRecordForIdentifier(const ZoString* identifier) override {
        note(who() + ": phoneRecordForIdentifier " + idOf(identifier));
        // The marker entry shows a test that the record came from the tracker and not from the
        // manager's own lookup.
        return ZoDictionary::dictionaryWithObjectForKey(ZoStr("from the tracker"), ZoStr("marker"));
    }
};
// Stored trackers come back through the archive by class. The store test expects a
// RecordingTracker again, not a plain TrackRecurrence.
ZO_DEFINE_CLASS(RecordingTracker, TrackRecurrence)

// Makes recording trackers and writes down what reaches the base road
// (the phone, the session's acceptances, the session's records).
class RecordingCalendarManager : public CalendarManager {
    ZO_DECLARE_CLASS(RecordingCalendarManager)
public:
    RecordingCalendarManager() = default;
    // Real trackers instead of recording ones.
    bool realTrackers = false;
    // The manager makes its trackers through this method, so overriding it is enough to replace
    // them all. The choice is made per call: realTrackers has to be set before the first series
    // arrives.
    Ref<TrackRecurrence> newTrackerWithIdentifier(const ZoString* identifier) override {
        if (realTrackers) {
            note("new tracker " + idOf(identifier));
            return TrackRecurrence::initWithIdentifier(identifier, this);
        }
        auto t = make<RecordingTracker>();
        t->_initWithIdentifier(identifier, this);
        note("new tracker " + idOf(identifier));
        return t;
    }
    void addObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key, ZoObject*) override {
        note("base add on phone " + idOf(key));
        // The object is kept under its key as sent but not yet answered. When the phone accepts,
        // the manager looks here to learn whether it was a rule, a detached event or a plain one;
        // without an entry it only logs the answer.
        _tempStorage->setObject(object, const_cast<ZoString*>(key));
    }
    void modifyObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key, ZoObject*) override {
        note("base modify on phone " + idOf(key));
        _tempStorage->setObject(object, const_cast<ZoString*>(key));
    }
    // Nothing is put into _tempStorage, as a deletion has no object that the answer would need.
    void deleteOnPhoneForKeyDelegate(const ZoString* key, ZoObject*) override { note("base delete on phone " + idOf(key)); }
    void acceptChangeForIdentifier(const ZoString* identifier, const ZoString* newIdentifier, GenericDataClass*) override {
        note("base accept " + idOf(identifier) + " -> " + idOf(newIdentifier));
    }
    void deleteObjectInTresselWithRecordIdentifier(const ZoString* identifier) override {
        note("base session delete " + idOf(identifier));
    }
    Ref<ZoDictionary> buildRecordsFromObject(GenericDataClass* object) override {
        note("base push " + idOf(object->masterIdentifier()));
        // A copy is taken at the time of the push, so later changes to the object do not alter
        // what the test compares. The empty dictionary returned afterwards leaves no record for
        // the session.
        pushed.push_back(Ref<ZoDictionary>(ZoDictionary::dictionaryWithDictionary(object->mutableDictionary())));
        return ZoDictionary::dictionary();
    }
    std::vector<Ref<ZoDictionary>> pushed;
};
ZO_DEFINE_CLASS(RecordingCalendarManager, CalendarManager)

}  // namespace shaping_teste

namespace {

const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kTask = HarloEntity_Calendars_Task.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
const std::string kRecurrence = HarloEntity_Calendars_Recurrence.utf8();

using Entries = std::vector<std::pair<const char*, Ref<ZoObject>>>;

// Wrapped as Ref<ZoObject> so that the flags can stand directly in the braces of an Entries list.
Ref<ZoObject> yes() { return Ref<ZoObject>(ZoNumber::yes()); }
Ref<ZoObject> no() { return Ref<ZoObject>(ZoNumber::no()); }

// A phone description that can say its version.
class CalendarService : public TestService {
public:
    ZoInteger version = 1;
    // The version is reported through the pointer, which may be null when the caller wants only
    // the description.
    Ref<ZoDictionary> phoneConduitDescriptionWithVersion(ZoInteger* v) override {
        if (v) *v = version;
        return description;
    }
};

// The records and attributes this phone declares. Recurrences are not among the entities, although
// the client is registered for them in the fixture.
std::map<std::string, std::vector<std::string>> calendarKeys() {
    const std::string name = HarloRecordEntityNameKey.utf8();
    return {{kEvent,
             {name, HarloAttribute_Calendars_Event_Summary.utf8(), HarloAttribute_Calendars_Event_StartDate.utf8(),
              HarloAttribute_Calendars_Event_EndDate.utf8(), HarloAttribute_Calendars_Event_AllDay.utf8(),
              HarloRelationship_Calendars_Event_Calendar.utf8()}},
            {kTask, {name, HarloAttribute_Calendars_Task_Summary.utf8()}}};
}

// One sync's objects over a store file in a folder of its own. The data
// class entry is given whole (version 2) or as the manager resource's
// properties (version 1).
struct CalendarParts {
    // The phone and the conduit are given a pointer to this service. It is declared first and so
    // is destroyed after them.
    CalendarService service;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> conduit;
    Ref<simphone::SimTransport> transport;
    // Both pointers are borrowed from the conduit and its device manager. They stay null when the
    // set-up fails, and they dangle once these parts are gone.
    RecordingCalendarManager* manager = nullptr;
    engine::QLOSyncDataClassStore* store = nullptr;

    // Builds one sync from the description up: service, phone, conduit, transport and then the
    // session and the store. A null session is allowed for tests that look only at the
    // configuration.
    CalendarParts(HarloClient* client, HarloSession* session, const std::string& folder, ZoInteger version,
                  const Entries& entries, bool parser = true,
                  ZoMutableDictionary* settings = nullptr) {
        // The class must be registered before the conduit is made, because the set-up finds the
        // manager by the name that the description gives.
        DataClassManager::registerManagerClass("RecordingCalendarManager", [](ZoDictionary* p, const ZoString* dc,
                                                                              engine::SyncConduitManager* m) {
            return Ref<DataClassManager>(CalendarManager::initWithPropertyOfClass<RecordingCalendarManager>(p, dc, m));
        });
        auto properties = ZoMutableDictionary::dictionary();
        for (auto& [k, v] : entries) properties->setObject(v, ZoStr(k));
        auto info = ZoMutableDictionary::dictionary();
        // Version 2 puts the manager's class name and its settings side by side in the data class
        // entry. Version 1 nests them in a "DataClassManager" dictionary under "Name". The same
        // entries, such as onlyEvents, thus reach the manager by two roads.
        if (version >= 2) {
            info->setObject(ZoStr("RecordingCalendarManager"), ZoStr("DataClassManagerClassName"));
            info->setObject(ZoStr("text/x-vcalendar"), ZoStr("MimeType"));
            info->addEntriesFromDictionary(properties);
        } else {
            properties->setObject(ZoStr("RecordingCalendarManager"), ZoStr("Name"));
            info->setObject(properties, ZoStr("DataClassManager"));
        }
        // Left out on request, for the cases in which recurrence rules would need a parser.
        if (parser) info->setObject(ZoStr("VCalParser"), ZoStr("Parser"));
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(ZoDictionary::dictionaryWithObjectForKey(info, ZoStr("Calendars")), ZoStr("SyncDataClasses"));
        service.version = version;
        service.description = description;
        service.entities = entitiesDescription(calendarKeys());
        service.client = client;
        service.folder = folder + "/device";
        phone = TestPhone::phoneWithService(&service);
        phone->_setVersion(version);
        std::filesystem::create_directories(service.folder);
        conduit = engine::SyncConduitManager::initWithServicePhone<TestConduitManager>(&service, phone, client, nullptr, nullptr);
        conduit->setSyncSettings(settings ? settings : ZoMutableDictionary::dictionary().get());
        transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, folder + "/sim");
        conduit->setTransport(transport);
        // After a failed set-up there is no manager or store to fetch, so the rest is skipped and
        // the caller examines setupError.
        if (conduit->setupError()) return;
        if (session) conduit->setCurrentSession(session);
        manager = cast<RecordingCalendarManager>(conduit->managerForDeviceDataClass(ZoStr("Calendars")));
        store = conduit->deviceManager()->storeForDeviceDataClass(ZoStr("Calendars"));
        Ref<ZoError> error;
        // Loading reads what an earlier close saved in the same folder. A folder without a saved
        // store has to load without error as well.
        EXPECT_TRUE(store && store->loadFromClient(client, &error)) << text(error);
    }
    void close() {
        // Saving comes before invalidating, and only this method saves. Parts destroyed without
        // close lose what the sync put into the store.
        Ref<ZoError> error;
        EXPECT_TRUE(store->saveInClient(service.client, &error)) << text(error);
        store->invalidate();
    }
    ~CalendarParts() {
        // The device manager is invalidated only after a successful set-up, and before the phone.
        // Nothing is saved here.
        if (conduit && !conduit->setupError()) conduit->deviceManager()->invalidate();
        if (phone) phone->invalidate();
    }
};

// The hour is wall-clock time in the named zone, so 9 in "Europe/Paris" and 9 in "GMT" are
// different instants.
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, const char* zone) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, 0, 0, ZoTimeZone::timeZoneWithName(std::string_view(zone)));
}

// Plain events share the same hour, 9 to 10 in Paris on 2 March 2009. The tests tell them apart by
// key and relations, not by time.
Ref<ZoMutableDictionary> event(const char* summary) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    r->setObject(ZoStr(summary), HarloAttribute_Calendars_Event_Summary.get());
    r->setObject(at(2009, 3, 2, 9, "Europe/Paris"), HarloAttribute_Calendars_Event_StartDate.get());
    r->setObject(at(2009, 3, 2, 10, "Europe/Paris"), HarloAttribute_Calendars_Event_EndDate.get());
    return r;
}
// The relation to a recurrence is what makes the manager treat the event as a series. "rule" is
// only an identifier with no record behind it, which suffices as long as a recording tracker does
// not expand it.
Ref<ZoMutableDictionary> recurringEvent(const char* summary) {
    auto r = event(summary);
    tressel::testing::setList(r, HarloRelationship_Calendars_Event_Recurrences.utf8(), {"rule"});
    return r;
}
// A detached event is known by its link to the main event together with the original date, the day
// it replaces. That day is what turns up in the journal: day 5 gives "addDetachedEvent 5".
Ref<ZoMutableDictionary> detachedEvent(const char* summary, const char* main, int day) {
    auto r = event(summary);
    tressel::testing::setList(r, HarloRelationship_Calendars_Event_MainEvent.utf8(), {main});
    r->setObject(at(2009, 3, day, 9, "Europe/Paris"), HarloAttribute_Calendars_Event_OriginalDate.get());
    return r;
}

// An object of the framework: the record as the device gets it and the
// framework's record it came from.
Ref<GenericDataClass> fromEngine(const char* key, ZoDictionary* record) {
    // The same record serves as the device's version and as the original, so nothing has been lost
    // in conversion between the two.
    auto o = GenericDataClass::initWithDictionary(record, ZoStr(key), nullptr);
    o->setOriginalRecord(record);
    return o;
}
Ref<GenericDataClass> fromPhone(const char* key, ZoDictionary* record, ZoDictionary* properties = nullptr) {
    // No original record is set, as an object read from the phone has none from the framework. The
    // properties can name the phone's home calendar.
    return GenericDataClass::initWithDictionary(record, ZoStr(key), properties);
}

class CalendarManagerTest : public ::testing::Test {
protected:
    // Starts a first sync: the client has no stored state in the new folder, so the manager finds
    // no trackers, zone or range from before.
    void open(const Entries& entries = {}, ZoMutableDictionary* settings = nullptr) {
        HarloSession::setCallsBackFromFrameworkThread(false);
        journal().clear();
        client = registerClient("client.phone", {{kEvent, {}}, {kTask, {}}, {kCalendar, {}}, {kRecurrence, {}}});
        session = beginSession(client, names({kEvent, kTask, kCalendar, kRecurrence}));
        ASSERT_TRUE(session);
        // Each opening in a folder of its own.
        folder = (tmp.caminho() / ("run" + std::to_string(++runs))).string();
        // Always a version 1 description with a parser. The version 2 layout and the missing
        // parser are covered by the set-up tests.
        parts = std::make_unique<CalendarParts>(client, session, folder, 1, entries, true, settings);
        ASSERT_FALSE(parts->conduit->setupError()) << text(parts->conduit->setupError());
        ASSERT_TRUE(parts->manager);
        m = parts->manager;
    }
    // The next sync: a new session and parts on the same folder, which
    // read back what the last sync stored.
    void reopen(const Entries& entries = {}, ZoMutableDictionary* settings = nullptr) {
        // The old parts go before the new ones open the same folder, so that two stores never hold
        // it at once. The test must have called parts->close() before, or the new sync finds
        // nothing of the last one. Tracker pointers taken from the old manager are invalid
        // afterwards and have to be fetched again.
        parts.reset();
        session->cancelSyncing();
        session = beginSession(client, names({kEvent, kTask, kCalendar, kRecurrence}));
        ASSERT_TRUE(session);
        parts = std::make_unique<CalendarParts>(client, session, folder, 1, entries, true, settings);
        ASSERT_FALSE(parts->conduit->setupError());
        m = parts->manager;
    }
    void start() {
        // willStartSync loads what the store holds and may call trackers. The journal is cleared
        // after it, so a test that wants to see those calls has to call willStartSync itself.
        m->willStartSync();
        journal().clear();
    }
    void TearDown() override {
        // A test may have closed the store already, so only one that is still open is saved.
        if (parts && parts->store && parts->store->isOpen()) parts->close();
        if (session) session->cancelSyncing();
    }
    // A tracker already known under the record identifier, answering for
    // the phone identifiers (those in detached as detached events), with
    // the phone holding the rule under ruleId when one is given.
    RecordingTracker* tracked(const char* recordId, std::vector<std::string> phoneIds, std::set<std::string> detached = {},
                              const char* ruleId = nullptr) {
        // Asking for the tracker creates it if the manager has none. The cast holds only while
        // realTrackers is false.
        auto* t = cast<RecordingTracker>(m->trackerForIdentifier(ZoStr(recordId)));
        t->phoneIds = std::move(phoneIds);
        t->detached = std::move(detached);
        // The base setter is named explicitly to skip the override that writes to the journal.
        if (ruleId) t->TrackRecurrence::setPhoneIdentifierForRecurrent(ZoStr(ruleId));
        // The tracker gets an original record so that it counts as live; one without is thrown
        // away by endOfSync.
        t->hold(fromEngine(recordId, recurringEvent("series")));
        // Rebuilds the map from phone identifiers to trackers. It must follow the assignments
        // above, since the map is filled from allPhonesId.
        m->_restorePhoneIDToTracker();
        journal().clear();
        return t;
    }
    teste::PastaTemp tmp;
    std::string folder;
    // Numbers the folders: "run1", "run2" and so on. reopen leaves it alone and thereby stays in
    // the folder of the last opening.
    int runs = 0;
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    // Declared after the client, the session and the folder, so the parts are destroyed before
    // them. The pointer m below belongs to these parts and is valid only as long as they are.
    std::unique_ptr<CalendarParts> parts;
    RecordingCalendarManager* m = nullptr;
};

using Lines = std::vector<std::string>;

}  // namespace

// ---- Configuration ----

TEST(CalendarManagerSetUp, TheDescriptionChoosesEventsAndTasks) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    auto client = registerClient("client.phone", {{kEvent, {}}, {kTask, {}}});
    // Version 1 starts with events and tasks on, and entries turn them off. Version 2 starts with
    // neither, so a description that says nothing fails while the same silence in version 1 gives
    // both. onlyEvents with the value no still counts as an answer in version 2 and enables both.
    // With tasks alone, the data class shows as "Tasks" instead of "Calendars".
    struct {
        const char* what;
        ZoInteger version;
        Entries entries;
        std::vector<std::string> masters;  // empty: the set-up fails
        const char* name;
    } cases[] = {
        {"version 1, nothing said", 1, {}, {kEvent, kTask}, "Calendars"},
        {"version 1, events only", 1, {{"onlyEvents", yes()}}, {kEvent}, "Calendars"},
        {"version 2, events only", 2, {{"onlyEvents", yes()}}, {kEvent}, "Calendars"},
        {"version 2, tasks only", 2, {{"onlyTasks", yes()}}, {kTask}, "Tasks"},
        {"version 2, events only then not tasks only", 2, {{"onlyEvents", yes()}, {"onlyTasks", no()}}, {kEvent}, "Calendars"},
        {"version 2, not events only", 2, {{"onlyEvents", no()}}, {kEvent, kTask}, "Calendars"},
        {"version 2, both named", 2, {{"hasEvent", yes()}, {"hasTask", yes()}}, {kEvent, kTask}, "Calendars"},
        {"version 2, nothing said", 2, {}, {}, nullptr},
        {"version 1, both turned off", 1, {{"hasEvent", no()}, {"hasTask", no()}}, {}, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        teste::PastaTemp tmp;
        // No session is passed: the choice of entities and the refusal both happen during set-up.
        CalendarParts parts(client, nullptr, tmp.caminho().string(), c.version, c.entries);
        if (c.masters.empty()) {
            ASSERT_TRUE(parts.conduit->setupError());
            EXPECT_TRUE(engine::isSyncErrorMatchingCode(parts.conduit->setupError(), 1000));
            // The text is matched letter for letter with the message, including its spelling, so
            // the two have to change together.
            EXPECT_NE(text(parts.conduit->setupError()).find("fix the configuation of calendars.  Either events or Todos must be enable"),
                      std::string::npos)
                << text(parts.conduit->setupError());
            continue;
        }
        ASSERT_FALSE(parts.conduit->setupError()) << text(parts.conduit->setupError());
        ASSERT_TRUE(parts.manager);
        EXPECT_EQ(strings(parts.manager->masterEntities()), c.masters);
        EXPECT_EQ(text(parts.manager->localizedDataClassName()), c.name);
        EXPECT_EQ(strings(parts.manager->backRelations()), Lines{HarloRelationship_Calendars_Recurrence_Owner.utf8()});
        EXPECT_EQ(text(parts.manager->standardDataClassName()), HarloDataClass_Calendars.utf8());
        EXPECT_STREQ(parts.manager->dataClassHelper()->className().c_str(), "QLOSyncEventTransformer");
        // The calendar helper is the same object as the data class helper, not a second
        // transformer with a state of its own.
        EXPECT_EQ(parts.manager->calendarHelper(), parts.manager->dataClassHelper());
    }
}

TEST(CalendarManagerSetUp, RulesLeftToAMissingParserFailTheSetUp) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    auto client = registerClient("client.phone", {{kEvent, {}}, {kTask, {}}});
    // Both kinds of rule that the parser reads, vCalendar and agent, need one to be named. Full
    // recurrence does not pass through it and is accepted without a parser.
    struct {
        const char* what;
        const char* key;
        bool parser;
        bool fails;
    } cases[] = {
        {"vCalendar rules, no parser", "hasVCalRecurrence", false, true},
        {"agent rules, no parser", "hasSymbianRecurrence", false, true},
        {"vCalendar rules with the parser", "hasVCalRecurrence", true, false},
        {"agent rules with a parser", "hasSymbianRecurrence", true, false},
        {"full recurrence, no parser", "hasFullRecurrence", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        teste::PastaTemp tmp;
        // A version 1 description has events and tasks on by default, so the rule's key is the
        // only thing that can make this set-up fail.
        CalendarParts parts(client, nullptr, tmp.caminho().string(), 1, {{c.key, yes()}}, c.parser);
        if (!c.fails) {
            EXPECT_FALSE(parts.conduit->setupError()) << text(parts.conduit->setupError());
            continue;
        }
        ASSERT_TRUE(parts.conduit->setupError());
        EXPECT_TRUE(engine::isSyncErrorMatchingCode(parts.conduit->setupError(), 1000));
        EXPECT_NE(text(parts.conduit->setupError()).find("leaves recurrence rules to the parser"), std::string::npos)
            << text(parts.conduit->setupError());
    }
}

TEST(CalendarManagerSetUp, ThePhoneDescriptionsCalendarTypeNamesTheManager) {
    // A version 2 entry with the vCalendar type and no manager name gets
    // this manager.
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    teste::PastaTemp tmp;
    auto client = registerClient("client.phone", {{kEvent, {}}, {kTask, {}}});
    // Built by hand because CalendarParts always writes a manager name into the description, and
    // here the name has to be absent.
    CalendarService service;
    auto info = ZoMutableDictionary::dictionary();
    // The only hint at the manager: the MIME type has to lead to CalendarManager.
    info->setObject(ZoStr("text/x-vcalendar"), ZoStr("MimeType"));
    info->setObject(ZoNumber::yes(), ZoStr("onlyEvents"));
    service.version = 2;
    service.description = ZoDictionary::dictionaryWithObjectForKey(ZoDictionary::dictionaryWithObjectForKey(info, ZoStr("Calendars")),
                                                                   ZoStr("SyncDataClasses"));
    service.entities = entitiesDescription(calendarKeys());
    service.client = client;
    service.folder = tmp.caminho().string() + "/device";
    auto phone = TestPhone::phoneWithService(&service);
    phone->_setVersion(2);
    auto conduit = engine::SyncConduitManager::initWithServicePhone<TestConduitManager>(&service, phone, client, nullptr, nullptr);
    conduit->setSyncSettings(ZoMutableDictionary::dictionary());
    auto transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, tmp.caminho().string() + "/sim");
    conduit->setTransport(transport);
    ASSERT_FALSE(conduit->setupError()) << text(conduit->setupError());
    auto* manager = conduit->managerForDeviceDataClass(ZoStr("Calendars"));
    ASSERT_TRUE(manager);
    EXPECT_STREQ(manager->className().c_str(), "CalendarManager");
    EXPECT_EQ(strings(manager->masterEntities()), Lines{kEvent});
    // The same order of closing as in the destructor of CalendarParts, done here by hand.
    conduit->deviceManager()->invalidate();
    phone->invalidate();
}

// ---- The window and the zones ----

TEST_F(CalendarManagerTest, TheWindowAndTheZonesComeFromTheSettingsAndTheClient) {
    auto settings = ZoMutableDictionary::dictionary();
    // With a fixed anchor, the manager and the two calls below work out the window from the same
    // date, so the comparison does not hang on the day of the run.
    settings->setObject(at(2009, 3, 15, 12, "GMT"), ZoStr("AnchorDate"));
    open({}, settings);
    ASSERT_TRUE(m->defaultRange());
    Ref<ZoCalendarDate> left = engine::qlo_leftExpansionWindow(settings);
    Ref<ZoCalendarDate> right = engine::qlo_rightExpansionWindow(settings);
    EXPECT_TRUE(m->defaultRange()->startDate()->isEqual(calcore::cal::CALDateTime(left.get())));
    EXPECT_TRUE(m->defaultRange()->endDate()->isEqual(calcore::cal::CALDateTime(right.get())));
    Ref<ZoTimeZone> current = engine::currentTimeZone(client);
    ASSERT_TRUE(m->_nextTimeZone());
    EXPECT_TRUE(m->_nextTimeZone()->isEqualToTimeZone(current));
    // No sync has ended yet, so there is no earlier zone to read the phone's records in.
    EXPECT_FALSE(m->previousTimeZone());
    // The first sync reads the phone in this sync's zone.
    parts->phone->setTimeZone(ZoTimeZone::timeZoneWithName(std::string_view("Asia/Tokyo")));
    // Tokyo was set on the phone just before. willStartSync has to replace it with the current
    // zone, which is the fallback when there is no previous one.
    start();
    EXPECT_TRUE(parts->phone->timeZone()->isEqualToTimeZone(current));
}

// ---- Device changes ----

TEST_F(CalendarManagerTest, ThePhonesChangesGoToTheTrackerThatAnswersForThem) {
    open();
    start();
    // The tracker answers for three identifiers: occurrence 1, detached event 2 and the rule.
    // "Calendars:9" stays unknown on purpose.
    auto* t = tracked("series", {"Calendars:1", "Calendars:2"}, {"Calendars:2"}, "Calendars:rule");
    // A tracked addition is first offered to the tracker and handed over once it agrees, while a
    // deletion goes to it without asking. Untracked records take the base road. An untracked
    // record missing from a slow sync causes no call, whereas a plain deletion of one reaches the
    // session.
    struct {
        const char* what;
        std::function<void()> act;
        Lines expected;
    } cases[] = {
        {"an occurrence", [&] { m->deviceAddObject(fromPhone("Calendars:1", event("one"))); },
         {"tracker series: handlePhoneRecordWithIdentifier Calendars:1", "tracker series: deviceAddObject Calendars:1"}},
        {"the rule", [&] { m->deviceAddObject(fromPhone("Calendars:rule", recurringEvent("rule"))); },
         {"tracker series: handlePhoneRecordWithIdentifier Calendars:rule", "tracker series: deviceAddObject Calendars:rule"}},
        {"an untracked record", [&] { m->deviceAddObject(fromPhone("Calendars:9", event("nine"))); }, {"base push Calendars:9"}},
        {"a deleted occurrence", [&] { m->deviceDeleteForKey(ZoStr("Calendars:2")); },
         {"tracker series: deviceDeleteForKey Calendars:2"}},
        {"an untracked deletion", [&] { m->deviceDeleteForKey(ZoStr("Calendars:9")); }, {"base session delete Calendars:9"}},
        {"missing from a slow sync", [&] { m->deviceDeleteOnSlowSyncForKey(ZoStr("Calendars:1")); },
         {"tracker series: deviceDeleteOnSlowSyncForKey Calendars:1"}},
        {"untracked, missing from a slow sync", [&] { m->deviceDeleteOnSlowSyncForKey(ZoStr("Calendars:9")); }, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        journal().clear();
        c.act();
        EXPECT_EQ(journal(), c.expected);
    }
    // A tracker that no longer knows the identifier leaves it to the base.
    t->handles = false;
    journal().clear();
    base_teste::LogCapture log;
    // The map still points to the tracker, so it is asked first. Its refusal makes the record an
    // ordinary one, which the base pushes under its own phone identifier.
    m->deviceAddObject(fromPhone("Calendars:1", event("one")));
    EXPECT_EQ(journal(), (Lines{"tracker series: handlePhoneRecordWithIdentifier Calendars:1", "base push Calendars:1"}));
    EXPECT_TRUE(log.contains("obj is a expanded made recurrent"));
}

TEST_F(CalendarManagerTest, ASlowSyncReachesEveryTrackerBeforeTheBase) {
    open();
    start();
    tracked("a", {});
    tracked("b", {});
    m->setSlowSync();
    // Trackers without phone records are told too: both were set up with empty lists.
    EXPECT_EQ(journal(), (Lines{"tracker a: setSlowSync", "tracker b: setSlowSync"}));
    EXPECT_TRUE(m->isSlowSyncing());
}

// ---- Engine changes ----

TEST_F(CalendarManagerTest, TheFrameworksChangesOfSeriesGoThroughTheirTrackers) {
    // What happens to a series depends on how the phone holds it. With a phone identifier for the
    // rule, the base changes or deletes one record on the phone. Without one the series is
    // expanded, and the tracker must deal with the occurrences: made plain, "k" gives
    // makeNonRecurrent for the old occurrences and then an addition of the single event.
    struct {
        const char* what;
        const char* tracker;  // nullptr: none before
        const char* rule;     // the rule's phone identifier, when the phone holds it
        std::function<void(CalendarManager*)> act;
        Lines expected;
        // False after a rule turns plain, because that tracker goes at once. An expanded one stays
        // marked until endOfSync. The tracker of a deleted rule also stays, until the phone has
        // accepted the deletion.
        bool trackerAfter;
    } cases[] = {
        {"a new series", nullptr, nullptr, [](CalendarManager* m) { m->engineAddObject(fromEngine("k", recurringEvent("s")), ZoStr("k")); },
         {"new tracker k", "tracker k: addOriginalObject k"}, true},
        {"a new plain event", nullptr, nullptr, [](CalendarManager* m) { m->engineAddObject(fromEngine("k", event("s")), ZoStr("k")); },
         {"base add on phone k"}, false},
        {"a plain event turns recurring", nullptr, nullptr,
         [](CalendarManager* m) { m->engineModifyObject(fromEngine("k", recurringEvent("s")), ZoStr("k")); },
         {"new tracker k", "tracker k: setPhoneIdentifierForRecurrent k", "tracker k: modifyOriginalObject k"}, true},
        {"a series changes", "k", nullptr,
         [](CalendarManager* m) { m->engineModifyObject(fromEngine("k", recurringEvent("s")), ZoStr("k")); },
         {"tracker k: modifyOriginalObject k"}, true},
        {"a series the phone holds as a rule turns plain", "k", "k",
         [](CalendarManager* m) { m->engineModifyObject(fromEngine("k", event("s")), ZoStr("k")); }, {"base modify on phone k"}, false},
        {"an expanded series turns plain", "k", nullptr,
         [](CalendarManager* m) { m->engineModifyObject(fromEngine("k", event("s")), ZoStr("k")); },
         {"tracker k: makeNonRecurrent", "base add on phone k"}, true},
        {"a plain event changes", nullptr, nullptr,
         [](CalendarManager* m) { m->engineModifyObject(fromEngine("k", event("s")), ZoStr("k")); }, {"base modify on phone k"}, false},
        {"an expanded series is deleted", "k", nullptr, [](CalendarManager* m) { m->engineDeleteForKey(ZoStr("k")); },
         {"tracker k: deleteAndAccept"}, true},
        {"a series the phone holds as a rule is deleted", "k", "k", [](CalendarManager* m) { m->engineDeleteForKey(ZoStr("k")); },
         {"base delete on phone k"}, true},
        {"a plain event is deleted", nullptr, nullptr, [](CalendarManager* m) { m->engineDeleteForKey(ZoStr("k")); },
         {"base delete on phone k"}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        start();
        // The tracker is known under "k" itself, so the change for "k" finds it. Rows without one
        // start with an empty map.
        if (c.tracker) tracked(c.tracker, {}, {}, c.rule);
        c.act(m);
        EXPECT_EQ(journal(), c.expected);
        EXPECT_EQ(m->recIdToTracker()->objectForKey(ZoStr("k")) != nullptr, c.trackerAfter);
        // Closes this row's store and session by hand, as the next open replaces them. The session
        // is then set to null so that the fixture's own TearDown has nothing left to cancel.
        TearDown();
        parts.reset();
        session = nullptr;
    }
}

TEST_F(CalendarManagerTest, AnExpandedSeriesMadePlainIsDroppedAtTheEndOfTheSync) {
    open();
    start();
    tracked("k", {"Calendars:1"});
    // The event is plain now, so the tracker is marked but remains in both maps until the next
    // line.
    m->engineModifyObject(fromEngine("k", event("plain now")), ZoStr("k"));
    m->endOfSync();
    // Both maps must lose it. A leftover entry for "Calendars:1" would send the phone's next
    // change to a tracker that has no series any more.
    EXPECT_FALSE(m->recIdToTracker()->objectForKey(ZoStr("k")));
    EXPECT_FALSE(m->phonesIdToTracker()->objectForKey(ZoStr("Calendars:1")));
}

TEST_F(CalendarManagerTest, TheEndOfTheEnginesChangesPushesEveryTracker) {
    open();
    start();
    tracked("a", {});
    tracked("b", {});
    // The trackers collect the framework's changes and send them to the phone here, in one go,
    // when no more can come.
    m->endOfChangesFromEngine();
    EXPECT_EQ(journal(), (Lines{"tracker a: pushOnPhoneIfDirty", "tracker b: pushOnPhoneIfDirty"}));
}

// ---- The phone's answers ----

TEST_F(CalendarManagerTest, AnAcceptedRuleReKeysItsTrackerUntilTheEndOfTheSync) {
    open();
    start();
    m->engineAddObject(fromEngine("k", recurringEvent("weekly")), ZoStr("k"));
    // The tracker sends the rule to the phone under its own identifier.
    m->addObjectOnPhone(fromEngine("k", recurringEvent("weekly")), ZoStr("k"));
    // Drops the lines of the sending, so that the journal starts with the phone's answer.
    journal().clear();
    m->phoneAcceptedAdditionForIdentifier(ZoStr("k"), ZoStr("Calendars:7"));
    // The acceptance reaches the session first, still under "k". Only then does the tracker take
    // the phone's identifier, first as its own and then as that of the rule, which marks the
    // series as held by the phone in one record.
    EXPECT_EQ(journal(), (Lines{"base accept k -> Calendars:7", "tracker k: setIdentifier Calendars:7",
                                "tracker Calendars:7: setPhoneIdentifierForRecurrent Calendars:7"}));
    auto* tracker = m->recIdToTracker()->objectForKey(ZoStr("k"));
    EXPECT_TRUE(tracker);
    // During the sync both keys lead to the same tracker, so a call that still uses the
    // framework's "k" does not miss it or create a second one.
    EXPECT_EQ(m->recIdToTracker()->objectForKey(ZoStr("Calendars:7")), tracker);
    journal().clear();
    m->endOfSync();
    // The old key goes with the end of the sync. From the next sync on, the series is known by
    // "Calendars:7" alone.
    EXPECT_FALSE(m->recIdToTracker()->objectForKey(ZoStr("k")));
    EXPECT_EQ(m->recIdToTracker()->objectForKey(ZoStr("Calendars:7")), tracker);
    EXPECT_EQ(m->phonesIdToTracker()->objectForKey(ZoStr("Calendars:7")), tracker);
    EXPECT_EQ(journal(), Lines{"tracker Calendars:7: endOfSync"});
    // Stored under the phone identifier only.
    Ref<ZoError> error;
    // Reads the stored property through the same decoder that the manager's data has to pass, not
    // from the live map.
    auto stored = TrackRecurrence::trackerMapWithArchive(
        parts->conduit->deviceManager()->propertyForKey(QLOCalendarRecIdToTrackerKey.get(), ZoStr("Calendars")), &error);
    ASSERT_TRUE(stored) << text(error);
    EXPECT_EQ(strings(stored->allKeys()), Lines{"Calendars:7"});
}

TEST_F(CalendarManagerTest, DetachedOccurrencesTheFrameworkSentReachTheirSeries) {
    open();
    start();
    tracked("series", {});
    // Each action sends the object first and clears the journal before the phone answers. The
    // series hears of the detached event before the session accepts it, and gets both the old key
    // and the phone's new one. A series not yet tracked, "other", gets a tracker at that moment,
    // so the detached event is not lost. A change keeps its identifier and passes only one key.
    struct {
        const char* what;
        std::function<void()> act;
        Lines expected;
    } cases[] = {
        {"a detached event added",
         [&] {
             m->addObjectOnPhone(fromEngine("d", detachedEvent("moved", "series", 5)), ZoStr("d"));
             journal().clear();
             m->phoneAcceptedAdditionForIdentifier(ZoStr("d"), ZoStr("Calendars:5"));
         },
         {"tracker series: addDetachedEvent 5 d Calendars:5", "base accept d -> Calendars:5"}},
        {"a detached event of a series not yet tracked",
         [&] {
             m->addObjectOnPhone(fromEngine("e", detachedEvent("moved", "other", 6)), ZoStr("e"));
             journal().clear();
             m->phoneAcceptedAdditionForIdentifier(ZoStr("e"), ZoStr("Calendars:6"));
         },
         {"new tracker other", "tracker other: addDetachedEvent 6 e Calendars:6", "base accept e -> Calendars:6"}},
        {"a detached event changed",
         [&] {
             m->modifyObjectOnPhone(fromEngine("Calendars:5", detachedEvent("moved", "series", 8)), ZoStr("Calendars:5"));
             journal().clear();
             m->phoneAcceptedModificationForIdentifier(ZoStr("Calendars:5"));
         },
         {"tracker series: modifyDetachedEvent 8 Calendars:5", "base accept Calendars:5 -> Calendars:5"}},
        {"a plain event added",
         [&] {
             m->addObjectOnPhone(fromEngine("p", event("plain")), ZoStr("p"));
             journal().clear();
             m->phoneAcceptedAdditionForIdentifier(ZoStr("p"), ZoStr("Calendars:9"));
         },
         {"base accept p -> Calendars:9"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(journal(), c.expected);
    }
    // An answer for something never sent is logged and left to the base.
    base_teste::LogCapture log;
    journal().clear();
    m->phoneAcceptedAdditionForIdentifier(ZoStr("never"), ZoStr("Calendars:10"));
    EXPECT_TRUE(log.contains("we should not be in this situation"));
    // The expected journal is empty: neither a tracker nor the session's acceptance is called when
    // nothing was sent under the key.
    EXPECT_EQ(journal(), Lines{});
}

TEST_F(CalendarManagerTest, AcceptedDeletionsOfTrackedRecords) {
    open();
    start();
    // The series carries the phone's identifier of its rule as its own, the state an accepted rule
    // has after the sync that sent it.
    tracked("Calendars:rule", {"Calendars:d"}, {"Calendars:d"}, "Calendars:rule");
    m->phoneAcceptedDeletionForIdentifier(ZoStr("Calendars:d"));
    // The tracker is asked whether the identifier is detached before it is told of the deletion.
    // Losing one detached event leaves the series in place.
    EXPECT_EQ(journal(), (Lines{"tracker Calendars:rule: isPhoneIDDetached Calendars:d",
                                "tracker Calendars:rule: engineDeletesDetachedEventForPhoneKey Calendars:d",
                                "base accept Calendars:d -> -"}));
    EXPECT_TRUE(m->recIdToTracker()->objectForKey(ZoStr("Calendars:rule")));
    journal().clear();
    m->phoneAcceptedDeletionForIdentifier(ZoStr("Calendars:rule"));
    // The rule is tracked but not detached, so its accepted deletion ends the series and the
    // tracker leaves the map at once, without waiting for endOfSync.
    EXPECT_EQ(journal(), (Lines{"tracker Calendars:rule: isPhoneIDDetached Calendars:rule", "base accept Calendars:rule -> -"}));
    EXPECT_FALSE(m->recIdToTracker()->objectForKey(ZoStr("Calendars:rule")));
    journal().clear();
    m->phoneAcceptedDeletionForIdentifier(ZoStr("Calendars:plain"));
    // No tracker knows the identifier, so the base accepts it without a question to one.
    EXPECT_EQ(journal(), Lines{"base accept Calendars:plain -> -"});
}

// ---- Identifiers of occurrences ----

TEST_F(CalendarManagerTest, IdentifiersOfOccurrencesAreAnsweredByTheirTracker) {
    open();
    start();
    tracked("series", {"Calendars:occ", "Calendars:det"}, {"Calendars:det"}, "Calendars:rule");
    // Occurrences and the rule exist in the framework only as the series, so their phone keys
    // translate to "series". A detached event is a record of its own there and keeps its key, just
    // as an identifier nobody tracks does.
    struct {
        const char* id;
        const char* engineKey;
        bool recordFromTracker;
    } cases[] = {
        {"Calendars:occ", "series", true},
        {"Calendars:rule", "series", true},
        {"Calendars:det", "Calendars:det", false},
        {"Calendars:none", "Calendars:none", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(text(m->engineKeyForPhoneKey(ZoStr(c.id))), c.engineKey);
        journal().clear();
        Ref<ZoDictionary> record = m->phoneRecordForIdentifier(ZoStr(c.id));
        // The base may find no record at all, so null has to be ruled out before the marker is
        // looked up.
        bool fromTracker = record && record->objectForKey(ZoStr("marker"));
        EXPECT_EQ(fromTracker, c.recordFromTracker);
    }
    journal().clear();
    // Unlike the lookups above, restoring goes to the tracker for the detached event as well. The
    // tracker is asked about detachment in both cases, but both end in the same call.
    m->restoreRecordForPhoneIdentifier(ZoStr("Calendars:occ"));
    m->restoreRecordForPhoneIdentifier(ZoStr("Calendars:det"));
    EXPECT_EQ(journal(), (Lines{"tracker series: isPhoneIDDetached Calendars:occ", "tracker series: restoreRecordForPhoneIdentifier Calendars:occ",
                                "tracker series: isPhoneIDDetached Calendars:det",
                                "tracker series: restoreRecordForPhoneIdentifier Calendars:det"}));
}

// ---- The calendar of events made on the phone ----

TEST_F(CalendarManagerTest, EventsMadeOnThePhoneGetACalendar) {
    open();
    // The list already holds the framework's Home calendar.
    auto home = ZoMutableDictionary::dictionary();
    home->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
    home->setObject(ZoStr("Home"), HarloAttribute_Calendars_Calendar_Title.get());
    std::filesystem::create_directories(parts->service.folder);
    // The file has to exist before _loadCalendarList and hold one calendar, "cal-home", as the
    // list's only known identifier.
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(
        ZoDictionary::dictionaryWithObjectForKey(home, ZoStr("cal-home")),
        ZoStr(parts->service.folder + "/CalendarsList"), ZoPropertyListXMLFormat_v1_0, true, nullptr));
    parts->conduit->_loadCalendarList();
    start();
    ASSERT_TRUE(m->calendarList());
    // Makes the stored calendars known to the list. The manager checks home calendars against it
    // when the objects below arrive.
    m->calendarList()->prepareToPushCalendar();
    auto homeProperty = [](const char* calendar) {
        return ZoDictionary::dictionaryWithObjectForKey(ZoStr(calendar), ZoStr("HomeCalendar"));
    };
    // This event brings a calendar the list does not hold. It must keep it all the same, since
    // only events without a calendar are given one.
    auto withCalendar = event("has one");
    tressel::testing::setList(withCalendar, HarloRelationship_Calendars_Event_Calendar.utf8(), {"cal-work"});
    auto task = ZoMutableDictionary::dictionary();
    task->setObject(HarloEntity_Calendars_Task.get(), HarloRecordEntityNameKey.get());
    // The home calendar of the phone's record is used if the list knows it: "cal-home" stays.
    // "cal-gone" is unknown and would leave a relation that leads nowhere, so the dummy calendar
    // takes its place, as it does without a home calendar. A task is given its calendar through
    // the same relation key as an event.
    struct {
        const char* what;
        Ref<GenericDataClass> object;
        Lines calendar;
    } cases[] = {
        {"home calendar known", fromPhone("Calendars:1", event("a"), homeProperty("cal-home")), {"cal-home"}},
        {"home calendar the list lacks", fromPhone("Calendars:2", event("b"), homeProperty("cal-gone")), {QLODummyCalendarIdentifier.utf8()}},
        {"no home calendar", fromPhone("Calendars:3", event("c")), {QLODummyCalendarIdentifier.utf8()}},
        {"a task", fromPhone("Calendars:4", task, homeProperty("cal-home")), {"cal-home"}},
        {"a calendar of its own", fromPhone("Calendars:5", withCalendar, homeProperty("cal-home")), {"cal-work"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->pushed.clear();
        m->deviceAddObject(c.object);
        // Checked before pushed[0] is read. The list is emptied for each case, so index 0 is this
        // case's record.
        ASSERT_EQ(m->pushed.size(), 1u);
        EXPECT_EQ(strings(m->pushed[0]->objectForKey(HarloRelationship_Calendars_Event_Calendar.get())), c.calendar);
    }
}

TEST_F(CalendarManagerTest, ARecordTheSessionKnowsLosesItsSeriesLinks) {
    open();
    parts->conduit->_loadCalendarList();
    start();
    m->calendarList()->prepareToPushCalendar();
    // Client information stored under the identifier is how the session comes to know
    // "Calendars:1". "Calendars:2" gets none and counts as new.
    session->setClientInfo(ZoArray::arrayWithObject(ZoStr("Calendars:1")), ZoStr("Calendars:1"));
    m->pushed.clear();
    m->deviceAddObject(fromPhone("Calendars:1", detachedEvent("known", "series", 5)));
    m->deviceAddObject(fromPhone("Calendars:2", detachedEvent("new", "series", 6)));
    ASSERT_EQ(m->pushed.size(), 2u);
    // For a known record the framework already has the links to the series, so the phone's version
    // is pushed without them. The new record must carry them, or it would arrive as an unrelated
    // event.
    EXPECT_FALSE(m->pushed[0]->objectForKey(HarloRelationship_Calendars_Event_MainEvent.get()));
    EXPECT_FALSE(m->pushed[0]->objectForKey(HarloAttribute_Calendars_Event_OriginalDate.get()));
    EXPECT_FALSE(m->pushed[0]->objectForKey(HarloRelationship_Calendars_Event_Calendar.get()))
        << "a record the framework sent keeps the calendar the framework gave it";
    EXPECT_EQ(strings(m->pushed[1]->objectForKey(HarloRelationship_Calendars_Event_MainEvent.get())), Lines{"series"});
    EXPECT_TRUE(m->pushed[1]->objectForKey(HarloAttribute_Calendars_Event_OriginalDate.get()));
}

// ---- Kept between syncs ----

TEST_F(CalendarManagerTest, TheFourPropertiesGoThroughTheStoreFile) {
    auto settings = ZoMutableDictionary::dictionary();
    settings->setObject(ZoNumber::no(), ZoStr("SyncAlarm"));
    open({}, settings);
    start();
    // This sync's setting is no, yet the answer is still yes: until the device's changes are in,
    // the manager goes by what the last sync stored.
    EXPECT_TRUE(m->shouldSyncAlarm()) << "nothing stored counts as on";
    tracked("series", {"Calendars:1"}, {}, "Calendars:rule");
    // The point at which the manager changes over from the stored values to those of this sync.
    m->endOfChangesFromDevice();
    EXPECT_FALSE(m->shouldSyncAlarm()) << "this sync's setting";
    m->endOfSync();
    // Held by Ref, so the zone and the range outlive the manager, which reopen destroys.
    Ref<ZoTimeZone> zone(m->_nextTimeZone());
    Ref<calcore::CALTimeRange> range = m->defaultRange();
    // Writes the store file. Without it the reopened sync would read an empty one.
    parts->close();

    // The next sync reads them from the file.
    ASSERT_NO_FATAL_FAILURE(reopen({}, settings));
    journal().clear();
    // Called directly instead of through start, which would clear the line expected next.
    m->willStartSync();
    EXPECT_EQ(journal(), Lines{"tracker series: setCalendarManager"});
    auto* tracker = cast<TrackRecurrence>(m->recIdToTracker()->objectForKey(ZoStr("series")));
    ASSERT_TRUE(tracker);
    EXPECT_STREQ(tracker->className().c_str(), "RecordingTracker");
    // The link to the manager belongs to the running sync, so a tracker from the store has to be
    // attached to the new manager before it is used.
    EXPECT_EQ(tracker->exploder(), m);
    EXPECT_EQ(text(tracker->phoneIdentifierForRecurrent()), "Calendars:rule");
    // The map by phone identifier is filled again from the trackers that were read, here from the
    // rule's identifier.
    EXPECT_EQ(m->phonesIdToTracker()->objectForKey(ZoStr("Calendars:rule")), tracker);
    ASSERT_TRUE(m->previousTimeZone());
    EXPECT_TRUE(m->previousTimeZone()->isEqualToTimeZone(zone));
    ASSERT_TRUE(m->previousRange());
    EXPECT_TRUE(m->previousRange()->isEqualTo(range));
    EXPECT_FALSE(m->shouldSyncAlarm());
}

TEST_F(CalendarManagerTest, TheOlderTrackerMapIsReadAndWrittenBackUnderTheNewName) {
    open();
    auto older = make<RecordingTracker>();
    // Made without a manager, like a tracker that has just been read. willStartSync has to provide
    // one.
    older->_initWithIdentifier(ZoStr("old"), nullptr);
    older->hold(fromEngine("old", recurringEvent("series")));
    // Stored under the older key as a plain dictionary of trackers, not as an archive, and before
    // start, because that is when the manager looks for it.
    parts->conduit->deviceManager()->setProperty(ZoDictionary::dictionaryWithObjectForKey(older, ZoStr("old")),
                                                 QLOCalendarTrackerDictKey.get(), ZoStr("Calendars"));
    start();
    ASSERT_TRUE(m->recIdToTracker()->objectForKey(ZoStr("old")));
    m->endOfSync();
    // Written back as a keyed archive of the map, read with only the
    // classes a map may hold.
    Ref<ZoError> error;
    auto stored = TrackRecurrence::trackerMapWithArchive(
        parts->conduit->deviceManager()->propertyForKey(QLOCalendarRecIdToTrackerKey.get(), ZoStr("Calendars")), &error);
    ASSERT_TRUE(stored) << text(error);
    EXPECT_EQ(strings(stored->allKeys()), Lines{"old"});
}

TEST_F(CalendarManagerTest, AnUnreadableTrackerMapForcesAResetOnceAndTheNextSyncIsFastAgain) {
    // Two ways of failing: 14 bytes that are no archive, and a well-formed archive whose value is
    // a time range where a tracker belongs. The second must be refused because of its class,
    // although it could be decoded.
    const Ref<ZoObject> unreadable[] = {
        ZoData::dataWithBytes("not an archive", 14),
        // An archive naming a class a tracker map may not hold.
        ZoKeyedArchiver::archivedDataWithRootObject(ZoDictionary::dictionaryWithObjectForKey(
            calcore::CALTimeRange::timeRangeWithStartDate(calcore::cal::CALDateTime(at(2009, 3, 1, 0, "GMT")).get(),
                                                          calcore::cal::CALDateTime(at(2009, 3, 2, 0, "GMT")).get()),
            ZoStr("series"))),
    };
    auto eventMode = [](engine::QLOSyncNegociator* n) { return n->syncModeForEntity(HarloEntity_Calendars_Event.get()); };
    for (const auto& stored : unreadable) {
        open();
        parts->conduit->deviceManager()->setProperty(stored, QLOCalendarRecIdToTrackerKey.get(), ZoStr("Calendars"));
        base_teste::LogCapture log;
        start();
        EXPECT_TRUE(m->trackerMapUnreadable());
        EXPECT_TRUE(log.contains("the trackers stored for Calendars cannot be read"));
        // The sync goes on with an empty map instead of stopping.
        EXPECT_EQ(m->recIdToTracker()->count(), 0u);
        auto n = engine::QLOSyncNegociator::initWithHarloSession(session);
        n->beginNegociation();
        // Without its trackers the manager cannot tell which phone records belong to a series, so
        // it asks for a reset of its entities. Both flags are false, so the reset comes from the
        // unreadable map alone.
        m->preNegociateSynchronizationModeWithNegociator(n, false, false);
        EXPECT_EQ(eventMode(n), engine::SyncModeReset);
        // Gives the map something to store, so that the next sync can show it was read and not
        // merely found empty.
        tracked("series", {"Calendars:1"});
        m->endOfSync();
        parts->close();

        // The next sync reads what this one stored and is not reset.
        ASSERT_NO_FATAL_FAILURE(reopen());
        m->willStartSync();
        EXPECT_FALSE(m->trackerMapUnreadable());
        EXPECT_TRUE(m->recIdToTracker()->objectForKey(ZoStr("series")));
        auto next = engine::QLOSyncNegociator::initWithHarloSession(session);
        next->beginNegociation();
        m->preNegociateSynchronizationModeWithNegociator(next, false, false);
        // The new map replaced the unreadable one. Had the old data stayed in the store, each
        // later sync would be reset again.
        EXPECT_NE(eventMode(next), engine::SyncModeReset);
        // Leaves nothing open for the next round, whose open uses a new folder.
        parts->close();
        parts.reset();
        session->cancelSyncing();
        session = nullptr;
    }
}

TEST_F(CalendarManagerTest, ARealTrackerExpandsItsSeriesThroughTheManagerAndComesBackFromTheStore) {
    // All-day series are expanded on this phone.
    open({{"handleAllDayRecurrent", no()}});
    // Set before the series is added, as the tracker is made at that moment. The manager is new
    // after reopen, so the flag has to be set there again.
    m->realTrackers = true;
    start();
    // A daily all-day series from the first day of the window.
    auto* start = m->defaultRange()->startDate();
    // The series begins on the first day of the window, so its five days are not cut off by the
    // left edge.
    const int year = start->yearOfCommonEra(), month = start->monthOfYear(), firstDay = start->dayOfMonth();
    auto record = ZoMutableDictionary::dictionary();
    record->setObject(HarloEntity_Calendars_Event.get(), HarloRecordEntityNameKey.get());
    record->setObject(ZoStr("Holiday"), HarloAttribute_Calendars_Event_Summary.get());
    auto day = [&](int n) {
        // Noon in GMT on the nth day after the first. firstDay + n can exceed the length of the
        // month, and the test counts on dateWithYear to carry it into the next one.
        return ZoCalendarDate::dateWithYear(year, month, firstDay + n, 12, 0, 0, ZoTimeZone::timeZoneWithName(std::string_view("GMT")));
    };
    record->setObject(day(0), HarloAttribute_Calendars_Event_StartDate.get());
    record->setObject(day(1), HarloAttribute_Calendars_Event_EndDate.get());
    record->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    auto rule = ZoMutableDictionary::dictionary();
    rule->setObject(HarloEntity_Calendars_Recurrence.get(), HarloRecordEntityNameKey.get());
    rule->setObject(ZoStr("daily"), HarloAttribute_Calendars_Recurrence_Frequency.get());
    rule->setObject(ZoNumber::numberWithInt(5), HarloAttribute_Calendars_Recurrence_Count.get());
    // The rule is embedded as a record, not as an identifier, since a real tracker has to read its
    // frequency and count to expand the series.
    record->setObject(ZoArray::arrayWithObject(rule), HarloRelationship_Calendars_Event_Recurrences.get());
    m->engineAddObject(fromEngine("series", record), ZoStr("series"));
    Lines sent;
    // Collects the keys under which the occurrences were sent. The prefix "base add on phone " has
    // 18 characters, so substr(18) leaves just the key.
    for (auto& line : journal())
        if (line.rfind("base add on phone ", 0) == 0) sent.push_back(line.substr(18));
    // Daily with a count of 5 gives five separate additions, which shows that the phone received
    // occurrences and not a rule.
    ASSERT_EQ(sent.size(), 5u);
    auto* tracker = cast<TrackRecurrence>(m->recIdToTracker()->objectForKey(ZoStr("series")));
    ASSERT_TRUE(tracker);
    EXPECT_STREQ(tracker->className().c_str(), "TrackRecurrence");
    // The store answers each occurrence to the tracker.
    for (std::size_t i = 0; i < sent.size(); ++i)
        tracker->phoneAcceptedAdditionForIdentifier(ZoStr(sent[i]), ZoStr("Calendars:" + std::to_string(i + 1)));
    // Puts the tracker with its five accepted phone identifiers into the store, and close then
    // writes the file.
    m->endOfSync();
    parts->close();

    // The next sync reads it back from the store file and routes the
    // phone's deletion of an occurrence to it.
    ASSERT_NO_FATAL_FAILURE(reopen({{"handleAllDayRecurrent", no()}}));
    m->realTrackers = true;
    m->willStartSync();
    tracker = cast<TrackRecurrence>(m->recIdToTracker()->objectForKey(ZoStr("series")));
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->exploder(), m);
    // The five occurrences are back with the identifiers the phone gave them, "Calendars:1" to
    // "Calendars:5", and each one leads to this tracker.
    EXPECT_EQ(tracker->onPhone()->count(), 5u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(m->phonesIdToTracker()->objectForKey(ZoStr("Calendars:" + std::to_string(i))), tracker) << i;
    journal().clear();
    // The third occurrence, two days after the first. The tracker only notes the deletion here;
    // the series is pushed when the device's changes end.
    m->deviceDeleteForKey(ZoStr("Calendars:3"));
    m->endOfChangesFromDevice();
    EXPECT_NE(std::find(journal().begin(), journal().end(), "base push series"), journal().end());
    ASSERT_FALSE(m->pushed.empty());
    // The framework has no record for a single occurrence, so the deletion arrives as an exception
    // date on the series. The last pushed record is the one that carries it.
    auto* exDates = cast<ZoArray>(m->pushed.back()->objectForKey(HarloAttribute_Calendars_Event_ExceptionDates.get()));
    ASSERT_TRUE(exDates);
    ASSERT_EQ(exDates->count(), 1u);
    auto* gone = cast<ZoCalendarDate>(exDates->objectAtIndex(0));
    ASSERT_TRUE(gone);
    // The exception date is midnight GMT of firstDay + 2, although the occurrences start from a
    // date at noon: for an all-day event only the day counts.
    EXPECT_EQ(gone->timeIntervalSinceDate(
                  ZoCalendarDate::dateWithYear(year, month, firstDay + 2, 0, 0, 0, ZoTimeZone::timeZoneWithName(std::string_view("GMT")))),
              0.0);
    // The deleted occurrence is no longer listed as being on the phone, so four of the five
    // remain.
    EXPECT_EQ(tracker->onPhone()->count(), 4u);
}

TEST_F(CalendarManagerTest, AResetForgetsTrackersAndZoneAndRefreshesTheCalendarList) {
    open();
    parts->conduit->_loadCalendarList();
    start();
    // The list has to be loaded and prepared, since reset passes the request on to it and the log
    // line at the end comes from the list.
    m->calendarList()->prepareToPushCalendar();
    tracked("series", {"Calendars:1"});
    m->endOfSync();  // the zone of this sync becomes the previous one
    ASSERT_TRUE(m->previousTimeZone());
    base_teste::LogCapture log;
    // The zone and the trackers describe what the phone held. After a reset neither may be used to
    // read its records.
    m->reset();
    EXPECT_EQ(m->recIdToTracker()->count(), 0u);
    EXPECT_EQ(m->phonesIdToTracker()->count(), 0u);
    EXPECT_FALSE(m->previousTimeZone());
    EXPECT_TRUE(log.contains("setting the refresh"));
}

TEST_F(CalendarManagerTest, TheEndOfTheSyncKeepsOnlyLiveTrackersUnderTheirOwnKeys) {
    open();
    start();
    auto* live = tracked("live", {"Calendars:1"});
    auto* gone = tracked("gone", {"Calendars:2"});
    // Marked as deleted, as makeNonRecurrent and deleteAndAccept do, while its identifier
    // "Calendars:2" is still in the phone map.
    gone->markDeleted();
    m->trackerForIdentifier(ZoStr("empty"));  // never got its record
    // A second key for the live tracker, as it exists for a while after the phone has accepted a
    // rule. Only the key equal to the tracker's identifier may remain.
    m->_setTracker(live, ZoStr("old key"));
    journal().clear();
    m->endOfSync();
    EXPECT_EQ(strings(m->recIdToTracker()->allKeys()), Lines{"live"});
    // The dropped trackers get no endOfSync call, and the live one gets a single call although it
    // stood under two keys.
    EXPECT_EQ(journal(), Lines{"tracker live: endOfSync"});
    EXPECT_EQ(strings(m->phonesIdToTracker()->allKeys()), Lines{"Calendars:1"});
    ASSERT_TRUE(m->previousTimeZone());
    // This sync's zone becomes the previous one, in which the next sync will first read the phone.
    EXPECT_TRUE(m->previousTimeZone()->isEqualToTimeZone(m->_nextTimeZone()));
}

TEST_F(CalendarManagerTest, TheEndOfTheDevicesChangesCommitsTrackersAndSwitchesTheZone) {
    open();
    start();
    tracked("series", {"Calendars:1"});
    // Stands for the zone in which the phone's records have been read up to now.
    parts->phone->setTimeZone(ZoTimeZone::timeZoneWithName(std::string_view("Asia/Tokyo")));
    m->endOfChangesFromDevice();
    EXPECT_EQ(journal(), Lines{"tracker series: commit"});
    // From here on records are written to the phone, and they have to use the zone of this sync.
    // The trackers are committed at the same point, while the device's changes are complete.
    EXPECT_TRUE(parts->phone->timeZone()->isEqualToTimeZone(m->_nextTimeZone()));
    // The range is recorded already here and not only at the end of the sync.
    ASSERT_TRUE(m->previousRange());
}
