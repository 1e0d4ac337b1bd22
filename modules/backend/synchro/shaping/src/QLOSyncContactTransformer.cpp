/*
 * Adapts contact records and their details to what a device can store. Settings start from
 * defaults, are then read from properties by name, and are refined by willBeUsedByEntityFormatter,
 * which takes supported fields and size limits from the formatters. These settings steer three
 * stages: preFormatField for single values, formatRecord for whole records, and
 * formatAssembledRecord for a contact with its details. The larger rewrites are looked up by name
 * in FormattingMethods and change the record in place. A static table of relations supplies the
 * keys by which contacts and details are linked.
 */
#include "shaping/QLOSyncContactTransformer.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoString_QLO.hpp"
#include "shaping/FormattingMethods.hpp"
#include "shaping/ZoCalendarDate+QLOCalendar.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoOperations.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncContactTransformer, QLOSyncDataClassHelper)

namespace {

const ZoConstantString kTypeKey("type");

// One link between a contact and a kind of detail: the relation key on the contact, the entity of
// the detail, and the key on the detail that points back.
struct Relation {
    const ZoConstantString* key;
    const ZoConstantString* entity;
    const ZoConstantString* back;
};

// Source of the three lookup tables below, so a new kind of detail needs just one row here. The
// rows hold addresses and not text, which makes them independent of the order in which the
// constants are constructed. masterRelationKeysForMasterEntity returns the keys in row order.
const Relation kRelations[] = {
    {&HarloRelationship_Contacts_Contact_PhoneNumbers, &HarloEntity_Contacts_PhoneNumber, &HarloRelationship_Contacts_PhoneNumber_Contact},
    {&HarloRelationship_Contacts_Contact_EmailAddresses, &HarloEntity_Contacts_EmailAddress, &HarloRelationship_Contacts_EmailAddress_Contact},
    {&HarloRelationship_Contacts_Contact_StreetAddresses, &HarloEntity_Contacts_StreetAddress, &HarloRelationship_Contacts_StreetAddress_Contact},
    {&HarloRelationship_Contacts_Contact_URLs, &HarloEntity_Contacts_URL, &HarloRelationship_Contacts_URL_Contact},
    {&HarloRelationship_Contacts_Contact_IMs, &HarloEntity_Contacts_IM, &HarloRelationship_Contacts_IM_Contact},
    {&HarloRelationship_Contacts_Contact_CustomFields, &HarloEntity_Contacts_CustomField, &HarloRelationship_Contacts_CustomField_Contact},
    {&HarloRelationship_Contacts_Contact_Dates, &HarloEntity_Contacts_Date, &HarloRelationship_Contacts_Date_Contact},
    {&HarloRelationship_Contacts_Contact_RelatedNames, &HarloEntity_Contacts_RelatedName, &HarloRelationship_Contacts_RelatedName_Contact},
};

// A null text equals no name, so callers can pass an entity or field that was not found.
bool is(const ZoString* s, const ZoConstantString& name) { return s && s->isEqualToString(name.get()); }

// Gives null for a missing record, a missing key and a value that is not text, so callers need one
// check for all three.
ZoString* textIn(const ZoDictionary* record, const ZoString* key) {
    return record ? cast<ZoString>(record->objectForKey(key)) : nullptr;
}

bool emptyText(const ZoString* s) { return !s || s->length() == 0; }

// Never returns, so callers can use a formatter pointer right after the null check that leads
// here.
[[noreturn]] void configurationError(const char* reason) {
    QLO_LOG("%s", reason);
    ZoException::raise(ZoInvalidArgumentException, "%s", reason);
}

// The device order of the details that have one.
const std::vector<std::string>* orderFor(const ZoString* entity) {
    // The position in the list is the rank used by sortRelation, so moving an entry changes the
    // order of details on the device. The lists are built on the first call, when the constants
    // they read already exist.
    static const std::vector<std::string> phones = {
        HarloEnumValue_Contacts_PhoneNumber_Type_Mobile.utf8(), HarloEnumValue_Contacts_PhoneNumber_Type_Work.utf8(),
        HarloEnumValue_Contacts_PhoneNumber_Type_Home.utf8(),   HarloEnumValue_Contacts_PhoneNumber_Type_Pager.utf8(),
        HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax.utf8(), HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax.utf8(),
        HarloEnumValue_Contacts_PhoneNumber_Type_Main.utf8(),   HarloEnumValue_Contacts_PhoneNumber_Type_Other.utf8()};
    static const std::vector<std::string> others = {"home page", "work", "home", "other"};
    if (is(entity, HarloEntity_Contacts_PhoneNumber)) return &phones;
    if (is(entity, HarloEntity_Contacts_EmailAddress) || is(entity, HarloEntity_Contacts_URL) ||
        is(entity, HarloEntity_Contacts_StreetAddress))
        return &others;
    // Details of other entities have no order of their own, and sortRelation then leaves them
    // alone.
    return nullptr;
}

}  // namespace

