// Fuzz entry for the vCalendar parser: the first byte picks the phone's zone
// and settings, the rest is one calendar text; a record read is written
// again, read back, and its rules are asked whether the phone holds them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VCalParserSteps.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

namespace {

class FuzzPhone : public formats::FormatsPhone {
public:
    explicit FuzzPhone(const char* zone) : zone_(zone) {}
    zo::Ref<formats::FormatsMapping> mapperForAttribute(const zo::ZoString*, const zo::ZoString*) override { return nullptr; }
    zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString*) override { return zo::ZoArray::array(); }
    zo::Ref<zo::ZoArray> allAttributesForEntity(const zo::ZoString*) override { return zo::ZoArray::array(); }
    zo::Ref<zo::ZoArray> allRelationsForEntity(const zo::ZoString*) override { return zo::ZoArray::array(); }
    zo::Ref<zo::ZoTimeZone> timeZone() override { return zo::ZoTimeZone::timeZoneWithName(zone_); }

private:
    const char* zone_;
};

zo::Ref<formats::VCalParserSteps> parserFor(std::uint8_t selector) {
    static const char* const zones[] = {"GMT", "Europe/Paris", "America/New_York", "Asia/Kolkata"};
    static const char* const formatsNames[] = {"", "AllDayEventWithoutTime", "AllDayEventOMA", "AllDayEventMidnight",
                                               "AllDayEventCategories", "AllDayEventFromMidnightTo235900",
                                               "AllDayEventCategoriesAndMidnight", "x"};
    auto phone = zo::make<FuzzPhone>(zones[selector & 3]);
    auto ctx = zo::ZoMutableDictionary::dictionary();
    ctx->setObject(zo::ZoStr(formatsNames[(selector >> 2) & 7]), "allDayEventFormat");
    ctx->setObject(zo::ZoNumber::numberWithBool(selector & 0x20), "supportsTZ");
    ctx->setObject(zo::ZoNumber::numberWithBool(selector & 0x40), "supportsGMTDates");
    ctx->setObject(zo::ZoNumber::numberWithBool(selector & 0x80), "swapAudioAndDisplayAlarms");
    ctx->setObject(zo::ZoNumber::numberWithBool(selector & 0x80), "vCalRecDropIfUseless");
    auto cats = zo::ZoArray::arrayWithObject(zo::ZoStr("Holiday"));
    ctx->setObject(cats, "allDayCategories");
    ctx->setObject(cats, "birthdayCategories");
    return formats::VCalParserSteps::initWithPhone(phone, ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto parser = parserFor(data[0]);
    auto bytes = zo::ZoData::dataWithBytes(data + 1, size - 1);
    auto record = parser->parseData(bytes);
    if (!record) return 0;
    zo::Ref<zo::ZoDictionary> kept = zo::cast<zo::ZoDictionary>(record->copy());
    if (auto* rules = zo::cast<zo::ZoArray>(kept->objectForKey(tressel::HarloRelationship_Calendars_Event_Recurrences)))
        for (const auto& r : *rules)
            parser->deviceHandleRule(zo::cast<zo::ZoDictionary>(r.get()), kept,
                                     zo::cast<zo::ZoArray>(kept->objectForKey("RawProperties")), kept);
    auto out = parser->dumpDataFromObject(kept);
    if (out) parser->parseData(zo::ZoData::dataWithData(out));
    return 0;
}
