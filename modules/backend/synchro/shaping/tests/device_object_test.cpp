// Device objects and their records under assembly: the relation views,
// the bag, archives read back by Python's plistlib and by the restricted
// reader, and acceptance or refusal seen in the framework stand-in.

#include <gtest/gtest.h>

#include <cstdio>

#include "base_teste/LogCapture.hpp"
#include "pasta_temp.hpp"
#include "shaping_support.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;

namespace {

const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();
const std::string kPhones = HarloRelationship_Contacts_Contact_PhoneNumbers.utf8();

// Builds a sub-record with just the two keys the view tests read. It names no entity and no owner,
// so it serves the hand-assembled objects here but not the seeded records of the Acknowledgement
// fixture.
Ref<ZoMutableDictionary> sub(const char* type, const char* value) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(type), "type");
    d->setObject(ZoStr(value), "value");
    return d;
}

// A master M with three phone numbers p1, p2, p3 under assembly.
Ref<GenericDataClass> threePhones() {
    // The object is filled as an assembler would fill it: master identifier, attributes, the
    // relation's list of identifiers, then one record per identifier. The relation must name p1 to
    // p3, because the tests compare what is left of that list with what the views removed.
    auto o = GenericDataClass::init();
    o->setMasterIdentifier(ZoStr("M"));
    auto attributes = ZoMutableDictionary::dictionary();
    attributes->setObject(ZoStr("Ana"), HarloAttribute_Contacts_Contact_FirstName.get());
    o->setMainAttributes(attributes);
    o->setRelation(cast<ZoMutableArray>(names({"p1", "p2", "p3"})->mutableCopy()), ZoStr(kPhones));
    const char* values[] = {"111", "222", "333"};
    // Suffixes count from 0 and identifiers from 1: i = 2 stores value 333 under ":E:2" for "p3".
    // The bag test relies on this pairing to show that a suffix stays with its record when an
    // earlier one is removed.
    for (int i = 0; i < 3; ++i)
        o->addValue(sub("work", values[i]), ZoStr(kPhones), ZoStr(":E:" + std::to_string(i)),
                    ZoStr("p" + std::to_string(i + 1)));
    return o;
}

// Anything that does not cast to an array gives an empty vector, so a missing relation shows as a
// failed comparison and not as a crash.
std::vector<std::string> valuesIn(const ZoObject* list) {
    std::vector<std::string> out;
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(list)))
        for (ZoUInteger i = 0; i < a->count(); ++i) out.push_back(text(cast<ZoDictionary>(a->objectAtIndex(i))->objectForKey("value")));
    return out;
}

}  // namespace

namespace shaping_teste {
// A codable class that is no device object.
class NotADeviceObject : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(NotADeviceObject)
public:
    NotADeviceObject() = default;
    // Writes under "GG_masterId", a key the device object's archive has as well, so that the
    // refusal tested below rests on the class name and not on an archive without familiar content.
    void encodeWithCoder(ZoCoder* coder) const override { coder->encodeObject(ZoStr("M"), "GG_masterId"); }
    Ref<ZoObject> initWithCoder(ZoCoder*) override { return self(); }
};
ZO_DEFINE_CLASS(NotADeviceObject, ZoObject)
}  // namespace shaping_teste

// The view, the identifier list and the computed record must agree after one removal. Index 1 is
// p2: it moves to refused(), _record() keeps the identifiers p1 and p3, and mutableDictionary()
// holds their records, 111 and 333.
TEST(RecordsUnderAssembly, RemovingThroughTheViewRefusesWhatThePhoneDoesNotGet) {
    auto o = threePhones();
    auto view = o->valueForKey(ZoStr(kPhones));
    auto list = cast<ZoMutableArray>(view);
    ASSERT_TRUE(cast<QLOPseudoArray>(view));
    EXPECT_EQ(list->count(), 3u);
    list->removeObjectAtIndex(1);
    EXPECT_EQ(list->count(), 2u);
    EXPECT_EQ(strings(o->pseudoRecord()->refused()), std::vector<std::string>{"p2"});
    EXPECT_EQ(strings(o->pseudoRecord()->_record()->objectForKey(kPhones)), (std::vector<std::string>{"p1", "p3"}));
    EXPECT_EQ(valuesIn(o->mutableDictionary()->objectForKey(kPhones)), (std::vector<std::string>{"111", "333"}));
    // The bag: the master and the two left, each with suffix and record.
    auto bag = o->pseudoRecord()->computeBag();
    // Three entries are M, p1 and p3. An entry is an array with the suffix at index 0 and the
    // record at index 1; the master's suffix is empty, and p3 still has ":E:2" although it is now
    // second in the list.
    EXPECT_EQ(bag->count(), 3u);
    EXPECT_FALSE(bag->objectForKey("p2"));
    EXPECT_EQ(text(cast<ZoArray>(bag->objectForKey("M"))->objectAtIndex(0)), "");
    EXPECT_EQ(text(cast<ZoArray>(bag->objectForKey("p3"))->objectAtIndex(0)), ":E:2");
}

