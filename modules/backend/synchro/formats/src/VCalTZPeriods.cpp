// Zone periods between offset changes, and the named zones that fit a date.
#include <cmath>
#include <ctime>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "formats/VCalParser.hpp"
#include "VCalTZPeriods.hpp"

using namespace zo;

namespace formats {

ZO_DEFINE_CLASS(VCalParserTZPeriod, ZoObject)
ZO_DEFINE_CLASS(VCalParserTZChange, ZoObject)

Ref<VCalParserTZPeriod> VCalParserTZPeriod::initWithStartInterval(double start, double end, int offset, bool isDST) {
    auto p = make<VCalParserTZPeriod>();
    p->setStartInterval(start);
    p->setEndInterval(end);
    p->setOffset(offset);
    p->setIsDST(isDST);
    return p;
}

// Compares the interval bounds exactly, without tolerance. A null or an object of another class is
// unequal.
bool VCalParserTZPeriod::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const VCalParserTZPeriod*>(other);
    return o && o->_startInterval == _startInterval && o->_endInterval == _endInterval && o->_offset == _offset &&
           o->_isDST == _isDST;
}

namespace {
// Formats in the machine's local zone, not the zone a period belongs to. Returns an empty text if
// the time cannot be shown.
std::string localText(double seconds, const char* format) {
    // Converting a double that time_t cannot hold is undefined, so infinite, NaN and huge values
    // are stopped before the cast.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return {};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#ifdef _WIN32
    // The two platform functions take their arguments in opposite order and report failure
    // differently: non-zero here, null below.
    if (localtime_s(&tm, &t) != 0) return {};
#else
    if (!localtime_r(&t, &tm)) return {};
#endif
    char buf[96];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}
}  // namespace

Ref<ZoString> VCalParserTZPeriod::dateStringForTimeInterval(double seconds) {
    std::string s = localText(seconds, "%m/%d/%Y at %H:%M:%S");
    if (s.empty()) return nullptr;
    return ZoStr(s);
}

Ref<ZoString> VCalParserTZPeriod::description() const {
    return ZoString::stringWithFormat("%@ >> %@ | Offset: %d | Is DST: %d", dateStringForTimeInterval(_startInterval),
                                      dateStringForTimeInterval(_endInterval), _offset, _isDST ? 1 : 0);
}

Ref<VCalParserTZChange> VCalParserTZChange::initWithTimeInterval(double interval, int tzOffsetTo) {
    auto c = make<VCalParserTZChange>();
    c->_interval = interval;
    c->_tzOffsetTo = tzOffsetTo;
    return c;
}

bool VCalParserTZChange::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const VCalParserTZChange*>(other);
    return o && o->_interval == _interval && o->_tzOffsetTo == _tzOffsetTo;
}

Ref<ZoString> VCalParserTZChange::description() const {
    // One second to each side of the change makes the jump in local clock time visible in the log.
    std::string before = localText(_interval - 1, "before date : %d/%m/%Y, %H:%M:%S");
    std::string after = localText(_interval + 1, "after date : %d/%m/%Y, %H:%M:%S");
    std::string at = localText(_interval, "%d/%m/%Y, %H:%M:%S");
    return ZoString::stringWithFormat("(TZChange:\n%s\n%s\ntimestamp: %i [%s] - offsetTo: %i)", before.c_str(),
                                      after.c_str(), static_cast<int>(_interval), at.c_str(), _tzOffsetTo);
}

Ref<ZoArray> computeTZPeriodListForRefDate(const ZoTimeZone* zone, const ZoCalendarDate* refDate) {
    return computeTZPeriodListForRefDate(zone, refDate, 2, 2, false);
}

