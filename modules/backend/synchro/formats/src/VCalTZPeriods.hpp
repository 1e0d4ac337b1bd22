#pragma once
// The periods between a zone's offset changes, as the TZ and DAYLIGHT lines
// of vCalendar 1.0 need them, and the zone look-ups behind them.

#include "zo/ZoArray.hpp"
#include "zo/ZoCalendarDate.hpp"
#include "zo/ZoTimeZone.hpp"

namespace formats {

// One period between two offset changes of a zone.
class VCalParserTZPeriod : public zo::ZoObject {
    ZO_DECLARE_CLASS(VCalParserTZPeriod)
public:
    static zo::Ref<VCalParserTZPeriod> initWithStartInterval(double start, double end, int offset, bool isDST);
    double startInterval() const { return _startInterval; }
    void setStartInterval(double v) { _startInterval = v; }
    double endInterval() const { return _endInterval; }
    void setEndInterval(double v) { _endInterval = v; }
    int offset() const { return _offset; }
    void setOffset(int v) { _offset = v; }
    bool isDST() const { return _isDST; }
    void setIsDST(bool v) { _isDST = v; }
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override { return static_cast<zo::ZoUInteger>(_startInterval); }
    zo::Ref<zo::ZoString> description() const override;
    static zo::Ref<zo::ZoString> dateStringForTimeInterval(double seconds);

private:
    double _startInterval = 0;
    double _endInterval = 0;
    int _offset = 0;
    bool _isDST = false;
};

// One offset change; kept for the log texts.
class VCalParserTZChange : public zo::ZoObject {
    ZO_DECLARE_CLASS(VCalParserTZChange)
public:
    static zo::Ref<VCalParserTZChange> initWithTimeInterval(double interval, int tzOffsetTo);
    double interval() const { return _interval; }
    int tzOffsetTo() const { return _tzOffsetTo; }
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override { return static_cast<zo::ZoUInteger>(_interval); }
    zo::Ref<zo::ZoString> description() const override;

private:
    double _interval = 0;
    int _tzOffsetTo = 0;
};

// Additions to zones and calendar dates.
zo::Ref<zo::ZoArray> computeTZPeriodListForRefDate(const zo::ZoTimeZone* zone, const zo::ZoCalendarDate* refDate);
zo::Ref<zo::ZoArray> computeTZPeriodListForRefDate(const zo::ZoTimeZone* zone, const zo::ZoCalendarDate* refDate,
                                                   int deltaBefore, int deltaAfter, bool dstOnly);
int standardOffset(const zo::ZoTimeZone* zone);
int daylightSavingOffset(const zo::ZoTimeZone* zone);
zo::Ref<zo::ZoArray> possibleTimeZones(const zo::ZoCalendarDate* date);

}  // namespace formats
