// The calendar manager's wording in the end-of-sync report (record titles,
// reasons of forbidden changes, refusals, the full phone, display names)
// and its check once the phone's changes are in (zone, alarm setting and
// window changed since the previous sync), over the real phone
// description, store file, conduit manager and the framework stand-in's
// session. Trackers are stand-ins that write down what they are asked.

#include <gtest/gtest.h>

#include <set>

#include "CALCore/CALDateKinds.hpp"
#include "base/ZoError_QLO.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/ZoMutableDictionary+QLOSettings.hpp"
#include "pasta_temp.hpp"
#include "shaping/CalendarManager.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;
using engine::DataClassManager;

namespace calendar_reports_teste {

// Drives a real calendar manager through one sync at a time and checks what it reports and what it
// sends again. A test calls the fixture's open(), which begins a session and builds a Parts; Parts
// describes the data class so that the conduit makes a ReportingCalendarManager, whose trackers
// are MarkingTrackers. The tests then call the manager directly and read the outcome from the
// conduit's refusal and violation lists, its warning text, the log, or the list returned here.
// That list is shared by all trackers of the process, so it is cleared at the end of open() and
// again just before a measured call. State of a previous sync has to be stored through open()'s
// `before` argument, while trackers and phone records are added after open() returns.
std::vector<std::string>& asked() {
    static std::vector<std::string> lines;
    return lines;
}

// Answers for the phone identifiers a test gives it; the phone holds its
// rule when it has a rule identifier. Writes down the calls of the end of
// the phone's changes; the marking for a new window is the tracker's own.
class MarkingTracker : public TrackRecurrence {
    ZO_DECLARE_CLASS(MarkingTracker)
public:
    MarkingTracker() = default;
    // Set by tracked(). The rule's own identifier does not belong here, as allPhonesId() adds it
    // from the tracker's field.
    std::vector<std::string> phoneIds;
    bool dirty() const { return _dirty; }
    // Builds a fresh array on each call: the identifiers given, then the rule identifier if there
    // is one. The "series" tracker of the last test answers Calendars:2 and Calendars:3, while the
    // rule tracker has an empty list and still answers Calendars:r.
    Ref<ZoArray> allPhonesId() const override {
        auto out = ZoMutableArray::array();
        for (auto& id : phoneIds) out->addObject(ZoStr(id));
        if (phoneIdentifierForRecurrent()) out->addObject(const_cast<ZoString*>(phoneIdentifierForRecurrent()));
        return out;
    }
    // Answers no whatever the identifier, so no occurrence here counts as taken out of its series.
    bool isPhoneIDDetached(const ZoString*) override { return false; }
    // Only kept: the series is not expanded here.
    void addOriginalObject(GenericDataClass* object) override { _originalObject = object; }
    // Does not call the base class, unlike the marking below: the tests need just the moment of
    // the call, to show that commits come before markings.
    void commit() override { asked().push_back(text(identifier()) + ": commit"); }
    // Writes the line before handing over to the real method, so a call is recorded even when the
    // base class decides there is nothing to mark. That is how the last test can see the rule
    // tracker being asked and still find dirty() false.
    void markAsDirtyIfExpanded() override {
        asked().push_back(text(identifier()) + ": markAsDirtyIfExpanded");
        TrackRecurrence::markAsDirtyIfExpanded();
    }
};
ZO_DEFINE_CLASS(MarkingTracker, TrackRecurrence)

// Makes marking trackers; what goes to the phone only waits for its
// answer (the phone's answers are given by the tests).
class ReportingCalendarManager : public CalendarManager {
    ZO_DECLARE_CLASS(ReportingCalendarManager)
public:
    ReportingCalendarManager() = default;
    // The fixture casts what trackerForIdentifier() returns to MarkingTracker, so the manager's
    // trackers have to be made here and not by the base class.
    Ref<TrackRecurrence> newTrackerWithIdentifier(const ZoString* identifier) override {
        auto t = make<MarkingTracker>();
        t->_initWithIdentifier(identifier, this);
        return t;
    }
    // Keeps the object in _tempStorage under its key and sends nothing, so that a test can give
    // the phone's answer for the same key afterwards. The delegate is not used and hears nothing
    // back.
    void addObjectOnPhoneForKeyDelegate(GenericDataClass* object, const ZoString* key, ZoObject*) override {
        _tempStorage->setObject(object, const_cast<ZoString*>(key));
    }
    // Copies the identifiers into a sorted set, so a test can compare them whatever their order. A
    // set the manager has not created yet reads as empty, which lets the "nothing resent" cases
    // expect {} either way.
    std::set<std::string> invalidated() const {
        std::set<std::string> out;
        if (!_invalidatedIDs) return out;
        Ref<ZoArray> ids = _invalidatedIDs->allObjects();
        for (const auto& id : *ids) out.insert(text(id.get()));
        return out;
    }
};
ZO_DEFINE_CLASS(ReportingCalendarManager, CalendarManager)

}  // namespace calendar_reports_teste

