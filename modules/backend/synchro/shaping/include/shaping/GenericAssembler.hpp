#pragma once
// The assembler of one master entity of one data class. Pull direction: a
// framework master record and the sub-records its relationships name
// become one device object, formatted for the phone, that remembers which
// framework record became which part of it. Push direction: a device
// object splits into one framework record per master and sub-record, the
// sub-records identified by the master identifier and a suffix
// (":<entity>:<type>", then ":1", ":2"... when taken). Comparison: split
// records fold back into one record of the device's shape.
//
// Used on the sync thread only; the conduit manager, the helper and the
// formatters' owner outlive it.

#include "shaping/EntityFormatter.hpp"
#include "shaping/GenericDataClass.hpp"
#include "tressel/HarloSession.hpp"
#include "zo/ZoDictionary.hpp"

namespace engine {
class SyncConduitManager;
class TQPhone;
}  // namespace engine

namespace shaping {

// Asked by the assembler: its tables once at creation, then per record.
class GenericAssemblerDelegate : public virtual EntityFormatterDelegate {
public:
    virtual zo::Ref<zo::ZoArray> masterRelationKeysForMasterEntity(const zo::ZoString* masterEntity) = 0;
    virtual zo::Ref<zo::ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const zo::ZoString* masterEntity) = 0;
    virtual zo::Ref<zo::ZoDictionary> entityToBackRelationShipForMasterEntity(const zo::ZoString* masterEntity) = 0;
    virtual zo::Ref<zo::ZoSet> extraKeysForMasterEntity(const zo::ZoString* masterEntity) = 0;
    // Push direction, before the device's values are merged in.
    virtual void addCustomField(zo::ZoMutableDictionary* masterRecord, const zo::ZoString* masterIdentifier) = 0;
    // Pull direction: sorts the identifiers in place into the device's order.
    virtual void sortRelation(zo::ZoMutableArray* identifiers, const zo::ZoDictionary* records,
                              const zo::ZoString* entity) = 0;
};

class GenericAssembler : public zo::ZoObject, public QLOSyncObjectBuilderDelegate {
    ZO_DECLARE_CLASS(GenericAssembler)
public:
    GenericAssembler() = default;
    // The master entity and the helper are required, and so is the phone's
    // key list of the master entity.
    static zo::Ref<GenericAssembler> initWithPhone(engine::TQPhone* phone, const zo::ZoString* masterEntity,
                                                   GenericAssemblerDelegate* helper);

    GenericAssemblerDelegate* helper() const { return _helper; }
    zo::ZoString* masterEntity() const { return _masterEntity; }
    zo::ZoArray* masterRelationKeys() const { return _masterRelationKeys; }
    EntityFormatter* formatterForEntity(const zo::ZoString* entityName) const;
    virtual zo::Ref<GenericDataClass> emptyObject();

    // None when the record gives nothing to send (its master refused by
    // formatting, or not of this assembler's entity).
    virtual zo::Ref<GenericDataClass> buildObjectFromEngineEntities(const zo::ZoDictionary* record,
                                                                    const zo::ZoString* recordIdentifier,
                                                                    bool shouldRefuse, zo::ZoObject* originalChange);
    // Identifier -> framework record; empty when the master formats to nothing.
    virtual zo::Ref<zo::ZoMutableDictionary> buildRecordsFromObject(GenericDataClass* object);
    virtual zo::Ref<zo::ZoMutableDictionary> reassembledRecordWithRecords(const zo::ZoDictionary* records,
                                                                          const zo::ZoString* recordIdentifier,
                                                                          engine::TQPhone* phone);

    zo::Ref<zo::ZoMutableDictionary> subRecordForMultiValue(const zo::ZoArray* values, zo::ZoUInteger index,
                                                            const zo::ZoString* entity, zo::Ref<zo::ZoObject>* type);
    zo::Ref<zo::ZoString> _suffixForSubEntities(const zo::ZoString* subEntity, const zo::ZoObject* type,
                                                zo::ZoMutableSet* context);
    void _buildMultiValueFromRelation(const zo::ZoString* relationKey, const zo::ZoString* recordIdentifier,
                                      GenericDataClass* object, bool shouldRefuse);

    virtual void setSnapShotForPullPhase(tressel::HarloRecordSnapshot* snapshot);
    // The truth snapshot of the pull: the conduit manager's.
    virtual tressel::HarloRecordSnapshot* recordSnapShot() const;
    virtual void awakeFromSynchronization();

    void cleanUpMasterMutableRecord(zo::ZoMutableDictionary* record) override;
    void cleanUpSubMutableRecord(zo::ZoMutableDictionary* record) override;

protected:
    bool initBase(engine::TQPhone* phone, const zo::ZoString* masterEntity, GenericAssemblerDelegate* helper);
    tressel::HarloSession* session() const;

    engine::SyncConduitManager* _manager = nullptr;
    engine::TQPhone* _phone = nullptr;
    zo::Ref<zo::ZoString> _masterEntity;
    GenericAssemblerDelegate* _helper = nullptr;
    zo::Ref<zo::ZoArray> _masterRelationKeys;
    zo::Ref<zo::ZoDictionary> _relationKeysToSubEntities;
    zo::Ref<zo::ZoDictionary> _entityToBackRelationShip;
    zo::Ref<zo::ZoSet> _extraKeys;
    zo::Ref<EntityFormatter> _fieldFormatter;
    zo::Ref<zo::ZoDictionary> _subEntityToFieldFormatter;
};

}  // namespace shaping
