/*
 * Formats dates and does calendar arithmetic through ICU. A ZoDateFormatter only stores styles,
 * locale and zone; each call builds a new ICU object from them, so a changed setting takes effect
 * on the next call and nothing is cached. Times cross the border as seconds on the Zo side and
 * milliseconds on the ICU side.
 */
#include "zo/ZoDateText.hpp"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace zo {

ZO_DEFINE_CLASS(ZoDateFormatter, ZoObject)

namespace {

icu::DateFormat::EStyle icuStyle(ZoDateFormatterStyle s) {
    switch (s) {
        case ZoDateFormatterShortStyle: return icu::DateFormat::kShort;
        case ZoDateFormatterMediumStyle: return icu::DateFormat::kMedium;
        case ZoDateFormatterLongStyle: return icu::DateFormat::kLong;
        case ZoDateFormatterFullStyle: return icu::DateFormat::kFull;
        // ZoDateFormatterNoStyle and unlisted values end here, and ICU then leaves that half of
        // the text out.
        default: return icu::DateFormat::kNone;
    }
}

icu::Locale localeFor(const ZoString* identifier) {
    return identifier ? icu::Locale(identifier->UTF8String()) : icu::Locale::getDefault();
}

// Null when ICU does not know the zone's name.
icu::TimeZone* icuZone(const ZoTimeZone* zone) {
    // No zone set means the local one. The caller owns the returned ICU zone and must pass it to
    // something that adopts it.
    Ref<ZoTimeZone> z = zone ? Ref<ZoTimeZone>(const_cast<ZoTimeZone*>(zone)) : ZoTimeZone::localTimeZone();
    Ref<ZoString> name = z ? z->name() : nullptr;
    if (!name) return nullptr;
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name->utf8()));
}

}  // namespace

Ref<ZoDateFormatter> ZoDateFormatter::formatter(ZoDateFormatterStyle dateStyle, ZoDateFormatterStyle timeStyle) {
    auto f = make<ZoDateFormatter>();
    f->dateStyle_ = dateStyle;
    f->timeStyle_ = timeStyle;
    return f;
}

void ZoDateFormatter::setLocaleIdentifier(const ZoString* identifier) {
    locale_ = identifier ? ZoString::stringWithString(identifier) : nullptr;
}

Ref<ZoString> ZoDateFormatter::stringFromDate(const ZoDate* date) const {
    if (!date) return nullptr;
    // Answered before ICU is involved; with only one style set, just the date or just the time is
    // formatted.
    if (dateStyle_ == ZoDateFormatterNoStyle && timeStyle_ == ZoDateFormatterNoStyle) return ZoString::string();
    std::unique_ptr<icu::DateFormat> f(
        icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle_), icuStyle(timeStyle_), localeFor(locale_)));
    if (!f) return ZoString::string();
    // The formatter takes ownership of the zone. Asking for the zone only after f is known to
    // exist means there is always an owner for it; on null, f keeps ICU's default zone.
    if (icu::TimeZone* z = icuZone(zone_)) f->adoptTimeZone(z);
    icu::UnicodeString out;
    f->format(date->timeIntervalSince1970() * 1000.0, out);
    // The ICU buffer need not end in a null character, so the length is passed explicitly.
    return ZoString::stringWithU16(std::u16string(reinterpret_cast<const char16_t*>(out.getBuffer()),
                                                  static_cast<std::size_t>(out.length())));
}

Ref<ZoString> ZoDateFormatter::stringForObjectValue(const ZoObject* value) const {
    auto* date = dynamic_cast<const ZoDate*>(value);
    return date ? stringFromDate(date) : nullptr;
}

// Moves by calendar days in the formatter's zone, keeping the clock time across a daylight saving
// change: one day over a spring change of an hour is 82800 seconds, not 86400. Negative days go
// back.
Ref<ZoDate> ZoDateFormatter::dateByAddingCalendarDays(const ZoDate* date, int days) const {
    if (!date) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* z = icuZone(zone_);
    // createInstance adopts z, so it must not be deleted here.
    std::unique_ptr<icu::Calendar> cal(z ? icu::Calendar::createInstance(z, localeFor(locale_), status)
                                         : icu::Calendar::createInstance(localeFor(locale_), status));
    // Without a usable calendar, a day counts as a fixed 86400 seconds.
    if (U_FAILURE(status) || !cal) return date->dateByAddingTimeInterval(86400.0 * days);
    cal->setTime(date->timeIntervalSince1970() * 1000.0, status);
    cal->add(UCAL_DATE, days, status);
    UDate at = cal->getTime(status);
    // One check covers the three calls above, since ICU functions do nothing once status holds a
    // failure.
    if (U_FAILURE(status)) return date->dateByAddingTimeInterval(86400.0 * days);
    return ZoDate::dateWithTimeIntervalSince1970(at / 1000.0);
}

std::string ZoMediumDateShortTimeString(const ZoDate* date, const ZoTimeZone* zone) {
    if (!date) return {};
    auto f = ZoDateFormatter::formatter(ZoDateFormatterMediumStyle, ZoDateFormatterShortStyle);
    f->setTimeZone(const_cast<ZoTimeZone*>(zone));
    Ref<ZoString> s = f->stringFromDate(date);
    return s ? s->utf8() : std::string();
}

}  // namespace zo
