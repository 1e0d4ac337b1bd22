#pragma once
// vCard 2.1 text to a contact record and back, with the phone's type tables
// and its capability description.

#include <string>
#include <unordered_set>

#include "formats/CommonParser.hpp"
#include "zo/ZoCalendarDate.hpp"

namespace formats {

class VCardParser : public CommonParser {
    ZO_DECLARE_CLASS(VCardParser)
public:
    // A parser for the phone and its context's settings; none when the
    // base set-up fails (logged).
    static zo::Ref<VCardParser> initWithPhone(FormatsPhone* phone, zo::ZoDictionary* context);

    // The contact record of the card; none for text that is not one card
    // (logged). Values that do not decode are skipped.
    zo::Ref<zo::ZoDictionary> parseData(zo::ZoData* data) override;
    // The record as card text; none when it cannot be written (logged).
    zo::Ref<zo::ZoData> dumpDataFromObject(zo::ZoDictionary* object) override;

    // Settings; the context's keys reach them by name.
    void setT60xWithAliasAndEmail(bool on) { _t60xWithAliasAndEmail = on; }
    void setUseLABELStreetAddr(bool on) { if (on) _useLABELStreetAddr = true; }
    void setNeedsFullAddressInStreetField(bool on) { if (on) _useLABELStreetAddr = true; }
    void setADRtype(zo::ZoString* type) { _ADRtype = type; }
    void setClearADRWithSpace(bool on) { _clearADRWithSpace = on; }
    void setClearBDAYWithSpace(bool on) { _clearBDAYWithSpace = on; }
    void setUseExtendedAddrFieldInsteadOfStreetField(bool on) { _useExtendedAddrFieldInsteadOfStreetField = on; }

protected:
    // The steps of reading and writing (tests reach them through
    // src/VCardParserSteps.hpp).
    zo::Ref<zo::ZoMutableDictionary> initCapabilities() override;
    zo::Ref<zo::ZoString> getParamNameForWellKnownValue(const std::uint8_t* bytes, std::uint32_t length,
                                                         bool beNice) const override;

    // Class operations, answered per class.
    virtual const char* cardPropFullVersion() const { return "VERSION:2.1"; }
    virtual bool escapeGenTEL() const { return false; }
    virtual bool escapeParseTEL() const { return false; }
    virtual bool escapeGenEMAIL() const { return false; }
    virtual bool escapeParseEMAIL() const { return true; }

    int parseVCard();
    int genVCard();
    int _genVCardContent();

    // Callbacks.
    int parseClbNWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbORGWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbTITLEWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbNOTEWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbXNICKNAMEWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbBDAYWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbPHOTOWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbADRWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbLABELWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbTELWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbEMAILWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbURLWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbALIASWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbXANNIVERSARYWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbXDATEWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbFNWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    int parseClbVERSIONWithParameters(zo::ZoDictionary* params, zo::ZoData* value);
    // The twelve related names share one body.
    template <int I>
    int parseClbRelatedNameAt(zo::ZoDictionary* params, zo::ZoData* value);

    zo::Ref<zo::ZoMutableDictionary> parseAddressParts(zo::ZoString* text);
    zo::Ref<zo::ZoMutableArray> parseOrgParts(zo::ZoString* text);
    zo::Ref<zo::ZoMutableDictionary> parseNameParts(zo::ZoString* text);
    int parsedDateForTLType(const zo::ZoString* type, zo::ZoDictionary* params, zo::ZoString* text);
    int parsedRelatedNameForTLType(const zo::ZoString* type, zo::ZoDictionary* params, zo::ZoString* text);
    // A date text (with or without "-") as that day at 12:00:00 GMT; none when it does not read.
    static zo::Ref<zo::ZoCalendarDate> dateFromVCardText(const zo::ZoString* text);

    int genClbADRList();
    int genClbORG();
    int genClbN();
    int genClbTITLE();
    int genClbTELList();
    int genClbEMAILList();
    int genClbNOTE();
    int genClbURLList();
    int genClbBDAY();
    int genClbXNICKNAME();
    int genClbPHOTO();
    int genDates();
    int genRelatedNames();

    // Type mapping.
    zo::Ref<zo::ZoString> mapTLTypeFromTelTypes(zo::ZoArray* types) const;
    zo::Ref<zo::ZoString> mapTLTypeFromAdrTypes(zo::ZoArray* types) const;
    zo::Ref<zo::ZoString> mapTLTypeFromEmailTypes(zo::ZoArray* types) const;
    zo::Ref<zo::ZoString> mapTLTypeFromURLTypes(zo::ZoArray* types) const;
    zo::Ref<zo::ZoMutableArray> mapTelTypesFromTLType(zo::ZoString* type) const;
    zo::Ref<zo::ZoMutableArray> mapAdrTypesFromTLType(zo::ZoString* type) const;
    zo::Ref<zo::ZoMutableArray> mapEMailTypesFromTLType(zo::ZoString* type) const;
    zo::Ref<zo::ZoMutableArray> mapURLTypesFromTLType(zo::ZoString* type) const;
    static zo::Ref<zo::ZoString> getTresselTypeFromVCardTelType(zo::ZoArray* types);
    static zo::Ref<zo::ZoMutableArray> getVCardTelTypeFromTresselType(zo::ZoString* type);
    zo::Ref<zo::ZoString> getTresselTypeFromVCardAdrType(zo::ZoArray* types) const;
    static zo::Ref<zo::ZoArray> computeUsefullTypesForMapper(FormatsMapping* mapper, zo::ZoArray* mandatory);

    bool hasADR() const { return _hasADR; }
    bool hasBDAY() const { return _hasBDAY; }

