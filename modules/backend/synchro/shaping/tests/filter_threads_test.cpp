// The filters that depend on a running sync: their decisions with the
// client's conduit manager registered and after it left, filters decoded
// and asked on other threads while the sync writes what they read, and a
// decoding on a worker while the main thread is blocked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shaping/QLOSyncEventTransformer.hpp"
#include "shaping/QLOSyncFilters.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoThread.hpp"
#include "zo/ZoTimeZone.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

// The seed client sets its groups' global identifiers under this key; SetUp checks that they come
// back through globalIDForClientIDList.
const ZoConstantString kUid("com.ostrel.PhoneConduitExtension.uid");
// Property under which the tests publish the identifiers of contacts that came from the phone. The
// group filter consults it for contacts that have no group.
const ZoConstantString kFromPhone("ContactsListFromPhoneKey");
// The client is registered under this name and the filters carry it too: the shared name is what
// leads a filter to the running manager.
const char* const kClient = "client.filtered";

// Midnight GMT, so the comparisons with the 2008-01-01 limit do not shift with the time zone of
// the machine.
Ref<ZoDate> at(int year, int month, int day) {
    return ZoCalendarDate::dateWithYear(year, month, day, 0, 0, 0, ZoTimeZone::timeZoneWithName("GMT"));
}

Ref<ZoArray> list(std::initializer_list<std::string> items) {
    auto a = ZoMutableArray::array();
    for (const auto& i : items) a->addObject(ZoStr(i));
    return a;
}

// A manager whose registration the test drives, as the road does.
class RunningManager : public TestConduitManager {
public:
    // Until this runs, the client's filters decide as if no sync existed; detach() brings them
    // back to that state.
    void attach() { _attachToThread(); }
    void detach() { _detachFromThread(); }
};

// The same five entities as heldEntities(): one is used for registration, the other to begin a
// session, so a new entity belongs in both.
const std::map<std::string, std::vector<std::string>> kHeld = {
    {HarloEntity_Contacts_Contact.utf8(), {}},       {HarloEntity_Contacts_Group.utf8(), {}},
    {HarloEntity_Calendars_Event.utf8(), {}},        {HarloEntity_Calendars_Recurrence.utf8(), {}},
    {HarloEntity_Calendars_Calendar.utf8(), {}}};

Ref<ZoArray> heldEntities() {
    return names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_Group, &HarloEntity_Calendars_Event,
                  &HarloEntity_Calendars_Recurrence, &HarloEntity_Calendars_Calendar});
}

