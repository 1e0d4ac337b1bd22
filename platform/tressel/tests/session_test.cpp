// Sessions over the truth file: negotiation, push, mingle, pull, answers
// and commit, checked by reading the file back with Python.

#include <gtest/gtest.h>

#include <set>

#include "session_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;

namespace {

// Entity names as std::string, because registerClient and the Python read-back work in plain
// strings while the session calls take the Zo constants.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();

// A client holding names and numbers of contacts.
std::map<std::string, std::vector<std::string>> contactsWithNumbers() {
    // "phone numbers" and "contact" are two sides of one relationship, so a client with these
    // properties can push a link from either end. Tests that want a client without numbers
    // register a shorter map instead.
    return {{kContact, {"first name", "last name", "phone numbers"}}, {kPhone, {"type", "value", "contact"}}};
}

Ref<ZoArray> contactEntities() { return names({&HarloEntity_Contacts_Contact, &HarloEntity_Contacts_PhoneNumber}); }

// One entry of a push list, under the pushing client's own identifier. sync() turns an entry with
// a record into a push and an entry without one into a deletion.
struct Push {
    std::string id;
    Ref<ZoDictionary> record;  // none: a deletion
};

// With no numbers given, the "phone numbers" key is left out altogether; this helper cannot build
// a record that carries an empty list.
Ref<ZoMutableDictionary> contact(const char* first, const char* last, std::initializer_list<const char*> numbers = {}) {
    auto r = record(HarloEntity_Contacts_Contact, {{"first name", first}, {"last name", last}});
    if (numbers.size()) setList(r, "phone numbers", numbers);
    return r;
}

// The owner is named by the pushing client's identifier for the contact. The type is fixed to
// "mobile"; DefaultedPropertiesOnlyFill overwrites it after the call.
Ref<ZoMutableDictionary> phone(const char* value, const char* owner) {
    auto r = record(HarloEntity_Contacts_PhoneNumber, {{"type", "mobile"}, {"value", value}});
    setList(r, "contact", {owner});
    return r;
}

// One whole session: pushes, the pull (answered by the policy) and finish.
struct SyncRun {
    // Applied in list order, so a later entry for the same identifier comes after an earlier one.
    std::vector<Push> pushes;
    // When false, the pull is skipped entirely and finishSyncing() has to commit the pushes by
    // itself.
    bool pull = true;
    // Keyed by the identifier the pull shows: for an addition that is the truth identifier, since
    // the client has no name for the record yet. Identifiers not in the map are accepted
    // unchanged.
    std::map<std::string, std::string> renames;  // pulled id -> new id on accept
    // Pulled identifiers to refuse. This is looked at before renames, so an identifier in both is
    // refused.
    std::set<std::string> refuse;
    bool finish = true;
};

// What sync() saw. The two flags are read right after negotiation, before the beforePush hook
// runs, so a reset or a push-all request made in the hook does not show in them; a case that needs
// that answer asks the session inside the hook.
struct Result {
    std::map<std::string, Ref<HarloChange>> pulled;
    bool pushAll = false;
    bool replaceAll = false;
};

// Shorthand for a run that differs from the defaults just in its pushes: it still pulls, accepts
// what comes and finishes.
SyncRun pushing(std::vector<Push> pushes) {
    SyncRun run;
    run.pushes = std::move(pushes);
    return run;
}

// Drives one session in the order the framework expects: negotiate, hook, identifier changes,
// pushes, prepare, answers, commit of the answers, finish. The returned changes were collected
// before they were answered, so a test can inspect them after the session is over.
Result sync(HarloClient* client, const SyncRun& run, const std::function<void(HarloSession*)>& beforePush = nullptr) {
    Result out;
    auto session = beginSession(client, contactEntities());
    // EXPECT and an early return, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(session);
    if (!session) return out;
    out.pushAll = session->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get());
    out.replaceAll = session->shouldReplaceAllRecordsOnClientForEntityName(HarloEntity_Contacts_Contact.get());
    if (beforePush) beforePush(session);
    // An empty rename map changes no identifier but ends the negotiation: the state goes from
    // Negotiating to Pushing, as RenamesCoverHeldAndOfferedIdentifiers checks. The hook must
    // therefore run before it.
    session->clientChangedRecordIdentifiers(ZoDictionary::dictionary());
    for (const auto& p : run.pushes) {
        if (p.record) session->pushChangesFromRecord(p.record, ZoStr(p.id));
        else session->deleteRecordWithIdentifier(ZoStr(p.id));
    }
    if (run.pull) {
        EXPECT_TRUE(preparePull(session, contactEntities()));
        // The whole pull is gathered first and answered afterwards, so accepting or refusing a
        // record can't disturb the enumeration.
        out.pulled = pullAll(session, contactEntities());
        for (const auto& [id, c] : out.pulled) {
            if (run.refuse.count(id)) {
                session->clientRefusedChangesForRecordWithIdentifier(ZoStr(id));
                continue;
            }
            auto it = run.renames.find(id);
            // A null formatted record means the client stored the record as sent; a null new
            // identifier means it keeps the offered one. An addition accepted without a rename is
            // thus known to the client by its truth identifier.
            session->clientAcceptedChangesForRecordWithIdentifier(
                ZoStr(id), nullptr, it == run.renames.end() ? nullptr : ZoStr(it->second).get());
        }
        // Commits the acceptances on their own, ahead of finishSyncing(), so a run with finish off
        // still gets this far.
        session->clientCommittedAcceptedChanges();
    }
    if (run.finish) session->finishSyncing();
    return out;
}

