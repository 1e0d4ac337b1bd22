#pragma once
// A calendar date: an instant together with the zone it is shown in (and the
// calendar format of its text). Changing the zone changes only how the date
// is shown, never the instant, and is seen by every holder of the date.

#include <mutex>

#include "zo/ZoDate.hpp"
#include "zo/ZoTimeZone.hpp"

namespace zo {

class ZoCalendarDate : public ZoDate, public ZoCoding {
    ZO_DECLARE_CLASS(ZoCalendarDate)
public:
    // The reference date, in GMT; for decoding.
    ZoCalendarDate();
    ZoCalendarDate(ZoTimeInterval sinceReferenceDate, ZoTimeZone* zone, const ZoString* format = nullptr);

    // Now, in the default zone.
    static Ref<ZoCalendarDate> calendarDate();
    static Ref<ZoCalendarDate> date() { return calendarDate(); }
    // That instant, in the default zone.
    static Ref<ZoCalendarDate> dateWithTimeIntervalSinceReferenceDate(ZoTimeInterval seconds);
    static Ref<ZoCalendarDate> dateWithTimeIntervalSince1970(ZoTimeInterval seconds);
    static Ref<ZoCalendarDate> dateWithDate(const ZoDate* date, ZoTimeZone* zone = nullptr);

    // The wall-clock time in the zone (the default zone when none is given).
    // Fields out of range run on into the next units (month 13 is January of
    // the next year, day 0 the last day of the month before). A time that the
    // clock skips (a daylight-saving gap) is read with the offset in force
    // before the gap, so it is shown as far after the change as it lay after
    // the start of the gap (02:30 in a one-hour gap becomes 03:30); a time that
    // occurs twice (an overlap) means its first occurrence.
    static Ref<ZoCalendarDate> dateWithYear(ZoInteger year, ZoInteger month, ZoInteger day, ZoInteger hour,
                                            ZoInteger minute, ZoInteger second, ZoTimeZone* zone);

    // Reads text in a calendar format (see calendarFormat); a wall clock
    // without %z or %Z is read in the default zone. None for a text that does
    // not fit. The date keeps the format.
    static Ref<ZoCalendarDate> dateWithString(const ZoString* text, const ZoString* calendarFormat);
    static Ref<ZoCalendarDate> dateWithString(const ZoString* text, const ZoString* calendarFormat,
                                              const ZoObject* locale);
    // In the default format, "%Y-%m-%d %H:%M:%S %z".
    static Ref<ZoCalendarDate> dateWithString(const ZoString* text);

    // Components as shown in the date's zone; weekday 0 is Sunday.
    ZoInteger yearOfCommonEra() const;
    ZoInteger monthOfYear() const;
    ZoInteger dayOfMonth() const;
    ZoInteger hourOfDay() const;
    ZoInteger minuteOfHour() const;
    ZoInteger secondOfMinute() const;
    ZoInteger dayOfWeek() const;
    ZoInteger dayOfYear() const;
    // Days since 0001-01-01 (day 1).
    ZoInteger dayOfCommonEra() const;

    // Wall-clock arithmetic in the date's zone: every amount is added to the
    // shown fields, which then run on as in dateWithYear (2007-01-31 plus a
    // month is 2007-03-03), and the result is read back in the same zone with
    // the same gap and overlap rule. Adding a day across a daylight-saving
    // change keeps the time of day. The zone and format stay.
    Ref<ZoCalendarDate> dateByAddingYears(ZoInteger years, ZoInteger months, ZoInteger days, ZoInteger hours,
                                          ZoInteger minutes, ZoInteger seconds) const;

    Ref<ZoTimeZone> timeZone() const;
    // Same instant, shown in another zone; done in place. No zone: the
    // default zone.
    void setTimeZone(ZoTimeZone* zone);

    // The format of description; the default one when none is set.
    // Letters: %Y year, %m month, %d day, %H hour, %M minute, %S second,
    // %z offset as +hhmm, %Z zone abbreviation, %% a percent sign.
    Ref<ZoString> calendarFormat() const;
    void setCalendarFormat(const ZoString* format);

    Ref<ZoString> descriptionWithCalendarFormat(const ZoString* format) const;
    Ref<ZoString> descriptionWithCalendarFormat(const ZoString* format, const ZoObject* locale) const;
    Ref<ZoString> descriptionWithLocale(const ZoObject* locale) const;
    Ref<ZoString> description() const override;

    // Calendar dates are equal when their instants are; the zone does not
    // count. A copy is a new date, so that changing its zone leaves this one.
    Ref<ZoObject> copy() const override;

    // Keyed: "ZO.time" (seconds since the reference date), "ZO.timeZone" and,
    // when set, "ZO.calendarFormat". In sequence: the time as "d", the zone,
    // the format (or none).
    void encodeWithCoder(ZoCoder* coder) const override;
    Ref<ZoObject> initWithCoder(ZoCoder* coder) override;

private:
    struct Shown;
    Shown shown() const;
    std::shared_ptr<const tz::ZoneData> data() const;

    mutable std::mutex lock_;
    Ref<ZoTimeZone> zone_;
    Ref<ZoString> format_;
};

}  // namespace zo
