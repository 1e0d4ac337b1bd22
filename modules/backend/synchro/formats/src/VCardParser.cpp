// vCard 2.1: creation, settings and the reading side.
#include "formats/VCardParser.hpp"
#include "formats/VCalParser.hpp"
#include "FormatsText.hpp"

#include <cstring>
#include <mutex>

#include "base/QLOAssert.hpp"
#include "FormatsKeys.hpp"
#include "base/QLOLog.hpp"
#include "VCardNames.hpp"
#include "zo/ZoKeyValue.hpp"
#include "zo/ZoURL.hpp"

using namespace zo;
using namespace tressel;

namespace formats {

// Reads a vCard into a contact record and prepares the tables that reading and writing share.
// setUp takes the mappers from the phone, or built-in tables where the code has them, and fixes
// the order of the N and ADR parts. parseData then runs parseVCard, which checks the envelope and
// has parseItems go through the properties; the parseClb methods registered in vcardCallbackTable
// store their results in _parsedData. Values pass through valueText, or through textToSplit when
// they consist of parts. A value that cannot be used is mostly dropped with kParseOK, so one bad
// line does not cost the card.
ZO_DEFINE_CLASS(VCardParser, CommonParser)

namespace {
// These words may stand in a line without a parameter name, as HOME does in TEL;HOME.
// getParamNameForWellKnownValue takes them as values of TYPE.
const char* const kWellKnownTypes[] = {
    "CELL", "DOM", "FAX", "HOME", "INTL", "MSG", "POSTAL", "PAGER", "PARCEL", "PREF", "VOICE", "WORK", "BBS",
    "MODEM", "CAR", "ISDN", "VIDEO",
    // e-mail types of the vCard 2.1 table
    "AOL", "ATTMAIL", "CIS", "INTERNET", "IBMMAIL", "MCIMAIL", "PRODIGY", "TLX",
    "X400",
    // media types
    "GIF", "CGM", "WMF", "BMP", "MET", "PMB", "DIB", "PICT", "TIFF", "PDF", "PS", "JPEG", "QTIME", "MPEG", "MPEG2",
    "AVI", "WAVE", "AIFF", "PCM", "X509", "PGP"};

Ref<ZoArray> names(std::initializer_list<const char*> list) {
    auto out = ZoMutableArray::array();
    for (const char* s : list) out->addObject(ZoStr(s));
    return out;
}
}  // namespace

// Built on the first call and shared by all parsers; the language makes the initialisation of a
// local static thread-safe. Readers are entered under a composed name, so TEL becomes
// parseClbTELWithParameters:andValue:. Hyphens are dropped, which makes X-NICKNAME XNICKNAME.
const CommonParser::CallbackTable& VCardParser::vcardCallbackTable() {
    static const CallbackTable table = [] {
        CallbackTable t;
        // The common parser's table is linked, not copied, so its entries need no repeating here.
        t.super = &commonCallbackTable();
        auto P = [&](const char* name, int (VCardParser::*fn)(ZoDictionary*, ZoData*)) {
            // The cast turns a pointer to a VCardParser method into the common callback type.
            // Calling it is defined only on an object that really is a VCardParser, so this table
            // must not serve another class.
            t.parse[std::string("parseClb") + name + "WithParameters:andValue:"] = static_cast<ParseCallback>(fn);
        };
        P("N", &VCardParser::parseClbNWithParameters);
        P("ORG", &VCardParser::parseClbORGWithParameters);
        P("TITLE", &VCardParser::parseClbTITLEWithParameters);
        P("NOTE", &VCardParser::parseClbNOTEWithParameters);
        P("XNICKNAME", &VCardParser::parseClbXNICKNAMEWithParameters);
        P("BDAY", &VCardParser::parseClbBDAYWithParameters);
        P("PHOTO", &VCardParser::parseClbPHOTOWithParameters);
        P("ADR", &VCardParser::parseClbADRWithParameters);
        P("LABEL", &VCardParser::parseClbLABELWithParameters);
        P("TEL", &VCardParser::parseClbTELWithParameters);
        P("EMAIL", &VCardParser::parseClbEMAILWithParameters);
        P("URL", &VCardParser::parseClbURLWithParameters);
        P("ALIAS", &VCardParser::parseClbALIASWithParameters);
        P("XANNIVERSARY", &VCardParser::parseClbXANNIVERSARYWithParameters);
        P("XDATE", &VCardParser::parseClbXDATEWithParameters);
        P("FN", &VCardParser::parseClbFNWithParameters);
        P("VERSION", &VCardParser::parseClbVERSIONWithParameters);
        // One entry per related-name property, each bound to its sync type.
        [&]<int... I>(std::integer_sequence<int, I...>) {
            (P(kRelatedNames[I].property + 0, &VCardParser::parseClbRelatedNameAt<I>), ...);
        }(std::make_integer_sequence<int, kRelatedNameCount>());
        // Writers are entered under their full name with nothing added, so the List ending of the
        // properties with several values has to be spelled out.
        auto G = [&](const char* name, int (VCardParser::*fn)()) { t.gen[name] = static_cast<GenCallback>(fn); };
        G("genClbADRList", &VCardParser::genClbADRList);
        G("genClbORG", &VCardParser::genClbORG);
        G("genClbN", &VCardParser::genClbN);
        G("genClbTITLE", &VCardParser::genClbTITLE);
        G("genClbTELList", &VCardParser::genClbTELList);
        G("genClbEMAILList", &VCardParser::genClbEMAILList);
        G("genClbNOTE", &VCardParser::genClbNOTE);
        G("genClbURLList", &VCardParser::genClbURLList);
        G("genClbBDAY", &VCardParser::genClbBDAY);
        G("genClbXNICKNAME", &VCardParser::genClbXNICKNAME);
        G("genClbPHOTO", &VCardParser::genClbPHOTO);
        return t;
    }();
    return table;
}

// Gives null for a null or unknown name, and also when the chosen parser's own initialisation
// fails. A new parser class needs a row in the table to be reachable by name.
Ref<CommonParser> parserWithClassName(const ZoString* className, FormatsPhone* phone, ZoDictionary* context) {
    using Maker = Ref<CommonParser> (*)(FormatsPhone*, ZoDictionary*);
    static const std::pair<const char*, Maker> table[] = {
        {"VCalParser", [](FormatsPhone* p, ZoDictionary* c) -> Ref<CommonParser> { return VCalParser::initWithPhone(p, c); }},
        {"VCardParser", [](FormatsPhone* p, ZoDictionary* c) -> Ref<CommonParser> { return VCardParser::initWithPhone(p, c); }},
        {"QLOSyncVCard30Parser",
         [](FormatsPhone* p, ZoDictionary* c) -> Ref<CommonParser> { return QLOSyncVCard30Parser::initWithPhone(p, c); }},
    };
    if (!className) return nullptr;
    for (auto& [name, maker] : table)
        if (className->isEqualToString(std::string_view(name))) return maker(phone, context);
    return nullptr;
}

// Ties the context keys to their setters once per process, however many parsers are made. setUp
// calls it before initBase receives the context.
void VCardParser::registerVCardContextKeys() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZoKeyTable<VCardParser>(VCardParser::staticClass())
            .setter("ADRtype", &VCardParser::setADRtype)
            .setter("clearADRWithSpace", &VCardParser::setClearADRWithSpace)
            .setter("clearBDAYWithSpace", &VCardParser::setClearBDAYWithSpace)
            .setter("t60xWithAliasAndEmail", &VCardParser::setT60xWithAliasAndEmail)
            .setter("useLABELStreetAddr", &VCardParser::setUseLABELStreetAddr)
            .setter("needsFullAddressInStreetField", &VCardParser::setNeedsFullAddressInStreetField)
            .setter("useExtendedAddrFieldInsteadOfStreetField",
                    &VCardParser::setUseExtendedAddrFieldInsteadOfStreetField);
    });
}

