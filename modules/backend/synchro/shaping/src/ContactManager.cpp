/*
 * Synchronizes contacts between a phone and the sync engine, and contact groups too when the
 * hasGroups property is set. Groups refer to contacts, so contacts go ahead of groups in both
 * directions: groups from the phone are parked until its changes end, and pulled contacts are
 * written to the phone before groups are pulled. The group assembler translates member lists
 * between engine identifiers and phone indexes by asking the manager, which willStartSync must
 * have handed to it first. Two pieces of state support this: the identifiers renamed during the
 * current sync, and a stored set of the contacts the phone made.
 */
#include "shaping/ContactManager.hpp"

#include <mutex>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "base/ZoError_QLO.hpp"
#include "engine/QLOSyncDeviceManager.hpp"
#include "engine/QLOSyncErrors.hpp"
#include "engine/SyncConduitManager.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/QLOSyncContactTransformer.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoBundle.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncContactGroupAssembler, GenericAssembler)
ZO_DEFINE_CLASS(ContactManager, engine::DataClassManager)

namespace {

// Key of the set kept between syncs through the device manager, per device database. The key below
// is for the copy published on the conduit manager at the end of the phone's changes.
const ZoConstantString kContactsFromPhoneKey("contactsFromPhone");
const ZoConstantString kContactsListFromPhoneKey("ContactsListFromPhoneKey");

// Null for a missing record as well as for an entity name that is absent or not a text, so
// isEntity answers false in all these cases.
ZoString* entityOf(const ZoDictionary* record) {
    return record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
}

bool isEntity(const ZoDictionary* record, const ZoConstantString& entity) {
    ZoString* name = entityOf(record);
    return name && name->isEqualToString(entity.get());
}

// An empty text counts as missing, which lets the naming code fall through to its next choice.
ZoString* nonEmptyText(const ZoDictionary* record, const ZoConstantString& key) {
    auto* s = record ? cast<ZoString>(record->objectForKey(key.get())) : nullptr;
    return s && s->length() != 0 ? s : nullptr;
}

// Without a bundle the key itself is returned, so keys are written as readable text.
Ref<ZoString> synchroText(const char* key) {
    Ref<ZoString> k = ZoStr(key);
    ZoBundle* bundle = base::canonicalBundle();
    return bundle ? bundle->localizedStringForKey(k, nullptr, ZoStr("Synchro")) : k;
}

// A member list as texts; anything else in it is left out (outside data).
Ref<ZoMutableArray> textsOf(const ZoObject* list) {
    auto out = ZoMutableArray::array();
    if (auto* array = cast<ZoArray>(const_cast<ZoObject*>(list)))
        for (const auto& e : *array)
            if (auto* s = cast<ZoString>(e.get())) out->addObject(s);
    return out;
}

// Does not return, and callers rely on that: groupAssembler uses its pointers after the check
// without a further test.
[[noreturn]] void configurationError(const char* reason) {
    QLO_LOG("%s", reason);
    ZoException::raise(ZoInvalidArgumentException, "%s", reason);
}

}  // namespace

// ---- Display names ----

Ref<ZoString> niceContactOrGroupNameWithType(const ZoDictionary* record, Ref<ZoString>* type) {
    // The name is the first choice that has text: both names, one name, the company, then a
    // placeholder. First "Ann" and last "Lee" give "Ann Lee"; an empty first name gives just
    // "Lee"; with neither, the company name stands in.
    if (isEntity(record, HarloEntity_Contacts_Contact)) {
        if (type) *type = ZoStr("Contact");
        ZoString* first = nonEmptyText(record, HarloAttribute_Contacts_Contact_FirstName);
        ZoString* last = nonEmptyText(record, HarloAttribute_Contacts_Contact_LastName);
        if (first && last) return ZoString::stringWithFormat("%@ %@", first, last);
        if (first) return Ref<ZoString>(first);
        if (last) return Ref<ZoString>(last);
        if (ZoString* company = nonEmptyText(record, HarloAttribute_Contacts_Contact_CompanyName))
            return Ref<ZoString>(company);
        return synchroText("<unknown contact>");
    }
    if (isEntity(record, HarloEntity_Contacts_Group)) {
        if (type) *type = ZoStr("Group");
        if (ZoString* name = nonEmptyText(record, HarloAttribute_Contacts_Group_Name)) return Ref<ZoString>(name);
        return synchroText("<unnamed group>");
    }
    // Any other entity yields null and clears the type, so callers have to test the result before
    // using it.
    QLO_LOG("unsupported entity in record %@", record);
    if (type) *type = nullptr;
    return nullptr;
}