// Identifiers of the changes of one type. Comparing the whole set also catches changes that should
// not have been offered, which a lookup of a single identifier would miss.
std::set<std::string> ids(const std::map<std::string, Ref<HarloChange>>& changes, ZoInteger type) {
    std::set<std::string> out;
    for (const auto& [id, c] : changes)
        if (c->type() == type) out.insert(id);
    return out;
}

// gtest builds a new fixture for each test, so each one starts with its own empty root. The
// members are public because the lambdas in TableOfSessions reach them through a SessionTest
// reference, where protected access would not compile.
class SessionTest : public ::testing::Test {
public:
    // The setting is static and outlives a test, so it is put back before each one. The helpers
    // wait by turning the main run loop, and callbacks are kept off the framework's thread to suit
    // that.
    void SetUp() override { HarloSession::setCallsBackFromFrameworkThread(false); }
    // The truth identifier a client knows a record by.
    std::string truthOf(const std::string& client, const std::string& local) {
        // Reads the file again at each call, so it sees what has been committed and nothing still
        // pending in a session. An unknown client or identifier gives an empty string through
        // operator[], which some tests use to check that a mapping is gone.
        auto m = pythonMappings(root.file());
        return m[client][local];
    }
    TruthRoot root;
};

TEST_F(SessionTest, FirstSyncPushesAllAndEchoesNothing) {
    auto a = registerClient("client.a", contactsWithNumbers());
    ASSERT_TRUE(a);
    // Both ends of the link are pushed, a1 listing a2 and a2 naming a1, so the checks below can
    // compare the two sides in the truth.
    auto r = sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2"})}, {"a2", phone("111", "a1")}}));
    EXPECT_TRUE(r.pushAll);
    EXPECT_FALSE(r.replaceAll);
    // The client's own pushes must not count as news for it, even in a first session that pushes
    // everything.
    EXPECT_TRUE(r.pulled.empty()) << "a fresh push comes back as nothing";

    auto records = pythonRecords(root.file());
    std::string c = truthOf("client.a", "a1"), p = truthOf("client.a", "a2");
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(c.find(':'), std::string::npos) << "framework identifiers contain no colon";
    EXPECT_EQ(records[c]["first name"], "Ana");
    // Relationships are pushed in the client's identifiers but stored in the truth's: "a2" went
    // in, the identifier mapped to it is read back.
    EXPECT_EQ(records[c]["phone numbers"], p);
    EXPECT_EQ(records[p]["contact"], c);
    // The entity name is stored inside the record, under its own key, beside the ordinary
    // properties.
    EXPECT_EQ(records[p][HarloRecordEntityNameKey.utf8()], kPhone);

    // The next session of the same client is a fast one.
    auto again = sync(a, SyncRun{});
    // The first finished session is what ends the push-all state; a cancelled one does not, as
    // CancelKeepsNothingButClientValues shows.
    EXPECT_FALSE(again.pushAll);
    EXPECT_TRUE(again.pulled.empty());
    EXPECT_TRUE(a->lastSyncDateForEntityName(HarloEntity_Contacts_Contact.get()));
}