// Index 0 is removed until the view is empty, so the refusals come in the order p1, p2, p3. The
// computed record must then lack the relation key altogether instead of holding an empty array,
// while the contact's own attributes stay.
TEST(RecordsUnderAssembly, RemovingEverySubRecordDropsTheKey) {
    auto o = threePhones();
    auto list = cast<ZoMutableArray>(o->valueForKey(ZoStr(kPhones)));
    while (list->count() > 0) list->removeObjectAtIndex(0);
    EXPECT_FALSE(o->mutableDictionary()->objectForKey(kPhones));
    EXPECT_EQ(strings(o->pseudoRecord()->refused()), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(text(o->mutableDictionary()->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())), "Ana");
}

TEST(RecordsUnderAssembly, AChangeMadeThroughTheViewShowsInTheRecordAndTheBag) {
    auto o = threePhones();
    auto list = cast<ZoMutableArray>(o->valueForKey(ZoStr(kPhones)));
    // The element handed out by the view is the stored mutable record itself, so changing it needs
    // no write back. A view that returned copies would leave 111 in the bag and in the computed
    // record.
    cast<ZoMutableDictionary>(list->objectAtIndex(0))->setObject(ZoStr("999"), "value");
    auto bag = o->pseudoRecord()->computeBag();
    auto* p1 = cast<ZoDictionary>(cast<ZoArray>(bag->objectForKey("p1"))->objectAtIndex(1));
    EXPECT_EQ(text(p1->objectForKey("value")), "999");
    EXPECT_EQ(valuesIn(o->mutableDictionary()->objectForKey(kPhones)), (std::vector<std::string>{"999", "222", "333"}));
    EXPECT_THROW(list->objectAtIndex(3), ZoRaised);
}

TEST(RecordsUnderAssembly, EditingEndsWhenTheRecordIsComputed) {
    auto o = GenericDataClass::init();
    o->setMasterIdentifier(ZoStr("M"));
    o->setValueForKey(ZoStr("Bo"), ZoStr("first name"));
    EXPECT_EQ(text(o->valueForKey(ZoStr("first name"))), "Bo");
    // A master without sub-records: one bag entry, empty suffix.
    auto bag = o->pseudoRecord()->computeBag();
    ASSERT_EQ(bag->count(), 1u);
    EXPECT_EQ(text(cast<ZoArray>(bag->objectForKey("M"))->objectAtIndex(0)), "");
    // Called for its effect alone: computing the record closes the object for editing. After that,
    // reading by key and adding a sub-record both raise, so a caller must do all assembly before
    // it asks for the dictionary.
    o->mutableDictionary();
    EXPECT_FALSE(o->isEditable());
    EXPECT_THROW(o->valueForKey(ZoStr("first name")), ZoRaised);
    EXPECT_THROW(o->addValue(sub("work", "1"), ZoStr(kPhones), ZoStr(":E:work"), ZoStr("p9")), ZoRaised);
    // Properties: none given, none set, none there.
    o->setProperty(nullptr, ZoStr("x"));
    // Setting a null property must not create an empty property dictionary, since allProperties()
    // is expected to stay null until a real value is set.
    EXPECT_FALSE(o->allProperties());
    o->setBooleanProperty(true, ZoStr("flag"));
    EXPECT_TRUE(cast<ZoNumber>(o->propertyForKey(ZoStr("flag")))->boolValue());
}

