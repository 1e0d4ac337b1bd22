// The data-class manager's assemblers, truth look-ups, comparison,
// identifiers, per-record properties, archiving and the invalidated
// identifiers, over the real phone description, device manager, store
// file and the framework stand-in's session.

#include <gtest/gtest.h>

#include <cstdio>

#include "base_teste/LogCapture.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/QLOSyncDataClassStore.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "pasta_temp.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "shaping/EntityFormatter.hpp"
#include "zo/ZoNumber.hpp"
#include "shaping_support.hpp"
#include "simphone/SimPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoPropertyList.hpp"

using namespace zo;
using namespace tressel;
using namespace shaping;
using namespace shaping_teste;
using engine::DataClassManager;

namespace {
// The schema names are kept as std::string because the tests use them as map keys and join them
// into expected identifiers, such as "Contacts:1:" + kPhone + ":work".
const std::string kContact = HarloEntity_Contacts_Contact.utf8();
const std::string kPhone = HarloEntity_Contacts_PhoneNumber.utf8();
const std::string kMail = HarloEntity_Contacts_EmailAddress.utf8();
const std::string kPhones = HarloRelationship_Contacts_Contact_PhoneNumbers.utf8();
const std::string kGroups = HarloRelationship_Contacts_Contact_ParentGroups.utf8();
}  // namespace

namespace shaping_teste {

// The transformer: the contact tables, and a mark set before a push.
class TestTransformer : public QLOSyncDataClassHelper, public GenericAssemblerDelegate {
    ZO_DECLARE_CLASS(TestTransformer)
public:
    TestTransformer() = default;
    // The relation look-ups below are passed on to these shared contact tables, so the manager
    // splits and assembles records by the same schema the seeded records use.
    TestHelper tables;
    // Counts the calls that mangle a record. The framework half of a sync expects 2, one for each
    // contact and none for the phone numbers inside them.
    int mangled = 0;
    void initWithProperties(const ZoDictionary*) override {}
    Ref<ZoArray> allPossibleEntities() const override { return tables.allPossibleEntities(); }
    void mangleRecordBeforePushingToDevice(GenericDataClass* record) override {
        ++mangled;
        // The value comes first and the key second, as in setObject, so the stored properties hold
        // "mark" under the key "mangled".
        record->setProperty(ZoStr("mark"), ZoStr("mangled"));
    }
    void unmangleRecordAfterReadingFromDevice(GenericDataClass*) override {}
    void setFormattingMethods(ZoObject*) override {}
    // Hands back the record it was given, so formatting changes nothing and a test sees just what
    // the manager itself did to the record.
    Ref<ZoMutableDictionary> formatRecord(ZoMutableDictionary* record) override { return Ref<ZoMutableDictionary>(record); }
    void formatAssembledRecord(GenericDataClass*) override {}
    void willBeUsedByEntityFormatter(EntityFormatter*) override {}
    Ref<ZoArray> masterRelationKeysForMasterEntity(const ZoString* m) override { return tables.masterRelationKeysForMasterEntity(m); }
    Ref<ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const ZoString* m) override {
        return tables.relationKeysToSubEntitiesForMasterEntity(m);
    }
    Ref<ZoDictionary> entityToBackRelationShipForMasterEntity(const ZoString* m) override {
        return tables.entityToBackRelationShipForMasterEntity(m);
    }
    Ref<ZoSet> extraKeysForMasterEntity(const ZoString* m) override { return tables.extraKeysForMasterEntity(m); }
    void addCustomField(ZoMutableDictionary*, const ZoString*) override {}
    void sortRelation(ZoMutableArray*, const ZoDictionary*, const ZoString*) override {}
};
ZO_DEFINE_CLASS(TestTransformer, QLOSyncDataClassHelper)