// The new object is adopted, so p is its only owner. If setUp fails, returning null lets p release
// the half-built parser.
Ref<VCardParser> VCardParser::initWithPhone(FormatsPhone* phone, ZoDictionary* context) {
    auto p = Ref<VCardParser>::adopt(new VCardParser());
    return p->setUp(phone, context) ? p : nullptr;
}

// The order matters: mappers first, since the tables and type lists depend on them, then the
// default settings, then initBase, and last the merge of the phone's property names. Phone and
// context may both be null.
bool VCardParser::setUp(FormatsPhone* phone, ZoDictionary* context) {
    registerVCardContextKeys();
    auto localMap = ZoMutableDictionary::dictionary();
    if (phone) {
        _mapperAdrType = phone->mapperForAttribute(HarloAttribute_Contacts_StreetAddress_Type, HarloEntity_Contacts_StreetAddress);
        _mapperTelType = phone->mapperForAttribute(HarloAttribute_Contacts_PhoneNumber_Type, HarloEntity_Contacts_PhoneNumber);
        _mapperEmailType = phone->mapperForAttribute(HarloAttribute_Contacts_EmailAddress_Type, HarloEntity_Contacts_EmailAddress);
        _mapperURLType = phone->mapperForAttribute(HarloAttribute_Contacts_URL_Type, HarloEntity_Contacts_URL);
        _mapperDateType = phone->mapperForAttribute(HarloAttribute_Contacts_Date_Type, HarloEntity_Contacts_Date);
        _mapperRelatedNameType =
            phone->mapperForAttribute(HarloAttribute_Contacts_RelatedName_Type, HarloEntity_Contacts_RelatedName);
    }
    // Enters the phone's own name for a type as the key and the internal name as the value. If a
    // phone calls the anniversary X-ANNIV, the entry leads from X-ANNIV to X-ANNIVERSARY. Types
    // the phone does not know add nothing.
    auto addPhoneName = [&](FormatsMapping* mapper, const ZoString* type, const char* internal) {
        auto device = cast<ZoString>(mapper->transportValueFromTLValue_IfExists(const_cast<ZoString*>(type)));
        if (device) localMap->setObject(ZoStr(internal), device);
    };
    if (_mapperDateType) {
        addPhoneName(_mapperDateType, kDateTypeAnniversary, "X-ANNIVERSARY");
        addPhoneName(_mapperDateType, HarloEnumValue_Contacts_Date_Type_Other, "X-DATE");
    }
    if (_mapperRelatedNameType)
        for (const auto& r : kRelatedNames) addPhoneName(_mapperRelatedNameType, *r.type, r.internal);
    // The two tables are not mirror images. DOM, INTL, POSTAL and PARCEL are all read as Other,
    // and Other has no word on the way out, so an address read as INTL is written back without
    // that word.
    if (!_mapperAdrType) {
        _vCardAdrType2Tressel = ZoDictionary::dictionaryWithPairs({
            {ZoStr("DOM"), HarloEnumValue_Contacts_StreetAddress_Type_Other},
            {ZoStr("INTL"), HarloEnumValue_Contacts_StreetAddress_Type_Other},
            {ZoStr("POSTAL"), HarloEnumValue_Contacts_StreetAddress_Type_Other},
            {ZoStr("PARCEL"), HarloEnumValue_Contacts_StreetAddress_Type_Other},
            {ZoStr("HOME"), HarloEnumValue_Contacts_StreetAddress_Type_Home},
            {ZoStr("WORK"), HarloEnumValue_Contacts_StreetAddress_Type_Work},
        });
        _tresselAdrType2vCard = ZoDictionary::dictionaryWithPairs({
            {HarloEnumValue_Contacts_StreetAddress_Type_Home, ZoStr("HOME")},
            {HarloEnumValue_Contacts_StreetAddress_Type_Work, ZoStr("WORK")},
        });
    }
    // Read from the context directly because the part order below depends on it and is built
    // before initBase gets the context. A value that is not a number counts as false.
    bool extended = false;
    if (context)
        if (auto* n = context->objectForKey("useExtendedAddrFieldInsteadOfStreetField"))
            if (auto* num = cast<ZoNumber>(n)) extended = num->boolValue();
    _useExtendedAddrFieldInsteadOfStreetField = extended;
    // Reader and writer both find address parts by their index here, so the seven places must keep
    // the order of the ADR value. The setting swaps the second and third places: the street is
    // normally the third part, and with the setting it is the second.
    _vCardAdrValueParts2TresselKeys = ZoArray::arrayWithObjects({
        kPostOfficeKey,
        extended ? static_cast<ZoString*>(HarloAttribute_Contacts_StreetAddress_Street) : kExtendedAddressKey.get(),
        extended ? kExtendedAddressKey.get() : static_cast<ZoString*>(HarloAttribute_Contacts_StreetAddress_Street),
        HarloAttribute_Contacts_StreetAddress_City, HarloAttribute_Contacts_StreetAddress_State,
        HarloAttribute_Contacts_StreetAddress_PostalCode, HarloAttribute_Contacts_StreetAddress_Country});
    // parseNameParts and parseClbNWithParameters index this list up to 4, so it must keep five
    // keys.
    _vCardNValueParts2TresselKeys = ZoArray::arrayWithObjects(
        {HarloAttribute_Contacts_Contact_LastName, HarloAttribute_Contacts_Contact_FirstName,
         HarloAttribute_Contacts_Contact_MiddleName, HarloAttribute_Contacts_Contact_Title,
         HarloAttribute_Contacts_Contact_Suffix});
    // A list that cannot change: the writer keeps its callbacks by place.
    _vCardPropGenerated = ZoArray::arrayWithArray(
        names({"ADR", "ORG", "N", "TITLE", "TEL", "EMAIL", "NOTE", "URL", "BDAY", "X-NICKNAME", "PHOTO"}));
    _wellKnownTypes.clear();
    for (const char* t : kWellKnownTypes) _wellKnownTypes.insert(t);
    // Needs the mappers fetched above. The words passed along are the standard choice for each
    // kind of type.
    _usefullTelTypes = computeUsefullTypesForMapper(_mapperTelType, names({"CELL", "FAX", "HOME", "PAGER", "WORK"}));
    _usefullEmailTypes = computeUsefullTypesForMapper(_mapperEmailType, names({"HOME", "WORK"}));
    _usefullURLTypes = computeUsefullTypesForMapper(_mapperURLType, names({"HOME", "WORK"}));
    _usefullAdrTypes = computeUsefullTypesForMapper(_mapperAdrType, names({"HOME", "WORK"}));
    // The writer sends blank ADR and BDAY lines only when these flags are set, so that it does not
    // clear a field the phone lacks.
    if (phone) {
        auto rel = phone->allRelationsForEntity(HarloEntity_Contacts_Contact);
        _hasADR = rel && rel->containsObject(HarloRelationship_Contacts_Contact_StreetAddresses);
        auto attrs = phone->allAttributesForEntity(HarloEntity_Contacts_Contact);
        _hasBDAY = attrs && attrs->containsObject(HarloAttribute_Contacts_Contact_Birthday);
    }
    // These resets have to stay ahead of initBase. Placed after it, they would wipe out settings
    // made from the context.
    _ADRtype = nullptr;
    _clearADRWithSpace = _clearBDAYWithSpace = _t60xWithAliasAndEmail = _useLABELStreetAddr = false;
    if (!initBase(phone, context)) return false;
    if (!_mapFromPhonePropName) _mapFromPhonePropName = ZoMutableDictionary::dictionary();
    // Names already in the map after initBase win; the names found through the mappers only fill
    // gaps.
    localMap->forEach([&](ZoObject* k, ZoObject* v) {
        if (!_mapFromPhonePropName->objectForKey(k)) _mapFromPhonePropName->setObject(v, k);
    });
    QLO_LOG("Final map from phone prop name: %@", _mapFromPhonePropName);
    return true;
}

