#pragma once
// A two-way value table between the sync framework's values of one
// attribute (sync values) and the phone's values (device values), with a
// default sync value and an optional entry for an empty device value.
//
// Values that the table cannot map are logged and answered with none:
// neither framework data nor device data can stop the host here.

#include "formats/FormatsPhone.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace shaping {

// The text formats see it as their mapping.
class QLOSyncMapping : public formats::FormatsMapping {
    ZO_DECLARE_CLASS(QLOSyncMapping)
public:
    QLOSyncMapping() = default;

    // From mapping pairs {"originalValue": sync value, "mappedValue": device
    // value or list of them (the first goes to the device)}. No list gives no
    // mapping. A sync value in two pairs raises ZoInvalidArgumentException.
    static zo::Ref<QLOSyncMapping> initWithArray(const zo::ZoArray* pairs, const zo::ZoObject* defaultValue);

    // None as input means the default sync value; a value without an entry
    // is logged and answers none, as does one mapped to an empty device value.
    zo::Ref<zo::ZoObject> transportValueFromTLValue(zo::ZoObject* tlValue) const override;
    // None for none, an unmapped value or one mapped to an empty device value.
    zo::Ref<zo::ZoObject> transportValueFromTLValue_IfExists(zo::ZoObject* tlValue) const override;
    // None or an empty text looks up the empty device value's entry; a
    // device value without an entry is logged and answers the default.
    zo::Ref<zo::ZoObject> TLValueFomTransportValue(zo::ZoObject* transportValue) const override;
    // The sync value that the device value of this value maps back to (the
    // first pair naming that device value); none with *shouldReject set
    // when the value has no entry.
    zo::Ref<zo::ZoObject> formatValue(zo::ZoObject* value, bool* shouldReject) const;
    // New lists, in no fixed order.
    zo::Ref<zo::ZoArray> allAcceptableValues() const;
    zo::Ref<zo::ZoArray> allTransportValues() const override;

    zo::ZoObject* defaultValue() const { return _defaultValue; }
    zo::Ref<zo::ZoString> description() const override;

private:
    // The null marker stands for an empty device value in both tables.
    zo::Ref<zo::ZoMutableDictionary> _tlToTransport = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _transportToTL = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoObject> _defaultValue;
};

}  // namespace shaping