using namespace calendar_reports_teste;

namespace {

// The schema names as std::string, the form the registration and description helpers take;
// record() turns them back into framework strings.
const std::string kEvent = HarloEntity_Calendars_Event.utf8();
const std::string kTask = HarloEntity_Calendars_Task.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();
const std::string kRecurrence = HarloEntity_Calendars_Recurrence.utf8();
using Lines = std::vector<std::string>;
using Ids = std::set<std::string>;

class VersionedService : public TestService {
public:
    // The caller may pass no place for the version. The 2 given here is the same number Parts sets
    // on the phone with _setVersion; change both together.
    Ref<ZoDictionary> phoneConduitDescriptionWithVersion(ZoInteger* v) override {
        if (v) *v = 2;
        return description;
    }
};

// One sync's objects over a store file of its own; the data class entry
// holds the given keys.
struct Parts {
    // Declared first and so destroyed last, since the phone and the conduit are both handed its
    // address.
    VersionedService service;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> conduit;
    Ref<simphone::SimTransport> transport;
    // This pointer and the store's are borrowed from the conduit, not owned. Both stay null when
    // the set-up fails, because the constructor returns before fetching them.
    ReportingCalendarManager* manager = nullptr;
    engine::QLOSyncDataClassStore* store = nullptr;

    // Builds the objects in the order they need one another: description and entities, then the
    // phone, then the conduit with its settings and transport, then the session, and last the
    // manager and its store. A set-up error stops this halfway, so a caller has to look at
    // setupError() before using the manager.
    Parts(HarloClient* client, HarloSession* session, const std::string& folder, ZoDictionary* entry,
          ZoMutableDictionary* settings) {
        // The description names the manager class as text, so the name has to be known to the
        // registry before a conduit is built from that description.
        DataClassManager::registerManagerClass("ReportingCalendarManager", [](ZoDictionary* p, const ZoString* dc,
                                                                              engine::SyncConduitManager* m) {
            return Ref<DataClassManager>(CalendarManager::initWithPropertyOfClass<ReportingCalendarManager>(p, dc, m));
        });
        auto info = ZoMutableDictionary::dictionary();
        info->setObject(ZoStr("ReportingCalendarManager"), ZoStr("DataClassManagerClassName"));
        info->setObject(ZoStr("text/x-vcalendar"), ZoStr("MimeType"));
        info->setObject(ZoStr("VCalParser"), ZoStr("Parser"));
        // Events and tasks unless the entry says otherwise.
        info->setObject(ZoNumber::no(), ZoStr("onlyEvents"));
        // Added after the defaults so that the test's keys win: an entry with onlyEvents set to
        // yes replaces the no written just above. Without an entry the defaults stand.
        if (entry) info->addEntriesFromDictionary(entry);
        const std::string name = HarloRecordEntityNameKey.utf8();
        // Two wrappings give the nesting SyncDataClasses > Calendars > info. The inner key has to
        // match the "Calendars" used below to fetch the manager and the store.
        service.description = ZoDictionary::dictionaryWithObjectForKey(ZoDictionary::dictionaryWithObjectForKey(info, ZoStr("Calendars")),
                                                                       ZoStr("SyncDataClasses"));
        service.entities = entitiesDescription({{kEvent,
                                                 {name, HarloAttribute_Calendars_Event_Summary.utf8(),
                                                  HarloAttribute_Calendars_Event_StartDate.utf8(),
                                                  HarloAttribute_Calendars_Event_AllDay.utf8()}},
                                                {kTask, {name, HarloAttribute_Calendars_Task_Summary.utf8()}}});
        service.client = client;
        service.folder = folder + "/device";
        // Creates the run's folder as well as the device folder inside it, and does not fail if
        // they are already there.
        std::filesystem::create_directories(service.folder);
        phone = TestPhone::phoneWithService(&service);
        phone->_setVersion(2);
        conduit = engine::SyncConduitManager::initWithServicePhone<TestConduitManager>(&service, phone, client, nullptr, nullptr);
        conduit->setSyncSettings(settings);
        transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, folder + "/sim");
        conduit->setTransport(transport);
        // Leaves the manager and the store null. The destructor tests for both situations, so a
        // half-built Parts can still be destroyed.
        if (conduit->setupError()) return;
        conduit->setCurrentSession(session);
        manager = cast<ReportingCalendarManager>(conduit->managerForDeviceDataClass(ZoStr("Calendars")));
        store = conduit->deviceManager()->storeForDeviceDataClass(ZoStr("Calendars"));
        Ref<ZoError> error;
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
        // Testing the store first turns a missing one into a failed expectation instead of a call
        // through null.
        EXPECT_TRUE(store && store->loadFromClient(client, &error)) << text(error);
    }
    // Tears down from the inside out: the store is saved and closed while its device manager is
    // still valid, then the device manager, then the phone. Each step has its own guard, as the
    // constructor may have stopped early. A failed save is not reported here.
    ~Parts() {
        if (store && store->isOpen()) {
            Ref<ZoError> error;
            store->saveInClient(service.client, &error);
            store->invalidate();
        }
        if (conduit && !conduit->setupError()) conduit->deviceManager()->invalidate();
        if (phone) phone->invalidate();
    }
    // Writes into the properties of the Calendars data class. The key is either the name of a
    // stored value such as previousTimeZone, or a phone identifier when onPhone() gives a record
    // its properties.
    void setProperty(ZoObject* value, const char* key) {
        conduit->deviceManager()->setProperty(value, ZoStr(key), ZoStr("Calendars"));
    }
};

