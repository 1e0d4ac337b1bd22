/*
 * Holds a device record through two stages: assembled piece by piece in _pseudoRecord, then read
 * and changed as a plain mutable dictionary. The setters feed the assembly; the first
 * mutableDictionary(), copy or archiving computes _assembledRecord and clears _editable, after
 * which valueForKey and addValue raise. Objects made from a ready dictionary, by copying or from
 * an archive start in the second stage, without _pseudoRecord. After the device's answer,
 * acceptWithPrefix or refuseAllChangeForSession reports on the records in the assembly to the
 * session. Properties are kept beside the record, not in it.
 */
#include "shaping/GenericDataClass.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/HarloSession+QLO.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(GenericDataClass, ZoObject)

namespace {
// These strings are the archive format: encodeWithCoder writes under them and initWithCoder looks
// under the same ones. Changing one, even the spelling of GG_orignalRecord, would leave that part
// of archives already stored unfound.
const ZoConstantString kMutableDictionaryKey("GG_mutableDictionary");
const ZoConstantString kMasterIdKey("GG_masterId");
const ZoConstantString kOriginalRecordKey("GG_orignalRecord");
const ZoConstantString kPropertiesKey("properties");
const ZoConstantString kAssembledRecordKey("assembledRecord");

Ref<ZoString> copyText(const ZoString* s) { return s ? cast<ZoString>(s->copy()) : nullptr; }

Ref<ZoMutableDictionary> deepMutableDictionary(const ZoDictionary* d) {
    return d ? cast<ZoMutableDictionary>(base::deepMutableCopy(d)) : nullptr;
}
}  // namespace

// Starts a record under assembly. initWithDictionary and copy() also begin with these values and
// then reset both, as a further factory for finished records would have to.
GenericDataClass::GenericDataClass() : _pseudoRecord(QLOPseudoDictionary::init()), _editable(true) {}

// Wraps a record that is already complete. A null record and one of another kind both give an
// empty dictionary, and just the second is logged. As the dictionary is set here,
// mutableDictionary() has nothing to compute.
Ref<GenericDataClass> GenericDataClass::initWithDictionary(const ZoObject* record, const ZoString* identifier,
                                                           const ZoDictionary* properties) {
    auto o = make<GenericDataClass>();
    o->_pseudoRecord = nullptr;
    o->_editable = false;
    auto* dictionary = cast<ZoDictionary>(const_cast<ZoObject*>(record));
    if (!dictionary && record) QLO_LOG("device record of %@ is no dictionary: %@; taken as empty", identifier, record);
    o->_GG_mutableDictionary = dictionary ? deepMutableDictionary(dictionary) : ZoMutableDictionary::dictionary();
    o->_GG_masterId = copyText(identifier);
    if (properties) o->_properties = ZoMutableDictionary::dictionaryWithDictionary(properties);
    return o;
}

// Answers null for no data, for an archive that fails to decode and for a root object of another
// class. The last may come without an error, hence the fixed text in the log.
Ref<GenericDataClass> GenericDataClass::objectWithArchive(const ZoData* archive) {
    if (!archive) return nullptr;
    Ref<ZoError> error;
    auto root = ZoKeyedUnarchiver::unarchivedObjectOfClasses({GenericDataClass::staticClass()}, archive, &error);
    auto object = cast<GenericDataClass>(root);
    if (!object)
        QLO_LOG("device object archive unreadable, taken as absent: %@",
                error ? error->localizedDescription().get() : ZoStr("not a device object").get());
    return object;
}

// The dictionary is made on the first call and later calls answer the same object, so what callers
// change in it stays. For a record under assembly, that first call also ends editing.
ZoMutableDictionary* GenericDataClass::mutableDictionary() {
    if (!_GG_mutableDictionary) {
        _computeAssembledRecord();
        QLO_ASSERT_MSG(_assembledRecord, "no device record for %@", _GG_masterId.get());
        // A deep copy keeps changes to the dictionary out of _assembledRecord, which is copied and
        // archived separately.
        _GG_mutableDictionary = deepMutableDictionary(_assembledRecord);
        if (!_GG_mutableDictionary) _GG_mutableDictionary = ZoMutableDictionary::dictionary();
    }
    return _GG_mutableDictionary;
}

