// The generic assembler on records of the framework stand-in's truth and
// session, with test formatters handed out by the phone description.

#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

// UTF-8 copies of the schema names, so the tests can join them into identifiers and suffixes with
// + and compare them with std::string results.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();
const std::string kPhones = HarloRelationship_Contacts_Contact_PhoneNumbers.utf8();
const std::string kMails = HarloRelationship_Contacts_Contact_EmailAddresses.utf8();

Ref<ZoArray> contactEntities() { return names({kContact, kPhone, kMail}); }

// One truth for the table: every case has contacts of its own.
std::map<std::string, Ref<ZoMutableDictionary>> tableRecords() {
    // Each phone number and address is unique across the table, so a value finds exactly one
    // record. Types repeat on purpose: Ana's two "work" numbers call for a counter in the suffix,
    // and Eve's second address has no type at all.
    std::map<std::string, Ref<ZoMutableDictionary>> r;
    r["ana"] = contact("Ana", {"a1", "a2", "a3"});
    r["a1"] = phoneNumber("work", "111", "ana");
    r["a2"] = phoneNumber("work", "112", "ana");
    r["a3"] = phoneNumber("home", "113", "ana");
    r["cleo"] = contact("Cleo", {"c1", "c2", "c3"});
    r["c1"] = phoneNumber("work", "311", "cleo");
    r["c2"] = phoneNumber("home", "312", "cleo");
    r["c3"] = phoneNumber("cell", "313", "cleo");
    r["dora"] = contact("Dora", {"d1", "d2"});
    r["d1"] = phoneNumber("work", "411", "dora");
    r["d2"] = phoneNumber("work", "412", "dora");
    r["eve"] = contact("Eve", {"e1"}, {"m1", "m2"});
    r["e1"] = phoneNumber("work", "511", "eve");
    r["m1"] = emailAddress("home", "eve@a", "eve");
    r["m2"] = emailAddress(nullptr, "eve@b", "eve");
    r["gus"] = contact("Gus", {"g1"}, {"gm"});
    r["g1"] = phoneNumber("work", "711", "gus");
    r["gm"] = emailAddress("home", "gus@a", "gus");
    r["hal"] = contact("Hal", {"h1", "h2"});
    r["h1"] = phoneNumber("work", "811", "hal");
    r["h2"] = phoneNumber("home", "812", "hal");
    return r;
}