// Binds property names to fields, once per process even with several threads. The names are the
// ones expected in the properties, so renaming one makes existing settings miss their field. The
// detail limit goes through a setter because it may arrive as a number or as text.
void QLOSyncContactTransformer::registerKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<QLOSyncContactTransformer>(QLOSyncContactTransformer::staticClass())
            .field("needsCompanyNameInFirstName", &QLOSyncContactTransformer::_needsCompanyNameInFirstName)
            .field("supportsCompanyName", &QLOSyncContactTransformer::_supportsCompanyName)
            .field("firstAndLastNameIsJustOneField", &QLOSyncContactTransformer::_firstAndLastNameIsJustOneField)
            .field("sizeNameField", &QLOSyncContactTransformer::_sizeNameField)
            .field("needsFullAddressInStreetField", &QLOSyncContactTransformer::_needsFullAddressInStreetField)
            .field("sizeStreetField", &QLOSyncContactTransformer::_sizeStreetField)
            .field("defaultBirthday", &QLOSyncContactTransformer::_defaultBirthday)
            .field("noPlusCharIfAtLeastOneNonDigitChar", &QLOSyncContactTransformer::_noPlusCharIfAtLeastOneNonDigitChar)
            .field("shouldReplaceCapitalLettersInPhoneNumbers",
                   &QLOSyncContactTransformer::_shouldReplaceCapitalLettersInPhoneNumbers)
            .field("removeInvalidEmailAddresses", &QLOSyncContactTransformer::_removeInvalidEmailAddresses)
            .field("defaultSchemaForURLs", &QLOSyncContactTransformer::_defaultSchemaForURLs)
            .setter("nokiaSeries40ContactMaxDetails", &QLOSyncContactTransformer::setNokiaSeries40ContactMaxDetails);
    });
}

void QLOSyncContactTransformer::initWithProperties(const ZoDictionary* properties) {
    registerKeys();
    // The defaults are set before the base class gets the properties. The other way round, they
    // would overwrite whatever it had just set.
    _needsCompanyNameInFirstName = false;
    _supportsCompanyName = true;
    _firstAndLastNameIsJustOneField = false;
    _sizeNameField = 0;
    _needsFullAddressInStreetField = false;
    _sizeStreetField = 0;
    _defaultBirthday = nullptr;
    _noPlusCharIfAtLeastOneNonDigitChar = false;
    _shouldReplaceCapitalLettersInPhoneNumbers = true;
    _removeInvalidEmailAddresses = false;
    _defaultSchemaForURLs = nullptr;
    _nokiaSeries40ContactMaxDetails = nullptr;
    QLOSyncDataClassHelper::initWithProperties(properties);
}

// Accepts a number or its text form, so 120 and the text "120" both store 120. Null clears the
// limit, and a value of another type is logged and leaves the former limit in place.
void QLOSyncContactTransformer::setNokiaSeries40ContactMaxDetails(ZoObject* value) {
    if (!value) {
        _nokiaSeries40ContactMaxDetails = nullptr;
    } else if (auto* n = cast<ZoNumber>(value)) {
        _nokiaSeries40ContactMaxDetails = ZoNumber::numberWithInteger(n->integerValue());
    } else if (auto* s = cast<ZoString>(value)) {
        _nokiaSeries40ContactMaxDetails = ZoNumber::numberWithInteger(s->longLongValue());
    } else {
        QLO_LOG("nokiaSeries40ContactMaxDetails is no number: %@ (ignored)", value);
    }
}

// ---- Generic assembler tables ----

Ref<ZoArray> QLOSyncContactTransformer::masterRelationKeysForMasterEntity(const ZoString*) {
    auto out = ZoMutableArray::array();
    for (const auto& r : kRelations) out->addObject(r.key->get());
    return out;
}