// An existing result returns early, so later changes to _pseudoRecord do not cause a rebuild. The
// method is const yet writes two fields, because reading calls such as copy() and encodeWithCoder
// trigger it.
void GenericDataClass::_computeAssembledRecord() const {
    if (_assembledRecord || !_pseudoRecord) return;
    _assembledRecord = _pseudoRecord->mutableDictionaryWithBuilderDelegate(_delegate);
    _editable = false;
}

const ZoString* GenericDataClass::masterIdentifier() const {
    QLO_ASSERT_MSG(_GG_masterId, "device object without master identifier");
    return _GG_masterId;
}

void GenericDataClass::setMasterIdentifier(const ZoString* identifier) {
    _GG_masterId = copyText(identifier);
    if (_pseudoRecord) _pseudoRecord->setRecordIdentifier(identifier);
}

void GenericDataClass::setOriginalRecord(const ZoDictionary* record) {
    _GG_orignalRecord = record ? cast<ZoDictionary>(record->copy()) : nullptr;
}

// ---- Building ----

void GenericDataClass::setMainAttributes(const ZoDictionary* attributes) {
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    _pseudoRecord->setAttributes(attributes);
}

void GenericDataClass::setRelation(ZoMutableArray* identifiers, const ZoString* relationKey) {
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    _pseudoRecord->setRelation(identifiers, relationKey);
}

// Reads the assembly itself, so it raises once the record has been computed and for objects that
// began without an assembly.
Ref<ZoObject> GenericDataClass::valueForKey(const ZoString* key) const {
    if (!_editable)
        ZoException::raise(ZoInternalInconsistencyException, "can use valueForKey while record is not editable");
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    return Ref<ZoObject>(_pseudoRecord->objectForKey(key));
}

void GenericDataClass::setValueForKey(ZoObject* value, const ZoString* key) {
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    _pseudoRecord->setObject(value, key);
}

void GenericDataClass::addValue(const ZoDictionary* subRecord, const ZoString* relationKey, const ZoString* suffix,
                                const ZoString* recordIdentifier) {
    if (!_editable) ZoException::raise(ZoInternalInconsistencyException, "record is not editable");
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    _pseudoRecord->addValue(QLOPseudoDictionary::initWithRecord(subRecord, recordIdentifier, suffix), relationKey);
}

void GenericDataClass::addForLaterRefusal(const ZoString* identifier) {
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    _pseudoRecord->addForLaterRefusal(identifier);
}

ZoUInteger GenericDataClass::numberOfItemForMultiKey(const ZoString* relationKey) const {
    QLO_ASSERT_MSG(_pseudoRecord, "no record under assembly");
    auto* list = cast<ZoArray>(_pseudoRecord->objectForKey(relationKey));
    return list ? list->count() : 0;
}

// ---- Properties ----

void GenericDataClass::setProperty(ZoObject* value, const ZoString* key) {
    if (!key) return;
    if (!value) {
        if (_properties) _properties->removeObjectForKey(key);
        return;
    }
    if (!_properties) _properties = ZoMutableDictionary::dictionary();
    _properties->setObject(value, const_cast<ZoString*>(key));
}

void GenericDataClass::setBooleanProperty(bool value, const ZoString* key) {
    setProperty(ZoNumber::numberWithBool(value), key);
}

ZoObject* GenericDataClass::propertyForKey(const ZoString* key) const {
    return _properties && key ? _properties->objectForKey(key) : nullptr;
}

void GenericDataClass::setAllProperties(const ZoDictionary* properties) {
    // Handing back the object's own dictionary leaves it as it is. Any other is copied into a new
    // dictionary, so later setProperty calls do not change the caller's, and null drops all
    // properties.
    if (properties == _properties.get()) return;
    _properties = properties ? ZoMutableDictionary::dictionaryWithDictionary(properties) : nullptr;
}

