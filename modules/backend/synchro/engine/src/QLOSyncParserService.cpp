/*
 * Builds the vCal or vCard parser for a phone according to the service's ParserType property. The
 * parser gets a merged dictionary of the service's properties and the caller's extra ones; the
 * merge is done in a copy, so the service's own set is not altered.
 */
#include "engine/QLOSyncParserService.hpp"

#include "base/QLOLog.hpp"
#include "engine/TQPhone.hpp"
#include "formats/VCalParser.hpp"
#include "formats/VCardParser.hpp"

using namespace zo;

namespace engine {

ZO_DEFINE_CLASS(QLOSyncParserService, services::QLODaemonDeviceService)

Ref<formats::CommonParser> QLOSyncParserService::parserForPhone(TQPhone* phone, const ZoDictionary* extraProperties) {
    // May be null. The context then starts empty and no type is found, so the result is a null
    // parser, as it is for an unknown type; callers have to test for it.
    Ref<ZoDictionary> own = allProperties();
    auto context = own ? ZoMutableDictionary::dictionaryWithDictionary(own) : ZoMutableDictionary::dictionary();
    if (extraProperties && extraProperties->count() > 0) context->addEntriesFromDictionary(extraProperties);
    // The format comes from the service's own properties alone.
    auto* type = own ? cast<ZoString>(own->objectForKey(ZoStr("ParserType"))) : nullptr;
    Ref<formats::CommonParser> parser;
    if (type && type->isEqualToString(std::string_view("vCal")))
        parser = formats::VCalParser::initWithPhone(phone, context);
    else if (type && type->isEqualToString(std::string_view("vCard")))
        parser = formats::VCardParser::initWithPhone(phone, context);
    else
        QLO_LOG("what parser do you request: %@.  Fix the metaclasses",
                own ? own->objectForKey(ZoStr("ParserType")) : nullptr);
    QLO_LOG("did instantiate parser %@ with properties:\n%@", parser.get(), context.get());
    return parser;
}

}  // namespace engine