Ref<ZoTimeZone> zone(const char* name) { return ZoTimeZone::timeZoneWithName(std::string_view(name)); }

// Seconds are fixed at zero. The date keeps the zone it was made with, and the titles rely on
// that: 23:30 in New York is expected back as 23:30.
Ref<ZoCalendarDate> at(int y, int mo, int d, int h, int mi, const char* zoneName) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, 0, zone(zoneName));
}

Ref<ZoMutableDictionary> record(const std::string& entity) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(ZoStr(entity), HarloRecordEntityNameKey.get());
    return r;
}

// An event; no summary when summary is null.
Ref<ZoMutableDictionary> event(const char* summary, Ref<ZoCalendarDate> start, bool allDay = false, bool recurring = false) {
    auto r = record(kEvent);
    // Tests null and not emptiness, so event("") stores an empty summary. The title cases need
    // both forms.
    if (summary) r->setObject(ZoStr(summary), HarloAttribute_Calendars_Event_Summary.get());
    if (start) r->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
    if (allDay) r->setObject(ZoNumber::yes(), HarloAttribute_Calendars_Event_AllDay.get());
    // One identifier in the relation is enough to make the event recurring; no recurrence record
    // called "rule" is created.
    if (recurring) tressel::testing::setList(r, HarloRelationship_Calendars_Event_Recurrences.utf8(), {"rule"});
    return r;
}

Ref<ZoMutableDictionary> task(const char* summary) {
    auto r = record(kTask);
    if (summary) r->setObject(ZoStr(summary), HarloAttribute_Calendars_Task_Summary.get());
    // A due date is set on each task on purpose: the title cases expect no date for tasks, which
    // would prove nothing if the record had none.
    r->setObject(at(2009, 3, 3, 9, 30, "Europe/Paris"), HarloAttribute_Calendars_Task_DueDate.get());
    return r;
}

// A false value is stored as an explicit no and not left out, so the tests can tell "said no" from
// "not mentioned".
Ref<ZoDictionary> flags(std::initializer_list<std::pair<const char*, bool>> values) {
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : values) d->setObject(v ? ZoNumber::yes() : ZoNumber::no(), ZoStr(k));
    return d;
}

// The day in March 2009 is what sets one sync apart from another: the expansion window is computed
// from these settings, so an anchor on the 8th gives a different window from one on the 15th.
Ref<ZoMutableDictionary> anchoredSettings(int day) {
    auto settings = ZoMutableDictionary::dictionary();
    settings->setObject(at(2009, 3, day, 12, 0, "GMT"), engine::QLOSyncAnchorDateKey.get());
    return settings;
}

// Computes a window from settings with the engine's own two functions, so that a test can store as
// "previous" the range that a sync anchored on another day would have had.
Ref<calcore::CALTimeRange> windowOf(ZoMutableDictionary* settings) {
    Ref<ZoCalendarDate> left = engine::qlo_leftExpansionWindow(settings);
    Ref<ZoCalendarDate> right = engine::qlo_rightExpansionWindow(settings);
    return calcore::CALTimeRange::initWithStartDate(calcore::cal::CALDateTime(left.get()).get(),
                                                    calcore::cal::CALDateTime(right.get()).get());
}