class TestManager : public DataClassManager {
    ZO_DECLARE_CLASS(TestManager)
public:
    TestManager() = default;
    // Static, so a test can change the back relations of a manager that already exists. All
    // managers in the process share the list, so a test that changes it must put the old value
    // back.
    static std::vector<std::string> relations;
    Ref<ZoArray> masterEntities() const override { return names({kContact}); }
    // Builds the array from the static list on each call, so a changed list takes effect at the
    // next look-up.
    Ref<ZoArray> backRelations() const override { return names(relations); }
    Ref<ZoString> standardDataClassName() const override { return ZoStr(HarloDataClass_Contacts.utf8()); }
    Ref<ZoString> localizedDataClassName() const override { return ZoStr("Contacts"); }
    // Null until something is invalidated. The tests use that to tell "nothing invalidated" from
    // an existing set.
    ZoMutableSet* invalidated() { return _invalidatedIDs; }
    void invalidate(const char* id) {
        // The set is made on the first identifier. Creating it earlier would break the checks that
        // expect null on a fresh manager.
        if (!_invalidatedIDs) _invalidatedIDs = ZoMutableSet::set();
        _invalidatedIDs->addObject(ZoStr(id));
    }
    ZoDictionary* waiting() const { return _tempStorage; }

protected:
    // Returns the test's transformer whatever the properties say, so the data class description
    // needs no entry that names one.
    ZoClass* recordTransformerClassFromDataClassProperties(ZoDictionary*) override {
        return TestTransformer::staticClass();
    }
};
ZO_DEFINE_CLASS(TestManager, DataClassManager)
std::vector<std::string> TestManager::relations = {HarloRelationship_Contacts_PhoneNumber_Contact.utf8()};

// Exposes the thread registration of a running sync.
class RegisteredConduitManager : public TestConduitManager {
public:
    // Must be paired with detach() on the same thread. In between, an archived manager read on
    // this thread resolves to the one in this conduit.
    void attach() { _attachToThread(); }
    void detach() { _detachFromThread(); }
};

}  // namespace shaping_teste

namespace {

// Adds the parent groups to the contact's keys, which gives the comparison table a relationship
// whose targets are bare identifiers instead of nested records.
std::map<std::string, std::vector<std::string>> managerKeys() {
    auto keys = contactKeys();
    keys[kContact].push_back(kGroups);
    return keys;
}

// One sync's objects over a store file in a folder of its own.
struct SyncParts {
    // The phone and the conduit are given this object's address. Members are destroyed in reverse
    // order, so declaring it first keeps it alive until both are gone.
    TestService service;
    Ref<TestPhone> phone;
    Ref<RegisteredConduitManager> conduit;
    Ref<simphone::SimTransport> transport;
    // This pointer and the store are borrowed: both are looked up through the conduit and must not
    // be used once it is gone.
    TestManager* manager = nullptr;
    engine::QLOSyncDataClassStore* store = nullptr;

    // The description and the entities are filled in before the phone is made from the service,
    // and the transport is set before the set-up error is read. A null session is allowed and
    // leaves the conduit without one.
    SyncParts(HarloClient* client, HarloSession* session, const std::string& folder) {
        // The name must match the "DataClassManager" entry of the description below, since that
        // entry is what selects this factory. Each SyncParts registers the same name again, so
        // registering has to be repeatable.
        DataClassManager::registerManagerClass("TestContactManager", [](ZoDictionary* p, const ZoString* dc, engine::SyncConduitManager* m) {
            return Ref<DataClassManager>(DataClassManager::initWithProperty<TestManager>(p, dc, m));
        });
        auto contacts = ZoMutableDictionary::dictionary();
        contacts->setObject(ZoStr("TestContactManager"), "DataClassManager");
        contacts->setObject(ZoStr("VCardParser"), "Parser");
        auto description = ZoMutableDictionary::dictionary();
        description->setObject(ZoDictionary::dictionaryWithObjectForKey(contacts, ZoStr("Contacts")), "SyncDataClasses");
        service.description = description;
        service.entities = entitiesDescription(managerKeys());
        service.client = client;
        // The store file ends up as device/Contacts.db below this folder. A second SyncParts given
        // the same folder therefore opens the data the first one saved.
        service.folder = folder + "/device";
        phone = TestPhone::phoneWithService(&service);
        conduit = engine::SyncConduitManager::initWithServicePhone<RegisteredConduitManager>(&service, phone, client, nullptr, nullptr);
        transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, folder + "/sim");
        conduit->setTransport(transport);
        EXPECT_FALSE(conduit->setupError());
        if (session) conduit->setCurrentSession(session);
        manager = cast<TestManager>(conduit->managerForDeviceDataClass(ZoStr("Contacts")));
        store = conduit->deviceManager()->storeForDeviceDataClass(ZoStr("Contacts"));
        Ref<ZoError> error;
        // gtest's ASSERT macros cannot be used in a constructor, so failures here are only
        // recorded. SetUp checks the manager pointer afterwards and stops the test there.
        EXPECT_TRUE(store && store->loadFromClient(client, &error)) << text(error);
    }
    // Saves before invalidating, so that what the manager put in the store reaches the file.
    // Anything that reads the file from outside, or opens it again, has to wait until this has
    // run.
    void close() {
        Ref<ZoError> error;
        EXPECT_TRUE(store->saveInClient(service.client, &error)) << text(error);
        store->invalidate();
    }
};