// The kinds of session, each after the same start: client a pushed Ana with
// one number, client b took both.
TEST_F(SessionTest, TableOfSessions) {
    // A body receives the fixture to read the truth file, and both clients already in sync:
    // client.a knows the records as a1 and a2, client.b as b1 and b2.
    struct Case {
        const char* name;
        std::function<void(SessionTest&, HarloClient* a, HarloClient* b)> body;
    };
    const std::vector<Case> cases = {
        {"fast: a change reaches the other client, with its property",
         [](SessionTest& t, HarloClient* a, HarloClient* b) {
             // The list still names a2 on purpose. A pushed list that leaves a number out deletes
             // that number, and this case is about the name alone.
             sync(a, pushing({{"a1", contact("Anna", "Lima", {"a2"})}}));
             auto r = sync(b, SyncRun{});
             // b2 must not appear: the number itself did not change, although its owner did.
             ASSERT_EQ(ids(r.pulled, HarloChangeTypeModify), (std::set<std::string>{"b1"}));
             auto* change = r.pulled["b1"].get();
             EXPECT_EQ(text(change->record()->objectForKey("first name")), "Anna");
             // A single property change. The phone list was pushed again too, but it means the
             // same records, so it is not reported.
             ASSERT_EQ(change->changes()->count(), 1u);
             EXPECT_EQ(text(cast<ZoDictionary>(change->changes()->objectAtIndex(0))
                                ->objectForKey(HarloChangePropertyNameKey.get())),
                       "first name");
             EXPECT_EQ(text(change->record()->objectForKey("phone numbers")), "b2") << "in b's identifiers";
             EXPECT_EQ(pythonRecords(t.root.file())[t.truthOf("client.a", "a1")]["first name"], "Anna");
         }},
        {"fast: a deletion reaches the other client and takes the numbers",
         [](SessionTest& t, HarloClient* a, HarloClient* b) {
             // Truth identifiers are read before the deletion, because the mappings they come from
             // go away with the records.
             std::string c = t.truthOf("client.a", "a1"), p = t.truthOf("client.a", "a2");
             sync(a, pushing({{"a1", nullptr}}));
             auto records = pythonRecords(t.root.file());
             EXPECT_FALSE(records.count(c));
             EXPECT_FALSE(records.count(p)) << "a deleted contact takes its numbers";
             auto r = sync(b, SyncRun{});
             // client.a deleted just the contact, yet client.b gets two deletions, one for the
             // contact and one for the number that went with it. Accepting them clears both of its
             // mappings.
             EXPECT_EQ(ids(r.pulled, HarloChangeTypeDelete), (std::set<std::string>{"b1", "b2"}));
             EXPECT_TRUE(pythonMappings(t.root.file())["client.b"].empty());
         }},
        {"slow with matching: a new client's record with the same name is the same record",
         [](SessionTest& t, HarloClient*, HarloClient*) {
             // This client holds neither the phone list nor phone records, so its push says
             // nothing about numbers and must not be read as removing them.
             auto c = registerClient("client.c", {{kContact, {"first name", "last name"}}});
             // A first session with records already in the truth. C:9 equals Ana in both names and
             // is tied to the existing record; C:10 has no counterpart and becomes a new one.
             auto r = sync(c, pushing({{"C:9", contact("Ana", "Lima")}, {"C:10", contact("Rui", "Sá")}}));
             EXPECT_TRUE(r.pushAll);
             EXPECT_TRUE(r.pulled.empty());
             EXPECT_EQ(t.truthOf("client.c", "C:9"), t.truthOf("client.a", "a1"));
             auto records = pythonRecords(t.root.file());
             // Three records: Ana, her number and Rui. A failed match would leave a second Ana and
             // make it four.
             EXPECT_EQ(records.size(), 3u) << "Ana matched, Rui created";
             EXPECT_EQ(records[t.truthOf("client.a", "a1")]["phone numbers"], t.truthOf("client.a", "a2"))
                 << "a client that holds no numbers keeps others'";
         }},
        {"reset: the client holds nothing and gets everything as additions",
         [](SessionTest&, HarloClient* a, HarloClient*) {
             auto r = sync(a, SyncRun{}, [](HarloSession* s) {
                 // Done in the hook because a reset belongs to the negotiation, before any push.
                 // The push-all answer is asked here since sync() has already stored its own copy.
                 s->clientDidResetEntityNames(contactEntities());
                 EXPECT_TRUE(s->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get()));
             });
             // The contact and the number come back as additions although this client pushed them
             // in the first place: after the reset it is treated as having neither.
             EXPECT_EQ(ids(r.pulled, HarloChangeTypeAdd).size(), 2u);
         }},
        {"replace: the flag is answered until a session finishes",
         [](SessionTest&, HarloClient* a, HarloClient*) {
             // Set on the client, outside a session, so the next negotiation finds it. That
             // session's finish clears it, and the one after answers false.
             a->setShouldReplaceClientRecords(true, contactEntities());
             auto r = sync(a, SyncRun{});
             EXPECT_TRUE(r.replaceAll);
             EXPECT_FALSE(a->shouldReplaceClientRecordsForEntityName(HarloEntity_Contacts_Contact.get()));
             EXPECT_FALSE(sync(a, SyncRun{}).replaceAll);
         }},
        {"push only: the push is committed at finish without a pull",
         [](SessionTest& t, HarloClient* a, HarloClient*) {
             SyncRun run;
             // With no prepare in this run, finishing has to take in the push and give a3 a truth
             // identifier.
             run.pushes = {{"a3", contact("Eva", "Reis")}};
             run.pull = false;
             sync(a, run);
             EXPECT_EQ(pythonRecords(t.root.file())[t.truthOf("client.a", "a3")]["first name"], "Eva");
         }},
        {"pull only: nothing pushed, nothing deleted even when pushing all",
         [](SessionTest& t, HarloClient* a, HarloClient*) {
             auto session = beginSession(a, contactEntities());
             // Announcing a push of everything and then pushing nothing must not be taken as "the
             // client is empty": both records stay. Compare the next case, where one push makes
             // the absence of the other count.
             session->clientWantsToPushAllRecordsForEntityNames(contactEntities());
             ASSERT_TRUE(preparePull(session, contactEntities()));
             EXPECT_TRUE(pullAll(session, contactEntities()).empty());
             session->finishSyncing();
             EXPECT_EQ(pythonRecords(t.root.file()).size(), 2u);
         }},
        {"push all: what the client held and did not push is deleted",
         [](SessionTest& t, HarloClient* a, HarloClient*) {
             // Read first; after the sync the mapping of a2 is gone and the lookup would give an
             // empty string.
             std::string p = t.truthOf("client.a", "a2");
             // a1 is pushed and a2 is not. Having asked to push all, the client thereby says it no
             // longer holds a2, so one record is left.
             sync(a, pushing({{"a1", contact("Ana", "Lima")}}),
                  [](HarloSession* s) { s->clientWantsToPushAllRecordsForEntityNames(contactEntities()); });
             auto records = pythonRecords(t.root.file());
             EXPECT_FALSE(records.count(p));
             EXPECT_EQ(records.size(), 1u);
         }},
        {"refused, then changed: offered again only after the change",
         [](SessionTest&, HarloClient* a, HarloClient* b) {
             sync(a, pushing({{"a1", contact("Anna", "Lima", {"a2"})}}));
             SyncRun refuse;
             // The refusal is by client.b's own identifier, because the change is a modification
             // of a record it already holds.
             refuse.refuse = {"b1"};
             EXPECT_EQ(sync(b, refuse).pulled.size(), 1u);
             EXPECT_TRUE(sync(b, SyncRun{}).pulled.empty()) << "a refused record waits";
             // Anna becomes Anne: a real change after the refusal, which puts the record on offer
             // again. It is still a modification, since refusing did not drop client.b's mapping.
             sync(a, pushing({{"a1", contact("Anne", "Lima", {"a2"})}}));
             auto r = sync(b, SyncRun{});
             ASSERT_EQ(ids(r.pulled, HarloChangeTypeModify), (std::set<std::string>{"b1"}));
             EXPECT_EQ(text(r.pulled["b1"]->record()->objectForKey("first name")), "Anne");
         }},
        {"lost before the prepare, with replace: it comes back as an addition",
         [](SessionTest& t, HarloClient*, HarloClient* b) {
             // Taken before the loss, since b1 stops being a name for the record once it is
             // reported lost.
             std::string c = t.truthOf("client.b", "b1");
             auto r = sync(b, SyncRun{}, [](HarloSession* s) {
                 s->clientLostRecordWithIdentifier(ZoStr("b1"), true);
             });
             // Offered under the truth identifier, as client.b has no name for it any more. The
             // run has no rename, so client.b then knows the record by that same identifier.
             ASSERT_EQ(ids(r.pulled, HarloChangeTypeAdd), (std::set<std::string>{c}));
             EXPECT_EQ(t.truthOf("client.b", c), c);
         }},
        {"lost before the prepare, without replace: it waits until it changes",
         [](SessionTest&, HarloClient* a, HarloClient* b) {
             // Without replace, the loss does not delete the record from the truth, and client.b
             // is not offered it in this session or the next.
             auto r = sync(b, SyncRun{}, [](HarloSession* s) { s->clientLostRecordWithIdentifier(ZoStr("b1"), false); });
             EXPECT_TRUE(r.pulled.empty());
             EXPECT_TRUE(sync(b, SyncRun{}).pulled.empty());
             sync(a, pushing({{"a1", contact("Ana", "Lima Neto", {"a2"})}}));
             // The change of last name brings it back, as an addition and not a modification,
             // because client.b no longer holds the record.
             EXPECT_EQ(ids(sync(b, SyncRun{}).pulled, HarloChangeTypeAdd).size(), 1u);
         }},
        {"lost after the prepare, with replace: it comes back in this pull",
         [](SessionTest& t, HarloClient*, HarloClient* b) {
             std::string c = t.truthOf("client.b", "b1");
             auto session = beginSession(b, contactEntities());
             ASSERT_TRUE(preparePull(session, contactEntities()));
             // The enumerator stays live. It has run dry before the loss is reported, and the same
             // object must then hand out the returning record, so a null from nextObject() is not
             // final while the pull is open.
             auto e = session->changeEnumeratorForEntityNames(contactEntities());
             EXPECT_FALSE(e->nextObject());
             session->clientLostRecordWithIdentifier(ZoStr("b1"), true);
             auto back = e->nextObject();
             ASSERT_TRUE(back);
             EXPECT_EQ(back->type(), HarloChangeTypeAdd);
             EXPECT_EQ(back->recordIdentifier()->utf8(), c);
             // The rename shows that an addition made during the pull is answered like an ordinary
             // one: the truth record is now b7, and the old name b1 leads nowhere.
             session->clientAcceptedChangesForRecordWithIdentifier(back->recordIdentifier(), nullptr, ZoStr("b7"));
             session->finishSyncing();
             EXPECT_EQ(t.truthOf("client.b", "b7"), c);
             EXPECT_EQ(t.truthOf("client.b", "b1"), "");
         }},
    };
    for (const auto& kase : cases) {
        SCOPED_TRACE(kase.name);
        // A fresh truth for each case.
        HarloManager::sharedManager()->closeTruth();
        std::filesystem::remove(root.file());
        // SQLite's write-ahead log and shared-memory files belong to the old database; left
        // behind, they would sit beside the new one. remove() does not mind if they are absent.
        std::filesystem::remove(root.path() / "truth.db-wal");
        std::filesystem::remove(root.path() / "truth.db-shm");
        auto a = registerClient("client.a", contactsWithNumbers());
        auto b = registerClient("client.b", contactsWithNumbers());
        sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2"})}, {"a2", phone("111", "a1")}}));
        SyncRun take;
        std::string c = truthOf("client.a", "a1"), p = truthOf("client.a", "a2");
        // client.b is offered the records under their truth identifiers and renames them on
        // accept, which sets up the b1 and b2 the cases rely on.
        take.renames = {{c, "b1"}, {p, "b2"}};
        // A failed ASSERT here ends the whole test, while one inside a body returns from that
        // lambda only and the remaining cases still run.
        ASSERT_EQ(sync(b, take).pulled.size(), 2u);
        ASSERT_EQ(truthOf("client.b", "b1"), c);
        kase.body(*this, a, b);
    }
}

