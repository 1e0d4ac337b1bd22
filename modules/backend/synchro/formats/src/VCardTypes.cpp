// vCard type lists to the sync schema's type values and back, and the
// capability description.
#include <algorithm>

#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "base/QLOLog.hpp"
#include "VCardNames.hpp"
#include "formats/VCardParser.hpp"

using namespace zo;
using namespace tressel;

namespace formats {

// HOME sorts first, WORK second and the rest by plain string comparison, so the order in which a
// card lists its types does not matter: FAX, WORK, HOME and WORK, HOME, FAX both become HOME,
// WORK, FAX. A change here changes the text that viaMapper looks up.
ZoComparisonResult compareTypes(ZoObject* a, ZoObject* b) {
    auto* sa = cast<ZoString>(a);
    auto* sb = cast<ZoString>(b);
    // Equality has to be tested before the HOME and WORK rules. Otherwise HOME compared with HOME
    // would answer "ascending" both ways round, which is no consistent order for a sort.
    if (!sa || !sb || sa->isEqualToString(sb)) return ZoOrderedSame;
    if (sa->isEqualToString("HOME")) return ZoOrderedAscending;
    if (sb->isEqualToString("HOME")) return ZoOrderedDescending;
    if (sa->isEqualToString("WORK")) return ZoOrderedAscending;
    if (sb->isEqualToString("WORK")) return ZoOrderedDescending;
    return sa->compare(sb);
}

// Turns a type list into one lookup text: sorted, filtered by keep and joined with semicolons.
// VOICE, FAX, WORK with a keep list of HOME, WORK, FAX gives "WORK;FAX". The result is null, not
// an empty string, when types or keep is null or when nothing passes the filter. A repeated type
// stays repeated.
Ref<ZoString> normalizeTypes(ZoArray* types, ZoArray* keep) {
    QLO_LOG("vCard types to normalize: %@ / usefull types: %@", types, keep);
    if (!types) return nullptr;
    auto sorted = types->sortedArrayUsingComparator(&compareTypes);
    auto out = ZoMutableString::string();
    bool any = false;
    for (const auto& t : *sorted) {
        if (!keep || !keep->containsObject(t)) continue;
        if (any) out->appendString(std::string_view(";"));
        out->appendString(cast<ZoString>(t.get()));
        any = true;
    }
    return any ? Ref<ZoString>(out) : nullptr;
}

// The reverse of the joining in normalizeTypes: "WORK;FAX" becomes the two words WORK and FAX.
// Null text gives null, so callers can tell "no mapping" from a list.
Ref<ZoMutableArray> extractTypes(ZoString* text) {
    if (!text) return nullptr;
    auto out = ZoMutableArray::array();
    auto pieces = text->componentsSeparatedByString(ZoStr(";"));
    for (const auto& p : *pieces) out->addObject(p);
    return out;
}

// Collects the single words the mapper's values are built from, in the form normalizeTypes takes
// as its keep list. With PREF mandatory and the values "HOME;FAX" and "WORK;FAX" the result is
// PREF, HOME, FAX, WORK. Without a mapper the mandatory array itself is returned, not a copy, so a
// change to the result would reach the caller's array.
Ref<ZoArray> VCardParser::computeUsefullTypesForMapper(FormatsMapping* mapper, ZoArray* mandatory) {
    if (!mapper) return mandatory;
    auto out = ZoMutableArray::arrayWithArray(mandatory);
    auto values = mapper->allTransportValues();
    for (const auto& v : *values)
        if (auto* s = cast<ZoString>(v.get())) {
            auto pieces = s->componentsSeparatedByString(ZoStr(";"));
            for (const auto& piece : *pieces)
                if (!out->containsObject(piece)) out->addObject(piece);
        }
    QLO_LOG("Usefull types for mapper %@: %@", mapper, out);
    return out;
}

// Types outside useful are dropped before the lookup, so an extra word such as VOICE does not
// spoil the match with a mapped combination. The text passed on is null when no type is left.
static Ref<ZoString> viaMapper(FormatsMapping* mapper, ZoArray* types, ZoArray* useful) {
    auto text = normalizeTypes(types, useful);
    return cast<ZoString>(mapper->TLValueFomTransportValue(text));
}

static Ref<ZoMutableArray> fromMapper(FormatsMapping* mapper, ZoString* type) {
    return extractTypes(cast<ZoString>(mapper->transportValueFromTLValue(type)));
}

// Collects the known words as bits first and decides afterwards, so the result does not depend on
// the order of the types. Unknown words are ignored, and a null list or one without a known word
// gives Other.
Ref<ZoString> VCardParser::getTresselTypeFromVCardTelType(ZoArray* types) {
    if (!types) return HarloEnumValue_Contacts_PhoneNumber_Type_Other.get();
    // The words compared in place, in one pass: no text made per question.
    enum : unsigned { kFax = 1, kWork = 2, kHome = 4, kCell = 8, kPager = 16 };
    unsigned seen = 0;
    for (const auto& o : *types)
        if (auto* s = cast<ZoString>(o.get())) {
            if (s->isEqualToString(std::u16string_view(u"FAX"))) seen |= kFax;
            else if (s->isEqualToString(std::u16string_view(u"WORK"))) seen |= kWork;
            else if (s->isEqualToString(std::u16string_view(u"HOME"))) seen |= kHome;
            else if (s->isEqualToString(std::u16string_view(u"CELL"))) seen |= kCell;
            else if (s->isEqualToString(std::u16string_view(u"PAGER"))) seen |= kPager;
        }
    auto has = [&](unsigned bit) { return (seen & bit) != 0; };
    // Fax is tested before the places because a fax number usually names its place too: WORK and
    // FAX must give WorkFax, not Work. FAX alone counts as WorkFax, and so does FAX with both WORK
    // and HOME.
    if (has(kFax)) {
        if (has(kWork)) return HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax.get();
        if (has(kHome)) return HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax.get();
        return HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax.get();
    }
    // Cell and pager outrank the places, so HOME with CELL gives Mobile and the HOME part is lost.
    if (has(kCell)) return HarloEnumValue_Contacts_PhoneNumber_Type_Mobile.get();
    if (has(kPager)) return HarloEnumValue_Contacts_PhoneNumber_Type_Pager.get();
    if (has(kWork)) return HarloEnumValue_Contacts_PhoneNumber_Type_Work.get();
    if (has(kHome)) return HarloEnumValue_Contacts_PhoneNumber_Type_Home.get();
    return HarloEnumValue_Contacts_PhoneNumber_Type_Other.get();
}

Ref<ZoMutableArray> VCardParser::getVCardTelTypeFromTresselType(ZoString* type) {
    auto out = ZoMutableArray::array();
    addVCardTelTypes(type, out);
    return out;
}

// Appends to the caller's array and leaves it unchanged for a null type or one without a branch
// below. The way back is not exact: a lone FAX is read as WorkFax and then written as WORK and
// FAX.
void VCardParser::addVCardTelTypes(ZoString* type, ZoMutableArray* out) {
    // A type the reader set is the constant itself: known by its address first.
    auto is = [&](const ZoConstantString& c) { return type && (type == c.get() || type->isEqualToString(c.get())); };
    auto add = [&](std::initializer_list<const char*> l) {
        for (const char* s : l) out->addObject(lineWord(s));
    };
    // Phone types share values with other entities ("work"), so compare in this order.
    if (is(HarloEnumValue_Contacts_PhoneNumber_Type_WorkFax)) add({"WORK", "FAX"});
    else if (is(HarloEnumValue_Contacts_PhoneNumber_Type_HomeFax)) add({"HOME", "FAX"});
    else if (is(HarloEnumValue_Contacts_PhoneNumber_Type_Mobile)) add({"CELL"});
    else if (is(HarloEnumValue_Contacts_PhoneNumber_Type_Pager)) add({"PAGER"});
    else if (is(HarloEnumValue_Contacts_PhoneNumber_Type_Work)) add({"WORK"});
    else if (is(HarloEnumValue_Contacts_PhoneNumber_Type_Home)) add({"HOME"});
}

// The first type that the table maps to something more specific than Other wins, so later types
// are not looked at. A null or empty list counts as Other.
Ref<ZoString> VCardParser::getTresselTypeFromVCardAdrType(ZoArray* types) const {
    if (!types || types->count() == 0) return HarloEnumValue_Contacts_StreetAddress_Type_Other.get();
    Ref<ZoString> last;
    for (const auto& t : *types) {
        last = cast<ZoString>(_vCardAdrType2Tressel->objectForKey(t));
        if (last && !last->isEqualToString(HarloEnumValue_Contacts_StreetAddress_Type_Other.get())) return last;
    }
    // At this point last holds the lookup of the final type in the list: Other if the table has
    // it, null if it does not.
    return last ? HarloEnumValue_Contacts_StreetAddress_Type_Other.get() : nullptr;
}

// A mapper, when present, replaces the built-in rules entirely. There is no fallback to them if
// its lookup finds nothing.
Ref<ZoString> VCardParser::mapTLTypeFromTelTypes(ZoArray* types) const {
    return _mapperTelType ? viaMapper(_mapperTelType, types, _usefullTelTypes) : getTresselTypeFromVCardTelType(types);
}
Ref<ZoString> VCardParser::mapTLTypeFromAdrTypes(ZoArray* types) const {
    return _mapperAdrType ? viaMapper(_mapperAdrType, types, _usefullAdrTypes) : getTresselTypeFromVCardAdrType(types);
}
// Without a mapper the card's types are not looked at and the address counts as Work. URLs below
// work the same way with HomePage.
Ref<ZoString> VCardParser::mapTLTypeFromEmailTypes(ZoArray* types) const {
    return _mapperEmailType ? viaMapper(_mapperEmailType, types, _usefullEmailTypes)
                            : Ref<ZoString>(HarloEnumValue_Contacts_EmailAddress_Type_Work.get());
}
Ref<ZoString> VCardParser::mapTLTypeFromURLTypes(ZoArray* types) const {
    return _mapperURLType ? viaMapper(_mapperURLType, types, _usefullURLTypes)
                          : Ref<ZoString>(HarloEnumValue_Contacts_URL_Type_HomePage.get());
}

Ref<ZoMutableArray> VCardParser::mapTelTypesFromTLType(ZoString* type) const {
    return _mapperTelType ? fromMapper(_mapperTelType, type) : getVCardTelTypeFromTresselType(type);
}
// Without a mapper this gives one word at most, and null for a null type or one missing from the
// table. The telephone counterpart gives an empty array in that case, so callers have to cope with
// both.
Ref<ZoMutableArray> VCardParser::mapAdrTypesFromTLType(ZoString* type) const {
    if (_mapperAdrType) return fromMapper(_mapperAdrType, type);
    auto* t = type ? cast<ZoString>(_tresselAdrType2vCard->objectForKey(type)) : nullptr;
    return t ? ZoMutableArray::arrayWithObjects({t}) : nullptr;
}
// Null without a mapper: there is no built-in table for writing e-mail or URL types.
Ref<ZoMutableArray> VCardParser::mapEMailTypesFromTLType(ZoString* type) const {
    return _mapperEmailType ? fromMapper(_mapperEmailType, type) : nullptr;
}
Ref<ZoMutableArray> VCardParser::mapURLTypesFromTLType(ZoString* type) const {
    return _mapperURLType ? fromMapper(_mapperURLType, type) : nullptr;
}

// ---- Capabilities ----

namespace {
// Builds the description of one property. Optional entries are left out rather than stored empty.
// The types go one level deeper, as the ParamValues of a TYPE parameter held in a one-element
// array.
Ref<ZoMutableDictionary> descriptor(const ZoString* name, ZoArray* values, bool once, ZoArray* types) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(const_cast<ZoString*>(name), "PropertyName");
    if (values) d->setObject(values, "PropertyValues");
    if (once) d->setObject(ZoStr("1"), "MaxOccur");
    if (types && types->count()) {
        auto param = ZoMutableDictionary::dictionary();
        param->setObject(ZoStr("TYPE"), "ParamName");
        param->setObject(types, "ParamValues");
        d->setObject(ZoArray::arrayWithObject(param), kRawParameters);
    }
    return d;
}
}  // namespace