// Returns what the command wrote to standard output, including the final newline. The exit status
// is dropped and a failed popen gives an empty string, so callers must judge success by the text.
std::string run(const std::string& command) {
    FILE* f = popen(command.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    return out;
}

class ManagerServices : public ::testing::Test {
protected:
    void SetUp() override {
        HarloSession::setCallsBackFromFrameworkThread(false);
        // Two contacts and three phone numbers, with each link written on both sides: Ana lists
        // "w" and "h", and both name "ana" as their contact. Several expected counts below rest on
        // these numbers.
        std::map<std::string, Ref<ZoMutableDictionary>> records;
        records["ana"] = contact("Ana", {"w", "h"});
        records["w"] = phoneNumber("work", "111", "ana");
        records["h"] = phoneNumber("home", "222", "ana");
        records["bo"] = contact("Bo", {"b1"});
        records["b1"] = phoneNumber("cell", "333", "bo");
        seedTruth("client.source", records);
        client = registerClient("client.phone", {{kContact, {}}, {kPhone, {}}, {kMail, {}}});
        session = beginSession(client, names({kContact, kPhone, kMail}));
        ASSERT_TRUE(session);
        // The pull has to be prepared before the conduit's snapshot is read further down, since
        // the test identifiers come from that snapshot.
        ASSERT_TRUE(preparePull(session, names({kContact, kPhone, kMail})));
        parts = std::make_unique<SyncParts>(client, session, tmp.caminho().string());
        ASSERT_TRUE(parts->manager);
        m = parts->manager;
        auto* snapshot = parts->conduit->recordSnapShot();
        // The identifiers are found by attribute value, so the seeded first names and the number
        // "111" must stay unique among the records.
        ana = identifierWith(snapshot, HarloAttribute_Contacts_Contact_FirstName, "Ana");
        bo = identifierWith(snapshot, HarloAttribute_Contacts_Contact_FirstName, "Bo");
        work = identifierWith(snapshot, ZoStr("value"), "111");
    }
    // gtest calls this even after a fatal failure in SetUp, so every pointer may still be null.
    // The isOpen() check lets a test close the store itself without a second save here.
    void TearDown() override {
        if (parts && parts->store && parts->store->isOpen()) parts->close();
        if (session && !finished) session->cancelSyncing();
    }
    // Declared before the parts and so destroyed after them: the folder object outlives the store
    // whose file lies in it.
    teste::PastaTemp tmp;
    TruthRoot root;
    Ref<HarloClient> client;
    Ref<HarloSession> session;
    std::unique_ptr<SyncParts> parts;
    TestManager* m = nullptr;
    std::string ana, bo, work;
    // Set by a test that has finished or cancelled the session itself, so that TearDown does not
    // cancel it again.
    bool finished = false;
};

// Builds a record in the device's shape, with phone numbers nested as a list and without entity
// names of their own. For example, ("A", {{"work", "1"}}) gives the contact entity, first name "A"
// and a list of one {type, value} record. A null first name or an empty phone list adds no key at
// all.
Ref<ZoMutableDictionary> phoneRecord(const char* first, std::vector<std::pair<const char*, const char*>> phones,
                                     bool withEntity = true) {
    auto r = ZoMutableDictionary::dictionary();
    if (withEntity) r->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    if (first) r->setObject(ZoStr(first), HarloAttribute_Contacts_Contact_FirstName.get());
    if (!phones.empty()) {
        auto list = ZoMutableArray::array();
        for (auto [type, value] : phones) {
            auto sub = ZoMutableDictionary::dictionary();
            sub->setObject(ZoStr(type), "type");
            sub->setObject(ZoStr(value), "value");
            list->addObject(sub);
        }
        r->setObject(list, ZoStr(kPhones));
    }
    return r;
}

}  // namespace

