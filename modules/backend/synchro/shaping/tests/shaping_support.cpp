/*
 * Builds the test doubles and the contact records that the shaping tests run on. The phone
 * factories produce phones that hand out formatters steered by public fields, which a test sets
 * before it starts the work. Records made by contact, phoneNumber and emailAddress refer to each
 * other by local identifier, and seedTruth pushes them in a session of its own. A test can then
 * find them again in a snapshot with identifierWith, by value instead of by identifier.
 */
#include "shaping_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNull.hpp"

using namespace zo;
using namespace tressel;

namespace shaping_teste {

namespace {
// The key under which phoneNumber and emailAddress store the value. The two must agree, or
// rejectValues would match nothing.
const ZoConstantString kValue("value");
const ZoConstantString kType("type");
}  // namespace

// ---- TestFormatter ----

Ref<TestFormatter> TestFormatter::forEntity(const ZoString* entity) {
    auto f = make<TestFormatter>();
    f->initBase(nullptr, entity);
    return f;
}

// Null means the record is rejected. Otherwise the very object passed in is returned, unchanged,
// and no copy is made.
Ref<ZoMutableDictionary> TestFormatter::formatRecord(ZoMutableDictionary* record) {
    if (rejectRecord) return nullptr;
    return Ref<ZoMutableDictionary>(record);
}

Ref<ZoMutableDictionary> TestFormatter::standardFormatOnRecord(ZoMutableDictionary* record) {
    if (dropInStandard) return nullptr;
    return Ref<ZoMutableDictionary>(record);
}

Ref<ZoMutableDictionary> TestFormatter::canAppendAndFormatSubRecord(ZoMutableDictionary* subRecord,
                                                                    shaping::GenericDataClass*, ZoMutableDictionary*,
                                                                    Ref<ZoObject>* effectiveTypeOut) {
    // A record without a string under this key yields no value to compare, so it is never rejected
    // by value.
    auto* value = cast<ZoString>(subRecord->objectForKey(kValue.get()));
    if (value && rejectValues.count(value->utf8())) return nullptr;
    // The output is written only when a test has set effectiveType and the caller passed a place
    // for it; otherwise the caller's variable keeps what it held.
    if (!effectiveType.empty() && effectiveTypeOut) *effectiveTypeOut = ZoStr(effectiveType);
    return Ref<ZoMutableDictionary>(subRecord);
}

void TestFormatter::formatAssembledRecord(shaping::GenericDataClass* object) {
    // Counts the notice, then still runs the base class, so the normal formatting of the assembled
    // record is not lost.
    ++assembled;
    EntityFormatter::formatAssembledRecord(object);
}

// ---- TestPhone ----

Ref<TestPhone> TestPhone::phoneWithKeys(const std::map<std::string, std::vector<std::string>>& keys) {
    // The smallest description used here: just an empty "SyncDataClasses" dictionary. The key
    // lists are set separately, after initBase.
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoDictionary::dictionary(), "SyncDataClasses");
    auto p = make<TestPhone>();
    p->initBase(description);
    p->_setEntitiesDescription(shaping_teste::entitiesDescription(keys));
    return p;
}

Ref<TestPhone> TestPhone::phoneWithDescription(const ZoDictionary* description,
                                               const std::map<std::string, std::vector<std::string>>& keys) {
    auto p = make<TestPhone>();
    p->initBase(description);
    p->_setEntitiesDescription(shaping_teste::entitiesDescription(keys));
    return p;
}

// Unlike the other two factories, this one sets no entities description itself. The service is
// installed as delegate before _setup, so that it is in place for anything _setup asks of it.
Ref<TestPhone> TestPhone::phoneWithService(TestService* service) {
    auto p = make<TestPhone>();
    p->initBase(service->description);
    p->_setDelegate(service);
    p->_setup();
    return p;
}

Ref<ZoDictionary> TestService::phoneConduitDescriptionWithVersion(ZoInteger* version) {
    // The version is an optional output, always reported as 1.
    if (version) *version = 1;
    return description;
}

Ref<ZoDictionary> TestService::syncEnginePlist() {
    return ZoDictionary::dictionaryWithObjectForKey(entities, HarloClientEntitiesKey.get());
}

Ref<ZoString> TestService::pathForSyncPersistence() { return ZoStr(folder); }

Ref<ZoDictionary> entitiesDescription(const std::map<std::string, std::vector<std::string>>& keys) {
    auto entities = ZoMutableDictionary::dictionary();
    for (const auto& [entity, list] : keys) entities->setObject(names(list), ZoStr(entity));
    return entities;
}

