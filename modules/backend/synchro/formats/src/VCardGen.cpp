// vCard 2.1: the writing side.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "base/QLOLog.hpp"
#include "VCardNames.hpp"
#include "formats/VCardParser.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;

namespace formats {

namespace {
// Turns a contact record into vCard text. dumpDataFromObject stores the record, genVCard writes
// the envelope, and _genVCardContent fills it with the listed properties, the dates, the related
// names and the raw properties, in that order. The genClb methods read _objToDump and hand one
// line at a time to genItem, and the text collects in _genData. A result of 0 means done and 1
// means nothing to write; other codes stop the card. Parameters, values and type lists sit in
// members reused from line to line, so a line must be finished before the next one is begun.
void append(ZoMutableData* d, const char* s) { d->appendBytes(s, std::strlen(s)); }
// A value that is not a string counts as empty, so TEL and EMAIL entries holding one are skipped
// and do not fail the card.
bool nonEmptyText(ZoObject* v) {
    auto* s = cast<ZoString>(v);
    return s && s->length() > 0;
}
}  // namespace

Ref<ZoMutableDictionary> VCardParser::lineParams() { return reusedDictionary(_lineParams); }

// Null types still set TYPE, to the list in _noTypes, so the params hold an array under that key
// either way.
void VCardParser::setTypes(ZoMutableDictionary* params, ZoArray* types) {
    // The types are always a list made for this line, so it is held, not copied.
    params->setObject(types ? types : static_cast<ZoArray*>(reusedList(_noTypes).get()), kParamTYPE);
}

// The buffer is reused only while this parser is its sole holder. If an earlier value is still
// held elsewhere, clearing it would change that text too, so a new string takes its place. In the
// address loop the previous value is out of scope by the next call, so one buffer can serve the
// whole list.
Ref<ZoMutableString> VCardParser::lineValue() {
    if (!_lineValue || _lineValue->retainCount() != 1) _lineValue = ZoMutableString::string();
    else _lineValue->mutableU16().clear();
    return _lineValue;
}

// Gives null for a null record and for a failed card, so a partly written card is not handed out.
// The result refers to _genData itself.
Ref<ZoData> VCardParser::dumpDataFromObject(ZoDictionary* object) {
    if (!object) return nullptr;
    // Must come before genVCard, which only appends to _genData and whose callbacks read the
    // stored record.
    setObjToDump(object);
    QLO_LOG_RECORD("vCard to generate:\n%@", object);
    int code = genVCard();
    if (code != 0) {
        QLO_LOG("Failed to generate vCard (%d)", code);
        return nullptr;
    }
    QLO_LOG_RECORD("vCard generated:\n%@", ZoString::stringWithUTF8String(_genData->view()));
    return _genData;
}

// An error returns before END:VCARD is added and leaves a cut-off card in _genData, which
// dumpDataFromObject then withholds. END:VCARD gets no line end, and parseVCard does not ask for
// one.
int VCardParser::genVCard() {
    append(_genData, "BEGIN:VCARD\r\n");
    append(_genData, cardPropFullVersion());
    append(_genData, "\r\n");
    int code = _genVCardContent();
    if (code != 0) return code;
    append(_genData, "END:VCARD");
    return 0;
}

// Dates and related names are written apart from _vCardPropGenerated because their property names
// come from the phone's mappers, not from a fixed list. Code 1 from the first three steps is no
// error. The code of genRawItems goes back unchanged, and genVCard takes only 0 as success.
int VCardParser::_genVCardContent() {
    int code = genItems(_vCardPropGenerated);
    if (code != 0 && code != 1) return code;
    code = genDates();
    if (code != 0 && code != 1) return code;
    code = genRelatedNames();
    if (code != 0 && code != 1) return code;
    return genRawItems(cast<ZoArray>(_objToDump->objectForKey(kRawProperties)));
}

int VCardParser::genClbADRList() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_StreetAddresses));
    if (!list) {
        // Only a missing list gets here; an empty one writes nothing. If the phone has addresses
        // and blanking is on, one HOME address of seven parts goes out: two empty ones, then five
        // single spaces. It is not escaped, since its semicolons separate the parts.
        if (_clearADRWithSpace && _hasADR && !_useLABELStreetAddr) {
            auto params = lineParams();
            setTypes(params, ZoArray::arrayWithObject(lineWord("HOME")));
            return genItem(lineWord("ADR"), params, ZoStr(";; ; ; ; ; "), false);
        }
        return 1;
    }
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto params = lineParams();
        Ref<ZoArray> types;
        // A set _ADRtype overrides the type of each entry. Otherwise the phone's mapper decides,
        // and without a mapper the built-in table does.
        if (_ADRtype) {
            types = ZoArray::arrayWithObject(_ADRtype);
        } else {
            auto* type = cast<ZoString>(member->objectForKey(HarloAttribute_Contacts_StreetAddress_Type));
            // The mapper test has to come first, because setUp fills _tresselAdrType2vCard only
            // when there is no mapper. The table knows Home and Work; an address of type Other
            // finds nothing, leaves types null and gets the _noTypes list.
            auto* t = !_mapperAdrType && type ? cast<ZoString>(_tresselAdrType2vCard->objectForKey(type)) : nullptr;
            if (t) {
                // As mapAdrTypesFromTLType, in the parser's own list.
                auto list = reusedList(_adrTypes);
                list->addObject(t);
                types = list;
            } else if (_mapperAdrType) {
                types = mapAdrTypesFromTLType(type);
            }
        }
        Ref<ZoMutableString> value;
        // With LABEL the street text alone is the value, and the other address parts are not
        // written.
        if (_useLABELStreetAddr) {
            auto* street = cast<ZoString>(member->objectForKey(HarloAttribute_Contacts_StreetAddress_Street));
            value = street ? ZoMutableString::stringWithString(street) : ZoMutableString::string();
        } else {
            value = lineValue();
            ZoUInteger n = _vCardAdrValueParts2TresselKeys->count();
            for (ZoUInteger i = 0; i < n; ++i) {
                auto* part = cast<ZoString>(member->objectForKey(_vCardAdrValueParts2TresselKeys->objectAtIndex(i)));
                // Missing parts go through genValuePart as well, because a part is known only by
                // its position in the line. With _clearADRWithSpace a missing part becomes one
                // space; a part that is present but empty stays as it is.
                Ref<ZoString> p = part ? Ref<ZoString>(part) : (_clearADRWithSpace ? ZoStr(" ") : nullptr);
                genValuePart(p, value, i + 1 == n);
            }
            trimComponedPropValue(value);
        }
        // An entry without a street in LABEL mode ends here, for example. It is left out alone,
        // and the remaining addresses are still written.
        if (value->length() == 0) {
            QLO_LOG_RECORD("Empty street address provided: %@", member);
            continue;
        }
        setTypes(params, types);
        int code = genItem(lineWord(_useLABELStreetAddr ? "LABEL" : "ADR"), params, value, false);
        if (code != 0) return code;
    }
    return 0;
}

