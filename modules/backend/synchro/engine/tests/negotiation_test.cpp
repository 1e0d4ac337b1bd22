// Sync-mode negotiation: the per-entity record, the negotiator's four
// steps against sessions of the framework stand-in (whose answers its
// fault plan can turn), passes over two data classes sharing an entity,
// and a data class's negotiation through the real device manager and
// SimPhone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_teste/LogCapture.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/QLOSyncNegociator.hpp"
#include "sync_support.hpp"
#include "tressel/HarloFaults.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kNumber = HarloEntity_Contacts_PhoneNumber.utf8();

// A fault entry that turns the session's answer at the given call of an operation. With call 2 the
// first entity asked about keeps its real answer and the second gets the opposite.
Ref<ZoDictionary> otherwise(const char* operation, int call = 1) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(operation), "operation");
    d->setObject(ZoStr("otherwise"), "action");
    d->setObject(ZoNumber::numberWithInt(call), "call");
    return d;
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        // The plan is static and outlasts a test, so it is emptied before and after: a leftover
        // entry would turn the answers of a later session.
        HarloFaultPlan::clear();
        client = registerClient("client.negotiation", {{kContact, {}}, {kNumber, {}}});
        ASSERT_TRUE(client);
    }
    void TearDown() override { HarloFaultPlan::clear(); }
    // A session of a client that synced once (no first-sync answers).
    Ref<HarloSession> syncedSession() {
        // A whole sync is run to its end before the session under test begins. The tables count on
        // that session answering no by itself, so that a yes comes only from a fault or from what
        // the negotiator told it.
        auto first = beginSession(client, names({kContact, kNumber}));
        EXPECT_TRUE(first);
        EXPECT_TRUE(tressel::testing::preparePull(first, names({kContact, kNumber})));
        first->clientCommittedAcceptedChanges();
        first->finishSyncing();
        auto session = beginSession(client, names({kContact, kNumber}));
        EXPECT_TRUE(session);
        return session;
    }
    // Declared before the client, so it exists when SetUp registers the client and is destroyed
    // after it.
    TruthRoot root;
    Ref<HarloClient> client;
};

}  // namespace

TEST_F(Negotiation, AnEntityRecordOnlyRises) {
    // Makes a broken invariant throw within this scope, which the two EXPECT_THROW lines at the
    // end need.
    base_teste::InvariantsThrow traps;
    auto e = QLOSyncEntityNegociationData::init();
    EXPECT_EQ(e->description()->utf8(), "[Entitystate:0]");
    // Going from 0 to 1 overtakes nobody, as no data class had agreed to a mode yet, so the record
    // stays clean.
    e->setSyncMode(1, ZoStr("A"));
    e->setSyncMode(1, ZoStr("B"));  // equal: only added
    EXPECT_FALSE(e->isDirty());
    EXPECT_EQ(e->deviceDataClasses()->count(), 2u);
    e->setSyncMode(2, ZoStr("B"));  // A agreed to less: overtaken
    EXPECT_TRUE(e->isDirty());
    EXPECT_TRUE(e->dataClassesToInvalidate()->containsObject(ZoStr("A")));
    EXPECT_FALSE(e->dataClassesToInvalidate()->containsObject(ZoStr("B")));
    EXPECT_EQ(strings(e->deviceDataClasses()->allObjects()), std::vector<std::string>{"B"});
    // A new pass clears the dirty mark but keeps the mode. The 2 reached above is still the floor,
    // so 1 and 0 are both refused below.
    e->beginNegociation();
    EXPECT_FALSE(e->isDirty());
    EXPECT_EQ(e->description()->utf8(), "[Entitystate:2]");
    EXPECT_THROW(e->setSyncMode(1, ZoStr("A")), base_teste::BrokenInvariant);
    EXPECT_THROW(e->setSyncMode(0, ZoStr("A")), base_teste::BrokenInvariant);
}

