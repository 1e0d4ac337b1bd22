// The contact manager and the group assembler over the real phone
// description, device manager, store file and the framework stand-in's
// session: display names, the error it refines, groups parked until the
// contacts are in, members as phone indexes and back, group comparison,
// the contacts the phone made, and descriptions that cannot work.

#include <gtest/gtest.h>

#include "base_teste/LogCapture.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "pasta_temp.hpp"
#include "shaping/ContactManager.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;
using engine::DataClassManager;

namespace {

// Checks how contacts and groups travel between the phone and the session, from the records the
// phone sends to what the manager pushes, stores and publishes. The fixture's open() registers a
// client with or without the Group entity, begins a session over the same entities and builds a
// ContactParts, whose conduit makes a JournalContactManager; the tests feed that manager with
// deviceAddObject() and then call endOfChangesFromDevice(). The journal's `pushed` list shows what
// reached the session and in which order, which is how the parking of groups becomes visible.
// Phone identifiers have the form Contacts:index, while group members inside a phone record are
// bare indexes. The two set-up tests at the end build ContactParts without a session, since they
// expect the conduit to report an error.
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kGroup = HarloEntity_Contacts_Group.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();
const std::string kMembers = HarloRelationship_Contacts_Group_Members.utf8();

// The attributes are passed as pointers to the schema constants, and all values are text;
// relations have to be added afterwards, as group() does.
Ref<ZoMutableDictionary> rec(const ZoConstantString& entity, std::initializer_list<std::pair<const ZoConstantString*, const char*>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values) r->setObject(ZoStr(v), k->get());
    return r;
}

// A null name leaves the name attribute out altogether, which gives the unnamed group. The member
// list is set in either case, even when empty, so "no members" here means an empty list and not a
// missing one.
Ref<ZoMutableDictionary> group(const char* name, std::initializer_list<const char*> members) {
    auto r = name ? rec(HarloEntity_Contacts_Group, {{&HarloAttribute_Contacts_Group_Name, name}})
                  : rec(HarloEntity_Contacts_Group, {});
    tressel::testing::setList(r, kMembers.c_str(), members);
    return r;
}

}  // namespace