// Fixture with a pull already prepared for the phone client. Tests find identifiers through the
// manager's snapshot, by first name or by value, and do not rely on the short keys used for
// seeding.
class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        // The truth is seeded under a different client identifier from the one registered next, so
        // the records are another client's data when the phone pulls them.
        seedTruth("client.source", tableRecords());
        client = registerClient("client.phone", {{kContact, {}}, {kPhone, {}}, {kMail, {}}});
        ASSERT_TRUE(client);
        session = beginSession(client, contactEntities());
        ASSERT_TRUE(session);
        // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
        // checks the session for null first.
        ASSERT_TRUE(preparePull(session, contactEntities()));
        phone = TestPhone::phoneWithKeys(contactKeys());
        manager = TestConduitManager::managerWithPhone(phone, client, session);
        helper = make<TestHelper>();
    }
    void TearDown() override {
        // A test that finishes the session itself sets finished, so that the session is not
        // cancelled after it has already ended.
        if (session && !finished) session->cancelSyncing();
    }
    // Reads the phone and helper members when called, so a test that replaces either must do so
    // first. The check for null does not stop the test; callers that cannot go on without an
    // assembler assert it themselves.
    Ref<GenericAssembler> assembler() {
        auto a = GenericAssembler::initWithPhone(phone, HarloEntity_Contacts_Contact, helper);
        EXPECT_TRUE(a);
        return a;
    }
    HarloRecordSnapshot* snapshot() { return manager->recordSnapShot(); }
    std::string idOfName(const char* first) {
        return identifierWith(snapshot(), HarloAttribute_Contacts_Contact_FirstName, first);
    }
    std::string idOfValue(const char* value) { return identifierWith(snapshot(), ZoStr("value"), value); }
    Ref<ZoDictionary> recordOf(const std::string& id) {
        return cast<ZoDictionary>(snapshot()->recordsWithIdentifiers(names({id}))->objectForKey(id));
    }
    // Builds the device object of the contact with this first name. The refuse flag goes straight
    // to the assembler. An unknown name is reported as a failure, but the build is still attempted
    // with an empty identifier.
    Ref<GenericDataClass> build(GenericAssembler* a, const char* first, bool refuse) {
        auto id = idOfName(first);
        EXPECT_FALSE(id.empty()) << first;
        return a->buildObjectFromEngineEntities(recordOf(id), ZoStr(id), refuse, nullptr);
    }
    // Values of the sub-records in the device's order. A missing list and an empty one both come
    // back as an empty vector, so a test that must tell them apart looks at the dictionary
    // directly.
    std::vector<std::string> subValues(GenericDataClass* o, const std::string& key) {
        std::vector<std::string> out;
        if (auto* list = cast<ZoArray>(o->mutableDictionary()->objectForKey(key)))
            for (const auto& sub : *list) out.push_back(text(cast<ZoDictionary>(sub.get())->objectForKey("value")));
        return out;
    }
    // Identifiers the object has in its bag: the master and the sub-records that were accepted.
    std::vector<std::string> bagIdentifiers(GenericDataClass* o) {
        std::vector<std::string> out;
        for (auto& e : o->pseudoRecord()->computeBag()->entries()) out.push_back(text(e.key));
        return out;
    }
    std::vector<std::string> refused(GenericDataClass* o) { return strings(o->pseudoRecord()->refused()); }
    bool hasClientInfo(const std::string& id) { return session->clientInfoForRecordWithIdentifier(ZoStr(id)) != nullptr; }

    // Declared before the other members, so it is constructed first and destroyed last, after the
    // client and session have been released.
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> manager;
    Ref<TestHelper> helper;
    bool finished = false;
};

// Borrowed pointers to the loop's assembler and object, valid only while the check runs.
struct AssemblyCheck {
    GenericAssembler* a;
    GenericDataClass* o;
};

// One row of the table. The setUp function may be null and runs before the assembler is made; the
// check function is required and runs once the object is built.
struct PullCase {
    const char* what;
    const char* contact;
    bool refuse;
    std::function<void(TestPhone*, TestHelper*)> setUp;
    std::function<void(AssemblyCheck&)> check;
};

}  // namespace