class CalendarReports : public ::testing::Test {
protected:
    // A manager of a new sync; what the previous sync stored is set by
    // `before` ahead of the restore.
    void open(ZoDictionary* entry = nullptr, ZoMutableDictionary* settings = nullptr,
              const std::function<void(Parts&)>& before = {}) {
        HarloSession::setCallsBackFromFrameworkThread(false);
        // Several tests call open() once per case, so the previous sync is saved, torn down and
        // its session cancelled before a new client and session are made.
        close();
        client = registerClient("client.phone", {{kEvent, {}}, {kTask, {}}, {kCalendar, {}}, {kRecurrence, {}}});
        // The phone's zone, whatever the machine's.
        engine::setCurrentTimeZoneName(client, ZoStr("America/New_York"));
        // The session covers the same four entities the client was registered with just above; an
        // entity added to one list belongs in the other too.
        session = beginSession(client, names({kEvent, kTask, kCalendar, kRecurrence}));
        ASSERT_TRUE(session);
        // Gives each open() a folder of its own, run1, run2 and so on. No case can read the store
        // file of the one before, and `before` is left as the way to set up a previous sync.
        std::string folder = (tmp.caminho() / ("run" + std::to_string(++runs))).string();
        parts = std::make_unique<Parts>(client, session, folder, entry, settings ? settings : anchoredSettings(15).get());
        ASSERT_FALSE(parts->conduit->setupError()) << text(parts->conduit->setupError());
        ASSERT_TRUE(parts->manager);
        m = parts->manager;
        if (before) before(*parts);
        m->willStartSync();
        // Drops what trackers may have written while the sync was starting, so a test begins with
        // an empty list.
        asked().clear();
    }
    // Parts goes first, because its destructor saves the store and that should happen while the
    // session still exists. The manager pointer is cleared as well, since the manager went away
    // with the conduit. Calling this with nothing open does no harm to the state: each step copes
    // with null.
    void close() {
        parts.reset();
        if (session) session->cancelSyncing();
        session = nullptr;
        m = nullptr;
    }
    void TearDown() override { close(); }
    // A tracker under the record identifier answering for the phone
    // identifiers; the phone holds its rule under ruleId when given.
    MarkingTracker* tracked(const char* recordId, std::vector<std::string> phoneIds, const char* ruleId = nullptr) {
        // The cast gives null if the manager made some other kind of tracker. The pointer returned
        // to the test is borrowed from the manager and must not be used after close().
        auto* t = cast<MarkingTracker>(m->trackerForIdentifier(ZoStr(recordId)));
        t->phoneIds = std::move(phoneIds);
        if (ruleId) t->setPhoneIdentifierForRecurrent(ZoStr(ruleId));
        // The tracker gets a recurring event as its original, used both as the object's dictionary
        // and as its original record.
        auto series = event("series", at(2009, 3, 2, 9, 0, "Europe/Paris"), false, true);
        auto object = GenericDataClass::initWithDictionary(series, ZoStr(recordId), nullptr);
        object->setOriginalRecord(series);
        t->addOriginalObject(object);
        // Comes last because the tracker's phone identifiers are complete only now. The manager
        // needs this mapping to get from an occurrence such as Calendars:2 back to the tracker
        // "series".
        m->_restorePhoneIDToTracker();
        return t;
    }
    // A record the store knows on the phone, with its properties.
    void onPhone(const char* phoneId, ZoDictionary* common, ZoDictionary* properties = nullptr) {
        // The record and its properties go to two places under the same phone identifier: the
        // store's common part and the data class properties. Without properties, nothing is
        // written to the second.
        parts->store->privateStorageCommonAddOrModify(common, ZoStr(phoneId));
        if (properties) parts->setProperty(properties, phoneId);
    }
    std::string warnings() const {
        Ref<ZoString> t = parts->conduit->localizedWarnings();
        return t ? t->utf8() : "<none>";
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // temporary folder outlives the parts whose files lie in it, and the client and session
    // outlive the parts that use them.
    teste::PastaTemp tmp;
    int runs = 0;
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    std::unique_ptr<Parts> parts;
    ReportingCalendarManager* m = nullptr;
};

}  // namespace

// ---- Titles ----