TEST(ContactDisplayNames, ByEntityAndWhatTheRecordHolds) {
    using A = std::initializer_list<std::pair<const ZoConstantString*, const char*>>;
    // First and last name win over the company, which is used only when neither holds any text.
    // Empty strings count as missing: with "" and "" and "Acme" the name is Acme, and with nothing
    // at all it is the placeholder.
    const auto& F = HarloAttribute_Contacts_Contact_FirstName;
    const auto& L = HarloAttribute_Contacts_Contact_LastName;
    const auto& C = HarloAttribute_Contacts_Contact_CompanyName;
    struct {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* name;  // nullptr: none
        const char* type;
    } cases[] = {
        {"first and last", rec(HarloEntity_Contacts_Contact, A{{&F, "Ana"}, {&L, "Lima"}, {&C, "Acme"}}), "Ana Lima", "Contact"},
        {"first only", rec(HarloEntity_Contacts_Contact, A{{&F, "Ana"}, {&C, "Acme"}}), "Ana", "Contact"},
        {"last only", rec(HarloEntity_Contacts_Contact, A{{&L, "Lima"}}), "Lima", "Contact"},
        {"empty names give the company", rec(HarloEntity_Contacts_Contact, A{{&F, ""}, {&L, ""}, {&C, "Acme"}}), "Acme", "Contact"},
        {"nothing", rec(HarloEntity_Contacts_Contact, A{}), "<unknown contact>", "Contact"},
        {"a named group", rec(HarloEntity_Contacts_Group, A{{&HarloAttribute_Contacts_Group_Name, "Club"}}), "Club", "Group"},
        {"an unnamed group", rec(HarloEntity_Contacts_Group, A{}), "<unnamed group>", "Group"},
        {"another entity", rec(HarloEntity_Contacts_PhoneNumber, A{{&HarloAttribute_Contacts_PhoneNumber_Value, "1"}}), nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled beforehand so that the check on the unknown entity proves something: the call has
        // to clear the type, not just leave it alone.
        Ref<ZoString> type = ZoStr("unset");
        Ref<ZoString> name = niceContactOrGroupNameWithType(c.record, &type);
        if (!c.name) {
            EXPECT_FALSE(name);
            EXPECT_FALSE(type);
            // The short form is compared only for records that have a name, so it is not tried on
            // the other entity.
            continue;
        }
        EXPECT_EQ(text(name), c.name);
        EXPECT_EQ(text(type), c.type);
        EXPECT_EQ(text(niceContactOrGroupName(c.record)), c.name);
    }
}

namespace shaping_teste {

// Writes down what reaches the session, in order.
class JournalContactManager : public ContactManager {
    ZO_DECLARE_CLASS(JournalContactManager)
public:
    JournalContactManager() = default;
    std::vector<std::string> pushed;
    // Notes the display name and then lets the real method go on, so the list follows the order of
    // the pushes while the records still reach the session.
    void addObjectToTressel(GenericDataClass* object) override {
        auto* record = object->mutableDictionary();
        pushed.push_back(text(niceContactOrGroupName(record)));
        ContactManager::addObjectToTressel(object);
    }
};
ZO_DEFINE_CLASS(JournalContactManager, ContactManager)

// Gives the Group entity a generic assembler.
class OtherGroupsContactManager : public JournalContactManager {
    ZO_DECLARE_CLASS(OtherGroupsContactManager)
public:
    OtherGroupsContactManager() = default;
    // Names the base class explicitly to step over ContactManager's own choice. The Group entity
    // then gets the general assembler, which the set-up refuses in the last test.
    Ref<GenericAssembler> allocateAssemblerForEntityName(const ZoString* entityName) override {
        return DataClassManager::allocateAssemblerForEntityName(entityName);
    }
};
ZO_DEFINE_CLASS(OtherGroupsContactManager, JournalContactManager)

}  // namespace shaping_teste

namespace {

// One sync's objects over a store file in a folder of its own.
struct ContactParts {
    // First member and so the last to be destroyed, because the phone and the conduit were given
    // its address.
    TestService service;
    Ref<TestPhone> phone;
    Ref<TestConduitManager> conduit;
    Ref<simphone::SimTransport> transport;
    JournalContactManager* manager = nullptr;
    engine::QLOSyncDataClassStore* store = nullptr;

    // `groups` decides whether the description asks for groups, and `keys` which entities and
    // attributes the service describes; a test can make the two disagree with what the client
    // registered. The session may be null when the set-up is expected to fail.
    ContactParts(HarloClient* client, HarloSession* session, const std::string& folder, bool groups,
                 std::map<std::string, std::vector<std::string>> keys, const char* managerClass = "JournalContactManager") {
        // Both classes are registered each time, whichever one the description names, and before
        // the conduit that looks the name up.
        DataClassManager::registerManagerClass("JournalContactManager", [](ZoDictionary* p, const ZoString* dc,
                                                                           engine::SyncConduitManager* m) {
            return Ref<DataClassManager>(ContactManager::initWithPropertyOfClass<JournalContactManager>(p, dc, m));
        });
        DataClassManager::registerManagerClass("OtherGroupsContactManager", [](ZoDictionary* p, const ZoString* dc,
                                                                               engine::SyncConduitManager* m) {
            return Ref<DataClassManager>(ContactManager::initWithPropertyOfClass<OtherGroupsContactManager>(p, dc, m));
        });
        auto contacts = ZoMutableDictionary::dictionary();
        auto managerEntry = ZoMutableDictionary::dictionary();
        // Here the class name sits inside a DataClassManager entry together with hasGroups. The
        // key for groups is left out when they are not wanted, not set to no.
        managerEntry->setObject(ZoStr(managerClass), "Name");
        if (groups) managerEntry->setObject(ZoNumber::numberWithBool(true), "hasGroups");
        contacts->setObject(managerEntry, "DataClassManager");
        contacts->setObject(ZoStr("VCardParser"), "Parser");
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(ZoDictionary::dictionaryWithObjectForKey(contacts, ZoStr("Contacts")), "SyncDataClasses");
        service.description = description;
        service.entities = entitiesDescription(keys);
        service.client = client;
        service.folder = folder + "/device";
        phone = TestPhone::phoneWithService(&service);
        conduit = engine::SyncConduitManager::initWithServicePhone<TestConduitManager>(&service, phone, client, nullptr, nullptr);
        transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, folder + "/sim");
        conduit->setTransport(transport);
        // The two set-up tests end here: the manager and the store stay null and the test reads
        // the error from the conduit.
        if (conduit->setupError()) return;
        if (session) conduit->setCurrentSession(session);
        // The cast suits both registered classes, as OtherGroupsContactManager derives from the
        // journal class.
        manager = cast<JournalContactManager>(conduit->managerForDeviceDataClass(ZoStr("Contacts")));
        store = conduit->deviceManager()->storeForDeviceDataClass(ZoStr("Contacts"));
        Ref<ZoError> error;
        EXPECT_TRUE(store && store->loadFromClient(client, &error)) << text(error);
    }
    // Kept apart from the destructor because it needs an open store, which a failed set-up does
    // not have. The caller checks for that first.
    void close() {
        Ref<ZoError> error;
        EXPECT_TRUE(store->saveInClient(service.client, &error)) << text(error);
        store->invalidate();
    }
    // Asks the conduit for its device manager only when the set-up went well, and takes the phone
    // down after it.
    ~ContactParts() {
        if (conduit && !conduit->setupError()) conduit->deviceManager()->invalidate();
        if (phone) phone->invalidate();
    }
};

// The manager's entity keys: a contact with its phone numbers and e-mail
// addresses, and groups with members.
std::map<std::string, std::vector<std::string>> keysWithGroups() {
    // Starts from the shared contact description and adds the Group entity with its name and
    // members, so the contact part stays the same in the tests with and without groups.
    auto keys = contactKeys();
    keys[kGroup] = {HarloRecordEntityNameKey.utf8(), HarloAttribute_Contacts_Group_Name.utf8(), kMembers};
    return keys;
}

class ContactManagerTest : public ::testing::Test {
protected:
    void open(bool groups) {
        HarloSession::setCallsBackFromFrameworkThread(false);
        std::map<std::string, Ref<ZoMutableDictionary>> records;
        records["ana"] = contact("Ana");
        // Puts one contact, Ana, into the truth through another client before client.phone is
        // registered.
        seedTruth("client.source", records);
        std::map<std::string, std::vector<std::string>> entities = {{kContact, {}}, {kPhone, {}}, {kMail, {}}};
        // The client gets the Group entity exactly when the description will ask for groups. If
        // the two disagreed the set-up would fail, as the test of the client without group records
        // shows.
        if (groups) entities[kGroup] = {};
        client = registerClient("client.phone", entities);
        std::vector<std::string> all;
        // Takes the session's entities from the same map the client was registered with, so the
        // two cannot drift apart.
        for (auto& [e, _] : entities) all.push_back(e);
        session = beginSession(client, names(all));
        ASSERT_TRUE(session);
        parts = std::make_unique<ContactParts>(client, session, tmp.caminho().string(), groups,
                                               groups ? keysWithGroups() : contactKeys());
        ASSERT_FALSE(parts->conduit->setupError()) << text(parts->conduit->setupError());
        ASSERT_TRUE(parts->manager);
        m = parts->manager;
        m->willStartSync();
    }
    void TearDown() override {
        // A failed assertion in open() can leave any of these null, so each is tested before use.
        // The store is saved and closed before the session is cancelled.
        if (parts && parts->store && parts->store->isOpen()) parts->close();
        if (session) session->cancelSyncing();
    }
    // Turns the phone's index into the full identifier: "7" becomes "Contacts:7". The members
    // inside a group record stay bare indexes, as the phone would send them.
    Ref<GenericDataClass> fromPhone(const char* index, Ref<ZoMutableDictionary> record) {
        return GenericDataClass::initWithDictionary(record, ZoStr(std::string("Contacts:") + index), nullptr);
    }
    teste::PastaTemp tmp;
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    std::unique_ptr<ContactParts> parts;
    JournalContactManager* m = nullptr;
};

}  // namespace

