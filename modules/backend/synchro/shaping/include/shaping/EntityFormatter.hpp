#pragma once
// The formatter of one sync entity for one phone model, as the assembler
// calls it: the master record's formatting, whether a sub-record may be
// appended (and in what form), the cap on sub-records per master, the
// standard formatting of records read from the device, the last pass over
// an assembled device object, and the per-sync notices. This base formats
// nothing: each operation answers its record as given.

#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace engine {
class TQPhone;
}

namespace shaping {

class GenericDataClass;
class EntityFormatter;

// The helper of an entity formatter (the data class's record transformer).
class EntityFormatterDelegate {
public:
    virtual ~EntityFormatterDelegate() = default;
    virtual zo::Ref<zo::ZoArray> allPossibleEntities() const = 0;
    virtual void setFormattingMethods(zo::ZoObject* formattingMethods) = 0;
    // None rejects the record.
    virtual zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) = 0;
    virtual void formatAssembledRecord(GenericDataClass* object) = 0;
    virtual void willBeUsedByEntityFormatter(EntityFormatter* formatter) = 0;
};

class EntityFormatter : public zo::ZoObject {
    ZO_DECLARE_CLASS(EntityFormatter)
public:
    EntityFormatter() = default;
    static zo::Ref<EntityFormatter> initWithPhone(engine::TQPhone* phone, const zo::ZoString* entityName);
    // Kept (not owned: the helper owns what uses its formatters).
    virtual void setHelper(EntityFormatterDelegate* helper) { _helper = helper; }
    EntityFormatterDelegate* helper() const { return _helper; }
    zo::ZoString* entityName() const { return _entityName; }

    // None rejects the record.
    virtual zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record);
    virtual zo::Ref<zo::ZoMutableDictionary> standardFormatOnRecord(zo::ZoMutableDictionary* record);
    // None when the sub-record may not be appended; may set the effective type.
    virtual zo::Ref<zo::ZoMutableDictionary> canAppendAndFormatSubRecord(zo::ZoMutableDictionary* subRecord,
                                                                         GenericDataClass* masterRecord,
                                                                         zo::ZoMutableDictionary* typesInRecord,
                                                                         zo::Ref<zo::ZoObject>* effectiveType);
    // 0: no limit.
    virtual std::int32_t maxRecord() const { return _maxRecords; }
    virtual void setMaxRecord(std::int32_t max) { _maxRecords = max; }
    virtual void formatAssembledRecord(GenericDataClass* object);
    virtual void _setSnapShot(tressel::HarloRecordSnapshot*) {}
    virtual void awakeFromSynchronization() {}

    zo::Ref<zo::ZoString> description() const override;

protected:
    bool initBase(engine::TQPhone* phone, const zo::ZoString* entityName);

    zo::Ref<zo::ZoString> _entityName;
    std::int32_t _maxRecords = 0;
    EntityFormatterDelegate* _helper = nullptr;
};

}  // namespace shaping