TEST_F(SessionTest, OwnersKeepBothSidesEqual) {
    auto a = registerClient("client.a", contactsWithNumbers());
    sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2", "a3"})}, {"a2", phone("111", "a1")}, {"a3", phone("222", "a1")}}));
    std::string c = truthOf("client.a", "a1"), p2 = truthOf("client.a", "a2"), p3 = truthOf("client.a", "a3");
    // List values read back as identifiers joined by commas, in the order they were pushed.
    EXPECT_EQ(pythonRecords(root.file())[c]["phone numbers"], p2 + "," + p3);

    // Pushed without one number: that number goes.
    sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2"})}}));
    auto records = pythonRecords(root.file());
    EXPECT_FALSE(records.count(p3));
    EXPECT_EQ(records[c]["phone numbers"], p2);

    // Unknown targets are dropped from a pushed list; a later push wins.
    {
        auto s = beginSession(a, contactEntities());
        // "nobody" has no record behind it, so it disappears from the list while a2 stays. The two
        // pushes of a1 differ in first name, to show which one lasts.
        s->pushChangesFromRecord(contact("Ana", "Lima", {"a2", "nobody"}), ZoStr("a1"));
        s->pushChangesFromRecord(contact("Ana Maria", "Lima", {"a2", "nobody"}), ZoStr("a1"));
        s->finishSyncing();
    }
    records = pythonRecords(root.file());
    EXPECT_EQ(records[c]["phone numbers"], p2);
    EXPECT_EQ(records[c]["first name"], "Ana Maria");

    // A number pushed alone joins its owner's list.
    sync(a, pushing({{"a4", phone("333", "a1")}}));
    std::string p4 = truthOf("client.a", "a4");
    EXPECT_EQ(pythonRecords(root.file())[c]["phone numbers"], p2 + "," + p4);
}