// Maps a relation key on the contact to the entity of its details. The master entity is not looked
// at, since contacts are the only master handled here.
Ref<ZoDictionary> QLOSyncContactTransformer::relationKeysToSubEntitiesForMasterEntity(const ZoString*) {
    auto out = ZoMutableDictionary::dictionary();
    for (const auto& r : kRelations) out->setObject(r.entity->get(), r.key->get());
    return out;
}

// Keyed by the entity of the detail, not by the relation key as in the table above, and gives the
// key that leads back to the contact.
Ref<ZoDictionary> QLOSyncContactTransformer::entityToBackRelationShipForMasterEntity(const ZoString*) {
    auto out = ZoMutableDictionary::dictionary();
    for (const auto& r : kRelations) out->setObject(r.back->get(), r.entity->get());
    return out;
}

Ref<ZoSet> QLOSyncContactTransformer::extraKeysForMasterEntity(const ZoString*) { return ZoSet::set(); }

// Reorders the identifiers in place by the type of their records. Phone numbers of type home, an
// unlisted type and mobile have ranks 2, 8 and 0, so they end up as mobile, home, unlisted.
void QLOSyncContactTransformer::sortRelation(ZoMutableArray* identifiers, const ZoDictionary* records,
                                             const ZoString* entity) {
    // Sorting needs as many records as identifiers. With fewer records some types would be
    // unknown, so the list is left as it came.
    if (!identifiers || !records || identifiers->count() == 0 || records->count() != identifiers->count()) return;
    const std::vector<std::string>* order = orderFor(entity);
    if (!order) return;
    auto rank = [&](const ZoObject* identifier, bool* known) -> std::size_t {
        // Equal counts do not prove that each identifier has its own record, so a missing one is
        // reported apart from the rank.
        auto* record = cast<ZoDictionary>(records->objectForKey(identifier));
        *known = record != nullptr;
        ZoString* type = record ? textIn(record, kTypeKey.get()) : nullptr;
        // A record without a type ranks behind all listed types. An unlisted type gets the same
        // rank, because the search below then stops at the end of the list.
        if (!type) return order->size();
        auto it = std::find(order->begin(), order->end(), type->utf8());
        return static_cast<std::size_t>(it - order->begin());
    };
    struct Item {
        Ref<ZoObject> identifier;
        bool known;
        std::size_t rank;
    };
    std::vector<Item> items;
    for (const auto& id : *identifiers) {
        bool known = false;
        std::size_t r = rank(id.get(), &known);
        items.push_back({id, known, r});
    }
    // Stable: details that compare equal keep the framework's order. A
    // detail without record compares equal to all, so it is kept in place
    // relative to the others by sorting only the runs between such details.
    auto begin = items.begin();
    // Sorts one run at a time and steps over the detail without record that ends it. With home, a
    // detail without record, work, mobile, the runs are home alone and then work, mobile. The
    // result is home, the detail without record, mobile, work.
    while (begin != items.end()) {
        auto end = std::find_if(begin, items.end(), [](const Item& i) { return !i.known; });
        std::stable_sort(begin, end, [](const Item& a, const Item& b) { return a.rank < b.rank; });
        begin = end == items.end() ? end : end + 1;
    }
    // The items hold references of their own, so the identifiers stay alive while the list is
    // emptied and refilled.
    identifiers->removeAllObjects();
    for (const auto& i : items) identifiers->addObject(i.identifier);
}

// ---- Entity formatter's helper ----

Ref<ZoArray> QLOSyncContactTransformer::allPossibleEntities() const {
    // Lists more entities than formatRecord changes: groups, dates and custom fields pass through
    // it untouched.
    return ZoArray::arrayWithObjects({HarloEntity_Contacts_Contact.get(), HarloEntity_Contacts_Group.get(),
                                      HarloEntity_Contacts_PhoneNumber.get(), HarloEntity_Contacts_EmailAddress.get(),
                                      HarloEntity_Contacts_StreetAddress.get(), HarloEntity_Contacts_Date.get(),
                                      HarloEntity_Contacts_RelatedName.get(), HarloEntity_Contacts_URL.get(),
                                      HarloEntity_Contacts_IM.get(), HarloEntity_Contacts_CustomField.get()});
}

