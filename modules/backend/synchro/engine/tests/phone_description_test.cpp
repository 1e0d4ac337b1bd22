// The phone description made from the host's service or from the client:
// managers only of registered classes, parsers only from the formats'
// table or a parser service, the folder, the archive read back by another
// process, and the parser service itself over a device object.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filho.hpp"
#include "base_teste/LogCapture.hpp"
#include "engine/DataClassManager.hpp"
#include "engine/HarloClient+QLO.hpp"
#include "engine/QLOSyncParserService.hpp"
#include "engine/SyncConduitManagerDelegateProtocol.hpp"
#include "engine/TQPhone.hpp"
#include "engine_support.hpp"
#include "formats/VCalParser.hpp"
#include "formats/VCardParser.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;
using namespace engine;
using namespace engine_teste;

namespace {

// A manager that keeps what it was made with.
class KeptManager : public DataClassManager {
public:
    // The name under which the factory was registered, written by makeKept. The managers made here
    // share one C++ class, so this text is how a test tells which registration was used.
    std::string className;
    Ref<ZoDictionary> properties;
    // Counts prepareAssemblers calls, so a test can see that the phone prepares a new manager and
    // doesn't prepare it again when it hands out the same one.
    int prepared = 0;
    void prepareAssemblers() override { ++prepared; }
    Ref<ZoString> standardDataClassName() const override { return ZoStr("std"); }
    Ref<ZoString> localizedDataClassName() const override { return ZoStr("std"); }
    Ref<ZoArray> entities() const override { return ZoArray::array(); }
    void setDeviceManager(QLOSyncDeviceManager*) override {}
    void preNegociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool, bool) override {}
    bool negociateSynchronizationModeWithNegociator(QLOSyncNegociator*, bool, bool, Ref<ZoError>*) override {
        return true;
    }
    bool isSlowSyncing() const override { return false; }
    void willStartSync() override {}
    void processChangesFromDeviceWithError(Ref<ZoError>*) override {}
    void endOfChangesFromDevice() override {}
    void setSnapShotForPullPhase(HarloRecordSnapshot*) override {}
    void processChangesFromEngineWithError(Ref<ZoError>*) override {}
    void endOfSync() override {}
};

// The registered name comes from the template argument, so one body serves three registrations:
// makeKept<1> writes "CalendarManager". N must be 0, 1 or 2, the indexes of the names table.
template <int N>
Ref<DataClassManager> makeKept(ZoDictionary* properties, const ZoString*, SyncConduitManager*) {
    static const char* names[] = {"ContactManager", "CalendarManager", "NotesManager"};
    auto m = make<KeptManager>();
    m->className = names[N];
    // Kept as given, null included: a version 1 description that names its manager with a plain
    // string leads to a null here, and ManagersOfTheTwoVersions checks for it.
    m->properties = properties;
    return m;
}

// The N of each factory must match the position of its name in makeKept's table, or className
// would report another manager than the one asked for.
void registerManagers() {
    DataClassManager::registerManagerClass("ContactManager", &makeKept<0>);
    DataClassManager::registerManagerClass("CalendarManager", &makeKept<1>);
    DataClassManager::registerManagerClass("NotesManager", &makeKept<2>);
}

// Takes std::string keys and wraps them with ZoStr, so that nested descriptions can be written as
// literals in the tests. The values are held by reference objects while the dictionary is filled.
Ref<ZoDictionary> dict(std::initializer_list<std::pair<std::string, Ref<ZoObject>>> pairs) {
    auto d = ZoMutableDictionary::dictionary();
    for (const auto& [k, v] : pairs) d->setObject(v, ZoStr(k));
    return d;
}