TEST_F(ContactManagerTest, TheDataClassAnswers) {
    open(false);
    // Without groups the contact is the only master entity; phone numbers are reached through
    // their relation back to the contact.
    EXPECT_EQ(strings(m->masterEntities()), std::vector<std::string>{kContact});
    EXPECT_EQ(strings(m->backRelations()), std::vector<std::string>{HarloRelationship_Contacts_PhoneNumber_Contact.utf8()});
    EXPECT_EQ(text(m->standardDataClassName()), HarloDataClass_Contacts.utf8());
    EXPECT_EQ(text(m->localizedDataClassName()), "Contacts");
    EXPECT_STREQ(m->dataClassHelper()->className().c_str(), "QLOSyncContactTransformer");

    // For this data class the general 9000 becomes 9001. The 5000 below has to come back as the
    // very same object.
    Ref<ZoError> special = m->specializeErrorIfPossible(base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 9000, nullptr));
    EXPECT_TRUE(engine::isSyncErrorMatchingCode(special, 9001)) << text(special);
    Ref<ZoError> other = base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 5000, nullptr);
    EXPECT_EQ(m->specializeErrorIfPossible(other).get(), other.get());
}

TEST_F(ContactManagerTest, WithoutGroupsAGroupFromThePhoneIsLoggedAndDropped) {
    open(false);
    base_teste::LogCapture log;
    // Three records, of which one may pass: the group is dropped because groups are off, the phone
    // number because it is not a master entity, and the contact is pushed. So "Cy" alone appears
    // in the journal, even after the end of the changes.
    m->deviceAddObject(fromPhone("7", group("Club", {})));
    m->deviceAddObject(fromPhone("8", rec(HarloEntity_Contacts_PhoneNumber, {{&HarloAttribute_Contacts_PhoneNumber_Value, "1"}})));
    m->deviceAddObject(fromPhone("9", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Cy"}})));
    m->endOfChangesFromDevice();
    EXPECT_EQ(m->pushed, std::vector<std::string>{"Cy"});
    EXPECT_TRUE(log.contains("we receive a record we should not support (maybe a group)"));
}

TEST_F(ContactManagerTest, GroupsFromThePhoneFollowEveryContactOfThePush) {
    open(true);
    EXPECT_EQ(strings(m->masterEntities()), (std::vector<std::string>{kContact, kGroup}));
    // The group arrives between two contacts and names one of them. It must not be pushed at once,
    // as a later group record may name contacts still to come.
    m->deviceAddObject(fromPhone("1", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Cy"}})));
    m->deviceAddObject(fromPhone("g1", group("Club", {"1"})));
    m->deviceAddObject(fromPhone("2", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Di"}})));
    // Same identifier as the earlier group, so it takes its place among the parked ones: one push,
    // "Club again", and no "Club".
    m->deviceAddObject(fromPhone("g1", group("Club again", {"1", "2"})));  // replaces the first
    base_teste::LogCapture log;
    m->deviceAddObject(fromPhone("x", rec(HarloEntity_Contacts_PhoneNumber, {})));  // neither: dropped
    EXPECT_TRUE(log.contains("we receive a record we should not support"));
    // Before the end of the changes just the contacts have gone through. The group is added to the
    // end of this list by endOfChangesFromDevice(), which also empties the parked groups.
    EXPECT_EQ(m->pushed, (std::vector<std::string>{"Cy", "Di"}));
    m->endOfChangesFromDevice();
    EXPECT_EQ(m->pushed, (std::vector<std::string>{"Cy", "Di", "Club again"}));
    EXPECT_EQ(m->pendingGroups()->count(), 0u);
}

TEST_F(ContactManagerTest, MembersGoOutAsPhoneIndexesAndComeBackAsIdentifiers) {
    open(true);
    auto* assembler = cast<QLOSyncContactGroupAssembler>(m->assemblerForEntityName(HarloEntity_Contacts_Group.get()));
    ASSERT_TRUE(assembler);
    EXPECT_EQ(assembler->contactManager(), m);
    // The middle member has no Contacts: in front, so it is no contact of the phone and is left
    // out on the way there, leaving 1000 and 1002.
    auto record = group("Club", {"Contacts:1000", "framework-only", "Contacts:1002"});
    Ref<GenericDataClass> object = assembler->buildObjectFromEngineEntities(record, ZoStr("g"), true, nullptr);
    ASSERT_TRUE(object);
    // The accepted relation names the phone contacts only.
    auto bag = object->pseudoRecord()->computeBag();
    // The bag holds an array for each record identifier, and its second element is the dictionary
    // of accepted relations.
    auto* accepted = cast<ZoDictionary>(cast<ZoArray>(bag->objectForKey(ZoStr("g")))->objectAtIndex(1));
    EXPECT_EQ(strings(accepted->objectForKey(ZoStr(kMembers))), (std::vector<std::string>{"Contacts:1000", "Contacts:1002"}));
    // The same two members in two forms: the accepted relation above keeps the full identifiers
    // for the framework, while the object bound for the phone has them cut down to indexes.
    EXPECT_EQ(strings(object->mutableDictionary()->objectForKey(ZoStr(kMembers))), (std::vector<std::string>{"1000", "1002"}));
    EXPECT_EQ(text(object->mutableDictionary()->objectForKey(HarloAttribute_Contacts_Group_Name.get())), "Club");

    // The way back: each index gets the data class in front again, so "1003" becomes
    // "Contacts:1003" although it was not in the group sent out above.
    auto back = GenericDataClass::initWithDictionary(group("Club", {"1000", "1003"}), ZoStr("Contacts:g2"), nullptr);
    auto records = assembler->buildRecordsFromObject(back);
    ASSERT_EQ(records->count(), 1u);
    // The single record is filed under the identifier of the object it came from.
    auto* split = cast<ZoDictionary>(records->objectForKey(ZoStr("Contacts:g2")));
    ASSERT_TRUE(split);
    EXPECT_EQ(strings(split->objectForKey(ZoStr(kMembers))), (std::vector<std::string>{"Contacts:1000", "Contacts:1003"}));
}

TEST_F(ContactManagerTest, GroupsCompareTheirMembersAsSets) {
    open(true);
    // Order and repetition do not count: 1, 2, 1 and 2, 1 are both the set of 1 and 2. The name
    // and any extra member do count, and two missing names are equal.
    struct {
        const char* what;
        Ref<ZoMutableDictionary> a, b;
        bool equal;
    } cases[] = {
        {"same order", group("Club", {"1", "2"}), group("Club", {"1", "2"}), true},
        {"other order", group("Club", {"1", "2"}), group("Club", {"2", "1"}), true},
        {"repetition", group("Club", {"1", "2", "1"}), group("Club", {"2", "1"}), true},
        {"a member more", group("Club", {"1", "2"}), group("Club", {"1", "2", "3"}), false},
        {"another name", group("Club", {"1"}), group("Band", {"1"}), false},
        {"no members on both", group("Club", {}), group("Club", {}), true},
        {"both unnamed", group(nullptr, {"1"}), group(nullptr, {"1"}), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m->isRecord(c.a, c.b), c.equal);
    }
    // Contacts still go to the base comparison.
    auto ana = rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Ana"}});
    auto bo = rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Bo"}});
    EXPECT_TRUE(m->isRecord(ana, ana));
    EXPECT_FALSE(m->isRecord(ana, bo));
    // A record without entity or attributes has to differ from a contact and must not be taken for
    // a group.
    EXPECT_FALSE(m->isRecord(ana, ZoDictionary::dictionary()));
}

TEST_F(ContactManagerTest, TheContactsThePhoneMadeAreKeptPublishedAndForgotten) {
    open(false);
    // A contact the framework sent earlier (the session has its client info).
    session->setClientInfo(ZoArray::arrayWithObject(ZoStr("Contacts:1")), ZoStr("Contacts:1"));
    // Three contacts with three fates: 1 already has client information in the session and so is
    // not one the phone made, 2 is new and stays, 3 is new but deleted again before the end of the
    // changes. That leaves Contacts:2 alone.
    m->deviceAddObject(fromPhone("1", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Old"}})));
    m->deviceAddObject(fromPhone("2", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "New"}})));
    m->deviceAddObject(fromPhone("3", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "Gone"}})));
    m->deviceDeleteForKey(ZoStr("Contacts:3"));
    m->endOfChangesFromDevice();
    EXPECT_EQ(strings(m->contactsFromPhone()->allObjects()), std::vector<std::string>{"Contacts:2"});
    // The set is published as a property of the conduit under this key.
    auto published = cast<ZoSet>(parts->conduit->propertyForKey(ZoStr("ContactsListFromPhoneKey")));
    ASSERT_TRUE(published);
    EXPECT_EQ(strings(published->allObjects()), std::vector<std::string>{"Contacts:2"});
    EXPECT_FALSE(cast<ZoMutableSet>(published)) << "the filters get an unchangeable copy";
    // Later changes do not reach the published copy.
    m->phoneAcceptedDeletionForIdentifier(ZoStr("Contacts:2"));
    // The manager's own set loses the contact once the phone confirms its deletion, while the
    // published copy keeps the one entry it had.
    EXPECT_EQ(m->contactsFromPhone()->count(), 0u);
    EXPECT_EQ(published->count(), 1u);
}

TEST_F(ContactManagerTest, TheSetIsStoredAndReadBackAndAResetEmptiesIt) {
    open(false);
    m->deviceAddObject(fromPhone("5", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "New"}})));
    // No dictionary is needed: the set is read back from the properties of the Contacts data
    // class, where archiving puts it, as the next lines check.
    m->archiveInDictionary(nullptr);
    auto* stored = cast<ZoSet>(parts->conduit->deviceManager()->propertyForKey(ZoStr("contactsFromPhone"), ZoStr("Contacts")).get());
    ASSERT_TRUE(stored);
    EXPECT_EQ(strings(stored->allObjects()), std::vector<std::string>{"Contacts:5"});
    // Calls the start-up step again on the same manager, which must take the set from the stored
    // property and end up with the same single contact.
    m->postInitWithDictionary(nullptr);
    EXPECT_EQ(strings(m->contactsFromPhone()->allObjects()), std::vector<std::string>{"Contacts:5"});
    // A stored value of the wrong kind counts as none.
    parts->conduit->deviceManager()->setProperty(ZoSet::setWithObjects({ZoNumber::numberWithInt(3).get()}),
                                                 ZoStr("contactsFromPhone"), ZoStr("Contacts"));
    // The stored value is a set as expected, but it holds a number where identifiers belong. It is
    // dropped as a whole, and the contact known until now must not survive either.
    m->postInitWithDictionary(nullptr);
    EXPECT_EQ(m->contactsFromPhone()->count(), 0u);
    // Puts a contact back first, since the set is empty at this point and a reset would otherwise
    // have nothing to remove.
    m->deviceAddObject(fromPhone("6", rec(HarloEntity_Contacts_Contact, {{&HarloAttribute_Contacts_Contact_FirstName, "N"}})));
    m->reset();
    EXPECT_EQ(m->contactsFromPhone()->count(), 0u);
}