// Another client leaves two groups with global identifiers, a yearly
// series begun in 1990 and a monthly one begun in 2007 in the truth; the
// filtered client's sync runs over it.
class RunningSync : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body but TearDown still runs, which is why that one
    // checks its members for null.
    void SetUp() override {
        auto seed = registerClient("client.seed", kHeld);
        ASSERT_TRUE(seed);
        auto s = beginSession(seed, heldEntities());
        ASSERT_TRUE(s);
        // The id is the seed client's own name for the group, while the uid is the global one. The
        // filtered client's local identifiers are looked up further down instead of being taken to
        // equal "g1" and "g2".
        auto group = [&](const char* id, const char* name, const char* uid) {
            auto g = tressel::testing::record(HarloEntity_Contacts_Group, {{HarloAttribute_Contacts_Group_Name.utf8(), name}});
            g->setObject(ZoStr(uid), kUid.get());
            s->pushChangesFromRecord(g, ZoStr(id));
        };
        group("g1", "Friends", "GLOBAL-1");
        group("g2", "Work", "GLOBAL-2");
        // Event and rule name each other: the event lists the rule in its recurrences and the rule
        // lists the event as owner. Start and end are the same instant, so only the rule can carry
        // a series past 2008.
        auto series = [&](const char* id, const char* rule, const char* frequency, Ref<ZoDate> start, const char* summary) {
            auto e = tressel::testing::record(HarloEntity_Calendars_Event, {{HarloAttribute_Calendars_Event_Summary.utf8(), summary}});
            e->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
            e->setObject(start, HarloAttribute_Calendars_Event_EndDate.get());
            tressel::testing::setList(e, HarloRelationship_Calendars_Event_Recurrences.utf8(), {rule});
            auto r = tressel::testing::record(HarloEntity_Calendars_Recurrence,
                                              {{HarloAttribute_Calendars_Recurrence_Frequency.utf8(), frequency}});
            tressel::testing::setList(r, HarloRelationship_Calendars_Recurrence_Owner.utf8(), {id});
            s->pushChangesFromRecord(e, ZoStr(id));
            s->pushChangesFromRecord(r, ZoStr(rule));
        };
        series("e1", "r1", SyncValue::Yearly.utf8(), at(1990, 5, 4), "Birthday");
        series("e2", "r2", SyncValue::Monthly.utf8(), at(2007, 2, 1), "Rent");
        // A plain event before the limit with no rule to save it; the pull test expects it to be
        // held back.
        auto single = tressel::testing::record(HarloEntity_Calendars_Event, {{HarloAttribute_Calendars_Event_Summary.utf8(), "Dentist"}});
        single->setObject(at(2007, 6, 1), HarloAttribute_Calendars_Event_StartDate.get());
        single->setObject(at(2007, 6, 1), HarloAttribute_Calendars_Event_EndDate.get());
        s->pushChangesFromRecord(single, ZoStr("e3"));
        // The seed sync has to be complete before the second client starts, because everything
        // looked up below is read from what it left in the truth.
        s->finishSyncing();

        client = registerClient(kClient, kHeld);
        ASSERT_TRUE(client);
        session = beginSession(client, heldEntities());
        ASSERT_TRUE(session);
        // Created but not registered: each test chooses when to attach, since one of them needs
        // filters decoded before that moment.
        manager = engine::SyncConduitManager::initWithServicePhone<RunningManager>(nullptr, TestPhone::phoneWithKeys(contactKeys()),
                                                                           client, nullptr, nullptr);
        manager->setCurrentSession(session);
        auto* snapshot = manager->recordSnapShot();
        ASSERT_TRUE(snapshot);
        // Found by name because the records of the tests must carry the identifiers this client
        // sees.
        g1 = identifierWith(snapshot, HarloAttribute_Contacts_Group_Name.get(), "Friends");
        g2 = identifierWith(snapshot, HarloAttribute_Contacts_Group_Name.get(), "Work");
        ASSERT_FALSE(g1.empty());
        ASSERT_FALSE(g2.empty());
        // The group and container filters rest on this translation. Checking it here, in order,
        // keeps a broken seed from looking like a wrong filter decision.
        ASSERT_EQ(strings(manager->globalIDForClientIDList(list({g1, g2}))),
                  (std::vector<std::string>{"GLOBAL-1", "GLOBAL-2"}))
            << "the truth keeps the global identifiers";
        auto yearly = snapshot->recordsWithMatchingAttributes(ZoDictionary::dictionaryWithObjectForKey(
            SyncValue::Yearly.get(), HarloAttribute_Calendars_Recurrence_Frequency.get()));
        auto monthly = snapshot->recordsWithMatchingAttributes(ZoDictionary::dictionaryWithObjectForKey(
            SyncValue::Monthly.get(), HarloAttribute_Calendars_Recurrence_Frequency.get()));
        // Exactly one match each, so taking the first key below is unambiguous.
        ASSERT_EQ(yearly->count(), 1u);
        ASSERT_EQ(monthly->count(), 1u);
        yearlyRule = cast<ZoString>(yearly->allKeys()->objectAtIndex(0))->utf8();
        monthlyRule = cast<ZoString>(monthly->allKeys()->objectAtIndex(0))->utf8();
    }
    void TearDown() override {
        // The first and third tests detach by themselves, so a second detach, or a manager already
        // set to null, has to be harmless here.
        if (manager) manager->detach();
        if (session && !session->isCancelled()) session->cancelSyncing();
    }

    // Takes local group identifiers. With an empty list the parent groups key is left out
    // altogether, not set to an empty array.
    Ref<ZoMutableDictionary> contactIn(std::initializer_list<std::string> groups) {
        auto c = tressel::testing::record(HarloEntity_Contacts_Contact, {{"first name", "Ana"}});
        if (groups.size()) c->setObject(list(groups), HarloRelationship_Contacts_Contact_ParentGroups.get());
        return c;
    }
    // The rule is given by identifier only, so the record does not say whether it is yearly or
    // monthly; a filter has to learn that from the running sync.
    Ref<ZoMutableDictionary> eventStarting(Ref<ZoDate> start, const std::string& rule) {
        auto e = tressel::testing::record(HarloEntity_Calendars_Event, {});
        e->setObject(start, HarloAttribute_Calendars_Event_StartDate.get());
        if (!rule.empty()) e->setObject(list({rule}), HarloRelationship_Calendars_Event_Recurrences.get());
        return e;
    }

    // Declared first so that it is destroyed last, after the manager, session and client.
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    Ref<RunningManager> manager;
    std::string g1, g2, yearlyRule, monthlyRule;
};

