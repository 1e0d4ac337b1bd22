#pragma once
// What the text formats ask of the phone description and of its value
// tables. The sync engine's phone description and the record shaping's
// mappings implement these; the formats sit below both and see only this.

#include "zo/ZoArray.hpp"
#include "zo/ZoString.hpp"
#include "zo/ZoTimeZone.hpp"

namespace formats {

// A two-way table between sync values and device values.
class FormatsMapping : public zo::ZoObject {
public:
    // None as input means the default sync value.
    virtual zo::Ref<zo::ZoObject> transportValueFromTLValue(zo::ZoObject* tlValue) const = 0;
    // None when there is no entry or it maps to null.
    virtual zo::Ref<zo::ZoObject> transportValueFromTLValue_IfExists(zo::ZoObject* tlValue) const = 0;
    // None or an empty text looks up the null entry; an unknown value gives the default.
    virtual zo::Ref<zo::ZoObject> TLValueFomTransportValue(zo::ZoObject* transportValue) const = 0;
    // Every device value except the null entry.
    virtual zo::Ref<zo::ZoArray> allTransportValues() const = 0;
};

class FormatsPhone : public zo::ZoObject {
public:
    virtual zo::Ref<FormatsMapping> mapperForAttribute(const zo::ZoString* attribute, const zo::ZoString* entityName) = 0;
    virtual zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString* entityName) = 0;
    virtual zo::Ref<zo::ZoArray> allAttributesForEntity(const zo::ZoString* entityName) = 0;
    virtual zo::Ref<zo::ZoArray> allRelationsForEntity(const zo::ZoString* entityName) = 0;
    virtual zo::Ref<zo::ZoTimeZone> timeZone() = 0;
};

}  // namespace formats