// Builds a phone without a host service: info goes under SyncDataClasses and then under the data
// class name. The version and the entities description, which a service or an archive would
// otherwise supply, are set by hand afterwards.
Ref<TQPhone> phoneWith(ZoInteger version, const std::string& dataClass, ZoDictionary* info) {
    auto phone = TQPhone::initWithProperties(dict({{"SyncDataClasses", dict({{dataClass, info}})}}));
    phone->_setVersion(version);
    // The entities description holds the contact entity alone, with the attribute names from the
    // framework's schema, whatever data class the caller passes.
    auto keys = HarloManager::sharedManager()->attributeNamesOnEntityName(HarloEntity_Contacts_Contact.get());
    phone->_setEntitiesDescription(ZoDictionary::dictionaryWithObjectForKey(keys, HarloEntity_Contacts_Contact.get()));
    return phone;
}

// The host's service over fixed answers.
class Service : public SyncConduitManagerDelegateProtocol {
public:
    Ref<ZoDictionary> description;
    // Handed out through the pointer argument of phoneConduitDescriptionWithVersion. The child
    // process test expects to read this 2 back from the archive.
    ZoInteger version = 2;
    Ref<ZoDictionary> engine;
    Ref<HarloClient> client;
    // A bare pointer, not a reference: the Device lives on the test's stack and must outlast the
    // phone's use of it.
    services::QLODeviceObject* dev = nullptr;
    Ref<ZoString> folder;
    // Names in the order in which the phone asked for them, recorded before the answer is given,
    // so a request shows even when the answer is null.
    std::vector<std::string> parserRequests;
    // Null unless a test sets it, in which case parserWithName returns null after recording the
    // request.
    Ref<formats::CommonParser> parser;
    // Writes through v without testing it, so the caller must pass the address of an integer.
    Ref<ZoDictionary> phoneConduitDescriptionWithVersion(ZoInteger* v) override {
        *v = version;
        return description;
    }
    bool _migrationShouldBeCompatibility21() override { return false; }
    Ref<ZoDictionary> syncEnginePlist() override { return engine; }
    HarloClient* syncClient() override { return client; }
    services::QLODeviceObject* device() override { return dev; }
    Ref<ZoString> pathForSyncPersistence() override { return folder; }
    Ref<formats::CommonParser> parserWithName(const ZoString* name, ZoDictionary*, TQPhone*) override {
        parserRequests.push_back(name->utf8());
        return parser;
    }
};

