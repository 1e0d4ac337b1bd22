// The data-class manager's pull of the framework's changes, with
// postponed changes replayed by later enumerators: real changes of the
// framework stand-in (contacts and their phone numbers pushed by another
// client), a manager whose master entity is the contact and whose
// sub-entity is the phone number, and the start and end of a sync.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ZoCollections_QLO.hpp"
#include "engine/QLOSyncChangeEnumerator.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "sync_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

// Kept as std::string because names(), registerClient() and the change maps here take UTF-8
// strings; ZoStr() turns them back where the framework wants its own string type.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kNumber = HarloEntity_Contacts_PhoneNumber.utf8();
// The two ends of one relation: a contact lists its numbers' identifiers under the first key, a
// number lists its contact under the second. otherContact() writes both ends, and PullManager
// follows the second back to the master.
const char* const kNumbers = "phone numbers";
const char* const kOwner = "contact";

// The managers are built through a registered factory and cannot be handed the test's vector, so
// they reach it through this global. The engine overrides write to it without a null test, so they
// may run only between SetUp and TearDown.
std::vector<std::string>* gJournal = nullptr;
bool gRefuseAll = false;

// Contacts as masters, their numbers as sub-records; sends nothing to a
// device, only writes what it would send.
class PullManager : public simphone::SimContactManager {
    ZO_DECLARE_CLASS(PullManager)
public:
    PullManager() = default;
    Ref<ZoArray> entities() const override { return names({kContact, kNumber}); }
    // This is the relation as named in a number's record, the same key
    // _followRelationToMasterEntity reads.
    Ref<ZoArray> backRelations() const override { return ZoArray::arrayWithObject(ZoStr(kOwner)); }
    // Leads from a number's record to its contact: the first identifier under "contact" is looked
    // up in the sync manager's record snapshot. A null record, or a missing or empty list, gives
    // nullptr.
    Ref<ZoDictionary> _followRelationToMasterEntity(ZoDictionary* record, Ref<ZoString>* identifier) override {
        auto* owners = record ? cast<ZoArray>(record->objectForKey(ZoStr(kOwner))) : nullptr;
        auto* owner = owners && owners->count() ? cast<ZoString>(owners->objectAtIndex(0)) : nullptr;
        Ref<ZoDictionary> master = owner ? recordForIdentifier(syncManager()->recordSnapShot(), owner) : nullptr;
        // The out parameter is written only when the master was found, and a caller that wants
        // just the record may pass null.
        if (master && identifier) *identifier = owner;
        return master;
    }
    Ref<shaping::GenericDataClass> assembleRecord(ZoDictionary* record, const ZoString* id, bool refuse,
                                                  HarloChange* change) override {
        // Refusing here, ahead of the base class, makes every record unassemblable whatever its
        // content, which is how a test gets a master that cannot be sent.
        if (gRefuseAll) return nullptr;
        return SimContactManager::assembleRecord(record, id, refuse, change);
    }
    // Writes a line such as "add ID Ada" where a device would be sent the object. The tests
    // compare whole lines, so the verb, the spacing and the order are part of what they check.
    void engineAddObject(shaping::GenericDataClass* o, const ZoString* key) override {
        gJournal->push_back("add " + key->utf8() + " " + first(o));
    }
    void engineModifyObject(shaping::GenericDataClass* o, const ZoString* key) override {
        gJournal->push_back("modify " + key->utf8() + " " + first(o));
    }
    // A deletion comes with a key and no object, so its line ends at the identifier.
    void engineDeleteForKey(const ZoString* key) override { gJournal->push_back("delete " + key->utf8()); }

private:
    // Gives "" when the first name is absent or not a string; the journal line then ends in a
    // space after the key.
    static std::string first(shaping::GenericDataClass* o) {
        auto* f = cast<ZoString>(o->mutableDictionary()->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get()));
        return f ? f->utf8() : "";
    }
};
ZO_DEFINE_CLASS(PullManager, simphone::SimContactManager)