TEST_F(CalendarReports, TitlesOfEventsAndTasks) {
    open();
    // An event's title is its summary, then a comma and the start date, with the time unless the
    // record or the flag says all-day. Recurring events and tasks show no date. Most rows use 3
    // March, which reads the same either way round; the 12/31/2009 row is the one that fixes the
    // order as month, then day.
    struct {
        const char* what;
        Ref<ZoDictionary> record;
        bool allDay;  // the flag given
        const char* title;
        const char* type;
    } cases[] = {
        {"an event", event("Dentist", at(2009, 3, 3, 9, 30, "Europe/Paris")), false, "Dentist, 03/03/2009 09:30", "Event(s)"},
        {"an all-day event", event("Dentist", at(2009, 3, 3, 0, 0, "Europe/Paris"), true), false, "Dentist, 03/03/2009", "Event(s)"},
        {"all-day by the flag given", event("Dentist", at(2009, 3, 3, 9, 30, "Europe/Paris")), true, "Dentist, 03/03/2009", "Event(s)"},
        {"the date in its own zone, whatever the clock of the machine",
         event("Late call", at(2009, 3, 3, 23, 30, "America/New_York")), false, "Late call, 03/03/2009 23:30", "Event(s)"},
        {"a date in December, month first", event("Party", at(2009, 12, 31, 21, 5, "Asia/Tokyo")), false, "Party, 12/31/2009 21:05",
         "Event(s)"},
        {"a recurring event has no date", event("Weekly", at(2009, 3, 3, 9, 30, "Europe/Paris"), false, true), false, "Weekly", "Event(s)"},
        {"a recurring event without summary", event(nullptr, at(2009, 3, 3, 9, 30, "Europe/Paris"), false, true), false,
         "<event with no summary>", "Event(s)"},
        {"no summary, with its date", event(nullptr, at(2009, 3, 3, 9, 30, "Europe/Paris")), false,
         "<event with no summary>, 03/03/2009 09:30", "Event(s)"},
        {"an empty summary", event("", at(2009, 3, 3, 9, 30, "Europe/Paris")), false, "<event with no summary>, 03/03/2009 09:30",
         "Event(s)"},
        {"no start date", event("Someday", nullptr), false, "Someday", "Event(s)"},
        {"a task has no date", task("Pay rent"), false, "Pay rent", "Task(s)"},
        {"a task without summary", task(nullptr), false, "<task with no summary>", "Task(s)"},
        {"a task with an empty summary", task(""), false, "<task with no summary>", "Task(s)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<ZoString> type;
        EXPECT_EQ(text(m->stringOfRecord(c.record, &type, c.allDay)), c.title);
        EXPECT_EQ(text(type), c.type);
        // The short call has no all-day flag to pass, so it can be compared with the expected
        // title only in rows where the flag is false.
        if (!c.allDay) {
            Ref<ZoString> shortType;
            EXPECT_EQ(text(m->stringOfRecord(c.record, &shortType)), c.title);
            EXPECT_EQ(text(shortType), c.type);
        }
        EXPECT_EQ(text(m->stringOfRecord(c.record, nullptr, c.allDay)), c.title) << "no place for the type";
    }
    // A recurrence relation that is empty is no recurrence.
    auto once = event("Dentist", at(2009, 3, 3, 9, 30, "Europe/Paris"));
    // The key is present but its list is empty. The date has to stay in the title, whereas a list
    // with one entry would have removed it.
    once->setObject(ZoArray::array(), HarloRelationship_Calendars_Event_Recurrences.get());
    EXPECT_EQ(text(m->stringOfRecord(once, nullptr)), "Dentist, 03/03/2009 09:30");
}

TEST_F(CalendarReports, RecordsOfOtherEntitiesHaveNoTitle) {
    open();
    // Three ways of having no usable entity: a name from another data class, a record with an
    // event summary but no entity name, and no record at all. The second shows that the entity
    // name decides, not the attributes present.
    auto contact = record(HarloEntity_Contacts_Contact.utf8());
    auto nameless = ZoMutableDictionary::dictionary();
    nameless->setObject(ZoStr("Dentist"), HarloAttribute_Calendars_Event_Summary.get());
    for (ZoDictionary* r : {static_cast<ZoDictionary*>(contact.get()), static_cast<ZoDictionary*>(nameless.get()),
                            static_cast<ZoDictionary*>(nullptr)}) {
        // A new capture for each record, so that a message logged for one cannot satisfy the check
        // for the next.
        base_teste::LogCapture log;
        // Filled beforehand to show that the place for the type is left alone when there is no
        // title.
        Ref<ZoString> type = ZoStr("untouched");
        EXPECT_FALSE(m->stringOfRecord(r, &type, false));
        EXPECT_EQ(text(type), "untouched");
        EXPECT_TRUE(log.contains("unknown record type"));
    }
    // Nor do they reach the report lists.
    m->reportRefusalOnRecord(contact, ZoStr("k"));
    m->aclViolationOnRecord(contact, flags({{"ReadOnly", true}}));
    // The lists must still be null, not merely empty: they were not created for a record without a
    // title.
    EXPECT_FALSE(parts->conduit->refusals());
    EXPECT_FALSE(parts->conduit->ACLViolations());
    EXPECT_EQ(warnings(), "<none>");
}

// ---- Reasons, errors and names ----

TEST_F(CalendarReports, TheReasonOfAForbiddenChangeComesFromTheRecordsProperties) {
    open();
    // NoModify is looked at before ReadOnly, and a flag counts only when it is yes. With NoModify
    // no and ReadOnly yes the reason is the read-only calendar; with both no, or no properties at
    // all, it falls back to "read-only events".
    struct {
        const char* what;
        Ref<ZoDictionary> properties;
        const char* reason;
    } cases[] = {
        {"the phone cannot keep it all-day", flags({{"NoModify", true}}), "all-day events"},
        {"all-day first", flags({{"NoModify", true}, {"ReadOnly", true}}), "all-day events"},
        {"a read-only calendar", flags({{"ReadOnly", true}}), "events in a read only calendar"},
        {"a read-only calendar, all-day said no", flags({{"NoModify", false}, {"ReadOnly", true}}), "events in a read only calendar"},
        {"both said no", flags({{"NoModify", false}, {"ReadOnly", false}}), "read-only events"},
        {"no properties", nullptr, "read-only events"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text(m->localizedReasonFromProperties(const_cast<ZoDictionary*>(c.properties.get()))), c.reason);
    }
}

TEST_F(CalendarReports, AFullPhoneIsTheCalendarOrTheTasksBeingFull) {
    // The general code 9000 is refined by what the manager synchronizes: 9004 for events and
    // tasks, 9002 for events, 9003 for tasks. When neither is on there is nothing to refine and
    // 9000 stays.
    struct {
        const char* what;
        Ref<ZoDictionary> entry;
        bool neither;  // both turned off after creation
        ZoInteger code;
        const char* name;
    } cases[] = {
        {"events and tasks", nullptr, false, 9004, "Calendars"},
        {"events only", flags({{"onlyEvents", true}}), false, 9002, "Calendars"},
        {"tasks only", flags({{"onlyEvents", false}, {"onlyTasks", true}}), false, 9003, "Tasks"},
        {"neither", nullptr, true, 9000, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sync for each case, because the entry is read when the manager is made.
        open(c.entry);
        // Both switches are turned off on the finished manager, by key. The display name is not
        // checked for this row, which is why its expected name is null.
        if (c.neither) {
            m->setValueForKey(ZoNumber::no(), "hasEvent");
            m->setValueForKey(ZoNumber::no(), "hasTask");
        } else {
            EXPECT_EQ(text(m->localizedDataClassName()), c.name);
        }
        Ref<ZoError> full = base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 9000, nullptr);
        Ref<ZoError> special = m->specializeErrorIfPossible(full);
        EXPECT_TRUE(engine::isSyncErrorMatchingCode(special, c.code)) << text(special);
        if (c.code == 9000) {
            // Compares addresses: an error that cannot be refined has to come back as the same
            // object, not as an equal copy.
            EXPECT_EQ(special.get(), full.get());
        }
        EXPECT_TRUE(special->domain()->isEqualToString(engine::QLOSyncErrorDomain.get()));
        // Other errors are left as they are: another code, another domain.
        Ref<ZoError> refused = base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 5000, nullptr);
        EXPECT_EQ(m->specializeErrorIfPossible(refused).get(), refused.get());
        // Has the code of a full phone but a foreign domain, so it shows that the code alone is
        // not enough for an error to be refined.
        Ref<ZoError> foreign = ZoError::errorWithDomain(ZoStr("SomeOtherDomain"), 9000, nullptr);
        EXPECT_EQ(m->specializeErrorIfPossible(foreign).get(), foreign.get());
    }
}