// A device object that keeps per service name its properties and services.
class Device : public services::QLODeviceObject, public services::QLOPersistence {
public:
    // What the device answers for a service's settings. It is separate from servicesByName, so a
    // service can be present without properties; addParserService fills both.
    std::map<std::string, Ref<ZoDictionary>> properties;
    std::map<std::string, Ref<services::QLOActiveService>> servicesByName;
    std::vector<std::string> cleaned;
    Ref<ZoString> uid = ZoStr("device-1");
    Ref<ZoString> deviceUID() const override { return uid; }
    // Gives a borrowed pointer that stays good while the map holds the service. An unknown name
    // gives null, which is how the erase test shows a device without persistence.
    services::QLOActiveService* serviceWithName(const ZoString* name) override {
        auto it = servicesByName.find(name->utf8());
        return it == servicesByName.end() ? nullptr : it->second.get();
    }
    Ref<ZoObject> informationForKey(const ZoString*) override { return nullptr; }
    void setInformation(ZoObject*, const ZoString*) override {}
    // A service without properties and a key missing from existing properties both end as null, so
    // a caller can't tell the two apart.
    Ref<ZoObject> objectForKey(const ZoString* key, const ZoString* service) override {
        auto d = allPropertiesForServiceWithName(service);
        return d ? d->objectForKey(key) : nullptr;
    }
    Ref<ZoString> stringForKey(const ZoString* key, const ZoString* service) override {
        return cast<ZoString>(objectForKey(key, service).get());
    }
    bool boolForKey(const ZoString*, const ZoString*) override { return false; }
    Ref<ZoString> resourcePathForFileWithName(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoString> resourcePathForKey(const ZoString*, const ZoString*) override { return nullptr; }
    Ref<ZoDictionary> allPropertiesForServiceWithName(const ZoString* name) override {
        auto it = properties.find(name ? name->utf8() : "");
        return it == properties.end() ? nullptr : it->second;
    }
    bool savingIsForced() override { return false; }
    void scheduleServiceSave(services::QLOActiveService*) override {}
    void unscheduleServiceSave(services::QLOActiveService*) override {}
    void serviceWillChange(services::QLOActiveService*) override {}
    void serviceDidChange(services::QLOActiveService*) override {}
    void serviceWillChangeValueForKey(services::QLOActiveService*, const ZoString*) override {}
    void serviceDidChangeValueForKey(services::QLOActiveService*, const ZoString*) override {}
    void addObserverForServiceWithName(ZoObject*, const ZoString*, const ZoString*, unsigned, void*) override {}
    void removeObserverForServiceWithName(ZoObject*, const ZoString*, const ZoString*) override {}
    void save() override {}
    void cleanupDomain(const ZoString* domain) override { cleaned.push_back(domain->utf8()); }

    // Puts a parser service on the device as a registered one, under the given name. The device
    // keeps a reference to it, so the service lives on after the caller drops its own.
    Ref<QLOSyncParserService> addParserService(const std::string& name, ZoDictionary* props) {
        auto s = make<QLOSyncParserService>();
        // Stored before the registration call, so the service can already find its properties on
        // the device if it reads them while being registered.
        properties[name] = props;
        s->_serviceWillBeRegisteredToActiveObject(this, ZoStr(name));
        servicesByName[name] = s;
        return s;
    }
};

// A persistence service that records the domains it cleans.
class Persistence : public services::QLOActiveService, public services::QLOPersistence {
public:
    // The domains in call order. Comparing the whole list also shows that no second domain was
    // cleaned.
    std::vector<std::string> cleaned;
    void save() override {}
    void cleanupDomain(const ZoString* domain) override { cleaned.push_back(domain->utf8()); }
};

class PhoneDescription : public ::testing::Test {
protected:
    // The phone finds managers by registered name, so the three factories must be in place before
    // a test body asks for one.
    void SetUp() override { registerManagers(); }
    // A member of the fixture, so it is constructed before SetUp runs and destroyed after the test
    // body has ended.
    TruthRoot root;
};

}  // namespace