TEST_F(Assembly, PullAndPushCases) {
    // Gives the first element of the bag entry for an identifier, which is the suffix the
    // sub-record gets behind the master's identifier. An identifier that is not in the bag gives
    // "-", which no expected suffix equals.
    auto suffixOf = [&](GenericDataClass* o, const std::string& id) {
        for (auto& e : o->pseudoRecord()->computeBag()->entries())
            if (text(e.key) == id) return text(cast<ZoArray>(e.value.get())->objectAtIndex(0));
        return std::string("-");
    };
    const std::string E = kPhone;
    std::vector<PullCase> cases = {
        {"typed work, work, home", "Ana", true, nullptr,
         [&](AssemblyCheck& c) {
             EXPECT_EQ(subValues(c.o, kPhones), (std::vector<std::string>{"111", "112", "113"}));
             // A suffix is the entity name and the type, each after a colon. The first "work" has
             // no counter, the second gets ":1", and "home" starts afresh without one.
             EXPECT_EQ(suffixOf(c.o, idOfValue("111")), ":" + E + ":work");
             EXPECT_EQ(suffixOf(c.o, idOfValue("112")), ":" + E + ":work:1");
             EXPECT_EQ(suffixOf(c.o, idOfValue("113")), ":" + E + ":home");
             // Positions are kept as client information for the push.
             for (const char* v : {"111", "112", "113"}) EXPECT_TRUE(hasClientInfo(idOfValue(v))) << v;
             // Split back: the same three identifiers, in stored order.
             auto records = c.a->buildRecordsFromObject(c.o);
             std::string M = text(c.o->masterIdentifier());
             // Pushed identifiers are the master's identifier followed by the suffix, so for
             // master M the number 112 is pushed as M, the entity name, "work" and "1", joined by
             // colons.
             std::vector<std::string> expected = {M + ":" + E + ":work", M + ":" + E + ":work:1", M + ":" + E + ":home"};
             EXPECT_EQ(strings(cast<ZoDictionary>(records->objectForKey(M))->objectForKey(kPhones)), expected);
             for (auto& id : expected) {
                 // Every identifier in the master's list must have a record of its own, with the
                 // entity name and the relation back to the master that the device's form leaves
                 // out.
                 auto* sub = cast<ZoDictionary>(records->objectForKey(id));
                 ASSERT_TRUE(sub) << id;
                 EXPECT_EQ(text(sub->objectForKey(HarloRecordEntityNameKey.get())), E);
                 EXPECT_EQ(strings(sub->objectForKey(HarloRelationship_Contacts_PhoneNumber_Contact.get())),
                           std::vector<std::string>{M});
             }
             // The device record's sub-records carry no entity name and no back relation.
             auto* first = cast<ZoDictionary>(cast<ZoArray>(c.o->mutableDictionary()->objectForKey(kPhones))->objectAtIndex(0));
             EXPECT_FALSE(first->objectForKey(HarloRecordEntityNameKey.get()));
             EXPECT_FALSE(first->objectForKey(HarloRelationship_Contacts_PhoneNumber_Contact.get()));
         }},
        {"a maximum of 2 with the refuse flag", "Cleo", true,
         [](TestPhone* p, TestHelper*) { p->formatter(HarloEntity_Contacts_PhoneNumber)->setMaxRecord(2); },
         [&](AssemblyCheck& c) {
             // The first two numbers in relation order fill the maximum; 313 is the third and is
             // refused because the flag is on.
             EXPECT_EQ(subValues(c.o, kPhones), (std::vector<std::string>{"311", "312"}));
             EXPECT_EQ(refused(c.o), std::vector<std::string>{idOfValue("313")});
             // The master's list names only the accepted ones.
             EXPECT_EQ(strings(c.o->pseudoRecord()->_record()->objectForKey(kPhones)),
                       (std::vector<std::string>{idOfValue("311"), idOfValue("312")}));
         }},
        {"the refuse flag off", "Dora", false,
         [](TestPhone* p, TestHelper*) { p->formatter(HarloEntity_Contacts_PhoneNumber)->setMaxRecord(1); },
         [&](AssemblyCheck& c) {
             // With a maximum of 1 the number 412 is still left out of the device's list, but
             // nothing is recorded as refused. No position is stored either, not even for the
             // accepted 411.
             EXPECT_EQ(subValues(c.o, kPhones), std::vector<std::string>{"411"});
             EXPECT_TRUE(refused(c.o).empty());
             EXPECT_FALSE(hasClientInfo(idOfValue("411")));
             EXPECT_FALSE(hasClientInfo(idOfValue("412")));
         }},
        {"an extra-key relation", "Eve", true,
         [](TestPhone*, TestHelper* h) { h->extraKeys = {HarloRelationship_Contacts_Contact_EmailAddresses.utf8()}; },
         [&](AssemblyCheck& c) {
             // An extra-key relation is kept out of the master's own record, while its sub-records
             // still reach the device's dictionary. The push mirrors this: both addresses become
             // records, but the master does not list them.
             EXPECT_FALSE(c.o->pseudoRecord()->_record()->objectForKey(kMails));
             EXPECT_EQ(subValues(c.o, kMails), (std::vector<std::string>{"eve@a", "eve@b"}));
             // A null type is written as "(null)" in the suffix, so the untyped address still gets
             // an identifier that can be rebuilt on the push.
             EXPECT_EQ(suffixOf(c.o, idOfValue("eve@b")), ":" + kMail + ":(null)");
             auto records = c.a->buildRecordsFromObject(c.o);
             std::string M = text(c.o->masterIdentifier());
             EXPECT_FALSE(cast<ZoDictionary>(records->objectForKey(M))->objectForKey(kMails));
             EXPECT_TRUE(records->objectForKey(ZoStr(M + ":" + kMail + ":home")));
             EXPECT_TRUE(records->objectForKey(ZoStr(M + ":" + kMail + ":(null)")));
         }},
        {"a relation key the phone lacks", "Hal", true,
         [](TestPhone*, TestHelper* h) { h->relationKeys.push_back(HarloRelationship_Contacts_Contact_URLs.utf8()); },
         [&](AssemblyCheck& c) {
             // The helper's additional URLs key is dropped from the master's relation keys, and
             // the phone numbers are assembled as usual.
             EXPECT_EQ(strings(c.a->masterRelationKeys()), (std::vector<std::string>{kPhones, kMails}));
             EXPECT_EQ(subValues(c.o, kPhones), (std::vector<std::string>{"811", "812"}));
         }},
        {"a sub-record rejected by formatting", "Gus", true,
         [](TestPhone* p, TestHelper*) { p->formatter(HarloEntity_Contacts_EmailAddress)->rejectValues = {"gus@a"}; },
         [&](AssemblyCheck& c) {
             // Gus has a single address, so rejecting it leaves no list at all under the key, not
             // an empty one.
             EXPECT_FALSE(c.o->mutableDictionary()->objectForKey(kMails));
             EXPECT_EQ(refused(c.o), std::vector<std::string>{idOfValue("gus@a")});
             EXPECT_EQ(bagIdentifiers(c.o).size(), 2u);  // the master and its phone number
         }},
    };
    // The session is shared by all the cases, so client information stored by one is still there
    // for the next. Dora's check that none exists holds because no other case touches her records.
    for (auto& pc : cases) {
        SCOPED_TRACE(pc.what);
        // Limits and rejections live in the formatters and must not leak into the next case:
        // Dora's maximum of 1 would otherwise cost Hal his second number, 812.
        phone->formatters.clear();
        helper = make<TestHelper>();
        if (pc.setUp) pc.setUp(phone, helper);
        // Opened before the assembler is made, so that messages from its creation are captured
        // too.
        base_teste::LogCapture log;
        auto a = assembler();
        ASSERT_TRUE(a);
        auto o = build(a, pc.contact, pc.refuse);
        ASSERT_TRUE(o);
        EXPECT_EQ(text(o->masterIdentifier()), idOfName(pc.contact));
        EXPECT_TRUE(o->originalRecord());
        AssemblyCheck c{a, o};
        pc.check(c);
        // Tested after the check, so it also covers objects that have been split for a push in the
        // meantime.
        EXPECT_FALSE(o->isEditable());
        // The case is recognised by its text, so this string and the one in the table must be
        // changed together.
        if (std::string(pc.what) == "a relation key the phone lacks") {
            EXPECT_TRUE(log.contains("removing"));
        }
    }
}

