// The session, snapshot and client operations the conduit adds, on real
// sessions of the framework stand-in, checked through the truth file.

#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kCalendar = HarloEntity_Calendars_Calendar.utf8();

// Each item reads key first, then value, while setObject takes the value first, so the two are
// swapped here.
Ref<ZoDictionary> pairs(std::initializer_list<std::pair<const char*, const char*>> items) {
    auto d = ZoMutableDictionary::dictionary();
    for (const auto& [k, v] : items) d->setObject(ZoStr(v), ZoStr(k));
    return d;
}

Ref<ZoMutableDictionary> contact(const char* first) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    r->setObject(ZoStr(first), HarloAttribute_Contacts_Contact_FirstName.get());
    return r;
}

// With r1 to r2 and r2 to r3, r2 is both a source and a target. The first map parks whatever holds
// a target: r2 goes to u1 and r3 to u2. The second brings the parked r2 from u1 to r3, and the
// direct one then moves r1 onto the freed r2. In any other order two records would meet on one
// identifier.
TEST(SafeRemapping, TheExampleGivesItsThreeMapsInOrder) {
    int n = 0;
    // Identifiers are numbered in the order they are asked for, so the expected maps also fix that
    // r2 is parked before r3.
    auto fresh = [&] { return ZoString::stringWithFormat("u%d", ++n); };
    auto maps = safeClientRemappingMaps(pairs({{"r1", "r2"}, {"r2", "r3"}}), fresh);
    EXPECT_TRUE(maps.first->isEqual(pairs({{"r2", "u1"}, {"r3", "u2"}}))) << text(maps.first);
    EXPECT_TRUE(maps.second->isEqual(pairs({{"u1", "r3"}}))) << text(maps.second);
    EXPECT_TRUE(maps.direct->isEqual(pairs({{"r1", "r2"}}))) << text(maps.direct);
    // An identifier mapped to itself needs no move. The counts are unsigned, so a sum of zero
    // means that all three maps are empty.
    auto none = safeClientRemappingMaps(pairs({{"r1", "r1"}}), fresh);
    EXPECT_EQ(none.first->count() + none.second->count() + none.direct->count(), 0u);
}

class SessionExtensions : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        client = registerClient("client.ext", {{kContact, {}}});
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use client
        // without checking it again.
        ASSERT_TRUE(client);
    }
    // A first sync that leaves r1 (Ana) and r2 (Bia) with the client.
    void seed() {
        auto s = beginSession(client, names({kContact}));
        ASSERT_TRUE(s);
        // The client has never synced, so pushing everything is expected to be granted; after this
        // seed the same question is expected to answer false.
        EXPECT_TRUE(negociatePushAllRecordsForEntities(s, names({kContact})));
        forcePushingPhase(s);
        auto records = ZoMutableDictionary::dictionary();
        records->setObject(contact("Ana"), ZoStr("r1"));
        records->setObject(contact("Bia"), ZoStr("r2"));
        applyChangesFromDictionary(s, records);
        s->finishSyncing();
    }
    // Joins the client's map (local identifier to truth identifier) with the truth's records. A
    // mapping whose record is gone shows up with an empty name instead of being left out, so a
    // comparison with the expected map still catches it.
    std::map<std::string, std::string> firstNamesByClientId() {
        std::map<std::string, std::string> out;
        auto records = pythonRecords(root.file());
        auto mappings = pythonMappings(root.file());
        for (const auto& [local, truth] : mappings["client.ext"])
            out[local] = records[truth][HarloAttribute_Contacts_Contact_FirstName.utf8()];
        return out;
    }
    // Declared before client, so it exists before SetUp registers one and is destroyed only after
    // the client reference has been released.
    TruthRoot root;
    Ref<HarloClient> client;
};

TEST_F(SessionExtensions, SafeRemappingMovesRecordsOntoIdentifiersStillHeld) {
    seed();
    EXPECT_EQ(firstNamesByClientId(), (std::map<std::string, std::string>{{"r1", "Ana"}, {"r2", "Bia"}}));
    auto s = beginSession(client, names({kContact}));
    ASSERT_TRUE(s);
    // The client has already synced in seed(), so this session goes on with changes only. The
    // remapping below therefore works on records the truth already ties to r1 and r2.
    EXPECT_FALSE(negociatePushAllRecordsForEntities(s, names({kContact})));
    EXPECT_TRUE(shouldPushChangesForEntitiesWithNames(s, names({kContact})));
    EXPECT_TRUE(shouldPullChangesForEntitiesWithNames(s, names({})));
    // Ana moves from r1 to r2 while Bia still holds r2, and Bia moves on to r3. Both names must
    // survive, which a plain one-by-one renaming in this order would not ensure.
    safeClientRemapping(s, pairs({{"r1", "r2"}, {"r2", "r3"}}));
    safeClientRemapping(s, pairs({{"r3", "r3"}}));  // nothing to do
    s->finishSyncing();
    EXPECT_EQ(firstNamesByClientId(), (std::map<std::string, std::string>{{"r2", "Ana"}, {"r3", "Bia"}}));
}