// Covers where the manager's name is found: version 2 takes it from DataClassManagerClassName or
// derives it from MimeType, and version 1 takes it from DataClassManager, which may be a string or
// a dictionary with a Name.
TEST_F(PhoneDescription, ManagersOfTheTwoVersions) {
    {
        // Version 2, a mime type only: the contact manager, told its version.
        auto phone = phoneWith(2, "Contacts", dict({{"MimeType", ZoStr("text/x-vcard")}}));
        // The cast to KeptManager holds because the factories registered for these names make that
        // class and no other.
        auto m = static_ref_cast<KeptManager>(phone->managerForDeviceDataClass(ZoStr("Contacts")));
        EXPECT_EQ(m->className, "ContactManager");
        // The test's info has no PListVersion entry. The phone adds it to the properties it passes
        // on, next to the MimeType that was there.
        EXPECT_EQ(text(m->properties->objectForKey(ZoStr("PListVersion"))), "2");
        EXPECT_EQ(text(m->properties->objectForKey(ZoStr("MimeType"))), "text/x-vcard");
        EXPECT_EQ(m->prepared, 1);
        // Made once.
        EXPECT_EQ(phone->managerForDeviceDataClass(ZoStr("Contacts")).get(), m.get());
        // The count stays at 1 after the second request, so the kept manager was returned without
        // being prepared again.
        EXPECT_EQ(m->prepared, 1);
    }
    {
        // Version 2 naming its class.
        auto phone = phoneWith(2, "Notes", dict({{"DataClassManagerClassName", ZoStr("NotesManager")}}));
        auto m = static_ref_cast<KeptManager>(phone->managerForDeviceDataClass(ZoStr("Notes")));
        EXPECT_EQ(m->className, "NotesManager");
    }
    {
        // Version 1, the manager resource as a dictionary: its properties.
        auto resource = dict({{"Name", ZoStr("CalendarManager")}, {"Depth", ZoStr("7")}});
        auto phone = phoneWith(1, "Calendars", dict({{"DataClassManager", resource}}));
        auto m = static_ref_cast<KeptManager>(phone->managerForDeviceDataClass(ZoStr("Calendars")));
        EXPECT_EQ(m->className, "CalendarManager");
        EXPECT_EQ(text(m->properties->objectForKey(ZoStr("Depth"))), "7");
        Ref<ZoDictionary> props;
        // The mime type follows from the data class here, as the resource holds no such entry. The
        // second argument is an output that receives the manager's properties.
        EXPECT_EQ(text(phone->_mimeTypeFromProperties(phone->_infoForDeviceDataClass(ZoStr("Calendars")), &props,
                                                      ZoStr("Calendars"))),
                  "text/x-vcalendar");
        // Compares addresses: the properties given back are the resource dictionary itself, not an
        // equal copy.
        EXPECT_EQ(props.get(), resource.get());
    }
    {
        // Version 1 Contacts with another manager still has the vCard type.
        auto phone = phoneWith(1, "Contacts", dict({{"DataClassManager", ZoStr("NotesManager")}}));
        // The output for the properties may be null when the caller wants the mime type alone.
        EXPECT_EQ(text(phone->_mimeTypeFromProperties(phone->_infoForDeviceDataClass(ZoStr("Contacts")), nullptr,
                                                      ZoStr("Contacts"))),
                  "text/x-vcard");
        auto m = static_ref_cast<KeptManager>(phone->managerForDeviceDataClass(ZoStr("Contacts")));
        EXPECT_EQ(m->className, "NotesManager");
        // A resource given as a plain string has no dictionary to pass on, so the manager is made
        // with null properties rather than empty ones.
        EXPECT_EQ(m->properties, nullptr);
    }
}

// A description comes from outside the program, so a name in it must not be able to create just
// any class. Each row must end in an invalid argument exception and a logged reason.
TEST_F(PhoneDescription, ManagersOutsideTheAllowListAreRefused) {
    struct Row {
        std::string name;
        ZoInteger version;
        Ref<ZoDictionary> info;
    };
    // The rows cover real classes that are not registered as managers, such as ZoString and
    // VCardParser, values of the wrong type, and descriptions from which no manager name can be
    // had.
    const std::vector<Row> rows = {
        {"unregistered class", 2, dict({{"DataClassManagerClassName", ZoStr("ZoString")}})},
        {"a parser class", 1, dict({{"DataClassManager", ZoStr("VCardParser")}})},
        {"version 2 without mime type or name", 2, dict({{"Other", ZoStr("x")}})},
        {"unknown mime type", 2, dict({{"MimeType", ZoStr("text/plain")}})},
        {"name of the wrong type", 2, dict({{"DataClassManagerClassName", ZoNumber::numberWithInteger(3)}})},
        {"resource of the wrong type", 1, dict({{"DataClassManager", ZoArray::array()}})},
        {"resource without a name", 1, dict({{"DataClassManager", dict({{"Depth", ZoStr("1")}})}})},
        {"version 1 without a resource", 1, dict({})},
    };
    for (const auto& row : rows) {
        // Made anew for each row, so a message logged by an earlier row can't satisfy the check of
        // a later one.
        base_teste::LogCapture log;
        auto phone = phoneWith(row.version, "Notes", row.info);
        try {
            phone->managerForDeviceDataClass(ZoStr("Notes"));
            // Reached only when no exception came. It records a failure without leaving the test,
            // so the remaining rows still run.
            ADD_FAILURE() << row.name;
        } catch (const ZoRaised& raised) {
            EXPECT_TRUE(raised.exception()->name()->isEqualToString(ZoInvalidArgumentException)) << row.name;
        }
        // Either message is accepted, as a refusal may come from the search for a manager or from
        // the check of a value's type.
        EXPECT_TRUE(log.contains("bad plist, could not find a manager for the dataclass Notes") ||
                    log.contains("is not what it must be"))
            << row.name;
    }
}

