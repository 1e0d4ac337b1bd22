#include "shaping/TrackRecurrence.hpp"

#include "base/QLOLog.hpp"
#include "shaping/CalendarManager.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(TrackRecurrence, ZoObject)

namespace {

const ZoConstantString kOnPhoneKey("onPhone");
const ZoConstantString kDetachedKey("detached");
const ZoConstantString kPhonesIdKey("phonesId");
const ZoConstantString kPhoneIdentifierForRecurrentKey("phoneIdentifierForRecurrent");
const ZoConstantString kRecordIdentifierKey("recordIdentifier");
const ZoConstantString kDirtyKey("dirty");
const ZoConstantString kOriginalObjectKey("originalObject");

Ref<ZoString> copyText(const ZoString* text) { return text ? static_ref_cast<ZoString>(text->copy()) : nullptr; }

}  // namespace

// ---- Made and configured ----

Ref<TrackRecurrence> TrackRecurrence::initWithIdentifier(const ZoString* identifier, CalendarManager* exploder) {
    auto t = make<TrackRecurrence>();
    t->_initWithIdentifier(identifier, exploder);
    return t;
}

void TrackRecurrence::_initWithIdentifier(const ZoString* identifier, CalendarManager* exploder) {
    _onPhone = ZoMutableSet::set();
    _detachedOnPhone = ZoMutableSet::set();
    _phonesIDToCDate = ZoMutableDictionary::dictionary();
    _calDateToPhonesId = ZoMutableDictionary::dictionary();
    _recordIdentifier = copyText(identifier);
    _exploder = exploder;
    _postInit();
}

void TrackRecurrence::_postInit() {
    _tempIdToCDate = ZoMutableDictionary::dictionary();
    _newExDates = ZoMutableArray::array();
}

void TrackRecurrence::setCalendarManager(CalendarManager* manager) { _exploder = manager; }

void TrackRecurrence::setIdentifier(const ZoString* identifier) { _recordIdentifier = copyText(identifier); }

void TrackRecurrence::setPhoneIdentifierForRecurrent(const ZoString* identifier) {
    if (identifier == _phoneIdentifierForRecurrent.get()) return;
    _phoneIdentifierForRecurrent = copyText(identifier);
}

bool TrackRecurrence::isExpanded() const { return !_phoneIdentifierForRecurrent; }

Ref<ZoArray> TrackRecurrence::allPhonesId() const {
    auto out = ZoMutableArray::array();
    if (_phonesIDToCDate) out->addObjectsFromArray(_phonesIDToCDate->allKeys());
    if (_phoneIdentifierForRecurrent) out->addObject(_phoneIdentifierForRecurrent);
    return out;
}

void TrackRecurrence::setSlowSync() { _slowAdd = ZoMutableSet::set(); }

Ref<ZoString> TrackRecurrence::description() const {
    ZoDictionary* record = _originalObject ? _originalObject->mutableDictionary() : nullptr;
    return ZoString::stringWithFormat("%@ %@", ZoObject::description().get(), record);
}

// ---- Engine side ----

void TrackRecurrence::addOriginalObject(GenericDataClass* object) { _originalObject = object; }
void TrackRecurrence::modifyOriginalObject(GenericDataClass* object) { _originalObject = object; }
void TrackRecurrence::makeNonRecurrent() { _isDeleted = true; }
void TrackRecurrence::deleteAndAccept() { _isDeleted = true; }
void TrackRecurrence::computeExplodedEventsAndExpand(bool) {}
void TrackRecurrence::setExplodedEvents(ZoDictionary*) { _dirty = false; }
void TrackRecurrence::commit() {}
void TrackRecurrence::markAsDirtyIfExpanded() {
    if (isExpanded() && _originalObject) _dirty = true;
}
void TrackRecurrence::pushOnPhoneIfDirty() {}
void TrackRecurrence::endOfSync() {}

// ---- Phone side ----

bool TrackRecurrence::handlePhoneRecordWithIdentifier(const ZoString* identifier) {
    if (!identifier) return false;
    if (_phoneIdentifierForRecurrent && _phoneIdentifierForRecurrent->isEqual(identifier)) return true;
    if (_phonesIDToCDate && _phonesIDToCDate->objectForKey(identifier)) return true;
    QLO_LOG("we don't know this guy: %@", identifier);
    return false;
}