// Reads the device's abilities from the formatter of one entity. It has to run before records are
// formatted, because formatContactRecord and formatStreetAddressRecord use the sizes and flags
// stored here. Entities other than contact and street address change nothing.
void QLOSyncContactTransformer::willBeUsedByEntityFormatter(EntityFormatter* formatter) {
    ZoString* entity = formatter ? formatter->entityName() : nullptr;
    if (is(entity, HarloEntity_Contacts_StreetAddress)) {
        if (!_needsFullAddressInStreetField) return;
        QLOSyncStringFieldFormatter* street = formatter->fieldFormatterForFieldName(HarloAttribute_Contacts_StreetAddress_Street.get());
        if (!street) configurationError("there must be a fieldFormatter for the street field");
        // The whole address will go into the street field, so that field's limit becomes the limit
        // for the joined text.
        _sizeStreetField = street->maxLength();
        return;
    }
    if (!is(entity, HarloEntity_Contacts_Contact)) return;
    // A device without a first name field is taken to keep the full name in the last name field.
    _firstAndLastNameIsJustOneField = !formatter->fieldIsSupported(HarloAttribute_Contacts_Contact_FirstName.get());
    if (_firstAndLastNameIsJustOneField) {
        QLOSyncStringFieldFormatter* last = formatter->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_LastName.get());
        if (!last) configurationError("there must be a fieldFormatter for the last name");
        _sizeNameField = last->maxLength();
        // The last name's formatter also serves the first name. This must come before the company
        // name is handled, because the lookups below ask for a first name formatter and raise an
        // error without one.
        formatter->setFieldFormatter(last, HarloAttribute_Contacts_Contact_FirstName.get());
    }
    _supportsCompanyName = formatter->fieldIsSupported(HarloAttribute_Contacts_Contact_CompanyName.get());
    if (!_supportsCompanyName) {
        // A device without a company field gets the company in the first name, whatever the
        // properties said.
        _needsCompanyNameInFirstName = true;
        QLOSyncStringFieldFormatter* first = formatter->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_FirstName.get());
        if (!first) configurationError("there must be a fieldFormatter for the first name");
        // The company name borrows the first name's formatter, as its text is going to end up in
        // that field.
        formatter->setFieldFormatter(first, HarloAttribute_Contacts_Contact_CompanyName.get());
    }
    // A size that is already set, by the single name field above or by the properties, is kept.
    // Only when it is still 0 does the first name's limit take its place.
    if (_needsCompanyNameInFirstName && _sizeNameField == 0) {
        QLOSyncStringFieldFormatter* first = formatter->fieldFormatterForFieldName(HarloAttribute_Contacts_Contact_FirstName.get());
        if (!first) configurationError("there must be a fieldFormatter for the first name");
        _sizeNameField = first->maxLength();
    }
}

// Finds a formatting operation by its full name and runs it on one shared FormattingMethods
// object. The arguments must follow the order of the name, one for each colon: a name with four
// colons takes four. The callers here ignore the result and go on with the record they passed in.
// An unknown name gives null.
Ref<ZoObject> QLOSyncContactTransformer::runOperation(const char* name, std::initializer_list<ZoArgument> arguments) {
    const ZoOperation* operation = ZoOperations::find(FormattingMethods::staticClass(), name);
    QLO_ASSERT_MSG(operation, "no formatting operation %s", name);
    if (!operation) return nullptr;
    static const Ref<FormattingMethods> plain = make<FormattingMethods>();
    return operation->body(plain.get(), ZoArguments(arguments));
}

// Picks the formatter by the entity name stored in the record. Entities without one come back
// unchanged, and so does a record without an entity name. The result can be null even for a valid
// record, since the phone number and email formatters can reject one.
Ref<ZoMutableDictionary> QLOSyncContactTransformer::formatRecord(ZoMutableDictionary* record) {
    ZoString* entity = record ? cast<ZoString>(record->objectForKey(HarloRecordEntityNameKey.get())) : nullptr;
    if (is(entity, HarloEntity_Contacts_Contact)) return formatContactRecord(record);
    if (is(entity, HarloEntity_Contacts_PhoneNumber)) return formatPhoneNumberRecord(record);
    if (is(entity, HarloEntity_Contacts_EmailAddress)) return formatEmailAddressRecord(record);
    if (is(entity, HarloEntity_Contacts_StreetAddress)) return formatStreetAddressRecord(record);
    if (is(entity, HarloEntity_Contacts_RelatedName)) return formatRelatedNameRecord(record);
    if (is(entity, HarloEntity_Contacts_URL)) return formatURLRecord(record);
    if (is(entity, HarloEntity_Contacts_IM)) return formatIMRecord(record);
    return Ref<ZoMutableDictionary>(record);
}