TEST_F(Assembly, AMasterRefusedByFormattingRefusesItsSubRecords) {
    phone->formatter(HarloEntity_Contacts_Contact)->rejectRecord = true;
    auto a = assembler();
    base_teste::LogCapture log;
    // The refuse flag does not help here: when formatting rejects the master, no object comes back
    // and the attempt is logged.
    EXPECT_FALSE(build(a, "Hal", true));
    EXPECT_TRUE(log.contains("you cannot refuse the master record, use filtering instead"));
    // Looked up before the session is finished, because the lookups go through the manager that
    // was built on it.
    std::string h1 = idOfValue("811"), h2 = idOfValue("812"), hal = idOfName("Hal");
    session->finishSyncing();
    finished = true;
    // Refused records are not offered again until they change; the master,
    // never answered, is.
    auto again = beginSession(client, contactEntities());
    ASSERT_TRUE(again);
    ASSERT_TRUE(preparePull(again, contactEntities()));
    auto pulled = tressel::testing::pullAll(again, contactEntities());
    EXPECT_TRUE(pulled.count(hal));
    EXPECT_FALSE(pulled.count(h1));
    EXPECT_FALSE(pulled.count(h2));
    // TearDown knows only the fixture's session, so this second one has to be ended here.
    again->cancelSyncing();
}