TEST_F(SessionTest, DefaultedPropertiesOnlyFill) {
    auto a = registerClient("client.a", contactsWithNumbers());
    auto b = registerClient("client.b", contactsWithNumbers());
    sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2"})}, {"a2", phone("111", "a1")}}));
    std::string p = truthOf("client.a", "a2");
    auto session = beginSession(b, contactEntities());
    auto number = phone("111", "b1");
    // setObject takes the value first and the key second. client.b now says "other" where the
    // truth says "mobile".
    number->setObject(ZoStr("other"), ZoStr("type"));
    // Null for the defaulted names: both names of the contact are meant as real values, and they
    // match the record in the truth.
    session->pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(
        contact("Ana", "Lima", {"b2"}), ZoStr("b1"), nullptr);
    // "type" is declared as a default, so "other" could fill an empty property but not replace
    // "mobile". The number still matches the existing record, as the mapping of b2 shows below.
    session->pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(number, ZoStr("b2"),
                                                                            names(std::vector<std::string>{"type"}));
    ASSERT_TRUE(preparePull(session, contactEntities()));
    auto pulled = pullAll(session, contactEntities());
    // Matched, the truth kept "mobile", and b is told so.
    ASSERT_EQ(ids(pulled, HarloChangeTypeModify), (std::set<std::string>{"b2"}));
    EXPECT_EQ(text(pulled["b2"]->record()->objectForKey("type")), "mobile");
    // Accepts under the identifiers client.b already uses, with no renames.
    acceptAll(session, pulled);
    session->finishSyncing();
    EXPECT_EQ(truthOf("client.b", "b2"), p);
    EXPECT_EQ(pythonRecords(root.file())[p]["type"], "mobile");
}

TEST_F(SessionTest, AcceptingAFormattedRecordEchoesNothing) {
    auto a = registerClient("client.a", contactsWithNumbers());
    auto b = registerClient("client.b", contactsWithNumbers());
    sync(a, pushing({{"a1", contact("Maximiliano", "Lima")}}));
    std::string c = truthOf("client.a", "a1");
    auto session = beginSession(b, contactEntities());
    ASSERT_TRUE(preparePull(session, contactEntities()));
    auto pulled = pullAll(session, contactEntities());
    ASSERT_EQ(pulled.size(), 1u);
    // The device keeps a shortened name.
    session->clientAcceptedChangesForRecordWithIdentifier(ZoStr(c), contact("Maxim", "Lima"), ZoStr("b1"));
    session->finishSyncing();
    EXPECT_TRUE(sync(b, SyncRun{}).pulled.empty()) << "the formatted record is not sent again";
    // Pushed back as the device has it, it changes nothing in the truth.
    EXPECT_TRUE(sync(b, pushing({{"b1", contact("Maxim", "Lima")}})).pulled.empty());
    EXPECT_EQ(pythonRecords(root.file())[c]["first name"], "Maximiliano");
    // Nor does client.a hear of the shortening, as the truth never changed.
    EXPECT_TRUE(sync(a, SyncRun{}).pulled.empty());
}