TEST_F(SessionExtensions, InSpaceAnswersAndLostRecords) {
    seed();
    auto s = beginSession(client, names({kContact}));
    ASSERT_TRUE(s);
    forcePushingPhase(s);
    // Client info that is no list: the record itself is lost (and comes
    // back in this sync's pull, since it is to be replaced).
    s->setClientInfo(ZoStr("not a list"), ZoStr("r1"));
    clientLostRecordAndSubRecordsWithIdentifier(s, ZoStr("r1"), true, false);
    bool called = false, prepared = false;
    // Two flags, because an answer may arrive without a session: called ends the wait, prepared
    // tells whether pulling may go on. Both are captured by reference, so the test has to wait for
    // the answer before it leaves this scope.
    s->prepareToPullChangesInBackgroundForEntityNames(names({kContact}), [&](HarloClient*, HarloSession* answered) {
        called = true;
        prepared = answered != nullptr;
    });
    ASSERT_TRUE(waitFor([&] { return called; }, 10));
    ASSERT_TRUE(prepared);
    std::vector<std::string> pulled;
    auto e = s->changeEnumeratorForEntityNames(names({kContact}));
    while (auto c = e->nextObject()) pulled.push_back(text(c->record()->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())));
    // Comparing the whole list also proves that Bia, whose record was not lost, is not offered
    // again.
    EXPECT_EQ(pulled, std::vector<std::string>{"Ana"});
    // The snapshot answers one record or none.
    auto snapshot = s->snapshotOfRecordsInTruth();
    EXPECT_EQ(recordForIdentifier(snapshot, ZoStr("nobody")), nullptr);
    auto bia = recordForIdentifier(snapshot, ZoStr("r2"));
    ASSERT_TRUE(bia);
    EXPECT_EQ(text(bia->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())), "Bia");
    // The unknown identifier is left out of the result and gets no empty entry, hence one record
    // for two names.
    auto sliced = recordsWithIdentifiers(snapshot, names({"r2", "nobody"}),
                                         names({HarloAttribute_Contacts_Contact_FirstName.utf8()}));
    ASSERT_EQ(sliced->count(), 1u);
    // contact() wrote two keys, the entity name and the first name; the slice keeps just the
    // attribute asked for.
    EXPECT_EQ(cast<ZoDictionary>(sliced->objectForKey("r2"))->count(), 1u);
    cancelSyncIfNeededForEntities(s, nullptr);
    EXPECT_TRUE(s->isCancelled());
    // A second end is logged and dropped.
    base_teste::LogCapture log;
    // The session is already cancelled, so ending it again raises an exception. The helper has to
    // catch it: if it escaped, the test would fail here before the log is looked at.
    cancelSyncIfNeededForEntities(s, names({kContact}));
    EXPECT_TRUE(log.contains("exception when ending the session"));
}

TEST_F(SessionExtensions, ApplyingNoDictionaryPushesNothing) {
    auto s = beginSession(client, names({kContact}));
    ASSERT_TRUE(s);
    base_teste::LogCapture log;
    // The fixture starts each test with its own truth and seed() is not called, so any record
    // found at the end could only come from this call.
    applyChangesFromDictionary(s, nullptr);
    EXPECT_TRUE(log.contains("dico is nil!"));
    s->finishSyncing();
    EXPECT_TRUE(pythonRecords(root.file()).empty());
}

TEST_F(SessionExtensions, CalendarRowsAndTheirMapping) {
    // A second client on the same truth, for calendars; the fixture's contact client stays without
    // any sync in this test.
    auto calendars = registerClient("client.cal", {{kCalendar, {}}});
    ASSERT_TRUE(calendars);
    auto s = beginSession(calendars, names({kCalendar}));
    ASSERT_TRUE(s);
    forcePushingPhase(s);
    auto work = ZoMutableDictionary::dictionary();
    work->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
    work->setObject(ZoStr("Work"), HarloAttribute_Calendars_Calendar_Title.get());
    // Carries the entity name and no title, to be pushed like the other but dropped from the rows.
    auto untitled = ZoMutableDictionary::dictionary();
    untitled->setObject(HarloEntity_Calendars_Calendar.get(), HarloRecordEntityNameKey.get());
    s->pushChangesFromRecord(work, ZoStr("c1"));
    s->pushChangesFromRecord(untitled, ZoStr("c2"));
    s->finishSyncing();

    EXPECT_EQ(text(_statusKeyForEntity(calendars, HarloEntity_Calendars_Calendar)),
              "enabledrecords." + kCalendar);
    auto rows = getCalendarsRecords(calendars);
    ASSERT_EQ(rows->count(), 1u);  // the one without a title is left out
    auto* row = cast<ZoDictionary>(rows->objectForKey("c1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(text(row->objectForKey(QLOSyncNameKey.get())), "Work");
    // Rows are keyed and identified by the client's own identifier, the one given to
    // pushChangesFromRecord, not by the truth's.
    EXPECT_EQ(text(row->objectForKey(QLOSyncIdKey.get())), "c1");
    // Nothing in this test has enabled a calendar, so the row must say NO.
    EXPECT_FALSE(cast<ZoNumber>(row->objectForKey(QLOSyncEnabledKey.get()))->boolValue());
    EXPECT_EQ(_convertToArray(calendars, rows)->count(), 1u);
    // Without a global identifier and without a local copy: no mapping.
    EXPECT_EQ(getCalendarsMapping(calendars)->count(), 0u);
    EXPECT_EQ(getGroupsMapping(client)->count(), 0u);
}

}  // namespace