TEST(DeviceObjectArchive, HoldsTheComputedRecordAndReadsBackRestricted) {
    teste::PastaTemp tmp;
    auto o = threePhones();
    o->setOriginalRecord(contact("Ana", {"p1", "p2", "p3"}));
    o->setProperty(ZoStr("v"), ZoStr("prop"));
    ASSERT_TRUE(o->isEditable());  // nothing asked for the record yet
    Ref<ZoError> error;
    // Archiving asks for the computed record, so it ends editing as a side effect; the checks of
    // isEditable() before and after pin that down.
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(o, &error);
    ASSERT_TRUE(data) << text(error);
    EXPECT_FALSE(o->isEditable());
    auto path = (tmp / "object.archive").string();
    ASSERT_TRUE(data->writeToFile(ZoStr(path), true));
    // Python follows the keyed archive by hand: $top names the root, $objects is the table, and a
    // reference's .data is an index into that table. In a dictionary, ZO.keys and ZO.objects run
    // in parallel. The dollar signs are escaped because the script sits in double quotes, where
    // the shell would expand them.
    std::string cmd =
        "/usr/bin/python3 -c \"import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb')); o=d['\\$objects']; r=o[d['\\$top']['root'].data]\n"
        "keys=[k for k in r if k!='\\$class']\n"
        "rec=o[r['GG_mutableDictionary'].data]\n"
        "ks=[o[u.data] for u in rec['ZO.keys']]; vs=[o[u.data] for u in rec['ZO.objects']]\n"
        "phones=[o[u.data] for u in vs[ks.index(sys.argv[2])]['ZO.objects']]\n"
        "print(o[r['\\$class'].data]['\\$classname'], ','.join(keys), o[r['GG_masterId'].data], len(phones))\" " +
        path + " '" + kPhones + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    char buf[512] = {0};
    std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    // The keys are printed in stored order, so this fixes the order of encoding as well as the
    // names. GG_orignalRecord must keep that spelling, or existing archives would no longer be
    // read under the same key. The final 3 counts the phone records.
    EXPECT_EQ(std::string(buf, n),
              "GenericDataClass GG_mutableDictionary,GG_masterId,GG_orignalRecord,properties,assembledRecord M 3\n");

    auto back = GenericDataClass::objectWithArchive(data);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->isEditable());
    // An object read back has its computed record but no record under assembly. Its sub-records
    // are therefore read through mutableDictionary(), and valueForKey raises.
    EXPECT_FALSE(back->pseudoRecord());
    EXPECT_EQ(valuesIn(back->mutableDictionary()->objectForKey(kPhones)), (std::vector<std::string>{"111", "222", "333"}));
    EXPECT_EQ(text(back->masterIdentifier()), "M");
    EXPECT_EQ(text(back->propertyForKey(ZoStr("prop"))), "v");
    EXPECT_TRUE(back->originalRecord());
    EXPECT_THROW(back->valueForKey(ZoStr(kPhones)), ZoRaised);

    // An archive of another class is refused by the restricted read.
    base_teste::LogCapture log;
    auto other = ZoKeyedArchiver::archivedDataWithRootObject(make<NotADeviceObject>());
    ASSERT_TRUE(other);
    EXPECT_FALSE(GenericDataClass::objectWithArchive(other));
    EXPECT_TRUE(log.contains("not among the classes"));
    // Bytes that are no archive give null and no exception, the same outcome as an archive of a
    // foreign class.
    EXPECT_FALSE(GenericDataClass::objectWithArchive(ZoData::dataWithBytes("junk", 4)));
}

// Acceptance and refusal on objects assembled from a pulled contact.
class Acknowledgement : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        std::map<std::string, Ref<ZoMutableDictionary>> records;
        records["ana"] = contact("Ana", {"w", "h"}, {"m"});
        records["w"] = phoneNumber("work", "111", "ana");
        records["h"] = phoneNumber("home", "222", "ana");
        records["m"] = emailAddress("home", "ana@x", "ana");
        seedTruth("client.source", records);
        client = registerClient("client.phone", {{kContact, {}}, {kPhone, {}}, {kMail, {}}});
        session = beginSession(client, names({kContact, kPhone, kMail}));
        ASSERT_TRUE(session);
        ASSERT_TRUE(preparePull(session, names({kContact, kPhone, kMail})));
        phone = TestPhone::phoneWithKeys(contactKeys());
        manager = TestConduitManager::managerWithPhone(phone, client, session);
        helper = make<TestHelper>();
        // The e-mail address is rejected by formatting: set aside for refusal.
        phone->formatter(HarloEntity_Contacts_EmailAddress)->rejectValues = {"ana@x"};
        assembler = GenericAssembler::initWithPhone(phone, HarloEntity_Contacts_Contact, helper);
        auto* snapshot = manager->recordSnapShot();
        // Identifiers are looked up by content in the phone client's snapshot, not assumed to be
        // the seeded keys ana, w, h and m. M is the contact, W the work number, H the home number
        // and A the address that formatting rejects.
        M = identifierWith(snapshot, HarloAttribute_Contacts_Contact_FirstName, "Ana");
        W = identifierWith(snapshot, ZoStr("value"), "111");
        H = identifierWith(snapshot, ZoStr("value"), "222");
        A = identifierWith(snapshot, ZoStr("value"), "ana@x");
        auto record = cast<ZoDictionary>(snapshot->recordsWithIdentifiers(names({M}))->objectForKey(M));
        // Just the contact's record is handed over; the assembler reaches the numbers and the
        // address through its relations. The rejection has to be set on the formatter before this
        // call, because the address is sorted out while the object is built.
        object = assembler->buildObjectFromEngineEntities(record, ZoStr(M), true, nullptr);
        ASSERT_TRUE(object);
    }
    void TearDown() override {
        // A test that stops at a failed assertion leaves its session open, so it is cancelled
        // here; after finish() there is nothing left to cancel.
        if (!finished) session->cancelSyncing();
    }
    void finish() {
        session->finishSyncing();
        finished = true;
    }
    // What the next sync offers the phone client.
    std::set<std::string> offeredNext() {
        // Opens a second session for the same client, so call it after finish(). Cancelling at the
        // end leaves the offered changes unanswered.
        auto next = beginSession(client, names({kContact, kPhone, kMail}));
        EXPECT_TRUE(next);
        EXPECT_TRUE(preparePull(next, names({kContact, kPhone, kMail})));
        std::set<std::string> out;
        for (auto& [id, change] : tressel::testing::pullAll(next, names({kContact, kPhone, kMail}))) out.insert(id);
        next->cancelSyncing();
        return out;
    }
    // Declared first, so it is built before the client, session and phone and destroyed after
    // them.
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> manager;
    Ref<TestHelper> helper;
    Ref<GenericAssembler> assembler;
    Ref<GenericDataClass> object;
    std::string M, W, H, A;
    bool finished = false;
};