// Unlike a manager, a parser with an unknown name is no exception: the phone logs it and returns
// null. A Parser entry of the wrong type does raise.
TEST_F(PhoneDescription, ParsersFromTheTableAndFromAService) {
    struct Row {
        std::string parser;
        // The exact class the name must lead to, or null where the name must be refused.
        const ZoClass* expected;
    };
    // CommonParser is the type parsers are returned as, and ZoString is an existing class too.
    // Both are refused, since neither name is in the formats' table.
    const std::vector<Row> rows = {
        {"VCardParser", formats::VCardParser::staticClass()},
        {"QLOSyncVCard30Parser", formats::QLOSyncVCard30Parser::staticClass()},
        {"VCalParser", formats::VCalParser::staticClass()},
        {"CommonParser", nullptr},
        {"ZoString", nullptr},
    };
    for (const auto& row : rows) {
        base_teste::LogCapture log;
        auto phone = phoneWith(2, "Contacts", dict({{"Parser", ZoStr(row.parser)}}));
        auto parser = phone->parserForDeviceDataClass(ZoStr("Contacts"));
        if (row.expected) {
            // Fatal on purpose: the next line dereferences the parser.
            ASSERT_TRUE(parser) << row.parser;
            EXPECT_EQ(parser->classObject(), row.expected) << row.parser;
            // A new one at each request.
            EXPECT_NE(phone->parserForDeviceDataClass(ZoStr("Contacts")).get(), parser.get());
        } else {
            EXPECT_EQ(parser, nullptr) << row.parser;
            EXPECT_TRUE(log.contains("Fix the metaclasses")) << row.parser;
            EXPECT_TRUE(log.contains("no parser for Contacts")) << row.parser;
        }
    }
    {
        // The parser's properties with the manager's over them.
        base_teste::LogCapture log;
        // Shared stands in both dictionaries and the manager's value must win, while OnlyParser
        // stands in one and must survive. The merged result is therefore Shared = fromManager and
        // OnlyParser = p1.
        auto info = dict({{"Parser", dict({{"Name", ZoStr("VCardParser")}, {"Shared", ZoStr("fromParser")},
                                           {"OnlyParser", ZoStr("p1")}})},
                          {"DataClassManager", dict({{"Name", ZoStr("ContactManager")}, {"Shared", ZoStr("fromManager")}})}});
        auto phone = phoneWith(1, "Contacts", info);
        EXPECT_TRUE(phone->parserForDeviceDataClass(ZoStr("Contacts")));
        // The merged properties are observed through the log, which is why the capture is set up
        // before the parser is requested.
        EXPECT_TRUE(log.contains("fromManager"));
        EXPECT_FALSE(log.contains("fromParser"));
        EXPECT_TRUE(log.contains("p1"));
    }
    {
        // "ParserService" asks the host's service.
        Service service;
        service.description = dict({{"SyncDataClasses", dict({{"Calendars", dict({{"ParserService", ZoStr("cal.parser")}})}})}});
        auto phone = TQPhone::initWithDelegate(&service);
        ASSERT_TRUE(phone);
        // The service has no parser to give, so null is the right answer here. That the phone
        // asked at all is shown by the recorded request.
        EXPECT_EQ(phone->parserForDeviceDataClass(ZoStr("Calendars")), nullptr);
        EXPECT_EQ(service.parserRequests, (std::vector<std::string>{"cal.parser"}));
    }
    {
        // A parser entry of the wrong type is refused.
        auto phone = phoneWith(2, "Contacts", dict({{"Parser", ZoNumber::numberWithInteger(1)}}));
        // The number raises, whereas a string that names no parser gives null: a malformed
        // description is treated more strictly than an unknown name.
        EXPECT_THROW(phone->parserForDeviceDataClass(ZoStr("Contacts")), ZoRaised);
    }
}

