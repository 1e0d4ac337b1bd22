#pragma once
// The device object: one master record in the device's shape, with its
// master identifier, the framework record it came from and the per-record
// properties kept beside it in the data class's store.
//
// An object an assembler builds (`init`) is editable and owns a record
// under assembly, which remembers which framework record became which part
// of it; the first time its device record is computed (or it is copied or
// archived) editing ends for good. When the device answers for it, every
// framework record in it is accepted under the device's identifier in one
// remapping, or refused. An object made from a device record, decoded or
// copied has no record under assembly and is never editable.

#include "shaping/QLOPseudoDictionary.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"

namespace shaping {

class GenericDataClass : public zo::ZoObject, public zo::ZoCoding {
    ZO_DECLARE_CLASS(GenericDataClass)
public:
    // Editable, with a new record under assembly.
    GenericDataClass();
    static zo::Ref<GenericDataClass> init() { return zo::make<GenericDataClass>(); }
    // Device record = a deep mutable copy of the dictionary; no record
    // under assembly. A record that is not a dictionary gives an empty one.
    static zo::Ref<GenericDataClass> initWithDictionary(const zo::ZoObject* record, const zo::ZoString* identifier,
                                                        const zo::ZoDictionary* properties);
    // An archive read back with only this class (and base values) allowed;
    // none, logged, for anything else or an unreadable archive.
    static zo::Ref<GenericDataClass> objectWithArchive(const zo::ZoData* archive);

    // ---- Record and identity ----
    // Computed from the record under assembly on first use.
    virtual zo::ZoMutableDictionary* mutableDictionary();
    void _computeAssembledRecord() const;
    zo::ZoDictionary* assembledRecord() const { return _assembledRecord; }
    virtual const zo::ZoString* masterIdentifier() const;
    virtual void setMasterIdentifier(const zo::ZoString* identifier);
    // None for an object read from the device.
    virtual zo::ZoDictionary* originalRecord() const { return _GG_orignalRecord; }
    void setOriginalRecord(const zo::ZoDictionary* record);
    QLOSyncObjectBuilderDelegate* delegate() const { return _delegate; }
    void setDelegate(QLOSyncObjectBuilderDelegate* delegate) { _delegate = delegate; }
    bool isEditable() const { return _editable; }
    QLOPseudoDictionary* pseudoRecord() const { return _pseudoRecord; }

    // ---- Building (editable objects) ----
    void setMainAttributes(const zo::ZoDictionary* attributes);
    void setRelation(zo::ZoMutableArray* identifiers, const zo::ZoString* relationKey);
    // The relation view when the key has sub-records, else the attribute;
    // raises ZoInternalInconsistencyException once editing has ended.
    zo::Ref<zo::ZoObject> valueForKey(const zo::ZoString* key) const override;
    using zo::ZoObject::valueForKey;
    // One master attribute.
    void setValueForKey(zo::ZoObject* value, const zo::ZoString* key) override;
    using zo::ZoObject::setValueForKey;
    // Raises ZoInternalInconsistencyException once editing has ended.
    void addValue(const zo::ZoDictionary* subRecord, const zo::ZoString* relationKey, const zo::ZoString* suffix,
                  const zo::ZoString* recordIdentifier);
    void addForLaterRefusal(const zo::ZoString* identifier);
    zo::ZoUInteger numberOfItemForMultiKey(const zo::ZoString* relationKey) const;

    // ---- Object properties ----
    virtual void setProperty(zo::ZoObject* value, const zo::ZoString* key);
    void setBooleanProperty(bool value, const zo::ZoString* key);
    virtual zo::ZoObject* propertyForKey(const zo::ZoString* key) const;
    virtual void setAllProperties(const zo::ZoDictionary* properties);
    virtual zo::ZoDictionary* allProperties() const { return _properties; }

    // ---- The device's answer ----
    virtual void acceptWithPrefix(const zo::ZoString* newPrefix, tressel::HarloSession* session, const zo::ZoString* oldPrefix);
    virtual void refuseAllChangeForSession(tressel::HarloSession* session, const zo::ZoString* oldPrefix);
    void _refuseRefusedGuysWithSession(tressel::HarloSession* session, const zo::ZoString* oldPrefix);

    // ---- Copying and archiving ----
    zo::Ref<zo::ZoObject> copy() const override;
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;

    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoMutableDictionary> _GG_mutableDictionary;
    mutable zo::Ref<zo::ZoDictionary> _assembledRecord;
    zo::Ref<zo::ZoMutableDictionary> _properties;
    zo::Ref<QLOPseudoDictionary> _pseudoRecord;
    zo::Ref<zo::ZoString> _GG_masterId;
    zo::Ref<zo::ZoDictionary> _GG_orignalRecord;
    QLOSyncObjectBuilderDelegate* _delegate = nullptr;
    mutable bool _editable = false;
};

}  // namespace shaping