TestFormatter* TestPhone::formatter(const ZoString* entity) {
    std::string name = entity->utf8();
    // This is checked before the map, so an entity added to withoutFormatter later gets null even
    // if its formatter has already been made.
    if (withoutFormatter.count(name)) return nullptr;
    // The reference fills the slot in the map on the first call, and later calls return the same
    // object. A test can therefore fetch a formatter early, set its fields and read its counters
    // afterwards. The map keeps ownership of the returned pointer.
    auto& f = formatters[name];
    if (!f) f = TestFormatter::forEntity(entity);
    return f.get();
}

Ref<ZoDictionary> TestPhone::entityFormattersForEntities(const ZoArray* entities, ZoObject* helper) {
    auto out = ZoMutableDictionary::dictionary();
    for (const auto& e : *entities) {
        auto* name = cast<ZoString>(e.get());
        if (!name) continue;
        if (TestFormatter* f = formatter(name)) {
            // The formatters are shared between calls, so the helper of the latest call replaces
            // the earlier one. A helper that does not implement EntityFormatterDelegate turns into
            // null in the cast.
            f->setHelper(dynamic_cast<shaping::EntityFormatterDelegate*>(helper));
            out->setObject(f, name);
        }
    }
    return out;
}

// ---- TestConduitManager ----

Ref<TestConduitManager> TestConduitManager::managerWithPhone(engine::TQPhone* phone, HarloClient* client,
                                                             HarloSession* session) {
    auto m = SyncConduitManager::initWithServicePhone<TestConduitManager>(nullptr, phone, client, nullptr, nullptr);
    // With a null session the manager simply keeps the state it was created with.
    if (session) m->setCurrentSession(session);
    return m;
}

Ref<HandFedAssembler> HandFedAssembler::initWithPhone(engine::TQPhone* phone, const ZoString* masterEntity,
                                                       shaping::GenericAssemblerDelegate* helper) {
    auto a = make<HandFedAssembler>();
    // A failed initBase gives the caller null, never a half-initialised assembler.
    if (!a->initBase(phone, masterEntity, helper)) return nullptr;
    return a;
}

HarloRecordSnapshot* HandFedAssembler::recordSnapShot() const {
    // Looked up on every call, so a test may set or clear handMade between pulls. The returned
    // pointer is borrowed; handMade stays the owner.
    if (handMade) return handMade;
    return GenericAssembler::recordSnapShot();
}

// ---- TestHelper ----

TestHelper::TestHelper()
    : relationKeys{HarloRelationship_Contacts_Contact_PhoneNumbers.utf8(),
                   HarloRelationship_Contacts_Contact_EmailAddresses.utf8()} {}

Ref<ZoArray> TestHelper::allPossibleEntities() const {
    return ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_PhoneNumber.get(),
                                      HarloEntity_Contacts_EmailAddress.get()});
}

// The list comes from a public field, which starts with phone numbers and e-mail addresses and can
// be extended by a test.
Ref<ZoArray> TestHelper::masterRelationKeysForMasterEntity(const ZoString*) { return names(relationKeys); }

Ref<ZoDictionary> TestHelper::relationKeysToSubEntitiesForMasterEntity(const ZoString*) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(HarloEntity_Contacts_PhoneNumber.get(), HarloRelationship_Contacts_Contact_PhoneNumbers.get());
    d->setObject(HarloEntity_Contacts_EmailAddress.get(), HarloRelationship_Contacts_Contact_EmailAddresses.get());
    // URLs are mapped here although the constructor does not list their relation and the back
    // relation table has no entry for them. They come into play once a test adds the relation to
    // relationKeys.
    d->setObject(HarloEntity_Contacts_URL.get(), HarloRelationship_Contacts_Contact_URLs.get());
    return d;
}

Ref<ZoDictionary> TestHelper::entityToBackRelationShipForMasterEntity(const ZoString*) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(HarloRelationship_Contacts_PhoneNumber_Contact.get(), HarloEntity_Contacts_PhoneNumber.get());
    d->setObject(HarloRelationship_Contacts_EmailAddress_Contact.get(), HarloEntity_Contacts_EmailAddress.get());
    return d;
}

Ref<ZoSet> TestHelper::extraKeysForMasterEntity(const ZoString*) {
    std::vector<std::string> list(extraKeys.begin(), extraKeys.end());
    return ZoSet::setWithArray(names(list));
}

void TestHelper::addCustomField(ZoMutableDictionary*, const ZoString*) {}

void TestHelper::sortRelation(ZoMutableArray* identifiers, const ZoDictionary* records, const ZoString*) {
    // Without a sorter the identifiers keep the order they came in.
    if (sorter) sorter(identifiers, records);
}

// ---- Records ----