TEST(ContactManagerSetUp, GroupsForAClientWithoutGroupRecordsFailTheSetUp) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    teste::PastaTemp tmp;
    // The client knows contacts, phone numbers and e-mail addresses but no Group entity, while the
    // parts below ask for groups.
    auto client = registerClient("client.nogroups", {{kContact, {}}, {kPhone, {}}, {kMail, {}}});
    ContactParts parts(client, nullptr, tmp.caminho().string(), true, keysWithGroups());
    // The error is already there when the constructor returns, without any session or sync having
    // started.
    ASSERT_TRUE(parts.conduit->setupError());
    EXPECT_NE(text(parts.conduit->setupError()).find("asks for groups"), std::string::npos) << text(parts.conduit->setupError());
}

TEST(ContactManagerSetUp, AGroupAssemblerOfAnotherKindFailsTheSetUp) {
    HarloSession::setCallsBackFromFrameworkThread(false);
    TruthRoot root;
    teste::PastaTemp tmp;
    // This client does register the Group entity, which rules out the error of the test before;
    // the assembler's kind is what remains to be refused.
    auto client = registerClient("client.othergroups", {{kContact, {}}, {kGroup, {}}, {kPhone, {}}, {kMail, {}}});
    ContactParts parts(client, nullptr, tmp.caminho().string(), true, keysWithGroups(), "OtherGroupsContactManager");
    ASSERT_TRUE(parts.conduit->setupError());
    // Looks for part of the message, to make sure the set-up failed for this reason and not for
    // some other.
    EXPECT_NE(text(parts.conduit->setupError()).find("not a group assembler"), std::string::npos)
        << text(parts.conduit->setupError());
}