// Applies the name rules in a fixed order: company first, then placeholders, then the length
// limit. Each step works on what the one before left in the record, so swapping them changes the
// result.
Ref<ZoMutableDictionary> QLOSyncContactTransformer::formatContactRecord(ZoMutableDictionary* record) {
    if (!record) return nullptr;
    if (_needsCompanyNameInFirstName)
        runOperation("putCompanyInFirstName:removeSpace:clearItAfter:maxLength:",
                     {ZoArgument::of(record), ZoArgument::ofBool(_firstAndLastNameIsJustOneField),
                      ZoArgument::ofBool(!_supportsCompanyName), ZoArgument::ofInteger(_sizeNameField)});
    if (_firstAndLastNameIsJustOneField) {
        // With a single name field, an empty first or last name becomes a dash, so both parts hold
        // text before they are shortened. The company step has already run, so a first name it
        // filled in gets no dash.
        for (const ZoConstantString* key : {&HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_LastName})
            if (emptyText(textIn(record, key->get()))) record->setObject(ZoStr("-"), key->get());
        // A size of 0 means that no limit is known, and the names are then not shortened.
        if (_sizeNameField > 0)
            runOperation("maxFirstNameAndLastName:length:firstNameFirst:needsLFCount2X:",
                         {ZoArgument::of(record), ZoArgument::ofInteger(_sizeNameField), ZoArgument::ofBool(true),
                          ZoArgument::ofBool(_needsLFCount2X)});
    }
    // The default birthday is used only for contacts that have none. It is read as year-month-day
    // and moved to midday GMT, where a time zone shift of less than twelve hours still falls on
    // the same day. A text that is no date is logged and the contact stays without birthday.
    if (!record->objectForKey(HarloAttribute_Contacts_Contact_Birthday.get()) && !emptyText(_defaultBirthday)) {
        Ref<ZoCalendarDate> day = ZoCalendarDate::dateWithString(_defaultBirthday, ZoStr("%Y-%m-%d"));
        if (day) {
            Ref<ZoCalendarDate> midday = convertToMiddayInTimeZone(day, ZoTimeZone::timeZoneWithName("GMT"));
            if (midday) record->setObject(midday, HarloAttribute_Contacts_Contact_Birthday.get());
        } else {
            QLO_LOG("the default birthday %@ is no date: ignored", _defaultBirthday.get());
        }
    }
    return Ref<ZoMutableDictionary>(record);
}

// A value that is just a plus sign has no number in it, so null is returned in place of the
// record. This check applies whatever the settings are.
Ref<ZoMutableDictionary> QLOSyncContactTransformer::formatPhoneNumberRecord(ZoMutableDictionary* record) {
    ZoString* value = textIn(record, HarloAttribute_Contacts_PhoneNumber_Value.get());
    if (value && value->isEqualToString(std::string_view("+"))) return nullptr;
    if (_noPlusCharIfAtLeastOneNonDigitChar && value && value->hasPrefix(ZoStr("+"))) {
        // The test looks at the text behind the plus sign, since the sign itself is no digit.
        // "+4930p12" leaves "4930p12", which has a letter, so the plus goes. "+493012" leaves
        // digits only and keeps it.
        Ref<ZoString> rest = value->substringFromIndex(1);
        if (base::containsNonDigitChar(rest)) record->setObject(rest, HarloAttribute_Contacts_PhoneNumber_Value.get());
    }
    return Ref<ZoMutableDictionary>(record);
}

// With the setting on, gives null for a value that does not look like an email address; with it
// off, every record passes.
Ref<ZoMutableDictionary> QLOSyncContactTransformer::formatEmailAddressRecord(ZoMutableDictionary* record) {
    if (!_removeInvalidEmailAddresses) return Ref<ZoMutableDictionary>(record);
    ZoString* value = textIn(record, HarloAttribute_Contacts_EmailAddress_Value.get());
    Ref<ZoArray> parts = value ? value->componentsSeparatedByString(ZoStr("@")) : nullptr;
    // Exactly one @ is required. Text without one splits into a single part and text with two
    // splits into three, and both are rejected, as is a missing value.
    if (!parts || parts->count() != 2) return nullptr;
    auto* domain = cast<ZoString>(parts->objectAtIndex(1));
    // The domain must contain a dot, so a bare host name is rejected.
    if (!domain || !domain->containsString(ZoStr("."))) return nullptr;
    return Ref<ZoMutableDictionary>(record);
}