// ---- The device's answer ----

void GenericDataClass::acceptWithPrefix(const ZoString* newPrefix, tressel::HarloSession* session,
                                        const ZoString* oldPrefix) {
    QLO_ASSERT(session && newPrefix);
    if (!_pseudoRecord) {
        QLO_LOG("no map?");
        return;
    }
    // The bag maps current identifiers to a pair of suffix and record. It is taken before the
    // refusals, which clear the refused list in _pseudoRecord.
    auto bag = _pseudoRecord->computeBag();
    _refuseRefusedGuysWithSession(session, oldPrefix);
    auto remapping = ZoMutableDictionary::dictionary();
    auto newIdentifiers = ZoMutableArray::array();
    for (auto& entry : bag->entries()) {
        auto* identifier = cast<ZoString>(entry.key.get());
        auto* pair = cast<ZoArray>(entry.value.get());
        QLO_ASSERT(pair && pair->count() == 2);
        auto* suffix = cast<ZoString>(pair->objectAtIndex(0));
        auto* record = cast<ZoDictionary>(pair->objectAtIndex(1));
        // Prefix "A1" and suffix "-2" give "A1-2"; the remapping then leads from the old
        // identifier to that one.
        auto newIdentifier = ZoString::stringWithFormat("%@%@", newPrefix, suffix);
        remapping->setObject(newIdentifier, identifier);
        newIdentifiers->addObject(newIdentifier);
        QLO_LOG("clientAcceptedChangesForRecordWithIdentifier: %@\nformattedRecord: %@\nnewRecordIdentifier: %@", identifier,
                record, identifier);
        session->clientAcceptedChangesForRecordWithIdentifier(identifier, record, identifier);
    }
    // The changes were accepted under the old identifiers; the new ones reach the session in one
    // piece, after the whole loop.
    engine::safeClientRemapping(session, remapping);
    session->setClientInfo(newIdentifiers, newPrefix);
    _GG_masterId = copyText(newPrefix);
}

void GenericDataClass::refuseAllChangeForSession(tressel::HarloSession* session, const ZoString* oldPrefix) {
    // Without an assembly there are no identifiers to refuse, and the session is not touched.
    if (!_pseudoRecord) return;
    QLO_ASSERT(session);
    _refuseRefusedGuysWithSession(session, oldPrefix);
    auto bag = _pseudoRecord->computeBag();
    for (auto& entry : bag->entries())
        engine::refuseOrLostInSpaceForIdentifier(session, cast<ZoString>(entry.key.get()), oldPrefix);
}

void GenericDataClass::_refuseRefusedGuysWithSession(tressel::HarloSession* session, const ZoString* oldPrefix) {
    if (!_pseudoRecord || !_pseudoRecord->refused()) return;
    // The loop walks a copy, so it does not depend on the record's own list staying unchanged
    // during the calls. Clearing that list afterwards keeps a second answer from refusing the same
    // identifiers again.
    auto refused = ZoArray::arrayWithArray(_pseudoRecord->refused());
    for (auto& identifier : *refused)
        engine::refuseOrLostInSpaceForIdentifier(session, cast<ZoString>(identifier.get()), oldPrefix);
    _pseudoRecord->clearRefused();
}

// ---- Copying and archiving ----

Ref<ZoObject> GenericDataClass::copy() const {
    // Computed first because the copy gets no _pseudoRecord: the assembled result is all it could
    // later build its dictionary from. Copying therefore ends editing of the source as well.
    _computeAssembledRecord();
    auto c = make<GenericDataClass>();
    c->_pseudoRecord = nullptr;
    c->_editable = false;
    c->_GG_masterId = copyText(_GG_masterId);
    c->setOriginalRecord(_GG_orignalRecord);
    c->_assembledRecord = _assembledRecord ? cast<ZoDictionary>(_assembledRecord->copy()) : nullptr;
    if (_properties) c->_properties = ZoMutableDictionary::dictionaryWithDictionary(_properties);
    // Changes made by callers live here and not in _assembledRecord, so they are copied
    // separately, and deeply, to keep the two objects independent. If there is no dictionary yet,
    // the copy builds its own on first use.
    if (_GG_mutableDictionary) c->_GG_mutableDictionary = deepMutableDictionary(_GG_mutableDictionary);
    return c;
}

