#pragma once
// Dates as people read them: a date style and a time style of the locale
// (ICU's default locale unless one is set), in a zone (the local one unless
// one is set), through the Gregorian calendar of that locale.
#include <string>

#include "zo/ZoDate.hpp"
#include "zo/ZoTimeZone.hpp"

namespace zo {

enum ZoDateFormatterStyle : int {
    ZoDateFormatterNoStyle = 0,
    ZoDateFormatterShortStyle = 1,
    ZoDateFormatterMediumStyle = 2,
    ZoDateFormatterLongStyle = 3,
    ZoDateFormatterFullStyle = 4,
};

class ZoDateFormatter : public ZoObject {
    ZO_DECLARE_CLASS(ZoDateFormatter)
public:
    ZoDateFormatter() = default;
    static Ref<ZoDateFormatter> formatter(ZoDateFormatterStyle dateStyle = ZoDateFormatterNoStyle,
                                          ZoDateFormatterStyle timeStyle = ZoDateFormatterNoStyle);

    ZoDateFormatterStyle dateStyle() const { return dateStyle_; }
    void setDateStyle(ZoDateFormatterStyle style) { dateStyle_ = style; }
    ZoDateFormatterStyle timeStyle() const { return timeStyle_; }
    void setTimeStyle(ZoDateFormatterStyle style) { timeStyle_ = style; }
    // Null: the local zone at the time of formatting.
    ZoTimeZone* timeZone() const { return zone_; }
    void setTimeZone(ZoTimeZone* zone) { zone_ = zone; }
    // An ICU locale identifier ("en_US"); null: the default locale.
    ZoString* localeIdentifier() const { return locale_; }
    void setLocaleIdentifier(const ZoString* identifier);

    // The text of a date; empty when both styles are none.
    Ref<ZoString> stringFromDate(const ZoDate* date) const;
    // The text of a date value; null for anything else.
    virtual Ref<ZoString> stringForObjectValue(const ZoObject* value) const;

    // The same wall-clock time `days` calendar days away, in this
    // formatter's calendar and zone (a day around a daylight-saving change
    // is not 86,400 s long).
    Ref<ZoDate> dateByAddingCalendarDays(const ZoDate* date, int days) const;

private:
    ZoDateFormatterStyle dateStyle_ = ZoDateFormatterNoStyle;
    ZoDateFormatterStyle timeStyle_ = ZoDateFormatterNoStyle;
    Ref<ZoTimeZone> zone_;
    Ref<ZoString> locale_;
};

}  // namespace zo
