// The conflicts model over conflicts kept by the framework stand-in:
// contacts with phone and e-mail sub-records, three clients.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "session_support.hpp"
#include "syncui/ConflictsModel.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace tressel::testing;
using namespace syncui;
using syncui::testing::FrameworkLog;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();

// The test root is a member, so it is in place before the constructor body registers the three
// clients, and it goes away after the test body ends.
struct Fixture {
    TruthRoot root;
    Fixture() {
        for (const char* id : {"com.ostrel.A", "com.example.B", "com.example.C"})
            registerClient(id, {{kContact, {}}, {kPhone, {}}, {kMail, {}}}, std::string("Client ") + id);
    }
    // The model is made once per process and keeps what it loaded (an
    // earlier case's): reloaded, it shows this case's conflicts.
    static ConflictsModel* model() {
        // Each call reloads, so a test that goes on working with loaded collections keeps the
        // returned pointer and does not call this again.
        ConflictsModel::sharedInstance()->reloadConflictsFromServer();
        return ConflictsModel::sharedInstance();
    }
    // A failed ASSERT returns from this helper alone. The test is marked as failed, but its body
    // runs on.
    void put(const char* id, Ref<ZoMutableDictionary> r) {
        Ref<ZoError> error;
        ASSERT_TRUE(HarloManager::sharedManager()->truth()->setRecord(r, ZoStr(id), &error)) << id;
    }
    // Writes the contact's side of the relationships, the lists of sub-record identifiers. The
    // sub-records may be stored afterwards, as the tests do, but their identifiers must match the
    // ones given here.
    void contact(const char* id, const char* first, std::initializer_list<const char*> phones,
                 std::initializer_list<const char*> mails = {}) {
        auto c = record(HarloEntity_Contacts_Contact, {{"first name", first}});
        setList(c, "phone numbers", phones);
        setList(c, "email addresses", mails);
        put(id, c);
    }
    // Writes the other side: "contact" is a list even though it holds one owner. Nothing here
    // checks that the owner lists this identifier in turn, so the caller keeps both sides in step.
    void sub(const ZoConstantString& entity, const char* id, const char* value, const char* owner) {
        auto r = record(entity, {{"value", value}});
        setList(r, "contact", {owner});
        put(id, r);
    }
};

// A property conflict on "value" between clients, each with its own text.
Ref<HZDPropertyConflict> valueConflict(std::initializer_list<std::pair<const char*, const char*>> sides,
                                       const char* property = "value") {
    // Sides {A, "111"} and {B, "119"} become the clients [A, B] and the values {A: {value: 111},
    // B: {value: 119}}. A single side gives a conflict with one client, which the test of invalid
    // conflicts uses.
    auto clients = ZoMutableArray::array();
    auto values = ZoMutableDictionary::dictionary();
    for (auto& [client, value] : sides) {
        clients->addObject(ZoStr(client));
        values->setObject(ZoDictionary::dictionaryWithObjectForKey(HZDPropertyValue::valueWithValue(ZoStr(value)), ZoStr(property)),
                          ZoStr(client));
    }
    return HZDPropertyConflict::conflictWithClientIdentifiers(clients, ZoArray::arrayWithObject(ZoStr(property)), values);
}

// Wraps the property conflicts into one conflict on the record. The returned string is the
// conflict's own identifier, not the record's, and can be compared with identifier() later.
Ref<ZoString> recordConflict(const char* id, const ZoConstantString& entity, std::initializer_list<Ref<HZDPropertyConflict>> pcs) {
    auto list = ZoMutableArray::array();
    for (auto& p : pcs) list->addObject(p);
    return HZDConflictManager::recordConflict(ZoStr(id), entity, list);
}

// Looks at the first client's root node and no further, which is enough where the clients' trees
// start at the same record. The dictionary must not be empty, because front() needs an entry.
std::string rootId(ConflictCollection* c) {
    auto entries = c->rootNodesByClientId()->entries();
    return static_cast<HarloRecordGraphNode*>(entries.front().value.get())->recordIdentifier()->utf8();
}

}  // namespace