class PullChanges : public ::testing::Test {
protected:
    void SetUp() override {
        // A static setting that outlives the fixture, so it is put in place before each test
        // instead of being assumed from an earlier one.
        HarloSession::setCallsBackFromFrameworkThread(false);
        RecContactManager::registerClass();
        // The name registered here is the one pulled() hands to SyncStack; the two must agree for
        // the stack to be built over PullManager.
        DataClassManager::registerManagerClass(
            "PullManager", [](ZoDictionary* p, const ZoString* dc, SyncConduitManager* m) -> Ref<DataClassManager> {
                return DataClassManager::initWithProperty<PullManager>(p, dc, m);
            });
        other = registerClient("client.other", {{kContact, {}}, {kNumber, {}}});
        client = registerClient("client.pull", {{kContact, {}}, {kNumber, {}}});
        // A fatal failure in SetUp keeps the test body from running, so the tests may use both
        // clients without checking them again.
        ASSERT_TRUE(other && client);
        gJournal = &journal;
        gRefuseAll = false;
    }
    // The journal is a member of the fixture and goes away with it, so the global must not keep
    // pointing at it.
    void TearDown() override { gJournal = nullptr; }

    // The other client's contact with its numbers (id -> value), committed.
    void otherContact(const std::string& id, const std::string& first, const std::vector<std::pair<std::string, std::string>>& numbers) {
        // Runs a whole session in order: push, prepare the pull, accept what comes back, commit,
        // finish. Afterwards the client under test can be offered the contact.
        auto session = beginSession(other, names({kContact, kNumber}));
        ASSERT_TRUE(session);
        auto c = contact(first, "Doe");
        auto ids = ZoMutableArray::array();
        for (const auto& [nid, value] : numbers) ids->addObject(ZoStr(nid));
        c->setObject(ids, ZoStr(kNumbers));
        session->pushChangesFromRecord(c, ZoStr(id));
        // Each number names its contact, the opposite direction of the list set above. With an
        // empty list of numbers this loop pushes nothing and the contact goes alone.
        for (const auto& [nid, value] : numbers) {
            auto n = tressel::testing::record(HarloEntity_Contacts_PhoneNumber, {{"value", value.c_str()}});
            n->setObject(ZoArray::arrayWithObject(ZoStr(id)), ZoStr(kOwner));
            session->pushChangesFromRecord(n, ZoStr(nid));
        }
        ASSERT_TRUE(tressel::testing::preparePull(session, names({kContact, kNumber})));
        tressel::testing::acceptAll(session, tressel::testing::pullAll(session, names({kContact, kNumber})));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    // A stack of this client over the pull manager, its session pulled.
    std::unique_ptr<SyncStack> pulled() {
        auto s = std::make_unique<SyncStack>(root.path(), client, simphone::Scenario{}, "PullManager");
        s->beginSession();
        // EXPECT is used because ASSERT needs a function returning void; a failure here is
        // recorded and the stack is still returned.
        EXPECT_TRUE(tressel::testing::preparePull(s->session, names({kContact, kNumber})));
        return s;
    }
    // Accepts every change of the stack's session under the framework's ids
    // and commits, so that the next session starts from there.
    static void acceptAndFinish(SyncStack& s) {
        // Works on a session whose pull is already prepared, as pulled() leaves it, since nothing
        // is prepared here. The commit comes before the finish.
        auto changes = tressel::testing::pullAll(s.session, names({kContact, kNumber}));
        tressel::testing::acceptAll(s.session, changes);
        s.session->clientCommittedAcceptedChanges();
        s.session->finishSyncing();
    }

    // Declared first, so it is destroyed after the clients and the journal.
    TruthRoot root;
    Ref<HarloClient> other, client;
    std::vector<std::string> journal;
};

// Runs the enumerator to its end, so the tests build a new one for each look at the changes.
std::vector<std::string> identifiersOf(QLOSyncChangeEnumerator* e) {
    std::vector<std::string> out;
    while (auto c = e->nextObject()) out.push_back(c->recordIdentifier()->utf8());
    return out;
}

}  // namespace

// The identifier under which this client's session offers the contact of
// that first name.
std::string idOf(HarloSession* session, const std::string& first) {
    // Goes by the name because the identifier a session offers need not be the one the other
    // client pushed. Changes without a record are passed over, and no match gives "".
    for (auto& [id, change] : tressel::testing::pullAll(session, names({kContact})))
        if (change->record() && text(change->record()->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())) == first)
            return id;
    return "";
}