Ref<ZoString> niceContactOrGroupName(const ZoDictionary* record) { return niceContactOrGroupNameWithType(record, nullptr); }

// ---- Group assembler ----

Ref<QLOSyncContactGroupAssembler> QLOSyncContactGroupAssembler::initWithPhone(engine::TQPhone* phone) {
    QLO_ASSERT(phone);
    if (!phone) return nullptr;
    auto a = make<QLOSyncContactGroupAssembler>();
    a->_phone = phone;
    a->_manager = phone->manager();
    a->_masterEntity = ZoStr(HarloEntity_Contacts_Group.utf8());
    a->_masterRelationKeys = ZoArray::array();
    a->_groupFormatter = EntityFormatter::initWithPhone(phone, HarloEntity_Contacts_Group.get());
    return a;
}

// Builds the object for the phone from an engine group. Members are read from the record as
// received, not from the formatted copy, so whatever the formatter does to the list has no effect
// on the translation. The result is null if an argument or the contact manager is missing, or if
// the formatter returns nothing.
Ref<GenericDataClass> QLOSyncContactGroupAssembler::buildObjectFromEngineEntities(const ZoDictionary* record,
                                                                                 const ZoString* recordIdentifier,
                                                                                 bool, ZoObject*) {
    QLO_ASSERT_MSG(session() && _contactManager, "condition \"%s\" failed", "session && _contactManager");
    if (!record || !recordIdentifier || !_contactManager) return nullptr;
    Ref<ZoMutableArray> members = textsOf(record->objectForKey(HarloRelationship_Contacts_Group_Members.get()));
    auto object = GenericDataClass::init();
    object->setOriginalRecord(record);
    object->setMasterIdentifier(recordIdentifier);
    // The formatter works on a copy, because the same record has just been given to the object as
    // its original.
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
    Ref<ZoMutableDictionary> formatted = _groupFormatter ? _groupFormatter->formatRecord(copy) : copy;
    if (!formatted) {
        QLO_LOG("cannot refuse the record %@", record);
        return nullptr;
    }
    object->setMainAttributes(formatted);
    QLO_LOG("here with \n%@", formatted.get());
    auto kept = ZoMutableArray::array();
    auto indexes = ZoMutableArray::array();
    // Both lists are filled together, so entry i of one belongs to entry i of the other. A member
    // the phone does not hold is left out of both: for A, B, C with B unknown to the phone, kept
    // has A and C and indexes has their two positions.
    for (const auto& m : *members) {
        Ref<ZoString> identifier = _contactManager->phoneIdentifierOfMember(cast<ZoString>(m.get()));
        if (!identifier) continue;
        Ref<ZoString> index = _contactManager->_indexOnPhoneForIdentifier(identifier);
        if (!index) continue;
        kept->addObject(identifier);
        indexes->addObject(index);
    }
    // The object carries the members twice: as phone identifiers in the relation, and as phone
    // indexes in the dictionary under the same key.
    object->setRelation(kept, HarloRelationship_Contacts_Group_Members.get());
    object->mutableDictionary()->setObject(indexes, HarloRelationship_Contacts_Group_Members.get());
    return object;
}