// What the session answers against the modes the four steps give.
TEST_F(Negotiation, TheStepsAgainstTheSessionsAnswers) {
    struct Row {
        const char* name;
        std::vector<Ref<ZoDictionary>> faults;
        bool forceReset, forceSlow;
        ZoInteger contactMode, numberMode;
    };
    // One data class covers both entities, so a yes for either decides for both: the second row
    // turns only the first call, the fourth only the one for kNumber, yet the two expected modes
    // match in each row.
    const std::vector<Row> rows = {
        {"nothing asked", {}, false, false, SyncModeFast, SyncModeFast},
        {"replace all for one entity", {otherwise("shouldReplaceAllRecordsOnClientForEntityName:")}, false, false,
         SyncModeReplaceAll, SyncModeReplaceAll},
        {"a reset asked", {}, true, false, SyncModeReset, SyncModeReset},
        {"push all for the second entity", {otherwise("shouldPushAllRecordsForEntityName:", 2)}, false, false,
         SyncModeSlow, SyncModeSlow},
        {"a slow sync asked", {}, false, true, SyncModeSlow, SyncModeSlow},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = syncedSession();
        ASSERT_TRUE(session);
        // Added after the client's first sync, so that sync can't use up the calls the entries
        // count.
        for (const auto& f : row.faults) HarloFaultPlan::addEntry(f);
        auto n = QLOSyncNegociator::initWithHarloSession(session);
        auto entities = names({kContact, kNumber});
        auto dc = ZoStr("Contacts");
        n->beginNegociation();
        // A yes here or a forced reset ends the questioning, and pushing is then not asked about.
        // In the last row both answers are no, and forceSlow raises the mode afterwards.
        bool reset = n->phoneShouldReplaceAllRecordsForEntities(entities, dc);
        if (!reset && row.forceReset) {
            n->phoneDidResetEntities(entities, dc);
            reset = true;
        }
        if (!reset) {
            bool slow = n->phoneShouldPushAllRecordsForEntities(entities, dc);
            if (!slow && row.forceSlow) n->phoneWantsToPushAllRecordsForEntities(entities, dc);
        }
        EXPECT_EQ(n->syncModeForEntity(ZoStr(kContact)), row.contactMode);
        EXPECT_EQ(n->syncModeForEntity(ZoStr(kNumber)), row.numberMode);
        // Clean even where forceSlow raised the mode after a no: the only data class in the pass
        // raised it itself, so none is left behind on a lower one.
        EXPECT_FALSE(n->endNegociationAndDirty());
        EXPECT_EQ(n->syncModeForEntity(ZoStr("unknown")), SyncModeUndecided);
        // Once replace-all, the next pass says so without the session.
        if (row.contactMode == SyncModeReplaceAll) {
            n->beginNegociation();
            EXPECT_TRUE(n->phoneShouldReplaceAllRecordsForEntities(names({kContact}), dc));
        }
        // What was said to the session: a reset or a wanted push makes it
        // ask for everything.
        const bool told = row.contactMode >= SyncModeSlow;
        // In the fourth row the turned answer was for kNumber, yet the session must now ask for
        // all of kContact too: the negotiator passes on the whole list.
        EXPECT_EQ(session->shouldPushAllRecordsForEntityName(ZoStr(kContact)), told);
        session->cancelSyncing();
        HarloFaultPlan::clear();
    }
}

TEST_F(Negotiation, AnEmptyEntityListTellsTheSessionNothing) {
    auto session = syncedSession();
    auto n = QLOSyncNegociator::initWithHarloSession(session);
    // A fault on the two calls would fire if they were made.
    auto raise = ZoMutableDictionary::dictionary();
    raise->setObject(ZoStr("clientDidResetEntityNames:"), "operation");
    raise->setObject(ZoStr("raise"), "action");
    HarloFaultPlan::addEntry(raise);
    // A copy, so that changing the operation leaves the entry already added as it was.
    auto raise2 = ZoMutableDictionary::dictionaryWithDictionary(raise);
    raise2->setObject(ZoStr("clientWantsToPushAllRecordsForEntityNames:"), "operation");
    HarloFaultPlan::addEntry(raise2);
    EXPECT_NO_THROW(n->phoneDidResetEntities(ZoArray::array(), ZoStr("Contacts")));
    EXPECT_NO_THROW(n->phoneWantsToPushAllRecordsForEntities(ZoArray::array(), ZoStr("Contacts")));
    session->cancelSyncing();
}

TEST_F(Negotiation, TwoDataClassesSharingAnEntityAgreeInASecondPass) {
    auto session = syncedSession();
    auto n = QLOSyncNegociator::initWithHarloSession(session);
    auto shared = names({kContact});
    int passes = 0;
    bool dirty = true;
    // Pass 1: both data classes hear no, then Second asks for slow, which overtakes First and
    // leaves the pass dirty. Pass 2: the entity is already slow, First joins at that mode and
    // nothing rises, so the loop ends at 2. The limit of 5 turns a negotiation that never settles
    // into a failed check instead of a hang.
    while (dirty && passes < 5) {
        ++passes;
        n->beginNegociation();
        // The first data class agrees to what the session says; the
        // second asks for a slow sync.
        n->phoneShouldPushAllRecordsForEntities(shared, ZoStr("First"));
        if (!n->phoneShouldPushAllRecordsForEntities(shared, ZoStr("Second")))
            n->phoneWantsToPushAllRecordsForEntities(shared, ZoStr("Second"));
        dirty = n->endNegociationAndDirty();
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(n->syncModeForEntity(ZoStr(kContact)), SyncModeSlow);
    session->cancelSyncing();
}

// A data class's negotiation through the device manager and SimPhone.
class ManagerNegotiation : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        HarloFaultPlan::clear();
        client = registerClient("client.managernego", {{kContact, {}}});
        ASSERT_TRUE(client);
    }
    TruthRoot root;
    Ref<HarloClient> client;
};

