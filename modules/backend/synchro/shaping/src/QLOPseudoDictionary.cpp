/*
 * Holds a master record together with its sub-records and lets both be read through one
 * dictionary. Plain values sit in _recordValues, while _subRecords maps a relation key to a
 * QLOPseudoArray view that is made when addValue first needs it. Removing an element from a view
 * goes back to the container, which drops the identifier from the plain relation list and notes it
 * as refused. The result leaves either as one nested dictionary cleaned by a delegate, or as a
 * flat bag keyed by record identifier.
 */
#include "shaping/QLOPseudoDictionary.hpp"

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "zo/ZoException.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(QLOPseudoDictionary, ZoObject)
ZO_DEFINE_CLASS(QLOPseudoArray, ZoMutableArray)

QLOPseudoDictionary::QLOPseudoDictionary()
    : _recordValues(ZoMutableDictionary::dictionary()), _suffix(ZoString::string()) {}

Ref<QLOPseudoDictionary> QLOPseudoDictionary::initWithRecord(const ZoDictionary* record, const ZoString* identifier,
                                                             const ZoString* suffix) {
    auto p = make<QLOPseudoDictionary>();
    // Works on a copy, so later setters leave the caller's record as it was. With a null record
    // the empty dictionary from the constructor stays in place.
    if (record) p->_recordValues = ZoMutableDictionary::dictionaryWithDictionary(record);
    p->setRecordIdentifier(identifier);
    // A null suffix becomes an empty string, so computeBag can test its length without a null
    // check.
    p->_suffix = suffix ? cast<ZoString>(suffix->copy()) : ZoString::string();
    return p;
}

void QLOPseudoDictionary::setRecordIdentifier(const ZoString* identifier) {
    _identifier = identifier ? cast<ZoString>(identifier->copy()) : nullptr;
}

// A relation view hides a plain value under the same key. After setRelation and addValue for one
// key, this returns the view of sub-records and no longer the list of identifiers.
ZoObject* QLOPseudoDictionary::objectForKey(const ZoString* key) const {
    if (!key) return nullptr;
    if (_subRecords)
        if (ZoObject* view = _subRecords->objectForKey(key)) return view;
    return _recordValues->objectForKey(key);
}

void QLOPseudoDictionary::setObject(ZoObject* value, const ZoString* key) {
    // Keys that already have a view belong to addValue, since a plain value stored there would
    // stay hidden behind the view.
    QLO_ASSERT_MSG(!(_subRecords && key && _subRecords->objectForKey(key)), "try to set a multivalue key with this method");
    if (!value) {
        _recordValues->removeObjectForKey(key);
        return;
    }
    _recordValues->setObject(value, const_cast<ZoString*>(key));
}

void QLOPseudoDictionary::setAttributes(const ZoDictionary* attributes) {
    if (attributes) _recordValues->addEntriesFromDictionary(attributes);
}

// Stores the identifier list among the plain values, which is where _removeFromRelation looks for
// it. The list has to be mutable, because identifiers are later taken out of it in place.
void QLOPseudoDictionary::setRelation(ZoMutableArray* identifiers, const ZoString* key) {
    if (!identifiers || !key) return;
    _recordValues->setObject(identifiers, const_cast<ZoString*>(key));
}

// Appends a sub-record to the view of its relation. The identifier list set by setRelation is not
// touched, so the caller has to keep the two in step.
void QLOPseudoDictionary::addValue(QLOPseudoDictionary* subRecord, const ZoString* relationKey) {
    QLO_ASSERT(subRecord && relationKey);
    if (!_subRecords) _subRecords = ZoMutableDictionary::dictionary();
    auto* view = cast<QLOPseudoArray>(_subRecords->objectForKey(relationKey));
    if (!view) {
        auto made = QLOPseudoArray::initWithContainer(this, relationKey);
        // The dictionary entry keeps the new view alive after the local reference ends, so the
        // plain pointer can still be used below.
        _subRecords->setObject(made, const_cast<ZoString*>(relationKey));
        view = made.get();
    }
    view->_addPseudoRecord(subRecord);
}

void QLOPseudoDictionary::addForLaterRefusal(const ZoString* identifier) {
    if (!identifier) return;
    if (!_refused) _refused = ZoMutableArray::array();
    _refused->addObject(const_cast<ZoString*>(identifier));
}

void QLOPseudoDictionary::clearRefused() {
    if (_refused) _refused->removeAllObjects();
}

Ref<ZoMutableDictionary> QLOPseudoDictionary::mutableDictionaryWithBuilderDelegate(
    QLOSyncObjectBuilderDelegate* delegate) const {
    // The delegate cleans a copy that does not hold the views yet. They are written in afterwards,
    // so its clean-up of the master record cannot remove them.
    auto result = ZoMutableDictionary::dictionaryWithDictionary(_recordValues);
    if (delegate) delegate->cleanUpMasterMutableRecord(result);
    if (_subRecords) {
        for (auto& entry : _subRecords->entries()) {
            auto* view = cast<QLOPseudoArray>(entry.value.get());
            // A view with records replaces the identifier list by the records themselves. An
            // emptied view removes the key, so no list of old identifiers is left behind.
            if (view->count() > 0) result->setObject(view->_arrayWithBuilderDelegate(delegate), entry.key);
            else result->removeObjectForKey(entry.key);
        }
    }
    return result;
}

