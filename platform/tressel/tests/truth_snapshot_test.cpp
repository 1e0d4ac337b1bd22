/*
 * Checks how a truth takes and drops records, and what the snapshots made from it answer. The
 * fixture fills a new truth with a small graph: event m, its detached events d1 and d2, and
 * calendar cal. They are stored in that order, and several expected lists depend on it. The tests
 * then take a snapshot of all entities or of some, and query it by identifier, by attribute or by
 * relationship. The last test lends the fixture's truth to the shared manager and takes it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_support.hpp"
#include "tressel/HarloManager.hpp"

using namespace zo;
using namespace tressel;

namespace {

// A null array gives an empty vector, so an absent answer can be compared with {} without a crash.
// The cast is unchecked: pass only arrays of strings.
std::vector<std::string> strings(const ZoArray* a) {
    std::vector<std::string> out;
    if (a)
        for (const auto& o : *a) out.push_back(static_cast<ZoString*>(o.get())->utf8());
    return out;
}

// Keeps order and repeats: ids({"d2", "d1", "d2"}) has three elements.
Ref<ZoArray> ids(std::initializer_list<const char*> names) {
    auto a = ZoMutableArray::array();
    for (const char* n : names) a->addObject(ZoStr(n));
    return a;
}

// Starts a record with just its entity name, the one entry setRecord insists on; callers add the
// rest.
Ref<ZoMutableDictionary> record(const ZoConstantString& entity) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    return r;
}

// GoogleTest makes a new fixture object for each test, so records added or removed in one test are
// not seen by the next.
class TruthTest : public ::testing::Test {
protected:
    void SetUp() override {
        truth = HarloTruth::truth();
        auto master = record(HarloEntity_Calendars_Event);
        master->setObject(ZoStr("Weekly meeting"), HarloAttribute_Calendars_Event_Summary.get());
        // Order and duplicates are the record's own.
        master->setObject(ids({"d2", "d1", "d2"}), HarloRelationship_Calendars_Event_DetachedEvents.get());
        // The calendar is stored as a bare identifier, while the main event below is a list of
        // one. Both shapes are needed by the relationship test.
        master->setObject(ZoStr("cal"), HarloRelationship_Calendars_Event_Calendar.get());
        // m goes in before d1, d2 and cal exist, so setRecord has to accept identifiers of records
        // that are not stored yet.
        put(master, "m");
        for (const char* d : {"d1", "d2"}) {
            auto detached = record(HarloEntity_Calendars_Event);
            detached->setObject(ZoStr("Weekly meeting"), HarloAttribute_Calendars_Event_Summary.get());
            detached->setObject(ids({"m"}), HarloRelationship_Calendars_Event_MainEvent.get());
            put(detached, d);
        }
        auto calendar = record(HarloEntity_Calendars_Calendar);
        calendar->setObject(ZoStr("Home"), HarloAttribute_Calendars_Calendar_Title.get());
        put(calendar, "cal");
    }
    // ASSERT_TRUE returns from this helper only, not from the test calling it; the failure is
    // recorded and the caller goes on. It also requires the return type to be void.
    void put(ZoDictionary* r, const char* id) {
        Ref<ZoError> error;
        ASSERT_TRUE(truth->setRecord(r, ZoStr(id), &error)) << (error ? error->description()->utf8() : "");
    }
    Ref<HarloTruth> truth;
};

// Every refusal must carry the right code and leave the store as it was. A bad entity name and a
// bad record or identifier are told apart by their codes.
TEST_F(TruthTest, RefusesRecordsWithoutAKnownEntity) {
    struct Case {
        const char* what;
        Ref<ZoDictionary> record;
        Ref<ZoString> identifier;
        ZoInteger code;
    };
    auto noEntity = ZoMutableDictionary::dictionary();
    noEntity->setObject(ZoStr("x"), HarloAttribute_Calendars_Event_Summary.get());
    // Begins as a valid event; the next line overwrites its entity name with one the schema does
    // not have.
    auto unknown = record(HarloEntity_Calendars_Event);
    unknown->setObject(ZoStr("com.ostrel.calendars.Nothing"), HarloRecordEntityNameKey.get());
    auto notText = ZoMutableDictionary::dictionary();
    notText->setObject(ids({"a"}), HarloRecordEntityNameKey.get());
    Case cases[] = {
        {"no entity name", noEntity, ZoStr("n1"), HarloErrorUnknownEntity},
        {"unknown entity", unknown, ZoStr("n2"), HarloErrorUnknownEntity},
        {"entity name not a text", notText, ZoStr("n3"), HarloErrorUnknownEntity},
        {"no record", nullptr, ZoStr("n4"), HarloErrorInvalidRecord},
        {"no identifier", record(HarloEntity_Calendars_Event), nullptr, HarloErrorInvalidRecord},
        {"empty identifier", record(HarloEntity_Calendars_Event), ZoStr(""), HarloErrorInvalidRecord},
    };
    auto before = truth->store()->allIdentifiers()->count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<ZoError> error;
        EXPECT_FALSE(truth->setRecord(c.record, c.identifier, &error));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->domain()->isEqualToString(HarloErrorDomain.get()));
        EXPECT_EQ(error->code(), c.code);
        // The same refused call without a place for the error, which callers are allowed to leave
        // out.
        EXPECT_FALSE(truth->setRecord(c.record, c.identifier, nullptr));  // no error place: no crash
    }
    // Catches a record that was reported as refused but stored all the same; two calls were made
    // for each case.
    EXPECT_EQ(truth->store()->allIdentifiers()->count(), before);
}

TEST_F(TruthTest, KeepsItsOwnCopyAndSnapshotsDoNotMoveWithIt) {
    auto r = record(HarloEntity_Calendars_Calendar);
    r->setObject(ZoStr("Work"), HarloAttribute_Calendars_Calendar_Title.get());
    put(r, "cal2");
    // Changes the caller's dictionary after it was stored. The truth must still say "Work", which
    // holds only if it does not share that dictionary.
    r->setObject(ZoStr("Changed"), HarloAttribute_Calendars_Calendar_Title.get());
    EXPECT_TRUE(cast<ZoString>(truth->recordWithIdentifier(ZoStr("cal2"))->objectForKey(
                                   HarloAttribute_Calendars_Calendar_Title.get()))
                    ->isEqualToString(std::string_view("Work")));

    // Null asks for all entities: the four fixture records and cal2 make 5.
    auto snapshot = truth->snapshotWithEntityNames(nullptr);
    EXPECT_EQ(snapshot->count(), 5u);
    // One record is added and one removed after the snapshot was taken. The truth moves on, but
    // the snapshot must keep its 5.
    put(r, "cal3");
    ASSERT_TRUE(truth->removeRecordWithIdentifier(ZoStr("m"), nullptr));
    EXPECT_EQ(snapshot->count(), 5u);
    // Only m counts here: it was present when the snapshot was taken, although the truth has since
    // dropped it, and cal3 came too late.
    EXPECT_EQ(snapshot->recordsWithIdentifiers(ids({"m", "cal3"}))->count(), 1u);

    Ref<ZoError> error;
    EXPECT_FALSE(truth->removeRecordWithIdentifier(ZoStr("m"), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), HarloErrorNoSuchRecord);
}

TEST_F(TruthTest, SnapshotOfSomeEntities) {
    auto events = truth->snapshotWithEntityNames(ZoArray::arrayWithObject(HarloEntity_Calendars_Event));
    EXPECT_EQ(strings(events->recordIdentifiers()), (std::vector<std::string>{"m", "d1", "d2"}));
    // An empty list is not the same as null: it selects no entity and gives an empty snapshot,
    // while null selects them all.
    auto none = truth->snapshotWithEntityNames(ZoArray::array());
    EXPECT_EQ(none->count(), 0u);
}

TEST_F(TruthTest, RecordsWithIdentifiersKnowsOnlyItsOwn) {
    auto snapshot = truth->snapshotWithEntityNames(ZoArray::arrayWithObject(HarloEntity_Calendars_Event));
    // "cal" is in the truth but outside this snapshot's entities, and "nothing" is nowhere; both
    // are left out without an error.
    auto found = snapshot->recordsWithIdentifiers(ids({"d2", "nothing", "cal", "m"}));
    // The keys follow the order of the request, d2 before m, not the order of storage.
    EXPECT_EQ(strings(found->allKeys()), (std::vector<std::string>{"d2", "m"}));
    EXPECT_EQ(snapshot->recordsWithIdentifiers(nullptr)->count(), 0u);
    EXPECT_EQ(snapshot->recordsWithIdentifiers(ZoArray::array())->count(), 0u);
}

// A record matches when it has every pair asked for with an equal value. An empty question
// therefore matches all four records, and a key that no record has matches none. Results come in
// storage order.
TEST_F(TruthTest, RecordsWithMatchingAttributes) {
    auto snapshot = truth->snapshotWithEntityNames(nullptr);
    struct Case {
        const char* what;
        Ref<ZoDictionary> attributes;
        std::vector<std::string> expected;
    } cases[] = {
        {"by entity",
         ZoDictionary::dictionaryWithObjectForKey(HarloEntity_Calendars_Event, HarloRecordEntityNameKey),
         {"m", "d1", "d2"}},
        {"two keys",
         ZoDictionary::dictionaryWithPairs({{HarloRecordEntityNameKey.get(), HarloEntity_Calendars_Calendar.get()},
                                            {HarloAttribute_Calendars_Calendar_Title.get(), ZoStr("Home").get()}}),
         {"cal"}},
        {"no record has the key",
         ZoDictionary::dictionaryWithObjectForKey(ZoStr("x"), HarloAttribute_Calendars_Event_Location), {}},
        {"value differs",
         ZoDictionary::dictionaryWithObjectForKey(ZoStr("Other"), HarloAttribute_Calendars_Event_Summary), {}},
        {"nothing asked", ZoDictionary::dictionary(), {"m", "d1", "d2", "cal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strings(snapshot->recordsWithMatchingAttributes(c.attributes)->allKeys()), c.expected);
    }
}

TEST_F(TruthTest, TargetIdentifiersKeepOrderAndDuplicates) {
    auto snapshot = truth->snapshotWithEntityNames(nullptr);
    struct Case {
        const ZoConstantString* relationship;
        const char* source;
        // Tells a null answer from a list, which the expected vector alone cannot do, since
        // strings() turns null into an empty vector.
        bool found;
        std::vector<std::string> expected;
    } cases[] = {
        {&HarloRelationship_Calendars_Event_DetachedEvents, "m", true, {"d2", "d1", "d2"}},
        {&HarloRelationship_Calendars_Event_MainEvent, "d1", true, {"m"}},
        // A to-one relationship kept as a bare identifier.
        {&HarloRelationship_Calendars_Event_Calendar, "m", true, {"cal"}},
        {&HarloRelationship_Calendars_Event_DetachedEvents, "d1", false, {}},
        {&HarloRelationship_Calendars_Event_DetachedEvents, "nothing", false, {}},
        // An attribute is no relationship.
        {&HarloAttribute_Calendars_Event_Summary, "m", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.relationship->utf8()) + " of " + c.source);
        auto targets = snapshot->targetIdentifiersForRelationshipName(c.relationship->get(), ZoStr(c.source));
        EXPECT_EQ(bool(targets), c.found);
        EXPECT_EQ(strings(targets), c.expected);
    }
    // A null name or null source gives a null answer, the same as a relationship that is not
    // there.
    EXPECT_FALSE(snapshot->targetIdentifiersForRelationshipName(nullptr, ZoStr("m")));
    EXPECT_FALSE(snapshot->targetIdentifiersForRelationshipName(HarloRelationship_Calendars_Event_DetachedEvents, nullptr));
}

TEST_F(TruthTest, SharedManagerSnapshotsItsTruth) {
    tressel::testing::TruthRoot root;
    auto* manager = HarloManager::sharedManager();
    manager->setTruth(truth);
    auto snapshot = manager->snapshotOfRecordsInTruthWithEntityNames(
        ZoArray::arrayWithObject(HarloEntity_Calendars_Calendar));
    EXPECT_EQ(strings(snapshot->recordIdentifiers()), (std::vector<std::string>{"cal"}));
    // Null ends the loan. Without this the shared manager would go on answering from the fixture's
    // truth after this test.
    manager->setTruth(nullptr);
    // Back to the truth file, which starts empty.
    EXPECT_TRUE(cast<HarloSQLiteRecordStore>(manager->truth()->store()));
    // The four fixture records stayed in their own truth; lending it must not have copied them
    // into the file.
    EXPECT_EQ(manager->truth()->store()->allIdentifiers()->count(), 0u);
}

}  // namespace