// Round trip through the keyed archiver, so the tests question a decoded filter and not the one
// they built. The error is not reported: callers must check for null.
Ref<HarloFiltering> decoded(ZoObject* filter) {
    Ref<ZoError> error;
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(filter, &error);
    if (!data) return nullptr;
    return cast<HarloFiltering>(ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), data, &error));
}

// What a filter answers for a record under an identifier.
struct Decision {
    const char* what;
    // Borrowed: the test's own reference must outlive the list of cases.
    HarloFiltering* filter;
    Ref<ZoMutableDictionary> record;
    // Matters to the group filter, which compares it with the phone list; the event cases pass an
    // arbitrary "e".
    const char* identifier;
    bool accepted;
};

void expectDecisions(const std::vector<Decision>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-fatal check, so one wrong decision does not hide the cases after it.
        EXPECT_EQ(c.filter->shouldApplyRecord(c.record, ZoStr(c.identifier)), c.accepted);
    }
}

}  // namespace

// The same three filter objects go through a registered manager, none, and then another one, so an
// answer or a manager kept from an earlier phase would show as a wrong decision.
TEST_F(RunningSync, FiltersLookTheRunningManagerUpAtEachDecision) {
    // Decoded before the sync registers: they keep no manager of their own.
    auto group = decoded(QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(
        ZoStr(kClient), ZoSet::setWithObjects({ZoStr("GLOBAL-1")})));
    // The container is given by its global identifier while the contacts carry local ones, so a
    // match needs the manager's translation of g1 to GLOBAL-1.
    auto container = decoded(QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
        HarloEntity_Contacts_Contact.get(), HarloRelationship_Contacts_Contact_ParentGroups.get(), ZoStr("GLOBAL-1"),
        ZoStr(kClient)));
    auto old = decoded(QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr(kClient)));
    ASSERT_TRUE(group && container && old);

    manager->attach();
    manager->setProperty(ZoSet::setWithObjects({ZoStr("phone-1")}), kFromPhone.get());
    // The phone list helps only contacts without a group: "phone-1" passes with none but fails in
    // g2, which translates to GLOBAL-2. One matching group among several is enough for the
    // container. For events the limit itself is included, and a yearly rule outweighs a start in
    // 1990 where a monthly one from 2007 does not.
    expectDecisions({
        {"a contact of the allowed group", group, contactIn({g1}), "c1", true},
        {"a contact of another group", group, contactIn({g2}), "c1", false},
        {"a contact without group", group, contactIn({}), "c1", false},
        {"a contact from the phone without group", group, contactIn({}), "phone-1", true},
        {"a contact from the phone in another group", group, contactIn({g2}), "phone-1", false},
        {"the global container, translated", container, contactIn({g2, g1}), "c1", true},
        {"the global container, another group", container, contactIn({g2}), "c1", false},
        {"a single event of 2007", old, eventStarting(at(2007, 6, 1), ""), "e", false},
        {"a yearly series begun in 1990", old, eventStarting(at(1990, 5, 4), yearlyRule), "e", true},
        {"a monthly series begun in 2007", old, eventStarting(at(2007, 2, 1), monthlyRule), "e", false},
        {"an event of 2008", old, eventStarting(at(2008, 1, 1), ""), "e", true},
    });
    // The published list is what the filter read: changing it means a new
    // list, and the filter takes the new one.
    auto published = cast<ZoSet>(manager->propertyForKey(kFromPhone.get()));
    ASSERT_TRUE(published);
    EXPECT_FALSE(cast<ZoMutableSet>(published.get())) << "the published list cannot change under a reader";
    // The new set replaces the old one whole, so "phone-1" loses its place as "phone-2" gains one.
    manager->setProperty(ZoSet::setWithObjects({ZoStr("phone-2")}), kFromPhone.get());
    EXPECT_TRUE(group->shouldApplyRecord(contactIn({}), ZoStr("phone-2")));
    EXPECT_FALSE(group->shouldApplyRecord(contactIn({}), ZoStr("phone-1")));

    // The sync ends: the filters decide as with no manager.
    manager->detach();
    // Without a manager g1 has no global identifier, the phone list cannot be read, and the yearly
    // rule is unknown, leaving 1990 to be judged by date alone. The 2008 event needs nothing from
    // a sync and still passes.
    expectDecisions({
        {"a contact from the phone without group", group, contactIn({}), "phone-2", false},
        {"a contact of the allowed group", group, contactIn({g1}), "c1", false},
        {"the global container", container, contactIn({g1}), "c1", false},
        {"a yearly series begun in 1990", old, eventStarting(at(1990, 5, 4), yearlyRule), "e", false},
        {"an event of 2008", old, eventStarting(at(2008, 1, 1), ""), "e", true},
    });
    // A later sync of the same client: its own list counts.
    auto later = engine::SyncConduitManager::initWithServicePhone<RunningManager>(nullptr, TestPhone::phoneWithKeys(contactKeys()),
                                                                          client, nullptr, nullptr);
    // Reuses the open session; the fixture's manager is already detached, so only one manager is
    // registered for the client at a time.
    later->setCurrentSession(session);
    later->attach();
    later->setProperty(ZoSet::setWithObjects({ZoStr("phone-3")}), kFromPhone.get());
    EXPECT_TRUE(group->shouldApplyRecord(contactIn({}), ZoStr("phone-3")));
    EXPECT_FALSE(group->shouldApplyRecord(contactIn({}), ZoStr("phone-2")));
    // TearDown detaches only the fixture's manager, so this one has to leave by itself.
    later->detach();
}

