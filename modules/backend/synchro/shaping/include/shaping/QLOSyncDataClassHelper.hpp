#pragma once
// The record transformer of one data-class manager, base of the contact
// and event transformers: configured by key-value coding from the data
// class's description (the keys the manager does not define), the default
// answers of the entity formatter's helper (truncation by the vObject
// rule or plainly, ASCII-only and one-line pre-formatting), and the empty
// hooks that reshape device objects before they go to the phone and after
// they come back.

#include "shaping/EntityFormatter.hpp"
#include "shaping/GenericDataClass.hpp"
#include "zo/ZoArray.hpp"

namespace engine {
class DataClassManager;
}

namespace shaping {

// What the data-class manager asks of its transformer.
class QLOSyncRecordTransformer {
public:
    virtual ~QLOSyncRecordTransformer() = default;
    virtual void initWithProperties(const zo::ZoDictionary* properties) = 0;
    virtual void setDataClassManager(engine::DataClassManager* manager) = 0;
    virtual void mangleRecordBeforePushingToDevice(GenericDataClass* record) = 0;
    virtual void unmangleRecordAfterReadingFromDevice(GenericDataClass* record) = 0;
};

class QLOSyncDataClassHelper : public zo::ZoObject, public QLOSyncRecordTransformer, public virtual EntityFormatterDelegate {
    ZO_DECLARE_CLASS(QLOSyncDataClassHelper)
public:
    // needsLFCount2X is YES, then the description's entries are applied.
    void initWithProperties(const zo::ZoDictionary* properties) override;
    // The owning manager; not retained.
    void setDataClassManager(engine::DataClassManager* manager) override { _dataClassManager = manager; }
    engine::DataClassManager* dataClassManager() const { return _dataClassManager; }
    void setValueForUndefinedKey(zo::ZoObject* value, const zo::ZoString* key) override;

    void mangleRecordBeforePushingToDevice(GenericDataClass*) override {}
    void unmangleRecordAfterReadingFromDevice(GenericDataClass*) override {}
    // An empty list.
    virtual zo::Ref<zo::ZoArray> extraFiltersForClientIdentifier(const zo::ZoString* clientIdentifier);

    // ---- The entity formatter's helper ----
    // Every entity the transformer can shape; raises "NotImplementedInSubClass" here.
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    void setFormattingMethods(zo::ZoObject* methods) override;
    FormattingMethods* formattingMethods() const;
    // None until an entity formatter gave one.
    FormattingMethods* formattingMethodsIfAny() const;
    zo::ZoTimeZone* phoneTimeZoneForFormatting() const;
    zo::Ref<zo::ZoDictionary> mainRecordFromRelation(const zo::ZoObject* relation) const;
    zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) override {
        return zo::Ref<zo::ZoMutableDictionary>(record);
    }
    void formatAssembledRecord(GenericDataClass*) override {}
    void willBeUsedByEntityFormatter(EntityFormatter*) override {}
    bool answersTruncateString() const override { return true; }
    zo::Ref<zo::ZoObject> truncateString(zo::ZoObject* value, std::int32_t length, const zo::ZoString* field,
                                         const zo::ZoString* entity) override;
    bool answersPreFormatField() const override { return true; }
    zo::Ref<zo::ZoObject> preFormatField(zo::ZoObject* value, const zo::ZoString* field, const zo::ZoString* entity) override;

    bool needsLFCount2X() const { return _needsLFCount2X; }
    bool onlyAsciiCharacters() const { return _onlyAsciiCharacters; }
    bool noNewLines() const { return _noNewLines; }

protected:
    QLOSyncDataClassHelper() = default;

    bool _needsLFCount2X = true;
    bool _onlyAsciiCharacters = false;
    bool _noNewLines = false;

private:
    static void registerKeys();
    engine::DataClassManager* _dataClassManager = nullptr;
    zo::Ref<FormattingMethods> _methods;
};

}  // namespace shaping