// The order of the keys is the order of the parts in the line. Gives 1 when the record has none of
// the keys and also when the joined value is empty after trimming.
int VCardParser::genCompound(const char* name, std::initializer_list<const ZoString*> keys) {
    // Each key looked up once (N has five).
    ZoObject* small[8];
    std::vector<ZoObject*> large;
    ZoObject** parts = small;
    // Up to eight keys need no heap memory. parts may point into the vector only after the resize,
    // which can move its storage.
    if (keys.size() > 8) {
        large.resize(keys.size());
        parts = large.data();
    }
    bool any = false;
    std::size_t n = 0;
    for (auto* k : keys) {
        parts[n] = _objToDump->objectForKey(k);
        if (parts[n++]) any = true;
    }
    if (!any) return 1;
    auto value = lineValue();
    // The cast makes a value that is not a string a missing part, although it has already set any.
    // That is one way the value can still be empty at the check below. For ORG with a department
    // alone, part 0 is null and part 1 is passed as the last.
    for (std::size_t i = 0; i < n; ++i) genValuePart(cast<ZoString>(parts[i]), value, i + 1 == n);
    trimComponedPropValue(value);
    if (value->length() == 0) return 1;
    return genItem(lineWord(name), nullptr, value, false);
}

int VCardParser::genClbORG() {
    return genCompound("ORG", {HarloAttribute_Contacts_Contact_CompanyName, HarloAttribute_Contacts_Contact_Department});
}

// These are the keys of _vCardNValueParts2TresselKeys in the same order. The reader assigns parts
// by position, so a change here needs the same change in setUp.
int VCardParser::genClbN() {
    return genCompound("N", {HarloAttribute_Contacts_Contact_LastName, HarloAttribute_Contacts_Contact_FirstName,
                             HarloAttribute_Contacts_Contact_MiddleName, HarloAttribute_Contacts_Contact_Title,
                             HarloAttribute_Contacts_Contact_Suffix});
}

