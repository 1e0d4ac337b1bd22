/*
 * A class template layered over a parser class makes inherited members public through
 * using-declarations, so code outside the class can run a single reading or writing step on its
 * own. The steps themselves stay those of the parser: none is reimplemented here, and a call works
 * on the state of the same object. Objects are meant to come from initWithPhone, which runs setUp
 * before it hands one out. The two aliases at the end apply the same list of names to both
 * parsers.
 */
#pragma once
// The vCard parsers' reading and writing steps, opened for tests:
// VCardParserSteps (2.1) and VCard30ParserSteps (3.0) make parsers whose
// steps can be called.

#include "CommonParserSteps.hpp"
#include "VCardNames.hpp"
#include "formats/VCardParser.hpp"

namespace formats {

// P has to be a base of CommonParserSteps<P>, since a using-declaration in a class can name
// members of its bases only. The listed names must also be accessible to a derived class:
// protected ones work, private ones do not compile. Both aliases share the list, so a name that
// one of the parsers lacks breaks the build of that alias.
template <class P>
class VCardSteps : public CommonParserSteps<P> {
public:
    // Two stages: make gives a bare object and setUp completes it with the phone and context. If
    // setUp returns false the caller gets null, so test the result before calling a step.
    static zo::Ref<VCardSteps> initWithPhone(FormatsPhone* phone, zo::ZoDictionary* context) {
        auto p = zo::make<VCardSteps>();
        return p->setUp(phone, context) ? p : nullptr;
    }
    using P::initCapabilities;
    using P::getParamNameForWellKnownValue;
    using P::cardPropFullVersion;
    using P::escapeGenTEL;
    using P::escapeParseTEL;
    using P::escapeGenEMAIL;
    using P::escapeParseEMAIL;
    using P::parseVCard;
    using P::genVCard;
    using P::_genVCardContent;
    using P::parseClbNWithParameters;
    using P::parseClbORGWithParameters;
    using P::parseClbTITLEWithParameters;
    using P::parseClbNOTEWithParameters;
    using P::parseClbXNICKNAMEWithParameters;
    using P::parseClbBDAYWithParameters;
    using P::parseClbPHOTOWithParameters;
    using P::parseClbADRWithParameters;
    using P::parseClbLABELWithParameters;
    using P::parseClbTELWithParameters;
    using P::parseClbEMAILWithParameters;
    using P::parseClbURLWithParameters;
    using P::parseClbALIASWithParameters;
    using P::parseClbXANNIVERSARYWithParameters;
    using P::parseClbXDATEWithParameters;
    using P::parseClbFNWithParameters;
    using P::parseClbVERSIONWithParameters;
    using P::parseAddressParts;
    using P::parseOrgParts;
    using P::parseNameParts;
    using P::parsedDateForTLType;
    using P::parsedRelatedNameForTLType;
    using P::dateFromVCardText;
    using P::genClbADRList;
    using P::genClbORG;
    using P::genClbN;
    using P::genClbTITLE;
    using P::genClbTELList;
    using P::genClbEMAILList;
    using P::genClbNOTE;
    using P::genClbURLList;
    using P::genClbBDAY;
    using P::genClbXNICKNAME;
    using P::genClbPHOTO;
    using P::genDates;
    using P::genRelatedNames;
    using P::mapTLTypeFromTelTypes;
    using P::mapTLTypeFromAdrTypes;
    using P::mapTLTypeFromEmailTypes;
    using P::mapTLTypeFromURLTypes;
    using P::mapTelTypesFromTLType;
    using P::mapAdrTypesFromTLType;
    using P::mapEMailTypesFromTLType;
    using P::mapURLTypesFromTLType;
    using P::getTresselTypeFromVCardTelType;
    using P::getVCardTelTypeFromTresselType;
    using P::getTresselTypeFromVCardAdrType;
    using P::computeUsefullTypesForMapper;
    using P::hasADR;
    using P::hasBDAY;
    using P::vcardCallbackTable;
    using P::callbackTable;
    using P::setUp;
    using P::registerVCardContextKeys;
    using P::valueText;
    using P::relationship;
    using P::appendText;
    using P::addressMember;
    using P::emailMember;
    using P::genCompound;
    using P::genText;
    using P::dateText;
};

using VCardParserSteps = VCardSteps<VCardParser>;
using VCard30ParserSteps = VCardSteps<QLOSyncVCard30Parser>;

}  // namespace formats
