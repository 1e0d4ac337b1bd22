/*
 * Carries contacts between the sync session's records and the phone as flat dictionaries holding
 * just the keys of simContactKeys. The manager, registered by class name and named in the
 * description, wraps a session record in a SimContact and slices such an object back into a
 * dictionary of identifier to record. The helper can mark a record read-only before it is pushed,
 * through the object's properties and not its record. Accepting or refusing changes works just for
 * objects built from a session record, and needs a live session.
 */
#include "simphone/SimContacts.hpp"

#include <mutex>

#include "base/ZoCollections_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "engine/SyncConduitManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace simphone {

ZO_DEFINE_CLASS(SimContact, shaping::GenericDataClass)
ZO_DEFINE_CLASS(SimContactHelper, shaping::QLOSyncDataClassHelper)
ZO_DEFINE_CLASS(SimContactManager, engine::DataClassManager)

void registerSimContacts() {
    // Repeated or concurrent calls register the manager once, so each test may call this without
    // knowing what ran before it.
    static std::once_flag once;
    std::call_once(once, [] { engine::DataClassManager::registerManagerClass("SimContactManager", &SimContactManager::makeManager); });
}

// The list serves as the slice filter in both directions and as the basis of isRecord. A key left
// out here is dropped on the way to the phone and on the way back, and a change to it goes
// unnoticed.
Ref<ZoArray> simContactKeys() {
    return ZoArray::arrayWithObjects({HarloRecordEntityNameKey.get(), HarloAttribute_Contacts_Contact_FirstName.get(),
                                      HarloAttribute_Contacts_Contact_MiddleName.get(),
                                      HarloAttribute_Contacts_Contact_LastName.get(),
                                      HarloAttribute_Contacts_Contact_Title.get(),
                                      HarloAttribute_Contacts_Contact_Suffix.get(),
                                      HarloAttribute_Contacts_Contact_Nickname.get(),
                                      HarloAttribute_Contacts_Contact_CompanyName.get(),
                                      HarloAttribute_Contacts_Contact_Department.get(),
                                      HarloAttribute_Contacts_Contact_JobTitle.get(),
                                      HarloAttribute_Contacts_Contact_Notes.get()});
}

Ref<ZoDictionary> simContactsEntities() {
    return ZoDictionary::dictionaryWithObjectForKey(simContactKeys(), HarloEntity_Contacts_Contact.get());
}

// The result is nested as SyncDataClasses, then Contacts, then the settings of the class.
Ref<ZoDictionary> simContactsDescription(ZoDictionary* extra) {
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr("SimContactManager"), ZoStr("DataClassManagerClassName"));
    info->setObject(ZoStr("text/x-vcard"), ZoStr("MimeType"));
    info->setObject(ZoStr("VCardParser"), ZoStr("Parser"));
    // Merged last, so an entry in extra replaces the default of the same name: a MimeType given
    // there wins over text/x-vcard.
    if (extra) info->addEntriesFromDictionary(extra);
    auto classes = ZoDictionary::dictionaryWithObjectForKey(info, ZoStr("Contacts"));
    return ZoDictionary::dictionaryWithObjectForKey(classes, ZoStr("SyncDataClasses"));
}

// ---- SimContact ----

Ref<SimContact> SimContact::initWithDictionary(const ZoDictionary* record, const ZoString* identifier,
                                               const ZoDictionary* properties) {
    auto c = zo::make<SimContact>();
    // A mutable copy, so later edits of the contact do not reach the caller's dictionary. A null
    // record gives an empty contact, not a null one.
    c->_record = record ? ZoMutableDictionary::dictionaryWithDictionary(record) : ZoMutableDictionary::dictionary();
    c->_masterId = identifier ? static_ref_cast<ZoString>(identifier->copy()) : nullptr;
    // Without properties the member stays null; setProperty creates the dictionary on the first
    // value and propertyForKey copes with null.
    if (properties) c->_properties = ZoMutableDictionary::dictionaryWithDictionary(properties);
    return c;
}