// Finds the parameter a bare word belongs to. Type words are tried first, and encodings only with
// beNice. Null means the word is unknown or there are no bytes.
Ref<ZoString> VCardParser::getParamNameForWellKnownValue(const std::uint8_t* bytes, std::uint32_t length,
                                                         bool beNice) const {
    if (!bytes) return nullptr;
    // The bytes come with a length and need not end in a zero, so the string is built from both.
    std::string w(reinterpret_cast<const char*>(bytes), length);
    if (_wellKnownTypes.count(w)) return kParamTYPE.get();
    if (beNice)
        for (const auto& e : *_wellKnownEncodings)
            if (cast<ZoString>(e.get())->isEqualToString(std::string_view(w))) return kParamENCODING.get();
    return nullptr;
}

// ---- Parsing ----

Ref<ZoDictionary> VCardParser::parseData(ZoData* data) {
    if (!data) return nullptr;
    QLO_LOG_RECORD("vCard to parse:\n%@", ZoString::stringWithUTF8String(data->view()));
    // The data has to be set before parseVCard, which starts at _dataIndex and measures against
    // _dataLength.
    setDataToParse(data);
    int code = parseVCard();
    if (code != 0) {
        // A structural error loses the whole card; the properties read up to that point are not
        // returned.
        logFailedParse("vCard", code, data);
        return nullptr;
    }
    QLO_LOG_RECORD("vCard parsed:\n%@", _parsedData);
    return _parsedData;
}