TEST_F(CalendarReports, AFullPhoneSyncingTasksOnlyTellsTheTasksAreFull) {
    open(flags({{"onlyEvents", false}, {"onlyTasks", true}}));
    // The phone's answer to a change it could not store.
    m->addObjectOnPhone(GenericDataClass::initWithDictionary(task("Pay rent"), ZoStr("t"), nullptr), ZoStr("t"));
    // The key is the one the task was just added under. The 9000 given here should be refined to
    // the tasks-only error before it reaches the text, which the two searches below check from
    // both sides: the task wording present, the word "memory" absent.
    m->phoneRefusedChangeForIdentifier(ZoStr("t"), base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 9000, nullptr));
    std::string shown = warnings();
    EXPECT_NE(shown.find("Your phone's task is full."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("memory"), std::string::npos) << shown;
}

// ---- Refusals and forbidden changes in the end-of-sync text ----

TEST_F(CalendarReports, ARefusalAndAForbiddenChangeReachTheEndOfSyncText) {
    open();
    // Two records the phone refuses (sync error 5000).
    auto refuse = [&](const char* key, Ref<ZoMutableDictionary> r) {
        auto object = GenericDataClass::initWithDictionary(r, ZoStr(key), nullptr);
        object->setOriginalRecord(r);
        m->addObjectOnPhone(object, ZoStr(key));
        // With 5000 there is nothing to refine, so the record itself ends up in the list of
        // refusals and not in a message about a full phone.
        m->phoneRefusedChangeForIdentifier(ZoStr(key), engine::reinterpretOnSyncDomainWithCode(nullptr, 5000, nullptr));
    };
    refuse("a", event("Dentist", at(2009, 3, 3, 9, 30, "Europe/Paris")));
    refuse("b", event("Weekly", at(2009, 3, 2, 9, 0, "Europe/Paris"), false, true));
    refuse("c", task(nullptr));
    ASSERT_TRUE(parts->conduit->refusals());
    EXPECT_EQ(strings(parts->conduit->refusals()->allKeys()), Lines{"Calendars"});
    // Titles keep the order in which the phone refused them, and the task is listed with the
    // events because the list is kept per data class.
    EXPECT_EQ(strings(parts->conduit->refusals()->objectForKey(ZoStr("Calendars"))),
              (Lines{"Dentist, 03/03/2009 09:30", "Weekly", "<task with no summary>"}));

    // The phone deletes a record of a read-only calendar: the store undoes
    // it and the manager reports it.
    onPhone("Calendars:5", event("Lunch", at(2009, 3, 4, 12, 0, "Europe/Paris")), flags({{"ReadOnly", true}}));
    // The phone names the record "5", while the store holds it as "Calendars:5"; the store puts
    // the data class in front. The ReadOnly flag stored by onPhone() is what makes this deletion a
    // forbidden change.
    parts->store->deviceDeletesRecordWithIdentifier(ZoStr("5"));
    // A change the phone cannot keep all-day: shown as all-day although the
    // phone's copy is a timed one.
    m->aclViolationOnRecord(event("Holiday", at(2009, 3, 6, 0, 0, "Europe/Paris")), flags({{"NoModify", true}}));
    ASSERT_TRUE(parts->conduit->ACLViolations());
    // Violations are grouped by the text of their reason, so these two changes lie under two keys
    // and become two separate lines in the report.
    EXPECT_EQ(strings(parts->conduit->ACLViolations()->objectForKey(ZoStr("events in a read only calendar"))),
              Lines{"Lunch, 03/04/2009 12:00"});
    EXPECT_EQ(strings(parts->conduit->ACLViolations()->objectForKey(ZoStr("all-day events"))), Lines{"Holiday, 03/06/2009"});

    std::string shown = warnings();
    const std::string bullet = "\u2022";
    // Titles are joined by a comma and a space, the same mark that separates a summary from its
    // date. Each search covers one whole line up to its line break, so an extra title would make
    // it fail, while the order of the lines among themselves is left open.
    EXPECT_NE(shown.find(bullet + " The phone could not store some of your calendar events. The following events will not be "
                                  "synchronized: Dentist, 03/03/2009 09:30, Weekly, <task with no summary>\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(bullet + " Changing events in a read only calendar on the phone is not allowed. These changes have been "
                                  "ignored: Lunch, 03/04/2009 12:00\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(bullet + " Changing all-day events on the phone is not allowed. These changes have been ignored: "
                                  "Holiday, 03/06/2009\n"),
              std::string::npos)
        << shown;
}