TEST_F(ManagerServices, RecordComparisonTable) {
    // Changes the record it is given and returns it. Each row builds its own records, so no change
    // carries over to another row.
    auto groups = [](Ref<ZoMutableDictionary> r, std::initializer_list<const char*> ids) {
        tressel::testing::setList(r, kGroups.c_str(), ids);
        return r;
    };
    // Needed because phoneRecord leaves the key out when there are no phones. Here the key is
    // present with an empty list, which must compare equal to no key.
    auto emptyList = [](Ref<ZoMutableDictionary> r) {
        r->setObject(ZoMutableArray::array(), ZoStr(kPhones));
        return r;
    };
    auto lastName = [](Ref<ZoMutableDictionary> r) {
        r->setObject(ZoStr("Z"), HarloAttribute_Contacts_Contact_LastName.get());
        return r;
    };
    struct {
        const char* what;
        Ref<ZoMutableDictionary> a, b;
        bool equal;
    } cases[] = {
        {"the same", phoneRecord("A", {{"work", "1"}, {"home", "2"}}), phoneRecord("A", {{"work", "1"}, {"home", "2"}}), true},
        {"an attribute differs", phoneRecord("A", {}), phoneRecord("B", {}), false},
        {"an attribute on one side only", lastName(phoneRecord("A", {})), phoneRecord("A", {}), false},
        {"order inside a relationship", phoneRecord("A", {{"work", "1"}, {"home", "2"}}),
         phoneRecord("A", {{"home", "2"}, {"work", "1"}}), false},
        {"a sub-record value differs", phoneRecord("A", {{"work", "1"}}), phoneRecord("A", {{"work", "9"}}), false},
        {"lists of other lengths", phoneRecord("A", {{"work", "1"}}), phoneRecord("A", {{"work", "1"}, {"home", "2"}}), false},
        {"empty and absent lists", emptyList(phoneRecord("A", {})), phoneRecord("A", {}), true},
        {"a target the phone does not know, same", groups(phoneRecord("A", {}), {"g1", "g2"}),
         groups(phoneRecord("A", {}), {"g1", "g2"}), true},
        {"a target the phone does not know, other", groups(phoneRecord("A", {}), {"g1", "g2"}),
         groups(phoneRecord("A", {}), {"g2", "g1"}), false},
        {"no entity name", phoneRecord("A", {}), phoneRecord("A", {}, false), false},
    };
    // Each row is compared in one direction only, a against b, so the one-sided rows check just
    // the side they are written for.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(m->isRecord(c.a, c.b), c.equal);
    }
}

TEST_F(ManagerServices, TheEngineVersionOfADeviceRecord) {
    auto engineVersion = m->phoneRecordForIdentifier(ZoStr(ana));
    ASSERT_TRUE(engineVersion);
    EXPECT_EQ(text(engineVersion->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())), "Ana");
    // The two are Ana's numbers "111" and "222", which the truth holds as records of their own and
    // the assembler nests in the contact.
    EXPECT_EQ(cast<ZoArray>(engineVersion->objectForKey(kPhones))->count(), 2u);
    EXPECT_FALSE(m->phoneRecordForIdentifier(ZoStr("nobody")));

    // The copy is deep, so it shares no nested phone record with the engine's version. Unchanged
    // it must count as unmodified, and then one changed name, "Ana" to "Anna", is enough to count
    // as modified.
    auto device = cast<ZoMutableDictionary>(base::deepMutableCopy(engineVersion));
    EXPECT_FALSE(m->phoneRecordHasBeenModified(device, ZoStr(ana)));
    device->setObject(ZoStr("Anna"), HarloAttribute_Contacts_Contact_FirstName.get());
    EXPECT_TRUE(m->phoneRecordHasBeenModified(device, ZoStr(ana)));
    // The engine has no version under this identifier, so there is nothing to compare with and the
    // record counts as modified.
    EXPECT_TRUE(m->phoneRecordHasBeenModified(phoneRecord("X", {}), ZoStr("nobody")));
    base_teste::LogCapture log;
    // Outside records that cannot be placed are modified, never a trap.
    EXPECT_TRUE(m->phoneRecordHasBeenModified(phoneRecord("Ana", {}, false), ZoStr(ana)));
    auto other = phoneRecord("Ana", {});
    // Replaces the contact entity with one that is not among this manager's master entities, so
    // the record has a name but still cannot be placed.
    other->setObject(HarloEntity_Contacts_Group.get(), HarloRecordEntityNameKey.get());
    EXPECT_TRUE(m->phoneRecordHasBeenModified(other, ZoStr(ana)));
    EXPECT_TRUE(log.contains("no assembler for the record"));

    // Normalised, a device record is what its split parts give back.
    auto device2 = phoneRecord("Cy", {{"work", "1"}, {"home", "2"}});
    auto normal = m->normalizeAssembledRecord(device2, ZoStr("Contacts:9"));
    ASSERT_TRUE(normal);
    EXPECT_TRUE(m->isRecord(normal, device2));
    auto* firstPhone = cast<ZoDictionary>(cast<ZoArray>(normal->objectForKey(kPhones))->objectAtIndex(0));
    // The split parts are joined again without an entity name on the nested record. That matches
    // how the device writes them and is needed for the comparison above to hold.
    EXPECT_FALSE(firstPhone->objectForKey(HarloRecordEntityNameKey.get()));
    auto noEntity = phoneRecord("Cy", {}, false);
    // Compares the pointers: a record without an entity name comes back as the very same object,
    // not as an equal copy.
    EXPECT_EQ(m->normalizeAssembledRecord(noEntity, ZoStr("Contacts:9")).get(), noEntity.get());
    // Split for the push: unknown records give nothing.
    EXPECT_EQ(m->buildRecordsFromObject(GenericDataClass::initWithDictionary(noEntity, ZoStr("Contacts:9"), nullptr))->count(), 0u);
    // One contact and its two phone numbers make three records.
    EXPECT_EQ(m->buildRecordsFromObject(GenericDataClass::initWithDictionary(device2, ZoStr("Contacts:9"), nullptr))->count(), 3u);
}