// The reverse translation, for a group coming from the phone: indexes become record identifiers.
// The result holds one record under the object's master identifier, or is empty if the object, its
// identifier or the contact manager is missing.
Ref<ZoMutableDictionary> QLOSyncContactGroupAssembler::buildRecordsFromObject(GenericDataClass* object) {
    auto out = ZoMutableDictionary::dictionary();
    ZoMutableDictionary* device = object ? object->mutableDictionary() : nullptr;
    QLO_ASSERT_MSG(device && _contactManager, "condition \"%s\" failed", "record && _contactManager");
    if (!device || !_contactManager || !object->masterIdentifier()) return out;
    // Only this copy receives the identifiers; the object's own dictionary keeps its indexes.
    auto record = ZoMutableDictionary::dictionaryWithDictionary(device);
    // A record without a member list stays without one. A list that is present is always replaced,
    // and becomes empty if none of its indexes resolves to an identifier.
    if (ZoObject* list = device->objectForKey(HarloRelationship_Contacts_Group_Members.get())) {
        auto identifiers = ZoMutableArray::array();
        Ref<ZoMutableArray> indexes = textsOf(list);
        for (const auto& index : *indexes)
            if (Ref<ZoString> identifier = _contactManager->_recordIdentifierForIndexOnThePhone(cast<ZoString>(index.get())))
                identifiers->addObject(identifier);
        record->setObject(identifiers, HarloRelationship_Contacts_Group_Members.get());
    }
    out->setObject(record, const_cast<ZoString*>(object->masterIdentifier()));
    QLO_LOG("ret = %@", out.get());
    return out;
}

Ref<ZoMutableDictionary> QLOSyncContactGroupAssembler::reassembledRecordWithRecords(const ZoDictionary* records,
                                                                                    const ZoString* recordIdentifier,
                                                                                    engine::TQPhone*) {
    // An unknown identifier or a record of the wrong type gives an empty dictionary rather than
    // null.
    auto* record = records && recordIdentifier ? cast<ZoDictionary>(records->objectForKey(recordIdentifier)) : nullptr;
    return record ? ZoMutableDictionary::dictionaryWithDictionary(record) : ZoMutableDictionary::dictionary();
}

void QLOSyncContactGroupAssembler::awakeFromSynchronization() {
    if (_groupFormatter) _groupFormatter->awakeFromSynchronization();
}

void QLOSyncContactGroupAssembler::setSnapShotForPullPhase(HarloRecordSnapshot* snapshot) {
    if (_groupFormatter) _groupFormatter->_setSnapShot(snapshot);
}

// ---- Contact manager: creation ----

void ContactManager::registerKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<ContactManager>(ContactManager::staticClass()).field("hasGroups", &ContactManager::_hasGroups);
    });
}

// Registers the factory by which a manager is created under the name "ContactManager". Repeated
// calls do nothing.
void ContactManager::registerClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        engine::DataClassManager::registerManagerClass(
            "ContactManager", [](ZoDictionary* p, const ZoString* dc, engine::SyncConduitManager* m) {
                return Ref<engine::DataClassManager>(ContactManager::initWithProperty(p, dc, m));
            });
    });
}

namespace {
// Initializing this constant runs the registration during static initialization, so no explicit
// call is needed; its value is not used.
[[maybe_unused]] const bool kRegistered = (ContactManager::registerClass(), true);
}

// Needs _hasGroups to be set already, since it decides whether Group is a master entity.
void ContactManager::setUpMasterEntities(engine::SyncConduitManager* conduitManager) {
    auto masters = ZoMutableArray::array();
    masters->addObject(HarloEntity_Contacts_Contact.get());
    if (_hasGroups) masters->addObject(HarloEntity_Contacts_Group.get());
    _masterEntities = masters;
    // Created here whether or not there are groups; deviceAddObject and endOfChangesFromDevice use
    // it without a null check.
    _pendingGroups = ZoMutableDictionary::dictionary();
    // The master entities must be entities of the data class: a phone that
    // asks for groups of a client without Group records is a description
    // fault, reported before the sync touches anything.
    auto* client = conduitManager ? conduitManager->syncClient() : nullptr;
    // With no conduit manager or no client the list stays null, and the loop then raises on the
    // first entity.
    Ref<ZoArray> supported = client ? client->supportedEntityNames() : nullptr;
    for (const auto& e : *masters)
        if (!supported || supported->indexOfObject(e.get()) == ZoNotFound)
            configurationError(_hasGroups ? "the phone description asks for groups, but the sync client has no Group records"
                                          : "the sync client has no Contact records");
}

ZoClass* ContactManager::recordTransformerClassFromDataClassProperties(ZoDictionary*) {
    return QLOSyncContactTransformer::staticClass();
}

void ContactManager::prepareAssemblers() {
    DataClassManager::prepareAssemblers();
    // Called for its checks alone: a missing or wrong group assembler raises here rather than when
    // the sync starts.
    if (_hasGroups) (void)groupAssembler();
}