Ref<SimContact> SimContact::fromFrameworkRecord(const ZoDictionary* record, const ZoString* identifier) {
    auto flat = ZoMutableDictionary::dictionaryWithDictionary(base::qlc_slice(record, simContactKeys()));
    // Set after the slice, so the flat record names its entity even when the incoming one did not.
    flat->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    auto c = initWithDictionary(flat, identifier, nullptr);
    // The whole incoming record is kept here, with the keys that the slice dropped.
    c->_original = record ? static_ref_cast<ZoDictionary>(record->copy()) : nullptr;
    // Opens the gate that acceptWithPrefix and refuseAllChangeForSession test; initWithDictionary
    // leaves it alone.
    c->_acceptable = true;
    return c;
}

void SimContact::setMasterIdentifier(const ZoString* identifier) {
    _masterId = identifier ? static_ref_cast<ZoString>(identifier->copy()) : nullptr;
}

void SimContact::setAllProperties(const ZoDictionary* properties) {
    // The contact's own dictionary handed back needs no copy.
    if (properties == _properties.get()) return;
    _properties = properties ? ZoMutableDictionary::dictionaryWithDictionary(properties) : nullptr;
}

ZoObject* SimContact::propertyForKey(const ZoString* key) const {
    return _properties ? _properties->objectForKey(key) : nullptr;
}

void SimContact::setProperty(ZoObject* value, const ZoString* key) {
    // A null value means removal, and removing from a contact without properties does not create a
    // dictionary.
    if (!value) {
        if (_properties) _properties->removeObjectForKey(key);
        return;
    }
    if (!_properties) _properties = ZoMutableDictionary::dictionary();
    _properties->setObject(value, const_cast<ZoString*>(key));
}

void SimContact::acceptWithPrefix(const ZoString* newPrefix, HarloSession* session, const ZoString* oldPrefix) {
    // An object not built from a session record, or a missing argument, makes this a silent no-op
    // that leaves the master identifier unchanged.
    if (!_acceptable || !session || !oldPrefix || !newPrefix) return;
    // The session still knows the record by its old identifier, so the acceptance goes first and
    // under that one. With old "7" and new "12", the session accepts "7", is told that "7" maps to
    // "12", and gets the client info ["12"] for "12".
    session->clientAcceptedChangesForRecordWithIdentifier(oldPrefix, nullptr, oldPrefix);
    if (!newPrefix->isEqual(oldPrefix))
        engine::safeClientRemapping(session, ZoDictionary::dictionaryWithObjectForKey(const_cast<ZoString*>(newPrefix),
                                                                                      const_cast<ZoString*>(oldPrefix)));
    session->setClientInfo(ZoArray::arrayWithObject(const_cast<ZoString*>(newPrefix)), newPrefix);
    // Last, so the object follows the session: a later refusal uses the new identifier.
    setMasterIdentifier(newPrefix);
}

void SimContact::refuseAllChangeForSession(HarloSession* session, const ZoString* oldPrefix) {
    // The refusal goes out under the master identifier, so an object without one has nothing to
    // refuse.
    if (!_acceptable || !session || !_masterId) return;
    engine::refuseOrLostInSpaceForIdentifier(session, _masterId, oldPrefix);
}

Ref<ZoObject> SimContact::copy() const {
    // Record and properties are duplicated, while _original is shared between both objects. The
    // acceptable mark is not carried over.
    auto c = initWithDictionary(_record, _masterId, _properties);
    c->_original = _original;
    return c;
}

Ref<ZoString> SimContact::description() const {
    // Missing parts get a placeholder text, so no null reaches the format.
    return ZoString::stringWithFormat("<SimContact (%@):\n%@\n%@>", _masterId ? _masterId.get() : ZoStr("<noID>").get(),
                                      _record.get(), _properties ? _properties->description().get() : ZoStr("No prop").get());
}

// ---- SimContactHelper ----

void SimContactHelper::initWithProperties(const ZoDictionary*) {}

Ref<ZoArray> SimContactHelper::allPossibleEntities() const {
    return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
}

