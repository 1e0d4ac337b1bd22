/*
 * Gives outside callers access to the single steps of a parser class by deriving from it and
 * naming its members again in a public section. The template adds no state and no behaviour: a
 * call runs the parser's own function on the parser's own data, so steps share the input position
 * and output buffer just as they do inside the parser. Calls made one by one therefore build on
 * what earlier ones left behind.
 */
#pragma once
// The content-line parser's steps (lexer, grammar, generator, codecs),
// opened for tests: CommonParserSteps<P> is the parser P with its steps
// callable. CommonSteps names the base's static codecs.

#include "formats/CommonParser.hpp"
#include "FormatsText.hpp"

namespace formats {

// A using-declaration changes only the access, and it brings in all overloads of a name. Each
// member listed must exist in P or its bases and be at least protected there, or the template will
// not compile for that P; renaming or removing a step means changing this list too. The types need
// typename because they depend on P.
template <class P>
class CommonParserSteps : public P {
public:
    using typename P::ParseCallback;
    using typename P::GenCallback;
    using typename P::ItemMethod;
    using typename P::CallbackTable;
    using P::setDataToParse;
    using P::getParsedData;
    using P::getGenData;
    using P::setObjToDump;
    using P::dataIndex;
    using P::errorIndex;
    using P::initCapabilities;
    using P::getParamNameForWellKnownValue;
    using P::isCRLF;
    using P::isWS;
    using P::isWordChar;
    using P::parseGivenChar;
    using P::parseWS;
    using P::parseWSLS;
    using P::parseCRLF;
    using P::parseWord;
    using P::parseGivenWord;
    using P::parseGroups;
    using P::parseOptionalWS;
    using P::skipEmptyLines;
    using P::parseEnvelopeKeyword;
    using P::failedAt;
    using P::logFailedParse;
    using P::parseItems;
    using P::parseItem;
    using P::parseName;
    using P::parseParams;
    using P::parseParamList;
    using P::parseParam;
    using P::parseValue;
    using P::parseClbProperty;
    using P::getParseSelForPropertyName;
    using P::keepRawProperty;
    using P::getEncodingFromParams;
    using P::getCharsetFromParams;
    using P::parseStrNoSemi;
    using P::keepOnlyMainTypes;
    using P::genItems;
    using P::genItem;
    using P::genValue;
    using P::genParams;
    using P::_genShouldSkipParamValue;
    using P::genWord;
    using P::foldData;
    using P::genRawItems;
    using P::genRawItem;
    using P::genEmptyItem;
    using P::genValuePart;
    using P::trimComponedPropValue;
    using P::decodeData;
    using P::encodeData;
    using P::decodeQuotedPrintable;
    using P::encodeQuotedPrintable;
    using P::decodeBase64;
    using P::encodeBase64;
    using P::propValueMustBeEncoded;
    using P::getZoStringEncodingForCharset;
    using P::getStringFromData;
    using P::getDataFromString;
    using P::escapeString;
    using P::unescapeString;
    using P::replaceStr;
    using P::getVUXEncodingForCharset;
    using P::getStringFromBuffer;
    using P::encodingTable;
    using P::charsetTable;
    using P::foldingStyleTable;
    using P::commonCallbackTable;
    using P::callbackTable;
    using P::registerContextKeys;
    using P::initBase;
    using P::allowsParamValueLists;
    using P::notImplemented;
};

using CommonSteps = CommonParserSteps<CommonParser>;

}  // namespace formats
