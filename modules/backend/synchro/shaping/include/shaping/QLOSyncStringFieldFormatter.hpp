#pragma once
// One field's entry of a phone's field-formatting description ("Formatting"
// > entity > field), applied to that field's value in every record of the
// entity: a default for a missing value, character clean-up, a two-way
// value mapping that can reject the record, spaces removed around line
// breaks, truncation, image settings carried, and the sub-record
// constraint the owning entity formatter enforces. Read-only once made.

#include "shaping/QLOSyncMapping.hpp"
#include "zo/ZoString.hpp"

namespace shaping {

class EntityFormatter;

enum QLOSyncFilteringType : std::int32_t { FilteringNone = 0, FilteringPerSubType = 1, FilteringMaxPerRecord = 2 };

class QLOSyncStringFieldFormatter : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncStringFieldFormatter)
public:
    QLOSyncStringFieldFormatter() = default;
    // Raises ZoInvalidArgumentException for inconsistent image settings or
    // mapping.
    static zo::Ref<QLOSyncStringFieldFormatter> initWithProperties(const zo::ZoDictionary* properties,
                                                                   const zo::ZoString* entityName,
                                                                   const zo::ZoString* fieldName, EntityFormatter* parent);
    // The formatted value or none; *rejectRecord set when the record must go.
    zo::Ref<zo::ZoObject> formatField(zo::ZoObject* value, bool* rejectRecord) const;
    static void trimWSP(zo::ZoMutableString* text, const zo::ZoCharacterSet* characters);

    zo::ZoString* fieldName() const { return _fieldName; }
    QLOSyncMapping* fieldMapper() const { return _mapping; }
    std::int32_t maxLength() const { return _maxLength; }
    std::int32_t filteringType() const { return _filteringType; }
    std::int32_t maxSubRecord() const { return _maxSubRecord; }
    void setOwner(EntityFormatter* owner) { _owner = owner; }

private:
    zo::Ref<zo::ZoString> _entityName;
    zo::Ref<zo::ZoString> _fieldName;
    zo::Ref<zo::ZoObject> _defaultVal;
    zo::Ref<QLOSyncMapping> _mapping;
    zo::Ref<zo::ZoCharacterSet> _junk;
    zo::Ref<zo::ZoCharacterSet> _junkToWSP;
    zo::Ref<zo::ZoCharacterSet> _junkTrimWSP;
    std::int32_t _maxLength = 0;
    EntityFormatter* _owner = nullptr;
    std::int32_t _filteringType = FilteringNone;
    std::int32_t _maxSubRecord = 0;
    std::int32_t _thresold = 0;
    std::int32_t _maxWidth = 0;
    std::int32_t _maxHeight = 0;
};

}  // namespace shaping