void GenericDataClass::encodeWithCoder(ZoCoder* coder) const {
    // The device record goes in computed, even when nothing asked for it yet.
    auto* self = const_cast<GenericDataClass*>(this);
    // This call has to come first: it also fills _assembledRecord, which is encoded last.
    coder->encodeObject(self->mutableDictionary(), kMutableDictionaryKey);
    coder->encodeObject(_GG_masterId, kMasterIdKey);
    coder->encodeObject(_GG_orignalRecord, kOriginalRecordKey);
    coder->encodeObject(_properties, kPropertiesKey);
    coder->encodeObject(_assembledRecord, kAssembledRecordKey);
}

Ref<ZoObject> GenericDataClass::initWithCoder(ZoCoder* coder) {
    _pseudoRecord = nullptr;
    _editable = false;
    _delegate = nullptr;
    auto record = coder->decodeObjectForKey(kMutableDictionaryKey);
    auto identifier = coder->decodeObjectForKey(kMasterIdKey);
    auto original = coder->decodeObjectForKey(kOriginalRecordKey);
    auto properties = coder->decodeObjectForKey(kPropertiesKey);
    auto assembled = coder->decodeObjectForKey(kAssembledRecordKey);
    // Outside data: a part of the wrong kind makes the whole object unreadable.
    auto wrong = [](const ZoObject* value, ZoClass* cls) { return value && !value->isKindOfClass(cls); };
    // Record and identifier are required, while the other three may be missing, since null passes
    // the wrong() test. The checks come before any decoded part is stored.
    if (!cast<ZoDictionary>(record) || !cast<ZoString>(identifier) || wrong(original, ZoDictionary::staticClass()) ||
        wrong(properties, ZoDictionary::staticClass()) || wrong(assembled, ZoDictionary::staticClass())) {
        QLO_LOG("device object archive with parts of the wrong kind: %@ %@", record.get(), identifier.get());
        return nullptr;
    }
    _GG_mutableDictionary = deepMutableDictionary(cast<ZoDictionary>(record));
    _GG_masterId = copyText(cast<ZoString>(identifier));
    _GG_orignalRecord = cast<ZoDictionary>(original);
    _properties = properties ? ZoMutableDictionary::dictionaryWithDictionary(cast<ZoDictionary>(properties)) : nullptr;
    _assembledRecord = cast<ZoDictionary>(assembled);
    return self();
}

Ref<ZoString> GenericDataClass::description() const {
    // Shows what is already there. Calling mutableDictionary() for the text would compute the
    // record and end editing, so before that the original record is shown and the entity name
    // comes from the assembly.
    ZoDictionary* shown = _GG_mutableDictionary ? static_cast<ZoDictionary*>(_GG_mutableDictionary.get())
                                                : _GG_orignalRecord.get();
    ZoObject* entity = _GG_mutableDictionary ? _GG_mutableDictionary->objectForKey(tressel::HarloRecordEntityNameKey.get())
                                             : nullptr;
    if (!entity && _pseudoRecord) entity = _pseudoRecord->_record()->objectForKey(tressel::HarloRecordEntityNameKey.get());
    return ZoString::stringWithFormat("<%@ (%@):\n%@\n%@>", entity,
                                      _GG_masterId ? static_cast<ZoObject*>(_GG_masterId.get()) : ZoStr("<noID>").get(),
                                      shown, _properties ? _properties->description().get() : ZoStr("No prop").get());
}

}  // namespace shaping
