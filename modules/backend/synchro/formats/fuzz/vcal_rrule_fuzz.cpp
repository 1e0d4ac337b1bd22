// Fuzz entry for vCalendar 1.0 RRULE texts: the first byte picks the event's
// start (zoned, floating, all-day, on a leap day or in a gap), the phone's
// zone and which recurrence abilities the phone has; the rest, up to the
// first line end, is the RRULE value of one event. The rule read is expanded
// by the event exploder, turned between its count and until forms, asked
// whether the phone holds it, written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CALCore/CALEventExploder.hpp"
#include "VCalParserSteps.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoNumber.hpp"

using namespace calcore;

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

zo::Ref<formats::VCalParserSteps> parserFor(std::uint8_t knob) {
    static const char* const zones[] = {"Europe/Paris", "America/New_York"};
    auto ctx = zo::ZoMutableDictionary::dictionary();
    const bool on = knob & 0x10;
    for (const char* name : {"vCalRecDaily", "vCalRecWeekly", "vCalRecWeeklyWithWeekDay", "vCalRecMonthlyByPos",
                             "vCalRecMonthlyByDay", "vCalRecYearlyByMonth", "vCalExDatesSupport", "supportsTZ"})
        ctx->setObject(zo::ZoNumber::numberWithBool(on), name);
    for (const char* name : {"vCalRecDropIfUseless", "vCalRecOnlyForever", "vCalRecWeeklyOnlyOneWeekDay",
                             "vCalRecMonthlyByPosOnlyOnStartDateWeekDay", "vCalRecYearlyByMonthOnlyOneMonthNumber"})
        ctx->setObject(zo::ZoNumber::numberWithBool(knob & 0x20), name);
    if (knob & 0x40) {
        auto intervals = zo::ZoArray::arrayWithObjects({zo::ZoNumber::numberWithInt(1), zo::ZoNumber::numberWithInt(2)});
        for (const char* name : {"vCalRecDailyInterval", "vCalRecWeeklyInterval", "vCalRecMonthlyInterval",
                                 "vCalRecYearlyByMonthInterval"})
            ctx->setObject(intervals, name);
    }
    auto phone = zo::make<FuzzPhone>(zones[(knob >> 7) & 1]);
    return formats::VCalParserSteps::initWithPhone(phone, ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tressel;
    if (size == 0) return 0;
    const std::uint8_t knob = data[0];
    std::string rule(reinterpret_cast<const char*>(data + 1), size - 1);
    rule = rule.substr(0, rule.find_first_of("\r\n"));
    static const char* const starts[] = {
        "DTSTART:20240131T093000Z\r\nDTEND:20240131T103000Z\r\n",
        "DTSTART:20240229T230000\r\nDTEND:20240301T003000\r\n",
        "DTSTART:20240331T023000\r\nDTEND:20240331T033000\r\n",
        "DTSTART:20241231\r\nDTEND:20250101\r\n",
        "DTSTART:19000101T000000Z\r\nDTEND:19000101T000001Z\r\n",
        "DTSTART:20371231T235959Z\r\nDTEND:20380101T000000Z\r\n",
        "DTSTART:20240115T120000Z\r\n",
        "DTSTART:20240115\r\nDTEND:20240116\r\nX-ALLDAY:1\r\n",
    };
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\n";
    text += starts[knob & 7];
    text += "SUMMARY:x\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

    auto parser = parserFor(knob);
    auto record = parser->parseData(zo::ZoData::dataWithBytes(text.data(), text.size()));
    if (!record) return 0;
    zo::Ref<zo::ZoMutableDictionary> event = zo::cast<zo::ZoMutableDictionary>(record->mutableCopy());
    if (knob & 0x08) event->setObject(zo::ZoNumber::numberWithBool(true), HarloAttribute_Calendars_Event_AllDay);
    auto* rules = zo::cast<zo::ZoArray>(event->objectForKey(HarloRelationship_Calendars_Event_Recurrences));
    if (!rules) return 0;
    for (const auto& r : *rules) {
        auto* recurrence = zo::cast<zo::ZoDictionary>(r.get());
        if (!recurrence) continue;
        (void)CALEventExploder::datesProducedForRecurrence(recurrence, event);
        (void)CALEventExploder::datesProducedCountForRecurrence(recurrence, event);
        zo::Ref<zo::ZoMutableDictionary> counted = zo::cast<zo::ZoMutableDictionary>(recurrence->mutableCopy());
        CALEventExploder::convertRuleFromCountToUntilDate(counted, event);
        CALEventExploder::convertRuleFromUntilDateToCount(counted, event);
        zo::Ref<zo::ZoMutableDictionary> last = zo::cast<zo::ZoMutableDictionary>(recurrence->mutableCopy());
        CALEventExploder::convertRuleFromUntilDateToLastOcurrenceDate(last, event);
        if (auto x = CALEventExploder::initWithEvent(event, recurrence)) {
            auto start = CALDateFromZoCalendarDate(event->objectForKey(HarloAttribute_Calendars_Event_StartDate), x->allDay());
            if (start) {
                auto range = CALTimeRange::timeRangeWithStartDate(start->dateByAddingYears(0, 0, -7, 0, 0, 0).get(),
                                                                  start->dateByAddingYears(2, 0, 0, 0, 0, 0).get());
                if (auto dates = x->produceDatesForTimeRange(range, nullptr, nullptr, false)) (void)x->eventsForDates(dates);
            }
        }
        parser->deviceHandleRule(recurrence, event, zo::cast<zo::ZoArray>(event->objectForKey("RawProperties")), event);
    }
    auto out = parser->dumpDataFromObject(event);
    if (out) parser->parseData(zo::ZoData::dataWithData(out));
    return 0;
}