TEST_F(PullChanges, AMasterIsSentOnceAndAnEmptyListAsksForNothing) {
    otherContact("c1", "Ada", {});
    auto s = pulled();
    // Looking up the identifier reads through the changes without accepting them, so the manager
    // still finds them below.
    const std::string ada = idOf(s->session, "Ada");
    ASSERT_FALSE(ada.empty());
    auto* manager = s->manager();
    Ref<ZoError> e;
    // Ada's contact is already waiting at this point, so the empty journal shows that the empty
    // list is respected and not that there was nothing to send.
    manager->pullChangesForEntities(ZoArray::array(), true, &e);
    EXPECT_TRUE(journal.empty());
    manager->pullChangesForEntities(names({kContact}), true, &e);
    EXPECT_EQ(journal, std::vector<std::string>{"add " + ada + " Ada"});
    EXPECT_TRUE(manager->sentMasterRecordIds()->containsObject(ZoStr(ada)));
    // A second pass over the same changes sends nothing again.
    manager->pullChangesForEntities(names({kContact}), true, &e);
    EXPECT_EQ(journal.size(), 1u);
    EXPECT_EQ(e, nullptr);
}

TEST_F(PullChanges, APostponedChangeIsReplayedOnceByTheNextEnumeratorOnly) {
    otherContact("c1", "Ada", {});
    otherContact("c2", "Bob", {});
    auto s = pulled();
    // The bag is the one thing the three enumerators share; a change postponed by the first
    // reaches the second through it.
    auto bag = QLOSyncSkippedChangesBag::init();
    auto first = QLOSyncChangeEnumerator::initWithOriginalEnumerator(
        s->session->changeEnumeratorForEntityNames(names({kContact})), names({kContact}), bag);
    // Which of the two contacts comes first is not assumed; the checks below go by the identifier
    // of whichever it was.
    Ref<HarloChange> a = first->nextObject();
    ASSERT_TRUE(a);
    first->skipChange(a);
    // Postponed while the enumerator runs: not answered by it.
    std::vector<std::string> rest = identifiersOf(first);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_NE(rest[0], a->recordIdentifier()->utf8());
    // Postponing it twice keeps one.
    bag->addSkippedChange(a);
    // The number entity has nothing postponed and stands first in the list, so the replay has to
    // get past it to reach the contact's change.
    auto second = QLOSyncChangeEnumerator::initWithOriginalEnumerator(
        s->session->changeEnumeratorForEntityNames(names({kContact})), names({kNumber, kContact}), bag);
    std::vector<std::string> replayed = identifiersOf(second);
    // One replayed change and the two that a fresh session enumerator still offers, since neither
    // was accepted. Had postponing twice kept two, there would be four.
    ASSERT_EQ(replayed.size(), 3u);
    EXPECT_EQ(replayed[0], a->recordIdentifier()->utf8());
    // Handed out: nothing left for the entity.
    EXPECT_EQ(bag->enumeratorForEntity(ZoStr(kContact)), nullptr);
    // An enumerator with nothing postponed answers the session's changes.
    auto third = QLOSyncChangeEnumerator::initWithOriginalEnumerator(
        s->session->changeEnumeratorForEntityNames(names({kContact})), names({kContact}), bag);
    EXPECT_EQ(identifiersOf(third), (std::vector<std::string>{replayed[1], replayed[2]}));
}

TEST_F(PullChanges, PostponingADeletionRaisesAndAMastersDeletionGoesToTheDevice) {
    otherContact("c1", "Ada", {});
    std::string ada;
    {
        // The inner scope ends this stack before another is built over the same client and folder.
        // Accepting Ada first gives this client a record whose deletion can then be offered to it.
        auto s = pulled();
        ada = idOf(s->session, "Ada");
        acceptAndFinish(*s);
    }
    {
        auto session = beginSession(other, names({kContact, kNumber}));
        ASSERT_TRUE(session);
        // The other client deletes under its own identifier, "c1"; this client sees the deletion
        // under the one saved in ada.
        session->deleteRecordWithIdentifier(ZoStr("c1"));
        ASSERT_TRUE(tressel::testing::preparePull(session, names({kContact, kNumber})));
        session->clientCommittedAcceptedChanges();
        session->finishSyncing();
    }
    auto s = pulled();
    auto changes = tressel::testing::pullAll(s->session, names({kContact}));
    // Also guards the lookups below, where operator[] on a missing identifier would insert an
    // empty entry.
    ASSERT_EQ(changes.count(ada), 1u);
    ASSERT_EQ(changes[ada]->type(), HarloChangeTypeDelete);
    auto bag = QLOSyncSkippedChangesBag::init();
    EXPECT_THROW(bag->addSkippedChange(changes[ada]), ZoRaised);
    Ref<ZoError> e;
    s->manager()->pullChangesForEntities(names({kContact}), true, &e);
    EXPECT_EQ(journal, std::vector<std::string>{"delete " + ada});
}