TEST_F(SessionTest, RemapsOfTheExampleAndClashes) {
    auto a = registerClient("client.a", {{kContact, {"first name", "last name"}}});
    sync(a, pushing({{"r1", contact("Um", "A")}, {"r2", contact("Dois", "B")}, {"r3", contact("Tres", "C")}}));
    std::string t1 = truthOf("client.a", "r1"), t2 = truthOf("client.a", "r2"), t3 = truthOf("client.a", "r3");

    auto session = beginSession(a, contactEntities());
    // Builds a map from old identifier to new. setObject wants the value first, hence v before k.
    auto map = [](std::initializer_list<std::pair<const char*, const char*>> pairs) {
        auto d = ZoMutableDictionary::dictionary();
        for (const auto& [k, v] : pairs) d->setObject(ZoStr(v), ZoStr(k));
        return d;
    };
    // {r1: r2, r2: r3} as the conduit applies it: first, second, direct.
    session->clientChangedRecordIdentifiers(map({{"r2", "u1"}, {"r3", "u2"}}));
    session->clientChangedRecordIdentifiers(map({{"u1", "r3"}}));
    session->clientChangedRecordIdentifiers(map({{"r1", "r2"}}));
    // Unknown identifiers are ignored; a new identifier in use raises.
    session->clientChangedRecordIdentifiers(map({{"nobody", "r9"}}));
    // u2 still names t3, so giving it to r2's record would leave two records under one identifier.
    // The raise changes no mapping, and the session can go on.
    EXPECT_THROW(session->clientChangedRecordIdentifiers(map({{"r2", "u2"}})), ZoRaised);
    // A swap in one map is no clash.
    session->clientChangedRecordIdentifiers(map({{"r2", "u2"}, {"u2", "r2"}}));
    // The same swap again puts the names back, so the result below is that of the renames before
    // it: r2 is t1, r3 is t2, u2 is t3.
    session->clientChangedRecordIdentifiers(map({{"r2", "u2"}, {"u2", "r2"}}));
    session->finishSyncing();
    auto m = pythonMappings(root.file())["client.a"];
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"r2", t1}, {"r3", t2}, {"u2", t3}}));
}

// As the handset sync tool does: accepted under the framework's identifier,
// then renamed when the device answers; or renamed while only offered.
TEST_F(SessionTest, RenamesCoverHeldAndOfferedIdentifiers) {
    auto a = registerClient("client.a", {{kContact, {"first name", "last name"}}});
    auto b = registerClient("client.b", {{kContact, {"first name", "last name"}}});
    sync(a, pushing({{"a1", contact("Um", "A")}, {"a2", contact("Dois", "B")}}));
    std::string t1 = truthOf("client.a", "a1"), t2 = truthOf("client.a", "a2");
    auto session = beginSession(b, contactEntities());
    // The state follows the calls: the first identifier map moves it to Pushing and the prepared
    // pull to Pulling. No push is needed in between.
    EXPECT_EQ(session->state(), HarloSession::Negotiating);
    session->clientChangedRecordIdentifiers(ZoDictionary::dictionary());
    EXPECT_EQ(session->state(), HarloSession::Pushing);
    ASSERT_TRUE(preparePull(session, contactEntities()));
    EXPECT_EQ(session->state(), HarloSession::Pulling);
    auto pulled = pullAll(session, contactEntities());
    ASSERT_EQ(pulled.size(), 2u);
    // Both optional arguments null: client.b now holds the first record under t1 itself, while the
    // second is offered but unanswered. The rename below covers one of each.
    session->clientAcceptedChangesForRecordWithIdentifier(ZoStr(t1), nullptr, nullptr);
    auto map = ZoMutableDictionary::dictionary();
    map->setObject(ZoStr("Contacts:1"), ZoStr(t1));  // held
    map->setObject(ZoStr("Contacts:2"), ZoStr(t2));  // offered, not accepted yet
    session->clientChangedRecordIdentifiers(map);
    // Once renamed, the offered change is answered under its new name; no new identifier is passed
    // because the map already supplied it.
    session->clientAcceptedChangesForRecordWithIdentifier(ZoStr("Contacts:2"), nullptr, nullptr);
    session->clientCommittedAcceptedChanges();
    session->finishSyncing();
    EXPECT_EQ(session->state(), HarloSession::Finished);
    EXPECT_EQ(pythonMappings(root.file())["client.b"],
              (std::map<std::string, std::string>{{"Contacts:1", t1}, {"Contacts:2", t2}}));
    EXPECT_TRUE(sync(b, SyncRun{}).pulled.empty());
}

TEST_F(SessionTest, ClientInfoFollowsRenames) {
    auto a = registerClient("client.a", {{kContact, {"first name", "last name"}}});
    auto session = beginSession(a, contactEntities());
    session->pushChangesFromRecord(contact("Um", "A"), ZoStr("r1"));
    // Client info can be attached to a record pushed in this same session, before it has been
    // committed.
    session->setClientInfo(ZoArray::arrayWithObject(ZoStr("sub")), ZoStr("r1"));
    auto map = ZoMutableDictionary::dictionary();
    map->setObject(ZoStr("r5"), ZoStr("r1"));
    session->clientChangedRecordIdentifiers(map);
    EXPECT_EQ(text(session->clientInfoForRecordWithIdentifier(ZoStr("r5"))), "sub");
    // The info moves with the rename and is not copied: the old identifier answers nothing.
    EXPECT_FALSE(session->clientInfoForRecordWithIdentifier(ZoStr("r1")));
    session->finishSyncing();
    // A new session reads the info from what the finished one saved. It is then cancelled, as it
    // was opened just for the lookup.
    auto again = beginSession(a, contactEntities());
    EXPECT_EQ(text(again->clientInfoForRecordWithIdentifier(ZoStr("r5"))), "sub");
    again->cancelSyncing();
}