int VCardParser::parseVCard() {
    // The start is kept because _dataIndex moves on during parsing, and failedAt is given the
    // place where the card began.
    std::uint32_t start = _dataIndex;
    auto fail = [&](int code) { return failedAt(start, code); };
    // No data left is reported as kParseEnd without going through failedAt, so callers can tell
    // the end of input from a broken card.
    if (_dataIndex >= _dataLength) return kParseEnd;
    int code = parseEnvelopeKeyword("BEGIN");
    if (code) return fail(code);
    if ((code = parseGivenWord("VCARD"))) return fail(code);
    // The entity name is set as soon as the BEGIN line is recognised, so even a card without
    // properties gives a record marked as a contact.
    _parsedData->setObject(HarloEntity_Contacts_Contact, HarloRecordEntityNameKey);
    if ((code = parseCRLF())) return fail(code);
    // Blank lines are accepted after BEGIN and before END.
    skipEmptyLines();
    if ((code = parseItems("parseItem"))) return fail(code);
    skipEmptyLines();
    if ((code = parseEnvelopeKeyword("END"))) return fail(code);
    // No line end is required after this word, which matches what genVCard writes.
    if ((code = parseGivenWord("VCARD"))) return fail(code);
    return kParseOK;
}

// Null has two meanings, and the code tells them apart: with kParseOK there is simply nothing to
// store, with another code the card fails. Callers therefore return the code when they get null.
Ref<ZoMutableString> VCardParser::valueText(ZoDictionary* params, ZoData* value, bool unescape, int* code) {
    *code = kParseOK;
    int charset = lineCharset(params);
    auto s = getStringFromData(value, charset, unescape, true);
    if (!s) {
        // UTF-7 is the one charset whose conversion failure is forgiven; with the others the
        // failure goes back to the caller.
        if (charset == kCharsetUTF7) {
            // A UTF-7 value that does not convert is lost alone; the card goes on.
            QLO_LOG("Skipping value that is not UTF-7: %@", value);
            return nullptr;
        }
        *code = kGenNotASCII;
        return nullptr;
    }
    trimWhiteSpace(s->mutableU16(), true);
    // A value of white space alone is empty after trimming and counts as absent, with the code
    // still kParseOK.
    if (s->length() == 0) return nullptr;
    return s;
}