Ref<GenericAssembler> ContactManager::allocateAssemblerForEntityName(const ZoString* entityName) {
    if (entityName && entityName->isEqualToString(HarloEntity_Contacts_Group.get()))
        return QLOSyncContactGroupAssembler::initWithPhone(_manager ? _manager->phone() : nullptr);
    return DataClassManager::allocateAssemblerForEntityName(entityName);
}

// Never returns null. Both failures raise, which is why willStartSync can call a method on the
// result directly.
QLOSyncContactGroupAssembler* ContactManager::groupAssembler() const {
    auto* held = _assemblers ? _assemblers->objectForKey(HarloEntity_Contacts_Group.get()) : nullptr;
    if (!held) configurationError("cannot find the assembler for the group of contact");
    auto* assembler = cast<QLOSyncContactGroupAssembler>(held);
    if (!assembler) configurationError("the assembler for the group of contact is not a group assembler");
    return assembler;
}

// ---- Accessors ----

Ref<ZoArray> ContactManager::masterEntities() const { return _masterEntities; }

Ref<ZoArray> ContactManager::backRelations() const {
    static const Ref<ZoArray> relations = ZoArray::arrayWithObject(HarloRelationship_Contacts_PhoneNumber_Contact.get());
    return relations;
}

Ref<ZoString> ContactManager::standardDataClassName() const { return HarloDataClass_Contacts.get(); }

Ref<ZoString> ContactManager::localizedDataClassName() const {
    Ref<ZoString> key = ZoStr("Contacts");
    ZoBundle* bundle = base::canonicalBundle();
    return bundle ? bundle->localizedStringForKey(key, nullptr, nullptr) : key;
}

// ---- The contacts the phone made ----

void ContactManager::postInitWithDictionary(ZoDictionary* unused) {
    DataClassManager::postInitWithDictionary(unused);
    // The stored set belongs to one device database, so each database has its own contacts made by
    // the phone.
    Ref<ZoObject> stored = _deviceManager ? _deviceManager->propertyForKey(kContactsFromPhoneKey, _deviceDataBase) : nullptr;
    auto* set = cast<ZoSet>(stored.get());
    // Stored data: anything but a set of texts counts as absent.
    Ref<ZoArray> members = set ? set->allObjects() : nullptr;
    // One member that is not a text discards the whole set, not just that member.
    if (members)
        for (const auto& member : *members)
            if (!cast<ZoString>(member.get())) {
                set = nullptr;
                break;
            }
    // Logged only if something was stored; a database without the property starts silently with an
    // empty set.
    if (stored && !set) QLO_LOG("contactsFromPhone of %@ unreadable, taken as absent: %@", _deviceDataBase.get(), stored.get());
    // A mutable copy, so additions and removals reach the stored property only through
    // archiveInDictionary.
    _contactsFromPhone = set ? ZoMutableSet::setWithSet(set) : ZoMutableSet::set();
}

void ContactManager::archiveInDictionary(ZoDictionary* unused) {
    DataClassManager::archiveInDictionary(unused);
    if (_contactsFromPhone && _deviceManager)
        _deviceManager->setProperty(ZoSet::setWithSet(_contactsFromPhone), kContactsFromPhoneKey, _deviceDataBase);
}

// This empties the set in memory; the stored one is replaced when archiveInDictionary next writes.
void ContactManager::reset() {
    if (_contactsFromPhone) _contactsFromPhone->removeAllObjects();
    DataClassManager::reset();
}

void ContactManager::willStartSync() {
    DataClassManager::willStartSync();
    // Renames hold for one sync only, so the map starts empty each time.
    _renamedInThisSync = ZoMutableDictionary::dictionary();
    // Both translations in the assembler give up without a contact manager, so this must come
    // before any group is built.
    if (_hasGroups) groupAssembler()->setContactManager(this);
}