TEST_F(ManagerNegotiation, AnswersOfTheDeviceAndTheStore) {
    struct Row {
        const char* name;
        bool newStore;      // no file yet
        bool deviceSlow;    // the device will slow-sync
        bool deviceReset;   // the device was erased
        bool forceSlow;
        bool forceFails;    // forcing the device to slow-sync fails
        // When this is set only the error and the device calls are compared, not the next two
        // fields.
        int code;           // the error expected, 0: none
        bool slow;          // the manager slow-syncs
        bool storeSendsAll; // the store reads all records
        std::vector<std::string> deviceCalls;
    };
    {
        // The client has synced once: the session asks for nothing itself.
        auto first = beginSession(client, names({kContact}));
        // Done once for all rows: each row removes only the stores directory, so the client stays
        // one that has synced.
        ASSERT_TRUE(first);
        ASSERT_TRUE(tressel::testing::preparePull(first, names({kContact})));
        first->clientCommittedAcceptedChanges();
        first->finishSyncing();
    }
    // The call lists show where the questioning stops. An erased device isn't asked whether it
    // will slow-sync, and a forced slow sync takes the place of that question. A device that
    // slow-syncs by itself makes the store read everything while the manager's own slow flag stays
    // false.
    const std::vector<Row> rows = {
        // New: taken as reset without asking the device.
        {"a new store", true, false, false, false, false, 0, true, true, {}},
        {"a known store, a fast device", false, false, false, false, false, 0, false, false,
         {"deviceHasBeenReset Contacts", "deviceWillSlowSync Contacts"}},
        {"the device slow-syncs over a known store", false, true, false, false, false, 0, false, true,
         {"deviceHasBeenReset Contacts", "deviceWillSlowSync Contacts"}},
        {"the device was erased", false, false, true, false, false, 0, true, true, {"deviceHasBeenReset Contacts"}},
        {"a slow sync asked", false, false, false, true, false, 0, true, true,
         {"deviceHasBeenReset Contacts", "forceDeviceToSlowSync Contacts"}},
        {"forcing the slow sync fails", false, false, false, true, true, 77, false, true,
         {"deviceHasBeenReset Contacts", "forceDeviceToSlowSync Contacts"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(root.path() / "stores");
        if (!row.newStore) {
            // Loading and saving once leaves the file that makes the store a known one. The plain
            // scenario keeps the row's device answers out of this step, and the scope ends this
            // stack before the one under test is built.
            SyncStack first(root.path(), client, simphone::Scenario{});
            ASSERT_TRUE(first.store()->loadFromClient(client, nullptr));
            ASSERT_TRUE(first.store()->saveInClient(client, nullptr));
        }
        simphone::Scenario scenario;
        scenario.classes["Contacts"].slow = row.deviceSlow;
        scenario.classes["Contacts"].reset = row.deviceReset;
        if (row.forceFails) scenario.errors["forceSlow"] = 77;
        SyncStack s(root.path(), client, scenario);
        s.beginSession();
        // Loaded before negotiating, because whether the store is new is what parts the first row
        // from the second.
        ASSERT_TRUE(s.store()->loadFromClient(client, nullptr));
        auto n = QLOSyncNegociator::initWithHarloSession(s.session);
        Ref<ZoError> e;
        n->beginNegociation();
        s.manager()->negociateSynchronizationModeWithNegociator(n, false, row.forceSlow, &e);
        if (row.code) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code(), row.code);
        } else {
            EXPECT_EQ(e, nullptr) << text(e);
            EXPECT_EQ(s.manager()->isSlowSyncing(), row.slow);
            EXPECT_EQ(s.store()->isDeviceSlowSyncingDataClass(), row.storeSendsAll);
        }
        // Compared for the failing row too, and as a whole list: a missing, extra or reordered
        // call to the device fails the row.
        EXPECT_EQ(s.transport->calls, row.deviceCalls);
    }
}