// Gives the text of a value made of parts, still escaped, because after unescaping a semicolon
// inside a part would look like a separator. Plain ASCII takes a short way through a reused
// buffer, so the parts must be taken out before the next call. UTF-7 may not take it: its bytes
// are ASCII too, but they can stand for other characters.
Ref<ZoMutableString> VCardParser::textToSplit(ZoDictionary* params, ZoData* value, int* code) {
    const int charset = lineCharset(params);
    // ASCII bytes are their own units in every charset but UTF-7.
    if (charset == kCharsetUTF7 || !value || !allASCII(value->bytes(), value->length()))
        return valueText(params, value, false, code);
    *code = kParseOK;
    // As in lineValue, the buffer is replaced if someone else still holds it.
    if (!_textToSplit || _textToSplit->retainCount() != 1) _textToSplit = ZoMutableString::string();
    std::u16string& u = _textToSplit->mutableU16();
    const std::uint8_t* b = value->bytes();
    const std::size_t n = value->length();
    // Sized for the longest case and cut to k afterwards. The four bytes a, CR, LF, b leave three
    // characters; a CR without an LF is kept.
    u.resize(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] == '\r' && i + 1 < n && b[i + 1] == '\n') continue;  // CR LF read as LF
        u[k++] = b[i];
    }
    u.resize(k);
    trimWhiteSpace(u, true);
    if (u.empty()) return nullptr;
    return _textToSplit;
}

// Finds the record's list for a key, or makes and stores one. The plain pointer stays valid
// because the record holds the list, so it must not be kept after the record changes. A stored
// value that is not a mutable array is replaced.
ZoMutableArray* VCardParser::relationship(const ZoString* key) {
    auto* list = cast<ZoMutableArray>(_parsedData->objectForKey(key));
    if (!list) {
        auto fresh = ZoMutableArray::array();
        _parsedData->setObject(fresh, const_cast<ZoString*>(key));
        list = fresh;
    }
    return list;
}

// A repeated property does not overwrite the earlier one: a NOTE of A followed by a NOTE of B
// gives "A - B". The first text is stored unchanged.
void VCardParser::appendText(const ZoString* key, ZoString* text) {
    auto* old = cast<ZoString>(_parsedData->objectForKey(key));
    if (old) _parsedData->setObject(ZoString::stringWithFormat("%@ - %@", old, text), const_cast<ZoString*>(key));
    else _parsedData->setObject(text, const_cast<ZoString*>(key));
}

// The tags of the readers' answers kept with a line's parameters.
enum : int { kAnswerTelType = 1, kAnswerAdrType = 2 };

// Null stands both for a line without parameters and for one without a TYPE list, and the type
// mappings are passed that null.
static ZoArray* typesOf(ZoDictionary* params) { return params ? cast<ZoArray>(params->objectForKey(kParamTYPE)) : nullptr; }

// k counts places, not filled parts, so empty parts keep the later ones in position: A;;C gives
// last name A and middle name C. Parts beyond the fifth are only logged.
Ref<ZoMutableDictionary> VCardParser::parseNameParts(ZoString* text) {
    auto out = ZoMutableDictionary::dictionary();
    ZoUInteger i = 0;
    for (ZoUInteger k = 0; k < 5 && i < text->length(); ++k) {
        auto part = nextPart(text, &i);
        if (part && part->length()) out->setObject(part, _vCardNValueParts2TresselKeys->objectAtIndex(k));
    }
    if (i < text->length()) QLO_LOG("N value not totally parsed : %@", text);
    return out;
}