// The value goes to genItem without a cast or a check for emptiness; only a missing key gives 1.
int VCardParser::genText(const char* name, const ZoString* key, bool escape) {
    auto* v = _objToDump->objectForKey(key);
    if (!v) return 1;
    return genItem(lineWord(name), nullptr, v, escape);
}

int VCardParser::genClbTITLE() { return genText("TITLE", HarloAttribute_Contacts_Contact_JobTitle, true); }
int VCardParser::genClbNOTE() { return genText("NOTE", HarloAttribute_Contacts_Contact_Notes, true); }
int VCardParser::genClbXNICKNAME() { return genText("X-NICKNAME", HarloAttribute_Contacts_Contact_Nickname, true); }

int VCardParser::genClbTELList() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_PhoneNumbers));
    if (!list) return 1;
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto* value = member->objectForKey(HarloAttribute_Contacts_PhoneNumber_Value);
        if (!nonEmptyText(value)) {
            QLO_LOG_RECORD("Phone Number value is missing (skipping): %@", member);
            continue;
        }
        auto params = lineParams();
        auto* type = cast<ZoString>(member->objectForKey(HarloAttribute_Contacts_PhoneNumber_Type));
        Ref<ZoMutableArray> types;
        // The phone's mapper takes precedence over the built-in types, as it does for addresses.
        if (_mapperTelType) {
            types = mapTelTypesFromTLType(type);
        } else {
            // As mapTelTypesFromTLType, in the parser's own list.
            types = reusedList(_telTypes);
            addVCardTelTypes(type, types);
        }
        // The mapper's answer may be null, and the PREF step below needs a list to search and
        // insert into.
        if (!types) types = ZoMutableArray::array();
        auto* pref = cast<ZoString>(member->objectForKey("pref"));
        // PREF goes to the front and is not added twice: CELL with pref YES becomes PREF, CELL,
        // while a list that already has PREF keeps its order.
        if (pref && pref->isEqualToString("YES") && !types->containsObject(lineWord("PREF")))
            types->insertObject(lineWord("PREF"), 0);
        setTypes(params, types);
        int code = genItem(lineWord("TEL"), params, value, escapeGenTEL());
        if (code != 0) return code;
    }
    return 0;
}

// With _t60xWithAliasAndEmail the first address written is EMAIL, the second is ALIAS and later
// ones are logged and left out. The count is of lines written, not of list entries, so if the
// first entry is empty the second one still becomes EMAIL.
int VCardParser::genClbEMAILList() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_EmailAddresses));
    if (!list) return 1;
    int written = 0;
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto* value = member->objectForKey(HarloAttribute_Contacts_EmailAddress_Value);
        if (!nonEmptyText(value)) {
            QLO_LOG_RECORD("Email value is missing (skipping): %@", member);
            continue;
        }
        const char* name = "EMAIL";
        if (_t60xWithAliasAndEmail && written == 1) name = "ALIAS";
        if (_t60xWithAliasAndEmail && written >= 2) {
            QLO_LOG("Hey ! We should only have 2 email for this phone !");
            continue;
        }
        auto params = lineParams();
        setTypes(params, mapEMailTypesFromTLType(cast<ZoString>(member->objectForKey(HarloAttribute_Contacts_EmailAddress_Type))));
        std::size_t before = _genData->length();
        int code = genItem(lineWord(name), params, value, escapeGenEMAIL());
        if (code != 0) return code;
        // A code of 0 alone does not count as written; the output must have grown, or the next
        // address would wrongly become ALIAS.
        if (_genData->length() > before) ++written;
    }
    return 0;
}

int VCardParser::genClbURLList() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_URLs));
    if (!list) return 1;
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto* v = member->objectForKey(HarloAttribute_Contacts_URL_Value);
        Ref<ZoString> text;
        // The reader stores ZoURL objects, but plain strings are taken as well. Other kinds of
        // value leave text null and are skipped.
        if (auto* url = cast<ZoURL>(v)) text = url->absoluteString();
        else if (auto* s = cast<ZoString>(v)) text = s;
        if (!text || text->length() == 0) {
            QLO_LOG_RECORD("URL value is missing (skipping): %@", member);
            continue;
        }
        auto params = lineParams();
        setTypes(params, mapURLTypesFromTLType(cast<ZoString>(member->objectForKey(HarloAttribute_Contacts_URL_Type))));
        int code = genItem(lineWord("URL"), params, text, false);
        if (code != 0) return code;
    }
    return 0;
}