void TrackRecurrence::deviceAddObject(GenericDataClass*) {}
void TrackRecurrence::deviceDeleteForKey(const ZoString* identifier) { deviceDeleteForKeyRemapSoft(identifier, false, false); }
void TrackRecurrence::deviceDeleteForKeyRemap(const ZoString* identifier, bool remap) {
    deviceDeleteForKeyRemapSoft(identifier, remap, false);
}
void TrackRecurrence::deviceDeleteForKeyRemapSoft(const ZoString*, bool, bool) {}
void TrackRecurrence::deviceDeleteOnSlowSyncForKey(const ZoString*) {}

void TrackRecurrence::phoneAcceptedAdditionForIdentifier(const ZoString*, const ZoString*) {}
void TrackRecurrence::phoneAcceptedModificationForIdentifier(const ZoString*) {}
void TrackRecurrence::phoneAcceptedDeletionForIdentifier(const ZoString* identifier) {
    QLO_LOG("we should not ack for deletion anymore (%@)", identifier);
}
void TrackRecurrence::phoneRefusedChangeForIdentifier(const ZoString*, ZoError*) {}
void TrackRecurrence::phoneRefusedDeletionForIdentifier(const ZoString* identifier, ZoError*) {
    QLO_LOG("we should not ack or nack for deletion anymore (%@)", identifier);
}

void TrackRecurrence::addDetachedEvent(ZoDictionary*, ZoCalendarDate*, const ZoString*, const ZoString*) {}
void TrackRecurrence::addDetachedEventOriginalCalDate(ZoDictionary*, calcore::CALDate*, const ZoString*, const ZoString*) {}
void TrackRecurrence::modifyDetachedEvent(ZoDictionary*, ZoCalendarDate*, const ZoString*) {}
void TrackRecurrence::engineDeletesDetachedEventForPhoneKey(const ZoString*) {}

// ---- Identifiers ----

bool TrackRecurrence::isPhoneIDDetached(const ZoString* identifier) {
    if (!identifier || !_phonesIDToCDate) return false;
    ZoObject* date = _phonesIDToCDate->objectForKey(identifier);
    return date && _detachedOnPhone && _detachedOnPhone->containsObject(date);
}

void TrackRecurrence::restoreRecordForPhoneIdentifier(const ZoString*) {}

Ref<ZoDictionary> TrackRecurrence::phoneRecordForIdentifier(const ZoString*) { return nullptr; }

// ---- Archiving ----

void TrackRecurrence::encodeWithCoder(ZoCoder* coder) const {
    coder->encodeObject(_onPhone, kOnPhoneKey);
    coder->encodeObject(_detachedOnPhone, kDetachedKey);
    coder->encodeObject(_phonesIDToCDate, kPhonesIdKey);
    if (_phoneIdentifierForRecurrent) coder->encodeObject(_phoneIdentifierForRecurrent, kPhoneIdentifierForRecurrentKey);
    coder->encodeObject(_recordIdentifier, kRecordIdentifierKey);
    coder->encodeBool(_dirty, kDirtyKey);
    coder->encodeObject(_originalObject, kOriginalObjectKey);
}

Ref<ZoObject> TrackRecurrence::initWithCoder(ZoCoder* coder) {
    auto* onPhone = cast<ZoSet>(coder->decodeObjectForKey(kOnPhoneKey).get());
    auto* detached = cast<ZoSet>(coder->decodeObjectForKey(kDetachedKey).get());
    auto* phonesId = cast<ZoDictionary>(coder->decodeObjectForKey(kPhonesIdKey).get());
    _onPhone = onPhone ? ZoMutableSet::setWithSet(onPhone) : ZoMutableSet::set();
    _detachedOnPhone = detached ? ZoMutableSet::setWithSet(detached) : ZoMutableSet::set();
    _phonesIDToCDate = phonesId ? ZoMutableDictionary::dictionaryWithDictionary(phonesId) : ZoMutableDictionary::dictionary();
    _calDateToPhonesId = ZoMutableDictionary::dictionary();
    Ref<ZoArray> keys = _phonesIDToCDate->allKeys();
    for (const auto& key : *keys)
        if (ZoObject* date = _phonesIDToCDate->objectForKey(cast<ZoString>(key.get())))
            _calDateToPhonesId->setObject(key.get(), date);
    _phoneIdentifierForRecurrent = copyText(cast<ZoString>(coder->decodeObjectForKey(kPhoneIdentifierForRecurrentKey).get()));
    _recordIdentifier = copyText(cast<ZoString>(coder->decodeObjectForKey(kRecordIdentifierKey).get()));
    _dirty = coder->decodeBoolForKey(kDirtyKey);
    _originalObject = cast<GenericDataClass>(coder->decodeObjectForKey(kOriginalObjectKey).get());
    _postInit();
    return self();
}

}  // namespace shaping