// Collects the parts of the whole text, without the limit of two that parseClbORGWithParameters
// has.
Ref<ZoMutableArray> VCardParser::parseOrgParts(ZoString* text) {
    auto out = ZoMutableArray::array();
    ZoUInteger i = 0;
    while (i < text->length()) out->addObject(parseStrNoSemi(text, &i));
    return out;
}

Ref<ZoMutableDictionary> VCardParser::parseAddressParts(ZoString* text) {
    // Room for the seven parts and the type at once.
    auto out = ZoMutableDictionary::dictionaryWithCapacity(8);
    ZoUInteger i = 0;
    // Seven is the length of _vCardAdrValueParts2TresselKeys and must not exceed it. An empty part
    // sets no key, so a text of semicolons alone gives an empty dictionary.
    for (ZoUInteger k = 0; k < 7 && i < text->length(); ++k) {
        auto part = nextPart(text, &i);
        if (part && part->length()) out->setObject(part, _vCardAdrValueParts2TresselKeys->objectAtIndex(k));
    }
    if (i < text->length()) QLO_LOG("ADR value not totally parsed : %@", text);
    return out;
}

int VCardParser::parseClbNWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = textToSplit(params, value, &code);
    if (!text) return code;
    // As parseNameParts, into the record itself.
    ZoUInteger i = 0;
    // Because the parts go straight into the record, a second N line replaces the parts it fills
    // and leaves the others from the first line.
    for (ZoUInteger k = 0; k < 5 && i < text->length(); ++k) {
        auto part = nextPart(text, &i);
        if (part && part->length()) _parsedData->setObject(part, _vCardNValueParts2TresselKeys->objectAtIndex(k));
    }
    if (i < text->length()) QLO_LOG("N value not totally parsed : %@", text);
    return kParseOK;
}

int VCardParser::parseClbORGWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = textToSplit(params, value, &code);
    if (!text) return code;
    // The first two parts of parseOrgParts; the rest are not kept.
    ZoUInteger i = 0;
    // For X;Y;Z the company becomes X, the department becomes Y, and Z is dropped. An empty first
    // part leaves the company unset, while the second is still taken as the department.
    for (int k = 0; k < 2 && i < text->length(); ++k) {
        auto part = nextPart(text, &i);
        if (part && part->length())
            _parsedData->setObject(part, k == 0 ? HarloAttribute_Contacts_Contact_CompanyName.get()
                                                : HarloAttribute_Contacts_Contact_Department.get());
    }
    return kParseOK;
}

int VCardParser::parseClbTITLEWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    // The code is returned in either case: an empty title gives kParseOK and stores nothing.
    auto text = valueText(params, value, true, &code);
    if (text) appendText(HarloAttribute_Contacts_Contact_JobTitle, text);
    return code;
}

int VCardParser::parseClbNOTEWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    if (text) appendText(HarloAttribute_Contacts_Contact_Notes, text);
    return code;
}

int VCardParser::parseClbXNICKNAMEWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    if (text) appendText(HarloAttribute_Contacts_Contact_Nickname, text);
    return code;
}

namespace {
// Reads at most maxDigits digits and moves i past them; fewer are enough, but none gives false.
// With 4, 2 and 2 digits, 19870305 yields 1987, 3 and 5. Callers ask for four at most, which keeps
// the value well within an int.
bool readNumber(const std::u16string& s, std::size_t& i, std::size_t maxDigits, int& out) {
    std::size_t start = i;
    long v = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= u'0' && s[i] <= u'9') v = v * 10 + (s[i++] - u'0');
    out = static_cast<int>(v);
    return i > start;
}
// The month is checked before it is used as an index. 29 February is valid in 2000, which divides
// by 400, but not in 1900, which divides by 100 only.
bool validDay(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}
}  // namespace