// The conflicts sit on p1 and e1, and both records name c1 as their contact. Climbing from either
// one ends at c1, so they meet in one collection. p2 has no conflict and serves as the
// counter-example.
TEST(ConflictsModel, SubRecordConflictsOfOneContactFormOneCollection) {
    Fixture f;
    f.contact("c1", "Ann", {"p1", "p2"}, {"e1"});
    f.sub(HarloEntity_Contacts_PhoneNumber, "p1", "111", "c1");
    f.sub(HarloEntity_Contacts_PhoneNumber, "p2", "222", "c1");
    f.sub(HarloEntity_Contacts_EmailAddress, "e1", "a@b", "c1");
    recordConflict("p1", HarloEntity_Contacts_PhoneNumber, {valueConflict({{"com.ostrel.A", "111"}, {"com.example.B", "119"}})});
    recordConflict("e1", HarloEntity_Contacts_EmailAddress, {valueConflict({{"com.ostrel.A", "a@b"}, {"com.example.B", "a@c"}})});
    auto* model = f.model();
    // The Ref keeps the array alive while c, a raw pointer to one of its elements, is in use.
    Ref<ZoArray> collections = model->conflicts();
    ASSERT_EQ(collections->count(), 1u);
    auto* c = cast<ConflictCollection>((*collections)[0]);
    EXPECT_EQ(rootId(c), "c1");
    // Client C is registered but takes part in neither conflict, so it has no tree here.
    EXPECT_EQ(c->rootNodesByClientId()->count(), 2u);
    EXPECT_TRUE(c->entityName()->isEqualToString(HarloEntity_Contacts_Contact));
    EXPECT_TRUE(c->dataClassName()->isEqualToString(HarloDataClass_Contacts));
    EXPECT_TRUE(c->conflictForRecordIdentifier(ZoStr("p1")));
    EXPECT_TRUE(c->conflictForRecordIdentifier(ZoStr("e1")));
    EXPECT_FALSE(c->conflictForRecordIdentifier(ZoStr("p2")));
    EXPECT_EQ(c->conflictingPropertyNamesForRecordIdentifier(ZoStr("p1"))->count(), 1u);
    // Both conflicts name A and B, and these are counted once each, giving 2 and not 4.
    EXPECT_EQ(c->sourceIdentifiers()->count(), 2u);
    // Each client's tree shows that client's side.
    Ref<ZoAttributedString> b = c->formattedStringForClientId(ZoStr("com.example.B"));
    ASSERT_TRUE(b);
    // The stored record says 111, so finding 119 shows that the text was built from B's side of
    // the conflict.
    EXPECT_NE(b->string()->utf8().find("119"), std::string::npos) << b->string()->utf8();
    EXPECT_NE(b->string()->utf8().find("Modified Phone Numbers"), std::string::npos) << b->string()->utf8();
    // Two conflicts were recorded, but they share one top-level record and count as one.
    EXPECT_EQ(countOfTopLevelConflicts(HarloManager::sharedManager()->defaultConflictManager()), 1u);
}