TEST_F(RunningSync, ThePullOffersOnlyTheEventsTheClientsFiltersLetThrough) {
    // The old-event filter the event transformer offers, installed as a host
    // would, beside a window from 2008 on.
    auto transformer = make<QLOSyncEventTransformer>();
    // Same instant as at(2008, 1, 1), here given as text the way the transformer's properties hold
    // it.
    transformer->initWithProperties(
        ZoDictionary::dictionaryWithObjectForKey(ZoStr("2008-01-01 00:00:00 +0000"), ZoStr("dontSyncEventBeforeDate")));
    auto filters = ZoMutableArray::arrayWithArray(transformer->extraFiltersForClientIdentifier(ZoStr(kClient)));
    ASSERT_EQ(filters->count(), 1u);
    filters->addObject(QLOSyncEventFilterWindow::initWithStartDateEndDate(at(2008, 1, 1), nullptr));
    // Filters go in and the manager is attached before the pull is prepared. With no manager the
    // old-event filter would refuse the 1990 series, as the test above shows.
    client->setFilters(filters);
    manager->attach();
    ASSERT_TRUE(preparePull(session, heldEntities()));
    // A multiset, so an event offered twice would fail the comparison too.
    std::multiset<std::string> events;
    int rules = 0;
    for (const auto& [id, change] : tressel::testing::pullAll(session, heldEntities())) {
        if (!change->record()) continue;
        auto entity = text(change->record()->objectForKey(HarloRecordEntityNameKey.get()));
        if (entity == HarloEntity_Calendars_Event.utf8())
            events.insert(text(change->record()->objectForKey(HarloAttribute_Calendars_Event_Summary.get())));
        rules += entity == HarloEntity_Calendars_Recurrence.utf8();
    }
    // The yearly series of 1990 passes the old-event filter and the window;
    // the monthly one of 2007 and the single event of 2007 do not.
    EXPECT_EQ(events, std::multiset<std::string>{"Birthday"});
    // Also shows that the monthly rule stays behind together with its event.
    EXPECT_EQ(rules, 1) << "the series' rule comes with it";
}

