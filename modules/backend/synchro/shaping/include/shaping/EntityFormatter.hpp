#pragma once
// The formatter of one sync entity for one phone model. Its description
// (the entity's entry of "EntityFormatters") becomes, once, prepared calls
// of named formatting operations: per field, per record, a pre-filter on
// sub-records and a last pass on the assembled device object; with limits
// per type and per master and the entity's standard formatting. The
// assembler asks it to format the master record, whether a sub-record may
// be appended, and for the last pass. A bad description raises
// ZoInvalidArgumentException at creation.

#include "shaping/FormattingMethods.hpp"
#include "shaping/QLOSyncStringFieldFormatter.hpp"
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
    // Optional: a truncation of its own, and a first pass on each field.
    virtual bool answersTruncateString() const { return false; }
    virtual zo::Ref<zo::ZoObject> truncateString(zo::ZoObject* value, std::int32_t length, const zo::ZoString* field,
                                                 const zo::ZoString* entity) {
        (void)length, (void)field, (void)entity;
        return zo::Ref<zo::ZoObject>(value);
    }
    virtual bool answersPreFormatField() const { return false; }
    virtual zo::Ref<zo::ZoObject> preFormatField(zo::ZoObject* value, const zo::ZoString* field, const zo::ZoString* entity) {
        (void)field, (void)entity;
        return zo::Ref<zo::ZoObject>(value);
    }
};

class EntityFormatter : public zo::ZoObject {
    ZO_DECLARE_CLASS(EntityFormatter)
public:
    EntityFormatter() = default;
    // Raises ZoInvalidArgumentException on a bad description.
    static zo::Ref<EntityFormatter> initWithPhone(engine::TQPhone* phone, const zo::ZoString* entityName);
    // Kept (not owned: the helper owns what uses its formatters).
    virtual void setHelper(EntityFormatterDelegate* helper);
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
    virtual void _setSnapShot(tressel::HarloRecordSnapshot* snapshot);
    virtual void awakeFromSynchronization();
    FormattingMethods* _formattingMethods() const { return _formatter; }
    // Removes every key the sync client does not know for the entity.
    void onlyKeepTresselKey(zo::ZoMutableDictionary* record) const;
    void setTypeKey(const zo::ZoString* key);
    void setNumberPerType(const zo::ZoDictionary* table);
    zo::ZoDictionary* numberPerType() const { return _numberPerType; }
    zo::ZoString* typeKey() const { return _typeKey; }

    // The helper's truncation when it has one, else "maxLength::".
    zo::Ref<zo::ZoObject> truncateString(zo::ZoObject* value, std::int32_t length, const zo::ZoString* field,
                                         const zo::ZoString* entity);
    zo::Ref<zo::ZoObject> preFormatField(zo::ZoObject* value, const zo::ZoString* field, const zo::ZoString* entity);
    // The per-field formatters of the "Formatting" section.
    bool fieldIsSupported(const zo::ZoString* field) const;
    QLOSyncStringFieldFormatter* fieldFormatterForFieldName(const zo::ZoString* field) const;
    void setFieldFormatter(QLOSyncStringFieldFormatter* formatter, const zo::ZoString* field);
    QLOSyncMapping* mapperForFieldName(const zo::ZoString* field) const;
    void _setupWithFieldFormatter(QLOSyncStringFieldFormatter* formatter);

    zo::Ref<zo::ZoString> description() const override;

protected:
    // Without a phone only the name is kept (a formatter that formats
    // nothing, for tests and subclasses).
    bool initBase(engine::TQPhone* phone, const zo::ZoString* entityName);
    zo::Ref<zo::ZoPreparedCall> _invocationFromObject(zo::ZoObject* description, services::QLOActiveService* service);
    zo::Ref<zo::ZoPreparedCall> invocationFromDescription(zo::ZoObject* description, services::QLOActiveService* service);
    zo::Ref<zo::ZoPreparedCall> invocationForSelector(const zo::ZoString* name);

    zo::Ref<zo::ZoString> _entityName;
    zo::Ref<zo::ZoSet> _supportedAttributes;
    zo::Ref<zo::ZoMutableDictionary> _fieldToInvocation = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _fieldToFormatterv2;
    zo::Ref<zo::ZoPreparedCall> _postProcessing;
    zo::Ref<zo::ZoPreparedCall> _globalProcessing;
    zo::Ref<zo::ZoPreparedCall> _preFiltering;
    zo::Ref<zo::ZoPreparedCall> _standardFormatting;
    std::int32_t _maxRecords = 0;
    zo::Ref<zo::ZoString> _typeKey;
    zo::Ref<zo::ZoDictionary> _numberPerType;
    zo::Ref<FormattingMethods> _formatter;
    EntityFormatterDelegate* _helper = nullptr;
};

}  // namespace shaping