TEST_F(Assembly, HandMadeSnapshotsRepeatsAndMissingTargets) {
    // Lists the truth cannot hold: an identifier twice, a target it lacks.
    auto records = ZoMutableDictionary::dictionary();
    auto m = contact("Ivo", {"x1", "x1", "x2"});
    records->setObject(m, ZoStr("M"));
    records->setObject(phoneNumber("work", "911", "M"), ZoStr("x1"));
    records->setObject(phoneNumber("home", "912", "M"), ZoStr("x2"));
    auto lost = contact("Jan", {"y1", "gone", "y2"});
    records->setObject(lost, ZoStr("N"));
    records->setObject(phoneNumber("work", "921", "N"), ZoStr("y1"));
    records->setObject(phoneNumber("home", "922", "N"), ZoStr("y2"));
    auto a = HandFedAssembler::initWithPhone(phone, HarloEntity_Contacts_Contact, helper);
    // The assembler must be given this snapshot before it builds, since identifiers such as "x1"
    // exist only in these hand-made records.
    a->handMade = HarloRecordSnapshot::snapshotWithRecords(records);

    auto o = a->buildObjectFromEngineEntities(m, ZoStr("M"), false, nullptr);
    ASSERT_TRUE(o);
    // The repeated x1 yields 911 only once on the device, whereas the master's record keeps its
    // list exactly as it came, repeat included.
    EXPECT_EQ(subValues(o, kPhones), (std::vector<std::string>{"911", "912"}));
    EXPECT_EQ(strings(o->pseudoRecord()->_record()->objectForKey(kPhones)), (std::vector<std::string>{"x1", "x1", "x2"}));

    // Opened after Ivo's build, so the message can only come from Jan's list with the missing
    // target.
    base_teste::LogCapture log;
    auto n = a->buildObjectFromEngineEntities(lost, ZoStr("N"), false, nullptr);
    ASSERT_TRUE(n);
    EXPECT_TRUE(log.contains("bug in the engine, we get a record ID the truth knows nothing about, skipping it"));
    // The relation ends at the missing target: y1 stays, no list is set.
    EXPECT_EQ(subValues(n, kPhones), std::vector<std::string>{"921"});
    EXPECT_FALSE(n->pseudoRecord()->_record()->objectForKey(kPhones));

    // The helper's order is the device's.
    helper->sorter = [](ZoMutableArray* ids, const ZoDictionary*) { ids->sortUsingSelector("compare:"); };
    auto reversed = contact("Kai", {"z2", "z1"});
    records->setObject(reversed, ZoStr("K"));
    records->setObject(phoneNumber("work", "931", "K"), ZoStr("z1"));
    records->setObject(phoneNumber("work", "932", "K"), ZoStr("z2"));
    // A new snapshot is made because Kai's records were added after the first one was taken.
    a->handMade = HarloRecordSnapshot::snapshotWithRecords(records);
    auto k = a->buildObjectFromEngineEntities(reversed, ZoStr("K"), false, nullptr);
    EXPECT_EQ(subValues(k, kPhones), (std::vector<std::string>{"931", "932"}));
    EXPECT_EQ(strings(k->pseudoRecord()->_record()->objectForKey(kPhones)), (std::vector<std::string>{"z2", "z1"}));

    // Another entity's record, and none, give no object.
    EXPECT_FALSE(a->buildObjectFromEngineEntities(phoneNumber("work", "1", "M"), ZoStr("x9"), false, nullptr));
    EXPECT_FALSE(a->buildObjectFromEngineEntities(nullptr, ZoStr("x9"), false, nullptr));
}