TEST_F(RunningSync, FiltersDecodedAndAskedOnOtherThreadsWhileTheSyncWritesAndAfterItEnded) {
    // One archive shared by the threads, each of which decodes its own filters from it. The order
    // in the array is the order of the indexes read below.
    auto archive = ZoKeyedArchiver::archivedDataWithRootObject(ZoArray::arrayWithObjects(
        {QLOSyncContactGlobalGroupFilter::initWithClientIdentifierAllowedGroups(ZoStr(kClient),
                                                                                ZoSet::setWithObjects({ZoStr("GLOBAL-1")})),
         QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
             HarloEntity_Contacts_Contact.get(), HarloRelationship_Contacts_Contact_ParentGroups.get(), ZoStr("GLOBAL-1"),
             ZoStr(kClient)),
         QLOSynctFilterOldEvent::initWithDateClientId(at(2008, 1, 1), ZoStr(kClient))}));
    ASSERT_TRUE(archive);
    // Built before any thread starts; afterwards the threads only pass them to the filters.
    auto groupContact = contactIn({g1});
    auto phoneContact = contactIn({});
    auto birthday = eventStarting(at(1990, 5, 4), yearlyRule);

    std::atomic<bool> syncRunning{true}, stop{false};
    std::atomic<int> acceptedWhileRunning{0}, acceptedAfter{0}, rounds{0}, roundsWhileRunning{0};
    std::mutex m;
    std::condition_variable cv;
    bool attached = false;

    // The sync thread: registers, then keeps writing what the filters read.
    std::thread sync([&] {
        // Registered and later detached on this same thread, while the filters are asked from
        // others.
        manager->attach();
        {
            std::lock_guard<std::mutex> g(m);
            attached = true;
        }
        cv.notify_all();
        // Until the framework's threads asked a good number of times while
        // it runs (a generous limit for a loaded machine).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Goes on until both 300 writes and 40 complete rounds are reached, or the limit passes,
        // so slow readers still overlap with the writing.
        for (int i = 0; (i < 300 || roundsWhileRunning.load() < 40) && std::chrono::steady_clock::now() < limit; ++i) {
            // Cycles through phone-0, phone-1 and phone-2, so the contact "phone-1" is listed only
            // about a third of the time and its answer varies from one question to the next.
            manager->setProperty(ZoSet::setWithObjects({ZoStr("phone-" + std::to_string(i % 3))}), kFromPhone.get());
            // Two known identifiers plus one never asked before, so no two passes look up the same
            // list.
            manager->globalIDForClientIDList(list({g1, g2, "unknown-" + std::to_string(i)}));
            manager->recordSnapShot();
            manager->setProperty(ZoStr("scratch-" + std::to_string(i)), ZoStr("other"));
        }
        manager->detach();
        // Cleared only after detach: a round that reads false at its start therefore began with
        // the manager gone. The other way round, a rightful yes could land in acceptedAfter.
        syncRunning = false;
    });
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate covers a notification sent before the wait begins as well as a spurious
        // wakeup.
        cv.wait(g, [&] { return attached; });
    }

    std::vector<std::thread> framework;
    for (int t = 0; t < 4; ++t) {
        framework.emplace_back([&] {
            while (!stop.load()) {
                // Read once before the questions, so the round can be sorted by the state it
                // started in.
                const bool running = syncRunning.load();
                Ref<ZoError> error;
                auto filters = cast<ZoArray>(ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), archive, &error));
                if (!filters) {
                    ADD_FAILURE() << "the filters do not decode";
                    // This thread adds no more rounds; the time limits on the waiting loops keep
                    // the test from hanging on it.
                    break;
                }
                auto* group = cast<HarloFiltering>(filters->objectAtIndex(0));
                auto* container = cast<HarloFiltering>(filters->objectAtIndex(1));
                auto* old = cast<HarloFiltering>(filters->objectAtIndex(2));
                // At most 20 per round: four questions asked five times.
                int yes = 0;
                for (int i = 0; i < 5; ++i) {
                    yes += group->shouldApplyRecord(groupContact, ZoStr("c1"));
                    yes += group->shouldApplyRecord(phoneContact, ZoStr("phone-1"));
                    yes += container->shouldApplyRecord(groupContact, ZoStr("c1"));
                    yes += old->shouldApplyRecord(birthday, ZoStr("e"));
                }
                // Counted only if the flag was set at both ends. A round that saw it change goes
                // into neither sum, though it still counts in rounds.
                if (running && syncRunning.load()) {
                    acceptedWhileRunning += yes;
                    ++roundsWhileRunning;
                }
                if (!running) acceptedAfter += yes;
                ++rounds;
            }
        });
    }
    sync.join();
    // Some more rounds once the sync is over, then the manager goes.
    const int seen = rounds.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At most four rounds were under way when seen was read, so of 20 more at least 16 started
    // after the sync had ended.
    while (rounds.load() < seen + 20 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The test's reference is dropped while the threads are still asking, and only then are they
    // stopped.
    manager = nullptr;
    stop = true;
    for (auto& t : framework) t.join();
    // Just above zero, because the number of rounds and the answers for "phone-1" depend on
    // timing.
    EXPECT_GT(acceptedWhileRunning.load(), 0) << "the running sync's manager was found";
    // Zero can be exact because each of the four questions needs the manager: two translations,
    // the phone list and the yearly rule. An event of 2008 would pass without one and is therefore
    // not asked here.
    EXPECT_EQ(acceptedAfter.load(), 0) << "after the sync, nothing that needs it passes";
}