// Exactly two dashes select the form with dashes, any other number the compact one. Whatever
// follows the day is ignored, so 19870305T101500 gives 5 March 1987. Null means the text has no
// valid date.
Ref<ZoCalendarDate> VCardParser::dateFromVCardText(const ZoString* text) {
    if (!text) return nullptr;
    const std::u16string& s = text->u16();
    int y = 0, m = 0, d = 0;
    std::size_t i = 0;
    std::size_t dashes = std::count(s.begin(), s.end(), u'-');
    if (dashes == 2) {  // "%Y-%m-%d"
        // The bounds are tested before each separator is read, so a text that ends early gives
        // null. One digit is enough for month or day: 1987-3-5 is accepted.
        if (!readNumber(s, i, 4, y) || i >= s.size() || s[i++] != u'-' || !readNumber(s, i, 2, m) || i >= s.size() ||
            s[i++] != u'-' || !readNumber(s, i, 2, d))
            return nullptr;
    } else {  // "%Y%m%d"
        if (!readNumber(s, i, 4, y) || !readNumber(s, i, 2, m) || !readNumber(s, i, 2, d)) return nullptr;
    }
    if (!validDay(y, m, d)) return nullptr;
    // Noon keeps the day steady: moving the time by less than twelve hours in either direction
    // stays on the same date, while midnight would slip to the day before in zones west of
    // Greenwich.
    return ZoCalendarDate::dateWithYear(y, m, d, 12, 0, 0, ZoTimeZone::timeZoneWithName("GMT"));
}

int VCardParser::parseClbBDAYWithParameters(ZoDictionary* params, ZoData* value) {
    // The first usable birthday wins and later lines are kept raw. An unreadable date sets
    // nothing, so a later BDAY can still fill the field.
    if (_parsedData->objectForKey(HarloAttribute_Contacts_Contact_Birthday)) {
        keepRawProperty(ZoStr("BDAY"), params, value);
        return kParseOK;
    }
    int code;
    auto text = valueText(params, value, false, &code);
    if (!text) return code;
    if (auto date = dateFromVCardText(text)) _parsedData->setObject(date, HarloAttribute_Contacts_Contact_Birthday);
    return kParseOK;
}

int VCardParser::parseClbPHOTOWithParameters(ZoDictionary* params, ZoData* value) {
    if (_parsedData->objectForKey(HarloAttribute_Contacts_Contact_Image)) {
        // The raw list gets the value as it came, still encoded (parseClbProperty).
        keepRawProperty(ZoStr("PHOTO"), params, value);
        return kParseOK;
    }
    // The image bytes skip valueText, since charset conversion or trimming would damage them.
    _parsedData->setObject(ZoData::dataWithData(value), HarloAttribute_Contacts_Contact_Image);
    return kParseOK;
}

// Shared end of ADR and LABEL: adds the type and appends the member to the record's addresses. The
// answer of the built-in table is kept under its own tag, so it does not mix with the one for
// phone types. Without a match the type is Other.
int VCardParser::addressMember(ZoMutableDictionary* member, ZoDictionary* params) {
    auto type = _mapperAdrType ? mapTLTypeFromAdrTypes(typesOf(params))
                               : lineAnswer(params, kAnswerAdrType, [&] { return mapTLTypeFromAdrTypes(typesOf(params)); });
    member->setObject(type ? type.get() : HarloEnumValue_Contacts_StreetAddress_Type_Other.get(),
                      HarloAttribute_Contacts_StreetAddress_Type);
    relationship(HarloRelationship_Contacts_Contact_StreetAddresses)->addObject(member);
    return kParseOK;
}

int VCardParser::parseClbADRWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = textToSplit(params, value, &code);
    if (!text) return code;
    auto member = parseAddressParts(text);
    // The check must come before addressMember, which adds the type; after that even an address
    // without parts would no longer be empty.
    if (member->count() == 0) {
        QLO_LOG("Skipping empty ADR value (%@)", text);
        return kParseOK;
    }
    return addressMember(member, params);
}

// The whole label becomes the street, and no other part is filled. This is the counterpart of the
// LABEL line genClbADRList writes from the street alone.
int VCardParser::parseClbLABELWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    if (!text) return code;
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(text, HarloAttribute_Contacts_StreetAddress_Street);
    return addressMember(member, params);
}

int VCardParser::parseClbTELWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    // The hook decides whether escapes are removed, as escapeGenTEL does for writing.
    auto text = valueText(params, value, escapeParseTEL(), &code);
    if (!text) return code;
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(text, HarloAttribute_Contacts_PhoneNumber_Value);
    // The phone's mapper is asked every time; the built-in table once per parameters.
    auto type = _mapperTelType ? mapTLTypeFromTelTypes(typesOf(params))
                               : lineAnswer(params, kAnswerTelType, [&] { return mapTLTypeFromTelTypes(typesOf(params)); });
    member->setObject(type ? type.get() : HarloEnumValue_Contacts_PhoneNumber_Type_Other.get(),
                      HarloAttribute_Contacts_PhoneNumber_Type);
    relationship(HarloRelationship_Contacts_Contact_PhoneNumbers)->addObject(member);
    return kParseOK;
}

