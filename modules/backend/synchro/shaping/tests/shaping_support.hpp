#pragma once
// What the shaping tests share: a phone description that hands out test
// formatters, a conduit manager over a real session of the framework
// stand-in (its snapshot may be replaced by one made by hand), a helper
// with the contact tables, and records of the truth found by value.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "session_support.hpp"
#include "shaping/GenericAssembler.hpp"

namespace shaping_teste {

using tressel::testing::beginSession;
using tressel::testing::names;
using tressel::testing::preparePull;
using tressel::testing::pythonMappings;
using tressel::testing::pythonRecords;
using tressel::testing::registerClient;
using tressel::testing::TruthRoot;

// A formatter that can reject the master record, cap the sub-records,
// reject sub-records by value and set their effective type; it counts the
// notices it got.
class TestFormatter : public shaping::EntityFormatter {
public:
    bool rejectRecord = false;
    std::set<std::string> rejectValues;
    std::string effectiveType;
    int awakened = 0;
    int snapshots = 0;
    int assembled = 0;
    bool dropInStandard = false;

    static zo::Ref<TestFormatter> forEntity(const zo::ZoString* entity);
    zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) override;
    zo::Ref<zo::ZoMutableDictionary> standardFormatOnRecord(zo::ZoMutableDictionary* record) override;
    zo::Ref<zo::ZoMutableDictionary> canAppendAndFormatSubRecord(zo::ZoMutableDictionary* subRecord,
                                                                 shaping::GenericDataClass* masterRecord,
                                                                 zo::ZoMutableDictionary* typesInRecord,
                                                                 zo::Ref<zo::ZoObject>* effectiveTypeOut) override;
    void formatAssembledRecord(shaping::GenericDataClass* object) override;
    void _setSnapShot(tressel::HarloRecordSnapshot*) override { ++snapshots; }
    void awakeFromSynchronization() override { ++awakened; }
};

// The host's service: a phone description, the entities description, the
// client and a folder for the per-device files.
class TestService : public engine::SyncConduitManagerDelegateProtocol {
public:
    zo::Ref<zo::ZoDictionary> description;
    zo::Ref<zo::ZoDictionary> entities;
    zo::Ref<tressel::HarloClient> client;
    std::string folder;
    services::QLODeviceObject* deviceObject = nullptr;  // not owned
    zo::Ref<zo::ZoDictionary> phoneConduitDescriptionWithVersion(zo::ZoInteger* version) override;
    bool _migrationShouldBeCompatibility21() override { return false; }
    zo::Ref<zo::ZoDictionary> syncEnginePlist() override;
    tressel::HarloClient* syncClient() override { return client; }
    services::QLODeviceObject* device() override { return deviceObject; }
    zo::Ref<zo::ZoString> pathForSyncPersistence() override;
    zo::Ref<formats::CommonParser> parserWithName(const zo::ZoString*, zo::ZoDictionary*, engine::TQPhone*) override {
        return nullptr;
    }
};

// A phone whose formatters are test formatters (none for entities left out).
class TestPhone : public engine::TQPhone {
public:
    // entity -> key list
    static zo::Ref<TestPhone> phoneWithKeys(const std::map<std::string, std::vector<std::string>>& keys);
    // A phone description of its own (its "EntityFormatters" and so on).
    static zo::Ref<TestPhone> phoneWithDescription(const zo::ZoDictionary* description,
                                                   const std::map<std::string, std::vector<std::string>>& keys);
    // From the service, as initWithDelegate makes a phone.
    static zo::Ref<TestPhone> phoneWithService(TestService* service);
    zo::Ref<zo::ZoDictionary> entityFormattersForEntities(const zo::ZoArray* entities, zo::ZoObject* helper) override;
    std::map<std::string, zo::Ref<TestFormatter>> formatters;  // made on first ask, then the same
    std::set<std::string> withoutFormatter;
    TestFormatter* formatter(const zo::ZoString* entity);
};

// The conduit manager of the tests, over a real session.
class TestConduitManager : public engine::SyncConduitManager {
public:
    static zo::Ref<TestConduitManager> managerWithPhone(engine::TQPhone* phone, tressel::HarloClient* client,
                                                        tressel::HarloSession* session);

protected:
    zo::Ref<engine::QLOSyncNegociator> negociatorWithHarloSession(tressel::HarloSession*) override { return nullptr; }
};

// An assembler whose pull reads a snapshot made by hand, when one is set.
class HandFedAssembler : public shaping::GenericAssembler {
public:
    static zo::Ref<HandFedAssembler> initWithPhone(engine::TQPhone* phone, const zo::ZoString* masterEntity,
                                                   shaping::GenericAssemblerDelegate* helper);
    tressel::HarloRecordSnapshot* recordSnapShot() const override;
    zo::Ref<tressel::HarloRecordSnapshot> handMade;
};

// The contact tables: phone numbers and e-mail addresses (back relation
// "contact"), and whatever extra keys and relation keys a test adds.
class TestHelper : public zo::ZoObject, public shaping::GenericAssemblerDelegate {
public:
    std::vector<std::string> relationKeys;
    std::set<std::string> extraKeys;
    std::function<void(zo::ZoMutableArray*, const zo::ZoDictionary*)> sorter;
    int formatted = 0;

    TestHelper();
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    void setFormattingMethods(zo::ZoObject*) override {}
    zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) override {
        return zo::Ref<zo::ZoMutableDictionary>(record);
    }
    void formatAssembledRecord(shaping::GenericDataClass*) override { ++formatted; }
    void willBeUsedByEntityFormatter(shaping::EntityFormatter*) override {}
    zo::Ref<zo::ZoArray> masterRelationKeysForMasterEntity(const zo::ZoString*) override;
    zo::Ref<zo::ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const zo::ZoString*) override;
    zo::Ref<zo::ZoDictionary> entityToBackRelationShipForMasterEntity(const zo::ZoString*) override;
    zo::Ref<zo::ZoSet> extraKeysForMasterEntity(const zo::ZoString*) override;
    void addCustomField(zo::ZoMutableDictionary* record, const zo::ZoString* masterIdentifier) override;
    void sortRelation(zo::ZoMutableArray* identifiers, const zo::ZoDictionary* records, const zo::ZoString*) override;
};

// Entity -> key list, as a description.
zo::Ref<zo::ZoDictionary> entitiesDescription(const std::map<std::string, std::vector<std::string>>& keys);

// The phone's key lists of Contact, Phone Number and Email Address (entity
// name key included).
std::map<std::string, std::vector<std::string>> contactKeys();

// Pushes the records (local identifier -> record) from a client of its
// own and ends that session, so the truth holds them.
void seedTruth(const std::string& sourceClient, const std::map<std::string, zo::Ref<zo::ZoMutableDictionary>>& records);

// A contact, a phone number, an e-mail address.
zo::Ref<zo::ZoMutableDictionary> contact(const char* first, std::initializer_list<const char*> phones = {},
                                         std::initializer_list<const char*> mails = {});
zo::Ref<zo::ZoMutableDictionary> phoneNumber(const char* type, const char* value, const char* owner);
zo::Ref<zo::ZoMutableDictionary> emailAddress(const char* type, const char* value, const char* owner);

// The snapshot's identifier of the record whose attribute has the value.
std::string identifierWith(tressel::HarloRecordSnapshot* snapshot, const zo::ZoString* attribute, const char* value);

std::string text(const zo::ZoObject* o);
std::vector<std::string> strings(const zo::ZoObject* list);

}  // namespace shaping_teste
