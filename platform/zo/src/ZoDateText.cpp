#include "zo/ZoDateText.hpp"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace zo {

std::string ZoMediumDateShortTimeString(const ZoDate* date, const ZoTimeZone* zone) {
    if (!date) return {};
    std::unique_ptr<icu::DateFormat> f(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!f) return {};
    Ref<ZoTimeZone> z = zone ? Ref<ZoTimeZone>(const_cast<ZoTimeZone*>(zone)) : ZoTimeZone::localTimeZone();
    if (Ref<ZoString> name = z ? z->name() : nullptr)
        f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name->utf8())));
    icu::UnicodeString out;
    f->format(date->timeIntervalSince1970() * 1000.0, out);
    std::string s;
    out.toUTF8String(s);
    return s;
}

}  // namespace zo