TEST_F(Acknowledgement, AcceptedUnderThePhonesIdentifierInOneRemapping) {
    EXPECT_EQ(strings(object->pseudoRecord()->refused()), std::vector<std::string>{A});
    object->acceptWithPrefix(ZoStr("P"), session, ZoStr(M));
    EXPECT_EQ(text(object->masterIdentifier()), "P");
    // A sub-record's phone identifier is the prefix, the entity name and the suffix joined by
    // colons. The master gets the bare prefix P and comes first in the client info, followed by
    // the sub-records.
    std::string work = "P:" + kPhone + ":work", home = "P:" + kPhone + ":home";
    EXPECT_EQ(strings(session->clientInfoForRecordWithIdentifier(ZoStr("P"))), (std::vector<std::string>{"P", work, home}));
    EXPECT_TRUE(object->pseudoRecord()->refused()->count() == 0);
    session->clientCommittedAcceptedChanges();
    finish();
    auto mappings = pythonMappings(root.file())["client.phone"];
    EXPECT_EQ(mappings["P"], M);
    EXPECT_EQ(mappings[work], W);
    EXPECT_EQ(mappings[home], H);
    EXPECT_EQ(mappings.size(), 3u);  // the refused address got no identifier
    // Accepted records are held; the refused one is not offered again.
    EXPECT_TRUE(offeredNext().empty());
}

// Refusal counts as an answer: no identifier is mapped, yet the next sync offers nothing. Compare
// the copy test below, where no answer is given and everything is offered again.
TEST_F(Acknowledgement, RefusingEverything) {
    object->refuseAllChangeForSession(session, ZoStr(M));
    session->clientCommittedAcceptedChanges();
    finish();
    EXPECT_TRUE(pythonMappings(root.file())["client.phone"].empty());
    EXPECT_TRUE(offeredNext().empty());
}

// A copy has the computed record but not the table that links identifiers to suffixes, so
// acceptance logs and stops with the master identifier unchanged. The four records offered
// afterwards are the contact, two numbers and the address, which shows that neither call on the
// copy reached the session.
TEST_F(Acknowledgement, ACopyKeepsTheRecordButCannotBeAccepted) {
    auto copy = cast<GenericDataClass>(object->copy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->mutableDictionary()->isEqual(object->mutableDictionary()));
    EXPECT_FALSE(copy->isEditable());
    base_teste::LogCapture log;
    copy->acceptWithPrefix(ZoStr("P"), session, ZoStr(M));
    EXPECT_TRUE(log.contains("no map?"));
    EXPECT_EQ(text(copy->masterIdentifier()), M);
    EXPECT_FALSE(session->clientInfoForRecordWithIdentifier(ZoStr("P")));
    copy->refuseAllChangeForSession(session, ZoStr(M));  // nothing happens
    session->clientCommittedAcceptedChanges();
    finish();
    EXPECT_TRUE(pythonMappings(root.file())["client.phone"].empty());
    EXPECT_EQ(offeredNext().size(), 4u);  // nothing was answered
}