// Describes what can be exchanged, based on the attributes the phone reports for a contact. A
// phone with just a first name and a birthday yields BEGIN, END, VERSION, N and BDAY.
Ref<ZoMutableDictionary> VCardParser::initCapabilities() {
    auto keys = _phone ? _phone->allKeysForEntity(HarloEntity_Contacts_Contact) : ZoArray::array();
    // Guards against a phone that returns no key list, so has can search keys without a null test.
    if (!keys) keys = ZoArray::array();
    // One match is enough: a phone that stores only the suffix still gets the whole N property.
    auto has = [&](std::initializer_list<const ZoConstantString*> l) {
        for (auto* k : l)
            if (keys->containsObject(k->get())) return true;
        return false;
    };
    auto props = ZoMutableArray::array();
    auto one = [&](const char* name) { return ZoArray::arrayWithObject(ZoStr(name)); };
    props->addObject(descriptor(ZoStr("BEGIN"), one("VCARD"), true, nullptr));
    props->addObject(descriptor(ZoStr("END"), one("VCARD"), true, nullptr));
    props->addObject(descriptor(ZoStr("VERSION"), one("2.1"), true, nullptr));
    // Passes the name through realDevicePropertyName, so a device with its own name for a property
    // sees that one. BEGIN, END and VERSION bypass this step.
    auto named = [&](const char* name, bool once, ZoArray* types) {
        props->addObject(descriptor(realDevicePropertyName(ZoStr(name)), nullptr, once, types));
    };
    auto values = [](FormatsMapping* m) -> Ref<ZoArray> { return m ? m->allTransportValues() : nullptr; };
    if (has({&HarloAttribute_Contacts_Contact_FirstName, &HarloAttribute_Contacts_Contact_LastName,
             &HarloAttribute_Contacts_Contact_MiddleName, &HarloAttribute_Contacts_Contact_Suffix,
             &HarloAttribute_Contacts_Contact_Title}))
        named("N", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_Nickname})) named("X-NICKNAME", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_CompanyName, &HarloAttribute_Contacts_Contact_Department}))
        named("ORG", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_JobTitle})) named("TITLE", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_Birthday})) named("BDAY", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_Image})) named("PHOTO", true, nullptr);
    if (has({&HarloAttribute_Contacts_Contact_Notes})) named("NOTE", true, nullptr);
    if (has({&HarloRelationship_Contacts_Contact_PhoneNumbers})) {
        // A copy, because the extra words added next must not end up in the mapper's own list.
        // Without a mapper types stays null, and TEL is described without a TYPE parameter.
        auto types = _mapperTelType ? ZoMutableArray::arrayWithArray(values(_mapperTelType)) : nullptr;
        if (types)
            for (const char* extra : {"PREF", "VOICE", "VIDEO"})
                if (!types->containsObject(ZoStr(extra))) types->addObject(ZoStr(extra));
        named("TEL", false, types);
    }
    bool adr = has({&HarloRelationship_Contacts_Contact_StreetAddresses});
    if (adr) named("ADR", false, values(_mapperAdrType));
    if (adr && _useLABELStreetAddr) named("LABEL", false, values(_mapperAdrType));
    if (has({&HarloRelationship_Contacts_Contact_EmailAddresses})) named("EMAIL", false, values(_mapperEmailType));
    if (has({&HarloRelationship_Contacts_Contact_URLs})) named("URL", false, values(_mapperURLType));
    // For dates and related names the mapper's transport values are themselves property names, so
    // each becomes a property of its own, with no occurrence limit. The mapper must not be null
    // here, which is why both calls test it first.
    auto eachValue = [&](FormatsMapping* m) {
        auto all = m->allTransportValues();
        for (const auto& v : *all) props->addObject(descriptor(cast<ZoString>(v.get()), nullptr, false, nullptr));
    };
    if (has({&HarloRelationship_Contacts_Contact_Dates}) && _mapperDateType) eachValue(_mapperDateType);
    if (has({&HarloRelationship_Contacts_Contact_RelatedNames}) && _mapperRelatedNameType) eachValue(_mapperRelatedNameType);
    auto caps = ZoMutableDictionary::dictionary();
    caps->setObject(ZoStr("text/x-vcard"), "MimeType");
    // Has to agree with the value given for the VERSION property above, so change the two
    // together.
    caps->setObject(ZoStr("2.1"), "Version");
    caps->setObject(ZoStr("Address Book"), "DisplayName");
    caps->setObject(props, "Properties");
    return caps;
}

}  // namespace formats
