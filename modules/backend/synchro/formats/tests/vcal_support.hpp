#pragma once
// A phone for the calendar tests: its zone, its value tables by attribute
// and entity, and its key lists.
#include <map>
#include <string>
#include <vector>

#include "formats/FormatsPhone.hpp"
#include "VCalParserSteps.hpp"
#include "formats_support.hpp"

namespace vcaltest {

class CalPhone : public formats::FormatsPhone {
public:
    std::string zone = "GMT";
    std::vector<std::string> eventKeys, taskKeys;
    // "entity|attribute" -> table
    std::map<std::string, zo::Ref<fmttest::TableMapping>> mappers;

    zo::Ref<formats::FormatsMapping> mapperForAttribute(const zo::ZoString* attribute, const zo::ZoString* entity) override;
    zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString* entity) override;
    zo::Ref<zo::ZoArray> allAttributesForEntity(const zo::ZoString* entity) override { return allKeysForEntity(entity); }
    zo::Ref<zo::ZoArray> allRelationsForEntity(const zo::ZoString* entity) override { return allKeysForEntity(entity); }
    zo::Ref<zo::ZoTimeZone> timeZone() override;
};

zo::Ref<CalPhone> phoneIn(const std::string& zone);
zo::Ref<formats::VCalParserSteps> parserFor(formats::FormatsPhone* phone,
                                       std::initializer_list<std::pair<const char*, zo::ZoObject*>> context);
zo::Ref<zo::ZoNumber> yes();
zo::Ref<zo::ZoNumber> no();
zo::Ref<zo::ZoNumber> num(long v);
zo::Ref<zo::ZoArray> texts(std::initializer_list<const char*> list);
// A wall-clock date in a named zone.
zo::Ref<zo::ZoCalendarDate> at(const char* zone, int y, int mo, int d, int h = 0, int mi = 0, int s = 0);
// "yyyy-mm-dd hh:mm:ss" of the moment in GMT.
std::string gmt(const zo::ZoDate* d);
std::string text(const zo::ZoData* d);
zo::Ref<zo::ZoData> bytes(const std::string& s);
// Calendar text around entity lines, with CRLF.
std::string vcal(const std::string& entityLines, const std::string& calendarLines = "VERSION:1.0\r\n",
                 const std::string& entity = "VEVENT");
// Lines of a generated text, without the line ends.
std::vector<std::string> outLines(const zo::ZoData* d);
std::string lineStarting(const zo::ZoData* d, const std::string& prefix);

}  // namespace vcaltest
