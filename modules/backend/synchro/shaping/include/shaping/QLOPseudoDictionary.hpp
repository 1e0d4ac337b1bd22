#pragma once
// The record under assembly of a device object built from framework
// records: the master's attributes, the sub-records added under each
// relation key (each with its framework identifier and identifier suffix)
// and the framework identifiers set aside for refusal. It answers the
// device record, the bag (framework identifier -> (suffix, record)) and the
// identifiers to refuse.
//
// A relation key with sub-records has a view, QLOPseudoArray, that code
// which knows only lists can count, read and shrink: removing an element
// also drops its identifier from the master's relation list and sets it
// aside for refusal, so what the phone does not get is refused rather than
// lost. Used on the sync thread only.

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

class QLOPseudoArray;

// Asked while a device record is computed (the assembler answers it).
class QLOSyncObjectBuilderDelegate {
public:
    virtual ~QLOSyncObjectBuilderDelegate() = default;
    virtual void cleanUpMasterMutableRecord(zo::ZoMutableDictionary* record) = 0;
    virtual void cleanUpSubMutableRecord(zo::ZoMutableDictionary* record) = 0;
};

class QLOPseudoDictionary : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOPseudoDictionary)
public:
    // Empty attributes, the empty suffix, no identifier.
    QLOPseudoDictionary();
    static zo::Ref<QLOPseudoDictionary> init() { return zo::make<QLOPseudoDictionary>(); }
    // Attributes = a one-level mutable copy of the record.
    static zo::Ref<QLOPseudoDictionary> initWithRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier,
                                                       const zo::ZoString* suffix);

    zo::ZoString* recordIdentifier() const { return _identifier; }
    void setRecordIdentifier(const zo::ZoString* identifier);
    zo::ZoString* suffix() const { return _suffix; }

    // The relation view when the key has one, else the attribute.
    zo::ZoObject* objectForKey(const zo::ZoString* key) const;
    // An attribute; a key that has a relation view is a broken invariant.
    void setObject(zo::ZoObject* value, const zo::ZoString* key);
    void setAttributes(const zo::ZoDictionary* attributes);
    // The list itself is kept (not a copy), so removals through the view
    // change it.
    void setRelation(zo::ZoMutableArray* identifiers, const zo::ZoString* key);
    void addValue(QLOPseudoDictionary* subRecord, const zo::ZoString* relationKey);

    void addForLaterRefusal(const zo::ZoString* identifier);
    zo::ZoMutableArray* refused() const { return _refused; }
    void clearRefused();

    zo::Ref<zo::ZoMutableDictionary> mutableDictionaryWithBuilderDelegate(QLOSyncObjectBuilderDelegate* delegate) const;
    // Only for a master (empty suffix).
    zo::Ref<zo::ZoMutableDictionary> computeBag() const;

    zo::ZoMutableDictionary* _record() const { return _recordValues; }
    void _removeFromRelation(const zo::ZoString* identifier, const zo::ZoString* relationKey);
    void _addToBag(zo::ZoMutableDictionary* bag) const;

    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> _identifier;
    zo::Ref<zo::ZoMutableDictionary> _recordValues;
    zo::Ref<zo::ZoMutableDictionary> _subRecords;  // relation key -> view
    zo::Ref<zo::ZoString> _suffix;
    zo::Ref<zo::ZoMutableArray> _refused;
};

// The list-like view of one relation's sub-records. Counting, reading by
// index and removal by index are its own; the stored elements of the list
// it derives from stay empty.
class QLOPseudoArray : public zo::ZoMutableArray {
    ZO_DECLARE_CLASS(QLOPseudoArray)
public:
    // Made only with its container (not retained) and relation key.
    static zo::Ref<QLOPseudoArray> initWithContainer(QLOPseudoDictionary* container, const zo::ZoString* relationKey);

    zo::ZoUInteger count() const override;
    // The sub-record's attribute dictionary itself.
    zo::ZoObject* objectAtIndex(zo::ZoUInteger index) const override;
    void removeObjectAtIndex(zo::ZoUInteger index) override;

    void _addPseudoRecord(QLOPseudoDictionary* subRecord);
    zo::Ref<zo::ZoMutableArray> _arrayWithBuilderDelegate(QLOSyncObjectBuilderDelegate* delegate) const;
    void _addToBag(zo::ZoMutableDictionary* bag) const;

    zo::Ref<zo::ZoString> description() const override;
    bool isEqual(const zo::ZoObject* other) const override { return other == this; }
    zo::Ref<zo::ZoObject> copy() const override;
    zo::Ref<zo::ZoObject> mutableCopy() const override;

    QLOPseudoArray() = default;  // for the class registry; unusable without a container

private:
    QLOPseudoDictionary* _main = nullptr;
    zo::Ref<zo::ZoString> _relationKey;
    std::vector<zo::Ref<QLOPseudoDictionary>> _records;
};

}  // namespace shaping