TEST_F(PhoneDescription, FromTheServiceWithItsDeviceAndFolder) {
    // Declared before the service and the phone, so it is destroyed after them and the bare
    // pointer in the service stays good.
    Device device;
    Service service;
    service.description = dict({{"SyncDataClasses", dict({{"Contacts", dict({})}})}});
    // The client is registered for the contact entity but the engine's list names "E". The check
    // of supportedEntityNames below thus shows that the names come from the engine's list.
    service.engine = dict({{HarloClientEntitiesKey.utf8(), dict({{"E", ZoArray::arrayWithObject(ZoStr("k"))}})}});
    service.client = registerClient("client.phone", {{HarloEntity_Contacts_Contact.utf8(), {}}});
    service.dev = &device;
    service.folder = ZoStr("/tmp/some folder");
    auto phone = TQPhone::initWithDelegate(&service);
    ASSERT_TRUE(phone);
    EXPECT_EQ(text(phone->deviceUID()), "device-1");
    EXPECT_EQ(phone->syncClient(), service.client.get());
    EXPECT_EQ(strings(phone->supportedEntityNames()), (std::vector<std::string>{"E"}));
    // A file name is joined to the service's folder with a slash; a null name gives the folder
    // itself.
    EXPECT_EQ(text(phone->pathForSyncResourcesWithFile(ZoStr("Contacts.db"))), "/tmp/some folder/Contacts.db");
    EXPECT_EQ(text(phone->pathForSyncResourcesWithFile(nullptr)), "/tmp/some folder");
    EXPECT_EQ(phone->syncService(), nullptr);
    // Without a persistence service the erase is refused.
    EXPECT_THROW(phone->eraseAllPersistentStates(), ZoRaised);
    // A parser service is an active service but not a QLOPersistence. Finding something under the
    // right name is not enough; the phone also checks that it can clean domains.
    auto persistence = make<QLOSyncParserService>();
    device.servicesByName["com.ostrel.persistence"] = persistence;
    EXPECT_THROW(phone->eraseAllPersistentStates(), ZoRaised);  // a service that is no persistence
    auto real = make<Persistence>();
    // The same phone succeeds once the service is replaced, so the earlier refusals were not
    // remembered and the device is asked again at each erase.
    device.servicesByName["com.ostrel.persistence"] = real;
    phone->eraseAllPersistentStates();
    EXPECT_EQ(real->cleaned, (std::vector<std::string>{"DeviceSyncDB"}));
    device.servicesByName.erase("com.ostrel.persistence");
}

// Run as a child by the test below: the phone made from what the parent
// archived in the client.
TEST(PhoneDescriptionChild, MadeFromTheClient) {
    // The client's archive is written by the parent test, so an ordinary run of the whole program
    // skips this test. The parent sets the variable for its child.
    if (!std::getenv("ENGINE_PHONE_CHILD")) GTEST_SKIP();
    auto client = HarloManager::sharedManager()->clientWithIdentifier(ZoStr("client.archive"));
    ASSERT_TRUE(client);
    auto phone = TQPhone::initWithClient(client);
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->version(), 2);
    EXPECT_EQ(strings(phone->deviceDataClasses()), (std::vector<std::string>{"Contacts"}));
    // The two keys come back in the order in which the parent added them.
    EXPECT_EQ(strings(phone->allKeysForEntity(ZoStr("E"))), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_EQ(phone->syncClient(), client.get());
    EXPECT_EQ(phone->device(), nullptr);
    // The folder is supplied by the host's service. A phone made from the client has none, so
    // asking for a path raises instead of giving a relative or empty one.
    EXPECT_THROW(phone->pathForSyncResourcesWithFile(nullptr), ZoRaised);
}

