#pragma once
// The device service that makes a text-format parser for a phone when the
// phone-conduit description names a parser service instead of a parser
// class. Its own "ParserType" property chooses the format ("vCal" or
// "vCard", compared exactly); its other properties are the parser's
// context.

#include "formats/CommonParser.hpp"
#include "services/QLOActiveService.hpp"

namespace engine {

class TQPhone;

class QLOSyncParserService : public services::QLODaemonDeviceService {
    ZO_DECLARE_CLASS(QLOSyncParserService)
public:
    QLOSyncParserService() = default;
    // A new parser with the service's properties and the extra ones over
    // them (the extra ones win, but do not choose the format); none
    // (logged) for any other type.
    zo::Ref<formats::CommonParser> parserForPhone(TQPhone* phone, const zo::ZoDictionary* extraProperties);
};

}  // namespace engine