TEST_F(Assembly, PushedSubRecordsComeInStoredOrderThenNewOnes) {
    auto a = assembler();
    // Stored positions of two known sub-records, the second one first.
    session->setClientInfo(ZoNumber::numberWithInt(1), ZoStr("P:" + kPhone + ":work"));
    session->setClientInfo(ZoNumber::numberWithInt(0), ZoStr("P:" + kPhone + ":home"));
    auto device = ZoMutableDictionary::dictionary();
    device->setObject(ZoStr("Lia"), HarloAttribute_Contacts_Contact_FirstName.get());
    auto list = ZoMutableArray::array();
    for (auto [type, value] : {std::pair{"cell", "1"}, std::pair{"work", "2"}, std::pair{"home", "3"}}) {
        auto sub = ZoMutableDictionary::dictionary();
        sub->setObject(ZoStr(type), "type");
        sub->setObject(ZoStr(value), "value");
        list->addObject(sub);
    }
    list->addObject(ZoStr("not a record"));  // device data of the wrong shape is left out
    device->setObject(list, ZoStr(kPhones));
    auto o = GenericDataClass::initWithDictionary(device, ZoStr("P"), nullptr);
    auto records = a->buildRecordsFromObject(o);
    auto* master = cast<ZoDictionary>(records->objectForKey("P"));
    ASSERT_TRUE(master);
    // The device lists cell, work, home. Home has stored position 0 and work has 1, so they come
    // first in that order; cell has no position and follows them.
    EXPECT_EQ(strings(master->objectForKey(kPhones)),
              (std::vector<std::string>{"P:" + kPhone + ":home", "P:" + kPhone + ":work", "P:" + kPhone + ":cell"}));
    EXPECT_EQ(text(master->objectForKey(HarloRecordEntityNameKey.get())), kContact);
    // The master and three phone numbers; the stray string adds no record.
    EXPECT_EQ(records->count(), 4u);

    // Reassembled, the split records fold back into the device's shape.
    auto back = a->reassembledRecordWithRecords(records, ZoStr("P"), phone);
    auto* phones = cast<ZoArray>(back->objectForKey(kPhones));
    ASSERT_TRUE(phones);
    ASSERT_EQ(phones->count(), 3u);
    auto* firstBack = cast<ZoDictionary>(phones->objectAtIndex(0));
    // Reassembly follows the master's list, not the device's original order, so the first entry is
    // the home number with value "3".
    EXPECT_EQ(text(firstBack->objectForKey("value")), "3");
    EXPECT_FALSE(firstBack->objectForKey(HarloRecordEntityNameKey.get()));
    EXPECT_FALSE(firstBack->objectForKey(HarloRelationship_Contacts_PhoneNumber_Contact.get()));
    EXPECT_FALSE(back->objectForKey(kMails));

    // Without a master formatter, or when it gives nothing, nothing is pushed.
    phone->formatter(HarloEntity_Contacts_Contact)->dropInStandard = true;
    base_teste::LogCapture log;
    // Nothing at all is returned, not even the phone numbers, although the device object still
    // holds them.
    EXPECT_EQ(a->buildRecordsFromObject(o)->count(), 0u);
    EXPECT_TRUE(log.contains("how is it possible that the phone pushes a degenerated record"));
    // A device record that is no dictionary splits as an empty one.
    phone->formatter(HarloEntity_Contacts_Contact)->dropInStandard = false;
    auto odd = GenericDataClass::initWithDictionary(ZoStr("junk"), ZoStr("Q"), nullptr);
    EXPECT_EQ(a->buildRecordsFromObject(odd)->count(), 0u);
}

TEST_F(Assembly, NoticesReachEveryFormatter) {
    auto a = assembler();
    a->awakeFromSynchronization();
    a->setSnapShotForPullPhase(snapshot());
    for (auto& [name, f] : phone->formatters) {
        EXPECT_EQ(f->awakened, 1) << name;
        EXPECT_EQ(f->snapshots, 1) << name;
    }
    // The loop above would pass on an empty map, so the count proves that there was a formatter
    // for each of the three entities.
    EXPECT_EQ(phone->formatters.size(), 3u);
    // A master without formatter works without master formatting.
    phone->formatters.clear();
    phone->withoutFormatter = {kContact};
    // Must be open before the assembler is made, because the missing formatter is reported at
    // creation, before anything is built.
    base_teste::LogCapture log;
    auto bare = assembler();
    EXPECT_TRUE(log.contains("no formatter for"));
    auto o = build(bare, "Ana", false);
    ASSERT_TRUE(o);
    EXPECT_EQ(subValues(o, kPhones).size(), 3u);
}