// A calendar date is written with its own day. A plain date is first placed in the default time
// zone, so its day depends on that zone. Other values give null, and the callers then write no
// line.
Ref<ZoString> VCardParser::dateText(ZoObject* value) const {
    Ref<ZoCalendarDate> date = cast<ZoCalendarDate>(value);
    if (!date)
        if (auto* plain = cast<ZoDate>(value)) date = ZoCalendarDate::dateWithDate(plain, ZoTimeZone::defaultTimeZone());
    if (!date) return nullptr;
    // The C library's digits, as the runtime's formatter writes them; a
    // year of four digits and a month and day of two are written here.
    const long long y = date->yearOfCommonEra(), m = date->monthOfYear(), d = date->dayOfMonth();
    char text[64];
    // The digit arithmetic holds only in these ranges; a year of 12345 would give a first
    // character beyond 9. For 5 March 1987 the result is 19870305.
    if (y >= 0 && y <= 9999 && m >= 0 && m <= 99 && d >= 0 && d <= 99) {
        const char digits[8] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10), char('0' + y % 10),
                                char('0' + m / 10),   char('0' + m % 10),       char('0' + d / 10),      char('0' + d % 10)};
        // The array has no terminating zero, so the length must be given.
        return ZoStr(std::string_view(digits, 8));
    }
    const int n = std::snprintf(text, sizeof text, "%04lld%02lld%02lld", y, m, d);
    if (n <= 0 || n >= static_cast<int>(sizeof text)) return nullptr;
    return ZoStr(std::string_view(text, static_cast<std::size_t>(n)));
}

int VCardParser::genClbBDAY() {
    auto* v = _objToDump->objectForKey(HarloAttribute_Contacts_Contact_Birthday);
    if (!v) {
        // A blank BDAY goes out only if the phone has the field and blanking is on. A birthday
        // that is present but is not a date gives 1 below and blanks nothing.
        if (_clearBDAYWithSpace && _hasBDAY) return genEmptyItem(lineWord("BDAY"), true);
        return 1;
    }
    auto text = dateText(v);
    if (!text) return 1;
    return genItem(lineWord("BDAY"), nullptr, text, false);
}

// The line names JPEG for each image, so the record must supply JPEG data.
int VCardParser::genClbPHOTO() {
    auto* v = _objToDump->objectForKey(HarloAttribute_Contacts_Contact_Image);
    if (!v) return 1;
    auto* bytes = cast<ZoData>(v);
    if (!bytes) return 1;
    // A list that cannot change, so one serves every card.
    if (!_jpegTypes) _jpegTypes = ZoArray::arrayWithObject(lineWord("JPEG"));
    auto params = lineParams();
    setTypes(params, _jpegTypes);
    return genItem(lineWord("PHOTO"), params, bytes, false);
}

// The mapper's transport value for the type serves as the property name itself. setUp enters the
// same names in the opposite direction, so that the reader can recognise them.
int VCardParser::genDates() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_Dates));
    if (!list || !_mapperDateType) return 1;
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto* type = member->objectForKey(HarloAttribute_Contacts_Date_Type);
        auto* value = member->objectForKey(HarloAttribute_Contacts_Date_Value);
        if (!type || !value) continue;
        // A type the phone has no name for is left out, not a crash.
        auto name = cast<ZoString>(_mapperDateType->transportValueFromTLValue_IfExists(type));
        auto text = dateText(value);
        if (!name || !text) continue;
        int code = genItem(name, nullptr, text, false);
        if (code != 0) return code;
    }
    return 0;
}

// Works like genDates, but the value is written with escapes, which parseClbRelatedNameAt removes
// again on reading. Types unknown to the phone are left out.
int VCardParser::genRelatedNames() {
    auto* list = cast<ZoArray>(_objToDump->objectForKey(HarloRelationship_Contacts_Contact_RelatedNames));
    if (!list || !_mapperRelatedNameType) return 1;
    for (const auto& o : *list) {
        auto* member = cast<ZoDictionary>(o.get());
        if (!member) continue;
        auto* type = member->objectForKey(HarloAttribute_Contacts_RelatedName_Type);
        auto* value = member->objectForKey(HarloAttribute_Contacts_RelatedName_Value);
        if (!type || !value) continue;
        auto name = cast<ZoString>(_mapperRelatedNameType->transportValueFromTLValue_IfExists(type));
        if (!name) continue;
        int code = genItem(name, nullptr, value, true);
        if (code != 0) return code;
    }
    return 0;
}

}  // namespace formats