TEST_F(SessionTest, CancelKeepsNothingButClientValues) {
    auto a = registerClient("client.a", contactsWithNumbers());
    auto session = beginSession(a, contactEntities());
    session->pushChangesFromRecord(contact("Ana", "Lima"), ZoStr("a1"));
    // Set on the client while its session is open, but not part of that session's work, so the
    // cancel must leave it in place.
    a->setObject(ZoNumber::no(), ZoStr("CleanForNextSync"));
    session->cancelSyncing();
    EXPECT_TRUE(session->isCancelled());
    EXPECT_THROW(session->pushChangesFromRecord(contact("Rui", "Sá"), ZoStr("a2")), ZoRaised);
    // A try block instead of EXPECT_THROW, because the name of the raised exception is checked
    // too.
    try {
        session->finishSyncing();
        FAIL() << "a cancelled session finished";
    } catch (const ZoRaised& raised) {
        EXPECT_EQ(raised.exception()->name()->utf8(), "HarloSessionCancelledException");
    }
    EXPECT_TRUE(pythonRecords(root.file()).empty());
    EXPECT_EQ(text(a->objectForKey(ZoStr("CleanForNextSync"))), "0");
    // The client is free again.
    auto next = beginSession(a, contactEntities());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->shouldPushAllRecordsForEntityName(HarloEntity_Contacts_Contact.get()))
        << "a cancelled first sync is still the first";
    next->cancelSyncing();
}

TEST_F(SessionTest, OneSessionPerClient) {
    auto a = registerClient("client.a", contactsWithNumbers());
    auto first = beginSession(a, contactEntities());
    ASSERT_TRUE(first);
    // The first session is still open, so the second request is answered with no session.
    // Finishing the first frees the client.
    EXPECT_FALSE(beginSession(a, contactEntities())) << "this process holds one";
    first->finishSyncing();
    EXPECT_TRUE(beginSession(a, contactEntities()));
    // This client was never registered with a description; it too is refused a session.
    auto unknown = HarloClient::clientWithIdentifier(HarloManager::sharedManager()->database(), ZoStr("nobody"));
    EXPECT_FALSE(beginSession(unknown, contactEntities()));
}

TEST_F(SessionTest, ExpiredLeaseCancels) {
    auto a = registerClient("client.a", contactsWithNumbers());
    // Set before the session begins. The sleeps are chosen around 1.5 s: two of 0.8 s add up to
    // 1.6, past the original lease, so the second ping shows that the first one renewed it; the
    // last sleep of 2.0 s outlasts the renewed lease.
    HarloSession::setLeaseDuration(1.5);
    auto session = beginSession(a, contactEntities());
    session->pushChangesFromRecord(contact("Ana", "Lima"), ZoStr("a1"));
    ZoThread::sleepForTimeInterval(0.8);
    session->ping();
    ZoThread::sleepForTimeInterval(0.8);
    session->ping();  // renewed: still alive
    ZoThread::sleepForTimeInterval(2.0);
    EXPECT_THROW(session->finishSyncing(), ZoRaised);
    EXPECT_TRUE(session->isCancelled());
    // The duration is static, so later tests would run with the short lease if it were not set
    // back.
    HarloSession::setLeaseDuration(120);
    EXPECT_TRUE(pythonRecords(root.file()).empty());
}

TEST_F(SessionTest, PushAfterMingleRaises) {
    auto a = registerClient("client.a", contactsWithNumbers());
    auto session = beginSession(a, contactEntities());
    ASSERT_TRUE(preparePull(session, contactEntities()));
    // Preparing the pull closes the push phase. The raise does not cancel the session, which can
    // still be finished.
    EXPECT_THROW(session->pushChangesFromRecord(contact("Ana", "Lima"), ZoStr("a1")), ZoRaised);
    session->finishSyncing();
}

TEST_F(SessionTest, SnapshotsAnswerInTheClientsIdentifiers) {
    auto a = registerClient("client.a", contactsWithNumbers());
    sync(a, pushing({{"a1", contact("Ana", "Lima", {"a2"})}, {"a2", phone("111", "a1")}}));
    auto session = beginSession(a, contactEntities());
    auto snapshot = session->snapshotOfRecordsInTruth();
    auto ids = snapshot->recordIdentifiers();
    std::set<std::string> got;
    for (const auto& i : *ids) got.insert(text(i.get()));
    // The snapshot names records as this client does, a1 and a2, not by truth identifiers.
    EXPECT_EQ(got, (std::set<std::string>{"a1", "a2"}));
    auto found = snapshot->recordsWithIdentifiers(names(std::vector<std::string>{"a1"}));
    // Translation reaches inside the records too: the phone list holds a2.
    EXPECT_EQ(text(cast<ZoDictionary>(found->objectForKey(ZoStr("a1")))->objectForKey("phone numbers")), "a2");
    session->cancelSyncing();
    // The manager gives such a snapshot without an open session; it needs the client to know whose
    // identifiers to use.
    auto viaManager = HarloManager::sharedManager()->snapshotOfRecordsInTruthWithEntityNamesUsingIdentifiersForClient(
        contactEntities(), a);
    EXPECT_EQ(viaManager->count(), 2u);
    EXPECT_EQ(text(viaManager->targetIdentifiersForRelationshipName(ZoStr("contact"), ZoStr("a2"))), "a1");
}

}  // namespace