TEST_F(PhoneDescription, ArchivedInTheClientAndMadeAgainInAnotherProcess) {
    Service service;
    service.description = dict({{"SyncDataClasses", dict({{"Contacts", dict({})}})}});
    // Two keys rather than one, so the child can check that their order survives the archive.
    auto keys = ZoMutableArray::array();
    keys->addObject(ZoStr("k1"));
    keys->addObject(ZoStr("k2"));
    service.engine = dict({{HarloClientEntitiesKey.utf8(), dict({{"E", keys}})}});
    service.client = registerClient("client.archive", {{HarloEntity_Contacts_Contact.utf8(), {}}});
    auto phone = TQPhone::initWithDelegate(&service);
    ASSERT_TRUE(phone);
    // Must come before the child starts, because the archive is the child's source for the
    // version, data classes and entity keys.
    phone->archiveInClient();
    // A client without an archive makes no phone.
    auto bare = registerClient("client.bare", {{HarloEntity_Contacts_Contact.utf8(), {}}});
    // This client is registered in the same way but no phone was archived in it. The result is
    // null, not an exception.
    EXPECT_EQ(TQPhone::initWithClient(bare), nullptr);

    ::setenv("ENGINE_PHONE_CHILD", "1", 1);
    // The child must take its environment while this object is constructed, as the variable is
    // removed right after. Without the variable the child would skip its test, and googletest ends
    // a skipped run with 0 as well.
    teste::Filho child(teste::estePrograma(), {"--gtest_filter=PhoneDescriptionChild.MadeFromTheClient"});
    ::unsetenv("ENGINE_PHONE_CHILD");
    // Waits for the child. Googletest ends with 0 when no expectation failed, so the child's
    // failures reach the parent through this status.
    EXPECT_EQ(child.esperar(), 0);
}

TEST_F(PhoneDescription, TheParserService) {
    Device device;
    auto phone = phoneWith(2, "Contacts", dict({}));
    struct Row {
        std::string name;
        // A plain object rather than a string, so that a row can hold a number; null means the
        // service has no ParserType entry.
        Ref<ZoObject> type;
        Ref<ZoDictionary> extra;
        const ZoClass* expected;
    };
    // The type is matched exactly and read from the service's own properties: "vcard" and a number
    // are refused, and a ParserType in the extra dictionary doesn't make up for a missing one.
    const std::vector<Row> rows = {
        {"vCard with an extra vCal", ZoStr("vCard"), dict({{"ParserType", ZoStr("vCal")}}),
         formats::VCardParser::staticClass()},
        {"vCal", ZoStr("vCal"), nullptr, formats::VCalParser::staticClass()},
        {"no type", nullptr, dict({{"ParserType", ZoStr("vCard")}}), nullptr},
        {"lower case", ZoStr("vcard"), nullptr, nullptr},
        {"a number", ZoNumber::numberWithInteger(1), nullptr, nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        base_teste::LogCapture log;
        auto props = ZoMutableDictionary::dictionary();
        // For a null type the key is left out altogether, which is the "no type" case.
        if (row.type) props->setObject(row.type, ZoStr("ParserType"));
        // The counter gives each row a service name of its own, from parser.0 to parser.4, so no
        // row reads the properties of another.
        auto service = device.addParserService("parser." + std::to_string(n++), props);
        auto parser = service->parserForPhone(phone, row.extra);
        if (row.expected) {
            ASSERT_TRUE(parser) << row.name;
            EXPECT_EQ(parser->classObject(), row.expected) << row.name;
        } else {
            EXPECT_EQ(parser, nullptr) << row.name;
            EXPECT_TRUE(log.contains("what parser do you request")) << row.name;
        }
        // The extra type is in the context but did not choose the format.
        if (row.name == "vCard with an extra vCal") {
            EXPECT_TRUE(log.contains("vCal")) << row.name;
        }
    }
}