TEST_F(ManagerServices, BackRelationsToTheMaster) {
    auto sub = phoneNumber("work", "1", "x");
    // Bo is listed before Ana and both exist in the truth, so only the order of the list decides
    // which parent is returned.
    tressel::testing::setList(sub, HarloRelationship_Contacts_PhoneNumber_Contact.utf8(), {bo.c_str(), ana.c_str()});
    Ref<ZoString> found;
    base_teste::LogCapture log;
    auto parent = m->_extractParentRecordFrom(sub, HarloRelationship_Contacts_PhoneNumber_Contact, &found);
    ASSERT_TRUE(parent);
    EXPECT_EQ(text(found), bo);
    EXPECT_EQ(text(parent->objectForKey(HarloAttribute_Contacts_Contact_FirstName.get())), "Bo");
    EXPECT_TRUE(log.contains("the first is taken"));

    // A back relation whose target the truth lacks: the next one is tried.
    TestManager::relations = {"owner", HarloRelationship_Contacts_PhoneNumber_Contact.utf8()};
    auto lost = phoneNumber("work", "2", "x");
    tressel::testing::setList(lost, "owner", {"missing"});
    tressel::testing::setList(lost, HarloRelationship_Contacts_PhoneNumber_Contact.utf8(), {ana.c_str()});
    // Cleared so that Bo's identifier from the first look-up cannot be taken for a result of this
    // one.
    found = nullptr;
    auto master = m->_followRelationToMasterEntity(lost, &found);
    // Put back before the assertion below, because a failing ASSERT_TRUE leaves the test at once
    // and the changed list would reach later tests.
    TestManager::relations = {HarloRelationship_Contacts_PhoneNumber_Contact.utf8()};
    ASSERT_TRUE(master);
    EXPECT_EQ(text(found), ana);
    tressel::testing::setList(lost, HarloRelationship_Contacts_PhoneNumber_Contact.utf8(), {"missing"});
    EXPECT_FALSE(m->_followRelationToMasterEntity(lost, &found));
}