// Here the conflict is on the "contact" relationship itself: A places p1 under c1 and B under c2.
// With no common parent to climb to, p1 stays the root.
TEST(ConflictsModel, DivergentParentsStopTheClimb) {
    Fixture f;
    f.contact("c1", "Ann", {"p1"});
    f.contact("c2", "Bo", {});
    f.sub(HarloEntity_Contacts_PhoneNumber, "p1", "111", "c1");
    // B moved the number to another contact.
    auto clients = ZoArray::arrayWithObjects({ZoStr("com.ostrel.A"), ZoStr("com.example.B")});
    // Each side's value is an array of identifiers, in line with how sub() stores the
    // relationship.
    auto values = ZoDictionary::dictionaryWithPairs(
        {{ZoStr("com.ostrel.A"), ZoDictionary::dictionaryWithObjectForKey(
                                     HZDPropertyValue::valueWithValue(ZoArray::arrayWithObject(ZoStr("c1"))), ZoStr("contact"))},
         {ZoStr("com.example.B"), ZoDictionary::dictionaryWithObjectForKey(
                                      HZDPropertyValue::valueWithValue(ZoArray::arrayWithObject(ZoStr("c2"))), ZoStr("contact"))}});
    HZDConflictManager::recordConflict(ZoStr("p1"), HarloEntity_Contacts_PhoneNumber,
                                       ZoArray::arrayWithObject(HZDPropertyConflict::conflictWithClientIdentifiers(
                                           clients, ZoArray::arrayWithObject(ZoStr("contact")), values)));
    // Opened before model(), because the reload inside it does the climb that writes the message.
    FrameworkLog log;
    Ref<ZoArray> collections = f.model()->conflicts();
    ASSERT_EQ(collections->count(), 1u);
    auto* c = cast<ConflictCollection>((*collections)[0]);
    EXPECT_EQ(rootId(c), "p1");
    EXPECT_EQ(log.count("Divergent parents for recordId p1."), 1u);
    auto* b = cast<HarloRecordGraphNode>(c->rootNodesByClientId()->objectForKey(ZoStr("com.example.B")));
    // The parent hangs below p1 as a child node for "contact", filed under the modify change type
    // because the two clients disagree on that relationship.
    Ref<ZoArray> parents = b->childNodesForRelationship(ZoStr("contact"), HarloChangeTypeModify);
    ASSERT_EQ(parents->count(), 1u);
    auto* parent = cast<HarloRecordGraphNode>((*parents)[0]);
    EXPECT_TRUE(parent->recordIdentifier()->isEqualToString("c2"));
    // The parent is there to tell which contact is meant, so it displays its identity keys and
    // nothing more.
    EXPECT_TRUE(parent->displayKeys()->isEqual(parent->identityKeys()));
}

// Two conflicts that must not be shown, for different reasons: p1's already has a winner, p2's
// names a single client. Loading skips both but deletes just the second.
TEST(ConflictsModel, ResolvedAndInvalidAreSkippedOnlyInvalidRemoved) {
    Fixture f;
    f.contact("c1", "Ann", {"p1"});
    f.contact("c2", "Bo", {"p2"});
    f.sub(HarloEntity_Contacts_PhoneNumber, "p1", "111", "c1");
    f.sub(HarloEntity_Contacts_PhoneNumber, "p2", "222", "c2");
    Ref<ZoString> resolved = recordConflict("p1", HarloEntity_Contacts_PhoneNumber,
                                            {valueConflict({{"com.ostrel.A", "1"}, {"com.example.B", "2"}})});
    recordConflict("p2", HarloEntity_Contacts_PhoneNumber, {valueConflict({{"com.ostrel.A", "1"}})});  // too few clients
    auto* cm = HarloManager::sharedManager()->defaultConflictManager();
    cm->reloadAndReturnConflictsInfo();  // made once per process: it may hold an earlier case's
    // Picks the conflict by the identifier kept above, so p2's conflict gets no winner.
    for (const auto& o : *cm->conflicts())
        if (cast<HZDConflict>(o.get())->identifier()->isEqualToString(resolved))
            cast<HZDConflict>(o.get())->setWinningClientIdentifier(ZoStr("com.ostrel.A"));
    // The winner has to be committed before the model loads, so that the load meets a conflict
    // that is already resolved.
    cm->commitNewlyResolvedConflicts();
    FrameworkLog log;
    EXPECT_EQ(f.model()->conflicts()->count(), 0u);
    // The 2 in the message covers both skipped conflicts, the invalid one included.
    EXPECT_EQ(log.count("Loaded 0 conflict collections, (skipped 2 conflicts which were already resolved)."), 1u);
    EXPECT_EQ(log.count("has too few client Ids!"), 1u);
    // Loading the model changed the stored conflicts, so the manager reads them again before its
    // list is checked.
    cm->reloadAndReturnConflictsInfo();
    ASSERT_EQ(cm->conflicts()->count(), 1u) << "the invalid one went, the resolved one stays";
    EXPECT_TRUE(cast<HZDConflict>((*cm->conflicts())[0])->identifier()->isEqualToString(resolved));
}