// Runs without the fixture, so this test registers no client and no manager for the name the
// filter carries.
TEST(FilterDecoding, ADecodingOnAWorkerFinishesWhileTheMainThreadIsBlocked) {
    auto archive = ZoKeyedArchiver::archivedDataWithRootObject(
        QLOSyncFilterByGlobalContainer::initWithEntityNamesBackRelationKeyParentIdWithClientID(
            HarloEntity_Contacts_Contact.get(), HarloRelationship_Contacts_Contact_ParentGroups.get(), ZoStr("GLOBAL-1"),
            ZoStr("client.blocked")));
    ASSERT_TRUE(archive);
    // Blocking this thread proves something only if it really is the main one.
    ASSERT_TRUE(ZoThread::isMainThread());
    std::mutex m;
    std::condition_variable cv;
    bool done = false, decided = true;
    std::thread worker([&] {
        Ref<ZoError> error;
        auto filter = cast<HarloFiltering>(ZoKeyedUnarchiver::unarchivedObjectOfClasses(QLOSyncFilterClasses(), archive, &error));
        // Decoding and decision both happen before the lock is taken, which then guards just the
        // two results.
        bool verdict = filter && filter->shouldApplyRecord(
                                     ZoDictionary::dictionaryWithObjectForKey(list({"g"}), HarloRelationship_Contacts_Contact_ParentGroups.get()),
                                     ZoStr("c"));
        std::lock_guard<std::mutex> g(m);
        // Stays false when decoding fails, so the wait below ends by its limit and the failure
        // shows in finished.
        done = filter != nullptr;
        decided = verdict;
        cv.notify_all();
    });
    // The main thread waits without serving its run loop.
    bool finished;
    {
        std::unique_lock<std::mutex> g(m);
        // If decoding had to hand work to the main thread, done would still be false after the 60
        // seconds.
        finished = cv.wait_for(g, std::chrono::seconds(60), [&] { return done; });
    }
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(decided) << "no sync of that client: refused";
}