// Being listed as sent is what keeps a master out of later passes, so a refused one must stay off
// the list as well as out of the journal.
TEST_F(PullChanges, AMasterTheAssemblerRefusesIsNotCountedAsSent) {
    otherContact("c1", "Ada", {});
    auto s = pulled();
    gRefuseAll = true;
    Ref<ZoError> e;
    s->manager()->pullChangesForEntities(names({kContact}), true, &e);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(s->manager()->sentMasterRecordIds()->count(), 0u);
}

TEST_F(PullChanges, TheStoreVersionAtTheStartAndTheEndOfASync) {
    struct Row {
        const char* name;
        Ref<ZoObject> version;
        bool raises;
    };
    // The accepted values are not a range: 1 raises although 0 and 2 pass. A null version means
    // that the property is not set at all.
    const std::vector<Row> rows = {
        {"absent", nullptr, false},
        {"2", ZoNumber::numberWithInteger(2), false},
        {"0", ZoNumber::numberWithInteger(0), false},
        {"-1", ZoNumber::numberWithInteger(-1), false},
        {"1", ZoNumber::numberWithInteger(1), true},
        {"3", ZoNumber::numberWithInteger(3), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one root, and an accepted row ends by writing version 2; without this the
        // next row could start from that store.
        std::filesystem::remove_all(root.path() / "stores");
        auto s = std::make_unique<SyncStack>(root.path(), client, simphone::Scenario{}, "PullManager");
        s->beginSession();
        ASSERT_TRUE(s->store()->loadFromClient(client, nullptr));
        if (row.version) s->store()->setProperty(row.version, ZoStr("QLOSyncDBVersion"));
        // Any value will do: an accepted start is expected to take this key off the client.
        client->setObject(ZoStr("x"), ZoStr("com.ostrel.harlo.dataclassManager.Contacts"));
        if (row.raises) {
            EXPECT_THROW(s->manager()->willStartSync(), ZoRaised);
            continue;
        }
        EXPECT_NO_THROW(s->manager()->willStartSync());
        EXPECT_EQ(client->objectForKey(ZoStr("com.ostrel.harlo.dataclassManager.Contacts")), nullptr);
        // The end writes 2 whatever the start found, so a store with no version, 0 or -1 leaves
        // the sync with 2.
        s->manager()->endOfSync();
        auto* written = cast<ZoNumber>(s->store()->propertyForKey(ZoStr("QLOSyncDBVersion")).get());
        ASSERT_TRUE(written);
        EXPECT_EQ(written->integerValue(), 2);
    }
}

// Ada is accepted in a first session, so in the second the line in the journal comes from the
// invalidated list and not from a newly pulled change; that is also why it says "modify" and not
// "add".
TEST_F(PullChanges, InvalidatedRecordsAreSentAgainWhileTheTruthHoldsThem) {
    otherContact("c1", "Ada", {});
    std::string ada;
    {
        auto s = pulled();
        ada = idOf(s->session, "Ada");
        acceptAndFinish(*s);
    }
    auto s = pulled();
    ASSERT_TRUE(s->store()->loadFromClient(client, nullptr));
    auto ids = ZoMutableSet::set();
    ids->addObject(ZoStr(ada));
    ids->addObject(ZoStr("gone"));
    // Has to be in the store before willStartSync, which is where the manager takes the set from.
    s->store()->setProperty(ids, ZoStr("invalidatedIDs"));
    s->manager()->willStartSync();
    ASSERT_TRUE(s->manager()->invalidatedIDs());
    EXPECT_EQ(s->manager()->invalidatedIDs()->count(), 2u);
    Ref<ZoError> e;
    s->manager()->processChangesFromEngineWithError(&e);
    // c1 is re-sent; "gone" is not in the truth and is not.
    EXPECT_EQ(journal, std::vector<std::string>{"modify " + ada + " Ada"});
    // Both stay until an answer or a pulled change removes them.
    EXPECT_EQ(s->manager()->invalidatedIDs()->count(), 2u);
}