// Serves EMAIL and ALIAS alike, so both end up in one list in the order of the card. An address
// without a usable type becomes Work, not Other as for phones.
int VCardParser::emailMember(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, escapeParseEMAIL(), &code);
    if (!text) return code;
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(text, HarloAttribute_Contacts_EmailAddress_Value);
    auto type = mapTLTypeFromEmailTypes(typesOf(params));
    member->setObject(type ? type.get() : HarloEnumValue_Contacts_EmailAddress_Type_Work.get(),
                      HarloAttribute_Contacts_EmailAddress_Type);
    relationship(HarloRelationship_Contacts_Contact_EmailAddresses)->addObject(member);
    return kParseOK;
}

int VCardParser::parseClbEMAILWithParameters(ZoDictionary* params, ZoData* value) { return emailMember(params, value); }

// ALIAS is an e-mail address only with the setting under which genClbEMAILList writes one.
// Otherwise the line is kept raw, so its meaning is not guessed.
int VCardParser::parseClbALIASWithParameters(ZoDictionary* params, ZoData* value) {
    if (_t60xWithAliasAndEmail) return emailMember(params, value);
    keepRawProperty(ZoStr("ALIAS"), params, value);
    return kParseOK;
}

int VCardParser::parseClbURLWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    if (!text) return code;
    auto url = ZoURL::URLWithString(text.get());
    // A text that does not form a URL loses only this line. The check comes before the member is
    // built, so no entry without a value gets into the list.
    if (!url) {
        QLO_LOG("Skipping bad URL : %@", text);
        return kParseOK;
    }
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(url, HarloAttribute_Contacts_URL_Value);
    auto type = mapTLTypeFromURLTypes(typesOf(params));
    member->setObject(type ? type.get() : HarloEnumValue_Contacts_URL_Type_HomePage.get(), HarloAttribute_Contacts_URL_Type);
    relationship(HarloRelationship_Contacts_Contact_URLs)->addObject(member);
    return kParseOK;
}

// An unreadable date is dropped without a log line and the card goes on. The type comes from the
// calling property, and the line's parameters are not used.
int VCardParser::parsedDateForTLType(const ZoString* type, ZoDictionary*, ZoString* text) {
    auto date = dateFromVCardText(text);
    if (!date) return kParseOK;
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(date, HarloAttribute_Contacts_Date_Value);
    member->setObject(const_cast<ZoString*>(type), HarloAttribute_Contacts_Date_Type);
    relationship(HarloRelationship_Contacts_Contact_Dates)->addObject(member);
    return kParseOK;
}

// Unlike dates, the text is stored as it is; valueText has already ruled out an empty one.
int VCardParser::parsedRelatedNameForTLType(const ZoString* type, ZoDictionary*, ZoString* text) {
    auto member = ZoMutableDictionary::dictionary();
    member->setObject(text, HarloAttribute_Contacts_RelatedName_Value);
    member->setObject(const_cast<ZoString*>(type), HarloAttribute_Contacts_RelatedName_Type);
    relationship(HarloRelationship_Contacts_Contact_RelatedNames)->addObject(member);
    return kParseOK;
}

// No text means nothing to store or a failed conversion, and the code from valueText says which.
int VCardParser::parseClbXANNIVERSARYWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    return text ? parsedDateForTLType(kDateTypeAnniversary, params, text) : code;
}

int VCardParser::parseClbXDATEWithParameters(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    return text ? parsedDateForTLType(HarloEnumValue_Contacts_Date_Type_Other, params, text) : code;
}

// The table holds plain method pointers with no room for an extra argument, so the related-name
// type is compiled in through the index I. One instance exists per row of kRelatedNames, which is
// why reordering the rows needs no change here.
template <int I>
int VCardParser::parseClbRelatedNameAt(ZoDictionary* params, ZoData* value) {
    int code;
    auto text = valueText(params, value, true, &code);
    return text ? parsedRelatedNameForTLType(*kRelatedNames[I].type, params, text) : code;
}

// FN is accepted and its value dropped; the parts of the name come from N. Returning kParseOK
// keeps the card going.
int VCardParser::parseClbFNWithParameters(ZoDictionary*, ZoData*) {
    QLO_LOG("Parsing of property FN not implemented !");
    return kParseOK;
}

// Accepts the VERSION line and stores nothing, so the version does not show up in the record.
int VCardParser::parseClbVERSIONWithParameters(ZoDictionary*, ZoData*) { return kParseOK; }

}  // namespace formats
