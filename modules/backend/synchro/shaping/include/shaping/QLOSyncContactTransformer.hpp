#pragma once
// The contacts data class's record transformer: how a contact and its
// details hang together for the generic assembler, the phone's order of
// details, and what a phone model can hold (one-field names, the company
// in the first name, the whole address in the street field, a default
// birthday, phone-number and e-mail clean-up, a default URL scheme, a cap
// on details). Configured from the data class's description; the name and
// street settings are refined from the field formatters each time an
// entity formatter takes the transformer.
//
// Host sync thread only.

#include "shaping/GenericAssembler.hpp"
#include "shaping/QLOSyncDataClassHelper.hpp"
#include "zo/ZoNumber.hpp"

namespace shaping {

class QLOSyncContactTransformer : public QLOSyncDataClassHelper, public GenericAssemblerDelegate {
    ZO_DECLARE_CLASS(QLOSyncContactTransformer)
public:
    QLOSyncContactTransformer() = default;
    // The defaults, then the base (which applies the description).
    void initWithProperties(const zo::ZoDictionary* properties) override;
    void setNokiaSeries40ContactMaxDetails(zo::ZoObject* value);

    // ---- Generic assembler tables ----
    zo::Ref<zo::ZoArray> masterRelationKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> relationKeysToSubEntitiesForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoDictionary> entityToBackRelationShipForMasterEntity(const zo::ZoString* masterEntity) override;
    zo::Ref<zo::ZoSet> extraKeysForMasterEntity(const zo::ZoString* masterEntity) override;
    void addCustomField(zo::ZoMutableDictionary*, const zo::ZoString*) override {}
    void sortRelation(zo::ZoMutableArray* identifiers, const zo::ZoDictionary* records,
                      const zo::ZoString* entity) override;

    // ---- Entity formatter's helper ----
    zo::Ref<zo::ZoArray> allPossibleEntities() const override;
    // Raises ZoInvalidArgumentException when the description lacks a field
    // formatter the phone's settings need.
    void willBeUsedByEntityFormatter(EntityFormatter* formatter) override;
    zo::Ref<zo::ZoMutableDictionary> formatRecord(zo::ZoMutableDictionary* record) override;
    zo::Ref<zo::ZoMutableDictionary> formatContactRecord(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatPhoneNumberRecord(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatEmailAddressRecord(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatStreetAddressRecord(zo::ZoMutableDictionary* record);
    zo::Ref<zo::ZoMutableDictionary> formatRelatedNameRecord(zo::ZoMutableDictionary* record) {
        return zo::Ref<zo::ZoMutableDictionary>(record);
    }
    zo::Ref<zo::ZoMutableDictionary> formatURLRecord(zo::ZoMutableDictionary* record) {
        return zo::Ref<zo::ZoMutableDictionary>(record);
    }
    zo::Ref<zo::ZoMutableDictionary> formatIMRecord(zo::ZoMutableDictionary* record) {
        return zo::Ref<zo::ZoMutableDictionary>(record);
    }
    void formatAssembledRecord(GenericDataClass* object) override;
    zo::Ref<zo::ZoObject> preFormatField(zo::ZoObject* value, const zo::ZoString* field,
                                         const zo::ZoString* entity) override;
    zo::Ref<zo::ZoObject> formatPhoneNumberValue(zo::ZoObject* value);
    zo::Ref<zo::ZoObject> formatURLValue(zo::ZoObject* value);

    bool needsCompanyNameInFirstName() const { return _needsCompanyNameInFirstName; }
    bool supportsCompanyName() const { return _supportsCompanyName; }
    bool firstAndLastNameIsJustOneField() const { return _firstAndLastNameIsJustOneField; }
    std::int32_t sizeNameField() const { return _sizeNameField; }
    bool needsFullAddressInStreetField() const { return _needsFullAddressInStreetField; }
    std::int32_t sizeStreetField() const { return _sizeStreetField; }
    zo::ZoString* defaultBirthday() const { return _defaultBirthday; }
    zo::ZoString* defaultSchemaForURLs() const { return _defaultSchemaForURLs; }
    zo::ZoNumber* nokiaSeries40ContactMaxDetails() const { return _nokiaSeries40ContactMaxDetails; }

private:
    static void registerKeys();
    // A named formatting operation, run on this transformer's formatting
    // object (or a plain one before a formatter gave it one).
    zo::Ref<zo::ZoObject> runOperation(const char* name, std::initializer_list<zo::ZoArgument> arguments);

    bool _needsCompanyNameInFirstName = false;
    bool _supportsCompanyName = true;
    bool _firstAndLastNameIsJustOneField = false;
    std::int32_t _sizeNameField = 0;
    bool _needsFullAddressInStreetField = false;
    std::int32_t _sizeStreetField = 0;
    zo::Ref<zo::ZoString> _defaultBirthday;
    bool _noPlusCharIfAtLeastOneNonDigitChar = false;
    bool _shouldReplaceCapitalLettersInPhoneNumbers = true;
    bool _removeInvalidEmailAddresses = false;
    zo::Ref<zo::ZoString> _defaultSchemaForURLs;
    zo::Ref<zo::ZoNumber> _nokiaSeries40ContactMaxDetails;
};

}  // namespace shaping