// ---- The end of the phone's changes ----

TEST_F(CalendarReports, ChangesSinceThePreviousSyncSendRecordsAgain) {
    // On the phone: a plain event, two occurrences of an expanded series,
    // a series the phone holds as its rule.
    Ref<ZoTimeZone> current = zone("America/New_York");
    Ref<ZoTimeZone> other = zone("Asia/Tokyo");
    // Four phone records lead to three identifiers: the plain event under its own, the occurrences
    // Calendars:2 and Calendars:3 together as "series", and the series held as a rule under
    // Calendars:r.
    const Ids all = {"Calendars:1", "series", "Calendars:r"};
    enum Alarm { kAbsent, kOn, kOff, kOffAsText };
    // A changed zone or a changed alarm setting sends everything again; a moved window sends
    // nothing by itself and only asks the trackers to mark themselves. With no alarm setting
    // stored, the previous sync counts as having had alarms on: on a first sync, "on" resends
    // nothing while "off" resends all.
    struct {
        const char* what;
        Ref<ZoTimeZone> previousZone;  // none: first sync
        int alarmStored;               // -1 nothing stored
        Alarm alarm;                   // this sync's setting
        int previousAnchor;            // 0: no window stored
        Ids resent;
        bool alarmsAfter;
        Ids marked;  // trackers asked to mark themselves
        bool expandedDirty;
    } cases[] = {
        {"nothing changed", current, 1, kOn, 15, {}, true, {}, false},
        {"nothing changed, no alarm setting", current, 1, kAbsent, 15, {}, true, {}, false},
        {"the first sync", nullptr, -1, kOn, 0, {}, true, {}, false},
        {"the zone switched", other, 1, kOn, 15, all, true, {}, false},
        {"alarms turned off on a first sync", nullptr, -1, kOff, 0, all, false, {}, false},
        {"alarms turned off", current, 1, kOff, 15, all, false, {}, false},
        {"alarms turned off, as a text", current, 1, kOffAsText, 15, all, false, {}, false},
        {"alarms turned back on", current, 0, kOn, 15, all, true, {}, false},
        {"alarms back on by a missing setting", current, 0, kAbsent, 15, all, true, {}, false},
        {"zone and alarms both", other, 1, kOff, 15, all, false, {}, false},
        {"the window moved", current, 1, kOn, 8, {}, true, {"series: markAsDirtyIfExpanded", "Calendars:r: markAsDirtyIfExpanded"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = anchoredSettings(15);
        if (c.alarm == kOn) settings->setObject(ZoNumber::yes(), ZoStr("SyncAlarm"));
        if (c.alarm == kOff) settings->setObject(ZoNumber::no(), ZoStr("SyncAlarm"));
        if (c.alarm == kOffAsText) settings->setObject(ZoStr("NO"), ZoStr("SyncAlarm"));
        // Runs before willStartSync(), so the manager finds these values as if an earlier sync had
        // left them. Each is written only when the case asks for it, because "nothing stored" and
        // "stored as no" are different cases: alarmStored -1 writes nothing, 0 writes a no.
        open(nullptr, settings, [&](Parts& p) {
            if (c.previousZone) p.setProperty(c.previousZone, "previousTimeZone");
            if (c.alarmStored >= 0) p.setProperty(ZoNumber::numberWithBool(c.alarmStored == 1), "shouldSyncAlarm");
            if (c.previousAnchor) p.setProperty(windowOf(anchoredSettings(c.previousAnchor)), "previousRange");
        });
        // Two kinds of series: the first is on the phone as separate occurrences and has no rule
        // identifier, the second is on the phone as a single rule and has no occurrences.
        auto* expanded = tracked("series", {"Calendars:2", "Calendars:3"});
        auto* rule = tracked("Calendars:r", {}, "Calendars:r");
        for (const char* id : {"Calendars:1", "Calendars:2", "Calendars:3", "Calendars:r"})
            onPhone(id, event("on the phone", at(2009, 3, 3, 9, 30, "Europe/Paris")));
        // Cleared once more, after the trackers and records were set up, so the counts below
        // belong to endOfChangesFromDevice() alone.
        asked().clear();
        base_teste::LogCapture log;

        m->endOfChangesFromDevice();

        EXPECT_EQ(m->invalidated(), c.resent);
        EXPECT_EQ(m->shouldSyncAlarm(), c.alarmsAfter);
        Ids marking;
        for (auto& line : asked())
            if (line.find("markAsDirtyIfExpanded") != std::string::npos) marking.insert(line);
        EXPECT_EQ(marking, c.marked);
        // Both trackers are asked when the window moves, but just the expanded one becomes dirty.
        EXPECT_EQ(expanded->dirty(), c.expandedDirty);
        EXPECT_FALSE(rule->dirty()) << "the phone holds the rule: nothing to expand";
        // Every tracker commits first; the phone is read in this sync's zone
        // from here on; the window becomes the previous one.
        ASSERT_GE(asked().size(), 2u);
        // Compared as a set because the order among trackers is not part of the rule. What is
        // fixed is that both commits fill the first two places, ahead of any marking.
        EXPECT_EQ((Ids{asked()[0], asked()[1]}), (Ids{"series: commit", "Calendars:r: commit"}));
        // Two commits, plus two markings when the window moved: four lines in that case and two in
        // the others. A tracker visited twice, for instance once per occurrence, would show up
        // here.
        EXPECT_EQ(asked().size(), 2 + c.marked.size()) << "each tracker once";
        EXPECT_TRUE(parts->phone->timeZone()->isEqualToTimeZone(m->_nextTimeZone()));
        ASSERT_TRUE(m->previousRange());
        // The stored range was the one of the 8th in the last case and missing in the first-sync
        // cases; in each it must now equal this sync's own window, ready to be compared next time.
        EXPECT_TRUE(m->previousRange()->isEqualTo(m->defaultRange()));
        EXPECT_EQ(log.contains("time zone mismatch, we push all"), c.previousZone && c.previousZone.get() == other.get());
        EXPECT_EQ(log.contains("no setting for the key SyncAlarm.  assuming we sync alarms"), c.alarm == kAbsent);
        // The transformer leaves alarms out in this same sync when they are off.
        auto alarm = record(HarloEntity_Calendars_DisplayAlarm.utf8());
        alarm->setObject(at(2009, 3, 3, 9, 15, "Europe/Paris"), HarloAttribute_Calendars_DisplayAlarm_Triggerdate.get());
        // Gives the same alarm record to the formatter each time; it returns nothing when alarms
        // are off, including the cases where they were switched off in this very sync.
        EXPECT_EQ(m->calendarHelper()->formatDisplayAndAudioAlarm(alarm) != nullptr, c.alarmsAfter);
    }
}
