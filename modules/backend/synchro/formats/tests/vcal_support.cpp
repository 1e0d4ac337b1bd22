#include "vcal_support.hpp"

#include <ctime>

#include "tressel/HarloSchemaNames.hpp"

using namespace zo;

namespace vcaltest {

// Mappers are stored under "entity|attribute"; a pair that was not registered gives null.
Ref<formats::FormatsMapping> CalPhone::mapperForAttribute(const ZoString* attribute, const ZoString* entity) {
    auto it = mappers.find(entity->utf8() + "|" + attribute->utf8());
    return it == mappers.end() ? nullptr : Ref<formats::FormatsMapping>(it->second);
}

Ref<ZoArray> CalPhone::allKeysForEntity(const ZoString* entity) {
    auto out = ZoMutableArray::array();
    // Any entity other than a task gets the event keys.
    bool task = entity->isEqual(tressel::HarloEntity_Calendars_Task);
    for (auto& k : task ? taskKeys : eventKeys) out->addObject(ZoStr(k));
    return out;
}

Ref<ZoTimeZone> CalPhone::timeZone() { return ZoTimeZone::timeZoneWithName(zone); }

Ref<CalPhone> phoneIn(const std::string& zone) {
    auto p = make<CalPhone>();
    p->zone = zone;
    return p;
}

Ref<formats::VCalParserSteps> parserFor(formats::FormatsPhone* phone,
                                   std::initializer_list<std::pair<const char*, ZoObject*>> context) {
    // Each parser gets its own dictionary, so settings do not leak between cases.
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, v] : context) d->setObject(v, k);
    return formats::VCalParserSteps::initWithPhone(phone, d);
}

Ref<ZoNumber> yes() { return ZoNumber::numberWithBool(true); }
Ref<ZoNumber> no() { return ZoNumber::numberWithBool(false); }
Ref<ZoNumber> num(long v) { return ZoNumber::numberWithLong(v); }
Ref<ZoArray> texts(std::initializer_list<const char*> list) {
    auto out = ZoMutableArray::array();
    for (auto* s : list) out->addObject(ZoStr(s));
    return out;
}

// The numbers are wall-clock time in the named zone: 10:00 on 15 July in Europe/Paris is 08:00
// GMT.
Ref<ZoCalendarDate> at(const char* zone, int y, int mo, int d, int h, int mi, int s) {
    return ZoCalendarDate::dateWithYear(y, mo, d, h, mi, s, ZoTimeZone::timeZoneWithName(zone));
}

std::string gmt(const ZoDate* d) {
    if (!d) return "<none>";
    // Fractions of a second are cut off.
    std::time_t t = static_cast<std::time_t>(d->timeIntervalSince1970());
    std::tm tm{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string text(const ZoData* d) { return d ? std::string(d->view()) : std::string("<none>"); }
Ref<ZoData> bytes(const std::string& s) { return fmttest::dataOf(s); }

// Nothing is added between the parts, so both line arguments must bring their own line breaks.
std::string vcal(const std::string& entityLines, const std::string& calendarLines, const std::string& entity) {
    return "BEGIN:VCALENDAR\r\n" + calendarLines + "BEGIN:" + entity + "\r\n" + entityLines + "END:" + entity +
           "\r\nEND:VCALENDAR\r\n";
}

std::vector<std::string> outLines(const ZoData* d) {
    std::vector<std::string> out;
    std::string s = text(d);
    std::size_t i = 0;
    // After a final line break i equals the size; the search then finds nothing and no empty last
    // line is added. "A\r\nB" gives A and B.
    while (i <= s.size()) {
        std::size_t j = s.find("\r\n", i);
        if (j == std::string::npos) {
            if (i < s.size()) out.push_back(s.substr(i));
            break;
        }
        out.push_back(s.substr(i, j - i));
        i = j + 2;
    }
    return out;
}

// Answers the first match, or an empty text if no line starts that way.
std::string lineStarting(const ZoData* d, const std::string& prefix) {
    for (auto& l : outLines(d))
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

}  // namespace vcaltest