void ContactManager::addObjectToTressel(GenericDataClass* object) {
    const ZoString* identifier = object ? object->masterIdentifier() : nullptr;
    HarloSession* session = syncSession();
    // A contact for which the session has no client info is taken as made on the phone. Parked
    // groups pass through this method too, but the entity test keeps them out of the set.
    if (identifier && session && isEntity(object->mutableDictionary(), HarloEntity_Contacts_Contact) &&
        !session->clientInfoForRecordWithIdentifier(identifier)) {
        if (!_contactsFromPhone) _contactsFromPhone = ZoMutableSet::set();
        _contactsFromPhone->addObject(const_cast<ZoString*>(identifier));
    }
    DataClassManager::addObjectToTressel(object);
}

// Forgets the contact here, and likewise when the phone accepts a deletion below, so that a
// deleted contact does not linger in the stored set.
void ContactManager::deleteObjectInTresselWithRecordIdentifier(const ZoString* identifier) {
    if (_contactsFromPhone && identifier) _contactsFromPhone->removeObject(identifier);
    DataClassManager::deleteObjectInTresselWithRecordIdentifier(identifier);
}

void ContactManager::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    if (_contactsFromPhone && identifier) _contactsFromPhone->removeObject(identifier);
    DataClassManager::phoneAcceptedDeletionForIdentifier(identifier);
}

// ---- The phone's changes ----

void ContactManager::deviceAddObject(GenericDataClass* object) {
    ZoMutableDictionary* record = object ? object->mutableDictionary() : nullptr;
    // Contacts go on at once; only groups wait for the end of the phone's changes.
    if (isEntity(record, HarloEntity_Contacts_Contact)) {
        DataClassManager::deviceAddObject(object);
        return;
    }
    // Groups (and anything else) only with groups; the phone's records are
    // outside data, so a stray one is dropped, not a stop.
    if (!_hasGroups || !isEntity(record, HarloEntity_Contacts_Group) || !object->masterIdentifier()) {
        QLO_LOG("we receive a record we should not support (maybe a group): %@\n", record);
        return;
    }
    // Parked by identifier, so if the phone sends the same group twice before the end, the later
    // object replaces the earlier one and only that one is passed on.
    _pendingGroups->setObject(object, const_cast<ZoString*>(object->masterIdentifier()));
}

// The base class finishes first, then the parked groups follow, by which time the phone's contacts
// have been handed over.
void ContactManager::endOfChangesFromDevice() {
    DataClassManager::endOfChangesFromDevice();
    if (_hasGroups && _pendingGroups->count() != 0) {
        auto parked = _pendingGroups->allValues();
        // Emptied before the groups are passed on, so a second call does not send them again.
        _pendingGroups->removeAllObjects();
        // Groups go straight to addObjectToTressel, since deviceAddObject would only park them
        // again.
        for (const auto& g : *parked)
            if (auto* group = cast<GenericDataClass>(g.get())) addObjectToTressel(group);
    }
    // Publishes a copy, so later changes to the set do not show in it. An empty set is published
    // when there is none.
    if (_manager)
        _manager->setProperty(ZoSet::setWithSet(_contactsFromPhone ? _contactsFromPhone.get() : ZoSet::set().get()),
                              kContactsListFromPhoneKey);
}

// ---- The framework's changes ----

void ContactManager::processChangesFromEngineWithError(Ref<ZoError>* error) {
    // Without groups the order does not matter here, and the base class does all the work.
    if (!_hasGroups) {
        DataClassManager::processChangesFromEngineWithError(error);
        return;
    }
    Ref<ZoError> local;
    // A caller may pass null; the local error then stands in, so that the code below can write
    // through the pointer.
    if (!error) error = &local;
    QLO_LOG("downloading changes from engine for %@", _deviceDataBase.get());
    Ref<ZoError> step;
    // Runs once. Each break skips the remaining steps but still reaches the shared ending, so
    // endOfChangesFromEngine is called after a failure too.
    do {
        pullChangesForEntities(ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get()), true, &step);
        if (step) {
            QLO_LOG("error when pulling master entities: %@", step.get());
            break;
        }
        pullChangesForEntities(subEntities(), false, &step);
        if (step) {
            QLO_LOG("error when pulling sub entities: %@", step.get());
            break;
        }
        // The contacts are written first, so those the phone has just
        // numbered count as members of the groups that follow.
        _deviceManager->commitOnPhoneForDeviceDataClass(_deviceDataBase, &step);
        if (step) {
            QLO_LOG("error when writing contact to the phone");
            break;
        }
        pullChangesForEntities(ZoArray::arrayWithObject(HarloEntity_Contacts_Group.get()), true, &step);
        if (step) QLO_LOG("error when pulling master entities: %@", step.get());
    } while (false);
    // An error the caller already had is kept, and the one from this pull is then only logged.
    if (step && !*error) *error = step;
    endOfChangesFromEngine();
}