namespace {

// Recurrences and alarms belong to events and tasks alike.
TEST_F(SessionTest, SubRecordsOfEventsAndTasks) {
    const std::string event = HarloEntity_Calendars_Event.utf8(), task = HarloEntity_Calendars_Task.utf8();
    const std::string recurrence = HarloEntity_Calendars_Recurrence.utf8(), alarm = HarloEntity_Calendars_DisplayAlarm.utf8();
    // "owner" may point to an event or a task. The task is registered without display alarms, so
    // the two owners do not hold the same lists.
    auto a = registerClient("client.cal", {{event, {"summary", "recurrences", "display alarms"}},
                                           {task, {"summary", "recurrences"}},
                                           {recurrence, {"frequency", "owner"}},
                                           {alarm, {"triggerduration", "owner"}}});
    auto entities = names({&HarloEntity_Calendars_Event, &HarloEntity_Calendars_Task, &HarloEntity_Calendars_Recurrence,
                           &HarloEntity_Calendars_DisplayAlarm});
    auto session = beginSession(a, entities);
    auto e = record(HarloEntity_Calendars_Event, {{"summary", "Aula"}});
    setList(e, "recurrences", {"r1"});
    setList(e, "display alarms", {"al1"});
    auto t = record(HarloEntity_Calendars_Task, {{"summary", "Lição"}});
    auto r1 = record(HarloEntity_Calendars_Recurrence, {{"frequency", "weekly"}});
    setList(r1, "owner", {"e1"});
    auto r2 = record(HarloEntity_Calendars_Recurrence, {{"frequency", "daily"}});
    setList(r2, "owner", {"t1"});  // the task does not list it: it joins the task's list
    auto al = record(HarloEntity_Calendars_DisplayAlarm, {{"triggerduration", "-900"}});
    setList(al, "owner", {"e1"});
    // The event goes first although r1 and al1, which its lists name, have not been pushed yet.
    // They must survive until those pushes arrive; only targets still unknown afterwards may be
    // dropped.
    session->pushChangesFromRecord(e, ZoStr("e1"));
    session->pushChangesFromRecord(t, ZoStr("t1"));
    session->pushChangesFromRecord(r1, ZoStr("r1"));
    session->pushChangesFromRecord(r2, ZoStr("r2"));
    session->pushChangesFromRecord(al, ZoStr("al1"));
    session->finishSyncing();
    // Kept for the rest of the test: after the event is deleted, its truth identifiers could no
    // longer be looked up, and those of the task and r2 are needed for the last checks.
    auto m = pythonMappings(root.file())["client.cal"];
    auto records = pythonRecords(root.file());
    EXPECT_EQ(records[m["t1"]]["recurrences"], m["r2"]);
    EXPECT_EQ(records[m["e1"]]["recurrences"], m["r1"]);
    EXPECT_EQ(records[m["e1"]]["display alarms"], m["al1"]);

    auto again = beginSession(a, entities);
    again->deleteRecordWithIdentifier(ZoStr("e1"));
    again->finishSyncing();
    records = pythonRecords(root.file());
    // Of five records, the event, r1 and al1 go. The task and its own recurrence stay, which shows
    // that the deletion follows ownership and not the entity type.
    EXPECT_EQ(records.size(), 2u) << "the event took its recurrence and alarm";
    EXPECT_TRUE(records.count(m["t1"]));
    EXPECT_TRUE(records.count(m["r2"]));
}

}  // namespace

namespace {

// A commit applies its changes onto the truth as it then stands: what
// another client committed in between stays.
TEST_F(SessionTest, CommitsApplyOntoTheTruthAsItThenStands) {
    auto a = registerClient("client.a", {{kContact, {"first name", "last name"}}});
    auto b = registerClient("client.b", {{kContact, {"first name", "last name"}}});
    sync(a, pushing({{"a1", contact("Ana", "Lima")}}));
    std::string t = truthOf("client.a", "a1");
    SyncRun take;
    // client.b accepts the contact as b1, so both clients start from the same Ana Lima.
    take.renames = {{t, "b1"}};
    sync(b, take);

    // This session stays open across a whole session of the other client: it has prepared its pull
    // but not committed when client.b finishes.
    auto first = beginSession(a, contactEntities());
    first->pushChangesFromRecord(contact("Anna", "Lima"), ZoStr("a1"));
    ASSERT_TRUE(preparePull(first, contactEntities()));
    // Meanwhile b changes the other property and commits.
    sync(b, pushing({{"b1", contact("Ana", "Lima Neto")}}));
    // Commits the change of first name alone. Writing the whole record as client.a pushed it would
    // put "Lima" back over client.b's "Lima Neto".
    first->finishSyncing();
    auto records = pythonRecords(root.file());
    EXPECT_EQ(records[t]["first name"], "Anna");
    EXPECT_EQ(records[t]["last name"], "Lima Neto");
    // Each client is then told what the other changed.
    auto toA = sync(a, SyncRun{}).pulled;
    ASSERT_EQ(toA.count("a1"), 1u);
    EXPECT_EQ(text(toA["a1"]->record()->objectForKey("last name")), "Lima Neto");
    auto toB = sync(b, SyncRun{}).pulled;
    ASSERT_EQ(toB.count("b1"), 1u);
    EXPECT_EQ(text(toB["b1"]->record()->objectForKey("first name")), "Anna");
}

}  // namespace