Ref<ZoMutableDictionary> QLOPseudoDictionary::computeBag() const {
    // Only a master record may start a bag, and it is recognised by its empty suffix.
    QLO_ASSERT_MSG(_suffix->length() == 0, "suffix not nil: %@", _suffix.get());
    auto bag = ZoMutableDictionary::dictionary();
    _addToBag(bag);
    return bag;
}

void QLOPseudoDictionary::_addToBag(ZoMutableDictionary* bag) const {
    QLO_ASSERT(_identifier);
    // Each entry is a pair of suffix and values under the record's identifier. A master A with one
    // sub-record B of suffix x gives two entries, A and B. An identifier met twice keeps the pair
    // added last.
    bag->setObject(ZoArray::arrayWithObjects({_suffix.get(), _recordValues.get()}), _identifier);
    if (_subRecords)
        for (auto& entry : _subRecords->entries()) cast<QLOPseudoArray>(entry.value.get())->_addToBag(bag);
}

void QLOPseudoDictionary::_removeFromRelation(const ZoString* identifier, const ZoString* relationKey) {
    if (ZoObject* held = _recordValues->objectForKey(relationKey)) {
        auto* list = cast<ZoMutableArray>(held);
        QLO_ASSERT_MSG(list && list->containsObject(identifier), "relation does not contain key %@ for relation %@",
                       identifier, relationKey);
        if (list) list->removeObject(identifier);
    }
    // The identifier is noted as refused even when no identifier list was stored for the relation.
    addForLaterRefusal(identifier);
}

Ref<ZoString> QLOPseudoDictionary::description() const {
    return ZoString::stringWithFormat("<QLOPseudoDictionary %@%@: %@ sub: %@>", _identifier.get(), _suffix.get(),
                                      _recordValues.get(), _subRecords.get());
}

// QLOPseudoArray --------------------------------------------------------------

Ref<QLOPseudoArray> QLOPseudoArray::initWithContainer(QLOPseudoDictionary* container, const ZoString* relationKey) {
    QLO_ASSERT(container && relationKey);
    auto a = make<QLOPseudoArray>();
    a->_main = container;
    a->_relationKey = cast<ZoString>(relationKey->copy());
    return a;
}

ZoUInteger QLOPseudoArray::count() const { return _records.size(); }

ZoObject* QLOPseudoArray::objectAtIndex(ZoUInteger index) const {
    // The last valid index is count minus one: with two records, index 2 already raises.
    if (index >= _records.size())
        ZoException::raise(ZoRangeException, "index %llu beyond bounds [0 .. %llu]", static_cast<unsigned long long>(index),
                           static_cast<unsigned long long>(_records.size()));
    return _records[index]->_record();
}

void QLOPseudoArray::removeObjectAtIndex(ZoUInteger index) {
    QLO_ASSERT_MSG(_main, "a relation view needs its container");
    if (index >= _records.size())
        ZoException::raise(ZoRangeException, "index %llu beyond bounds [0 .. %llu]", static_cast<unsigned long long>(index),
                           static_cast<unsigned long long>(_records.size()));
    // This reference keeps the record alive while its identifier is passed on and after its slot
    // is erased.
    Ref<QLOPseudoDictionary> gone = _records[index];
    _main->_removeFromRelation(gone->recordIdentifier(), _relationKey);
    _records.erase(_records.begin() + static_cast<std::ptrdiff_t>(index));
}

void QLOPseudoArray::_addPseudoRecord(QLOPseudoDictionary* subRecord) {
    QLO_ASSERT_MSG(_main, "a relation view needs its container");
    _records.emplace_back(subRecord);
}

Ref<ZoMutableArray> QLOPseudoArray::_arrayWithBuilderDelegate(QLOSyncObjectBuilderDelegate* delegate) const {
    auto list = ZoMutableArray::arrayWithCapacity(_records.size());
    for (auto& r : _records) {
        // The delegate gets a copy of each sub-record, so its clean-up does not change the record
        // held here.
        auto copy = ZoMutableDictionary::dictionaryWithDictionary(r->_record());
        if (delegate) delegate->cleanUpSubMutableRecord(copy);
        list->addObject(copy);
    }
    return list;
}

void QLOPseudoArray::_addToBag(ZoMutableDictionary* bag) const {
    for (auto& r : _records) r->_addToBag(bag);
}

// Copies each record as well as the list, unlike mutableCopy, which puts the held records
// themselves into a new list.
Ref<ZoObject> QLOPseudoArray::copy() const {
    std::vector<Ref<ZoObject>> items;
    for (auto& r : _records) items.emplace_back(r->_record()->copy());
    return ZoArray::arrayWithVector(std::move(items));
}

Ref<ZoObject> QLOPseudoArray::mutableCopy() const {
    auto list = ZoMutableArray::array();
    for (auto& r : _records) list->addObject(r->_record());
    return list;
}

Ref<ZoString> QLOPseudoArray::description() const {
    auto list = ZoMutableArray::array();
    for (auto& r : _records) list->addObject(r->_record());
    return ZoString::stringWithFormat("<QLOPseudoArray %@: %@>", _relationKey.get(), list.get());
}

}  // namespace shaping