// c1 and c3 are in conflict between A and B, c2 between A and C. Grouping by sources moves c3
// ahead of c2.
TEST(ConflictsModel, SimilarSourcesGroupWithRanges) {
    Fixture f;
    const char* sides[3][2] = {{"com.ostrel.A", "com.example.B"}, {"com.ostrel.A", "com.example.C"}, {"com.ostrel.A", "com.example.B"}};
    for (int i = 0; i < 3; ++i) {
        // Named strings, because the helpers take plain character pointers that must stay valid
        // through the calls below.
        std::string c = "c" + std::to_string(i + 1), p = "p" + std::to_string(i + 1);
        // The contacts share a first name and the numbers share their values, so the sources are
        // what sets the groups apart.
        f.contact(c.c_str(), "X", {p.c_str()});
        f.sub(HarloEntity_Contacts_PhoneNumber, p.c_str(), "1", c.c_str());
        recordConflict(p.c_str(), HarloEntity_Contacts_PhoneNumber, {valueConflict({{sides[i][0], "1"}, {sides[i][1], "2"}})});
    }
    auto* model = f.model();
    Ref<ZoArray> ranges;
    Ref<ZoArray> grouped = model->sortedConflictsForDataClassSimilarConflictsRanges(HarloDataClass_Contacts, &ranges);
    ASSERT_EQ(grouped->count(), 3u);
    std::vector<std::string> order;
    for (const auto& c : *grouped) order.push_back(rootId(cast<ConflictCollection>(c.get())));
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c3", "c2"}));
    std::vector<long long> r;
    for (const auto& n : *ranges) r.push_back(cast<ZoNumber>(n.get())->longLongValue());
    // Three numbers for three collections: 1 for each of the pair c1 and c3, 0 for c2, which has
    // no partner.
    EXPECT_EQ(r, (std::vector<long long>{1, 1, 0}));
    ASSERT_EQ(model->dataClasses()->count(), 1u);
    // The collection that supplied the sources is counted as well, so c1 and c3 give 2. Null
    // sources give null, not an empty array.
    EXPECT_EQ(model->similarConflictsWithSources(cast<ConflictCollection>((*grouped)[0])->sourceIdentifiers(), HarloDataClass_Contacts)->count(), 2u);
    EXPECT_FALSE(model->similarConflictsWithSources(nullptr, HarloDataClass_Contacts));
}

TEST(ConflictsModel, ClientOrder) {
    Fixture f;
    // The client found is dereferenced without a check, so the identifier must be registered
    // first. That is why D is registered before its type is set.
    auto set = [](const char* id, const char* type) {
        HarloManager::sharedManager()->clientWithIdentifier(ZoStr(id))->setClientType(type ? ZoStr(type).get() : nullptr);
    };
    set("com.ostrel.A", "app");
    set("com.example.B", "app");
    set("com.example.C", "APP");
    registerClient("com.example.D", {{kContact, {}}});
    set("com.example.D", "another");
    // The input is in neither the expected order nor its reverse. As plain text "com.example.B"
    // comes before "com.ostrel.A", so A ahead of B shows that the maker's client outranks the
    // identifier order.
    auto ids = ZoArray::arrayWithObjects(
        {ZoStr("com.example.zz-unknown"), ZoStr("com.example.C"), ZoStr("com.example.B"), ZoStr("com.ostrel.A"), ZoStr("com.example.D")});
    Ref<ZoArray> sorted = ConflictCollection::sortedClientIdentifiers(ids);
    std::vector<std::string> out;
    for (const auto& s : *sorted) out.push_back(cast<ZoString>(s.get())->utf8());
    // "another" < "app" (same as "APP"); the maker's first; then by identifier; no client last.
    EXPECT_EQ(out, (std::vector<std::string>{"com.example.D", "com.ostrel.A", "com.example.B", "com.example.C",
                                             "com.example.zz-unknown"}));
}