// Joins the whole address into the street field when the device needs it. The parts are separated
// by a line break, or by a space if the device takes no new lines. The limit comes from the street
// formatter seen in willBeUsedByEntityFormatter.
Ref<ZoMutableDictionary> QLOSyncContactTransformer::formatStreetAddressRecord(ZoMutableDictionary* record) {
    if (_needsFullAddressInStreetField && record)
        runOperation("putFullAddressInStreetField:separator:maxLength:clearItAfter:",
                     {ZoArgument::of(record), ZoArgument::of(ZoStr(_noNewLines ? " " : "\n")),
                      ZoArgument::ofInteger(_sizeStreetField), ZoArgument::ofBool(true)});
    return Ref<ZoMutableDictionary>(record);
}

// Runs on the assembled contact because the limit concerns its details together, which
// formatRecord never sees at once. No limit or a limit of 0 turns the step off. A street address
// counts as a detail when the full address goes into one field.
void QLOSyncContactTransformer::formatAssembledRecord(GenericDataClass* object) {
    if (!object || !_nokiaSeries40ContactMaxDetails || _nokiaSeries40ContactMaxDetails->integerValue() == 0) return;
    runOperation("formatContactNokiaSeries40:withMaxDetails:streetAdrIsADetail:",
                 {ZoArgument::of(object), ZoArgument::of(_nokiaSeries40ContactMaxDetails),
                  ZoArgument::ofBool(_needsFullAddressInStreetField)});
}

Ref<ZoObject> QLOSyncContactTransformer::preFormatField(ZoObject* value, const ZoString* field, const ZoString* entity) {
    // The base class formats first, and the phone and URL rules work on its result, not on the
    // value passed in.
    Ref<ZoObject> out = QLOSyncDataClassHelper::preFormatField(value, field, entity);
    if (is(entity, HarloEntity_Contacts_PhoneNumber) && is(field, HarloAttribute_Contacts_PhoneNumber_Value))
        return formatPhoneNumberValue(out);
    if (is(entity, HarloEntity_Contacts_URL) && is(field, HarloAttribute_Contacts_URL_Value)) return formatURLValue(out);
    return out;
}

// Converts text through convertPhoneNameToPhoneNumber. If the setting is off, the value is not
// text or the conversion gives nothing, the value is returned as it came.
Ref<ZoObject> QLOSyncContactTransformer::formatPhoneNumberValue(ZoObject* value) {
    if (!_shouldReplaceCapitalLettersInPhoneNumbers) return Ref<ZoObject>(value);
    auto* text = cast<ZoString>(value);
    if (!text) return Ref<ZoObject>(value);
    Ref<ZoString> digits = FormattingMethods::convertPhoneNameToPhoneNumber(text);
    return digits ? Ref<ZoObject>(digits) : Ref<ZoObject>(value);
}

Ref<ZoObject> QLOSyncContactTransformer::formatURLValue(ZoObject* value) {
    if (emptyText(_defaultSchemaForURLs) || !value) return Ref<ZoObject>(value);
    auto* url = cast<ZoURL>(value);
    auto* text = cast<ZoString>(value);
    // Text that cannot be parsed leaves this null. It then counts as having no scheme and still
    // gets the default one.
    Ref<ZoURL> parsed = url ? Ref<ZoURL>(url) : (text ? ZoURL::URLWithString(text) : nullptr);
    Ref<ZoString> scheme = parsed ? parsed->scheme() : nullptr;
    // A URL that names its own scheme is returned untouched, even if it differs from the default.
    if (scheme && scheme->length() != 0) return Ref<ZoObject>(value);
    Ref<ZoString> old = url ? url->absoluteString() : Ref<ZoString>(text);
    if (emptyText(old)) return Ref<ZoObject>(value);
    Ref<ZoURL> rebuilt = ZoURL::URLWithString(ZoString::stringWithFormat("%@://%@", _defaultSchemaForURLs.get(), old.get()));
    // If the joined text is no valid URL, the old value is kept, so a detail is not lost for want
    // of a scheme.
    if (!rebuilt) {
        QLO_LOG("the URL %@ cannot take the scheme %@: kept", value, _defaultSchemaForURLs.get());
        return Ref<ZoObject>(value);
    }
    if (url) return rebuilt;
    return rebuilt->absoluteString();
}

}  // namespace shaping