TEST_F(ManagerServices, IdentifiersAndProperties) {
    EXPECT_EQ(text(m->_key()), "com.ostrel.harlo.dataclassManager.Contacts");
    EXPECT_EQ(text(m->_recordIdentifierForIndexOnThePhone(ZoStr("12"))), "Contacts:12");
    EXPECT_TRUE(m->_isIndexOnPhone(ZoStr("Contacts:12")));
    EXPECT_FALSE(m->invalidated());
    // Asking for a full refresh is enough to create the set, even though no single identifier has
    // been invalidated.
    m->refreshAllRecordsOnDevice();
    ASSERT_TRUE(m->invalidated());

    auto object = GenericDataClass::initWithDictionary(phoneRecord("Di", {}), ZoStr("Contacts:4"), nullptr);
    m->mangleAndStorePropertiesForRecord(object);
    // The properties are kept in the device manager under the record's identifier and the data
    // class, so they can be read back without the record object.
    auto stored = cast<ZoDictionary>(parts->conduit->deviceManager()->propertyForKey(ZoStr("Contacts:4"), ZoStr("Contacts")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(text(stored->objectForKey("mangled")), "mark") << text(stored);
}

TEST_F(ManagerServices, InvalidatedIdentifiersOutliveTheManager) {
    m->invalidate("Contacts:1");
    m->invalidate("Contacts:2");
    // With no dictionary passed, the identifiers can only go to the device store. This must come
    // before close(), which writes the store to the file.
    m->archiveInDictionary(nullptr);
    parts->close();
    auto file = tmp.caminho() / "device" / "Contacts.db";
    // The row is in the file, an archive that Python's plistlib reads as
    // the two identifiers.
    std::string row = run("sqlite3 '" + file.string() + "' \"SELECT hex(value) FROM kvstore WHERE key='invalidatedIDs'\" 2>&1");
    // One byte gives two digits and sqlite3 adds a newline, so the shortest real value has 3
    // characters. A missing row gives fewer.
    ASSERT_GT(row.size(), 2u) << row;
    // The archive keeps its objects in one table and refers to them by index, which val() follows.
    // Keys and values are parallel lists, so a key's position finds its value: root, "engine",
    // "property", then the set. The escaped dollar signs stop the shell from expanding them,
    // sorting makes the set's order irrelevant, and the row's final newline is cut off.
    std::string stored = run("/usr/bin/python3 -c \"import plistlib,sys\n"
                          "d=plistlib.loads(bytes.fromhex(sys.argv[1])); o=d['\\$objects']\n"
                          "def val(u): return o[u.data]\n"
                          "r=val(d['\\$top']['root']); ks=[val(u) for u in r['ZO.keys']]\n"
                          "engine=val(r['ZO.objects'][ks.index('engine')]); eks=[val(u) for u in engine['ZO.keys']]\n"
                          "s=val(engine['ZO.objects'][eks.index('property')])\n"
                          "print(','.join(sorted(val(u) for u in s['ZO.objects'])))\" " +
                          row.substr(0, row.size() - 1));
    EXPECT_EQ(stored, "Contacts:1,Contacts:2\n");

    // A second manager over the same file reads them back.
    session->cancelSyncing();
    finished = true;
    auto again = beginSession(client, names({kContact, kPhone, kMail}));
    ASSERT_TRUE(again);
    auto second = std::make_unique<SyncParts>(client, again, tmp.caminho().string());
    second->manager->postInitWithDictionary(nullptr);
    ASSERT_TRUE(second->manager->invalidated());
    std::set<std::string> ids;
    // Kept in a variable for the loop. Dereferencing the returned Ref directly in the range-for
    // could leave the array without an owner while it is being walked.
    Ref<ZoArray> members = second->manager->invalidated()->allObjects();
    for (const auto& id : *members) ids.insert(text(id));
    EXPECT_EQ(ids, (std::set<std::string>{"Contacts:1", "Contacts:2"}));

    // Stored data of the wrong kind counts as absent.
    base_teste::LogCapture log;
    // A plain string takes the place of the archive. The manager held two identifiers just before,
    // so the null set below shows that reading replaces the old state instead of keeping it.
    second->conduit->deviceManager()->setProperty(ZoStr("junk"), ZoStr("invalidatedIDs"), ZoStr("Contacts"));
    second->manager->postInitWithDictionary(nullptr);
    EXPECT_FALSE(second->manager->invalidated());
    EXPECT_TRUE(log.contains("unreadable"));
    // TearDown only knows the first parts and session, so this second pair is closed and cancelled
    // here.
    second->close();
    again->cancelSyncing();
}

TEST_F(ManagerServices, AnArchivedManagerIsTheRunningOne) {
    Ref<ZoError> error;
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(m, &error);
    ASSERT_TRUE(data) << text(error);
    auto readBack = [&](ZoData* archive) {
        // Naming the base class is enough to read back a TestManager. All calls share the one
        // error variable, and the refusals are judged by the null result alone.
        return ZoKeyedUnarchiver::unarchivedObjectOfClasses({DataClassManager::staticClass()}, archive, &error);
    };
    base_teste::LogCapture log;
    // No sync on this thread: none.
    EXPECT_FALSE(readBack(data));
    EXPECT_TRUE(log.contains("read where no sync runs"));
    parts->conduit->attach();
    // The pointers are compared: reading yields the manager that is already running, not a second
    // one with the same content.
    EXPECT_EQ(readBack(data).get(), static_cast<ZoObject*>(m));
    // A data class the running sync lacks.
    auto plist = cast<ZoMutableDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainersAndLeaves));
    // Archived strings sit in this table and are referred to by index, so replacing "Contacts"
    // here changes the data class name and leaves the archive well formed.
    auto* objects = cast<ZoMutableArray>(plist->objectForKey("$objects"));
    for (ZoUInteger i = 0; i < objects->count(); ++i)
        if (auto* s = cast<ZoString>(objects->objectAtIndex(i)); s && s->isEqualToString(std::string_view("Contacts")))
            objects->replaceObjectAtIndex(i, ZoStr("Calendars"));
    auto other = ZoPropertyListSerialization::dataWithPropertyList(plist, ZoPropertyListBinaryFormat_v1_0);
    EXPECT_FALSE(readBack(other));
    // An archive without the data class name.
    auto unnamed = cast<ZoMutableDictionary>(ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListMutableContainersAndLeaves));
    auto* unnamedObjects = cast<ZoMutableArray>(unnamed->objectForKey("$objects"));
    for (ZoUInteger i = 0; i < unnamedObjects->count(); ++i)
        if (auto* d = cast<ZoMutableDictionary>(unnamedObjects->objectAtIndex(i)); d && d->objectForKey("deviceDataBase")) {
            // The value is stored under the new key before the old key is removed, so the
            // dictionary never gives up its last hold on it in between.
            d->setObject(d->objectForKey("deviceDataBase"), "somethingElse");
            d->removeObjectForKey(std::string_view("deviceDataBase"));
        }
    EXPECT_FALSE(readBack(ZoPropertyListSerialization::dataWithPropertyList(unnamed, ZoPropertyListBinaryFormat_v1_0)));
    EXPECT_TRUE(log.contains("without its data class name"));
    // A reader that names other classes refuses it.
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectOfClasses({GenericDataClass::staticClass()}, data, &error));
    // No step since attach() can leave the test early, so this always runs and later tests on the
    // thread start without a running sync.
    parts->conduit->detach();
}