// ---- Acknowledgements ----

void ContactManager::acceptChangeForIdentifier(const ZoString* identifier, const ZoString* newIdentifier,
                                               GenericDataClass* object) {
    // Only a real change of identifier is noted, and only when an object comes with it.
    if (object && identifier && newIdentifier && !identifier->isEqual(newIdentifier)) {
        if (!_renamedInThisSync) _renamedInThisSync = ZoMutableDictionary::dictionary();
        _renamedInThisSync->setObject(const_cast<ZoString*>(newIdentifier), const_cast<ZoString*>(identifier));
    }
    DataClassManager::acceptChangeForIdentifier(identifier, newIdentifier, object);
}

// Gives the identifier under which the phone knows a member, or null if it does not hold the
// contact. If the engine's "X1" was accepted by the phone as "P7" in this sync, a group still
// listing "X1" gets "P7", provided that is an index on the phone. Only one rename is followed, not
// a chain.
Ref<ZoString> ContactManager::phoneIdentifierOfMember(const ZoString* identifier) {
    if (!identifier) return nullptr;
    if (_isIndexOnPhone(identifier)) return Ref<ZoString>(const_cast<ZoString*>(identifier));
    auto* renamed = _renamedInThisSync ? cast<ZoString>(_renamedInThisSync->objectForKey(identifier)) : nullptr;
    return renamed && _isIndexOnPhone(renamed) ? Ref<ZoString>(renamed) : nullptr;
}

// ---- Comparison and errors ----

bool ContactManager::isRecord(ZoDictionary* record, ZoDictionary* other) {
    // True means the two records are equal. Whatever cannot be compared counts as different
    // instead of stopping the sync.
    ZoString* entity = entityOf(other);
    if (!entity) {
        QLO_LOG("record without entity name, taken as different: %@", other);
        return false;
    }
    // The comparison below is for two groups; contacts and mixed pairs go to the base class.
    if (!entity->isEqualToString(HarloEntity_Contacts_Group.get()) || !isEntity(record, HarloEntity_Contacts_Group))
        return DataClassManager::isRecord(record, other);
    engine::TQPhone* phone = _manager ? _manager->phone() : nullptr;
    Ref<ZoArray> attributes;
    try {
        attributes = phone ? phone->allAttributesForEntity(entity) : nullptr;
    } catch (const ZoRaised& raised) {
        QLO_LOG("groups cannot be compared (%@): taken as different", raised.exception()->reason());
        return false;
    }
    if (!base::isEqualToDictionaryForKeys(record, other, attributes)) return false;
    // Members are compared as sets, so order and repeats do not count: A, B equals B, A, A.
    // Entries that are not texts are ignored, and a missing list equals an empty one.
    auto a = ZoSet::setWithArray(textsOf(record->objectForKey(HarloRelationship_Contacts_Group_Members.get())));
    auto b = ZoSet::setWithArray(textsOf(other->objectForKey(HarloRelationship_Contacts_Group_Members.get())));
    return a->isEqualToSet(b);
}

Ref<ZoError> ContactManager::specializeErrorIfPossible(ZoError* error) {
    // Code 9000 is replaced by 9001 in the sync error domain; other errors are left to the base
    // class.
    if (engine::isSyncErrorMatchingCode(error, 9000)) return base::qloErrorWithDomain(engine::QLOSyncErrorDomain, 9001, nullptr);
    return DataClassManager::specializeErrorIfPossible(error);
}

void ContactManager::reportRefusalOnRecord(ZoDictionary* record, const ZoString*) {
    // A record that is neither contact nor group has no name, so its refusal is not reported.
    // Refused groups are reported under "Contacts" as well.
    Ref<ZoString> name = niceContactOrGroupName(record);
    if (_manager && name) _manager->reportRefusal(name, ZoStr("Contacts"));
}

}  // namespace shaping