// Follows a decision from the screen model to the stored record: a tentative winner is set, the
// collection is queued, and saveAndReload() writes it and loads the conflicts afresh.
TEST(ConflictsModel, WinnersAreCommittedToTheFramework) {
    Fixture f;
    f.contact("c1", "Ann", {"p1"});
    f.sub(HarloEntity_Contacts_PhoneNumber, "p1", "111", "c1");
    recordConflict("p1", HarloEntity_Contacts_PhoneNumber, {valueConflict({{"com.ostrel.A", "111"}, {"com.example.B", "999"}})});
    auto* model = f.model();
    ASSERT_EQ(model->conflicts()->count(), 1u);
    auto* c = cast<ConflictCollection>((*model->conflicts())[0]);
    // Held in a Ref of its own because it is compared after the reload, when c must no longer be
    // used: the model's list has been replaced by then.
    Ref<ZoString> before = c->uuid();
    c->setTentativeWinner(ZoStr("com.example.B"));
    model->addConflictToBeCommitted(c);
    // One collection is queued, but it has two sources, A and B.
    EXPECT_EQ(model->toBeCommitedConflictsSources()->count(), 2u);
    model->saveAndReload();
    EXPECT_EQ(model->conflicts()->count(), 0u);
    EXPECT_EQ(model->conflictsToBeCommited()->count(), 0u);
    // Read from the stored file and not through the model, so the check proves that B's 999
    // replaced the 111 written at the start.
    auto records = pythonRecords(f.root.file());
    EXPECT_EQ(records["p1"]["value"], "999");
    EXPECT_EQ(HZDConflictManager::storedConflicts()->count(), 0u) << "no unresolved conflict left";
    // A new conflict after the reload gets a new collection identifier.
    recordConflict("p1", HarloEntity_Contacts_PhoneNumber, {valueConflict({{"com.ostrel.A", "1"}, {"com.example.B", "2"}})});
    model->reloadConflictsFromServer();
    ASSERT_EQ(model->conflicts()->count(), 1u);
    // The record and the two clients are the same as before, yet the identifier differs, so it
    // cannot be used to recognise a conflict across reloads.
    EXPECT_FALSE(cast<ConflictCollection>((*model->conflicts())[0])->uuid()->isEqualToString(before));
}

// Calls the climb directly with a starting level, which tests the limit without building a chain
// of a hundred records.
TEST(ConflictsModel, AClimbOfAHundredLevelsAnswersNil) {
    Fixture f;
    f.contact("c1", "Ann", {"p1"});
    f.sub(HarloEntity_Contacts_PhoneNumber, "p1", "111", "c1");
    auto* view = f.model()->recordViewForClientId(ZoStr("com.ostrel.A"));
    ASSERT_TRUE(view);
    auto nodes = ZoMutableDictionary::dictionary();
    // The climb takes one node per client. A single client is enough here, as no parents have to
    // be compared.
    nodes->setObject(view->recordGraphNodeForRecordIdentifier(ZoStr("p1")), ZoStr("com.ostrel.A"));
    FrameworkLog log;
    // At level 99 the climb takes one more step and reaches the limit.
    EXPECT_FALSE(ConflictsModel::faultInParentsForConflictNodes(nodes, 99, nullptr));
    auto lines = log.containing("Schema recursive relationshiop loop in identity keys.  Please file a bug against the "
                                "Contacts schema (contains " + kContact + ").");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].category, "ConflictResolver");
    // Below the limit the same nodes climb to the contact.
    Ref<ZoDictionary> top = ConflictsModel::faultInParentsForConflictNodes(nodes, 0, nullptr);
    ASSERT_TRUE(top);
    EXPECT_TRUE(cast<HarloRecordGraphNode>(top->objectForKey(ZoStr("com.ostrel.A")))->recordIdentifier()->isEqualToString("c1"));
}