TEST_F(ManagerServices, TheFrameworkHalfOfASync) {
    m->willStartSync();
    m->setSnapShotForPullPhase(parts->conduit->recordSnapShot());
    Ref<ZoError> error;
    m->processChangesFromEngineWithError(&error);
    EXPECT_FALSE(error) << text(error);
    // Both contacts wait for the device's answer; the store holds them.
    ASSERT_TRUE(m->waiting()->objectForKey(ZoStr(ana)));
    ASSERT_TRUE(m->waiting()->objectForKey(ZoStr(bo)));
    // Five records were seeded, but each phone number travels inside its contact, so only the two
    // contacts count as changes.
    EXPECT_EQ(parts->store->_numberOfChangesToCommit(), 2);
    auto* transformer = dynamic_cast<TestTransformer*>(m->dataClassHelper());
    ASSERT_TRUE(transformer);
    EXPECT_EQ(transformer->mangled, 2);

    // The device takes Ana under its own index and refuses Bo.
    m->phoneAcceptedAdditionForIdentifier(ZoStr(ana), ZoStr("Contacts:1"));
    m->phoneRefusedChangeForIdentifier(ZoStr(bo), engine::reinterpretOnSyncDomainWithCode(nullptr, 5000, nullptr));
    EXPECT_FALSE(m->waiting()->objectForKey(ZoStr(ana)));
    // The accepted changes are committed before the session is finished, and only then are the
    // mappings read from the truth's file.
    session->clientCommittedAcceptedChanges();
    session->finishSyncing();
    finished = true;
    auto mappings = pythonMappings(root.file())["client.phone"];
    EXPECT_EQ(mappings["Contacts:1"], ana);
    // A nested record gets an identifier made of the contact's index, its entity name and its
    // type, here "work".
    EXPECT_EQ(mappings["Contacts:1:" + kPhone + ":work"], work);
    // Ana and her two numbers. Bo was refused, so neither he nor his number gets a mapping.
    EXPECT_EQ(mappings.size(), 3u);
    // Refused: not offered again until it changes.
    auto next = beginSession(client, names({kContact, kPhone, kMail}));
    ASSERT_TRUE(next);
    ASSERT_TRUE(preparePull(next, names({kContact, kPhone, kMail})));
    EXPECT_TRUE(tressel::testing::pullAll(next, names({kContact, kPhone, kMail})).empty());
    next->cancelSyncing();
}