std::map<std::string, std::vector<std::string>> contactKeys() {
    // Shared by the three key lists below. The URL relation that TestHelper maps is in none of
    // them.
    std::string entity = HarloRecordEntityNameKey.utf8();
    return {
        {HarloEntity_Contacts_Contact.utf8(),
         {entity, HarloAttribute_Contacts_Contact_FirstName.utf8(), HarloAttribute_Contacts_Contact_LastName.utf8(),
          HarloRelationship_Contacts_Contact_PhoneNumbers.utf8(), HarloRelationship_Contacts_Contact_EmailAddresses.utf8()}},
        {HarloEntity_Contacts_PhoneNumber.utf8(),
         {entity, HarloAttribute_Contacts_PhoneNumber_Type.utf8(), HarloAttribute_Contacts_PhoneNumber_Value.utf8(),
          HarloRelationship_Contacts_PhoneNumber_Contact.utf8()}},
        {HarloEntity_Contacts_EmailAddress.utf8(),
         {entity, HarloAttribute_Contacts_EmailAddress_Type.utf8(), HarloAttribute_Contacts_EmailAddress_Value.utf8(),
          HarloRelationship_Contacts_EmailAddress_Contact.utf8()}},
    };
}

void seedTruth(const std::string& sourceClient, const std::map<std::string, Ref<ZoMutableDictionary>>& records) {
    auto client = registerClient(sourceClient, {{HarloEntity_Contacts_Contact.utf8(), {}},
                                                {HarloEntity_Contacts_PhoneNumber.utf8(), {}},
                                                {HarloEntity_Contacts_EmailAddress.utf8(), {}}});
    // ASSERT_TRUE leaves only this function when it fails; the calling test runs on unless it
    // checks for a fatal failure itself.
    ASSERT_TRUE(client);
    auto s = beginSession(client, names({HarloEntity_Contacts_Contact.utf8(), HarloEntity_Contacts_PhoneNumber.utf8(),
                                         HarloEntity_Contacts_EmailAddress.utf8()}));
    ASSERT_TRUE(s);
    // The map is walked in order of local identifier, not in the order a test wrote the entries.
    // All records are pushed before finishSyncing, within one session.
    for (const auto& [id, record] : records) s->pushChangesFromRecord(record, ZoStr(id));
    s->finishSyncing();
}

Ref<ZoMutableDictionary> contact(const char* first, std::initializer_list<const char*> phones,
                                 std::initializer_list<const char*> mails) {
    auto r = tressel::testing::record(HarloEntity_Contacts_Contact,
                                      {{HarloAttribute_Contacts_Contact_FirstName.utf8(), first}});
    // An empty list leaves the relation key out altogether. For example, contact("A", {"p1"}) has
    // a phone number list with "p1" and no e-mail key.
    if (phones.size()) tressel::testing::setList(r, HarloRelationship_Contacts_Contact_PhoneNumbers.utf8(), phones);
    if (mails.size()) tressel::testing::setList(r, HarloRelationship_Contacts_Contact_EmailAddresses.utf8(), mails);
    return r;
}

// The owner is the local identifier of the contact. Both sides of the relation are written by
// hand: the contact must list this number and the number must name the contact, and nothing here
// compares the two.
Ref<ZoMutableDictionary> phoneNumber(const char* type, const char* value, const char* owner) {
    auto r = tressel::testing::record(HarloEntity_Contacts_PhoneNumber, {{"value", value}});
    // A null type produces a record without the type key.
    if (type) r->setObject(ZoStr(type), kType.get());
    tressel::testing::setList(r, HarloRelationship_Contacts_PhoneNumber_Contact.utf8(), {owner});
    return r;
}

Ref<ZoMutableDictionary> emailAddress(const char* type, const char* value, const char* owner) {
    auto r = tressel::testing::record(HarloEntity_Contacts_EmailAddress, {{"value", value}});
    if (type) r->setObject(ZoStr(type), kType.get());
    tressel::testing::setList(r, HarloRelationship_Contacts_EmailAddress_Contact.utf8(), {owner});
    return r;
}

// Returns an identifier only for a unique match. No match and several matches both give an empty
// string, so two phone numbers with the same value cannot be found this way.
std::string identifierWith(HarloRecordSnapshot* snapshot, const ZoString* attribute, const char* value) {
    auto match = snapshot->recordsWithMatchingAttributes(ZoDictionary::dictionaryWithObjectForKey(ZoStr(value), const_cast<ZoString*>(attribute)));
    if (!match || match->count() != 1) return "";
    return cast<ZoString>(match->allKeys()->objectAtIndex(0))->utf8();
}

std::string text(const ZoObject* o) { return tressel::testing::text(o); }

// Keeps the order of the array. An object that is not an array gives an empty vector, the same
// result as an empty array.
std::vector<std::string> strings(const ZoObject* list) {
    std::vector<std::string> out;
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(list)))
        for (ZoUInteger i = 0; i < a->count(); ++i) out.push_back(text(a->objectAtIndex(i)));
    return out;
}

}  // namespace shaping_teste