// Each change opens a period that ends one second before the next: changes at 1000, 5000 and 9000
// give 1000 to 4999 and 5000 to 8999. The last change opens none, as its end is unknown, and the
// time before the first is left out. Fewer than two changes in the window therefore give null, not
// an empty list.
Ref<ZoArray> computeTZPeriodListForRefDate(const ZoTimeZone* zone, const ZoCalendarDate* refDate, int deltaBefore,
                                           int deltaAfter, bool dstOnly) {
    if (!zone || !refDate) return nullptr;
    auto gmt = ZoTimeZone::timeZoneWithName("GMT");
    // The window is counted from midnight GMT of the day as shown, so the time of day in refDate
    // does not shift it.
    auto base = ZoCalendarDate::dateWithYear(refDate->yearOfCommonEra(), refDate->monthOfYear(), refDate->dayOfMonth(),
                                             0, 0, 0, gmt);
    auto from = base->dateByAddingYears(-deltaBefore, 0, 0, 0, 0, 0);
    auto to = base->dateByAddingYears(deltaAfter, 0, 0, 0, 0, 0);
    auto lo = static_cast<std::int64_t>(from->timeIntervalSince1970());
    auto hi = static_cast<std::int64_t>(to->timeIntervalSince1970());
    auto list = ZoMutableArray::array();
    bool seen = false;
    ZoTimeZoneOffsetChange prev;
    for (const auto& c : zone->offsetChangesBetween(lo, hi)) {
        if (c.moment < lo || c.moment > hi) continue;
        // The period being closed belongs to prev, so its offset and daylight saving state come
        // from there; c supplies just the end.
        if (seen && (prev.isDaylightSavingTime || !dstOnly))
            list->addObject(VCalParserTZPeriod::initWithStartInterval(static_cast<double>(prev.moment),
                                                                      static_cast<double>(c.moment) - 1.0,
                                                                      static_cast<int>(prev.offset),
                                                                      prev.isDaylightSavingTime));
        seen = true;
        prev = c;
    }
    if (list->count() == 0) return nullptr;
    return list;
}

namespace {
// Takes the first period around today with the wanted daylight saving state. A zone without such a
// period falls back to its plain offset, so standardOffset and daylightSavingOffset agree for a
// zone that does not change.
int firstOffset(const ZoTimeZone* zone, bool dst) {
    auto list = computeTZPeriodListForRefDate(zone, ZoCalendarDate::calendarDate());
    if (list)
        for (const auto& o : *list) {
            auto* p = static_cast<VCalParserTZPeriod*>(o.get());
            if (p->isDST() == dst) return p->offset();
        }
    return static_cast<int>(zone->secondsFromGMT());
}
}  // namespace

int standardOffset(const ZoTimeZone* zone) { return firstOffset(zone, false); }
int daylightSavingOffset(const ZoTimeZone* zone) { return firstOffset(zone, true); }

// Collects the known zones whose offset at that moment equals the offset of the date's own zone.
// Returns null, not an empty list, if none fits.
Ref<ZoArray> possibleTimeZones(const ZoCalendarDate* date) {
    if (!date) return nullptr;
    // Periods end a whole second before the next begins, so a time of 4999.5 would fall between
    // 4999 and 5000 and match neither. Dropping the fraction closes that gap.
    double t = std::trunc(date->timeIntervalSince1970());
    ZoInteger offset = date->timeZone()->secondsFromGMTForDate(date);
    Ref<ZoMutableArray> out;
    auto names = ZoTimeZone::knownTimeZoneNames();
    for (const auto& n : *names) {
        auto zone = ZoTimeZone::timeZoneWithName(static_cast<ZoString*>(n.get()));
        if (!zone) continue;
        auto periods = computeTZPeriodListForRefDate(zone, date);
        // Zones with fewer than two changes in the window have no periods and are not offered,
        // even if their offset would fit.
        if (!periods) continue;
        for (const auto& o : *periods) {
            auto* p = static_cast<VCalParserTZPeriod*>(o.get());
            if (p->startInterval() <= t && t <= p->endInterval()) {
                if (p->offset() == offset) {
                    if (!out) out = ZoMutableArray::array();
                    out->addObject(zone);
                }
                // Periods do not overlap, so the one that contains the moment settles this zone,
                // whether or not its offset fits.
                break;
            }
        }
    }
    return out;
}

}  // namespace formats