void SimContactHelper::mangleRecordBeforePushingToDevice(shaping::GenericDataClass* record) {
    // The mark goes into the properties, so the record's content, and with it the comparison in
    // isRecord, stays as it was. localizedReasonFromProperties looks for the same key.
    if (markReadOnly) record->setProperty(ZoNumber::numberWithBool(true), ZoStr("ReadOnly"));
}

void SimContactHelper::setValueForUndefinedKey(ZoObject* value, const ZoString* key) {
    if (key && key->isEqualToString(std::string_view("simMarkReadOnly"))) {
        // A value that is not a number switches the mark off, as false does.
        auto* n = cast<ZoNumber>(value);
        markReadOnly = n && n->boolValue();
        return;
    }
    // Counted before the base class handles the key, so the count holds whatever the base does
    // with it.
    ++unknownKeys;
    ZoObject::setValueForUndefinedKey(value, key);
}

// ---- SimContactManager ----

Ref<engine::DataClassManager> SimContactManager::makeManager(ZoDictionary* properties, const ZoString* dc,
                                                             engine::SyncConduitManager* conduitManager) {
    return engine::DataClassManager::initWithProperty<SimContactManager>(properties, dc, conduitManager);
}

ZoClass* SimContactManager::recordTransformerClassFromDataClassProperties(ZoDictionary*) {
    return SimContactHelper::staticClass();
}

Ref<ZoArray> SimContactManager::masterEntities() const {
    return ZoArray::arrayWithObject(HarloEntity_Contacts_Contact.get());
}

Ref<ZoArray> SimContactManager::backRelations() const { return ZoArray::array(); }

Ref<ZoString> SimContactManager::standardDataClassName() const { return HarloDataClass_Contacts.get(); }

Ref<ZoString> SimContactManager::localizedDataClassName() const { return ZoStr("Contacts"); }

Ref<shaping::GenericDataClass> SimContactManager::genericObjectWithDictionary(ZoDictionary* record,
                                                                              const ZoString* identifier,
                                                                              ZoDictionary* properties) {
    return SimContact::initWithDictionary(record, identifier, properties);
}

Ref<shaping::GenericDataClass> SimContactManager::assembleRecord(ZoDictionary* record, const ZoString* identifier,
                                                                 bool, HarloChange*) {
    // Null tells the caller that there is no contact here: no record, no entity name, or another
    // entity such as a phone number.
    if (!record) return nullptr;
    auto* entity = cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get()));
    if (!entity || !entity->isEqualToString(HarloEntity_Contacts_Contact.get())) return nullptr;
    return SimContact::fromFrameworkRecord(record, identifier);
}

Ref<ZoDictionary> SimContactManager::buildRecordsFromObject(shaping::GenericDataClass* object) {
    // The result is keyed by the master identifier, so an object without one gives an empty
    // dictionary, not null.
    if (!object || !object->masterIdentifier()) return ZoDictionary::dictionary();
    auto record = ZoMutableDictionary::dictionaryWithDictionary(base::qlc_slice(object->mutableDictionary(), simContactKeys()));
    record->setObject(HarloEntity_Contacts_Contact.get(), HarloRecordEntityNameKey.get());
    return ZoDictionary::dictionaryWithObjectForKey(record, const_cast<ZoString*>(object->masterIdentifier()));
}

Ref<ZoDictionary> SimContactManager::normalizeAssembledRecord(ZoDictionary* record, const ZoString*) {
    // Returned as it came: assembleRecord already yields one flat record with no related records
    // to fold in.
    return Ref<ZoDictionary>(record);
}

bool SimContactManager::isRecord(ZoDictionary* record, ZoDictionary* other) {
    // Both sides are cut to the known keys first, so two records that differ just in a key outside
    // simContactKeys count as the same.
    auto a = base::qlc_slice(record, simContactKeys());
    auto b = base::qlc_slice(other, simContactKeys());
    return a->isEqual(b);
}

Ref<ZoString> SimContactManager::localizedReasonFromProperties(ZoDictionary* properties) {
    // The presence of the key decides, not its value; the helper stores it just when the mark is
    // on.
    return properties && properties->objectForKey(ZoStr("ReadOnly")) ? ZoStr("the contact is read-only") : nullptr;
}

}  // namespace simphone