TEST_F(ManagerServices, ABadFormattingDescriptionFailsTheSetUp) {
    DataClassManager::registerManagerClass("TestContactManager", [](ZoDictionary* p, const ZoString* dc, engine::SyncConduitManager* cm) {
        return Ref<DataClassManager>(DataClassManager::initWithProperty<TestManager>(p, dc, cm));
    });
    TestService service;
    // The copy is changed only at the top level by adding a key, so the description used by the
    // fixture's own parts stays as it was.
    auto description = cast<ZoMutableDictionary>(parts->service.description->mutableCopy());
    auto contact = ZoMutableDictionary::dictionary();
    contact->setObject(ZoStr("NoSuchMethods"), "FormatterClass");
    description->setObject(ZoDictionary::dictionaryWithObjectForKey(contact, ZoStr(kContact)), "EntityFormatters");
    service.description = description;
    service.entities = parts->service.entities;
    service.client = client;
    service.folder = (tmp.caminho() / "bad").string();
    auto phone = engine::TQPhone::initWithDelegate(&service);  // its own entity formatters
    ASSERT_TRUE(phone);
    auto conduit = engine::SyncConduitManager::initWithServicePhone<RegisteredConduitManager>(&service, phone, client, nullptr, nullptr);
    auto transport = simphone::SimTransport::transportWithScenario(simphone::Scenario{}, (tmp.caminho() / "badsim").string());
    conduit->setTransport(transport);
    ASSERT_TRUE(conduit->setupError());
    // The message may stand in the failure reason or in the description, so both are joined and
    // searched.
    std::string reason = text(conduit->setupError()->localizedFailureReason()) + " " + text(conduit->setupError()->description());
    EXPECT_NE(reason.find("cannot find the formatting class NoSuchMethods"), std::string::npos) << reason;
    // A conduit whose set-up failed must not have made any call to the device.
    EXPECT_TRUE(transport->calls.empty());
}

TEST_F(ManagerServices, DollarValuesComeFromThePhonesSyncService) {
    // The device's "com.ostrel.synchro" service answers maxMails.
    simphone::SimDeviceObject device;
    device.properties["com.ostrel.synchro"] = ZoDictionary::dictionaryWithObjectForKey(ZoNumber::numberWithInt(2), ZoStr("maxMails"));
    auto synchro = make<services::QLOActiveService>();
    synchro->_serviceWillBeRegisteredToActiveObject(&device, ZoStr("com.ostrel.synchro"));
    device.registered["com.ostrel.synchro"] = synchro;
    TestService service;
    auto description = cast<ZoMutableDictionary>(parts->service.description->mutableCopy());
    auto mail = ZoMutableDictionary::dictionary();
    mail->setObject(ZoStr("$maxMails"), "MaxNumber");
    auto fields = ZoMutableDictionary::dictionary();
    // A field holds a list of rules, and each rule is a list of the method name followed by its
    // parameters. Hence the two nested arrays for a single rule.
    auto setTo = ZoArray::arrayWithObject(ZoArray::arrayWithObjects({ZoStr("setFieldToValue::"), ZoStr("$maxMails")}));
    fields->setObject(setTo, ZoStr("type"));
    auto cut = ZoArray::arrayWithObject(ZoArray::arrayWithObjects({ZoStr("maxLength::"), ZoStr("$maxMails")}));
    fields->setObject(cut, ZoStr("value"));
    mail->setObject(fields, "FieldFormatting");
    auto unknown = ZoMutableDictionary::dictionary();
    // The service has no value of this name, so merely creating the phone number formatter must
    // raise.
    unknown->setObject(ZoStr("$nobody"), "MaxNumber");
    auto formatters = ZoMutableDictionary::dictionary();
    formatters->setObject(mail, ZoStr(kMail));
    formatters->setObject(unknown, ZoStr(kPhone));
    description->setObject(formatters, "EntityFormatters");
    service.description = description;
    service.entities = parts->service.entities;
    service.client = client;
    service.folder = (tmp.caminho() / "dollar").string();
    service.deviceObject = &device;
    // A phone of its own is needed, since the fixture's phone was made from a service without
    // these formatters and without this device object.
    auto phone = engine::TQPhone::initWithDelegate(&service);
    ASSERT_TRUE(phone && phone->syncService());

    auto f = EntityFormatter::initWithPhone(phone, ZoStr(kMail));
    EXPECT_EQ(f->maxRecord(), 2);
    auto r = ZoMutableDictionary::dictionary();
    // The record has no "type" field, so the value expected there can only come from the
    // setFieldToValue rule. "abcdef" is cut to 2 characters by the maxLength rule.
    r->setObject(ZoStr("abcdef"), "value");
    auto out = f->formatRecord(r);
    ASSERT_TRUE(out);
    EXPECT_EQ(text(out->objectForKey("value")), "ab");       // an integer parameter takes the service's value
    EXPECT_EQ(text(out->objectForKey("type")), "$maxMails");  // an object parameter takes it as written
    base_teste::LogCapture log;
    EXPECT_THROW(EntityFormatter::initWithPhone(phone, ZoStr(kPhone)), ZoRaised);
    EXPECT_TRUE(log.contains("the ivar nobody is not defined"));
    // Undoes the registration while the device is still alive, since it is a local object that
    // goes away at the end of the test.
    synchro->_serviceWillBeUnregisteredFromActiveObject(&device, ZoStr("com.ostrel.synchro"));
}