    static const CallbackTable& vcardCallbackTable();
    const CallbackTable& callbackTable() const override { return vcardCallbackTable(); }

    // Made only through initWithPhone, so a parser is never used unset.
    VCardParser() = default;
    bool setUp(FormatsPhone* phone, zo::ZoDictionary* context);
    static void registerVCardContextKeys();

    // Value text of a callback; code 4 when it does not decode, none (and
    // code 0) when it is empty or a UTF-7 value is lost.
    zo::Ref<zo::ZoMutableString> valueText(zo::ZoDictionary* params, zo::ZoData* value, bool unescape, int* code);
    zo::ZoMutableArray* relationship(const zo::ZoString* key);
    void appendText(const zo::ZoString* key, zo::ZoString* text);
    int addressMember(zo::ZoMutableDictionary* member, zo::ZoDictionary* params);
    int emailMember(zo::ZoDictionary* params, zo::ZoData* value);
    int genCompound(const char* name, std::initializer_list<const zo::ZoString*> keys);
    int genText(const char* name, const zo::ZoString* key, bool escape);
    zo::Ref<zo::ZoString> dateText(zo::ZoObject* value) const;
    // The vCard phone types of a sync type, added to `out` (as
    // getVCardTelTypeFromTresselType makes them).
    static void addVCardTelTypes(zo::ZoString* type, zo::ZoMutableArray* out);

    zo::Ref<FormatsMapping> _mapperAdrType, _mapperTelType, _mapperEmailType, _mapperURLType, _mapperDateType,
        _mapperRelatedNameType;
    zo::Ref<zo::ZoDictionary> _vCardAdrType2Tressel, _tresselAdrType2vCard;
    zo::Ref<zo::ZoArray> _vCardAdrValueParts2TresselKeys;
    zo::Ref<zo::ZoArray> _vCardNValueParts2TresselKeys;
    zo::Ref<zo::ZoArray> _vCardPropGenerated;
    std::unordered_set<std::string> _wellKnownTypes;
    zo::Ref<zo::ZoArray> _usefullTelTypes, _usefullEmailTypes, _usefullURLTypes, _usefullAdrTypes;
    bool _hasADR = false;
    bool _hasBDAY = false;
    zo::Ref<zo::ZoString> _ADRtype;
    bool _clearADRWithSpace = false;
    bool _clearBDAYWithSpace = false;
    bool _t60xWithAliasAndEmail = false;
    bool _useLABELStreetAddr = false;
    bool _useExtendedAddrFieldInsteadOfStreetField = false;

private:
    // A written line's parameters with TYPE set to `types` (an empty list
    // when none), in the parser's own dictionary when nothing kept it. It
    // is emptied first, so the last line's lists are let go before the
    // caller makes this line's.
    zo::Ref<zo::ZoMutableDictionary> lineParams();
    void setTypes(zo::ZoMutableDictionary* params, zo::ZoArray* types);
    zo::Ref<zo::ZoMutableDictionary> _lineParams;
    zo::Ref<zo::ZoMutableArray> _noTypes, _telTypes, _adrTypes;
    zo::Ref<zo::ZoArray> _jpegTypes;
    // As valueText without unescaping, for a value only read to be split
    // (N, ORG, ADR): ASCII bytes go into the parser's own text when
    // nothing kept it.
    zo::Ref<zo::ZoMutableString> textToSplit(zo::ZoDictionary* params, zo::ZoData* value, int* code);
    zo::Ref<zo::ZoMutableString> _textToSplit;
    // A compound value (N, ORG, ADR) joined before it is written, when nothing kept the last.
    zo::Ref<zo::ZoMutableString> lineValue();
    zo::Ref<zo::ZoMutableString> _lineValue;
};

// The vCard 3.0 variant: its version line, UTF-8 by default, backslash
// escaping, TYPE lists, groups, and NAME=VALUE parameters only.
class QLOSyncVCard30Parser : public VCardParser {
    ZO_DECLARE_CLASS(QLOSyncVCard30Parser)
public:
    // As VCardParser's, for vCard 3.0 text.
    static zo::Ref<QLOSyncVCard30Parser> initWithPhone(FormatsPhone* phone, zo::ZoDictionary* context);

protected:
    const char* cardPropFullVersion() const override { return "VERSION:3.0"; }
    bool escapeGenTEL() const override { return true; }
    bool escapeParseTEL() const override { return true; }
    bool escapeGenEMAIL() const override { return true; }
    bool escapeParseEMAIL() const override { return true; }

    int getCharsetFromParams(zo::ZoDictionary* params) const override;
    int getEncodingFromParams(zo::ZoDictionary* params) const override;
    bool _genShouldSkipParamValue(zo::ZoString*) const override { return false; }
    int genValue(zo::ZoObject* value, zo::ZoMutableDictionary* params, bool escape,
                 zo::Ref<zo::ZoMutableData>* result) override;
    void escapeString(zo::ZoMutableString* str, bool isValuePart) const override;
    void unescapeString(zo::ZoMutableString* str, bool isValuePart) const override;
    int parseName(zo::Ref<zo::ZoString>* name) override;
    zo::Ref<zo::ZoMutableDictionary> initCapabilities() override;

    QLOSyncVCard30Parser() = default;
    // The vCard set-up, then 3.0's escaping and encoding.
    bool setUp(FormatsPhone* phone, zo::ZoDictionary* context);
    bool allowsParamValueLists() const override { return true; }
};

// The parser classes a phone description may name, by class name; none for
// any other name. Only these can be made from configuration.
zo::Ref<CommonParser> parserWithClassName(const zo::ZoString* className, FormatsPhone* phone, zo::ZoDictionary* context);

}  // namespace formats
